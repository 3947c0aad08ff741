// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Audio/WAVHeaderReader.hpp"

#include <algorithm>
#include <bit>
#include <string_view>

namespace kelpforge {
namespace {

constexpr std::uint16_t pcmTag = 1;
constexpr std::uint16_t floatTag = 3;
constexpr std::uint16_t extensibleTag = 0xFFFE;

// The subformat GUIDs of WAVE_FORMAT_EXTENSIBLE share all but their first two bytes.
constexpr std::uint8_t subformatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                            0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// Speaker bits up to "top back right"; libsndfile maps each of them to a channel position.
constexpr std::uint32_t knownSpeakers = 0x3FFFF;

std::uint16_t littleEndian16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t littleEndian32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool isID(const std::uint8_t* p, std::string_view id) {
    return std::equal(id.begin(), id.end(), p,
                      [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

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
    std::optional<WAVHeaderFormat> format;
    // Every step moves on by at least 8 bytes, so the walk ends.
    for (std::uint64_t offset = 12; offset + 8 <= head.size();) {
        const std::uint8_t* id = head.data() + offset;
        const std::uint32_t size = littleEndian32(id + 4);
        const std::uint64_t end = offset + 8 + size;
        // libsndfile steps over the pad byte of an odd-sized chunk.
        const std::uint64_t next = end + (size % 2);
        if (end > fileLength) {
            return std::nullopt;
        }
        const bool bodyInHead = end <= head.size();
        if (isID(id, "fmt ")) {
            if (format || !bodyInHead || !(format = readFormat(id + 8, size))) {
                return std::nullopt;
            }
        } else if (isID(id, "data")) {
            if (!format) {
                return std::nullopt;
            }
            // libsndfile reads on after the audio, so what follows must be as harmless as what came
            // before: nothing, or whole chunks that are skipped, seen in full.
            for (std::uint64_t after = next; after < fileLength;) {
                if (after + 8 > head.size() || !isSkippedChunk(head.data() + after)) {
                    return std::nullopt;
                }
                const std::uint32_t trailingSize = littleEndian32(head.data() + after + 4);
                const std::uint64_t trailingEnd = after + 8 + trailingSize;
                if (trailingEnd > fileLength) {
                    return std::nullopt;
                }
                after = trailingEnd == fileLength ? trailingEnd : trailingEnd + (trailingSize % 2);
            }
            return format;
        } else if (isID(id, "fact")) {
            if (!format || size != 4) {
                return std::nullopt;
            }
        } else if (isID(id, "PEAK")) {
            // Checked by libsndfile against the channel count: version 1, then a value and a position per
            // channel.
            if (!format || !bodyInHead || size != 8 + 8 * static_cast<std::uint64_t>(format->channels) ||
                littleEndian32(id + 8) != 1) {
                return std::nullopt;
            }
        } else if (!isSkippedChunk(id)) {
            return std::nullopt;
        }
        if (next > fileLength) {
            return std::nullopt;
        }
        offset = next;
    }
    return std::nullopt;
}

} // namespace kelpforge
