// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeCore/Models.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace kelpforge {

// Deals the banks of a run from the role buckets with one seeded generator.
class BankGenerator {
public:
    // Drums: a kick and at least 3 perc samples; Loops/Stabs: at least 8 of the mode's role.
    bool canGenerate(const RoleBuckets& buckets, GenerationMode mode) const;

    // Exactly `targetBankCount` recipes, bank 1 first; the same inputs give the same banks.
    // Without a template the mode's built-in one is used. Throws GenerationError.
    std::vector<BankRecipe> makeRecipes(const RoleBuckets& buckets, GenerationMode mode,
                                        const std::optional<GenerationTemplate>& generationTemplate,
                                        std::int64_t targetBankCount, const BankNameScheme& naming,
                                        std::uint64_t seed) const;
};

} // namespace kelpforge
