// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Device/BusyChunkWriter.hpp"

#include "KelpforgeCore/Models.hpp"
#include "Platform/FileManager.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelpforge {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::FaultyFileManager;
using testing::FileOperation;
using testing::readBytes;
using testing::TemporaryFolder;
using testing::writeBytes;

// The payload length in bytes, 0x790, which is why size fields read 90 07 00 00. With the 8-byte
// chunk header a new chunk takes 1944 bytes, the growth expected throughout. The length is even,
// so the chunk needs no pad byte of its own.
constexpr std::size_t payloadSize = 1936;

// Appends the least significant byte first, as RIFF stores its numbers: 44100 is 0xAC44 and
// becomes 44 AC 00 00.
void appendUInt32(Bytes& bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// Reads a little-endian number. Each byte is widened to 32 bits before its shift, so a top byte of
// 0x80 or more does not shift into the sign bit of an int. A read past the end throws from at()
// instead of returning garbage.
std::uint32_t uint32At(const Bytes& bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes.at(offset)) |
           static_cast<std::uint32_t>(bytes.at(offset + 1)) << 8 |
           static_cast<std::uint32_t>(bytes.at(offset + 2)) << 16 |
           static_cast<std::uint32_t>(bytes.at(offset + 3)) << 24;
}

// Overwrites four existing bytes in little-endian order and does not grow the vector; an offset
// too near the end throws from at().
void setUInt32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// Copies count bytes from the offset. Nothing is checked here, so from + count must not exceed the
// size; a caller that is unsure of the length has to assert it first.
Bytes slice(const Bytes& bytes, std::size_t from, std::size_t count) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                 bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
}

// A chunk whose header declares `declaredSize`, whatever the payload holds.
Bytes chunkDeclaring(std::string_view id, std::uint32_t declaredSize, const Bytes& payload) {
    Bytes chunk(id.begin(), id.end());
    // The declared size is written as given and not compared with the payload, which lets a caller
    // build chunks that claim more bytes than they hold.
    appendUInt32(chunk, declaredSize);
    chunk.insert(chunk.end(), payload.begin(), payload.end());
    return chunk;
}

// Builds a chunk with an honest size. An odd payload gets a zero pad byte that the size field
// leaves out: 5 bytes of payload make 8 + 5 + 1 = 14 bytes with a size of 5. Passing false for
// padded builds a file that ends right after an odd payload.
Bytes chunk(std::string_view id, const Bytes& payload, bool padded = true) {
    Bytes bytes = chunkDeclaring(id, static_cast<std::uint32_t>(payload.size()), payload);
    if (padded && payload.size() % 2 == 1) {
        bytes.push_back(0);
    }
    return bytes;
}

// The result is 24 bytes, 8 of header and 16 of payload. Tests rely on that: the chunk after it
// starts at 12 + 24 = 36, and that chunk's payload at 44. Each 32-bit word at the ends packs two
// 16-bit fields, the first one in the low half.
Bytes fmtChunk() {
    Bytes payload;
    appendUInt32(payload, 0x00010001); // PCM, mono
    appendUInt32(payload, 44100);
    appendUInt32(payload, 88200);
    appendUInt32(payload, 0x00100002); // block align 2, 16 bits
    return chunk("fmt ", payload);
}

// Joins the chunks behind a RIFF/WAVE header. The size field starts as zeros because the total is
// known only once every chunk has been added.
Bytes riff(std::initializer_list<Bytes> chunks) {
    Bytes bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    for (const Bytes& c : chunks) {
        bytes.insert(bytes.end(), c.begin(), c.end());
    }
    // The RIFF size leaves out the 8 bytes of the id and the size field itself. For simpleWAV()
    // the file has 12 + 24 + 14 = 50 bytes and the field holds 42.
    setUInt32(bytes, 4, static_cast<std::uint32_t>(bytes.size() - 8));
    return bytes;
}

// A valid file without a busy chunk, so an update has to add one. The default of 6 data bytes is
// even, which puts the new chunk directly at the old end of the file.
Bytes simpleWAV(std::size_t dataSize = 6) {
    return riff({fmtChunk(), chunk("data", Bytes(dataSize, 0x11))});
}

// The new payload, written out from the device's layout.
Bytes expectedNewPayload(std::uint32_t dataSize, std::uint8_t channelIndex, const DeviceSettings& options) {
    Bytes p(payloadSize, 0);
    // The magic number at the start of the payload. An existing chunk is updated in place when it
    // has this value and the right length; otherwise it is replaced.
    setUInt32(p, 0, 0x12345677);
    // The data size is stored three times and is the unpadded length from the data chunk's header:
    // 5 bytes of audio give 5 here, although they take 6 in the file.
    setUInt32(p, 16, dataSize);
    setUInt32(p, 20, dataSize);
    setUInt32(p, 916, dataSize);
    setUInt32(p, 72, 0xFFFFFFFF);
    for (auto [offset, value] : std::initializer_list<std::pair<std::size_t, std::uint8_t>>{{43, 0x04},
                                                                                            {48, 0x01},
                                                                                            {58, 0xEE},
                                                                                            {59, 0x7F},
                                                                                            {60, 0xCC},
                                                                                            {61, 0x4C},
                                                                                            {904, 0x04},
                                                                                            {1680, 0x01},
                                                                                            {1684, 0xE8},
                                                                                            {1685, 0x03}}) {
        p[offset] = value;
    }
    // Eight groups start 88 bytes apart, and each marks 17 bytes, from its start to start + 64 in
    // steps of 4. The first covers 110, 114 and so on up to 174. Since the starts are 2 past a
    // multiple of 4, each 0x63 is the third byte of an aligned word, such as byte 162 in the word
    // at 160.
    for (std::size_t start : {110, 198, 286, 374, 462, 550, 638, 726}) {
        for (std::size_t offset = start; offset <= start + 64; offset += 4) {
            p[offset] = 0x63;
        }
    }
    // The channel index counts from zero and is stored in three places that must agree.
    p[62] = p[63] = p[909] = channelIndex;
    // From here on come the settings. The CV words at 76, 80 and 84 stay zero whatever the options
    // say, so this payload matches an update only where no CV assignment applies.
    p[24] = static_cast<std::uint8_t>(options.bits);
    p[50] = static_cast<std::uint8_t>(storedValue(options.filterType));
    p[54] = p[55] = storedByte(options.rate);
    return p;
}

// The payload of a chunk appended to `originalSize` bytes.
Bytes appendedPayload(const Bytes& bytes, std::size_t originalSize) {
    // Skips the 8 header bytes of the new chunk. This holds only if the chunk was put exactly at
    // the old end, so it does not suit a file whose odd last chunk lacks its pad byte or one with
    // a broken chunk.
    return slice(bytes, originalSize + 8, payloadSize);
}

// Compares the common length only. Extra bytes at the end of the longer vector go unnoticed, so
// callers assert equal sizes before they trust the result.
std::set<std::size_t> changedOffsets(const Bytes& before, const Bytes& after) {
    std::set<std::size_t> offsets;
    for (std::size_t i = 0; i < before.size() && i < after.size(); ++i) {
        if (before[i] != after[i]) {
            offsets.insert(i);
        }
    }
    return offsets;
}

// Updates the caller's bytes directly, so the caller can check afterwards that a failed update
// left them alone. Without an exception it returns "no error", which then shows up as a plain
// mismatch in the comparison.
std::string messageOfUpdate(Bytes& bytes, const DeviceSettings& options = {}) {
    try {
        BusyChunkWriter::updateBusyChunk(bytes, options, std::nullopt);
    } catch (const Error& error) {
        // A GenerationError is also an Error and would be caught here too, so the cast tells the
        // two apart.
        EXPECT_EQ(dynamic_cast<const GenerationError*>(&error), nullptr)
            << "a failure to read or write, not a shortfall";
        return error.message();
    }
    return "no error";
}

