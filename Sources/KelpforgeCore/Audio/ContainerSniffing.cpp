// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Audio/ContainerSniffing.hpp"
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

namespace {

// Encodings whose data holds one block of `blockAlign` bytes per frame.
bool framesAreBlocks(std::uint16_t formatTag) {
    return formatTag == 1 || formatTag == 3 || formatTag == 6 || formatTag == 7 || formatTag == 0xFFFE;
}

// The chunk walk of RIFF/WAVE (and RF64, whose sizes may be in its "ds64" chunk): the same walk as
// the metadata writer's, which stops at the first "data" chunk and refuses one running past the end.
template <typename Source> ContainerFacts riffFacts(const Source& source, bool rf64) {
    const std::uint64_t length = source.length();
    std::optional<std::uint16_t> formatTag;
    std::uint16_t blockAlign = 0;
    std::optional<std::uint64_t> ds64DataSize;
    std::optional<std::uint32_t> dataSize;
    bool dataWithinFile = false;
    // Every step moves forward by at least 8 bytes, so the walk ends.
    for (std::uint64_t offset = 12; offset + 8 <= length;) {
        std::uint8_t header[8];
        if (!readExactly(source, offset, header, sizeof header)) {
            break;
        }
        const std::uint32_t size = littleEndian32(header + 4);
        const std::uint64_t end = offset + 8 + size;
        if (bytesAre(header, "fmt ") && !formatTag) {
            std::uint8_t format[14];
            formatTag = size >= sizeof format && readExactly(source, offset + 8, format, sizeof format)
                            ? littleEndian16(format)
                            : 0;
            blockAlign = *formatTag != 0 ? littleEndian16(format + 12) : 0;
        } else if (rf64 && bytesAre(header, "ds64") && !ds64DataSize) {
            std::uint8_t sizes[16];
            if (size >= sizeof sizes && readExactly(source, offset + 8, sizes, sizeof sizes)) {
                ds64DataSize = littleEndian64(sizes + 8);
            }
        } else if (bytesAre(header, "data") && !dataSize) {
            dataSize = size;
            dataWithinFile = end <= length;
        }
        if (end > length || (dataSize && formatTag)) {
            break;
        }
        offset = end + size % 2;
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
template <typename Source> ContainerFacts wave64Facts(const Source& source) {
    static constexpr std::uint8_t guidTail[12] = {0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1,
                                                  0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
    const std::uint64_t length = source.length();
    std::uint16_t blockAlign = 0;
    std::optional<std::uint16_t> formatTag;
    ContainerFacts facts;
    for (std::uint64_t offset = 40; offset + 24 <= length;) {
        std::uint8_t header[24];
        if (!readExactly(source, offset, header, sizeof header)) {
            break;
        }
        const std::uint64_t size = littleEndian64(header + 16);
        if (size < 24 || !std::equal(std::begin(guidTail), std::end(guidTail), header + 4)) {
            break;
        }
        if (bytesAre(header, "fmt ") && !formatTag) {
            std::uint8_t format[14];
            formatTag = size >= 24 + sizeof format && readExactly(source, offset + 24, format, sizeof format)
                            ? littleEndian16(format)
                            : 0;
            blockAlign = *formatTag != 0 ? littleEndian16(format + 12) : 0;
        } else if (bytesAre(header, "data")) {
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
template <typename Source> ContainerFacts aiffFacts(const Source& source, bool compressedForm) {
    const std::uint64_t length = source.length();
    ContainerFacts facts;
    for (std::uint64_t offset = 12; offset + 8 <= length;) {
        std::uint8_t header[8];
        if (!readExactly(source, offset, header, sizeof header)) {
            break;
        }
        const std::uint32_t size = bigEndian32(header + 4);
        if (bytesAre(header, "COMM")) {
            std::uint8_t common[22]{};
            const std::size_t wanted = compressedForm ? 22 : 18;
            if (size < wanted || !readExactly(source, offset + 8, common, wanted)) {
                break;
            }
            // Only encodings with one stored frame per sample frame; IMA ADPCM and others count packets.
            bool countsFrames = !compressedForm;
            for (std::string_view type : {"NONE", "sowt", "twos", "fl32", "FL32", "fl64", "FL64"}) {
                countsFrames = countsFrames || bytesAre(common + 18, type);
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

// libsndfile 1.2 loops for ever, reading nothing, on an entry of a LIST (or a bare INFO) chunk
// whose size is negative as a signed 32-bit number. No real file holds one, so such a file is
// refused before libsndfile sees it.
template <typename Source> bool holdsRunawayListEntry(const Source& source) {
    std::uint8_t header[12];
    if (!readExactly(source, 0, header, 12) || !bytesAre(header, "RIFF") || !bytesAre(header + 8, "WAVE")) {
        return false;
    }
    const std::uint64_t length = source.length();
    for (std::uint64_t offset = 12; readExactly(source, offset, header, 8);) {
        const std::uint32_t size = littleEndian32(header + 4);
        const bool list = bytesAre(header, "LIST");
        if (list || bytesAre(header, "INFO")) {
            const std::uint64_t end = std::min<std::uint64_t>(offset + 8 + size, length);
            std::uint8_t entry[8];
            for (std::uint64_t at = offset + (list ? 12 : 8);
                 at + 8 <= end && readExactly(source, at, entry, 8);) {
                const std::uint32_t entrySize = littleEndian32(entry + 4);
                if (entrySize >= 0x80000000u) {
                    return true;
                }
                at += 8 + static_cast<std::uint64_t>(entrySize) + entrySize % 2;
            }
        }
        offset += 8 + static_cast<std::uint64_t>(size) + size % 2;
    }
    return false;
}

template <typename Source> ContainerFacts readContainerFacts(const Source& source) {
    std::uint8_t head[40];
    if (!readExactly(source, 0, head, 12)) {
        return {};
    }
    if (bytesAre(head + 8, "WAVE") && bytesAre(head, "RIFF")) {
        return riffFacts(source, false);
    }
    if (bytesAre(head + 8, "WAVE") && (bytesAre(head, "RF64") || bytesAre(head, "BW64"))) {
        return riffFacts(source, true);
    }
    if (bytesAre(head, "FORM") && (bytesAre(head + 8, "AIFF") || bytesAre(head + 8, "AIFC"))) {
        return aiffFacts(source, bytesAre(head + 8, "AIFC"));
    }
    static constexpr std::uint8_t wave64[16] = {'r',  'i',  'f',  'f',  0x2E, 0x91, 0xCF, 0x11,
                                                0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
    if (readExactly(source, 0, head, sizeof head) && std::equal(std::begin(wave64), std::end(wave64), head) &&
        bytesAre(head + 24, "wave")) {
        return wave64Facts(source);
    }
    return {};
}

// An opened file read the way a ReadAheadFile is, up to its size when opened.
class OpenedFileSource {
public:
    explicit OpenedFileSource(const platform::ReadableFile& file) : file_(file) {}
    std::uint64_t length() const { return file_.size(); }
    std::size_t readAt(std::uint64_t offset, std::uint8_t* out, std::size_t count) const {
        return file_.readAt(std::span(out, count), offset);
    }

private:
    const platform::ReadableFile& file_;
};

} // namespace

ContainerFacts audio::readContainerFacts(const ReadAheadFile& source) {
    return kelpforge::readContainerFacts<ReadAheadFile>(source);
}

bool audio::holdsRunawayListEntry(const ReadAheadFile& source) {
    return kelpforge::holdsRunawayListEntry<ReadAheadFile>(source);
}

bool audio::holdsRunawayListEntry(const ByteSource& source) {
    return kelpforge::holdsRunawayListEntry<ByteSource>(source);
}

// The container of a file by its bytes alone; none when it cannot be opened as a regular file.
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
    return readContainerFacts(ByteSource(file));
}

ContainerFacts containerFacts(const platform::ReadableFile& file) {
    return readContainerFacts(OpenedFileSource(file));
}

} // namespace kelpforge
