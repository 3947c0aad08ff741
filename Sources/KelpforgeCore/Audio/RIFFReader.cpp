// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Audio/RIFFReader.hpp"

#include <algorithm>

namespace kelpforge::riff {

// Reads RIFF bytes by offset and steps through chunk headers. The sources report how many bytes
// they could give, and readExactly turns that into all or nothing, which ChunkWalk relies on for
// each header. CachedSource keeps recent blocks; the walk keeps its own offset and, once ended,
// stays ended.
bool Source::readExactly(std::uint64_t offset, std::span<std::uint8_t> out) const {
    const std::uint64_t total = length();
    // Subtracting from total, after the first test, cannot wrap as offset plus size could.
    return offset <= total && out.size() <= total - offset && readAt(offset, out) == out.size();
}

std::size_t MemorySource::readAt(std::uint64_t offset, std::span<std::uint8_t> out) const {
    if (offset >= bytes_.size()) {
        return 0;
    }
    const std::size_t n = std::min<std::size_t>(out.size(), bytes_.size() - offset);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
    return n;
}

std::size_t CachedSource::readAt(std::uint64_t offset, std::span<std::uint8_t> out) const {
    const std::uint64_t total = length();
    if (offset >= total) {
        return 0;
    }
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), total - offset));
    for (const Block& block : blocks_) {
        // A block must hold the whole request: one of 4096 bytes from 0 serves 8 bytes at 4088,
        // not at 4089.
        if (offset >= block.begin && offset + count <= block.begin + block.bytes.size()) {
            std::copy_n(block.bytes.begin() + static_cast<std::ptrdiff_t>(offset - block.begin), count,
                        out.begin());
            return count;
        }
    }
    // Blocks are replaced in turn. This const method changes them without a lock, so threads must
    // not share one CachedSource.
    Block& block = blocks_[next_];
    next_ = (next_ + 1) % blocks_.size();
    const std::uint64_t wanted = std::max<std::uint64_t>(count, blockSize);
    block.bytes.resize(static_cast<std::size_t>(std::min(wanted, total - offset)));
    block.begin = offset;
    std::size_t got = 0;
    try {
        got = source_.readAt(offset, block.bytes);
    } catch (...) {
        block.bytes.clear(); // nothing half-read is served later
        throw;
    }
    block.bytes.resize(got);
    const std::size_t n = std::min(got, count);
    std::copy_n(block.bytes.begin(), n, out.begin());
    return n;
}

bool isID(const std::uint8_t* p, std::string_view id) {
    return std::equal(id.begin(), id.end(), p,
                      [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

Step ChunkWalk::next() {
    if (ended_) {
        return Step::endReached;
    }
    std::uint8_t header[8];
    // offset_ can be one past limit_ after an odd last chunk, so it is compared before the
    // subtraction.
    if (offset_ > limit_ || limit_ - offset_ < sizeof header || !source_.readExactly(offset_, header)) {
        ended_ = true;
        return Step::endReached;
    }
    std::copy_n(header, 4, chunk_.id.begin());
    chunk_.offset = offset_;
    chunk_.size = littleEndian32(header + 4);
    if (chunk_.end() > limit_) {
        ended_ = true;
        return Step::runsPastEnd;
    }
    // A chunk at 12 with size 5 ends at 25, so the next starts at 26.
    offset_ = chunk_.next();
    return Step::found;
}

} // namespace kelpforge::riff