// The other settings equal the defaults, so a difference between this and a default update comes
// from CV alone.
DeviceSettings cvOptions(std::set<std::int64_t> channels, bool enabled = true) {
    return DeviceSettings(16, PlaybackRate::rate44, FilterType::off, enabled, std::move(channels));
}

TEST(BusyChunkWriterTests, VocabulariesHaveTheirStoredValuesNamesAndStoredBytes) {
    // The stored byte runs against the rate: 44 is stored as 0 and 4 as 7. The value from
    // storedValue is the rate's number itself, so the two must not be mixed up.
    const std::vector<std::tuple<PlaybackRate, std::int64_t, std::string_view, std::uint8_t>> rates{
        {PlaybackRate::rate4, 4, "4", 7},    {PlaybackRate::rate6, 6, "6", 6},
        {PlaybackRate::rate7, 7, "7", 5},    {PlaybackRate::rate9, 9, "9", 4},
        {PlaybackRate::rate11, 11, "11", 3}, {PlaybackRate::rate14, 14, "14", 2},
        {PlaybackRate::rate22, 22, "22", 1}, {PlaybackRate::rate44, 44, "44", 0}};
    for (auto [rate, raw, name, stored] : rates) {
        EXPECT_EQ(storedValue(rate), raw);
        EXPECT_EQ(displayName(rate), name);
        EXPECT_EQ(storedByte(rate), stored);
        EXPECT_EQ(playbackRateFromStoredValue(raw), rate);
    }
    // Numbers between or outside the known rates give no value; 5 is not rounded to 4 or 6.
    for (std::int64_t bad : {0, 5, 8, 45, -4}) {
        EXPECT_FALSE(playbackRateFromStoredValue(bad).has_value()) << bad;
    }

    const std::vector<std::pair<FilterType, std::string_view>> filters{{FilterType::off, "Off"},
                                                                       {FilterType::lowPass, "LP"},
                                                                       {FilterType::bandPass, "BP"},
                                                                       {FilterType::notch, "NT"},
                                                                       {FilterType::highPass, "HP"}};
    // A filter's stored value is its position in this list, from 0 for off to 4 for high pass.
    // Reordering the list or the stored values would change what is written to the device's byte
    // 50.
    for (std::size_t i = 0; i < filters.size(); ++i) {
        EXPECT_EQ(storedValue(filters[i].first), static_cast<std::int64_t>(i));
        EXPECT_EQ(displayName(filters[i].first), filters[i].second);
        EXPECT_EQ(filterTypeFromStoredValue(static_cast<std::int64_t>(i)), filters[i].first);
    }
    EXPECT_FALSE(filterTypeFromStoredValue(5).has_value());
    EXPECT_FALSE(filterTypeFromStoredValue(-1).has_value());
}

TEST(BusyChunkWriterTests, OptionsClampBitsAndDropChannelsOutsideTheDevice) {
    // The constructor clamps bits to 1 through 16: -7 becomes 1 and 24 becomes 16. The smallest
    // 64-bit number shows that extreme input is clamped as well.
    const std::vector<std::pair<std::int64_t, std::int64_t>> bits{
        {0, 1}, {-7, 1}, {1, 1}, {12, 12}, {16, 16}, {24, 16}, {std::numeric_limits<std::int64_t>::min(), 1}};
    for (auto [given, stored] : bits) {
        EXPECT_EQ(DeviceSettings(given, PlaybackRate::rate11, FilterType::notch, true, {}).bits, stored)
            << given;
    }
    // The device's channels are 1 to 8, so 0, 9 and -1 are dropped and 3 remains; the bad numbers
    // cause no error.
    const DeviceSettings options(8, PlaybackRate::rate11, FilterType::notch, true, {0, 3, 9, -1});
    EXPECT_EQ(options.cvAssignedChannels, (std::set<std::int64_t>{3}));
    EXPECT_EQ(options.rate, PlaybackRate::rate11);
    EXPECT_EQ(options.filterType, FilterType::notch);
    EXPECT_TRUE(options.cvAssignmentsEnabled);

    EXPECT_EQ(DeviceSettings(), DeviceSettings(16, PlaybackRate::rate44, FilterType::off, false, {}));
    EXPECT_TRUE(cvOptions({2, 5}).appliesCV(5));
    EXPECT_FALSE(cvOptions({2, 5}).appliesCV(3));
    // A file without a channel gets no CV, whichever channels are assigned.
    EXPECT_FALSE(cvOptions({2, 5}).appliesCV(std::nullopt));
    // The enabled flag overrides the set: channel 5 is listed and still gets no CV.
    EXPECT_FALSE(cvOptions({2, 5}, false).appliesCV(5));
}

TEST(BusyChunkWriterTests, AWAVWithoutABusyChunkGrowsByOneNewChunk) {
    // The 5 data bytes and their pad byte make the file 50 bytes long, so the new chunk starts at
    // an even offset without further padding.
    const Bytes original = riff({fmtChunk(), chunk("data", Bytes(5, 0x22))}); // odd data, padded
    Bytes bytes = original;
    const DeviceSettings options(12, PlaybackRate::rate22, FilterType::highPass, false, {});

    BusyChunkWriter::updateBusyChunk(bytes, options, 3);

    ASSERT_EQ(bytes.size(), original.size() + 1944);
    // The RIFF size must grow by the same 1944 bytes as the file, or readers that trust it would
    // stop before the new chunk.
    EXPECT_EQ(uint32At(bytes, 4), uint32At(original, 4) + 1944);
    // Everything after the RIFF size field, from "WAVE" to the old end, must come through byte for
    // byte.
    EXPECT_EQ(slice(bytes, 8, original.size() - 8), slice(original, 8, original.size() - 8));
    EXPECT_EQ(slice(bytes, original.size(), 8), (Bytes{'b', 'u', 's', 'y', 0x90, 0x07, 0x00, 0x00}));
    // The recorded data size is 5, without the pad byte, and channel 3 is stored as index 2.
    EXPECT_EQ(appendedPayload(bytes, original.size()), expectedNewPayload(5, 2, options));
}

TEST(BusyChunkWriterTests, TheChannelIndexIsTheChannelMinusOneWithinTheDevice) {
    // The index is the channel minus one, held within 0 to 7: 12 gives 7, and 0, -3 and no channel
    // give 0. The smallest 64-bit value is here because subtracting one before clamping would
    // overflow.
    const std::vector<std::pair<std::optional<std::int64_t>, std::uint8_t>> cases{
        {1, 0},
        {2, 1},
        {8, 7},
        {12, 7},
        {0, 0},
        {-3, 0},
        {std::nullopt, 0},
        {std::numeric_limits<std::int64_t>::min(), 0},
        {std::numeric_limits<std::int64_t>::max(), 7}};
    for (auto [channel, index] : cases) {
        const Bytes original = simpleWAV();
        Bytes bytes = original;
        BusyChunkWriter::updateBusyChunk(bytes, {}, channel);
        const Bytes payload = appendedPayload(bytes, original.size());
        EXPECT_EQ(payload[62], index) << channel.value_or(-999);
        EXPECT_EQ(payload[63], index);
        EXPECT_EQ(payload[909], index);
    }
}

