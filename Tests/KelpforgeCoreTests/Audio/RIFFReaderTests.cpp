// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Audio/RIFFReader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelpforge {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the least significant byte first, as RIFF stores sizes: 16 becomes 10 00 00 00 in hex.
void put32(Bytes& bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// Adds neither terminator nor padding, so a chunk id must be passed with all four characters, as
// in "fmt ".
void putText(Bytes& bytes, std::string_view text) {
    bytes.insert(bytes.end(), text.begin(), text.end());
}

// A RIFF/WAVE header stating `riffSize`, or the true size when none.
Bytes riffHeader(std::optional<std::uint32_t> riffSize = std::nullopt) {
    // The header takes 12 bytes, which is why walks start at offset 12 by default. Without a given
    // size the field holds 0 until setTrueRIFFSize fills it in.
    Bytes bytes;
    putText(bytes, "RIFF");
    put32(bytes, riffSize.value_or(0));
    putText(bytes, "WAVE");
    return bytes;
}

// A chunk header stating `size`, then `bodyBytes` bytes of body (the stated size when negative).
Bytes& addChunk(Bytes& bytes, std::string_view id, std::uint32_t size, std::int64_t bodyBytes = -1) {
    putText(bytes, id);
    put32(bytes, size);
    // Only the new bytes get the filler 0xAB, which shows up in a result if body bytes are read as
    // a header. No pad byte is added after an odd size; cases that want one append it themselves.
    bytes.resize(bytes.size() + static_cast<std::size_t>(bodyBytes < 0 ? size : bodyBytes), 0xAB);
    return bytes;
}

void setTrueRIFFSize(Bytes& bytes) {
    // The size leaves out the id and the size field itself, so a 48-byte file states 40. The
    // header must already be there, or the subtraction wraps.
    const auto size = static_cast<std::uint32_t>(bytes.size() - 8);
    riff::writeLittleEndian32(bytes.data() + 4, size);
}

// One step of a walk as the tests compare it. The offset is that of the chunk's header, not its
// body, and the size is the stated one even when the body is shorter.
struct Seen {
    riff::Step step;
    std::string id;
    std::uint64_t offset;
    std::uint32_t size;

    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    // Indexed by the numeric value of the step, so the order must follow that of riff::Step.
    const char* names[] = {"found", "endReached", "runsPastEnd"};
    return out << names[static_cast<int>(seen.step)] << ' ' << seen.id << '@' << seen.offset << '+'
               << seen.size;
}

struct Walked {
    std::vector<Seen> steps; // every step before the end
    std::uint64_t endOffset = 0;
};

Walked walkAll(const riff::Source& source, std::uint64_t start = 12,
               std::optional<std::uint64_t> limit = {}) {
    riff::ChunkWalk walk(source, start, limit.value_or(source.length()));
    Walked walked;
    // A chunk that runs past the end is recorded like a found one; the call after it must report
    // the end.
    for (riff::Step step = walk.next(); step != riff::Step::endReached; step = walk.next()) {
        const riff::Chunk& chunk = walk.chunk();
        walked.steps.push_back(
            {step, std::string(chunk.id.begin(), chunk.id.end()), chunk.offset, chunk.size});
        // This check does not leave the loop, so the break below is what stops a walk that never
        // advances.
        EXPECT_LT(walked.steps.size(), 100u) << "the walk does not end";
        if (walked.steps.size() >= 100) {
            break;
        }
    }
    walked.endOffset = walk.offset();
    // The end is for good.
    EXPECT_EQ(walk.next(), riff::Step::endReached);
    // Asking again after the end must not move the offset either.
    EXPECT_EQ(walk.offset(), walked.endOffset);
    return walked;
}

using riff::Step;

// Each case builds a file in memory and states the steps and the final offset. A chunk's successor
// starts at offset + 8 + size, rounded up to an even offset, and an overrun leaves the walk at the
// offending header.
TEST(RIFFReaderTests, TheChunkWalkReportsEachLayoutAsFoundEndOrOverrun) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::vector<Seen> steps;
        std::uint64_t endOffset;
    };
    std::vector<Case> cases;
    {
        // The fmt chunk ends at 12 + 8 + 16 = 36 and the data chunk at 36 + 8 + 4 = 48, the file's
        // length.
        Bytes b = riffHeader();
        addChunk(b, "fmt ", 16);
        addChunk(b, "data", 4);
        setTrueRIFFSize(b);
        cases.push_back(
            {"a plain file", b, {{Step::found, "fmt ", 12, 16}, {Step::found, "data", 36, 4}}, 48});
    }
    cases.push_back({"nothing after the header", riffHeader(4), {}, 12});
    {
        Bytes b = riffHeader();
        addChunk(b, "fmt ", 16);
        // Seven bytes cannot hold an id and a size, so the walk ends at 36 without reading them.
        b.resize(b.size() + 7, 0);
        cases.push_back({"fewer than 8 bytes left over", b, {{Step::found, "fmt ", 12, 16}}, 36});
    }
    {
        Bytes b = riffHeader();
        addChunk(b, "fmt ", 16);
        // States 100 bytes but holds 4, so the end offset stays at this header.
        addChunk(b, "data", 100, 4);
        cases.push_back({"a size running past the end",
                         b,
                         {{Step::found, "fmt ", 12, 16}, {Step::runsPastEnd, "data", 36, 100}},
                         36});
    }
    {
        Bytes b = riffHeader();
        // In 32 bits, 20 + 0xFFFFFFFF would wrap to 19 and seem to fit in this 28-byte file.
        addChunk(b, "data", 0xFFFFFFFF, 8);
        cases.push_back(
            {"the largest size, which must not wrap", b, {{Step::runsPastEnd, "data", 12, 0xFFFFFFFF}}, 12});
    }
    {
        Bytes b = riffHeader();
        // The body ends at 12 + 8 + 3 = 23, so the pad byte puts the next header at 24.
        addChunk(b, "odd ", 3);
        b.push_back(0); // pad
        addChunk(b, "data", 2);
        cases.push_back({"an odd size and its pad byte",
                         b,
                         {{Step::found, "odd ", 12, 3}, {Step::found, "data", 24, 2}},
                         34});
    }
    {
        Bytes b = riffHeader();
        addChunk(b, "fmt ", 16);
        addChunk(b, "data", 3); // the file ends where its pad byte should be
        // The body ends at 47, the file's length, and the step over the absent pad byte leaves the
        // offset at 48, one past it.
        cases.push_back({"a last odd chunk without its pad byte",
                         b,
                         {{Step::found, "fmt ", 12, 16}, {Step::found, "data", 36, 3}},
                         b.size() + 1});
    }
    {
        Bytes b = riffHeader();
        addChunk(b, "odd ", 3); // no pad byte: the walk still steps over one, as the device does,
        addChunk(b, "data", 4); // and reads a header from the middle of this one
        // The real header starts at 23 but is read from 24: the id takes "ata" and the size's low
        // byte 4, and the size takes three zero bytes and one filler byte, 0xAB000000.
        cases.push_back(
            {"an odd chunk without its pad byte before another",
             b,
             {{Step::found, "odd ", 12, 3}, {Step::runsPastEnd, std::string("ata\x04", 4), 24, 0xAB000000}},
             24});
    }
    {
        Bytes b = riffHeader();
        // Even an empty chunk moves the walk on by its 8 header bytes, from 12 to 20.
        addChunk(b, "JUNK", 0);
        addChunk(b, "data", 2);
        cases.push_back(
            {"a chunk of size 0", b, {{Step::found, "JUNK", 12, 0}, {Step::found, "data", 20, 2}}, 30});
    }
    {
        // Both chunks are still expected: the walk is bounded by the source's length, not by the
        // stated RIFF size.
        Bytes b = riffHeader(4); // says the file ends after "WAVE"
        addChunk(b, "fmt ", 16);
        addChunk(b, "data", 2);
        cases.push_back({"a RIFF size smaller than the file",
                         b,
                         {{Step::found, "fmt ", 12, 16}, {Step::found, "data", 36, 2}},
                         46});
    }
    {
        Bytes b = riffHeader(1000000);
        addChunk(b, "fmt ", 16);
        cases.push_back({"a RIFF size larger than the file", b, {{Step::found, "fmt ", 12, 16}}, 36});
    }

    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Walked walked = walkAll(riff::MemorySource(c.bytes));
        EXPECT_EQ(walked.steps, c.steps);
        EXPECT_EQ(walked.endOffset, c.endOffset);
    }
}

