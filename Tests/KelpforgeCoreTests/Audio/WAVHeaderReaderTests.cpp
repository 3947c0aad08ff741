// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Audio/AudioProber.hpp"
#include "KelpforgeCore/Audio/WAVHeaderReader.hpp"

#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelpforge {
namespace {

using Bytes = std::vector<std::uint8_t>;
using kelpforge::testing::AudioFixture;
using kelpforge::testing::readBytes;
using kelpforge::testing::TemporaryFolder;
using kelpforge::testing::writeAudioFile;

// Builds WAV files byte by byte, sound and malformed ones alike, and checks that the header reader
// either gives the same answer as libsndfile or declines. The put functions append little-endian
// numbers and text, chunk() frames a body, fmt() and peak() make particular chunks, and riff()
// joins them into a file. layouts() pairs such files with whether an answer is expected, and
// readWAVHeaderBothWays() supplies both readings for comparison. A second test repeats the
// comparison on fixture files and adds the prober's answer.
void put16(Bytes& bytes, std::uint32_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

// Low half first, which keeps the whole number little-endian: 44100 is 0xAC44 and becomes 44 AC 00
// 00.
void put32(Bytes& bytes, std::uint32_t value) {
    put16(bytes, value & 0xFFFF);
    put16(bytes, value >> 16);
}

// Appends the characters alone, with no length and no terminator, so a chunk name has to be given
// as exactly four characters, as in "fmt " with its space.
void putText(Bytes& bytes, std::string_view text) {
    bytes.insert(bytes.end(), text.begin(), text.end());
}

// A chunk with its pad byte when odd, unless `pad` is false.
Bytes chunk(std::string_view id, const Bytes& body, bool pad = true) {
    Bytes bytes;
    putText(bytes, id);
    // The size field leaves out the 8 header bytes and the pad byte: a 3-byte body is announced as
    // 3 but takes 8 + 3 + 1 = 12 bytes in the file.
    put32(bytes, static_cast<std::uint32_t>(body.size()));
    bytes.insert(bytes.end(), body.begin(), body.end());
    if (pad && body.size() % 2 == 1) {
        bytes.push_back(0);
    }
    return bytes;
}

// The defaults describe plain 16-bit mono PCM at 44100 Hz, so a case names just the fields in
// which it differs.
struct Fmt {
    std::uint16_t tag = 1;
    std::uint16_t channels = 1;
    std::uint32_t rate = 44100;
    std::uint16_t bits = 16;
    int blockAlign = -1; // consistent when negative
    // Appended as it stands after the 16 basic bytes. No length is added, so a case that wants the
    // extension size field has to include it here.
    Bytes extra = {};
};

Bytes fmt(const Fmt& f) {
    Bytes body;
    // Bits are divided as whole bytes: 24-bit stereo gives 2 * 3 = 6, but 12 bits would give 1 and
    // 4 bits 0, so those cases set the block size themselves.
    const auto align =
        static_cast<std::uint32_t>(f.blockAlign >= 0 ? f.blockAlign : f.channels * (f.bits / 8));
    put16(body, f.tag);
    put16(body, f.channels);
    put32(body, f.rate);
    // Computed from the block size in use, overridden or not, so a case with an odd block size
    // disagrees with its channels and bits but not with its byte rate.
    put32(body, f.rate * align);
    put16(body, align);
    put16(body, f.bits);
    body.insert(body.end(), f.extra.begin(), f.extra.end());
    return chunk("fmt ", body);
}

// The WAVE_FORMAT_EXTENSIBLE tail: valid bits, speaker mask and subformat (1 PCM, 3 float).
Bytes extensible(std::uint16_t validBits, std::uint32_t speakers, std::uint8_t subformat) {
    Bytes extra;
    // Counts what follows this field: 2 bytes of valid bits, 4 of speaker mask and 16 of
    // subformat. The tail is 24 bytes in total, which makes the fmt body 40.
    put16(extra, 22);
    put16(extra, validBits);
    put32(extra, speakers);
    // Just the first of the 16 bytes varies with the subformat; the rest is the same for each
    // case.
    extra.insert(extra.end(), {subformat, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA,
                               0x00, 0x38, 0x9B, 0x71});
    return extra;
}

Bytes riff(const std::vector<Bytes>& chunks, const Bytes& trailing = {}) {
    Bytes body;
    putText(body, "WAVE");
    for (const Bytes& c : chunks) {
        body.insert(body.end(), c.begin(), c.end());
    }
    Bytes bytes;
    putText(bytes, "RIFF");
    // Covers "WAVE", the chunks and the trailing bytes, but not the 8 bytes of "RIFF" and the size
    // itself. One plain fmt chunk and 64 bytes of data give 4 + 24 + 72 = 100 in a file of 108
    // bytes.
    put32(bytes, static_cast<std::uint32_t>(body.size() + trailing.size()));
    bytes.insert(bytes.end(), body.begin(), body.end());
    bytes.insert(bytes.end(), trailing.begin(), trailing.end());
    return bytes;
}

Bytes zeros(std::size_t n) {
    return Bytes(n, 0);
}

// The body is 8 bytes plus 8 per channel, so 16 for one channel and 24 for two. The case with a
// chunk for two channels in a mono file depends on that difference.
Bytes peak(int channels) {
    Bytes body;
    put32(body, 1);
    put32(body, 0);
    for (int c = 0; c < channels; ++c) {
        put32(body, 0x3F000000); // 0.5f
        put32(body, 3);
    }
    return chunk("PEAK", body);
}

// The bytes of a literal, NULs within it included.
template <std::size_t N> Bytes text(const char (&literal)[N]) {
    // N includes the terminator the compiler adds, hence the minus one. Taking the array by
    // reference keeps its length, where a plain pointer would end at the first NUL.
    return Bytes(literal, literal + N - 1);
}

struct Case {
    std::string name;
    Bytes bytes;
    bool read; // whether the header reader answers, rather than leaving the file to libsndfile
};

// The file layouts with the expected decision for each. Position matters as well as content: a
// PEAK chunk is accepted between fmt and data but not before fmt or after the data, a JUNK chunk
// is accepted in all three places, and a LIST chunk makes the reader decline wherever it stands.
std::vector<Case> layouts() {
    // 64 bytes hold whole frames for block sizes of 1, 2, 4 and 8. Frames of 6 bytes do not divide
    // it, so the 24-bit stereo cases bring 60 bytes of their own.
    const Bytes data = chunk("data", zeros(64));
    // The entry announces 5 bytes, "abcd" and its NUL; the second NUL pads it to an even length.
    const Bytes info = chunk("LIST", text("INFOINAM\x05\0\0\0abcd\0\0"));
    Bytes grown = riff({fmt({}), data});
    // Byte 4 is the lowest byte of the little-endian size, here 100, so it becomes 110 without a
    // carry into the next byte.
    grown[4] = static_cast<std::uint8_t>(grown[4] + 10); // the RIFF size says more than the file holds
    Bytes bigData = riff({fmt({}), chunk("data", zeros(64))});
    // The last 64 bytes are the data and the 4 before them its size, so this sets the size's
    // lowest byte and turns 64 into 255.
    bigData[bigData.size() - 64 - 4] = 0xFF; // a data size past the end
    return {
        {"PCM 16", riff({fmt({}), data}), true},
        {"PCM 8", riff({fmt({.bits = 8}), data}), true},
        {"PCM 24 stereo", riff({fmt({.channels = 2, .bits = 24}), chunk("data", zeros(60))}), true},
        {"PCM 32", riff({fmt({.bits = 32}), data}), true},
        {"float 32", riff({fmt({.tag = 3, .bits = 32}), data}), true},
        {"float with a fact and a PEAK chunk",
         riff({fmt({.tag = 3, .bits = 32}), chunk("fact", text("\x10\0\0\0")), peak(1), data}), true},
        {"float 64", riff({fmt({.tag = 3, .bits = 64}), data}), false},
        {"an 18-byte fmt chunk", riff({fmt({.extra = zeros(2)}), data}), true},
        {"an 18-byte fmt chunk with extra bytes announced", riff({fmt({.extra = text("\x05\0")}), data}),
         false},
        {"extensible PCM 16",
         riff({fmt({.tag = 0xFFFE, .channels = 2, .extra = extensible(16, 3, 1)}), data}), true},
        {"extensible PCM 24 with 20 valid bits",
         riff({fmt({.tag = 0xFFFE, .channels = 2, .bits = 24, .extra = extensible(20, 3, 1)}),
               chunk("data", zeros(60))}),
         false},
        {"extensible float",
         riff({fmt({.tag = 0xFFFE, .channels = 2, .bits = 32, .extra = extensible(32, 3, 3)}), data}), true},
        {"extensible with no speakers",
         riff({fmt({.tag = 0xFFFE, .channels = 2, .extra = extensible(16, 0, 1)}), data}), true},
        {"extensible with more speakers than channels",
         riff({fmt({.tag = 0xFFFE, .channels = 2, .extra = extensible(16, 7, 1)}), data}), false},
        {"extensible A-law",
         riff({fmt({.tag = 0xFFFE, .channels = 1, .bits = 8, .extra = extensible(8, 4, 6)}), data}), false},
        {"A-law", riff({fmt({.tag = 6, .bits = 8}), data}), false},
        {"IMA ADPCM", riff({fmt({.tag = 0x11, .bits = 4, .blockAlign = 256}), data}), false},
        {"12-bit PCM", riff({fmt({.bits = 12, .blockAlign = 2}), data}), false},
        {"a block size that does not fit", riff({fmt({.blockAlign = 4}), data}), false},
        {"no channels", riff({fmt({.channels = 0, .blockAlign = 2}), data}), false},
        {"300 channels", riff({fmt({.channels = 300}), chunk("data", zeros(600))}), false},
        {"2000 channels", riff({fmt({.channels = 2000}), chunk("data", zeros(4000))}), false},
        {"a rate of 0", riff({fmt({.rate = 0}), data}), false},
        {"a short fmt chunk", riff({chunk("fmt ", zeros(14)), data}), false},
        {"a LIST chunk", riff({fmt({}), info, data}), false},
        {"a LIST chunk of garbage",
         riff({fmt({}), chunk("LIST", text("\x01\x02\x03\x04\xff\xfe\0\0\x99")), data}), false},
        {"a LIST chunk before fmt", riff({info, fmt({}), data}), false},
        {"a LIST chunk whose entry runs past it",
         riff({chunk("LIST", text("INFOIN\xff\x09\xff\xff\xff\xff\xff\x09\xff\xff\xff\xff")), fmt({}), data}),
         false},
        {"a JUNK chunk first", riff({chunk("JUNK", zeros(28)), fmt({}), data}), true},
        {"an odd-sized skipped chunk", riff({fmt({}), chunk("JUNK", text("xyz")), data}), true},
        {"a busy chunk", riff({fmt({}), chunk("busy", zeros(100)), data}), true},
        {"an odd-sized chunk with no pad byte", riff({fmt({}), chunk("JUNK", text("xyz"), false), data}),
         false},
        {"an unknown chunk", riff({fmt({}), chunk("abcd", text("xy")), data}), false},
        {"a chunk of unprintable name", riff({fmt({}), chunk("\x01\x02\x03\x04", text("xy")), data}), false},
        {"a fact chunk of 2 bytes", riff({fmt({}), chunk("fact", text("\x20\0")), data}), false},
        {"a PEAK chunk for two channels of one", riff({fmt({.tag = 3, .bits = 32}), peak(2), data}), false},
        {"a PEAK chunk before fmt", riff({peak(1), fmt({.tag = 3, .bits = 32}), data}), false},
        {"two fmt chunks", riff({fmt({}), fmt({.channels = 2}), data}), false},
        {"data before fmt", riff({data, fmt({})}), false},
        {"no data", riff({fmt({})}), false},
        {"no data after a LIST chunk", riff({fmt({}), info}), false},
        {"empty data", riff({fmt({}), chunk("data", {})}), true},
        {"odd data with its pad byte", riff({fmt({.bits = 8}), chunk("data", zeros(63))}), true},
        {"odd data at the end of the file", riff({fmt({.bits = 8}), chunk("data", zeros(63), false)}), true},
        {"a LIST chunk after the data", riff({fmt({}), data, info}), false},
        {"a JUNK chunk after the data", riff({fmt({}), data, chunk("JUNK", zeros(12))}), true},
        {"a fmt chunk after the data", riff({fmt({}), data, fmt({.channels = 2})}), false},
        {"a PEAK chunk after the data", riff({fmt({.tag = 3, .bits = 32}), data, peak(1)}), false},
        {"3 trailing bytes", riff({fmt({}), data}, text("abc")), false},
        {"7 trailing bytes that begin a PEAK chunk", riff({fmt({}), data}, text("PEAK\x01\0\0")), false},
        {"a RIFF size past the end", grown, false},
        {"a data size past the end", bigData, false},
        {"a LIST size past the end", riff({fmt({}), text("LIST\x88\x13\0\0INFO"), data}), false},
        {"RIFF without WAVE", text("RIFF\x04\0\0\0AVI "), false},
        {"the first bytes of a RIFF header", text("RIFF\x24\0\0"), false},
        {"nothing", {}, false},
    };
}

// Where the header reader answers, it answers as libsndfile does; where libsndfile cannot read a
// file, neither does the header reader.
TEST(WAVHeaderReaderTests, AnswersAsLibsndfileDoesOrLeavesTheFileToIt) {
    for (const Case& c : layouts()) {
        SCOPED_TRACE(c.name);
        const WAVHeaderReadings readings = readWAVHeaderBothWays(c.bytes);
        // Declining is checked as strictly as answering, so a reader that starts to accept another
        // layout fails here until the table is changed with it.
        EXPECT_EQ(readings.headerReader.has_value(), c.read);
        if (readings.headerReader) {
            // Both sides are optionals, so this also fails when libsndfile could not read the
            // file. When the header reader declines there is nothing to compare, whatever
            // libsndfile says.
            EXPECT_EQ(readings.headerReader, readings.sndfile);
        }
    }
}

// The files libsndfile writes itself, as most libraries hold them, are read without it.
TEST(WAVHeaderReaderTests, ReadsTheWAVFilesLibsndfileWrites) {
    TemporaryFolder folder;
    const std::vector<AudioFixture> fixtures{
        {.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {.format = SF_FORMAT_WAV | SF_FORMAT_PCM_U8, .channels = 2},
        {.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24, .sampleRate = 48000, .channels = 2},
        {.format = SF_FORMAT_WAV | SF_FORMAT_PCM_32, .sampleRate = 96000},
        {.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT, .channels = 2},
        {.format = SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, .channels = 2},
        {.format = SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, .channels = 6},
        // Larger than the block the reader sees: only the header has to be in it.
        {.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16, .channels = 2, .frames = 100000},
    };
    for (std::size_t i = 0; i < fixtures.size(); ++i) {
        SCOPED_TRACE(i);
        std::string name = std::to_string(i);
        name += ".wav";
        // A name of its own for each fixture, so that no file replaces an earlier one in the
        // shared folder.
        const auto file = folder / name;
        writeAudioFile(file, fixtures[i]);
        const WAVHeaderReadings readings = readWAVHeaderBothWays(readBytes(file));
        // Fatal, because the reading is dereferenced further down when it is compared with the
        // prober's details.
        ASSERT_TRUE(readings.headerReader.has_value());
        EXPECT_EQ(readings.headerReader, readings.sndfile);
        // The prober answers the same either way.
        const auto probe = HeaderProber().probeSample(file);
        ASSERT_TRUE(probe.has_value());
        // The prober is given the path and the readings above were given the bytes, so this ties
        // the result for a file on disk to the one for a buffer in memory.
        EXPECT_EQ(probe->details, *readings.headerReader);
        EXPECT_TRUE(probe->isRIFFWAVE);
    }
}

} // namespace
} // namespace kelpforge
