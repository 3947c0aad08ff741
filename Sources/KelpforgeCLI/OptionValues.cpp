// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCLI/OptionValues.hpp"

#include <limits>
#include <utility>

namespace kelpforge::cli {
namespace {

// Turns the text of command-line options into numbers, sets, placements and enum values, with
// nullopt for text that does not parse as a whole. The list parsers share one path: forEachEntry
// splits at commas, numberWithin trims and range-checks a number, and a single refused entry
// discards the entire list. These parsers serve both as checks while the command line is read and
// as readers of the accepted text afterwards, so the two cannot disagree about what is valid.
std::string asciiLowercased(std::string_view text) {
    std::string result(text);
    // Only A to Z are shifted, whatever the locale, so the bytes of multi-byte UTF-8 characters
    // pass through unchanged.
    std::transform(result.begin(), result.end(), result.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    });
    return result;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// A bank or channel number with blanks around it allowed; none outside lowest...highest.
std::optional<std::int64_t> numberWithin(std::string_view text, std::int64_t lowest, std::int64_t highest) {
    const auto number = signedDecimalInteger(trimmed(text));
    // The test for a number comes first, so the range is not compared against an empty optional.
    return number && *number >= lowest && *number <= highest ? number : std::nullopt;
}

constexpr std::int64_t firstChannel = 1;
constexpr std::int64_t lastChannel = 8;
constexpr std::int64_t firstBank = 1;
constexpr std::int64_t noLastBank = std::numeric_limits<std::int64_t>::max();

// Hands `take` each entry of a comma-separated list, in order; false as soon as it refuses one.
template <typename Take> bool forEachEntry(std::string_view text, Take take) {
    while (true) {
        // Without a comma the rest of the text is the last entry. An empty text is therefore one
        // empty entry, and "2," gives "2" and then an empty one.
        const auto comma = text.find(',');
        if (!take(text.substr(0, comma))) {
            return false;
        }
        if (comma == std::string_view::npos) {
            return true;
        }
        text.remove_prefix(comma + 1);
    }
}

std::optional<std::set<std::int64_t>> parseNumberList(std::string_view text, std::int64_t lowest,
                                                      std::int64_t highest) {
    std::set<std::int64_t> numbers;
    const bool read = forEachEntry(text, [&](std::string_view entry) {
        const auto number = numberWithin(entry, lowest, highest);
        if (number) {
            // A repeated number collapses in the set: "2,5,2" gives {2, 5}.
            numbers.insert(*number);
        }
        return number.has_value();
    });
    return read ? std::optional(std::move(numbers)) : std::nullopt;
}

} // namespace

std::optional<std::set<std::int64_t>> parseChannelList(std::string_view text) {
    return parseNumberList(text, firstChannel, lastChannel);
}

std::optional<std::set<std::int64_t>> parseBankList(std::string_view text) {
    return parseNumberList(text, firstBank, noLastBank);
}

std::optional<std::vector<Placement>> parsePlacementList(std::string_view text) {
    std::vector<Placement> placements;
    const bool read = forEachEntry(text, [&](std::string_view entry) {
        const auto colon = entry.find(':');
        if (colon == std::string_view::npos) {
            return false;
        }
        // Both halves go through the same trimming as list numbers, so "3 : 1" reads as bank 3,
        // channel 1.
        const auto bank = numberWithin(entry.substr(0, colon), firstBank, noLastBank);
        const auto channel = numberWithin(entry.substr(colon + 1), firstChannel, lastChannel);
        if (!bank || !channel) {
            return false;
        }
        // Unlike the number lists, placements keep their order and any repeats.
        placements.push_back({*bank, *channel});
        return true;
    });
    return read ? std::optional(std::move(placements)) : std::nullopt;
}

std::optional<FilterType> parseFilter(std::string_view text) {
    const std::string lowered = asciiLowercased(text);
    for (const FilterType filter : allFilterTypes) {
        // Both sides are lowercased, so the match does not depend on how the display name is
        // written.
        if (asciiLowercased(displayName(filter)) == lowered) {
            return filter;
        }
    }
    return std::nullopt;
}

std::optional<std::int64_t> parseBits(std::string_view text) {
    const auto bits = parseDecimal<std::int64_t>(text);
    // With digits only and base 10, "016" gives 16, while "0", "17" and " 16" are refused.
    return bits && *bits >= 1 && *bits <= 16 ? bits : std::nullopt;
}

std::optional<PlaybackRate> parseRate(std::string_view text) {
    const auto raw = parseDecimal<std::int64_t>(text);
    // A well-formed number can still give nullopt here, when it stands for no playback rate.
    return raw ? playbackRateFromStoredValue(*raw) : std::nullopt;
}

} // namespace kelpforge::cli
