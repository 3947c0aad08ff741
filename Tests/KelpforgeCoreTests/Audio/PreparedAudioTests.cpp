// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Audio/AudioProber.hpp"
#include "KelpforgeCore/Audio/PreparedAudio.hpp"
#include "KelpforgeCore/Audio/SampleConverter.hpp"

#include "KelpforgeCore/Cancellation.hpp"
#include "KelpforgeCore/Device/BusyChunkWriter.hpp"
#include "KelpforgeCore/Export/BankExporter.hpp"
#include "Platform/FileManager.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace kelpforge {
namespace {

namespace fs = std::filesystem;
using platform::FileManager;
using testing::AudioFixture;
using testing::Path;
using testing::TemporaryFolder;

// A candidate judged by the real prober and evaluator, as a scan makes it.
SampleCandidate scanned(const Path& file) {
    // One probe serves both uses: its details decide the verdict and also travel with the
    // candidate.
    const auto details = HeaderProber().probeAudioFile(file);
    return testing::makeCandidate(file, ChannelRole::loop,
                                  AudioCompatibilityEvaluator().compatibility(details), details);
}

// Little-endian 16-bit frames, as a WAV's data chunk holds them.
std::vector<std::int16_t> dataFrames(const Path& wav) {
    const auto data = testing::chunkPayload(testing::readBytes(wav), "data");
    // A fatal assertion cannot stand in a function that returns a value, so a missing chunk is
    // recorded here and an empty vector goes back.
    EXPECT_TRUE(data.has_value()) << wav;
    std::vector<std::int16_t> frames;
    if (data) {
        // Testing i + 1 drops an odd last byte instead of reading past the end, and an empty
        // payload never enters the loop.
        for (std::size_t i = 0; i + 1 < data->size(); i += 2) {
            // The shift binds before the or: bytes 0x34 0x12 give 0x1234, and 0xFF 0xFF become -1
            // through the cast.
            frames.push_back(static_cast<std::int16_t>((*data)[i] | (*data)[i + 1] << 8));
        }
    }
    return frames;
}

// The only WAV below a folder.
Path onlyWAV(const Path& folder) {
    std::vector<Path> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".wav") {
            found.push_back(entry.path());
        }
    }
    // Not fatal, so the empty case still needs a value to return below.
    EXPECT_EQ(found.size(), 1u) << folder;
    return found.empty() ? Path() : found.front();
}

struct PlaybackCase {
    std::string name;
    AudioFixture fixture;
    bool deviceReady; // copied by the export rather than converted
};

// Exports a bank of eight channels, then decodes each sample for playback and demands the very
// frames found in that channel's exported WAV. Any difference between the two routes in
// resampling, mixdown or rounding fails here.
TEST(PreparedAudioTests, PlaybackFramesEqualTheDataChunkTheExportWrites) {
    // clang-format off
    const std::vector<PlaybackCase> cases{
        {"stereo-24-48k.wav", {SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2, 9000, 440, 0.5}, false},
        {"mono-u8-22k.wav", {SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 22050, 1, 5000, 440, 0.5}, false},
        {"stereo-16.aiff", {SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 44100, 2, 6000, 440, 0.5}, false},
        {"float-44k.wav", {SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 1, 7000, 440, 0.9}, false},
        {"ready-16-mono.wav", {SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, 8000, 440, 0.7}, true},
    };
    // clang-format on
    TemporaryFolder temp;
    BankRecipe recipe;
    recipe.bankIndex = 1;
    recipe.shortName = "Kit001";
    std::vector<SampleCandidate> samples;
    // Five sources fill eight channels, so i = 5, 6 and 7 reuse cases 0, 1 and 2.
    for (std::size_t i = 0; i < 8; ++i) {
        const auto& testCase = cases[i % cases.size()];
        const Path file = temp / "Library" / testCase.name;
        // A reused source is already on disk and is not written again.
        if (!fs::exists(file)) {
            testing::writeAudioFile(file, testCase.fixture);
        }
        samples.push_back(scanned(file));
        // Pins which route each case takes. The one ready case must be 16-bit mono, because its
        // copied data chunk is compared directly with mono 16-bit playback frames.
        ASSERT_EQ(samples.back().compatibility.isCompatibleWav(), testCase.deviceReady) << testCase.name;
        // Channels are keyed from 1, which is also how the exported channel folders are looked up
        // below.
        recipe.channels[static_cast<std::int64_t>(i) + 1] = samples.back();
    }
    ExportJob job;
    job.sourceFolder = temp / "Library";
    job.exportFolder = temp / "Out";
    job.naming = BankNameScheme("Kit", "Kit");
    job.recipes = {recipe};
    const auto files = FileManager::system();
    BankExporter(files, std::make_shared<SampleConverter>(files), BusyChunkWriter(files)).exportJob(job);

    const Path root = temp / "Out" / "Kit" / "ALM022";
    Path bankFolder;
    // The bank's folder is found by elimination, as whatever is not Pool, so the test does not
    // depend on how its name is built.
    for (const auto& entry : fs::directory_iterator(root)) {
        if (entry.path().filename() != "Pool") {
            bankFolder = entry.path();
        }
    }
    // With an empty path, the loop below would look for folders "1" to "8" in the working
    // directory.
    ASSERT_FALSE(bankFolder.empty());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(cases[i % cases.size()].name);
        const auto written = dataFrames(onlyWAV(bankFolder / std::to_string(i + 1)));
        // The empty braces give a stop token with no source behind it, so this decode cannot be
        // cancelled.
        const PreparedAudio audio = preparedAudio(samples[i], {});
        // Two empty vectors would compare equal, so an export without audio has to fail
        // separately.
        EXPECT_FALSE(written.empty());
        EXPECT_EQ(audio.frames, written);
        EXPECT_FALSE(audio.truncated);
    }
}