TEST(BusyChunkWriterTests, ASecondUpdateChangesOnlyTheOptionFieldsInPlace) {
    struct Case {
        DeviceSettings second;
        std::set<std::size_t> changed; // offsets in the payload
    };
    // Both updates use channel 5, so the index bytes stay the same. The first writes the defaults;
    // the second changes bits from 16 to 3, the filter from 0 to 3 and both rate bytes from 0 to
    // 7.
    const std::vector<Case> cases{
        {DeviceSettings(3, PlaybackRate::rate4, FilterType::notch, false, {5}), {24, 50, 54, 55}},
        // The CV words change in their second byte (76, 80) and first (84); the groups already hold 0x63.
        {DeviceSettings(3, PlaybackRate::rate4, FilterType::notch, true, {5}), {24, 50, 54, 55, 77, 81, 84}},
    };
    for (const Case& c : cases) {
        const Bytes original = simpleWAV();
        Bytes bytes = original;
        BusyChunkWriter::updateBusyChunk(bytes, {}, 5);
        const std::size_t payloadStart = original.size() + 8;
        // Only the low nibble of byte 50 holds the filter. 0xA7 with notch, stored as 3, must
        // become 0xA3; writing the whole byte would lose the A.
        bytes[payloadStart + 50] = 0xA7; // the upper nibble and byte 51 belong to the device
        bytes[payloadStart + 51] = 0x5A;
        const Bytes before = bytes;

        BusyChunkWriter::updateBusyChunk(bytes, c.second, 5);

        ASSERT_EQ(bytes.size(), before.size());
        std::set<std::size_t> changed;
        for (std::size_t offset : changedOffsets(before, bytes)) {
            // Offsets are rebased to the payload. A change in front of it would wrap to a huge
            // unsigned number and fail the comparison, so this also proves that the headers and
            // audio stay untouched.
            changed.insert(offset - payloadStart);
        }
        EXPECT_EQ(changed, c.changed);
        EXPECT_EQ(bytes[payloadStart + 24], 3);
        EXPECT_EQ(bytes[payloadStart + 50], 0xA3);
        EXPECT_EQ(bytes[payloadStart + 54], 7);
        EXPECT_EQ(bytes[payloadStart + 55], 7);
    }
}

TEST(BusyChunkWriterTests, EveryRateIsStoredInBothRateBytes) {
    for (PlaybackRate rate : allPlaybackRates) {
        const Bytes original = simpleWAV();
        Bytes bytes = original;
        BusyChunkWriter::updateBusyChunk(bytes, DeviceSettings(16, rate, FilterType::off, false, {}), 1);
        const Bytes payload = appendedPayload(bytes, original.size());
        EXPECT_EQ(payload[54], storedByte(rate)) << storedValue(rate);
        EXPECT_EQ(payload[55], storedByte(rate));
    }
    EXPECT_EQ(storedByte(PlaybackRate::rate44), 0);
    EXPECT_EQ(storedByte(PlaybackRate::rate4), 7);
}

TEST(BusyChunkWriterTests, BitsWrittenDirectlyAreStoredWithinOneByte) {
    // Setting the field directly goes around the constructor's clamp to 1 through 16, so the
    // writer needs its own limit of 0 to 255. A plain cast would turn 256 into 0; here it becomes
    // 255.
    const std::vector<std::pair<std::int64_t, std::uint8_t>> cases{
        {16, 16}, {0, 0}, {200, 200}, {255, 255}, {256, 255}, {300, 255}, {-4, 0}};
    for (auto [bits, stored] : cases) {
        DeviceSettings options;
        options.bits = bits;
        const Bytes original = simpleWAV();
        Bytes bytes = original;
        BusyChunkWriter::updateBusyChunk(bytes, options, 1);
        EXPECT_EQ(appendedPayload(bytes, original.size())[24], stored) << bits;
    }
}

TEST(BusyChunkWriterTests, CVAssignmentsAreWrittenOnlyForAssignedChannels) {
    struct Case {
        DeviceSettings options;
        std::optional<std::int64_t> channel;
        bool applied;
    };
    // One case applies CV; the other three each lack one condition: the channel is not in the set,
    // there is no channel, or assignments are disabled although every channel is listed.
    const std::vector<Case> cases{{cvOptions({2, 5}), 5, true},
                                  {cvOptions({2, 5}), 3, false},
                                  {cvOptions({2, 5}), std::nullopt, false},
                                  {cvOptions({1, 2, 3, 4, 5, 6, 7, 8}, false), 5, false}};
    for (const Case& c : cases) {
        const Bytes original = simpleWAV();
        Bytes bytes = original;
        BusyChunkWriter::updateBusyChunk(bytes, c.options, c.channel);
        const Bytes payload = appendedPayload(bytes, original.size());
        // When CV applies, each of the three words gets one bit of its own; in a new chunk that
        // does not qualify all three stay zero.
        const std::uint32_t expected[3] = {c.applied ? 0x4000u : 0u, c.applied ? 0x8000u : 0u,
                                           c.applied ? 0x0020u : 0u};
        EXPECT_EQ(uint32At(payload, 76), expected[0]) << c.channel.value_or(0);
        EXPECT_EQ(uint32At(payload, 80), expected[1]);
        EXPECT_EQ(uint32At(payload, 84), expected[2]);
    }
}

TEST(BusyChunkWriterTests, CVAssignmentsClearTheOtherAssignmentBitsOfAnOldPayload) {
    Bytes payload = expectedNewPayload(6, 0, {});
    // Mixes the three assignment bits, 0x0020, 0x4000 and 0x8000, with 0x0001, which is not one of
    // them and has to survive.
    setUInt32(payload, 76, 0x0001 | 0x0020 | 0x4000 | 0x8000);
    setUInt32(payload, 80, 0xFFFFFFFF);
    setUInt32(payload, 84, 0x00010000);
    // Spoils one word in each of three groups, to show that an update with CV rewrites these words
    // whole rather than merging bits into them.
    for (std::size_t group : {160, 252, 300}) {
        setUInt32(payload, group, 0xFFFFFFFF);
    }
    Bytes bytes = riff({fmtChunk(), chunk("busy", payload), chunk("data", Bytes(6, 0))});

    BusyChunkWriter::updateBusyChunk(bytes, cvOptions({4}), 4);

    // The busy chunk follows the RIFF header (12) and the fmt chunk (24), so its payload starts
    // after 8 more bytes, at 44.
    const Bytes updated = slice(bytes, 12 + 24 + 8, payloadSize);
    EXPECT_EQ(uint32At(updated, 76), 0x0001u | 0x4000u);
    // The mask 0xC020 covers the three assignment bits. Clearing them in 0xFFFFFFFF leaves
    // 0xFFFF3FDF, and setting this word's own bit gives 0xFFFFBFDF.
    EXPECT_EQ(uint32At(updated, 80), (0xFFFFFFFFu & ~0xC020u) | 0x8000u);
    EXPECT_EQ(uint32At(updated, 84), 0x00010020u);
    for (std::size_t group : {160, 252, 300}) {
        EXPECT_EQ(slice(updated, group, 4), (Bytes{0x00, 0x00, 0x63, 0x00})) << group;
    }
}

TEST(BusyChunkWriterTests, ARecognizedPayloadKeepsWhatTheDeviceWroteAndTheFirstBusyChunkWins) {
    Bytes payload = expectedNewPayload(6, 0, {});
    // This data size disagrees with the real 6 bytes on purpose. An update of a recognized payload
    // leaves it as it is; only a new payload gets the size filled in.
    setUInt32(payload, 16, 0x01020304);
    // The three copies of the index now disagree, 6 here and 0 at 63 and 909. The update must
    // write all three, so each one appears among the changed offsets.
    payload[62] = 6;
    payload[1000] = 0x99;
    // A second busy chunk after the data. It is neither updated nor removed, even though its
    // length and content would not be recognized.
    const Bytes second = chunk("busy", Bytes(40, 0xCD));
    Bytes bytes = riff({fmtChunk(), chunk("busy", payload), chunk("data", Bytes(6, 0)), second});
    const Bytes before = bytes;

    BusyChunkWriter::updateBusyChunk(
        bytes, DeviceSettings(9, PlaybackRate::rate4, FilterType::lowPass, false, {}), 2);

    ASSERT_EQ(bytes.size(), before.size());
    const std::size_t start = 12 + 24 + 8;
    std::set<std::size_t> changed;
    for (std::size_t offset : changedOffsets(before, bytes)) {
        changed.insert(offset - start);
    }
    // The settings and the channel index (6 becomes channel 2's 1) are written; the rest stays.
    EXPECT_EQ(changed, (std::set<std::size_t>{24, 50, 54, 55, 62, 63, 909}));
    EXPECT_EQ(slice(bytes, bytes.size() - second.size(), second.size()), second);
}

