// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

namespace kelpforge {

// Defines the playback rates, the filter types and the settings value that carries one of each
// together with bit depth and CV assignments. Two arrays list the enumerators so that code can
// walk them, and the conversion functions rely on those arrays. A new enumerator therefore has to
// be added to its array as well as to the switches behind these functions.
enum class PlaybackRate { rate4, rate6, rate7, rate9, rate11, rate14, rate22, rate44 };
inline constexpr std::array allPlaybackRates{PlaybackRate::rate4,  PlaybackRate::rate6,  PlaybackRate::rate7,
                                             PlaybackRate::rate9,  PlaybackRate::rate11, PlaybackRate::rate14,
                                             PlaybackRate::rate22, PlaybackRate::rate44};
std::int64_t storedValue(PlaybackRate rate);
std::string_view displayName(PlaybackRate rate);
// The byte the device chunk holds: 7 for rate4 down to 0 for rate44.
std::uint8_t storedByte(PlaybackRate rate);
std::optional<PlaybackRate> playbackRateFromStoredValue(std::int64_t raw);

// No explicit values are given, so the numbers run from 0 in this order and serve directly as the
// stored values.
enum class FilterType { off, lowPass, bandPass, notch, highPass };
inline constexpr std::array allFilterTypes{FilterType::off, FilterType::lowPass, FilterType::bandPass,
                                           FilterType::notch, FilterType::highPass};
std::int64_t storedValue(FilterType filter);
std::string_view displayName(FilterType filter);
std::optional<FilterType> filterTypeFromStoredValue(std::int64_t raw);

// The device settings written into every WAV of an export.
struct DeviceSettings {
    // The range 1...16 is enforced by the constructor with arguments; a later assignment to the
    // field is not clamped.
    std::int64_t bits = 16;
    PlaybackRate rate = PlaybackRate::rate44;
    FilterType filterType = FilterType::off;
    bool cvAssignmentsEnabled = false;
    std::set<std::int64_t> cvAssignedChannels;

    DeviceSettings() = default;
    // Clamps bits into 1...16 and drops channels outside 1...8.
    DeviceSettings(std::int64_t bits, PlaybackRate rate, FilterType filterType, bool cvAssignmentsEnabled,
                   std::set<std::int64_t> cvAssignedChannels);

    // True only when assignments are enabled, a channel is given and that channel is in the set.
    bool appliesCV(std::optional<std::int64_t> channel) const;

    bool operator==(const DeviceSettings&) const = default;
};

} // namespace kelpforge
