// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Device/DeviceSettings.hpp"

#include <algorithm>
#include <utility>

namespace kelpforge {

// Turns playback rates and filter types into the numbers and labels used for them and back, and
// builds settings whose values are in range. The reverse lookups go through the header's arrays
// and compare against the forward conversion, so the two directions cannot drift apart. A raw
// number without a match comes back as nullopt, which leaves the choice of a default to the
// caller.
std::int64_t storedValue(PlaybackRate rate) {
    switch (rate) {
    case PlaybackRate::rate4:
        return 4;
    case PlaybackRate::rate6:
        return 6;
    case PlaybackRate::rate7:
        return 7;
    case PlaybackRate::rate9:
        return 9;
    case PlaybackRate::rate11:
        return 11;
    case PlaybackRate::rate14:
        return 14;
    case PlaybackRate::rate22:
        return 22;
    case PlaybackRate::rate44:
        return 44;
    }
    // Reached only by a value outside the enumerators; it falls back to the same rate a default
    // DeviceSettings has.
    return 44;
}

std::string_view displayName(PlaybackRate rate) {
    switch (rate) {
    case PlaybackRate::rate4:
        return "4";
    case PlaybackRate::rate6:
        return "6";
    case PlaybackRate::rate7:
        return "7";
    case PlaybackRate::rate9:
        return "9";
    case PlaybackRate::rate11:
        return "11";
    case PlaybackRate::rate14:
        return "14";
    case PlaybackRate::rate22:
        return "22";
    case PlaybackRate::rate44:
        return "44";
    }
    return "44";
}

std::uint8_t storedByte(PlaybackRate rate) {
    // The byte is the position counted from the end of the array, so the array's order is part of
    // the format: rate11 sits at position 4 and gives 7 - 4 = 3.
    const auto position =
        std::find(allPlaybackRates.begin(), allPlaybackRates.end(), rate) - allPlaybackRates.begin();
    return static_cast<std::uint8_t>(7 - position);
}

std::optional<PlaybackRate> playbackRateFromStoredValue(std::int64_t raw) {
    for (PlaybackRate rate : allPlaybackRates) {
        if (storedValue(rate) == raw) {
            return rate;
        }
    }
    return std::nullopt;
}

// The enumerator's own position is the number, off being 0 and highPass 4, so reordering the enum
// would change what existing numbers mean.
std::int64_t storedValue(FilterType filter) {
    return static_cast<std::int64_t>(filter);
}

std::string_view displayName(FilterType filter) {
    switch (filter) {
    case FilterType::off:
        return "Off";
    case FilterType::lowPass:
        return "LP";
    case FilterType::bandPass:
        return "BP";
    case FilterType::notch:
        return "NT";
    case FilterType::highPass:
        return "HP";
    }
    return "Off";
}

std::optional<FilterType> filterTypeFromStoredValue(std::int64_t raw) {
    for (FilterType filter : allFilterTypes) {
        if (storedValue(filter) == raw) {
            return filter;
        }
    }
    return std::nullopt;
}

DeviceSettings::DeviceSettings(std::int64_t requestedBits, PlaybackRate playbackRate, FilterType filter,
                               bool cvEnabled, std::set<std::int64_t> cvChannels)
    : bits(std::clamp<std::int64_t>(requestedBits, 1, 16)), rate(playbackRate), filterType(filter),
      cvAssignmentsEnabled(cvEnabled), cvAssignedChannels(std::move(cvChannels)) {
    // Runs after the set has been moved into the member, so it filters the member and not the
    // emptied parameter: {0, 3, 9} becomes {3}.
    std::erase_if(this->cvAssignedChannels, [](std::int64_t channel) { return channel < 1 || channel > 8; });
}

// A file without a channel gets no CV, whatever the set holds; the has_value test must precede the
// dereference.
bool DeviceSettings::appliesCV(std::optional<std::int64_t> channel) const {
    return cvAssignmentsEnabled && channel.has_value() && cvAssignedChannels.contains(*channel);
}

} // namespace kelpforge