TEST(RIFFReaderTests, AWalkWithinALimitEndsAtItAndReadsNoHeaderPastIt) {
    // A list's entries follow its type; the second runs past the list, not past the file.
    Bytes b = riffHeader();
    // The body is left out here and appended by hand: 4 bytes of type, 8 + 2 for INAM and 8 + 10
    // for ICMT.
    addChunk(b, "LIST", 4 + 10 + 18, 0);
    putText(b, "INFO");
    addChunk(b, "INAM", 2);
    addChunk(b, "ICMT", 40, 10);
    // Makes the file 160 bytes long. ICMT would end at 34 + 8 + 40 = 82, beyond the list's end at
    // 52 but well inside the file, so only the limit can flag it.
    addChunk(b, "data", 100);
    const riff::MemorySource source(b);
    const Walked entries = walkAll(source, 24, 12 + 8 + 32);
    EXPECT_EQ(entries.steps,
              (std::vector<Seen>{{Step::found, "INAM", 24, 2}, {Step::runsPastEnd, "ICMT", 34, 40}}));
    EXPECT_EQ(entries.endOffset, 34u);

    // A start past the limit is the end at once.
    EXPECT_TRUE(walkAll(source, 30, 20).steps.empty());
}

TEST(RIFFReaderTests, HeadersBeyondTheBytesHeldEndTheWalkWhereTheyStart) {
    Bytes b = riffHeader();
    addChunk(b, "fmt ", 16);
    addChunk(b, "data", 4);
    // Only the first 40 bytes of the 48 are held: the data chunk's header is cut.
    const riff::MemorySource head(std::span<const std::uint8_t>(b).first(40), b.size());
    const Walked walked = walkAll(head);
    EXPECT_EQ(walked.steps, (std::vector<Seen>{{Step::found, "fmt ", 12, 16}}));
    // The data header spans 36 to 44 but only 40 bytes are held, so the walk stops at 36, though
    // the stated length would allow it.
    EXPECT_EQ(walked.endOffset, 36u);

    std::uint8_t out[8];
    EXPECT_FALSE(head.readExactly(36, out));
    // Bytes 32 to 39 are exactly the last ones held.
    EXPECT_TRUE(head.readExactly(32, out));
    EXPECT_FALSE(head.readExactly(44, out)) << "past the length";
}

