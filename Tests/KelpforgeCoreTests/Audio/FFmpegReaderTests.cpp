// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Audio/AudioProber.hpp"
#include "KelpforgeCore/Audio/PreparedAudio.hpp"
#include "KelpforgeCore/Audio/SampleConverter.hpp"
#include "KelpforgeCore/Workflow.hpp"

#include "Platform/FileManager.hpp"
#include "TestSupport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

namespace kelpforge {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;

// Made by scripts/make-audio-fixtures: 440 Hz sines that libsndfile cannot open.
const fs::path fixtures = KELPFORGE_AUDIO_FIXTURES;

// `rate` and `channels` are what the probe must find stored in the file, whereas `frames` is the
// length of the converted output.
struct Fixture {
    const char* name;
    double rate;
    std::int64_t channels;
    std::int64_t frames; // converted to 44100 Hz
};

// Lengths scale with the rate: 24576 frames at 48 kHz become 24576 × 44100 / 48000 = 22579.2,
// hence 22579. The scan test at the end expects a count equal to the number of rows here.
const Fixture all[] = {
    // 0.5 s: the MP4 edit lists state the length, priming and padding taken off.
    {"aac-mono-44100.m4a", 44100, 1, 22050},
    {"aac-stereo-48000.mp4", 48000, 2, 22050},
    // 0.5 s in 25 packets of 1024 frames at 48 kHz, less the one of priming: 24576 frames. Raw
    // ADTS does not say how much of the last packet is padding.
    {"aac-stereo-48000.aac", 48000, 2, 22579},
    {"alac-stereo-44100.m4a", 44100, 2, 11025},
};

// Correlates the samples with a cosine and a sine of the given frequency, a single bin of a
// Fourier transform, so the phase of the tone does not matter. The factor 2/N makes a sine of
// amplitude 0.125 yield about 0.125. The samples must be mono at 44100 Hz. An empty vector gives
// NaN, which fails the comparisons made with the result.
double magnitudeAt(const std::vector<double>& samples, double frequency) {
    double re = 0;
    double im = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double phase = 2.0 * std::numbers::pi * frequency * static_cast<double>(i) / 44100.0;
        re += samples[i] * std::cos(phase);
        im += samples[i] * std::sin(phase);
    }
    return 2.0 * std::hypot(re, im) / static_cast<double>(samples.size());
}

TEST(FFmpegReaderTests, CompressedFilesAreProbedByTheirStoredFormatAndConvertToTheirLength) {
    TemporaryFolder temp;
    const HeaderProber prober;
    const SampleConverter preparer(platform::FileManager::system());
    for (const Fixture& fixture : all) {
        SCOPED_TRACE(fixture.name);
        const fs::path file = fixtures / fixture.name;
        const AudioFormatDetails details = prober.probeAudioFile(file);
        // extension() includes the dot, which substr(1) drops.
        EXPECT_EQ(details.fileExtension, file.extension().string().substr(1));
        EXPECT_EQ(details.sampleRate, fixture.rate);
        EXPECT_EQ(details.channels, fixture.channels);
        // This holds for ALAC too: it is lossless, but stored compressed, so it has no PCM depth
        // to report.
        EXPECT_EQ(details.bitDepth, 0);
        EXPECT_FALSE(details.isLinearPCM);
        const SampleCompatibility verdict = AudioCompatibilityEvaluator{}.compatibility(details);
        EXPECT_FALSE(verdict.isCompatibleWav());

        const SampleCandidate sample = testing::makeCandidate(file, ChannelRole::kick, verdict, details);
        // All fixtures share one destination, so the output has to be read back before the next
        // round replaces it.
        EXPECT_EQ(preparer.prepare(sample, temp / "out.wav"), SamplePreparationMode::converted);
        const testing::DecodedAudio out = testing::readAudioFile(temp / "out.wav");
        EXPECT_EQ(out.sampleRate, 44100);
        // The stereo fixtures must come out as one channel as well.
        EXPECT_EQ(out.channels, 1);
        EXPECT_EQ(out.frames(), fixture.frames);
        // ffmpeg's sine is at 1/8 of full scale.
        EXPECT_NEAR(magnitudeAt(out.samples, 440), 0.125, 0.01) << "the tone itself comes through";
        // No fixture contains 660 Hz, so energy there would mean noise or distortion added on the
        // way.
        EXPECT_LT(magnitudeAt(out.samples, 660), 0.01);
        // What is heard is what is written.
        const PreparedAudio heard = preparedAudio(sample, {});
        EXPECT_EQ(static_cast<std::int64_t>(heard.frames.size()), out.frames());
    }
}

// The sweep of scripts/make-audio-fixtures: 200 Hz rising to 1800 Hz over 2 s.
double sweep(std::int64_t frame) {
    // The phase is the integral of the frequency 200 + 800t, which gives 200t + 400t². At t = 2
    // the frequency is 1800 Hz. A steady tone would match again after every period, while a sweep
    // lines up at one shift only.
    const double t = static_cast<double>(frame) / 44100.0;
    return 0.5 * std::sin(2.0 * std::numbers::pi * (200.0 * t + 400.0 * t * t));
}

// Where the sweep lies in `samples`: the shift, within a few AAC packets, at which it matches best.
std::int64_t sweepOffset(const std::vector<double>& samples) {
    // The indices read run from 2000 - 1500 = 500 to 4999 + 1500 = 6499, so `samples` needs at
    // least 6500 entries; nothing here checks that.
    constexpr std::int64_t from = 2000;
    constexpr std::int64_t span = 3000;
    std::int64_t best = 0;
    // Starting below zero lets silence, which matches with 0 everywhere, settle on the first
    // shift, -1500, so it cannot pass for a correct start.
    double bestMatch = -1;
    // The range reaches past one 1024-frame packet on both sides. Priming left in place would show
    // as 1024, and one packet too many removed as -1024.
    for (std::int64_t shift = -1500; shift <= 1500; ++shift) {
        double match = 0;
        for (std::int64_t i = from; i < from + span; ++i) {
            match += samples[static_cast<std::size_t>(i + shift)] * sweep(i);
        }
        if (match > bestMatch) {
            bestMatch = match;
            best = shift;
        }
    }
    return best;
}

