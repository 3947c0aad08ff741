// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Models.hpp"

#include "Platform/Text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>

namespace kelpforge {

namespace {

// Backs the core model types with fixed lookup tables, built-in templates, bucket access and
// counting, bank naming, error construction and integer parsing. Modes and roles are turned into
// text by using the enum value as a table index, and read back from text by searching the same
// table. Code that needs the samples of a role goes through one switch in RoleBuckets, on which
// the per-role counts also rest. The templates are built once on first use and handed out by
// reference.
struct ModeInfo {
    GenerationMode mode;
    std::string_view raw;
    std::string_view display;
};
// The rows must stay in the order of the GenerationMode enumerators, because the name lookups
// index by the enum value: loops has value 1 and so reads the second row. A new mode needs its row
// at the matching position.
constexpr std::array modeInfo{ModeInfo{GenerationMode::drums, "drums", "Drums"},
                              ModeInfo{GenerationMode::loops, "loops", "Loops"},
                              ModeInfo{GenerationMode::stabs, "stabs", "Stabs"}};

struct RoleInfo {
    ChannelRole role;
    std::string_view raw;
    std::string_view display;
};
// Same rule as for the modes: row order must equal the ChannelRole enumerator order. Swapping two
// rows would still compile, but would give both roles the wrong names.
constexpr std::array roleInfo{
    RoleInfo{ChannelRole::kick, "kick", "Kick"},        RoleInfo{ChannelRole::closedHat, "closedHat", "Closed Hat"},
    RoleInfo{ChannelRole::openHat, "openHat", "Open Hat"}, RoleInfo{ChannelRole::snare, "snare", "Snare"},
    RoleInfo{ChannelRole::clap, "clap", "Clap"},        RoleInfo{ChannelRole::perc, "perc", "Perc"},
    RoleInfo{ChannelRole::loop, "loop", "Loop"},        RoleInfo{ChannelRole::stab, "stab", "Stab"}};

// Gives channels 1 to 8 the same role and numbers the labels to match, so the word "Loop" yields
// "Loop 1" on channel 1 up to "Loop 8" on channel 8.
GenerationTemplate uniformTemplate(std::string name, ChannelRole role, const std::string& word) {
    GenerationTemplate result{std::move(name), {}};
    for (std::int64_t channel = 1; channel <= 8; ++channel) {
        result.slots.push_back({channel, role, word + " " + std::to_string(channel)});
    }
    return result;
}

} // namespace

std::string_view storedName(GenerationMode mode) {
    return modeInfo[static_cast<std::size_t>(mode)].raw;
}
std::string_view displayName(GenerationMode mode) { return modeInfo[static_cast<std::size_t>(mode)].display; }
std::optional<GenerationMode> generationModeFromStoredName(std::string_view raw) {
    for (const auto& info : modeInfo) {
        if (info.raw == raw) {
            return info.mode;
        }
    }
    return std::nullopt;
}

std::string_view storedName(ChannelRole role) {
    return roleInfo[static_cast<std::size_t>(role)].raw;
}
std::string_view displayName(ChannelRole role) { return roleInfo[static_cast<std::size_t>(role)].display; }
// The comparison is exact, so "closedHat" gives a role while the display form "Closed Hat" gives
// nullopt.
std::optional<ChannelRole> channelRoleFromStoredName(std::string_view raw) {
    for (const auto& info : roleInfo) {
        if (info.raw == raw) {
            return info.role;
        }
    }
    return std::nullopt;
}

const GenerationTemplate& GenerationTemplate::drums() {
    // A function-local static is built once, on the first call, even when threads race to it, and
    // the returned reference stays valid until program exit.
    static const GenerationTemplate value{"Squid V1",
                                          {{1, ChannelRole::kick, "Kick"},
                                           {2, ChannelRole::clap, "Clap"},
                                           {3, ChannelRole::closedHat, "Closed Hat"},
                                           {4, ChannelRole::openHat, "Open Hat"},
                                           {5, ChannelRole::snare, "Snare"},
                                           {6, ChannelRole::perc, "Perc 1"},
                                           {7, ChannelRole::perc, "Perc 2"},
                                           {8, ChannelRole::perc, "Perc 3"}}};
    return value;
}

const GenerationTemplate& GenerationTemplate::loops() {
    static const GenerationTemplate value = uniformTemplate("Squid Loops V1", ChannelRole::loop, "Loop");
    return value;
}

const GenerationTemplate& GenerationTemplate::stabs() {
    static const GenerationTemplate value = uniformTemplate("Squid Stabs V1", ChannelRole::stab, "Stab");
    return value;
}

const GenerationTemplate& generationTemplate(GenerationMode mode) {
    switch (mode) {
    case GenerationMode::drums:
        return GenerationTemplate::drums();
    case GenerationMode::loops:
        return GenerationTemplate::loops();
    case GenerationMode::stabs:
        return GenerationTemplate::stabs();
    }
    // Reached only with a value outside the enumerators, for instance one cast from an integer.
    return GenerationTemplate::drums();
}

const std::vector<SampleCandidate>& RoleBuckets::samples(ChannelRole role) const {
    // Both overloads share one switch this way. The non-const overload must therefore only select
    // a member and never modify one, since the object behind this call may really be const.
    return const_cast<RoleBuckets*>(this)->samples(role);
}

std::vector<SampleCandidate>& RoleBuckets::samples(ChannelRole role) {
    switch (role) {
    case ChannelRole::kick:
        return kick;
    case ChannelRole::closedHat:
        return closedHat;
    case ChannelRole::openHat:
        return openHat;
    case ChannelRole::snare:
        return snare;
    case ChannelRole::clap:
        return clap;
    case ChannelRole::perc:
        return perc;
    case ChannelRole::loop:
        return loop;
    case ChannelRole::stab:
        return stab;
    }
    return kick;
}

std::map<ChannelRole, std::int64_t> RoleBuckets::countsByRole() const {
    std::map<ChannelRole, std::int64_t> counts;
    for (ChannelRole role : allChannelRoles) {
        // Assigning for each role, even when its bucket is empty, is what puts the zero counts in
        // the map.
        counts[role] = static_cast<std::int64_t>(samples(role).size());
    }
    return counts;
}

std::map<ChannelRole, std::int64_t> ScanReport::soundSortedCountsByRole() const {
    std::map<ChannelRole, std::int64_t> counts;
    for (ChannelRole role : allChannelRoles) {
        const auto& samples = buckets.samples(role);
        counts[role] = std::count_if(samples.begin(), samples.end(),
                                     [](const SampleCandidate& sample) { return sample.sortedBySound(); });
    }
    return counts;
}

std::int64_t ScanReport::unclassifiedCount() const {
    return std::count_if(ignoredFiles.begin(), ignoredFiles.end(), [](const IgnoredItem& item) {
        // Matches on the reason text itself, so an item counts only if it carries exactly this
        // constant.
        return item.reason == IgnoredItem::unclassifiedReason;
    });
}

BankNameScheme::BankNameScheme(std::string folderName)
    : sourceFolderName(std::move(folderName)), prefix(makePrefix(this->sourceFolderName)) {}

std::string BankNameScheme::bankName(std::int64_t bankNumber) const {
    char digits[32];
    // Pads but never cuts: 7 becomes "007" and 1234 stays "1234". The longest 64-bit value takes
    // 20 characters with its sign, well within the buffer.
    std::snprintf(digits, sizeof digits, "%03lld", static_cast<long long>(bankNumber));
    return prefix + digits;
}

// Joins the first six characters of the name's parts and capitalizes the first one. "my-drum kit"
// splits into "my", "drum" and "kit"; the first two already fill the limit, giving "Mydrum".
std::string BankNameScheme::makePrefix(std::string_view folderName) {
    namespace text = platform::text;
    constexpr std::size_t limit = 6;

    // Parts are runs of letters, marks and numbers; everything else separates.
    std::vector<std::u32string> parts{{}};
    for (char32_t scalar : text::scalars(folderName)) {
        if (text::isAlphanumeric(scalar)) {
            parts.back().push_back(scalar);
        } else if (!parts.back().empty()) {
            // A new part starts only after a non-empty one, so a run of separators splits once. A
            // trailing separator leaves an empty last part, which adds no characters.
            parts.emplace_back();
        }
    }

    std::vector<std::string> characters;
    for (const auto& part : parts) {
        if (characters.size() >= limit) {
            break;
        }
        // Counting grapheme clusters rather than bytes or code points keeps a letter and its
        // combining marks together when the limit cuts the name.
        for (auto& cluster : text::graphemeClusters(text::utf8(part))) {
            if (characters.size() >= limit) {
                break;
            }
            characters.push_back(std::move(cluster));
        }
    }
    // Happens when the name is empty or holds nothing but separators, such as "---".
    if (characters.empty()) {
        return "Bank";
    }
    std::string result = text::uppercased(characters.front());
    for (std::size_t i = 1; i < characters.size(); ++i) {
        result += characters[i];
    }
    return result;
}

GenerationError GenerationError::requiredRoleMissing(ChannelRole role) {
    GenerationError error(Kind::requiredRoleMissing,
                          "No usable samples were found for " + std::string(displayName(role)) + ".");
    // The role is kept besides the message so that callers can read it, and sameAs compares it
    // too.
    error.role_ = role;
    return error;
}

GenerationError GenerationError::insufficientPercussion(std::int64_t count) {
    GenerationError error(Kind::insufficientPercussion,
                          "At least 3 percussion samples are required for channels 6-8, but only " +
                              std::to_string(count) + " usable files were found.");
    error.count_ = count;
    return error;
}

GenerationError GenerationError::insufficientLoops(std::int64_t count) {
    GenerationError error(Kind::insufficientLoops, "At least 8 loop files are required for Loops mode, but only " +
                                                       std::to_string(count) + " usable files were found.");
    error.count_ = count;
    return error;
}

GenerationError GenerationError::insufficientStabs(std::int64_t count) {
    GenerationError error(Kind::insufficientStabs, "At least 8 stab files are required for Stabs mode, but only " +
                                                       std::to_string(count) + " usable files were found.");
    error.count_ = count;
    return error;
}

GenerationError GenerationError::invalidSlot(std::string message) {
    return GenerationError(Kind::invalidSlot, std::move(message));
}

GenerationError GenerationError::noRecipesGenerated() {
    return GenerationError(Kind::noRecipesGenerated, "No banks could be generated.");
}

std::optional<std::int64_t> signedDecimalInteger(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    if (!text.empty() && (text.front() == '+' || negative)) {
        text.remove_prefix(1);
    }
    // Checked after at most one sign is removed: "+-3" leaves "-3" and fails here, as does a lone
    // "-", which leaves nothing.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // The negative range reaches one further than the positive: 9223372036854775808 is accepted
    // after "-" but not without it. Larger digit strings that overflow even the unsigned type are
    // reported by from_chars.
    const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    if (error != std::errc() || end != text.data() + text.size() || magnitude > limit) {
        return std::nullopt;
    }
    // Negating while still unsigned wraps instead of overflowing, so the smallest 64-bit value
    // converts correctly; its magnitude has no positive signed counterpart to negate.
    return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

} // namespace kelpforge
