// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Internal to BankGenerator; exposed only so that tests can check the exact draws.

#include "KelpforgeCore/Models.hpp"

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace kelpforge::detail {

// SplitMix64. Every constant and the number of outputs each operation consumes are
// fixed: the banks of a seed are defined by them.
struct SeededGenerator {
    std::uint64_t state = 0;

    // A seed of 0 starts from 0x9E3779B97F4A7C15.
    explicit SeededGenerator(std::uint64_t seed);

    std::uint64_t next();
    // Uniform in [0, upperBound) by Lemire's multiply-and-reject; upperBound ≥ 1.
    std::uint64_t next(std::uint64_t upperBound);
};

// c − 1 bounded draws with bounds c, c − 1, …, 2; none for fewer than two items.
void shuffle(std::vector<SampleCandidate>& items, SeededGenerator& rng);

// Two candidates with the same key are the same sample.
std::string pathKey(const SampleCandidate& candidate);

template <typename Item> struct CyclingPick {
    Item item;
    // The draw started a new cycle or had to hand back an avoided sample.
    bool reused = false;

    bool operator==(const CyclingPick&) const = default;
};

// Deals one role's samples in shuffled cycles, passing over the samples to avoid.
class CyclingPool {
public:
    // Shuffles a copy of `items` for the first cycle.
    CyclingPool(std::vector<SampleCandidate> items, SeededGenerator& rng);

    // Looks at no more than 3 × the item count; when all were avoided, hands back the
    // first one looked at. Throws GenerationError::noRecipesGenerated() when empty.
    CyclingPick<SampleCandidate> next(const std::unordered_set<std::string>& excluding, SeededGenerator& rng);

    const std::vector<SampleCandidate>& items() const { return items_; }
    const std::vector<SampleCandidate>& order() const { return order_; }
    std::int64_t cursor() const { return cursor_; }

private:
    std::vector<SampleCandidate> items_;
    std::vector<SampleCandidate> order_;
    std::int64_t cursor_ = 0;
};

} // namespace kelpforge::detail
