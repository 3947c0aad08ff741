// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

// The one reader of RIFF bytes: a source read at any offset, its little-endian fields, and the walk
// over its chunks that sniffing, the WAV header reader and the busy-chunk writer share.
namespace kelpforge::riff {

// Bytes read at any offset, nothing moved between reads.
class Source {
public:
    virtual ~Source() = default;
    virtual std::uint64_t length() const = 0;
    // Up to `out.size()` bytes from `offset`; how many were read, fewer past the end or on a failure.
    virtual std::size_t readAt(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;

    // All of `out` from `offset`, which must lie within the length; false when they cannot be had.
    bool readExactly(std::uint64_t offset, std::span<std::uint8_t> out) const;
};

// Bytes in memory: the first bytes of a source `length` long, or all of them. What lies past the
// bytes held reads as nothing.
class MemorySource final : public Source {
public:
    explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes), length_(bytes.size()) {}
    MemorySource(std::span<const std::uint8_t> bytes, std::uint64_t length)
        : bytes_(bytes), length_(length) {}

    std::uint64_t length() const override { return length_; }
    std::size_t readAt(std::uint64_t offset, std::span<std::uint8_t> out) const override;

private:
    std::span<const std::uint8_t> bytes_;
    std::uint64_t length_;
};

// Another source read a block at a time, the last few blocks kept: the chunk headers near one
// another (all of them, in most files, but the one after the data) cost one read, and a second
// walk over them none.
class CachedSource final : public Source {
public:
    explicit CachedSource(const Source& source) : source_(source) {}

    std::uint64_t length() const override { return source_.length(); }
    std::size_t readAt(std::uint64_t offset, std::span<std::uint8_t> out) const override;

private:
    static constexpr std::uint64_t blockSize = 4096;
    struct Block {
        std::uint64_t begin = 0;
        std::vector<std::uint8_t> bytes;
    };

    const Source& source_;
    mutable std::array<Block, 4> blocks_;
    mutable std::size_t next_ = 0;
};

inline std::uint16_t littleEndian16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t littleEndian32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t littleEndian64(const std::uint8_t* p) {
    return littleEndian32(p) | (static_cast<std::uint64_t>(littleEndian32(p + 4)) << 32);
}
inline void writeLittleEndian32(std::uint8_t* p, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// Whether the bytes at `p` spell `id`, byte for byte: an id with a byte past ASCII matches none.
bool isID(const std::uint8_t* p, std::string_view id);

// A chunk's header as read: where it starts and the size it states for its body.
struct Chunk {
    std::array<std::uint8_t, 4> id{};
    std::uint64_t offset = 0;
    std::uint32_t size = 0;

    bool is(std::string_view name) const { return isID(id.data(), name); }
    std::uint64_t bodyOffset() const { return offset + 8; }
    // Where the body ends, its pad byte not included.
    std::uint64_t end() const { return offset + 8 + size; }
    // Where the chunk after it starts: after the pad byte of an odd size.
    std::uint64_t next() const { return end() + size % 2; }

    bool operator==(const Chunk&) const = default;
};

enum class Step {
    found,       // a chunk whose body ends within the limit
    endReached,  // fewer than 8 bytes before the limit, or they could not be read
    runsPastEnd, // a chunk whose stated size runs past the limit: the walk ends with it
};

// Steps through the chunks from `start` up to `limit`, reading only their headers. Sizes are 32-bit
// and offsets 64-bit, so no sum wraps, and every step moves on by at least 8 bytes, so a walk ends.
class ChunkWalk {
public:
    // From `start` (12, just after a RIFF header) to the source's end.
    explicit ChunkWalk(const Source& source, std::uint64_t start = 12)
        : ChunkWalk(source, start, source.length()) {}
    ChunkWalk(const Source& source, std::uint64_t start, std::uint64_t limit)
        : source_(source), offset_(start), limit_(limit) {}

    // The next step; after the end, or a chunk that runs past it, every call says the end is reached.
    Step next();
    // The chunk of the last step found or running past the end.
    const Chunk& chunk() const { return chunk_; }
    // Where the walk stands: after a chunk found, where the next one starts (one past the limit when
    // a last odd chunk lacks its pad byte); at the end, where a chunk would have to start; at a chunk
    // that runs past the end, that chunk's start.
    std::uint64_t offset() const { return offset_; }

private:
    const Source& source_;
    std::uint64_t offset_;
    std::uint64_t limit_;
    Chunk chunk_;
    bool ended_ = false;
};

} // namespace kelpforge::riff