// Counts the reads it serves.
class CountingSource final : public riff::Source {
public:
    // Keeps a reference, so the bytes must outlive this source.
    explicit CountingSource(const Bytes& bytes) : bytes_(bytes) {}
    std::uint64_t length() const override { return bytes_.size(); }
    std::size_t readAt(std::uint64_t offset, std::span<std::uint8_t> out) const override {
        // Reading is const in the interface, hence the mutable counter.
        ++reads;
        return riff::MemorySource(bytes_).readAt(offset, out);
    }
    mutable int reads = 0;

private:
    const Bytes& bytes_;
};

TEST(RIFFReaderTests, ACachedSourceServesNearbyHeadersAndASecondWalkFromItsBlocks) {
    Bytes b = riffHeader();
    addChunk(b, "fmt ", 16);
    addChunk(b, "JUNK", 100);
    // The long body puts the last header at 144 + 8 + 20000 = 20152, far from the others at 12, 36
    // and 144.
    addChunk(b, "data", 20000);
    addChunk(b, "busy", 10);
    const CountingSource counting(b);
    const riff::CachedSource cached(counting);
    // An uncached walk over the same bytes is the reference for both cached ones.
    const Walked direct = walkAll(riff::MemorySource(b));
    const Walked first = walkAll(cached);
    const int afterFirst = counting.reads;
    const Walked second = walkAll(cached);
    EXPECT_EQ(first.steps, direct.steps);
    EXPECT_EQ(second.steps, direct.steps);
    EXPECT_EQ(first.endOffset, direct.endOffset);
    EXPECT_EQ(afterFirst, 2) << "the headers before the data in one block, the one after it in another";
    // The second walk must not reach the underlying source at all.
    EXPECT_EQ(counting.reads, afterFirst);

    // Reads that ask past the end give what there is.
    std::uint8_t tail[16];
    EXPECT_EQ(cached.readAt(b.size() - 4, tail), 4u);
    // Starting exactly at the length is a valid request that yields nothing.
    EXPECT_EQ(cached.readAt(b.size(), tail), 0u);
}

} // namespace
} // namespace kelpforge
