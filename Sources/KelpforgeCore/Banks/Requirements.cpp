// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Banks/Requirements.hpp"

#include "Platform/Text.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace kelpforge {

namespace {

// The one role a Loops or Stabs run deals; none for Drums.
std::optional<ChannelRole> onlyRole(GenerationMode mode) {
    // Drums falls through to no role, which is how `slotFits` and `slotMismatch` tell it apart
    // from the single-role modes.
    if (mode == GenerationMode::loops) {
        return ChannelRole::loop;
    }
    if (mode == GenerationMode::stabs) {
        return ChannelRole::stab;
    }
    return std::nullopt;
}

} // namespace

// Collects the errors instead of throwing, so one set of limits serves both the yes-or-no answer
// of `canGenerate` and the throw in `requireEnough`.
std::vector<GenerationError> shortfalls(const RoleBuckets& buckets, GenerationMode mode) {
    std::vector<GenerationError> missing;
    switch (mode) {
    case GenerationMode::drums:
        if (buckets.kick.empty()) {
            missing.push_back(GenerationError::requiredRoleMissing(ChannelRole::kick));
        }
        // Tested even when the kick is missing: no kick and 2 percussion samples give two errors,
        // the kick first, and the second carries the count 2.
        if (buckets.perc.size() < 3) {
            missing.push_back(
                GenerationError::insufficientPercussion(static_cast<std::int64_t>(buckets.perc.size())));
        }
        return missing;
    case GenerationMode::loops:
        if (buckets.loop.size() < 8) {
            missing.push_back(
                GenerationError::insufficientLoops(static_cast<std::int64_t>(buckets.loop.size())));
        }
        return missing;
    case GenerationMode::stabs:
        if (buckets.stab.size() < 8) {
            missing.push_back(
                GenerationError::insufficientStabs(static_cast<std::int64_t>(buckets.stab.size())));
        }
        return missing;
    }
    // A mode that matches no case still yields an error, because an empty list would mean the
    // buckets suffice.
    missing.push_back(GenerationError::noRecipesGenerated());
    return missing;
}

void requireEnough(const RoleBuckets& buckets, GenerationMode mode) {
    auto missing = shortfalls(buckets, mode);
    if (!missing.empty()) {
        throw std::move(missing.front());
    }
}

std::vector<TemplateSlot> slotsByChannel(const GenerationTemplate& generationTemplate) {
    std::vector<TemplateSlot> slots = generationTemplate.slots;
    // Stability matters for repeated channels, where `makeBank` keeps the later slot: channels 3,
    // 1, 3 become 1, 3, 3 with the two 3s in their original order.
    std::stable_sort(slots.begin(), slots.end(),
                     [](const TemplateSlot& a, const TemplateSlot& b) { return a.channel < b.channel; });
    return slots;
}

bool slotFits(ChannelRole role, GenerationMode mode) {
    if (const auto only = onlyRole(mode)) {
        return role == *only;
    }
    return role != ChannelRole::loop && role != ChannelRole::stab;
}

// Does not test the fit itself, so call it only after `slotFits` has refused or the role is known
// to be wrong. Loops and Stabs name the role they accept; Drums names the one it refused.
GenerationError slotMismatch(ChannelRole role, GenerationMode mode) {
    if (const auto only = onlyRole(mode)) {
        return GenerationError::invalidSlot("Only " + platform::text::lowercased(displayName(*only)) +
                                            " slots are valid in " + std::string(displayName(mode)) +
                                            " mode.");
    }
    return GenerationError::invalidSlot(std::string(displayName(role)) +
                                        " slots are not valid in Drums mode.");
}

} // namespace kelpforge
