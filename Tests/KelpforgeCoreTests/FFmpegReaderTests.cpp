// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/AudioSupport.hpp"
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

// Holds the values the inspector must report for one file, plus the nominal length in seconds from
// which the expected frame count of the converted WAV is worked out.
struct Fixture {
    const char* name;
    double rate;
    std::int64_t channels;
    double seconds;
};

// Two tests loop over this table, and the scan test also expects a fixed total of four, so adding
// or removing a row means changing that number too.
const Fixture all[] = {
    {"aac-mono-44100.m4a", 44100, 1, 0.5},
    {"aac-stereo-48000.aac", 48000, 2, 0.5},
    {"aac-stereo-48000.mp4", 48000, 2, 0.5},
    {"alac-stereo-44100.m4a", 44100, 2, 0.25},
};

// Correlates the signal with a cosine and a sine, so the tone's phase does not matter, and scales
// by 2/N to give its amplitude: a 440 Hz sine of amplitude 0.125 sums to N * 0.0625, which comes
// back as 0.125. Samples must be mono at 44100 Hz. An empty vector gives NaN, which fails both
// comparisons made with the result.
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

TEST(FFmpegReader, CompressedFilesAreInspectedByTheirStoredFormatAndConvertToTheirLength) {
    TemporaryFolder temp;
    const AVAudioFileInspector inspector;
    const AVAudioSamplePreparer preparer(platform::FileManager::defaultManager());
    for (const Fixture& fixture : all) {
        SCOPED_TRACE(fixture.name);
        const fs::path file = fixtures / fixture.name;
        const AudioFormatDetails details = inspector.inspectAudioFile(file);
        // extension() keeps its dot, so substr(1) turns ".m4a" into "m4a".
        EXPECT_EQ(details.fileExtension, file.extension().string().substr(1));
        EXPECT_EQ(details.sampleRate, fixture.rate);
        EXPECT_EQ(details.channels, fixture.channels);
        EXPECT_EQ(details.bitDepth, 0);
        EXPECT_FALSE(details.isLinearPCM);
        const SampleCompatibility verdict = AudioCompatibilityEvaluator{}.compatibility(details);
        EXPECT_FALSE(verdict.isCompatibleWav());

        const SampleCandidate sample = testing::makeCandidate(file, ChannelRole::kick, verdict, details);
        // Each pass writes to the same out.wav, so from the second fixture on the preparer has to
        // replace an existing file.
        EXPECT_EQ(preparer.prepare(sample, temp / "out.wav"), SamplePreparationMode::converted);
        const testing::DecodedAudio out = testing::readAudioFile(temp / "out.wav");
        // The output format is fixed whatever the source: half a second of 48000 Hz stereo, 24000
        // frames, must become about 22050 mono frames.
        EXPECT_EQ(out.sampleRate, 44100);
        EXPECT_EQ(out.channels, 1);
        // Within the priming and padding of one or two AAC packets.
        EXPECT_NEAR(static_cast<double>(out.frames()), fixture.seconds * 44100, 2200);
        // ffmpeg's sine is at 1/8 of full scale.
        EXPECT_NEAR(magnitudeAt(out.samples, 440), 0.125, 0.01) << "the tone itself comes through";
        // Guards against a broadband or distorted result. Half a second holds 220 whole cycles of
        // 440 Hz and 330 of 660 Hz, so a clean tone adds almost nothing here.
        EXPECT_LT(magnitudeAt(out.samples, 660), 0.01);
        // What is heard is what is written.
        const PreparedAudio heard = preparedAudio(sample, {});
        // Compares lengths only, not sample values.
        EXPECT_EQ(static_cast<std::int64_t>(heard.frames.size()), out.frames());
    }
}

TEST(FFmpegReader, ATruncatedM4AFailsNamingTheFile) {
    TemporaryFolder temp;
    const std::vector<std::uint8_t> whole = testing::readBytes(fixtures / "aac-mono-44100.m4a");
    const fs::path cut = temp / "cut short.m4a";
    testing::writeBytes(cut, std::vector<std::uint8_t>(whole.begin(), whole.begin() + whole.size() / 2));

    EXPECT_THROW(AVAudioFileInspector().inspectAudioFile(cut), AudioFileError);
    // Inspection throws for this file, so the verdict is made by hand to get as far as the
    // preparer.
    const SampleCandidate sample = testing::makeCandidate(
        cut, ChannelRole::kick, SampleCompatibility::requiresConversion("non-WAV source"));
    try {
        AVAudioSamplePreparer(platform::FileManager::defaultManager()).prepare(sample, temp / "out.wav");
        ADD_FAILURE() << "a cut file converted";
    } catch (const SamplePreparationError& error) {
        EXPECT_THAT(error.what(), ::testing::HasSubstr("cut short.m4a"));
        // The side tells an unreadable source from a destination that cannot be written.
        EXPECT_EQ(error.side(), SamplePreparationError::Side::source);
    }
}

TEST(FFmpegReader, ACopyCutShortWithItsIndexFirstOpensButEndsEarly) {
    TemporaryFolder temp;
    const std::vector<std::uint8_t> whole = testing::readBytes(fixtures / "aac-indexed-first.m4a");
    const fs::path cut = temp / "cut.m4a";
    // Multiplying before dividing matters in integer arithmetic: 1001 bytes keep 600, whereas 6 /
    // 10 alone would be 0.
    testing::writeBytes(cut, std::vector<std::uint8_t>(whole.begin(), whole.begin() + whole.size() * 6 / 10));

    // Unlike the half file above, this one passes inspection, so the damage has to be noticed
    // while decoding.
    const AudioFormatDetails details = AVAudioFileInspector().inspectAudioFile(cut);
    EXPECT_EQ(details.sampleRate, 44100);
    const SampleCandidate sample = testing::makeCandidate(
        cut, ChannelRole::kick, AudioCompatibilityEvaluator{}.compatibility(details), details);
    try {
        AVAudioSamplePreparer(platform::FileManager::defaultManager()).prepare(sample, temp / "out.wav");
        ADD_FAILURE() << "a cut file converted";
    } catch (const SamplePreparationError& error) {
        EXPECT_EQ(error.side(), SamplePreparationError::Side::source);
        EXPECT_THAT(error.reason(), ::testing::HasSubstr("ends early")) << error.what();
    }
    // The in-memory path must refuse the short file too, rather than return the part it could
    // decode.
    EXPECT_THROW(preparedAudio(sample, {}), SamplePreparationError);
}

TEST(FFmpegReader, AScanListsNoneOfThemAsUnsupported) {
    TemporaryFolder temp;
    fs::create_directories(temp / "Loops");
    for (const Fixture& fixture : all) {
        fs::copy_file(fixtures / fixture.name, temp / "Loops" / fixture.name);
    }
    const ScanReport report = Workflow(Services::makeDefault()).scan(temp / "Loops", GenerationMode::loops);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(report.ignoredFiles.empty())
        << report.ignoredFiles.front().path << ": " << report.ignoredFiles.front().reason;
    // Summing over the roles keeps the test independent of which role each file is given.
    std::int64_t found = 0;
    for (const auto& [role, count] : report.countsByRole()) {
        found += count;
    }
    EXPECT_EQ(found, 4);
}

} // namespace
} // namespace kelpforge
