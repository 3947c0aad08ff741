// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Internal to BankGenerator; exposed only so that tests can check the exact draws.

#include "KelpforgeCore/Models.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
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

// c − 1 bounded draws with bounds c, c − 1, …, 2; none for fewer than two items. The draws do
// not depend on the items, so shuffling indexes permutes exactly as shuffling the items would.
template <typename Item> void shuffle(std::vector<Item>& items, SeededGenerator& rng) {
    if (items.size() < 2) {
        return;
    }
    std::size_t i = 0;
    for (std::uint64_t amount = items.size(); amount > 1; --amount, ++i) {
        const auto offset = static_cast<std::size_t>(rng.next(amount));
        if (offset != 0) {
            std::swap(items[i], items[i + offset]);
        }
    }
}

// Two candidates with the same key are the same sample.
std::string pathKey(const SampleCandidate& candidate);

template <typename Item> struct CyclingPick {
    Item item;
    // The draw started a new cycle or had to hand back an avoided sample.
    bool reused = false;

    bool operator==(const CyclingPick&) const = default;
};

// Deals one role's samples in shuffled cycles, passing over the samples to avoid. A cycle is a
// shuffled list of indexes into the items, so a pool copies no sample but the ones it deals.
class CyclingPool {
public:
    // Deals from a copy of `items`; shuffles the first cycle.
    CyclingPool(std::vector<SampleCandidate> items, SeededGenerator& rng);

    // Deals from `items` where they are; they must outlive the pool and stay unchanged. `keys`,
    // when given, are the items' path keys in their order, so dealing computes none (same life).
    static CyclingPool over(const std::vector<SampleCandidate>& items, SeededGenerator& rng,
                            const std::vector<std::string>* keys = nullptr);

    // Looks at no more than 3 × the item count; when all were avoided, hands back the
    // first one looked at. Throws GenerationError::noRecipesGenerated() when empty.
    CyclingPick<SampleCandidate> next(const std::unordered_set<std::string>& excluding, SeededGenerator& rng);

    const std::vector<SampleCandidate>& items() const { return *items_; }
    // The candidates of the current cycle, in its order.
    std::vector<SampleCandidate> order() const;
    std::int64_t cursor() const { return cursor_; }

private:
    CyclingPool(const std::vector<SampleCandidate>& items, const std::vector<std::string>* keys,
                SeededGenerator& rng);

    void startCycle(SeededGenerator& rng);
    std::string keyAt(std::size_t index) const;

    std::shared_ptr<const std::vector<SampleCandidate>> owned_; // for pools made from a copy
    const std::vector<SampleCandidate>* items_;
    const std::vector<std::string>* keys_;
    std::vector<std::size_t> order_;
    std::int64_t cursor_ = 0;
};

} // namespace kelpforge::detail
