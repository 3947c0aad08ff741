// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Audio/AudioProber.hpp"
#include "KelpforgeCore/Audio/SampleConverter.hpp"

#include "Platform/FileManager.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kelpforge {
namespace {

using testing::AudioFixture;
using testing::TemporaryFolder;

// Writes audio files of many encodings into a temporary folder, has HeaderProber read each one's
// stored format, and passes the resulting AudioFormatDetails to AudioCompatibilityEvaluator for a
// verdict. Probe result and verdict are compared separately, which shows which of the two stages
// went wrong. For unreadable files the expected text comes from libsndfile itself, asked through a
// direct open of the same path. Further tests cover opens from several threads, special files,
// leaked descriptors and symbolic links, and the last one feeds the evaluator hand-written details
// without touching the disk.
constexpr int mp3Format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;

// The reader's own words when it refuses a file.
std::string libsndfileOpenError(const std::filesystem::path& file) {
    // libsndfile wants the format field zeroed before an open for reading, so the braces matter.
    SF_INFO info{};
    SNDFILE* handle = sf_open(file.c_str(), SFM_READ, &info);
    if (handle != nullptr) {
        sf_close(handle);
        return "(opened)";
    }
    // A failed open leaves no handle to ask, so the null handle selects the process-wide error. It
    // has to be read straight after the open, before another open replaces it.
    return sf_strerror(nullptr);
}

// One file to write and what is expected of it. The extension in `name` is what the probe must
// report, whatever container `fixture` selects: "pcm24.aif" holds AIFF data but expects "aif".
struct ProbeCase {
    std::string name;
    AudioFixture fixture;
    AudioFormatDetails details;
    std::optional<std::string> reason; // nullopt: compatibleWav
};

// Bit depth 0 stands for compressed data without a fixed sample size, while float and double still
// count as linear PCM with 32 and 64 bits. The reason joins the failed checks with ", ": for
// "u8-22k.wav" the extension passes, 22050 is not 44100, 8 is neither 16 nor 24, and the encoding
// passes, which gives "sample rate 22050 Hz, bit depth 8".
TEST(AudioProberTests, ProberReadsTheStoredFormatAndTheEvaluatorJudgesIt) {
    // clang-format off
    const std::vector<ProbeCase> cases{
        {"pcm16.wav", {SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1}, {"wav", 44100, 1, 16, true}, std::nullopt},
        {"UPPER.WAV", {SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1}, {"wav", 44100, 1, 16, true}, std::nullopt},
        // Channels are not tested: a stereo 24-bit file goes onto the device as it is.
        {"pcm24-stereo.wav", {SF_FORMAT_WAV | SF_FORMAT_PCM_24, 44100, 2}, {"wav", 44100, 2, 24, true}, std::nullopt},
        {"pcm24-48k.wav", {SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2}, {"wav", 48000, 2, 24, true},
         "sample rate 48000 Hz"},
        {"pcm16-48k.wav", {SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1}, {"wav", 48000, 1, 16, true},
         "sample rate 48000 Hz"},
        {"float.wav", {SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 1}, {"wav", 44100, 1, 32, true}, "bit depth 32"},
        {"float-48k.wav", {SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2}, {"wav", 48000, 2, 32, true},
         "sample rate 48000 Hz, bit depth 32"},
        {"pcm32.wav", {SF_FORMAT_WAV | SF_FORMAT_PCM_32, 44100, 1}, {"wav", 44100, 1, 32, true}, "bit depth 32"},
        {"double.wav", {SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 44100, 1}, {"wav", 44100, 1, 64, true}, "bit depth 64"},
        {"u8-22k.wav", {SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 22050, 1}, {"wav", 22050, 1, 8, true},
         "sample rate 22050 Hz, bit depth 8"},
        {"ulaw.wav", {SF_FORMAT_WAV | SF_FORMAT_ULAW, 44100, 1}, {"wav", 44100, 1, 8, false},
         "bit depth 8, non-PCM encoding"},
        {"alaw.wav", {SF_FORMAT_WAV | SF_FORMAT_ALAW, 8000, 1}, {"wav", 8000, 1, 8, false},
         "sample rate 8000 Hz, bit depth 8, non-PCM encoding"},
        {"adpcm.wav", {SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 44100, 1}, {"wav", 44100, 1, 0, false},
         "bit depth 0, non-PCM encoding"},
        {"pcm16.aiff", {SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 44100, 1}, {"aiff", 44100, 1, 16, true},
         "non-WAV source"},
        {"pcm24.aif", {SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 48000, 2}, {"aif", 48000, 2, 24, true},
         "non-WAV source, sample rate 48000 Hz"},
        // Not even a four-letter variant counts as WAV.
        {"pcm16.wave", {SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1}, {"wave", 44100, 1, 16, true},
         "non-WAV source"},
        // libsndfile describes FLAC with a PCM subtype; the stored data is still compressed.
        {"lossless.flac", {SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 2}, {"flac", 44100, 2, 0, false},
         "non-WAV source, bit depth 0, non-PCM encoding"},
        {"lossless24.flac", {SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 44100, 1}, {"flac", 44100, 1, 0, false},
         "non-WAV source, bit depth 0, non-PCM encoding"},
        {"alac.caf", {SF_FORMAT_CAF | SF_FORMAT_ALAC_16, 44100, 1}, {"caf", 44100, 1, 0, false},
         "non-WAV source, bit depth 0, non-PCM encoding"},
        {"vorbis.ogg", {SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, 2}, {"ogg", 44100, 2, 0, false},
         "non-WAV source, bit depth 0, non-PCM encoding"},
        // Every test fails, so the reason shows all four failed checks in their fixed order.
        {"opus.opus", {SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000, 1}, {"opus", 48000, 1, 0, false},
         "non-WAV source, sample rate 48000 Hz, bit depth 0, non-PCM encoding"},
        {"song.mp3", {mp3Format, 44100, 1}, {"mp3", 44100, 1, 0, false},
         "non-WAV source, bit depth 0, non-PCM encoding"},
    };
    // clang-format on

    TemporaryFolder folder;
    HeaderProber prober;
    AudioCompatibilityEvaluator evaluator;
    std::vector<std::string> skipped;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Which encoders exist depends on how libsndfile was built, so a row it cannot write is
        // noted and passed over instead of failing the test.
        if (!testing::canWriteAudioFile(testCase.fixture)) {
            skipped.push_back(testCase.name);
            continue;
        }
        auto file = folder / testCase.name;
        testing::writeAudioFile(file, testCase.fixture);
        // The evaluator below receives these details, not the expected ones, so the verdict covers
        // the whole path from file to reason.
        AudioFormatDetails details = prober.probeAudioFile(file);
        EXPECT_EQ(details, testCase.details);
        auto expected = testCase.reason ? SampleCompatibility::requiresConversion(*testCase.reason)
                                        : SampleCompatibility::compatibleWav();
        EXPECT_EQ(evaluator.compatibility(details), expected);
    }
    // GTEST_SKIP returns from the test, so it has to wait until the loop has checked every row
    // that could be written. A failure recorded there still counts: GoogleTest reports a test with
    // failures as failed even when it also skips.
    if (!skipped.empty()) {
        std::string names;
        for (const auto& name : skipped) {
            names += " " + name;
        }
        GTEST_SKIP() << "this libsndfile cannot write:" << names;
    }
}

