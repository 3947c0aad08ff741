// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Device/BusyChunkWriter.hpp"

#include "KelpforgeCore/Models.hpp"
#include "KelpforgeCore/ParallelFor.hpp"
#include "Platform/FileManager.hpp"
#include "Platform/Text.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace kelpforge {

namespace {

using Bytes = std::vector<std::uint8_t>;

namespace Layout {
constexpr std::uint64_t payloadSize = 1936;
constexpr std::uint32_t magic = 0x12345677;
constexpr std::array<std::uint64_t, 3> dataSizeOffsets{16, 20, 916};
constexpr std::array<std::uint64_t, 3> cvFlagOffsets{76, 80, 84};
} // namespace Layout

struct ChunkRanges {
    std::uint64_t chunkBegin;
    std::uint64_t chunkEnd; // pad byte not included
    std::uint64_t payloadBegin;
    std::uint32_t size;
};

enum class WalkOutcome { found, endReached, sizeRunsPastEnd };

std::uint32_t readUInt32(const Bytes& bytes, std::uint64_t offset) {
    return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

void writeUInt32(Bytes& bytes, std::uint32_t value, std::uint64_t offset) {
    for (std::uint64_t i = 0; i < 4; ++i) {
        bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// Both ids we look for are ASCII, so a plain byte compare also rejects non-ASCII ids.
bool idMatches(const Bytes& bytes, std::uint64_t offset, std::string_view id) {
    return std::memcmp(bytes.data() + offset, id.data(), 4) == 0;
}

// Walks the chunks after the RIFF header. Sizes are 32-bit, offsets 64-bit, so the sum of
// an offset and a size near 2^32 cannot wrap; every step moves forward by at least 8.
// Without a match, `walkEnd` is where the next chunk would have to start (one past the
// end when the last chunk lacks its pad byte).
WalkOutcome findChunk(const Bytes& bytes, std::string_view id, ChunkRanges& found,
                      std::uint64_t* walkEnd = nullptr) {
    const std::uint64_t length = bytes.size();
    std::uint64_t offset = 12;
    while (offset + 8 <= length) {
        const std::uint32_t size = readUInt32(bytes, offset + 4);
        const std::uint64_t end = offset + 8 + size;
        if (end > length) {
            if (walkEnd != nullptr) {
                *walkEnd = offset;
            }
            return WalkOutcome::sizeRunsPastEnd;
        }
        if (idMatches(bytes, offset, id)) {
            found = {offset, end, offset + 8, size};
            return WalkOutcome::found;
        }
        offset = end + (size % 2);
    }
    if (walkEnd != nullptr) {
        *walkEnd = offset;
    }
    return WalkOutcome::endReached;
}

std::uint32_t waveDataChunkSize(const Bytes& bytes) {
    ChunkRanges data{};
    switch (findChunk(bytes, "data", data)) {
    case WalkOutcome::found:
        return data.size;
    case WalkOutcome::endReached:
        throw Error("WAV data chunk not found.");
    case WalkOutcome::sizeRunsPastEnd:
        break;
    }
    throw Error("Invalid WAV chunk size.");
}

std::optional<ChunkRanges> busyChunkRanges(const Bytes& bytes, std::uint64_t& walkEnd) {
    ChunkRanges busy{};
    if (findChunk(bytes, "busy", busy, &walkEnd) == WalkOutcome::found) {
        return busy;
    }
    return std::nullopt;
}

// K: the channel minus 1 within 0...7, no channel counting as channel 1. Compared before
// subtracting so that the smallest 64-bit channel cannot overflow.
std::uint8_t channelIndex(std::optional<std::int64_t> channel) {
    const std::int64_t value = channel.value_or(1);
    if (value <= 1) {
        return 0;
    }
    return static_cast<std::uint8_t>(std::min<std::int64_t>(value - 1, 7));
}

Bytes initializedBusyPayload(std::uint32_t dataChunkSize, std::optional<std::int64_t> channel) {
    Bytes payload(Layout::payloadSize, 0);
    const std::uint8_t index = channelIndex(channel);
    writeUInt32(payload, Layout::magic, 0);
    for (std::uint64_t offset : Layout::dataSizeOffsets) {
        writeUInt32(payload, dataChunkSize, offset);
    }
    payload[43] = 0x04;
    payload[48] = 0x01;
    payload[58] = 0xEE;
    payload[59] = 0x7F;
    payload[60] = 0xCC;
    payload[61] = 0x4C;
    payload[62] = index;
    payload[63] = index;
    writeUInt32(payload, 0xFFFFFFFF, 72);
    for (std::uint64_t block = 0; block < 8; ++block) {
        for (std::uint64_t step = 0; step <= 16; ++step) {
            payload[110 + 88 * block + 4 * step] = 0x63;
        }
    }
    payload[904] = 0x04;
    payload[909] = index;
    payload[1680] = 0x01;
    payload[1684] = 0xE8;
    payload[1685] = 0x03;
    return payload;
}

void assignCVFlag(std::uint32_t flag, std::uint64_t offset, Bytes& payload) {
    writeUInt32(payload, readUInt32(payload, offset) | flag, offset);
}

void writeCVGroup(Bytes& payload, std::uint64_t offset) {
    const std::uint8_t group[4] = {0x00, 0x00, 0x63, 0x00};
    std::copy(std::begin(group), std::end(group), payload.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Takes the CV assignments off; the words' other bits stay as they were.
void clearCVAssignments(Bytes& payload) {
    constexpr std::uint32_t assignmentBits = 0x0020 | 0x4000 | 0x8000;
    for (std::uint64_t offset : Layout::cvFlagOffsets) {
        writeUInt32(payload, readUInt32(payload, offset) & ~assignmentBits, offset);
    }
}

void applyCVAssignments(Bytes& payload) {
    clearCVAssignments(payload);
    assignCVFlag(0x4000, 76, payload);
    writeCVGroup(payload, 160);
    assignCVFlag(0x8000, 80, payload);
    writeCVGroup(payload, 252);
    assignCVFlag(0x0020, 84, payload);
    writeCVGroup(payload, 300);
}

void writeFilterType(Bytes& payload, FilterType filter, std::uint64_t offset) {
    payload[offset] = static_cast<std::uint8_t>((payload[offset] & 0xF0) | (storedValue(filter) & 0x0F));
}

// The options written into a payload, new or found in the file. The channel and the CV assignments
// are written from these settings every time: a chunk brought from a card, or left by an earlier
// export, would otherwise keep another channel's index and CV that the user has taken off.
void settle(Bytes& payload, const DeviceSettings& options, std::optional<std::int64_t> channel) {
    payload[24] = static_cast<std::uint8_t>(std::clamp<std::int64_t>(options.bits, 0, 255));
    writeFilterType(payload, options.filterType, 50);
    payload[54] = storedByte(options.rate);
    payload[55] = storedByte(options.rate);
    const std::uint8_t index = channelIndex(channel);
    payload[62] = index;
    payload[63] = index;
    payload[909] = index;
    if (options.appliesCV(channel)) {
        applyCVAssignments(payload);
    } else {
        clearCVAssignments(payload);
    }
}

Bytes busyChunk(const Bytes& payload) {
    Bytes chunk{'b', 'u', 's', 'y', 0, 0, 0, 0};
    writeUInt32(chunk, static_cast<std::uint32_t>(payload.size()), 4);
    chunk.insert(chunk.end(), payload.begin(), payload.end());
    return chunk;
}

// The RIFF size field cannot go below 0 or above 2^32 - 1; a wrapped value would
// describe a file of an absurd length.
void adjustRIFFSize(Bytes& bytes, std::int64_t change) {
    const std::int64_t adjusted = static_cast<std::int64_t>(readUInt32(bytes, 4)) + change;
    writeUInt32(bytes, static_cast<std::uint32_t>(std::clamp<std::int64_t>(adjusted, 0, 0xFFFFFFFF)), 4);
}

// Reads a source through its read-at function a block at a time, keeping the last few blocks: the
// chunk headers near one another (all of them, in most files, but the one after the data) cost one
// read, and the second walk over them none.
class HeaderReader {
public:
    HeaderReader(const ReadAtFunction& readAt, std::uint64_t length) : readAt_(readAt), length_(length) {}

    std::uint64_t length() const { return length_; }

    // Only within the source: offset + count <= length.
    void read(std::uint64_t offset, std::uint8_t* out, std::size_t count) {
        for (const Block& block : blocks_) {
            if (offset >= block.begin && offset + count <= block.begin + block.bytes.size()) {
                std::memcpy(out, block.bytes.data() + (offset - block.begin), count);
                return;
            }
        }
        Block& block = blocks_[next_];
        next_ = (next_ + 1) % blocks_.size();
        const std::uint64_t wanted = std::max<std::uint64_t>(count, blockSize);
        block.bytes.resize(static_cast<std::size_t>(std::min(wanted, length_ - offset)));
        block.begin = offset;
        readAt_(offset, block.bytes);
        std::memcpy(out, block.bytes.data(), count);
    }

    std::uint32_t uint32At(std::uint64_t offset) {
        std::uint8_t field[4];
        read(offset, field, sizeof field);
        return static_cast<std::uint32_t>(field[0]) | static_cast<std::uint32_t>(field[1]) << 8 |
               static_cast<std::uint32_t>(field[2]) << 16 | static_cast<std::uint32_t>(field[3]) << 24;
    }

private:
    static constexpr std::uint64_t blockSize = 4096;
    struct Block {
        std::uint64_t begin = 0;
        Bytes bytes;
    };

    const ReadAtFunction& readAt_;
    std::uint64_t length_;
    std::array<Block, 4> blocks_;
    std::size_t next_ = 0;
};

// `findChunk` over a source read through its headers.
WalkOutcome findChunk(HeaderReader& reader, std::string_view id, ChunkRanges& found,
                      std::uint64_t* walkEnd = nullptr) {
    const std::uint64_t length = reader.length();
    std::uint64_t offset = 12;
    while (offset + 8 <= length) {
        std::uint8_t header[8];
        reader.read(offset, header, sizeof header);
        const std::uint32_t size =
            static_cast<std::uint32_t>(header[4]) | static_cast<std::uint32_t>(header[5]) << 8 |
            static_cast<std::uint32_t>(header[6]) << 16 | static_cast<std::uint32_t>(header[7]) << 24;
        const std::uint64_t end = offset + 8 + size;
        if (end > length) {
            if (walkEnd != nullptr) {
                *walkEnd = offset;
            }
            return WalkOutcome::sizeRunsPastEnd;
        }
        if (std::memcmp(header, id.data(), 4) == 0) {
            found = {offset, end, offset + 8, size};
            return WalkOutcome::found;
        }
        offset = end + (size % 2);
    }
    if (walkEnd != nullptr) {
        *walkEnd = offset;
    }
    return WalkOutcome::endReached;
}

void addRange(std::vector<SplicePiece>& pieces, std::uint64_t begin, std::uint64_t end) {
    if (end > begin) {
        pieces.push_back({begin, end - begin, {}});
    }
}

void addBytes(std::vector<SplicePiece>& pieces, Bytes bytes) {
    if (!bytes.empty()) {
        pieces.push_back({0, 0, std::move(bytes)});
    }
}

// The RIFF size field moved by `change`, clamped as `adjustRIFFSize` clamps it.
Bytes adjustedRIFFSizeField(std::uint32_t size, std::int64_t change) {
    Bytes field(4);
    const std::int64_t adjusted = static_cast<std::int64_t>(size) + change;
    writeUInt32(field, static_cast<std::uint32_t>(std::clamp<std::int64_t>(adjusted, 0, 0xFFFFFFFF)), 0);
    return field;
}

// Reads every byte asked for, or fails: a source shorter than when it was opened changed under us.
ReadAtFunction readerOf(const platform::ReadableFile& source) {
    return [&source](std::uint64_t offset, std::span<std::uint8_t> bytes) {
        if (source.readAt(bytes, offset) != bytes.size()) {
            throw std::filesystem::filesystem_error("Unable to read the file", source.path(),
                                                    std::make_error_code(std::errc::io_error));
        }
    };
}

} // namespace

std::vector<SplicePiece> BusyChunkWriter::busyChunkSplice(const ReadAtFunction& readAt, std::uint64_t length,
                                                          const DeviceSettings& options,
                                                          std::optional<std::int64_t> channel) {
    HeaderReader reader(readAt, length);
    std::uint8_t head[12];
    if (length >= 12) {
        reader.read(0, head, sizeof head);
    }
    if (length < 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) {
        throw Error("Not a RIFF/WAVE file.");
    }
    const std::uint32_t riffSize = readUInt32(Bytes(head, head + 12), 4);

    ChunkRanges data{};
    switch (findChunk(reader, "data", data)) {
    case WalkOutcome::found:
        break;
    case WalkOutcome::endReached:
        throw Error("WAV data chunk not found.");
    case WalkOutcome::sizeRunsPastEnd:
        throw Error("Invalid WAV chunk size.");
    }

    std::uint64_t walkEnd = length;
    ChunkRanges found{};
    std::optional<ChunkRanges> busy;
    if (findChunk(reader, "busy", found, &walkEnd) == WalkOutcome::found) {
        busy = found;
    }
    const bool sameSize = busy && busy->size == Layout::payloadSize;
    Bytes payload;
    if (sameSize && reader.uint32At(busy->payloadBegin) == Layout::magic) {
        payload.resize(Layout::payloadSize);
        reader.read(busy->payloadBegin, payload.data(), payload.size());
    } else {
        payload = initializedBusyPayload(data.size, channel);
    }
    settle(payload, options, channel);

    std::vector<SplicePiece> pieces;
    if (sameSize) {
        addRange(pieces, 0, busy->payloadBegin);
        addBytes(pieces, std::move(payload));
        addRange(pieces, busy->chunkEnd, length);
        return pieces;
    }
    // Reserved whole first: besides sparing a copy, it keeps GCC 12 from a false -Warray-bounds.
    Bytes chunk;
    chunk.reserve(1 + 8 + payload.size());
    std::uint64_t removeBegin = 0;
    std::uint64_t removeEnd = 0;
    if (!busy) {
        // Where `updateBusyChunk` inserts: the walk's end, after the pad byte a last odd chunk lacks.
        if (walkEnd > length) {
            chunk.push_back(0);
        }
        removeBegin = removeEnd = std::min(walkEnd, length);
    } else {
        removeBegin = busy->chunkBegin;
        removeEnd = busy->chunkEnd;
        if (busy->size % 2 == 1 && removeEnd < length) {
            ++removeEnd;
        }
    }
    const std::uint8_t header[8] = {'b',
                                    'u',
                                    's',
                                    'y',
                                    static_cast<std::uint8_t>(Layout::payloadSize & 0xFF),
                                    static_cast<std::uint8_t>(Layout::payloadSize >> 8),
                                    0,
                                    0};
    chunk.insert(chunk.end(), std::begin(header), std::end(header));
    chunk.insert(chunk.end(), payload.begin(), payload.end());
    const std::int64_t change =
        static_cast<std::int64_t>(chunk.size()) - static_cast<std::int64_t>(removeEnd - removeBegin);
    addRange(pieces, 0, 4);
    addBytes(pieces, adjustedRIFFSizeField(riffSize, change));
    addRange(pieces, 8, removeBegin);
    addBytes(pieces, std::move(chunk));
    addRange(pieces, removeEnd, length);
    return pieces;
}

std::vector<std::uint8_t> BusyChunkWriter::splicedBytes(std::span<const std::uint8_t> source,
                                                        const std::vector<SplicePiece>& pieces) {
    Bytes bytes;
    for (const SplicePiece& piece : pieces) {
        if (!piece.bytes.empty()) {
            bytes.insert(bytes.end(), piece.bytes.begin(), piece.bytes.end());
        } else {
            const auto range = source.subspan(static_cast<std::size_t>(piece.sourceOffset),
                                              static_cast<std::size_t>(piece.length));
            bytes.insert(bytes.end(), range.begin(), range.end());
        }
    }
    return bytes;
}

void BusyChunkWriter::writeSplice(const std::vector<SplicePiece>& pieces,
                                  const platform::ReadableFile& source, platform::WritableFile& file) {
    // Short ranges (the header before the chunk, say) are read and written with the bytes beside
    // them in one write: a kernel copy costs more than the few bytes it moves.
    constexpr std::uint64_t shortRange = 4096;
    Bytes pending;
    std::uint64_t pendingAt = 0;
    std::uint64_t offset = 0;
    const auto flush = [&] {
        if (!pending.empty()) {
            file.writeAt(pending, pendingAt);
            pending.clear();
        }
    };
    for (const SplicePiece& piece : pieces) {
        if (piece.bytes.empty() && piece.length > shortRange) {
            flush();
            file.copyFrom(source, piece.sourceOffset, piece.length, offset);
            offset += piece.length;
            continue;
        }
        if (pending.empty()) {
            pendingAt = offset;
        }
        if (!piece.bytes.empty()) {
            pending.insert(pending.end(), piece.bytes.begin(), piece.bytes.end());
            offset += piece.bytes.size();
        } else {
            const std::size_t begin = pending.size();
            pending.resize(begin + static_cast<std::size_t>(piece.length));
            readerOf(source)(piece.sourceOffset, std::span(pending).subspan(begin));
            offset += piece.length;
        }
    }
    flush();
}

BusyChunkWriter::BusyChunkWriter(std::shared_ptr<const platform::FileManager> fileManager, unsigned workers)
    : fileManager_(fileManager ? std::move(fileManager) : platform::FileManager::system()),
      workers_(workers) {}

void BusyChunkWriter::apply(const DeviceSettings& options, const std::filesystem::path& file,
                            std::optional<std::int64_t> channel) const {
    const std::unique_ptr<platform::ReadableFile> source = fileManager_->openForReading(file);
    const std::vector<SplicePiece> pieces =
        busyChunkSplice(readerOf(*source), source->size(), options, channel);
    fileManager_->writeAtomically(
        file, [&](platform::WritableFile& replacement) { writeSplice(pieces, *source, replacement); },
        platform::Durability::normal);
}

void BusyChunkWriter::writeUpdatedCopy(const DeviceSettings& options, const platform::ReadableFile& source,
                                       const std::filesystem::path& file,
                                       std::optional<std::int64_t> channel) const {
    const std::vector<SplicePiece> pieces =
        busyChunkSplice(readerOf(source), source.size(), options, channel);
    const std::unique_ptr<platform::WritableFile> written = fileManager_->createFile(file);
    writeSplice(pieces, source, *written);
    written->setPermissions(source.permissions());
    written->close();
}

void BusyChunkWriter::writeUpdatedCopies(const DeviceSettings& options, const std::filesystem::path& from,
                                         const std::filesystem::path& to,
                                         const std::vector<std::filesystem::path>& files,
                                         const CancelToken& cancel) const {
    parallelFor(files.size(), workers_, cancel, [&](std::size_t i) {
        const std::filesystem::path& relative = files[i];
        const std::filesystem::path source = from / relative;
        std::string reason;
        try {
            const std::unique_ptr<platform::ReadableFile> opened = fileManager_->openForReading(source);
            writeUpdatedCopy(options, *opened, to / relative, channelNumber(source));
            return;
        } catch (const std::filesystem::filesystem_error& error) {
            reason = platform::failureReason(error.code());
        } catch (const Error& error) {
            reason = error.message();
        }
        if (reason.empty() || reason.back() != '.') {
            reason += '.';
        }
        throw Error("The device settings could not be written into " +
                    platform::text::validUTF8(relative.string()) + ": " + reason);
    });
}

std::int64_t BusyChunkWriter::applyToWAVsUnder(const DeviceSettings& options,
                                               const std::filesystem::path& folder,
                                               const CancelToken& cancel) const {
    std::vector<std::filesystem::path> files;
    // A folder named *.wav is handed on too: reading it fails with the platform's error.
    const auto visit = [&](const platform::WalkEntry& entry) {
        if (platform::text::lowercased(platform::pathExtension(entry.path)) != "wav") {
            return;
        }
        throwIfCancelled(cancel);
        files.push_back(entry.path);
    };
    try {
        fileManager_->walk(folder, platform::WalkOptions{.skipHidden = true}, visit);
    } catch (const std::filesystem::filesystem_error&) {
        // Only a failure of the walk itself is ignored: the files found before it are updated.
    }
    // Each file is its own atomic update, so they go in parallel; the error reported is that of
    // the first failing file in walk order, as one at a time.
    parallelFor(files.size(), workers_, cancel,
                [&](std::size_t i) { apply(options, files[i], channelNumber(files[i])); });
    return static_cast<std::int64_t>(files.size());
}

void BusyChunkWriter::updateBusyChunk(std::vector<std::uint8_t>& bytes, const DeviceSettings& options,
                                      std::optional<std::int64_t> channel) {
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        throw Error("Not a RIFF/WAVE file.");
    }
    const std::uint32_t dataSize = waveDataChunkSize(bytes);
    std::uint64_t walkEnd = bytes.size();
    const std::optional<ChunkRanges> busy = busyChunkRanges(bytes, walkEnd);

    const bool recognized =
        busy && busy->size == Layout::payloadSize && readUInt32(bytes, busy->payloadBegin) == Layout::magic;
    Bytes payload = recognized ? Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(busy->payloadBegin),
                                       bytes.begin() + static_cast<std::ptrdiff_t>(busy->chunkEnd))
                               : initializedBusyPayload(dataSize, channel);

    settle(payload, options, channel);

    if (busy && busy->size == Layout::payloadSize) {
        std::copy(payload.begin(), payload.end(),
                  bytes.begin() + static_cast<std::ptrdiff_t>(busy->payloadBegin));
        return;
    }

    const Bytes chunk = busyChunk(payload);
    if (!busy) {
        // The new chunk goes where the walk ended, so the device's walk and ours find it: at the
        // end of a well-formed file, after the pad byte a last odd chunk lacks, and before trailing
        // bytes or a chunk that runs past the end, which would hide anything after them.
        const bool padMissing = walkEnd > bytes.size();
        const auto position = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(walkEnd, bytes.size()));
        Bytes inserted;
        inserted.reserve(chunk.size() + 1);
        if (padMissing) {
            inserted.push_back(0);
        }
        inserted.insert(inserted.end(), chunk.begin(), chunk.end());
        // Once the room is reserved the insertion cannot fail, so the bytes change completely or not at all.
        bytes.reserve(bytes.size() + inserted.size());
        bytes.insert(bytes.begin() + position, inserted.begin(), inserted.end());
        adjustRIFFSize(bytes, static_cast<std::int64_t>(inserted.size()));
        return;
    }

    // Built aside and swapped in, so a failed allocation leaves the bytes as they were.
    const std::uint64_t removeBegin = busy->chunkBegin;
    std::uint64_t removeEnd = busy->chunkEnd;
    if (busy->size % 2 == 1 && removeEnd < bytes.size()) {
        ++removeEnd; // the pad byte goes with its chunk
    }
    Bytes updated;
    updated.reserve(bytes.size() - (removeEnd - removeBegin) + chunk.size());
    updated.insert(updated.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(removeBegin));
    updated.insert(updated.end(), chunk.begin(), chunk.end());
    updated.insert(updated.end(), bytes.begin() + static_cast<std::ptrdiff_t>(removeEnd), bytes.end());
    adjustRIFFSize(updated,
                   static_cast<std::int64_t>(updated.size()) - static_cast<std::int64_t>(bytes.size()));
    bytes.swap(updated);
}

std::optional<std::int64_t> BusyChunkWriter::channelNumber(const std::filesystem::path& file) {
    const std::optional<std::int64_t> number = signedDecimalInteger(file.parent_path().filename().string());
    if (number && *number >= 1 && *number <= 8) {
        return number;
    }
    return std::nullopt;
}

} // namespace kelpforge
