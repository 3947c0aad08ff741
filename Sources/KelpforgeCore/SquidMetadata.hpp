// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeCore/Cancellation.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

namespace kelpforge::platform {
class FileManager;
class ReadableFile;
class WritableFile;
} // namespace kelpforge::platform

namespace kelpforge {

enum class SquidPlaybackRate { rate4, rate6, rate7, rate9, rate11, rate14, rate22, rate44 };
inline constexpr std::array allSquidPlaybackRates{
    SquidPlaybackRate::rate4,  SquidPlaybackRate::rate6,  SquidPlaybackRate::rate7,  SquidPlaybackRate::rate9,
    SquidPlaybackRate::rate11, SquidPlaybackRate::rate14, SquidPlaybackRate::rate22, SquidPlaybackRate::rate44};
std::int64_t rawValue(SquidPlaybackRate rate);
std::string_view displayName(SquidPlaybackRate rate);
// The byte the device chunk holds: 7 for rate4 down to 0 for rate44.
std::uint8_t storedByte(SquidPlaybackRate rate);
std::optional<SquidPlaybackRate> squidPlaybackRateFromRawValue(std::int64_t raw);

enum class SquidFilterType { off, lowPass, bandPass, notch, highPass };
inline constexpr std::array allSquidFilterTypes{SquidFilterType::off, SquidFilterType::lowPass,
                                                SquidFilterType::bandPass, SquidFilterType::notch,
                                                SquidFilterType::highPass};
std::int64_t rawValue(SquidFilterType filter);
std::string_view displayName(SquidFilterType filter);
std::optional<SquidFilterType> squidFilterTypeFromRawValue(std::int64_t raw);

// The device settings written into every WAV of an export.
struct SquidMetadataOptions {
    std::int64_t bits = 16;
    SquidPlaybackRate rate = SquidPlaybackRate::rate44;
    SquidFilterType filterType = SquidFilterType::off;
    bool cvAssignmentsEnabled = false;
    std::set<std::int64_t> cvAssignedChannels;

    SquidMetadataOptions() = default;
    // Clamps bits into 1...16 and drops channels outside 1...8.
    SquidMetadataOptions(std::int64_t bits, SquidPlaybackRate rate, SquidFilterType filterType,
                         bool cvAssignmentsEnabled, std::set<std::int64_t> cvAssignedChannels);

    bool appliesCV(std::optional<std::int64_t> channel) const;

    bool operator==(const SquidMetadataOptions&) const = default;
};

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
class SquidWAVMetadataWriter {
public:
    // Uses the process-wide file manager when none is given. `applyToWAVsUnder` updates files on
    // `workers` threads (all cores when 0).
    explicit SquidWAVMetadataWriter(std::shared_ptr<const platform::FileManager> fileManager = nullptr,
                                    unsigned workers = 0);

    // Updates the file's chunk atomically (a temporary file beside it, renamed over it): its
    // ranges are copied and only its chunk headers are read. On failure the file is unchanged.
    void apply(const SquidMetadataOptions& options, const std::filesystem::path& file,
               std::optional<std::int64_t> channel) const;

    // Updates every non-hidden *.wav below the folder; returns how many. Stops with CancelledError
    // between two files once `cancel` asks for it. A failure is the first failing file's in walk
    // order; files after it may have been updated too.
    std::int64_t applyToWAVsUnder(const SquidMetadataOptions& options, const std::filesystem::path& folder,
                                  const CancelToken& cancel = {}) const;

    // Writes each of `files` (relative to `from`) with its chunk updated as a new file at the same place
    // below `to`, on `workers` threads, the channel taken from its folder: the bytes `apply` gives it.
    // Stops with CancelledError between two files once `cancel` asks for it. A failure is the first
    // failing file's in the given order, named by its relative path.
    void writeUpdatedCopies(const SquidMetadataOptions& options, const std::filesystem::path& from,
                            const std::filesystem::path& to, const std::vector<std::filesystem::path>& files,
                            const CancelToken& cancel = {}) const;

    // Writes the file at `source` with its chunk updated as the new file `file` with the source's
    // permissions, in one pass: no temporary file, nothing read back.
    void writeUpdatedCopy(const SquidMetadataOptions& options, const platform::ReadableFile& source,
                          const std::filesystem::path& file, std::optional<std::int64_t> channel) const;

    // What `updateBusyChunk` makes of a source of `length` bytes, as pieces in order, reading only
    // chunk headers and an existing chunk through `readAt`. Fails exactly where it fails.
    static std::vector<SplicePiece> busyChunkSplice(const ReadAtFunction& readAt, std::uint64_t length,
                                                    const SquidMetadataOptions& options,
                                                    std::optional<std::int64_t> channel);

    // The bytes the pieces describe over `source`.
    static std::vector<std::uint8_t> splicedBytes(std::span<const std::uint8_t> source,
                                                  const std::vector<SplicePiece>& pieces);

    // Writes the pieces over `source` into `file` from its start.
    static void writeSplice(const std::vector<SplicePiece>& pieces, const platform::ReadableFile& source,
                            platform::WritableFile& file);

    // The byte transformation behind `apply`. On failure `bytes` is unchanged.
    static void updateBusyChunk(std::vector<std::uint8_t>& bytes, const SquidMetadataOptions& options,
                                std::optional<std::int64_t> channel);

    // 1...8 for a folder named with a decimal number in that range ("3", "+3", "03"; not "+-3").
    static std::optional<std::int64_t> channelNumber(const std::filesystem::path& file);

private:
    std::shared_ptr<const platform::FileManager> fileManager_;
    unsigned workers_ = 0;
};

} // namespace kelpforge