// The content is a proper 44100 Hz, 16-bit WAV, yet the verdict is "non-WAV source", because the
// evaluator judges the container by the extension alone.
TEST(AudioProberTests, ProberLeavesTheExtensionEmptyWhenTheNameHasNone) {
    TemporaryFolder folder;
    testing::writeAudioFile(folder / "kick", {SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1});
    auto details = HeaderProber().probeAudioFile(folder / "kick");
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas
    // into several macro arguments.
    EXPECT_EQ(details, (AudioFormatDetails{"", 44100, 1, 16, true}));
    EXPECT_EQ(AudioCompatibilityEvaluator().compatibility(details),
              SampleCompatibility::requiresConversion("non-WAV source"));
}

// Covers four ways to fail: text content, a header cut off, no bytes at all and no file. Only
// AudioFileError is caught, so an exception of another type also fails the test.
TEST(AudioProberTests, FilesTheReaderCannotOpenThrowItsOwnText) {
    TemporaryFolder folder;
    testing::writeBytes(folder / "x.wav", "These are liner notes, not audio.\n");
    testing::writeAudioFile(folder / "whole.wav");
    auto whole = testing::readBytes(folder / "whole.wav");
    // In a WAV file the first 20 bytes are the 12-byte RIFF header and the 8-byte id and size of
    // the first chunk, so the cut falls before any format data.
    testing::writeBytes(folder / "truncated.wav",
                        std::vector<std::uint8_t>(whole.begin(), whole.begin() + 20));
    testing::writeBytes(folder / "empty.wav", "");

    HeaderProber prober;
    for (const char* name : {"x.wav", "truncated.wav", "empty.wav", "missing.wav"}) {
        SCOPED_TRACE(name);
        auto file = folder / name;
        try {
            prober.probeAudioFile(file);
            // Records the failure without leaving the test, so the remaining names are still
            // tried.
            ADD_FAILURE() << "probed a file the reader cannot open";
        } catch (const AudioFileError& error) {
            // The expected text is fetched anew for the same path, which avoids fixing the wording
            // of one libsndfile release in the test.
            EXPECT_EQ(std::string(error.what()), libsndfileOpenError(file));
            // Two empty strings would pass the comparison above, so emptiness is ruled out
            // separately.
            EXPECT_FALSE(std::string(error.what()).empty());
        }
    }
}