// A chunk brought from a card, or written by an earlier export, holds another channel's index and
// CV words; each update writes both from its own settings, adding CV or taking it off.
TEST(BusyChunkWriterTests, AnOldChunkGetsTheChannelAndTheCVAssignmentsOfTheCurrentSettings) {
    Bytes old = expectedNewPayload(6, 5, {});
    // Sets each word's assignment bit next to a foreign bit where there is one, so that both
    // taking CV off and keeping the other bits can be seen.
    setUInt32(old, 76, 0x0001 | 0x4000);
    setUInt32(old, 80, 0x8000);
    setUInt32(old, 84, 0x0020 | 0x0100);
    old[1000] = 0x99;
    struct Case {
        DeviceSettings options;
        std::optional<std::int64_t> channel;
        std::uint8_t index;
        bool withCV;
    };
    // The first three cases must remove the old CV bits: disabled with no channels, disabled with
    // channel 3 listed, and enabled for other channels. The last has no channel, so the old index
    // 5 falls back to 0 and CV is removed despite the full set.
    const std::vector<Case> cases{
        {cvOptions({}, false), 3, 2, false}, {cvOptions({3}, false), 3, 2, false},
        {cvOptions({2, 5}), 3, 2, false},    {cvOptions({3}), 3, 2, true},
        {cvOptions({6}), 6, 5, true},        {cvOptions({1, 2, 3, 4, 5, 6, 7, 8}), std::nullopt, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "channel " << c.channel.value_or(0) << ", CV " << c.withCV);
        Bytes bytes = riff({fmtChunk(), chunk("busy", old), chunk("data", Bytes(6, 0))});
        const std::size_t size = bytes.size();

        BusyChunkWriter::updateBusyChunk(bytes, c.options, c.channel);

        // The chunk is recognized, so switching CV on or off rewrites words in place and leaves
        // the file's length alone.
        ASSERT_EQ(bytes.size(), size);
        const Bytes payload = slice(bytes, 12 + 24 + 8, payloadSize);
        EXPECT_EQ(payload[62], c.index);
        EXPECT_EQ(payload[63], c.index);
        EXPECT_EQ(payload[909], c.index);
        // Only the assignment bits follow the settings; the device's other bits stay.
        EXPECT_EQ(uint32At(payload, 76), 0x0001u | (c.withCV ? 0x4000u : 0u));
        EXPECT_EQ(uint32At(payload, 80), c.withCV ? 0x8000u : 0u);
        EXPECT_EQ(uint32At(payload, 84), 0x0100u | (c.withCV ? 0x0020u : 0u));
        EXPECT_EQ(payload[1000], 0x99);
    }
}

TEST(BusyChunkWriterTests, AForeignBusyChunkIsReplacedByANewOne) {
    struct Case {
        std::size_t payloadLength;
        // Signed, because replacing a longer chunk makes the file smaller.
        std::int64_t growth;
    };
    // Growth is 1944 minus what the old chunk occupied, header and pad byte included. A 101-byte
    // payload takes 8 + 101 + 1 = 110 bytes; one of 2000 takes 2008, so the file shrinks by 64.
    const std::vector<Case> cases{
        {1936, 0},           // the right length without the magic: overwritten in place
        {100, 1836},         // even though it begins with the magic
        {101, 1944 - 110},   // the pad byte goes with it
        {2000, 1944 - 2008}, // a longer one shrinks the file
        {0, 1944 - 8},
    };
    for (const Case& c : cases) {
        Bytes foreign(c.payloadLength, 0xAB);
        // The magic goes into the chunks of the wrong length and is left out of the one with the
        // right length, so each case fails just one of the two conditions. The lower limit keeps
        // setUInt32 from throwing on the empty payload.
        if (c.payloadLength >= 4 && c.payloadLength != payloadSize) {
            setUInt32(foreign, 0, 0x12345677);
        }
        const Bytes data = chunk("data", Bytes(6, 0x11));
        const Bytes original = riff({fmtChunk(), chunk("busy", foreign), data});
        Bytes bytes = original;
        const DeviceSettings options(7, PlaybackRate::rate9, FilterType::bandPass, false, {});

        BusyChunkWriter::updateBusyChunk(bytes, options, 4);

        ASSERT_EQ(static_cast<std::int64_t>(bytes.size()),
                  static_cast<std::int64_t>(original.size()) + c.growth)
            << c.payloadLength;
        EXPECT_EQ(static_cast<std::int64_t>(uint32At(bytes, 4)),
                  static_cast<std::int64_t>(uint32At(original, 4)) + c.growth);
        EXPECT_EQ(slice(bytes, 12 + 24, 8), (Bytes{'b', 'u', 's', 'y', 0x90, 0x07, 0x00, 0x00}));
        // The data size is 6 although the data chunk comes after the busy chunk, so the walk has
        // to go on past the busy chunk before the new payload can be made.
        EXPECT_EQ(slice(bytes, 12 + 24 + 8, payloadSize), expectedNewPayload(6, 3, options));
        // The audio behind the replaced chunk moves by the growth and must arrive unchanged, right
        // after the new 1944 bytes.
        EXPECT_EQ(slice(bytes, 12 + 24 + 1944, data.size()), data);
        EXPECT_EQ(bytes.size(), 12 + 24 + 1944 + data.size());
    }
}

TEST(BusyChunkWriterTests, AnOddBusyChunkAtTheVeryEndIsReplacedWithoutAMissingPadByte) {
    const Bytes original =
        riff({fmtChunk(), chunk("data", Bytes(6, 0)), chunk("busy", Bytes(101, 0xAB), false)});
    Bytes bytes = original;
    BusyChunkWriter::updateBusyChunk(bytes, {}, 1);
    // The old chunk is 8 + 101 = 109 bytes because the file ends without its pad byte. Counting a
    // pad byte that is not there would remove 110 bytes, one more than remain.
    ASSERT_EQ(bytes.size(), original.size() - 109 + 1944);
    EXPECT_EQ(uint32At(bytes, 4), uint32At(original, 4) - 109 + 1944);
    // The new chunk takes the old one's place, which began 109 bytes before the original end.
    EXPECT_EQ(slice(bytes, original.size() - 109 + 8, payloadSize), expectedNewPayload(6, 0, {}));
}

TEST(BusyChunkWriterTests, OddChunksAreSkippedWithTheirPadBytes) {
    // Without the pad byte the walk would land one byte short of "data".
    const Bytes original = riff({fmtChunk(), chunk("LIST", Bytes(3, 'x')), chunk("junk", Bytes(1, 'y')),
                                 chunk("data", Bytes(7, 0x11))});
    Bytes bytes = original;
    BusyChunkWriter::updateBusyChunk(bytes, {}, 1);
    ASSERT_EQ(bytes.size(), original.size() + 1944);
    // Offset 16 holds the data size. The value 7 shows that the walk landed exactly on "data"
    // after the 3-byte and 1-byte chunks, each followed by its pad byte.
    EXPECT_EQ(uint32At(appendedPayload(bytes, original.size()), 16), 7u);
}

