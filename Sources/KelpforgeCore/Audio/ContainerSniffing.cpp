// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Audio/ContainerSniffing.hpp"
#include "KelpforgeCore/Audio/RIFFReader.hpp"
#include "KelpforgeCore/Audio/SoundFileReading.hpp"

#include "Platform/FileDescriptor.hpp"
#include "Platform/FileManager.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>

namespace kelpforge {

using namespace audio;
using riff::isID;
using riff::littleEndian16;
using riff::littleEndian64;

namespace {

std::uint32_t bigEndian32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

// Encodings whose data holds one block of `blockAlign` bytes per frame.
bool framesAreBlocks(std::uint16_t formatTag) {
    return formatTag == 1 || formatTag == 3 || formatTag == 6 || formatTag == 7 || formatTag == 0xFFFE;
}

// RIFF/WAVE (and RF64, whose sizes may be in its "ds64" chunk), read by the one chunk walk, the
// device's and the busy-chunk writer's: up to the first "data" chunk, none after one running past the end.
ContainerFacts riffFacts(const riff::Source& source, bool rf64) {
    std::optional<std::uint16_t> formatTag;
    std::uint16_t blockAlign = 0;
    std::optional<std::uint64_t> ds64DataSize;
    std::optional<std::uint32_t> dataSize;
    bool dataWithinFile = false;
    riff::ChunkWalk walk(source);
    for (riff::Step step = walk.next(); step != riff::Step::endReached; step = walk.next()) {
        const riff::Chunk& chunk = walk.chunk();
        if (chunk.is("fmt ") && !formatTag) {
            std::uint8_t format[14];
            formatTag = chunk.size >= sizeof format && source.readExactly(chunk.bodyOffset(), format)
                            ? littleEndian16(format)
                            : 0;
            blockAlign = *formatTag != 0 ? littleEndian16(format + 12) : 0;
        } else if (rf64 && chunk.is("ds64") && !ds64DataSize) {
            std::uint8_t sizes[16];
            if (chunk.size >= sizeof sizes && source.readExactly(chunk.bodyOffset(), sizes)) {
                ds64DataSize = littleEndian64(sizes + 8);
            }
        } else if (chunk.is("data") && !dataSize) {
            dataSize = chunk.size;
            dataWithinFile = step == riff::Step::found;
        }
        // A chunk running past the end is read as far as it goes, and is the last.
        if (step == riff::Step::runsPastEnd || (dataSize && formatTag)) {
            break;
        }
    }

    ContainerFacts facts;
    if (!dataSize) {
        return facts;
    }
    facts.isRIFFWAVE = !rf64 && formatTag && *formatTag != 0 && dataWithinFile;
    std::optional<std::uint64_t> bytes = *dataSize;
    if (*dataSize == 0xFFFFFFFF) {
        // RF64 keeps the size in "ds64"; a plain RIFF file written to a pipe never learnt it.
        bytes = rf64 ? ds64DataSize : std::nullopt;
    }
    if (bytes && formatTag && framesAreBlocks(*formatTag) && blockAlign > 0) {
        facts.promisedFrames = static_cast<std::int64_t>(std::min<std::uint64_t>(
            *bytes / blockAlign, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    }
    return facts;
}

// Sony Wave64: 16-byte GUIDs, 64-bit sizes that count the 24-byte header, chunks 8-byte aligned.
ContainerFacts wave64Facts(const riff::Source& source) {
    static constexpr std::uint8_t guidTail[12] = {0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1,
                                                  0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
    const std::uint64_t length = source.length();
    std::uint16_t blockAlign = 0;
    std::optional<std::uint16_t> formatTag;
    ContainerFacts facts;
    for (std::uint64_t offset = 40; offset + 24 <= length;) {
        std::uint8_t header[24];
        if (!source.readExactly(offset, header)) {
            break;
        }
        const std::uint64_t size = littleEndian64(header + 16);
        if (size < 24 || !std::equal(std::begin(guidTail), std::end(guidTail), header + 4)) {
            break;
        }
        if (isID(header, "fmt ") && !formatTag) {
            std::uint8_t format[14];
            formatTag = size >= 24 + sizeof format && source.readExactly(offset + 24, format)
                            ? littleEndian16(format)
                            : 0;
            blockAlign = *formatTag != 0 ? littleEndian16(format + 12) : 0;
        } else if (isID(header, "data")) {
            if (formatTag && framesAreBlocks(*formatTag) && blockAlign > 0) {
                facts.promisedFrames = static_cast<std::int64_t>(std::min<std::uint64_t>(
                    (size - 24) / blockAlign,
                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
            }
            break;
        }
        if (size > length - offset) {
            break;
        }
        offset += (size + 7) & ~std::uint64_t{7};
    }
    return facts;
}

// AIFF and AIFC, big-endian: the "COMM" chunk counts the sample frames.
ContainerFacts aiffFacts(const riff::Source& source, bool compressedForm) {
    const std::uint64_t length = source.length();
    ContainerFacts facts;
    for (std::uint64_t offset = 12; offset + 8 <= length;) {
        std::uint8_t header[8];
        if (!source.readExactly(offset, header)) {
            break;
        }
        const std::uint32_t size = bigEndian32(header + 4);
        if (isID(header, "COMM")) {
            std::uint8_t common[22]{};
            const std::size_t wanted = compressedForm ? 22 : 18;
            if (size < wanted || !source.readExactly(offset + 8, std::span(common, wanted))) {
                break;
            }
            // Only encodings with one stored frame per sample frame; IMA ADPCM and others count packets.
            bool countsFrames = !compressedForm;
            for (std::string_view type : {"NONE", "sowt", "twos", "fl32", "FL32", "fl64", "FL64"}) {
                countsFrames = countsFrames || isID(common + 18, type);
            }
            if (countsFrames) {
                facts.promisedFrames = bigEndian32(common + 2);
            }
            break;
        }
        offset += 8 + static_cast<std::uint64_t>(size) + size % 2;
    }
    return facts;
}

// An opened file read up to its size when opened.
class OpenedFileSource final : public riff::Source {
public:
    explicit OpenedFileSource(const platform::ReadableFile& file) : file_(file) {}
    std::uint64_t length() const override { return file_.size(); }
    std::size_t readAt(std::uint64_t offset, std::span<std::uint8_t> out) const override {
        return file_.readAt(out, offset);
    }

private:
    const platform::ReadableFile& file_;
};

} // namespace

// libsndfile 1.2 loops for ever, reading nothing, on an entry of a LIST (or a bare INFO) chunk
// whose size is negative as a signed 32-bit number. No real file holds one, so such a file is
// refused before libsndfile sees it.
bool audio::holdsRunawayListEntry(const riff::Source& source) {
    std::uint8_t header[12];
    if (!source.readExactly(0, header) || !isID(header, "RIFF") || !isID(header + 8, "WAVE")) {
        return false;
    }
    riff::ChunkWalk walk(source);
    for (riff::Step step = walk.next(); step != riff::Step::endReached; step = walk.next()) {
        const riff::Chunk& chunk = walk.chunk();
        const bool list = chunk.is("LIST");
        if (list || chunk.is("INFO")) {
            // A chunk running past the end holds entries as far as the file goes.
            riff::ChunkWalk entries(source, chunk.offset + (list ? 12 : 8),
                                    std::min(chunk.end(), source.length()));
            for (riff::Step entry = entries.next(); entry != riff::Step::endReached; entry = entries.next()) {
                if (entries.chunk().size >= 0x80000000u) {
                    return true;
                }
            }
        }
    }
    return false;
}

ContainerFacts audio::readContainerFacts(const riff::Source& source) {
    std::uint8_t head[40];
    if (!source.readExactly(0, std::span(head, 12))) {
        return {};
    }
    if (isID(head + 8, "WAVE") && isID(head, "RIFF")) {
        return riffFacts(source, false);
    }
    if (isID(head + 8, "WAVE") && (isID(head, "RF64") || isID(head, "BW64"))) {
        return riffFacts(source, true);
    }
    if (isID(head, "FORM") && (isID(head + 8, "AIFF") || isID(head + 8, "AIFC"))) {
        return aiffFacts(source, isID(head + 8, "AIFC"));
    }
    static constexpr std::uint8_t wave64[16] = {'r',  'i',  'f',  'f',  0x2E, 0x91, 0xCF, 0x11,
                                                0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
    if (source.readExactly(0, head) && std::equal(std::begin(wave64), std::end(wave64), head) &&
        isID(head + 24, "wave")) {
        return wave64Facts(source);
    }
    return {};
}

std::optional<bool> audio::readsAsRIFFWAVE(const std::filesystem::path& file) {
    platform::FileDescriptor descriptor(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (descriptor.get() < 0 || ::fstat(descriptor.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    const ReadAheadFile reader(descriptor.release(), static_cast<sf_count_t>(status.st_size));
    return readContainerFacts(reader).isRIFFWAVE;
}

ContainerFacts containerFacts(std::span<const std::uint8_t> file) {
    return readContainerFacts(riff::MemorySource(file));
}

ContainerFacts containerFacts(const platform::ReadableFile& file) {
    return readContainerFacts(OpenedFileSource(file));
}

} // namespace kelpforge