// libsndfile keeps the error of a failed open in one place for the whole process; workers of a
// scan or an export open files at the same time, and each must still say why its own file failed.
TEST(AudioProberTests, ConcurrentOpensEachReportTheirOwnFailure) {
    TemporaryFolder folder;
    testing::writeBytes(folder / "notes.wav", "These are liner notes, not audio.\n");
    // A format chunk of an unknown encoding, and an AIFF without its COMM chunk.
    testing::writeBytes(folder / "unknown tag.wav",
                        std::string("RIFF\x2C\0\0\0WAVEfmt \x10\0\0\0\x34\x12\x01\0\x44\xAC\0\0\x88\x58\x01\0"
                                    "\x02\0\x10\0data\x08\0\0\0\0\0\0\0\0\0\0\0",
                                    52));
    // The explicit length is needed because the literal contains NUL bytes, at which a plain
    // conversion to std::string would stop. The size field says 20, the 28 bytes less the 8 of the
    // FORM header. The literal is split before "AIFF" because the A would otherwise be read as
    // another hex digit of \x14.
    testing::writeBytes(folder / "no comm.aiff", std::string("FORM\0\0\0\x14"
                                                             "AIFFSSND\0\0\0\x08\0\0\0\0\0\0\0\0",
                                                             28));
    testing::writeAudioFile(folder / "whole.wav");
    const auto whole = testing::readBytes(folder / "whole.wav");
    testing::writeBytes(folder / "truncated.wav",
                        std::vector<std::uint8_t>(whole.begin(), whole.begin() + 20));
    // Opens that succeed clear the process-wide error as well.
    testing::writeAudioFile(folder / "fine.aiff", AudioFixture{.format = SF_FORMAT_AIFF | SF_FORMAT_PCM_16});
    testing::writeAudioFile(folder / "fine.flac", AudioFixture{.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16});

    // Both objects are shared by all the workers without a lock, so their const methods must be
    // callable from several threads at once.
    const HeaderProber prober;
    const SampleConverter preparer(platform::FileManager::system());
    // Runs one file through both users of the reader, the prober and the converter, and joins what
    // they said with " | ". A failed probe does not stop the conversion, so a single string shows
    // whether either of them picked up a foreign message.
    const auto outcome = [&](const std::filesystem::path& file, const std::filesystem::path& destination) {
        std::string said;
        try {
            prober.probeAudioFile(file);
            said = "probed";
        } catch (const AudioFileError& error) {
            said = error.what();
        }
        try {
            // The verdict is fixed instead of evaluated, since a file whose probe failed has no
            // details to judge.
            preparer.prepare(
                testing::makeCandidate(file, ChannelRole::loop,
                                       SampleCompatibility::requiresConversion("non-WAV source")),
                destination);
            return said + " | converted";
        } catch (const SamplePreparationError& error) {
            return said + " | " + error.what();
        }
    };
    // The order matters: the four files that must fail come first, and the checks below address
    // them and "fine.aiff" by position.
    const std::vector<std::string> names{"notes.wav",     "unknown tag.wav", "no comm.aiff",
                                         "truncated.wav", "fine.aiff",       "fine.flac"};
    std::vector<std::string> expected;
    for (const std::string& name : names) {
        // The baseline is taken one file at a time before any worker starts, so no other open can
        // disturb these messages.
        expected.push_back(outcome(folder / name, folder / "alone.wav"));
    }
    // Four different failures, so that a message read from another open shows.
    EXPECT_EQ(std::set<std::string>(expected.begin(), expected.begin() + 4).size(), 4u);
    // Makes sure that an open meant to succeed really does; otherwise the workers would merely be
    // comparing failures.
    EXPECT_EQ(expected[4], "probed | converted");

    // 8 threads of 60 rounds make 480 calls of `outcome`, and each thread visits each of the six
    // files ten times.
    constexpr int threads = 8;
    constexpr int rounds = 60;
    // Each worker appends only to its own element and the outer vector keeps its size, so no mutex
    // is needed.
    std::vector<std::vector<std::string>> wrong(threads);
    {
        // The enclosing block ends the life of the jthreads, whose destructors join. `wrong` is
        // therefore read only after all the workers have finished.
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t) {
            // `t` is captured by value because the loop goes on changing it while the workers run.
            // GoogleTest checks stay outside the worker, which only collects text. An exception
            // that `outcome` does not catch would end the whole process.
            workers.emplace_back([&, t] {
                // A destination per thread keeps the conversions from overwriting each other's
                // output.
                const auto destination = folder / ("out " + std::to_string(t) + ".wav");
                for (int round = 0; round < rounds; ++round) {
                    // The offset by `t` makes neighbouring threads open different files at about
                    // the same time: in round 0 thread 0 takes index 0, thread 5 index 5 and
                    // thread 6 index 0 again.
                    const std::size_t which = static_cast<std::size_t>(t + round) % names.size();
                    const std::string said = outcome(folder / names[which], destination);
                    if (said != expected[which]) {
                        wrong[static_cast<std::size_t>(t)].push_back(names[which] + ": " + said);
                    }
                }
            });
        }
    }
    for (const auto& messages : wrong) {
        // The streamed part is evaluated only when the check fails, so front() is not called on an
        // empty vector.
        EXPECT_TRUE(messages.empty()) << messages.size() << " wrong, first " << messages.front();
    }
}