// The junk chunk declares 5000 bytes, more than the file has left, so the walk cannot step over
// it. Since the data chunk was already found, the update goes on with what it has seen.
TEST(BusyChunkWriterTests, ABrokenChunkAfterTheDataIsNoErrorButHidesAnyBusyChunk) {
    const Bytes hiddenBusy = chunk("busy", expectedNewPayload(4, 0, {}));
    const Bytes original =
        riff({fmtChunk(), chunk("data", Bytes(4, 0)), chunkDeclaring("junk", 5000, Bytes(2, 0)), hiddenBusy});
    Bytes bytes = original;
    BusyChunkWriter::updateBusyChunk(bytes, {}, 1);
    ASSERT_EQ(bytes.size(), original.size() + 1944);
    // The new chunk goes before the broken one, where a walk can still reach it.
    const std::size_t junk = 12 + 24 + 12;
    EXPECT_EQ(slice(bytes, 8, junk - 8), slice(original, 8, junk - 8));
    EXPECT_EQ(slice(bytes, junk, 8), (Bytes{'b', 'u', 's', 'y', 0x90, 0x07, 0, 0}));
    EXPECT_EQ(slice(bytes, junk + 8, payloadSize), expectedNewPayload(4, 0, {}));
    // The broken chunk and all that follows, including the hidden busy chunk, only move back by
    // 1944 bytes; the hidden one is not updated.
    EXPECT_EQ(slice(bytes, junk + 1944, original.size() - junk),
              slice(original, junk, original.size() - junk));
}

TEST(BusyChunkWriterTests, TheRIFFSizeFieldNeitherWrapsNorGoesBelowZero) {
    Bytes grown = simpleWAV();
    // Adding 1944 to the largest 32-bit number would wrap to a small size; the field stays at its
    // maximum instead.
    setUInt32(grown, 4, 0xFFFFFFFF);
    BusyChunkWriter::updateBusyChunk(grown, {}, 1);
    EXPECT_EQ(uint32At(grown, 4), 0xFFFFFFFFu);

    // Replacing 2008 bytes with 1944 shrinks the file by 64, more than the declared size of 10, so
    // the field stops at 0 instead of wrapping.
    Bytes shrunk = riff({fmtChunk(), chunk("busy", Bytes(2000, 0)), chunk("data", Bytes(6, 0))});
    setUInt32(shrunk, 4, 10);
    BusyChunkWriter::updateBusyChunk(shrunk, {}, 1);
    EXPECT_EQ(uint32At(shrunk, 4), 0u);
}

struct MalformedCase {
    std::string name;
    Bytes bytes;
    std::string message;
};

