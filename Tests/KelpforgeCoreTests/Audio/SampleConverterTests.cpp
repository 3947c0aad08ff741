// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Audio/SampleConverter.hpp"

#include "Platform/FileManager.hpp"
#include "TestSupport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace kelpforge {
namespace {

using platform::FileManager;
using testing::AudioFixture;
using testing::FaultyFileManager;
using testing::FileOperation;
using ::testing::MatchesRegex;
using testing::TemporaryFolder;

constexpr int mp3Format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
// The tests assign this verdict by hand, whatever the file holds; the reason text need not fit the
// source.
const SampleCompatibility needsConversion = SampleCompatibility::requiresConversion("sample rate 48000 Hz");

SampleConverter defaultPreparer() {
    return SampleConverter(FileManager::system());
}

SampleCandidate candidate(const std::filesystem::path& file, SampleCompatibility compatibility) {
    return testing::makeCandidate(file, ChannelRole::kick, std::move(compatibility));
}

// What a converted file must be: a plain 44100 Hz, mono, 16-bit PCM WAV of exactly header + data bytes.
void expectDeviceWAV(const std::filesystem::path& file, const testing::DecodedAudio& audio) {
    EXPECT_EQ(audio.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(audio.sampleRate, 44100);
    EXPECT_EQ(audio.channels, 1);
    // A 44-byte header plus 2 bytes per mono frame: 4410 frames make 8864 bytes. An extra chunk or
    // a stray trailing byte fails here.
    EXPECT_EQ(std::filesystem::file_size(file), 44 + 2 * static_cast<std::uintmax_t>(audio.frames()));
    auto bytes = testing::readBytes(file);
    // Fatal, because the strings below read the first 16 bytes.
    ASSERT_GE(bytes.size(), 44u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
    // Bytes 8 to 15 hold the form type and the first chunk's id, so fmt has to come directly after
    // the RIFF header.
    EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 16), "WAVEfmt ");
}

// The test signal of `fixture` at time t, mixed down to one channel.
double expectedMono(const AudioFixture& fixture, double t) {
    double sum = 0;
    for (int c = 0; c < fixture.channels; ++c) {
        // Channel c carries the fixture's frequency times c + 1, so a 1000 Hz stereo source has
        // 1000 Hz on the left and 2000 Hz on the right.
        sum += fixture.amplitude * std::sin(2.0 * std::numbers::pi * fixture.frequency * (c + 1) * t);
    }
    // The mixdown is an average, not a sum.
    return sum / fixture.channels;
}

// Separates shape from level: output at half volume still correlates at 1 but shows a gain of 0.5.
struct SignalMatch {
    double correlation = 0; // 1 when the shapes agree
    double gain = 0;        // 1 when the levels agree
};

// Compares the output with the expected mixdown at 44100 Hz, leaving out the edges,
// where the resampler's filter starts and stops.
SignalMatch matchExpectedSignal(const std::vector<double>& samples, const AudioFixture& fixture) {
    double xy = 0, xx = 0, yy = 0;
    const std::size_t edge = 2048;
    // Adding the edge to i avoids subtracting from an unsigned size. With 4096 samples or fewer
    // nothing is compared, and the zero result fails any positive threshold.
    for (std::size_t i = edge; i + edge < samples.size(); ++i) {
        double x = samples[i];
        // Time comes from the output index alone, so a delay counts as a mismatch: one sample of
        // shift on a 1 kHz mono tone lowers the correlation to about 0.99.
        double y = expectedMono(fixture, static_cast<double>(i) / 44100.0);
        xy += x * y;
        xx += x * x;
        yy += y * y;
    }
    // Silence on either side would divide by zero; zeros make the caller's checks fail instead.
    if (xx == 0 || yy == 0) {
        return {};
    }
    // The gain is the least-squares factor that scales the expected signal to the output.
    return {xy / std::sqrt(xx * yy), xy / yy};
}

// One source format and the lowest correlation its conversion may reach.
struct ConversionCase {
    std::string name;
    AudioFixture fixture;
    double minCorrelation; // lossy coders and 8-bit sources change the shape a little
};

// What rounding to 16 bits meant before the fast form: libm's round, then clipping.
std::int16_t referencePCM16(float sample) {
    // NaN passes through clamp unchanged, and converting it to an integer is undefined, so it is
    // settled first.
    if (std::isnan(sample)) {
        return 0;
    }
    // Double holds the product exactly. Halves round away from zero, so 0.5 becomes 1 and -0.5
    // becomes -1.
    const double scaled = std::round(static_cast<double>(sample) * 32768.0);
    // Full scale is lopsided: 1.0 scales to 32768 and clips to 32767, while -1.0 lands on -32768,
    // which fits.
    return static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
}

TEST(SampleConverterTests, RoundingTo16BitsAgreesWithRoundAndClipOnEveryBoundaryAndASweepOfAllFloats) {
    // A failed assertion inside the lambda returns only from the lambda, so the sweep goes on to
    // the next value.
    const auto expectSame = [](float sample) {
        ASSERT_EQ(roundedToPCM16(sample), referencePCM16(sample)) << std::hexfloat << sample;
    };
    // Both sides of every half step and every integer, where a rounding fault would show.
    for (int step = -2 * 32770; step <= 2 * 32770; ++step) {
        // Steps of half a 16-bit unit, exact in float: step 1 is 0.5 / 32768 and step 2 is 1 /
        // 32768. The range runs to 32770 units on both sides and so covers the clipping limits as
        // well.
        const float at = static_cast<float>(step) / 2.0F / 32768.0F;
        expectSame(at);
        // The points stay close to the range -1 to 1, so aiming at -2 and 2 gives the nearest
        // float below and above each.
        expectSame(std::nextafter(at, -2.0F));
        expectSame(std::nextafter(at, 2.0F));
    }
    for (float special : {0.0F, -0.0F, std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min(),
                          std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest()}) {
        expectSame(special);
    }
    // A stride prime to 2^32 reaches every exponent and sign over a few million patterns.
    for (std::uint64_t bits = 0; bits < (std::uint64_t{1} << 32); bits += 2039) {
        // The counter has 64 bits so that it can pass 2^32 and end the loop; the narrowing loses
        // nothing. About 2.1 million patterns are tried.
        expectSame(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
    }
}

// Converts one second of each format and checks the container, the length and the sound. The sound
// is compared with a computed signal rather than stored files, within limits that allow for lossy
// coding.
TEST(SampleConverterTests, ConvertsEverySourceToA44100HzMono16BitWAVWithTheSameSound) {
    // One second of a 1 kHz sine (and 2 kHz on a second channel, so the mixdown is visible).
    // clang-format off
    const std::vector<ConversionCase> cases{
        {"stereo-24-48k.wav", {SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2, 48000, 1000}, 0.9999},
        {"mono-u8-22k.wav", {SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 22050, 1, 22050, 1000}, 0.999},
        {"float-44k.wav", {SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 1, 44100, 1000}, 0.9999},
        {"float-stereo-96k.wav", {SF_FORMAT_WAV | SF_FORMAT_FLOAT, 96000, 2, 96000, 1000}, 0.9999},
        {"stereo-16.aiff", {SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 44100, 2, 44100, 1000}, 0.9999},
        {"mono-24-32k.aiff", {SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 32000, 1, 32000, 1000}, 0.9999},
        {"stereo.flac", {SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000, 2, 48000, 1000}, 0.9999},
        {"stereo.ogg", {SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, 2, 44100, 1000}, 0.999},
        {"mono.mp3", {mp3Format, 44100, 1, 44100, 1000}, 0.999},
    };
    // clang-format on
    TemporaryFolder folder;
    auto preparer = defaultPreparer();
    std::string skipped;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Which coders can be written depends on the libsndfile in use. A missing one drops only
        // its own case.
        if (!testing::canWriteAudioFile(testCase.fixture)) {
            skipped += " " + testCase.name;
            continue;
        }
        auto source = folder / testCase.name;
        testing::writeAudioFile(source, testCase.fixture);
        auto destination = folder / (testCase.name + ".out.wav");

        EXPECT_EQ(preparer.prepare(candidate(source, needsConversion), destination),
                  SamplePreparationMode::converted);

        auto audio = testing::readAudioFile(destination);
        expectDeviceWAV(destination, audio);
        auto expectedFrames =
            static_cast<double>(testCase.fixture.frames) * 44100.0 / testCase.fixture.sampleRate;
        // Each source lasts one second, so 44100 frames are expected whatever its rate; two frames
        // of slack cover the resampler's rounding and the coders.
        EXPECT_NEAR(static_cast<double>(audio.frames()), expectedFrames, 2.0);
        auto match = matchExpectedSignal(audio.samples, testCase.fixture);
        EXPECT_GT(match.correlation, testCase.minCorrelation);
        // Catches a mixdown that adds channels instead of averaging them: its shape would still
        // match, but the gain would be 2.
        EXPECT_NEAR(match.gain, 1.0, 0.01);
    }
    if (!skipped.empty()) {
        // Reported only after the other cases have run; a failure among them still fails the test.
        GTEST_SKIP() << "this libsndfile cannot write:" << skipped;
    }
}

TEST(SampleConverterTests, SixteenBitSourcesAtTheDeviceRateKeepTheirSamplesAndChannelsAreAveraged) {
    TemporaryFolder folder;
    // Rate and depth already match the device's, so only the container differs and nothing should
    // alter the samples.
    AudioFixture mono{SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 44100, 1, 10000, 1000, 0.9};
    AudioFixture stereo{SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 44100, 2, 10000, 1000, 0.6};
    testing::writeAudioFile(folder / "mono.aiff", mono);
    testing::writeAudioFile(folder / "stereo.aiff", stereo);
    auto preparer = defaultPreparer();
    preparer.prepare(candidate(folder / "mono.aiff", needsConversion), folder / "mono.wav");
    preparer.prepare(candidate(folder / "stereo.aiff", needsConversion), folder / "stereo.wav");

    // No rescaling on the way: every 16-bit sample comes back as it was.
    auto monoSource = testing::readAudioFile(folder / "mono.aiff");
    auto monoOut = testing::readAudioFile(folder / "mono.wav");
    // Exact equality on purpose: both files are read back through the same scaling, so a single
    // changed step shows.
    EXPECT_EQ(monoOut.samples, monoSource.samples);

    auto stereoSource = testing::readAudioFile(folder / "stereo.aiff");
    auto stereoOut = testing::readAudioFile(folder / "stereo.wav");
    // Fatal, since the loop indexes the source by the output's frame count.
    ASSERT_EQ(stereoOut.frames(), stereoSource.frames());
    for (std::int64_t i = 0; i < stereoOut.frames(); ++i) {
        // Samples are interleaved: frame i has its left value at 2i and its right one at 2i + 1.
        auto left = stereoSource.samples[static_cast<std::size_t>(2 * i)];
        auto right = stereoSource.samples[static_cast<std::size_t>(2 * i + 1)];
        // An average can fall between two 16-bit steps, as 3 and 4 give 3.5, so one step of
        // difference is allowed.
        ASSERT_NEAR(stereoOut.samples[static_cast<std::size_t>(i)], (left + right) / 2, 1.0 / 32768) << i;
    }
}

TEST(SampleConverterTests, LoudFloatSourcesClipInsteadOfWrapping) {
    TemporaryFolder folder;
    // At 441 Hz a cycle takes 100 frames, so the crests fall on whole frames and reach 1.5, well
    // past full scale.
    AudioFixture loud{SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 1, 4410, 441, 1.5};
    testing::writeAudioFile(folder / "loud.wav", loud);
    defaultPreparer().prepare(candidate(folder / "loud.wav", needsConversion), folder / "out.wav");

    auto source = testing::readAudioFile(folder / "loud.wav");
    auto out = testing::readAudioFile(folder / "out.wav");
    ASSERT_EQ(out.frames(), source.frames());
    // The normalised reader scales -32768 to -1.0 and 32767 to just below it.
    EXPECT_EQ(*std::max_element(out.samples.begin(), out.samples.end()), 32767.0 / 32768.0);
    // Both limits must be reached exactly, the negative one being a full step larger.
    EXPECT_EQ(*std::min_element(out.samples.begin(), out.samples.end()), -1.0);
    for (std::size_t i = 0; i < out.samples.size(); ++i) {
        // Wrapping would flip the sign: 1.5 * 32768 = 49152 reads as -16384 in 16 bits. Values
        // near zero are left out because a tiny negative one can round to plain 0.
        if (std::abs(source.samples[i]) > 0.01) {
            ASSERT_EQ(std::signbit(out.samples[i]), std::signbit(source.samples[i])) << i;
        }
    }
}

// Guards against anything that varies between runs, be it random dither, a timestamp in the header
// or state kept by a used converter.
TEST(SampleConverterTests, TheSameSourceAlwaysGivesTheSameBytes) {
    TemporaryFolder folder;
    const std::vector<std::pair<std::string, AudioFixture>> sources{
        {"stereo-24-48k.wav", {SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2, 30000}},
        {"stereo.ogg", {SF_FORMAT_OGG | SF_FORMAT_VORBIS, 22050, 2, 30000}},
    };
    auto preparer = defaultPreparer();
    for (const auto& [name, fixture] : sources) {
        SCOPED_TRACE(name);
        testing::writeAudioFile(folder / name, fixture);
        preparer.prepare(candidate(folder / name, needsConversion), folder / "first.wav");
        // The second run also replaces the first run's file.
        preparer.prepare(candidate(folder / name, needsConversion), folder / "first.wav");
        // A new converter writes to another name, so neither the object's history nor the path may
        // affect the bytes.
        SampleConverter(FileManager::system())
            .prepare(candidate(folder / name, needsConversion), folder / "second.wav");
        // Compares whole files, header included.
        EXPECT_EQ(testing::readBytes(folder / "first.wav"), testing::readBytes(folder / "second.wav"));
    }
}

// Covers a source without frames and lengths at and just past 4096, where a loop reading in blocks
// could drop the last short read or add an extra one.
TEST(SampleConverterTests, EmptyAndBlockSizedSourcesConvertWhole) {
    struct Case {
        std::string name;
        AudioFixture fixture;
        // The frames expected in the output, not in the source.
        std::int64_t frames;
    };
    const std::vector<Case> cases{
        {"empty.aiff", {SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 44100, 1, 0}, 0},
        {"empty-48k.wav", {SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2, 0}, 0},
        {"block.aiff", {SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 44100, 2, 4096}, 4096},
        {"block-plus-one.aiff", {SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 44100, 1, 4097}, 4097},
        // 4096 frames at 48 kHz are 3763.2 frames at 44.1 kHz.
        {"block-48k.wav", {SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 1, 4096}, 3763},
    };
    TemporaryFolder folder;
    auto preparer = defaultPreparer();
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        testing::writeAudioFile(folder / testCase.name, testCase.fixture);
        auto destination = folder / (testCase.name + ".out.wav");
        // An empty source is not an error: it counts as converted and gives a file of just the
        // 44-byte header.
        EXPECT_EQ(preparer.prepare(candidate(folder / testCase.name, needsConversion), destination),
                  SamplePreparationMode::converted);
        auto audio = testing::readAudioFile(destination);
        expectDeviceWAV(destination, audio);
        // The resampler may round 3763.2 either way, so one frame of difference passes.
        EXPECT_NEAR(static_cast<double>(audio.frames()), static_cast<double>(testCase.frames), 1.0);
    }
}