TEST(AudioProberTests, OnlyRegularFilesAreOpened) {
    TemporaryFolder folder;
    // Opening a FIFO for reading would block until a writer came; the prober must not try.
    auto fifo = folder / "pipe.wav";
    // Fatal on purpose: without the FIFO the loop would only be testing a missing file. Mode 0600
    // lets the owner read it, so permissions are not what causes the refusal.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(folder / "folder.wav");

    HeaderProber prober;
    for (const auto& path : {fifo, folder / "folder.wav"}) {
        SCOPED_TRACE(path.string());
        EXPECT_THROW(prober.probeAudioFile(path), AudioFileError);
    }
}

TEST(AudioProberTests, ProbeLeavesNoFileOpen) {
    // A scan probes thousands of files; each must be closed, readable or not.
    TemporaryFolder folder;
    testing::writeAudioFile(folder / "good.flac", {SF_FORMAT_FLAC | SF_FORMAT_PCM_16});
    testing::writeBytes(folder / "bad.wav", "not audio");
    HeaderProber prober;
    // POSIX hands out the lowest free descriptor, so one left open by a probe would raise the
    // number seen after the loop. Twenty rounds exercise both the successful and the throwing
    // path.
    int before = testing::nextFileDescriptor(folder.path());
    for (int i = 0; i < 20; ++i) {
        prober.probeAudioFile(folder / "good.flac");
        EXPECT_THROW(prober.probeAudioFile(folder / "bad.wav"), AudioFileError);
    }
    EXPECT_EQ(testing::nextFileDescriptor(folder.path()), before);
}

