// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Audio/WAVHeaderReader.hpp"
#include "KelpforgeCore/Audio/RIFFReader.hpp"

#include <algorithm>
#include <bit>
#include <string_view>

namespace kelpforge {
namespace {

using riff::isID;
using riff::littleEndian16;
using riff::littleEndian32;

constexpr std::uint16_t pcmTag = 1;
constexpr std::uint16_t floatTag = 3;
constexpr std::uint16_t extensibleTag = 0xFFFE;

// The subformat GUIDs of WAVE_FORMAT_EXTENSIBLE share all but their first two bytes.
constexpr std::uint8_t subformatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                            0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// Speaker bits up to "top back right"; libsndfile maps each of them to a channel position.
constexpr std::uint32_t knownSpeakers = 0x3FFFF;

bool isIntegerDepth(std::uint16_t bits) {
    return bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

// A "fmt " chunk body of a layout libsndfile takes at its word; none for anything else.
std::optional<WAVHeaderFormat> readFormat(const std::uint8_t* body, std::uint32_t size) {
    if (size != 16 && size != 18 && size != 40) {
        return std::nullopt;
    }
    const std::uint16_t tag = littleEndian16(body);
    const std::uint16_t channels = littleEndian16(body + 2);
    const std::uint32_t rate = littleEndian32(body + 4);
    const std::uint32_t byteRate = littleEndian32(body + 8);
    const std::uint16_t blockAlign = littleEndian16(body + 12);
    const std::uint16_t bits = littleEndian16(body + 14);
    const std::uint16_t extraSize = size >= 18 ? littleEndian16(body + 16) : 0;

    bool isFloat = false;
    if (tag == pcmTag || tag == floatTag) {
        if (size == 40 || extraSize != 0) {
            return std::nullopt;
        }
        isFloat = tag == floatTag;
    } else if (tag == extensibleTag) {
        if (size != 40 || extraSize != 22 || littleEndian16(body + 18) != bits) {
            return std::nullopt;
        }
        const std::uint32_t speakers = littleEndian32(body + 20);
        if ((speakers & ~knownSpeakers) != 0 ||
            (speakers != 0 && std::popcount(speakers) != static_cast<int>(channels))) {
            return std::nullopt;
        }
        const std::uint8_t* guid = body + 24;
        if (guid[1] != 0 || !std::equal(std::begin(subformatTail), std::end(subformatTail), guid + 2) ||
            (guid[0] != pcmTag && guid[0] != floatTag)) {
            return std::nullopt;
        }
        isFloat = guid[0] == floatTag;
    } else {
        return std::nullopt;
    }

    if ((isFloat ? bits != 32 : !isIntegerDepth(bits)) || channels < 1 || channels > 16 || rate < 1000 ||
        rate > 768000) {
        return std::nullopt;
    }
    const std::uint32_t frameBytes = static_cast<std::uint32_t>(channels) * (bits / 8u);
    if (blockAlign != frameBytes || byteRate != rate * frameBytes) {
        return std::nullopt;
    }
    return WAVHeaderFormat{static_cast<int>(rate), static_cast<int>(channels), static_cast<int>(bits),
                           isFloat};
}

// Chunks libsndfile skips whole, wherever they stand. Not LIST: libsndfile walks the entries
// inside it, and one running past its end leads the walk astray, off the chunk after it.
bool isSkippedChunk(const std::uint8_t* id) {
    return isID(id, "JUNK") || isID(id, "busy");
}

} // namespace

std::optional<WAVHeaderFormat> readWAVHeader(std::span<const std::uint8_t> head, std::uint64_t fileLength) {
    if (head.size() < 12 || head.size() > fileLength || !isID(head.data(), "RIFF") ||
        !isID(head.data() + 8, "WAVE") || littleEndian32(head.data() + 4) != fileLength - 8) {
        return std::nullopt;
    }
    // Headers past `head` read as nothing, which ends the walk there.
    const riff::MemorySource source(head, fileLength);
    riff::ChunkWalk walk(source);
    std::optional<WAVHeaderFormat> format;
    while (walk.next() == riff::Step::found) {
        const riff::Chunk& chunk = walk.chunk();
        const std::uint32_t size = chunk.size;
        const bool bodyInHead = chunk.end() <= head.size();
        const std::uint8_t* body = bodyInHead ? head.data() + chunk.bodyOffset() : nullptr;
        if (chunk.is("fmt ")) {
            if (format || !bodyInHead || !(format = readFormat(body, size))) {
                return std::nullopt;
            }
        } else if (chunk.is("data")) {
            if (!format) {
                return std::nullopt;
            }
            // libsndfile reads on after the audio, so what follows must be as harmless as what came
            // before: nothing, or whole chunks that are skipped, seen in full. A last one may lack
            // its pad byte.
            riff::Step after = walk.next();
            for (; after == riff::Step::found; after = walk.next()) {
                if (!isSkippedChunk(walk.chunk().id.data())) {
                    return std::nullopt;
                }
            }
            if (after == riff::Step::runsPastEnd || walk.offset() < fileLength) {
                return std::nullopt;
            }
            return format;
        } else if (chunk.is("fact")) {
            if (!format || size != 4) {
                return std::nullopt;
            }
        } else if (chunk.is("PEAK")) {
            // Checked by libsndfile against the channel count: version 1, then a value and a position per
            // channel.
            if (!format || !bodyInHead || size != 8 + 8 * static_cast<std::uint64_t>(format->channels) ||
                littleEndian32(body) != 1) {
                return std::nullopt;
            }
        } else if (!isSkippedChunk(chunk.id.data())) {
            return std::nullopt;
        }
        if (chunk.next() > fileLength) {
            return std::nullopt;
        }
    }
    // The end before any data chunk, or a chunk that runs past the end of the file.
    return std::nullopt;
}

} // namespace kelpforge