std::vector<MalformedCase> malformedCases() {
    const Bytes header{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'};
    // Appends raw bytes without correcting the RIFF size, which stays 4. Unlike riff(), it suits
    // leftovers that are not a whole chunk.
    auto headerThen = [&](const Bytes& rest) {
        Bytes bytes = header;
        bytes.insert(bytes.end(), rest.begin(), rest.end());
        return bytes;
    };
    Bytes rifx = simpleWAV();
    rifx[3] = 'X';
    Bytes wavx = simpleWAV();
    wavx[11] = 'X';
    // A leftover shorter than a chunk header just ends the walk, giving "data chunk not found"; a
    // full header whose size passes the end is an invalid size. The wrapping cases are built from
    // the 12-byte RIFF header plus the 8-byte chunk header: 0xFFFFFFEC + 20 is 0 in 32 bits, and
    // 0xFFFFFFF0 + 20 is 4. Sizes therefore have to be added in 64 bits.
    return {
        {"empty", {}, "Not a RIFF/WAVE file."},
        {"eleven bytes", Bytes(header.begin(), header.end() - 1), "Not a RIFF/WAVE file."},
        {"RIFX", rifx, "Not a RIFF/WAVE file."},
        {"not WAVE", wavx, "Not a RIFF/WAVE file."},
        {"header only", header, "WAV data chunk not found."},
        {"no data chunk", riff({fmtChunk(), chunk("busy", Bytes(1936, 0))}), "WAV data chunk not found."},
        {"truncated chunk header", headerThen({'f', 'm', 't', ' ', 16}), "WAV data chunk not found."},
        {"truncated header after fmt", riff({fmtChunk(), Bytes{'d', 'a', 't', 'a', 6, 0}}),
         "WAV data chunk not found."},
        {"data past the end", riff({fmtChunk(), chunkDeclaring("data", 100, Bytes(10, 0))}),
         "Invalid WAV chunk size."},
        {"odd data missing its last byte", riff({fmtChunk(), chunkDeclaring("data", 7, Bytes(6, 0))}),
         "Invalid WAV chunk size."},
        // With 32-bit offsets these sizes would wrap back into the file.
        {"size wrapping to zero", riff({chunkDeclaring("fmt ", 0xFFFFFFEC, {}), chunk("data", Bytes(6, 0))}),
         "Invalid WAV chunk size."},
        {"size wrapping to four", riff({chunkDeclaring("fmt ", 0xFFFFFFF0, {}), chunk("data", Bytes(6, 0))}),
         "Invalid WAV chunk size."},
        {"largest size", riff({chunkDeclaring("JUNK", 0xFFFFFFFF, {}), chunk("data", Bytes(6, 0))}),
         "Invalid WAV chunk size."},
        {"largest data size", riff({fmtChunk(), chunkDeclaring("data", 0xFFFFFFFF, Bytes(6, 0))}),
         "Invalid WAV chunk size."},
    };
}

TEST(BusyChunkWriterTests, MalformedFilesFailWithTheirMessageAndStayUnchanged) {
    TemporaryFolder folder;
    const BusyChunkWriter writer;
    for (const MalformedCase& c : malformedCases()) {
        Bytes bytes = c.bytes;
        EXPECT_EQ(messageOfUpdate(bytes, cvOptions({1})), c.message) << c.name;
        // The file has to be checked in full before the first byte is changed, since a failure
        // part way through would leave the caller with half an update.
        EXPECT_EQ(bytes, c.bytes) << c.name;

        const auto file = folder / "1" / "file.wav";
        writeBytes(file, c.bytes);
        // The same cases go through the file-based path, which must reject them as well and leave
        // the file's content alone.
        EXPECT_THROW(writer.apply(cvOptions({1}), file, 1), Error) << c.name;
        EXPECT_EQ(readBytes(file), c.bytes) << c.name;
    }
}

TEST(BusyChunkWriterTests, ChannelNumberReadsTheEnclosingFolderAsADecimalNumber) {
    // Only the folder directly around the file counts. It may have one plus sign and leading
    // zeros, then ASCII digits, with a result of 1 to 8. Any minus sign is refused, even in "-0",
    // as are spaces. Many digits are fine if the value is small, while twenty nines exceed 64 bits
    // and give no channel instead of a wrapped one.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases{
        {"3", 3},
        {"+3", 3},
        {"03", 3},
        {"1", 1},
        {"8", 8},
        {"Bank 03", std::nullopt},
        {"9", std::nullopt},
        {"0", std::nullopt},
        {"-3", std::nullopt},
        {"-0", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-3", std::nullopt},
        {"--3", std::nullopt},
        {" 3", std::nullopt},
        {"3 ", std::nullopt},
        {"3.0", std::nullopt},
        {"0x3", std::nullopt},
        {"\xD9\xA3", std::nullopt}, // ARABIC-INDIC DIGIT THREE
        {"00000000000000000000000000000003", 3},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& [folderName, channel] : cases) {
        EXPECT_EQ(BusyChunkWriter::channelNumber(std::filesystem::path("/x") / folderName / "a.wav"), channel)
            << '"' << folderName << '"';
    }
    // A file directly in the root, or a bare file name, has no enclosing folder name to read.
    EXPECT_EQ(BusyChunkWriter::channelNumber("/a.wav"), std::nullopt);
    EXPECT_EQ(BusyChunkWriter::channelNumber("a.wav"), std::nullopt);
}

// Judges by length alone, 50 + 1944 = 1994 bytes, so it is meant for files that were written from
// simpleWAV().
bool hasBusyChunk(const std::filesystem::path& file) {
    const Bytes bytes = readBytes(file);
    return bytes.size() == simpleWAV().size() + 1944;
}

TEST(BusyChunkWriterTests, ApplyingToAFolderUpdatesEveryVisibleWAV) {
    TemporaryFolder folder;
    const Bytes wav = simpleWAV();
    // The extension is matched without regard to case and at any depth. Hidden files and
    // everything below a hidden folder are skipped, and a file named just "wav" has no extension.
    for (const char* name : {"a.wav", "B.WAV", "sub/deeper/e.Wav", ".hidden.wav", ".hiddenFolder/d.wav",
                             "c.wave", "notes.txt", "wav"}) {
        writeBytes(folder / name, wav);
    }

    EXPECT_EQ(BusyChunkWriter().applyToWAVsUnder({}, folder.path()), 3);

    for (const char* name : {"a.wav", "B.WAV", "sub/deeper/e.Wav"}) {
        EXPECT_TRUE(hasBusyChunk(folder / name)) << name;
    }
    for (const char* name : {".hidden.wav", ".hiddenFolder/d.wav", "c.wave", "notes.txt", "wav"}) {
        EXPECT_EQ(readBytes(folder / name), wav) << name;
    }
}

TEST(BusyChunkWriterTests, ApplyingToAFolderWithoutWAVsOrThatCannotBeWalkedCountsNothing) {
    TemporaryFolder folder;
    writeBytes(folder / "empty" / "notes.txt", std::string_view("x"));
    writeBytes(folder / "plain.wav", simpleWAV());
    const BusyChunkWriter writer;
    // Nothing to do is a count of 0, not an error. That includes a missing folder and a root that
    // is itself a WAV file, which is left as it was.
    EXPECT_EQ(writer.applyToWAVsUnder({}, folder / "empty"), 0);
    EXPECT_EQ(writer.applyToWAVsUnder({}, folder / "missing"), 0);
    EXPECT_EQ(writer.applyToWAVsUnder({}, folder / "plain.wav"), 0);
    EXPECT_EQ(readBytes(folder / "plain.wav"), simpleWAV());
}

TEST(BusyChunkWriterTests, BankFilesGetTheirChannelAndPoolFilesNone) {
    TemporaryFolder folder;
    const auto root = folder / "ALM022";
    const Bytes wav = simpleWAV();
    for (int channel = 1; channel <= 8; ++channel) {
        writeBytes(root / "Bank 1" / std::to_string(channel) / "sample.wav", wav);
    }
    // "Bank 01" is not a decimal number, so this file has no channel: it gets index 0 and no CV,
    // even with assignments enabled.
    writeBytes(root / "Pool" / "Bank 01" / "kick.wav", wav);

    struct Case {
        DeviceSettings options;
        std::set<int> withCV;
    };
    for (const Case& c : std::vector<Case>{{cvOptions({2, 5}), {2, 5}}, {cvOptions({2, 5}, false), {}}}) {
        // Nine files: one for each of the eight channels and one in the pool.
        EXPECT_EQ(BusyChunkWriter().applyToWAVsUnder(c.options, root), 9);
        for (int channel = 1; channel <= 8; ++channel) {
            const Bytes payload = appendedPayload(
                readBytes(root / "Bank 1" / std::to_string(channel) / "sample.wav"), wav.size());
            EXPECT_EQ(payload[62], channel - 1);
            EXPECT_EQ(payload[909], channel - 1);
            EXPECT_EQ(uint32At(payload, 76), c.withCV.contains(channel) ? 0x4000u : 0u) << channel;
        }
        const Bytes pool = appendedPayload(readBytes(root / "Pool" / "Bank 01" / "kick.wav"), wav.size());
        EXPECT_EQ(pool[62], 0);
        EXPECT_EQ(uint32At(pool, 76), 0u);

        // Puts the plain files back so that the second case also starts without a busy chunk.
        // Otherwise it would update the chunks left by the first.
        for (int channel = 1; channel <= 8; ++channel) {
            writeBytes(root / "Bank 1" / std::to_string(channel) / "sample.wav", wav);
        }
        writeBytes(root / "Pool" / "Bank 01" / "kick.wav", wav);
    }
}

// Re-applying to a card's folder adds CV where it is asked for now and takes it off elsewhere.
TEST(BusyChunkWriterTests, ApplyingAgainLeavesCVOnlyOnTheChannelsAssignedNow) {
    TemporaryFolder folder;
    const auto root = folder / "ALM022";
    for (int channel = 1; channel <= 8; ++channel) {
        writeBytes(root / "Bank 1" / std::to_string(channel) / "sample.wav", simpleWAV());
    }
    writeBytes(root / "Pool" / "Bank 01" / "kick.wav", simpleWAV());

    // The files are not reset between steps. Moving from {2, 5} to {3} must clear channels 2 and 5
    // and set 3, repeating {3} must change nothing, and disabling must clear 3 although it is
    // still listed.
    const std::vector<std::pair<DeviceSettings, std::set<int>>> steps{{cvOptions({2, 5}), {2, 5}},
                                                                      {cvOptions({3}), {3}},
                                                                      {cvOptions({3}), {3}},
                                                                      {cvOptions({3}, false), {}}};
    for (const auto& [options, withCV] : steps) {
        ASSERT_EQ(BusyChunkWriter().applyToWAVsUnder(options, root), 9);
        for (int channel = 1; channel <= 8; ++channel) {
            // From the second step on the chunk is found and updated in place, so it still begins
            // at the length of the plain file.
            const Bytes payload = appendedPayload(
                readBytes(root / "Bank 1" / std::to_string(channel) / "sample.wav"), simpleWAV().size());
            EXPECT_EQ(uint32At(payload, 76), withCV.contains(channel) ? 0x4000u : 0u) << channel;
            EXPECT_EQ(uint32At(payload, 80), withCV.contains(channel) ? 0x8000u : 0u) << channel;
            EXPECT_EQ(uint32At(payload, 84), withCV.contains(channel) ? 0x0020u : 0u) << channel;
            EXPECT_EQ(payload[62], channel - 1);
        }
        const Bytes pool =
            appendedPayload(readBytes(root / "Pool" / "Bank 01" / "kick.wav"), simpleWAV().size());
        EXPECT_EQ(uint32At(pool, 76), 0u);
    }
}

// One worker stops at the first failure; several report the same first failure in walk order,
// and may have updated files after it, each whole.
TEST(BusyChunkWriterTests, TheFirstFailureInWalkOrderIsReportedAndFilesAlreadyUpdatedStayUpdated) {
    for (unsigned workers : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        TemporaryFolder folder;
        const Bytes wav = simpleWAV();
        const Bytes notWAV(std::string_view("not a wav").begin(), std::string_view("not a wav").end());
        writeBytes(folder / "a.wav", wav);
        writeBytes(folder / "b.wav", notWAV);
        writeBytes(folder / "c.wav", wav);
        for (int i = 0; i < 20; ++i) {
            // Files 3, 10 and 17 are bad too, so several workers can run into more than one
            // failure in the same walk.
            writeBytes(folder / "d" / (std::to_string(i) + ".wav"), i % 7 == 3 ? notWAV : wav);
        }
        try {
            BusyChunkWriter({}, workers).applyToWAVsUnder({}, folder.path());
            ADD_FAILURE() << "expected a failure";
        } catch (const Error& error) {
            EXPECT_EQ(error.message(), "Not a RIFF/WAVE file.");
        }
        EXPECT_TRUE(hasBusyChunk(folder / "a.wav"));
        EXPECT_EQ(readBytes(folder / "b.wav"), notWAV);
        // One worker stops at b.wav and does not reach c.wav. With several, c.wav may already have
        // been taken up, so both the old and the fully updated content are accepted, but nothing
        // in between.
        if (workers == 1) {
            EXPECT_EQ(readBytes(folder / "c.wav"), wav);
        } else {
            EXPECT_TRUE(readBytes(folder / "c.wav") == wav || hasBusyChunk(folder / "c.wav"));
        }
    }
}

TEST(BusyChunkWriterTests, AFolderNamedLikeAWAVFailsWithThePlatformsErrorBeforeAnyLaterFailure) {
    for (unsigned workers : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        TemporaryFolder folder;
        // The folder's name ends in .wav, so the walk picks it as a file to update, and reading it
        // then fails with an error from the file system.
        std::filesystem::create_directories(folder / "odd.wav");
        writeBytes(folder / "odd.wav" / "inner.wav", simpleWAV());
        // This later file would fail with the "Not a RIFF/WAVE file." error instead, so the
        // expected exception type shows that the earlier failure is the one reported.
        writeBytes(folder / "zz.wav", std::string_view("not a wav"));
        EXPECT_THROW(BusyChunkWriter({}, workers).applyToWAVsUnder({}, folder.path()),
                     std::filesystem::filesystem_error);
        // A single worker stops at the folder itself, before the file inside it. With more workers
        // that file may have been updated, so nothing is claimed about it.
        if (workers == 1) {
            EXPECT_EQ(readBytes(folder / "odd.wav" / "inner.wav"), simpleWAV());
        }
    }
}

// The same files, the same bytes, on one worker and on several.
TEST(BusyChunkWriterTests, ApplyingOnSeveralWorkersWritesWhatOneWorkerWrites) {
    TemporaryFolder folder;
    const auto fill = [&](const testing::Path& root) {
        for (int bank = 1; bank <= 6; ++bank) {
            for (int channel = 1; channel <= 8; ++channel) {
                const auto bankFolder = root / ("Bank " + std::to_string(bank));
                writeBytes(bankFolder / std::to_string(channel) / "s.wav", simpleWAV());
            }
            writeBytes(root / "Pool" / ("Bank 0" + std::to_string(bank)) / "p.wav", simpleWAV());
        }
        writeBytes(root / ".hidden.wav", simpleWAV());
    };
    fill(folder / "one");
    fill(folder / "many");
    // Six banks with eight channel files and one pool file each make 6 * 9 = 54. The hidden file
    // is not counted.
    EXPECT_EQ(BusyChunkWriter({}, 1).applyToWAVsUnder(cvOptions({3}), folder / "one"), 54);
    EXPECT_EQ(BusyChunkWriter({}, 4).applyToWAVsUnder(cvOptions({3}), folder / "many"), 54);
    // Both trees were filled alike, so a difference here can come only from the number of workers.
    EXPECT_EQ(testing::filesBelow(folder / "one"), testing::filesBelow(folder / "many"));
    EXPECT_EQ(readBytes(folder / "many" / ".hidden.wav"), simpleWAV());
}

TEST(BusyChunkWriterTests, ApplyWritesThroughItsFileManagerWithoutForcingToDisk) {
    TemporaryFolder folder;
    const auto file = folder / "3" / "a.wav";
    writeBytes(file, simpleWAV());
    auto manager = std::make_shared<FaultyFileManager>();
    const BusyChunkWriter writer(manager);

    writer.apply({}, file, 3);
    // One apply makes exactly one write, with normal durability. A stronger setting or a second
    // write would change this list.
    EXPECT_EQ(manager->durabilities(), (std::vector<platform::Durability>{platform::Durability::normal}));
    EXPECT_EQ(appendedPayload(readBytes(file), simpleWAV().size())[62], 2);

    const Bytes updated = readBytes(file);
    // The next atomic write now reports a full disk. The settings passed below would add CV, so a
    // write that slipped through would alter the file and be noticed.
    manager->inject({.operation = FileOperation::writeAtomically, .error = ENOSPC});
    try {
        writer.apply(cvOptions({3}), file, 3);
        ADD_FAILURE() << "expected a failure";
    } catch (const std::filesystem::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::make_error_code(std::errc::no_space_on_device));
    }
    EXPECT_EQ(readBytes(file), updated);
    EXPECT_THROW(writer.apply({}, folder / "missing.wav", 1), std::filesystem::filesystem_error);
}