// The link's name and its target disagree on purpose. "wav" can only come from the link, and 48000
// Hz, 2 channels and 24 bits only from the AIFF behind it. The check for a regular file must
// therefore look at the target, not at the link.
TEST(AudioProberTests, ProberFollowsALinkToAnAudioFile) {
    TemporaryFolder folder;
    testing::writeAudioFile(folder / "real.aiff", {SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 48000, 2});
    std::filesystem::create_symlink(folder / "real.aiff", folder / "link.wav");
    // The extension is the link's own: the scanner resolves links before it asks.
    EXPECT_EQ(HeaderProber().probeAudioFile(folder / "link.wav"),
              (AudioFormatDetails{"wav", 48000, 2, 24, true}));
}

// Details given directly, which allows values such as a rate of 44099.6 or a depth of -8.
struct EvaluationCase {
    AudioFormatDetails details;
    std::optional<std::string> reason;
};

// The order is extension, sample rate, bit depth, encoding. 44099.6 is 0.4 away from 44100 and
// passes. 44099.5 is exactly 0.5 away and fails, although its reason then names the rounded rate
// 44100. 22050.5 must give 22051, where rounding halves to even would give 22050.
TEST(AudioProberTests, EvaluatorBuildsTheReasonFromTheFailedTestsInOrder) {
    // clang-format off
    const std::vector<EvaluationCase> cases{
        {{"wav", 44100, 1, 16, true}, std::nullopt},
        {{"wav", 44100, 8, 24, true}, std::nullopt},
        {{"WAV", 44100, 1, 16, true}, std::nullopt}, // lower-cased again
        {{"wav", 44099.6, 1, 16, true}, std::nullopt},
        {{"wav", 44100.4999, 1, 24, true}, std::nullopt},
        // The difference must be below 0.5; the rate is then rounded halves away from zero.
        {{"wav", 44100.5, 1, 16, true}, "sample rate 44101 Hz"},
        {{"wav", 44099.5, 1, 16, true}, "sample rate 44100 Hz"},
        {{"wav", 22050.5, 1, 16, true}, "sample rate 22051 Hz"},
        {{"wav", 48000.49, 1, 16, true}, "sample rate 48000 Hz"},
        {{"wav", 0, 1, 16, true}, "sample rate 0 Hz"},
        {{"wav", 44100, 1, 0, true}, "bit depth 0"},
        {{"wav", 44100, 1, 20, true}, "bit depth 20"},
        {{"wav", 44100, 1, -8, true}, "bit depth -8"},
        {{"wav", 44100, 1, 16, false}, "non-PCM encoding"},
        {{"", 44100, 1, 16, true}, "non-WAV source"},
        {{"wave", 44100, 1, 16, true}, "non-WAV source"},
        {{"m4a", 44100, 2, 0, false}, "non-WAV source, bit depth 0, non-PCM encoding"},
        {{"wav", 22050, 1, 8, true}, "sample rate 22050 Hz, bit depth 8"},
        {{"aiff", 96000, 2, 32, false}, "non-WAV source, sample rate 96000 Hz, bit depth 32, non-PCM encoding"},
    };
    // clang-format on
    AudioCompatibilityEvaluator evaluator;
    for (const auto& testCase : cases) {
        // Many rows share extension and rate, so this trace narrows a failure down but does not
        // always single out the row.
        SCOPED_TRACE(testCase.details.fileExtension + " " + std::to_string(testCase.details.sampleRate));
        auto expected = testCase.reason ? SampleCompatibility::requiresConversion(*testCase.reason)
                                        : SampleCompatibility::compatibleWav();
        EXPECT_EQ(evaluator.compatibility(testCase.details), expected);
    }
}

} // namespace
} // namespace kelpforge
