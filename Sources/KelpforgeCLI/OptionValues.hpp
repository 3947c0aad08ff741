// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeCore/Banks/BankEditing.hpp"
#include "KelpforgeCore/Device/DeviceSettings.hpp"
#include "KelpforgeCore/Models.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Reading the values of the command line's options, each into what the commands use.
namespace kelpforge::cli {

// Plain decimal digits only: no sign, no spaces, nothing after the number.
template <typename Integer> std::optional<Integer> parseDecimal(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    Integer value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// "2,5" to {2, 5}; none when an entry is empty, not a number or outside 1...8. Numbers are read
// as channel folders and documents write them.
std::optional<std::set<std::int64_t>> parseChannelList(std::string_view text);
// "3,17" to {3, 17}: bank numbers from 1, read as channel numbers are. Whether the document has
// them is known only once it is read.
std::optional<std::set<std::int64_t>> parseBankList(std::string_view text);
// "3:1,17:6" to the placements bank 3 channel 1 and bank 17 channel 6.
std::optional<std::vector<Placement>> parsePlacementList(std::string_view text);

// The short names the device's own display uses, as the window shows them, in any letter case.
std::optional<FilterType> parseFilter(std::string_view text);
// Decimal only: CLI11's own integer reading would take "010" as octal 8.
std::optional<std::int64_t> parseBits(std::string_view text);
std::optional<PlaybackRate> parseRate(std::string_view text);

// A CLI11 check from a parser: the value is accepted exactly when it parses.
template <typename Parse> CLI::Validator parsingCheck(Parse parse, std::string expected) {
    return CLI::Validator(
        [parse, expected](std::string& value) -> std::string {
            return parse(value) ? std::string() : value + " is not " + expected;
        },
        std::string());
}

} // namespace kelpforge::cli