// A source in memory read through a read-at function, counting the bytes it hands out.
struct CountingReader {
    // Held by reference, so the bytes must outlive the reader.
    const Bytes& bytes;
    std::uint64_t bytesRead = 0;

    ReadAtFunction function() {
        // The function captures this, so the reader must stay alive and in place for as long as
        // the function is used.
        return [this](std::uint64_t offset, std::span<std::uint8_t> into) {
            // The failing assertion returns from the lambda, so a read past the end is reported
            // and copies nothing. This form of assertion works here because the lambda returns
            // nothing.
            ASSERT_LE(offset + into.size(), bytes.size());
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), into.size(), into.begin());
            bytesRead += into.size();
        };
    }
};

// Runs the streamed path in memory: busyChunkSplice plans the pieces by reading through the
// function, and splicedBytes then builds the new file from the plan and the source bytes.
Bytes streamedUpdate(const Bytes& bytes, const DeviceSettings& options, std::optional<std::int64_t> channel) {
    CountingReader reader{bytes};
    return BusyChunkWriter::splicedBytes(
        bytes, BusyChunkWriter::busyChunkSplice(reader.function(), bytes.size(), options, channel));
}

struct Layout {
    std::string name;
    Bytes bytes;
};

std::vector<Layout> layouts() {
    Bytes recognized = expectedNewPayload(6, 5, {});
    recognized[1000] = 0x99;
    Bytes withoutMagic(payloadSize, 0xAB);
    Bytes foreignWithMagic(100, 0xAB);
    setUInt32(foreignWithMagic, 0, 0x12345677);
    Bytes fullSize = simpleWAV();
    setUInt32(fullSize, 4, 0xFFFFFFFF);
    Bytes shrinking = riff({fmtChunk(), chunk("busy", Bytes(2000, 0)), chunk("data", Bytes(6, 0))});
    setUInt32(shrinking, 4, 10);
    Bytes trailing = simpleWAV();
    // Three bytes cannot hold a chunk header. They were added after riff() had set the size, so
    // the RIFF size field does not count them.
    trailing.insert(trailing.end(), {1, 2, 3});
    // Enough small chunks before the data that the walk crosses several read blocks.
    Bytes manyChunks{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    // Payload lengths cycle through 0, 1 and 2, so the chunks take 8, 10 and 10 bytes with
    // padding, 6532 bytes in all. The mix moves headers to varying positions, so some may fall
    // across the edge of a read block.
    for (int i = 0; i < 700; ++i) {
        const Bytes junk = chunk("junk", Bytes(static_cast<std::size_t>(i % 3), 'j'));
        manyChunks.insert(manyChunks.end(), junk.begin(), junk.end());
    }
    // This file is put together without riff(), so its RIFF size stays 0 and the update starts
    // counting from there.
    for (const Bytes& part : {fmtChunk(), chunk("data", Bytes(9, 0x22))}) {
        manyChunks.insert(manyChunks.end(), part.begin(), part.end());
    }
    // Covers each way an update can end: appended, put before a broken chunk, changed in place, or
    // replacing a shorter or longer chunk, with and without pad bytes. A new layout added here is
    // run through both update paths.
    return {
        {"plain", simpleWAV()},
        {"large data", simpleWAV(300000)},
        {"odd chunks and a LIST", riff({fmtChunk(), chunk("LIST", Bytes(3, 'x')),
                                        chunk("junk", Bytes(1, 'y')), chunk("data", Bytes(7, 0x11))})},
        {"recognized busy before the data, a second one after",
         riff({fmtChunk(), chunk("busy", recognized), chunk("data", Bytes(6, 0)),
               chunk("busy", Bytes(40, 1))})},
        {"recognized busy after a large data chunk",
         riff({fmtChunk(), chunk("data", Bytes(70000, 3)), chunk("busy", recognized)})},
        {"busy of the right size without the magic",
         riff({fmtChunk(), chunk("busy", withoutMagic), chunk("data", Bytes(6, 0))})},
        {"short busy with the magic",
         riff({fmtChunk(), chunk("busy", foreignWithMagic), chunk("data", Bytes(6, 0))})},
        {"odd busy", riff({fmtChunk(), chunk("busy", Bytes(101, 0xAB)), chunk("data", Bytes(6, 0))})},
        {"long busy", riff({fmtChunk(), chunk("busy", Bytes(2000, 0xAB)), chunk("data", Bytes(6, 0))})},
        {"empty busy", riff({fmtChunk(), chunk("busy", {}), chunk("data", Bytes(6, 0))})},
        {"odd busy at the end without its pad byte",
         riff({fmtChunk(), chunk("data", Bytes(6, 0)), chunk("busy", Bytes(101, 0xAB), false)})},
        {"odd data at the end without its pad byte",
         riff({fmtChunk(), chunk("data", Bytes(7, 0x11), false)})},
        {"trailing bytes", trailing},
        {"broken chunk after the data",
         riff({fmtChunk(), chunk("data", Bytes(4, 0)), chunkDeclaring("junk", 5000, Bytes(2, 0)),
               chunk("busy", expectedNewPayload(4, 0, {}))})},
        {"RIFF size at its largest", fullSize},
        {"RIFF size that would go below zero", shrinking},
        {"many chunks before the data", manyChunks},
    };
}

// The streamed update, planned over bytes and applied to a file, writes what the whole-file update
// makes of the same bytes, for every layout and both kinds of file; `apply` keeps the permissions and
// leaves nothing beside the file.
TEST(BusyChunkWriterTests, TheStreamedUpdateEqualsTheWholeFileUpdateOnEveryLayout) {
    TemporaryFolder folder;
    const BusyChunkWriter writer;
    // CV is assigned to channel 3 only, so the two channels in the loop below cover one update
    // with CV and one without.
    const DeviceSettings options(12, PlaybackRate::rate14, FilterType::notch, true, {3});
    for (const Layout& layout : layouts()) {
        for (const std::optional<std::int64_t> channel :
             {std::optional<std::int64_t>(3), std::optional<std::int64_t>()}) {
            SCOPED_TRACE(layout.name + (channel ? " in channel 3" : " in the pool"));
            Bytes expected = layout.bytes;
            // The whole-file update serves as the reference; the tests above check its results
            // byte by byte.
            BusyChunkWriter::updateBusyChunk(expected, options, channel);
            EXPECT_EQ(streamedUpdate(layout.bytes, options, channel), expected);

            const auto file = folder / (channel ? "3" : "Pool") / "file.wav";
            writeBytes(file, layout.bytes);
            // Permissions of 0640 are unlikely to be the default for a new file, so a replacement
            // that forgets to carry them over is noticed.
            std::filesystem::permissions(file, std::filesystem::perms(0640));
            writer.apply(options, file, channel);
            EXPECT_EQ(readBytes(file), expected);
            EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0640));
            // A single directory entry means that no temporary file stayed behind next to the
            // result.
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()),
                                    std::filesystem::directory_iterator()),
                      1);
        }
    }
    // Planning must reject malformed files with the same messages as the whole-file update, and it
    // does so before any output exists.
    for (const MalformedCase& c : malformedCases()) {
        CountingReader reader{c.bytes};
        try {
            BusyChunkWriter::busyChunkSplice(reader.function(), c.bytes.size(), options, 1);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const Error& error) {
            EXPECT_EQ(error.message(), c.message) << c.name;
        }
    }
}