TEST(SampleConverterTests, DeviceReadySamplesAreCopiedByteForByteOverTheDestination) {
    TemporaryFolder folder;
    auto source = folder / "stereo-24.wav";
    // Stereo and 24-bit at 44100 Hz, so a conversion would be visible in the result.
    testing::writeAudioFile(source, {SF_FORMAT_WAV | SF_FORMAT_PCM_24, 44100, 2, 5000});
    auto destination = folder / "out.wav";
    testing::writeBytes(destination, "an older sample that is longer than nothing");

    EXPECT_EQ(defaultPreparer().prepare(candidate(source, SampleCompatibility::compatibleWav()), destination),
              SamplePreparationMode::copied);
    EXPECT_EQ(testing::readBytes(destination), testing::readBytes(source));
    auto audio = testing::readAudioFile(destination);
    // The source's layout survives; converting would have left one channel of 16 bits.
    EXPECT_EQ(audio.channels, 2);
    EXPECT_EQ(audio.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
}

// The checks, deletes and copies the file manager saw, by file name.
std::vector<std::string> replacingCalls(const FaultyFileManager& manager) {
    std::vector<std::string> calls;
    for (const auto& call : manager.calls()) {
        // Other operations are left out, so the expected lists hold only the steps that replace
        // the destination.
        if (call.operation == FileOperation::exists || call.operation == FileOperation::remove) {
            // Just the file name is kept, because the temporary folder is not known to the
            // expected lists.
            calls.push_back(std::string(storedName(call.operation)) + " " + call.path.filename().string());
        } else if (call.operation == FileOperation::copy) {
            // A copy names two paths: the source first, then the destination.
            calls.push_back("copy " + call.from.filename().string() + " " + call.path.filename().string());
        }
    }
    return calls;
}

TEST(SampleConverterTests, BothPathsReplaceTheDestinationThroughTheFileManager) {
    TemporaryFolder folder;
    testing::writeAudioFile(folder / "ready.wav");
    testing::writeAudioFile(folder / "other.aiff", {SF_FORMAT_AIFF | SF_FORMAT_PCM_16});
    testing::writeBytes(folder / "a.wav", "old");
    testing::writeBytes(folder / "b.wav", "old");
    // With no fault injected it carries out the operations while recording them, so the contents
    // can be checked afterwards too.
    auto manager = std::make_shared<FaultyFileManager>();
    SampleConverter preparer(manager);

    preparer.prepare(candidate(folder / "ready.wav", SampleCompatibility::compatibleWav()), folder / "a.wav");
    preparer.prepare(candidate(folder / "other.aiff", needsConversion), folder / "b.wav");
    preparer.prepare(candidate(folder / "ready.wav", SampleCompatibility::compatibleWav()),
                     folder / "new.wav");
    // The existence check comes first and the delete only when something is there, so new.wav has
    // none. The converted b.wav shows no copy, since the converter writes that file itself.
    EXPECT_EQ(
        replacingCalls(*manager),
        (std::vector<std::string>{"exists a.wav", "remove a.wav", "copy ready.wav a.wav", "exists b.wav",
                                  "remove b.wav", "exists new.wav", "copy ready.wav new.wav"}));
    EXPECT_EQ(testing::readBytes(folder / "a.wav"), testing::readBytes(folder / "ready.wav"));
    // The old content was three bytes of text, so readable audio proves the replacement.
    EXPECT_EQ(testing::readAudioFile(folder / "b.wav").frames(), 4410);
}

TEST(SampleConverterTests, AFailedDeleteOfTheDestinationPassesThroughAndNothingElseHappens) {
    TemporaryFolder folder;
    testing::writeAudioFile(folder / "source.aiff", {SF_FORMAT_AIFF | SF_FORMAT_PCM_16});
    testing::writeBytes(folder / "out.wav", "old");
    // As a locked file would.
    auto manager = std::make_shared<FaultyFileManager>();
    // EACCES on delete stands for a file that may not be removed.
    manager->inject({.operation = FileOperation::remove, .error = EACCES});
    SampleConverter preparer(manager);

    // The verdict alone picks the route. The same AIFF serves for both, as the delete fails before
    // the source matters.
    for (const auto& compatibility : {SampleCompatibility::compatibleWav(), needsConversion}) {
        // Starts each round with an empty record; the injected fault has to stay in force for the
        // second round.
        manager->clearCalls();
        // The file system's own exception must arrive as it is, not turned into one of the
        // conversion's errors.
        EXPECT_THROW(preparer.prepare(candidate(folder / "source.aiff", compatibility), folder / "out.wav"),
                     std::filesystem::filesystem_error);
        // No copy follows the failed delete.
        EXPECT_EQ(replacingCalls(*manager), (std::vector<std::string>{"exists out.wav", "remove out.wav"}));
        EXPECT_EQ(testing::readText(folder / "out.wav"), "old");
    }
}

// Runs a conversion that has to fail and returns its message. Exceptions not derived from Error
// pass through and fail the calling test.
std::string conversionFailure(const SampleConverter& preparer, const std::filesystem::path& source,
                              const std::filesystem::path& destination) {
    try {
        preparer.prepare(candidate(source, needsConversion), destination);
    } catch (const Error& error) {
        EXPECT_EQ(dynamic_cast<const GenerationError*>(&error), nullptr)
            << "a failure to read or write, not a shortfall";
        return error.what();
    }
    // Reached only when nothing was thrown; the empty string returned then fails the caller's
    // pattern as well.
    ADD_FAILURE() << "the conversion did not fail";
    return {};
}

TEST(SampleConverterTests, AVanishedSourceFailsAfterTheOldDestinationIsGone) {
    TemporaryFolder folder;
    testing::writeBytes(folder / "out.wav", "old");
    auto preparer = defaultPreparer();

    // The pattern must match the whole message, and its number cannot be 0, so an error reported
    // without a code fails.
    EXPECT_THAT(
        conversionFailure(preparer, folder / "gone kick.aiff", folder / "out.wav"),
        MatchesRegex("Unable to open source audio file gone kick\\.aiff\\. \\(error -?[1-9][0-9]*\\)"));
    // The destination is deleted before the source is opened, so a failed conversion does not
    // bring the old file back.
    EXPECT_FALSE(std::filesystem::exists(folder / "out.wav"));

    // A device-ready sample is copied, so the file system reports it.
    testing::writeBytes(folder / "out.wav", "old");
    // The copying route keeps the same order: the old file is gone before the copy fails.
    EXPECT_THROW(preparer.prepare(candidate(folder / "gone.wav", SampleCompatibility::compatibleWav()),
                                  folder / "out.wav"),
                 std::filesystem::filesystem_error);
    EXPECT_FALSE(std::filesystem::exists(folder / "out.wav"));
}

TEST(SampleConverterTests, SourcesTheReaderRefusesAndUncreatableDestinationsFailWithTheirMessages) {
    TemporaryFolder folder;
    testing::writeBytes(folder / "notes.aiff", "not audio at all");
    std::filesystem::create_directory(folder / "folder.aiff");
    // Opening a pipe for reading normally blocks until a writer appears, so a converter that
    // simply opened it would hang this test.
    ASSERT_EQ(::mkfifo((folder / "pipe.aiff").c_str(), 0600), 0);
    testing::writeAudioFile(folder / "good.aiff", {SF_FORMAT_AIFF | SF_FORMAT_PCM_16});
    auto preparer = defaultPreparer();
    // New descriptors take the lowest free number, so a file left open by a failure below would
    // shift the value measured at the end.
    int firstFreeDescriptor = testing::nextFileDescriptor(folder.path());

    EXPECT_THAT(conversionFailure(preparer, folder / "notes.aiff", folder / "a.wav"),
                MatchesRegex("Unable to open source audio file notes\\.aiff\\. \\(error -?[1-9][0-9]*\\)"));
    EXPECT_THAT(conversionFailure(preparer, folder / "folder.aiff", folder / "a.wav"),
                MatchesRegex("Unable to open source audio file folder\\.aiff\\. \\(error -?[1-9][0-9]*\\)"));
    EXPECT_THAT(conversionFailure(preparer, folder / "pipe.aiff", folder / "a.wav"),
                MatchesRegex("Unable to open source audio file pipe\\.aiff\\. \\(error -?[1-9][0-9]*\\)"));
    // None of the three refused sources left a destination behind, not even an empty file.
    EXPECT_FALSE(std::filesystem::exists(folder / "a.wav"));
    // The source is fine here but the parent folder is missing, and the message names just the
    // file, not its path.
    EXPECT_THAT(conversionFailure(preparer, folder / "good.aiff", folder / "no folder" / "out.wav"),
                MatchesRegex("Unable to create destination WAV file out\\.wav\\. \\(error -?[1-9][0-9]*\\)"));
    // Every failure closed what it had opened.
    EXPECT_EQ(testing::nextFileDescriptor(folder.path()), firstFreeDescriptor);
}

// Runs in a child process: a file-size limit makes writes past 64 KiB fail.
[[noreturn]] void convertUnderAFileSizeLimit(const std::filesystem::path& source,
                                             const std::filesystem::path& destination) {
    // By default this signal kills the process. Ignored, it lets the write fail with an error the
    // converter can report.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    // The limit holds for the whole process, and lowering the hard value cannot normally be
    // undone, hence the child.
    limit.rlim_cur = limit.rlim_max = 65536;
    setrlimit(RLIMIT_FSIZE, &limit);
    try {
        defaultPreparer().prepare(candidate(source, needsConversion), destination);
    } catch (const Error& error) {
        // The parent matches this text on the standard error stream.
        std::cerr << error.what() << std::endl;
        // The exit code carries the verdict: 0 when the conversion failed and left its file, 2
        // when the file is missing, and 1 below when nothing failed. _Exit skips exit handlers and
        // static destructors in the child.
        std::_Exit(std::filesystem::exists(destination) ? 0 : 2);
    }
    std::_Exit(1);
}

TEST(SampleConverterTests, AFailedWriteIsReportedAndThePartlyWrittenFileStays) {
    TemporaryFolder folder;
    // Written by the parent, free of the limit. The output would need 44 + 2 * 100000 = 200044
    // bytes, about three times what the child may write.
    testing::writeAudioFile(folder / "long.aiff", {SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 44100, 1, 100000});
    // The statement runs in a child process, and both its exit code and its message have to match.
    EXPECT_EXIT(convertUnderAFileSizeLimit(folder / "long.aiff", folder / "out.wav"),
                ::testing::ExitedWithCode(0),
                "Unable to write converted audio data\\. \\(error -?[1-9][0-9]*\\)");
}

} // namespace
} // namespace kelpforge