// 1024 + 88200 + 888 = 90112 frames, which is 88 packets of 1024. The M4A states its length and
// loses both ends, while the raw stream keeps the 888 frames of padding.
TEST(FFmpegReaderTests, AACStartsOnItsFirstFrameAndEndsWhereTheContainerSays) {
    TemporaryFolder temp;
    const SampleConverter preparer(platform::FileManager::system());
    struct Case {
        const char* name;
        std::int64_t frames;
    };
    // The 2 s loop was encoded into 88 packets: 1024 frames of priming, 88200 of sound, 888 of padding.
    for (const Case& c : {Case{"aac-sweep-2s.m4a", 88200}, Case{"aac-sweep-2s.aac", 88200 + 888}}) {
        SCOPED_TRACE(c.name);
        const fs::path file = fixtures / c.name;
        const AudioFormatDetails details = HeaderProber().probeAudioFile(file);
        const SampleCandidate sample = testing::makeCandidate(
            file, ChannelRole::loop, AudioCompatibilityEvaluator{}.compatibility(details), details);
        EXPECT_EQ(preparer.prepare(sample, temp / "out.wav"), SamplePreparationMode::converted);
        const testing::DecodedAudio out = testing::readAudioFile(temp / "out.wav");
        EXPECT_EQ(out.frames(), c.frames);
        // Zero is required of the raw stream too, so its priming must go even though its padding
        // stays.
        EXPECT_EQ(sweepOffset(out.samples), 0);
    }
}

TEST(FFmpegReaderTests, ATruncatedM4AFailsNamingTheFile) {
    TemporaryFolder temp;
    const std::vector<std::uint8_t> whole = testing::readBytes(fixtures / "aac-mono-44100.m4a");
    const fs::path cut = temp / "cut short.m4a";
    testing::writeBytes(cut, std::vector<std::uint8_t>(whole.begin(), whole.begin() + whole.size() / 2));

    EXPECT_THROW(HeaderProber().probeAudioFile(cut), AudioFileError);
    // The probe has just thrown, so there are no details to evaluate and the verdict is written by
    // hand to reach the converter.
    const SampleCandidate sample = testing::makeCandidate(
        cut, ChannelRole::kick, SampleCompatibility::requiresConversion("non-WAV source"));
    try {
        SampleConverter(platform::FileManager::system()).prepare(sample, temp / "out.wav");
        ADD_FAILURE() << "a cut file converted";
    } catch (const SamplePreparationError& error) {
        EXPECT_THAT(error.what(), ::testing::HasSubstr("cut short.m4a"));
        // The fault must be put down to the input, not to the output file.
        EXPECT_EQ(error.side(), SamplePreparationError::Side::source);
    }
}

TEST(FFmpegReaderTests, ACopyCutShortWithItsIndexFirstOpensButEndsEarly) {
    TemporaryFolder temp;
    const std::vector<std::uint8_t> whole = testing::readBytes(fixtures / "aac-indexed-first.m4a");
    const fs::path cut = temp / "cut.m4a";
    // Multiplying before dividing matters in integer arithmetic: 1000 * 6 / 10 is 600, whereas 6 /
    // 10 on its own would be 0.
    testing::writeBytes(cut, std::vector<std::uint8_t>(whole.begin(), whole.begin() + whole.size() * 6 / 10));

    // The index at the front survives the cut, so the probe succeeds and only decoding can notice
    // the missing data.
    const AudioFormatDetails details = HeaderProber().probeAudioFile(cut);
    EXPECT_EQ(details.sampleRate, 44100);
    const SampleCandidate sample = testing::makeCandidate(
        cut, ChannelRole::kick, AudioCompatibilityEvaluator{}.compatibility(details), details);
    try {
        SampleConverter(platform::FileManager::system()).prepare(sample, temp / "out.wav");
        ADD_FAILURE() << "a cut file converted";
    } catch (const SamplePreparationError& error) {
        EXPECT_EQ(error.side(), SamplePreparationError::Side::source);
        EXPECT_THAT(error.reason(), ::testing::HasSubstr("ends early")) << error.what();
    }
    // The in-memory route must refuse the file as well, not return a shortened sound.
    EXPECT_THROW(preparedAudio(sample, {}), SamplePreparationError);
}

TEST(FFmpegReaderTests, AScanListsNoneOfThemAsUnsupported) {
    TemporaryFolder temp;
    fs::create_directories(temp / "Loops");
    for (const Fixture& fixture : all) {
        // Copying only these files into a fresh folder keeps the other fixtures, such as the
        // sweeps, out of the count.
        fs::copy_file(fixtures / fixture.name, temp / "Loops" / fixture.name);
    }
    const ScanReport report = Workflow(Services::makeDefault()).scan(temp / "Loops", GenerationMode::loops);
    EXPECT_TRUE(report.ignoredFiles.empty())
        << report.ignoredFiles.front().path << ": " << report.ignoredFiles.front().reason;
    // Summing over the roles keeps the test independent of which role the scan gives each file.
    std::int64_t found = 0;
    for (const auto& [role, count] : report.countsByRole()) {
        found += count;
    }
    EXPECT_EQ(found, 4);
}

} // namespace
} // namespace kelpforge