// However long the audio, the plan reads the chunk headers and nothing else, and writes at most the
// RIFF size field, a pad byte and the chunk of its own.
TEST(BusyChunkWriterTests, TheStreamedUpdateReadsOnlyTheHeaders) {
    // The last chunk has 7 bytes and no pad byte, so the plan must add that byte before the new
    // chunk to start it at an even offset. The 4 MiB of audio would show up at once in the
    // reader's count.
    const Bytes bytes = riff({fmtChunk(), chunk("LIST", Bytes(5000, 'x')),
                              chunk("data", Bytes(4 << 20, 0x11)), chunk("junk", Bytes(7, 1), false)});
    CountingReader reader{bytes};
    const auto pieces = BusyChunkWriter::busyChunkSplice(reader.function(), bytes.size(), {}, 2);
    // The limit is 12288 bytes, far below the size of the audio, which leaves room for reading in
    // blocks but not for reading the chunk contents.
    EXPECT_LE(reader.bytesRead, 3u * 4096u);
    std::uint64_t own = 0;
    std::uint64_t copied = 0;
    for (const SplicePiece& piece : pieces) {
        // A piece either carries bytes of its own or, when those are empty, stands for a range of
        // that length copied from the source.
        own += piece.bytes.size();
        copied += piece.bytes.empty() ? piece.length : 0;
    }
    // The 4 bytes are the RIFF size field, the 1 is the missing pad byte and 1944 is the new chunk
    // with its header.
    EXPECT_EQ(own, 4u + 1u + 1944u);
    // There is no old busy chunk to drop, so all source bytes are copied except the 4 of the RIFF
    // size field.
    EXPECT_EQ(copied, bytes.size() - 4);
}

// A disk that fills while the replacement is written, at a copied range or at the update's own
// bytes, fails with ENOSPC ("the disk is full") and leaves the file as it was, with no temporary
// file beside it.
TEST(BusyChunkWriterTests, AFullDiskDuringAStreamedUpdateLeavesTheFileAndNoTemporary) {
    TemporaryFolder folder;
    const auto file = folder / "2" / "a.wav";
    const Bytes original = simpleWAV(100000);
    for (const FileOperation operation :
         {FileOperation::copyRange, FileOperation::writeAt, FileOperation::close}) {
        SCOPED_TRACE(std::string(testing::storedName(operation)));
        writeBytes(file, original);
        // A new manager for each operation, so no injected failure carries over to the next round.
        const auto manager = std::make_shared<FaultyFileManager>();
        // The audio is one copied range between the header and the chunk, each written.
        manager->inject(
            {.operation = operation, .error = ENOSPC, .nth = operation == FileOperation::writeAt ? 2 : 1});
        try {
            BusyChunkWriter(manager).apply({}, file, 2);
            ADD_FAILURE() << "expected a failure";
        } catch (const std::filesystem::filesystem_error& error) {
            EXPECT_EQ(error.code(), std::make_error_code(std::errc::no_space_on_device));
            EXPECT_EQ(platform::failureReason(error.code()), "the disk is full");
            // The error names the file the caller asked to update, not the temporary one, since
            // that is the path a user can recognize.
            EXPECT_EQ(error.path1(), file);
        }
        EXPECT_EQ(readBytes(file), original);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()),
                                std::filesystem::directory_iterator()),
                  1);
    }
}

} // namespace
} // namespace kelpforge
