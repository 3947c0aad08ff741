// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Device/BusyChunkWriter.hpp"

#include "KelpforgeCore/Audio/RIFFReader.hpp"
#include "KelpforgeCore/Models.hpp"
#include "KelpforgeCore/ParallelFor.hpp"
#include "Platform/FileManager.hpp"
#include "Platform/Text.hpp"

#include <algorithm>
#include <charconv>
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

// Reads through a read-at function, which fills every byte asked for or throws.
class FunctionSource final : public riff::Source {
public:
    FunctionSource(const ReadAtFunction& readAt, std::uint64_t length) : readAt_(readAt), length_(length) {}

    std::uint64_t length() const override { return length_; }
    std::size_t readAt(std::uint64_t offset, std::span<std::uint8_t> out) const override {
        readAt_(offset, out);
        return out.size();
    }

private:
    const ReadAtFunction& readAt_;
    std::uint64_t length_;
};

// The first chunk named `id` after the RIFF header. Without a match, `walkEnd` is where the next
// chunk would have to start (one past the end when the last chunk lacks its pad byte), or the start
// of the chunk that runs past the end.
riff::Step findChunk(const riff::Source& source, std::string_view id, ChunkRanges& found,
                     std::uint64_t* walkEnd = nullptr) {
    riff::ChunkWalk walk(source);
    riff::Step step = walk.next();
    for (; step == riff::Step::found; step = walk.next()) {
        const riff::Chunk& chunk = walk.chunk();
        if (chunk.is(id)) {
            found = {chunk.offset, chunk.end(), chunk.bodyOffset(), chunk.size};
            return step;
        }
    }
    if (walkEnd != nullptr) {
        *walkEnd = walk.offset();
    }
    return step;
}

// The data chunk's size; fails where the device's walk would.
std::uint32_t waveDataChunkSize(const riff::Source& source) {
    ChunkRanges data{};
    switch (findChunk(source, "data", data)) {
    case riff::Step::found:
        return data.size;
    case riff::Step::endReached:
        throw Error("WAV data chunk not found.");
    case riff::Step::runsPastEnd:
        break;
    }
    throw Error("Invalid WAV chunk size.");
}

std::optional<ChunkRanges> busyChunkRanges(const riff::Source& source, std::uint64_t& walkEnd) {
    ChunkRanges busy{};
    if (findChunk(source, "busy", busy, &walkEnd) == riff::Step::found) {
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
    riff::writeLittleEndian32(payload.data(), Layout::magic);
    for (std::uint64_t offset : Layout::dataSizeOffsets) {
        riff::writeLittleEndian32(payload.data() + offset, dataChunkSize);
    }
    payload[43] = 0x04;
    payload[48] = 0x01;
    payload[58] = 0xEE;
    payload[59] = 0x7F;
    payload[60] = 0xCC;
    payload[61] = 0x4C;
    payload[62] = index;
    payload[63] = index;
    riff::writeLittleEndian32(payload.data() + 72, 0xFFFFFFFF);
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
    riff::writeLittleEndian32(payload.data() + offset, riff::littleEndian32(payload.data() + offset) | flag);
}

void writeCVGroup(Bytes& payload, std::uint64_t offset) {
    const std::uint8_t group[4] = {0x00, 0x00, 0x63, 0x00};
    std::copy(std::begin(group), std::end(group), payload.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Takes the CV assignments off; the words' other bits stay as they were.
void clearCVAssignments(Bytes& payload) {
    constexpr std::uint32_t assignmentBits = 0x0020 | 0x4000 | 0x8000;
    for (std::uint64_t offset : Layout::cvFlagOffsets) {
        riff::writeLittleEndian32(payload.data() + offset,
                                  riff::littleEndian32(payload.data() + offset) & ~assignmentBits);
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
    riff::writeLittleEndian32(chunk.data() + 4, static_cast<std::uint32_t>(payload.size()));
    chunk.insert(chunk.end(), payload.begin(), payload.end());
    return chunk;
}

// The RIFF size field cannot go below 0 or above 2^32 - 1; a wrapped value would
// describe a file of an absurd length.
void adjustRIFFSize(Bytes& bytes, std::int64_t change) {
    const std::int64_t adjusted = static_cast<std::int64_t>(riff::littleEndian32(bytes.data() + 4)) + change;
    riff::writeLittleEndian32(bytes.data() + 4,
                              static_cast<std::uint32_t>(std::clamp<std::int64_t>(adjusted, 0, 0xFFFFFFFF)));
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
    riff::writeLittleEndian32(field.data(),
                              static_cast<std::uint32_t>(std::clamp<std::int64_t>(adjusted, 0, 0xFFFFFFFF)));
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
    const FunctionSource file(readAt, length);
    const riff::CachedSource reader(file);
    std::uint8_t head[12];
    if (length >= 12) {
        reader.readAt(0, head);
    }
    if (length < 12 || !riff::isID(head, "RIFF") || !riff::isID(head + 8, "WAVE")) {
        throw Error("Not a RIFF/WAVE file.");
    }
    const std::uint32_t riffSize = riff::littleEndian32(head + 4);
    const std::uint32_t dataSize = waveDataChunkSize(reader);

    std::uint64_t walkEnd = length;
    const std::optional<ChunkRanges> busy = busyChunkRanges(reader, walkEnd);
    const bool sameSize = busy && busy->size == Layout::payloadSize;
    std::uint8_t magic[4] = {};
    if (sameSize) {
        reader.readAt(busy->payloadBegin, magic);
    }
    Bytes payload;
    if (sameSize && riff::littleEndian32(magic) == Layout::magic) {
        payload.resize(Layout::payloadSize);
        reader.readAt(busy->payloadBegin, payload);
    } else {
        payload = initializedBusyPayload(dataSize, channel);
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
    if (bytes.size() < 12 || !riff::isID(bytes.data(), "RIFF") || !riff::isID(bytes.data() + 8, "WAVE")) {
        throw Error("Not a RIFF/WAVE file.");
    }
    const riff::MemorySource source(bytes);
    const std::uint32_t dataSize = waveDataChunkSize(source);
    std::uint64_t walkEnd = bytes.size();
    const std::optional<ChunkRanges> busy = busyChunkRanges(source, walkEnd);

    const bool recognized = busy && busy->size == Layout::payloadSize &&
                            riff::littleEndian32(bytes.data() + busy->payloadBegin) == Layout::magic;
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