TEST(PreparedAudioTests, ADeviceReadyStereoOr24BitWAVIsHeardAsTheConversionWouldWriteIt) {
    // The export copies these unchanged; playback mixes them down and rounds to 16 bits instead.
    TemporaryFolder temp;
    const std::vector<AudioFixture> fixtures{
        AudioFixture{SF_FORMAT_WAV | SF_FORMAT_PCM_24, 44100, 2, 5000, 440, 0.5},
        AudioFixture{SF_FORMAT_WAV | SF_FORMAT_PCM_24, 44100, 1, 5000, 440, 0.5},
        AudioFixture{SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, 5000, 440, 0.5}};
    for (const AudioFixture& fixture : fixtures) {
        SCOPED_TRACE(std::to_string(fixture.channels) + " channels, format " +
                     std::to_string(fixture.format));
        // Each round overwrites the same two files, so scanning, converting and comparing must all
        // finish within the round.
        const Path source = temp / "ready.wav";
        testing::writeAudioFile(source, fixture);
        SampleCandidate sample = scanned(source);
        ASSERT_TRUE(sample.compatibility.isCompatibleWav());

        SampleCandidate forced = sample;
        // Only the verdict changes. The same file then goes through conversion, which supplies the
        // reference frames.
        forced.compatibility = SampleCompatibility::requiresConversion("forced");
        SampleConverter(FileManager::system()).prepare(forced, temp / "converted.wav");

        const PreparedAudio audio = preparedAudio(sample, {});
        // The rate is already 44100 Hz, so the length stays at 5000; a stereo source left unmixed
        // would give 10000 values.
        EXPECT_EQ(audio.frames.size(), 5000u);
        EXPECT_EQ(audio.frames, dataFrames(temp / "converted.wav"));
    }
}

TEST(PreparedAudioTests, StopsAtTheLimitWithTheFirstFramesOfTheWholeConversion) {
    TemporaryFolder temp;
    const Path source = temp / "long.wav";
    testing::writeAudioFile(source, {SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2, 48000, 440, 0.5});
    const SampleCandidate sample = scanned(source);
    const PreparedAudio whole = preparedAudio(sample, {});
    // One second of source: 48000 frames * 44100 / 48000 = 44100.
    ASSERT_EQ(whole.frames.size(), 44100u);

    struct Limit {
        std::int64_t maximumFrames;
        std::size_t frames;
        bool truncated;
    };
    // The flag tells whether anything was left out: a limit of exactly 44100 cuts nothing, while 0
    // and -5 both yield no frames but count as truncated.
    for (const Limit& limit : {Limit{1000, 1000, true}, Limit{10000, 10000, true}, Limit{44100, 44100, false},
                               Limit{50000, 44100, false}, Limit{0, 0, true}, Limit{-5, 0, true}}) {
        SCOPED_TRACE(limit.maximumFrames);
        const PreparedAudio part = preparedAudio(sample, {}, limit.maximumFrames);
        // Fatal, because the comparison below walks the whole of part and would run off the end of
        // whole if part were longer.
        ASSERT_EQ(part.frames.size(), limit.frames);
        EXPECT_TRUE(std::equal(part.frames.begin(), part.frames.end(), whole.frames.begin()));
        EXPECT_EQ(part.truncated, limit.truncated);
    }
}

TEST(PreparedAudioTests, FailsWithTheConversionsMessagesAndStopsWhenCancelled) {
    TemporaryFolder temp;
    const Path source = temp / "tone.wav";
    testing::writeAudioFile(source);
    const SampleCandidate sample = scanned(source);

    std::stop_source stop;
    // Requested before the call while the source is still intact, so cancellation is the only
    // reason to throw.
    stop.request_stop();
    EXPECT_THROW(preparedAudio(sample, stop.get_token()), CancelledError);

    // The candidate keeps its earlier verdict and details, so the missing file is first noticed
    // when decoding opens it.
    fs::remove(source);
    try {
        preparedAudio(sample, {});
        ADD_FAILURE() << "a missing source was decoded";
    } catch (const Error& error) {
        // A result of 0 from rfind with position 0 means "starts with"; the error number after the
        // prefix is left open.
        EXPECT_EQ(std::string(error.what()).rfind("Unable to open source audio file tone.wav. (error ", 0),
                  0u)
            << error.what();
    }

    // The file exists again, but its content no longer matches what the scan recorded.
    testing::writeBytes(source, std::string_view("not audio at all"));
    EXPECT_THROW(preparedAudio(sample, {}), Error);
}

} // namespace
} // namespace kelpforge
