// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Audio/AudioProber.hpp"
#include "KelpforgeCore/Audio/MPEGAudioReader.hpp"
#include "KelpforgeCore/Audio/SampleConverter.hpp"

#include "Platform/FileManager.hpp"
#include "TestSupport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

namespace kelpforge {
namespace {

namespace fs = std::filesystem;
using testing::AudioFixture;
using testing::TemporaryFolder;
using Bytes = std::vector<std::uint8_t>;

constexpr int mp3Format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;

// Feeds the decoder from memory. Sequential reads and seeks share position_, while readAt takes
// its own offset and leaves position_ alone, so a caller can look ahead without disturbing the
// next read.
class MemoryStream final : public mpeg::ByteStream {
public:
    explicit MemoryStream(Bytes bytes) : bytes_(std::move(bytes)) {}

    // Goes through readAt and then advances by what was really copied, so a read near the end
    // returns a short count and a read at or past the end returns 0.
    std::int64_t read(void* buffer, std::int64_t count) override {
        const std::size_t n = readAt(static_cast<std::uint64_t>(position_),
                                     static_cast<std::uint8_t*>(buffer), static_cast<std::size_t>(count));
        position_ += static_cast<std::int64_t>(n);
        return static_cast<std::int64_t>(n);
    }
    std::int64_t seek(std::int64_t offset, int whence) override {
        const std::int64_t base = whence == SEEK_CUR
                                      ? position_
                                      : (whence == SEEK_END ? static_cast<std::int64_t>(bytes_.size()) : 0);
        // A seek before the start is refused with -1 and leaves position_ as it was. A seek past
        // the end is accepted, and the read after it returns 0.
        if (base + offset < 0) {
            return -1;
        }
        return position_ = base + offset;
    }
    std::size_t readAt(std::uint64_t offset, std::uint8_t* out, std::size_t count) const override {
        // This check also keeps the subtraction below from wrapping, since both operands are
        // unsigned. With 10 bytes held, offset 8 and count 4 copy 2 bytes, and offset 10 copies
        // none.
        if (offset >= bytes_.size()) {
            return 0;
        }
        const std::size_t n = std::min<std::size_t>(count, bytes_.size() - offset);
        std::memcpy(out, bytes_.data() + offset, n);
        return n;
    }

private:
    Bytes bytes_;
    // May lie beyond the last byte but is never negative, which the cast to unsigned in read
    // depends on.
    std::int64_t position_ = 0;
};

// The whole file as libsndfile decodes it.
std::vector<float> decodedByLibsndfile(const fs::path& file) {
    SF_INFO info{};
    SNDFILE* handle = sf_open(file.c_str(), SFM_READ, &info);
    // An empty result cannot equal the decoder's non-empty samples, so a file libsndfile fails to
    // open makes the comparison fail.
    if (handle == nullptr) {
        return {};
    }
    std::vector<float> samples;
    // Samples are interleaved and sf_readf_float counts in frames, so sizes are multiplied by the
    // channel count: 4096 stereo frames need 8192 floats.
    std::vector<float> block(4096 * static_cast<std::size_t>(info.channels));
    for (sf_count_t got; (got = sf_readf_float(handle, block.data(), 4096)) > 0;) {
        samples.insert(samples.end(), block.begin(), block.begin() + got * info.channels);
    }
    sf_close(handle);
    return samples;
}

// Takes the fixture by value, so forcing the MP3 format leaves the caller's table unchanged. No
// path comes back when libsndfile cannot write such a file, and the callers then skip.
std::optional<fs::path> writtenMP3(const fs::path& file, AudioFixture fixture) {
    fixture.format = mp3Format;
    if (!testing::canWriteAudioFile(fixture)) {
        return std::nullopt;
    }
    testing::writeAudioFile(file, fixture);
    return file;
}

// The frame count of the Xing frame LAME writes first, set to `frames`.
Bytes withInfoFrameCount(Bytes bytes, std::uint32_t frames) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::size_t tag =
        text.find("Xing") != std::string_view::npos ? text.find("Xing") : text.find("Info");
    EXPECT_NE(tag, std::string_view::npos) << "no info frame";
    // After the four-letter tag come four big-endian flag bytes, so the lowest flag bit sits in
    // the byte at tag + 7. When it is set, the frame count follows at tag + 8.
    EXPECT_NE(bytes[tag + 7] & 1, 0) << "the info frame has no frame count";
    // The count is stored with its highest byte first: 400 is written as 00 00 01 90. The file
    // keeps its size, and the audio frames are untouched.
    for (int i = 0; i < 4; ++i) {
        bytes[tag + 8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(frames >> (24 - 8 * i));
    }
    return bytes;
}

TEST(MPEGReaderTests, DecodesEveryFrameLibsndfileDecodesBitForBit) {
    TemporaryFolder folder;
    const AudioFixture fixtures[] = {
        {.sampleRate = 44100, .channels = 1, .frames = 44100},
        {.sampleRate = 48000, .channels = 2, .frames = 30000},
        {.sampleRate = 22050, .channels = 1, .frames = 20000},
        {.sampleRate = 32000, .channels = 2, .frames = 7000},
    };
    // Counts the fixtures that were really written and compared, so the test is skipped only when
    // none of them could be.
    int decoded = 0;
    for (const AudioFixture& fixture : fixtures) {
        const std::string name =
            std::to_string(fixture.sampleRate) + "-" + std::to_string(fixture.channels) + ".mp3";
        SCOPED_TRACE(name);
        const auto file = writtenMP3(folder / name, fixture);
        if (!file) {
            continue;
        }
        MemoryStream stream(testing::readBytes(*file));
        ASSERT_TRUE(mpeg::AudioDecoder::mayOpen(stream));
        auto opened = mpeg::AudioDecoder::open(stream);
        // The streamed text is evaluated only when the assertion fails, so std::get for the
        // Failure does not throw on a successful open.
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<mpeg::AudioDecoder>>(opened))
            << std::get<mpeg::Failure>(opened).text;
        auto& decoder = *std::get<std::unique_ptr<mpeg::AudioDecoder>>(opened);
        EXPECT_EQ(decoder.sampleRate(), fixture.sampleRate);
        EXPECT_EQ(decoder.channels(), fixture.channels);
        EXPECT_EQ(decoder.layer(), 3);
        // The encoder's delay and padding are taken off, as its info frame says.
        EXPECT_EQ(decoder.statedFrames(), fixture.frames);

        std::vector<float> samples;
        std::vector<float> block(1000 * static_cast<std::size_t>(fixture.channels));
        while (true) {
            // Blocks of 1000 frames do not line up with MPEG frames of 1152 or 576 samples, so the
            // decoder has to carry leftover samples from one read to the next. A count of 0 marks
            // the end.
            auto got = decoder.read(block.data(), 1000);
            ASSERT_TRUE(std::holds_alternative<std::int64_t>(got)) << std::get<mpeg::Failure>(got).text;
            const auto frames = std::get<std::int64_t>(got);
            if (frames == 0) {
                break;
            }
            samples.insert(samples.end(), block.begin(), block.begin() + frames * fixture.channels);
        }
        EXPECT_EQ(static_cast<std::int64_t>(samples.size()), fixture.frames * fixture.channels);
        // The comparison is exact, with no tolerance. Comparing inside EXPECT_TRUE keeps a failure
        // from listing tens of thousands of floats.
        EXPECT_TRUE(samples == decodedByLibsndfile(*file)) << "the samples differ from libsndfile's";
        ++decoded;
    }
    if (decoded == 0) {
        GTEST_SKIP() << "this libsndfile cannot write MP3";
    }
}

TEST(MPEGReaderTests, OnlyStreamsThatBeginWithAFrameHeaderAreOpened) {
    TemporaryFolder folder;
    const auto mp3 = writtenMP3(folder / "tone.mp3", {.frames = 4410});
    if (!mp3) {
        GTEST_SKIP() << "this libsndfile cannot write MP3";
    }
    const Bytes whole = testing::readBytes(*mp3);
    Bytes tagged{'I', 'D', '3', 4, 0, 0, 0, 0, 0, 20};
    // The tag header is 10 bytes and declares a body of 20, so padding to 30 puts the first MPEG
    // frame exactly where the tag says it ends.
    tagged.resize(30, 0);
    tagged.insert(tagged.end(), whole.begin(), whole.end());
    // ADTS AAC after an ID3 tag: sync bits, but layer 0, which MPEG audio does not have.
    Bytes adts{'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0, 0xFF, 0xF1, 0x50, 0x80};
    struct Case {
        const char* name;
        Bytes bytes;
        bool opens;
    };
    for (const Case& c : {Case{"MP3", whole, true}, Case{"MP3 after an ID3 tag", tagged, true},
                          Case{"ADTS after an ID3 tag", adts, false}, Case{"text", Bytes(40, 'a'), false},
                          Case{"nothing", Bytes{}, false}}) {
        SCOPED_TRACE(c.name);
        MemoryStream stream(c.bytes);
        EXPECT_EQ(mpeg::AudioDecoder::mayOpen(stream), c.opens);
    }
}

// Converts every MP3 of the table and says what happened, with what went to standard error.
struct Outcome {
    std::string result; // the frames written, or the reason it could not be read
    std::string printed;
};

// Only SamplePreparationError becomes a result. Any other exception, such as the one from an empty
// probe, leaves the function and fails the test.
Outcome convertedWatchingStandardError(const fs::path& source, const fs::path& destination) {
    ::testing::internal::CaptureStderr();
    std::string result;
    try {
        const auto probe = HeaderProber().probeSample(source);
        const SampleCandidate sample = testing::makeCandidate(
            source, ChannelRole::loop, AudioCompatibilityEvaluator{}.compatibility(probe.value()),
            probe->details);
        SampleConverter(platform::FileManager::system()).prepare(sample, destination);
        // The length is counted from the written file, not taken from the converter.
        result = std::to_string(testing::readAudioFile(destination).frames()) + " frames";
    } catch (const SamplePreparationError& error) {
        result = error.reason();
    }
    std::fflush(stderr);
    // Fetching the text also ends the capture, so success and refusal both have to reach this line
    // before the next case starts a new one.
    return {result, ::testing::internal::GetCapturedStderr()};
}

TEST(MPEGReaderTests, TheStreamDecidesTheLengthNotItsInfoFrameAndNothingIsPrinted) {
    TemporaryFolder folder;
    const auto mp3 = writtenMP3(folder / "whole.mp3", {.frames = 176400});
    if (!mp3) {
        GTEST_SKIP() << "this libsndfile cannot write MP3";
    }
    const Bytes whole = testing::readBytes(*mp3);
    Bytes holed = whole;
    // Zeroing 400 bytes keeps the file's size and the info frame at its start, so the stated
    // length stays 4.00 s while about two frames of 1152 samples, 0.05 s, are lost.
    std::fill(holed.begin() + 5000, holed.begin() + 5400, 0);
    struct Case {
        const char* name;
        Bytes bytes;
        const char* result;
    };
    // Stated lengths follow from the info frame: 400 frames of 1152 samples are 460800, or 10.45 s
    // at 44100 Hz, and taking off the encoder's delay and padding leaves 10.40 s. The cut file
    // keeps its info frame, so it still states 4.00 s.
    const Case cases[] = {
        {"whole", whole, "176400 frames"},
        // 4 s of stream behind a header that counts 20 frames (0.47 s).
        {"counts too few", withInfoFrameCount(whole, 20), "176400 frames"},
        {"counts too many", withInfoFrameCount(whole, 400), "it ends early (4.02 s of 10.40 s)"},
        {"cut", Bytes(whole.begin(), whole.begin() + 2000), "it ends early (0.21 s of 4.00 s)"},
        // libmpg123 skips the damaged frames, and says so unless told to keep quiet.
        {"damaged", holed, "it ends early (3.95 s of 4.00 s)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = folder / (std::string(c.name) + ".mp3");
        testing::writeBytes(file, c.bytes);
        // The cases share one destination. A refused case reports its reason without reading that
        // file, so output left by an earlier case cannot pass for its result.
        const Outcome outcome = convertedWatchingStandardError(file, folder / "out.wav");
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(outcome.printed, "");
    }
}

} // namespace
} // namespace kelpforge
