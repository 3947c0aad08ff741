// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeCore/Cancellation.hpp"
#include "KelpforgeCore/Device/DeviceSettings.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace kelpforge::platform {
class FileManager;
class ReadableFile;
class WritableFile;
} // namespace kelpforge::platform

namespace kelpforge {

// One piece of a file written as a splice: a range of the source file, or bytes of its own.
struct SplicePiece {
    std::uint64_t sourceOffset = 0;
    std::uint64_t length = 0;        // of the source range; unused when `bytes` is not empty
    std::vector<std::uint8_t> bytes; // written as they are when not empty

    bool operator==(const SplicePiece&) const = default;
};

// Fills `bytes` from `offset` of the source, every byte of it, or throws.
using ReadAtFunction = std::function<void(std::uint64_t offset, std::span<std::uint8_t> bytes)>;

// Writes the device's "busy" chunk into RIFF/WAVE files. A chunk the file already holds keeps what
// the device wrote there, except the settings, the channel index and the CV assignments, which are
// written from the options and the channel given every time.
class BusyChunkWriter {
public:
    // Uses the process-wide file manager when none is given. `applyToWAVsUnder` updates files on
    // `workers` threads (all cores when 0).
    explicit BusyChunkWriter(std::shared_ptr<const platform::FileManager> fileManager = nullptr,
                             unsigned workers = 0);

    // Updates the file's chunk atomically (a temporary file beside it, renamed over it): its
    // ranges are copied and only its chunk headers are read. On failure the file is unchanged.
    void apply(const DeviceSettings& options, const std::filesystem::path& file,
               std::optional<std::int64_t> channel) const;

    // Updates every non-hidden *.wav below the folder; returns how many. Stops with CancelledError
    // between two files once `cancel` asks for it. A failure is the first failing file's in walk
    // order; files after it may have been updated too.
    std::int64_t applyToWAVsUnder(const DeviceSettings& options, const std::filesystem::path& folder,
                                  const CancelToken& cancel = {}) const;

    // Writes each of `files` (relative to `from`) with its chunk updated as a new file at the same place
    // below `to`, on `workers` threads, the channel taken from its folder: the bytes `apply` gives it.
    // Stops with CancelledError between two files once `cancel` asks for it. A failure is the first
    // failing file's in the given order, named by its relative path.
    void writeUpdatedCopies(const DeviceSettings& options, const std::filesystem::path& from,
                            const std::filesystem::path& to, const std::vector<std::filesystem::path>& files,
                            const CancelToken& cancel = {}) const;

    // Writes the file at `source` with its chunk updated as the new file `file` with the source's
    // permissions, in one pass: no temporary file, nothing read back.
    void writeUpdatedCopy(const DeviceSettings& options, const platform::ReadableFile& source,
                          const std::filesystem::path& file, std::optional<std::int64_t> channel) const;

    // What `updateBusyChunk` makes of a source of `length` bytes, as pieces in order, reading only
    // chunk headers and an existing chunk through `readAt`. Fails exactly where it fails.
    static std::vector<SplicePiece> busyChunkSplice(const ReadAtFunction& readAt, std::uint64_t length,
                                                    const DeviceSettings& options,
                                                    std::optional<std::int64_t> channel);

    // The bytes the pieces describe over `source`.
    static std::vector<std::uint8_t> splicedBytes(std::span<const std::uint8_t> source,
                                                  const std::vector<SplicePiece>& pieces);

    // Writes the pieces over `source` into `file` from its start.
    static void writeSplice(const std::vector<SplicePiece>& pieces, const platform::ReadableFile& source,
                            platform::WritableFile& file);

    // The byte transformation behind `apply`. On failure `bytes` is unchanged.
    static void updateBusyChunk(std::vector<std::uint8_t>& bytes, const DeviceSettings& options,
                                std::optional<std::int64_t> channel);

    // 1...8 for a folder named with a decimal number in that range ("3", "+3", "03"; not "+-3").
    static std::optional<std::int64_t> channelNumber(const std::filesystem::path& file);

private:
    std::shared_ptr<const platform::FileManager> fileManager_;
    unsigned workers_ = 0;
};

} // namespace kelpforge
