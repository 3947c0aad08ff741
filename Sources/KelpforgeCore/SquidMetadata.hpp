// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeCore/Cancellation.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace kelpforge::platform {
class FileManager;
}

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

// Writes the device's "busy" chunk into RIFF/WAVE files.
class SquidWAVMetadataWriter {
public:
    // Uses the process-wide file manager when none is given. `applyToWAVsUnder` updates files on
    // `workers` threads (all cores when 0).
    explicit SquidWAVMetadataWriter(std::shared_ptr<const platform::FileManager> fileManager = nullptr,
                                    unsigned workers = 0);

    // Reads the whole file, updates its chunk, writes it back atomically.
    void apply(const SquidMetadataOptions& options, const std::filesystem::path& file,
               std::optional<std::int64_t> channel) const;

    // Writes `bytes` with the chunk updated as a new file with `permissions`: what `apply` leaves
    // after the bytes were copied there, in one write.
    void writeNew(const SquidMetadataOptions& options, std::vector<std::uint8_t> bytes,
                  std::filesystem::perms permissions, const std::filesystem::path& file,
                  std::optional<std::int64_t> channel) const;

    // Updates every non-hidden *.wav below the folder; returns how many. Stops with CancelledError
    // between two files once `cancel` asks for it. A failure is the first failing file's in walk
    // order; files after it may have been updated too.
    std::int64_t applyToWAVsUnder(const SquidMetadataOptions& options, const std::filesystem::path& folder,
                                  const CancelToken& cancel = {}) const;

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
