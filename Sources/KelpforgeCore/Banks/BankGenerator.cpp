// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Banks/BankGenerator.hpp"

#include "KelpforgeCore/Banks/BankGeneratorDetail.hpp"
#include "KelpforgeCore/Banks/Requirements.hpp"
#include "Platform/FileManager.hpp"

#include <algorithm>
#include <map>
#include <numeric>
#include <optional>
#include <utility>

namespace kelpforge {

namespace detail {

namespace {
// An odd step, so adding it over and over takes the state through all 2^64 values before one
// repeats.
constexpr std::uint64_t golden = 0x9E3779B97F4A7C15ULL;
// The full 64 × 64-bit product of the bounded draw.
__extension__ typedef unsigned __int128 UInt128;
} // namespace

// Seed 0 and a seed equal to this constant therefore deal the same banks, although each recipe
// still records the seed that was passed in.
SeededGenerator::SeededGenerator(std::uint64_t seed) : state(seed == 0 ? golden : seed) {}

std::uint64_t SeededGenerator::next() {
    // The state moves on before it is mixed, so the first output comes from seed + golden, never
    // from the bare seed. The mixing below works on a copy and leaves the state alone.
    state += golden;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

std::uint64_t SeededGenerator::next(std::uint64_t upperBound) {
    // The draw is the high half of the product: an output of 2^63 with bound 5 gives 2.5 × 2^64,
    // so the result is 2 and the low half is 2^63.
    UInt128 product = static_cast<UInt128>(next()) * upperBound;
    auto low = static_cast<std::uint64_t>(product);
    // The threshold is smaller than the bound, so a low half at or above the bound can be accepted
    // without paying for the division.
    if (low < upperBound) {
        // (2^64 − n) mod n; only reached when low < n, so n ≥ 1 here.
        const std::uint64_t threshold = (0 - upperBound) % upperBound;
        // Rejecting these low halves keeps the draw even. For a bound of 6 the threshold is 4, so
        // low halves 0 to 3 draw again, and each retry uses up one more output of the generator.
        while (low < threshold) {
            product = static_cast<UInt128>(next()) * upperBound;
            low = static_cast<std::uint64_t>(product);
        }
    }
    return static_cast<std::uint64_t>(product >> 64);
}

std::string pathKey(const SampleCandidate& candidate) {
    return platform::standardized(candidate.source).string();
}

// The members are initialized in declaration order: `items_` needs `owned_`, and `order_` needs
// `items_`. The copy lives on the heap behind the shared pointer, so `items_` stays valid when the
// pool itself is moved or copied.
CyclingPool::CyclingPool(std::vector<SampleCandidate> items, SeededGenerator& rng)
    : owned_(std::make_shared<const std::vector<SampleCandidate>>(std::move(items))), items_(owned_.get()),
      keys_(nullptr), order_(items_->size()) {
    startCycle(rng);
}

CyclingPool::CyclingPool(const std::vector<SampleCandidate>& items, const std::vector<std::string>* keys,
                         SeededGenerator& rng)
    : items_(&items), keys_(keys), order_(items.size()) {
    startCycle(rng);
}

CyclingPool CyclingPool::over(const std::vector<SampleCandidate>& items, SeededGenerator& rng,
                              const std::vector<std::string>* keys) {
    return CyclingPool(items, keys, rng);
}

void CyclingPool::startCycle(SeededGenerator& rng) {
    // Each cycle reshuffles the original order, not the previous cycle's.
    std::iota(order_.begin(), order_.end(), std::size_t{0});
    // The generator is passed in rather than stored, so pools that share one take turns on a
    // single sequence. A reshuffle in one pool shifts what the others draw later.
    shuffle(order_, rng);
    cursor_ = 0;
}

std::string CyclingPool::keyAt(std::size_t index) const {
    return keys_ != nullptr ? (*keys_)[index] : pathKey((*items_)[index]);
}

std::vector<SampleCandidate> CyclingPool::order() const {
    std::vector<SampleCandidate> candidates;
    candidates.reserve(order_.size());
    for (const std::size_t index : order_) {
        candidates.push_back((*items_)[index]);
    }
    return candidates;
}

CyclingPick<SampleCandidate> CyclingPool::next(const std::unordered_set<std::string>& excluding,
                                               SeededGenerator& rng) {
    // Past this check at least one sample is looked at, so `fallback` is set by the time the loop
    // runs out.
    if (items_->empty()) {
        throw GenerationError::noRecipesGenerated();
    }
    std::optional<std::size_t> fallback;
    bool reused = false;
    // Wherever the cursor stands, 3 × the count covers the rest of this cycle and at least two
    // whole ones. Every sample is looked at before the pool gives up.
    const std::size_t attempts = 3 * items_->size();
    for (std::size_t attempt = 0; attempt < attempts; ++attempt) {
        // The reshuffle waits until another sample is asked for, so a pool that ends exactly on
        // its last sample uses no further outputs. With 3 samples, the fourth draw starts the new
        // cycle and reports reuse.
        if (cursor_ >= static_cast<std::int64_t>(order_.size())) {
            startCycle(rng);
            reused = true;
        }
        // The cursor also moves past avoided samples, which do not come up again until the next
        // cycle.
        const std::size_t candidate = order_[static_cast<std::size_t>(cursor_++)];
        if (!fallback) {
            fallback = candidate;
        }
        // With nothing to avoid, as in a bank's first slot, no path key has to be computed.
        if (excluding.empty() || !excluding.contains(keyAt(candidate))) {
            return {(*items_)[candidate], reused};
        }
    }
    // Reached when every sample is avoided: a pool of 3 asked for a fourth sample in one bank
    // looks 9 times, then repeats the first one it saw.
    return {(*items_)[*fallback], true};
}

} // namespace detail

namespace {

using detail::CyclingPool;
using detail::SeededGenerator;

// Also keeps a negative count from becoming a huge size when `makeBanks` reserves its recipes.
void requireBankCount(std::int64_t targetBankCount) {
    if (targetBankCount < 1) {
        throw GenerationError::noRecipesGenerated();
    }
}

// Deals one bank: a pool per slot, no sample twice while its pool has others left.
template <typename PoolForSlot>
BankRecipe makeBank(std::int64_t bankIndex, const std::vector<TemplateSlot>& slots,
                    const BankNameScheme& naming, std::uint64_t seed, SeededGenerator& rng,
                    PoolForSlot&& poolForSlot) {
    BankRecipe recipe{bankIndex, naming.bankName(bankIndex), {}, seed, false};
    std::unordered_set<std::string> used;
    for (const TemplateSlot& slot : slots) {
        // Must stay a reference: the cursor has to carry over to the next slot and the next bank.
        CyclingPool& pool = poolForSlot(slot);
        // `used` spans all slots of the bank, so a sample that sits in two pools is also avoided
        // the second time.
        auto pick = pool.next(used, rng);
        // The key has to be taken before the item is moved into the recipe below.
        used.insert(detail::pathKey(pick.item));
        recipe.reusedSamples = recipe.reusedSamples || pick.reused;
        // When two slots share a channel, the later one in template order wins, but both draws
        // have been made and both samples count as used.
        recipe.channels.insert_or_assign(slot.channel, std::move(pick.item));
    }
    return recipe;
}

// Banks 1 to the target count, their slots visited in channel order.
template <typename PoolForSlot>
std::vector<BankRecipe> makeBanks(const GenerationTemplate& generationTemplate, std::int64_t targetBankCount,
                                  const BankNameScheme& naming, std::uint64_t seed, SeededGenerator& rng,
                                  PoolForSlot&& poolForSlot) {
    // The slot order decides which draw each slot gets, so sorting makes the result independent of
    // how the template lists different channels.
    const auto slots = slotsByChannel(generationTemplate);
    std::vector<BankRecipe> recipes;
    recipes.reserve(static_cast<std::size_t>(targetBankCount));
    for (std::int64_t bank = 1; bank <= targetBankCount; ++bank) {
        recipes.push_back(makeBank(bank, slots, naming, seed, rng, poolForSlot));
    }
    return recipes;
}

std::vector<BankRecipe> makeDrumRecipes(const RoleBuckets& buckets,
                                        const GenerationTemplate& generationTemplate,
                                        std::int64_t targetBankCount, const BankNameScheme& naming,
                                        std::uint64_t seed) {
    SeededGenerator rng(seed);
    // The creation order fixes which outputs each pool's first shuffle consumes.
    std::map<ChannelRole, CyclingPool> pools;
    for (ChannelRole role : {ChannelRole::kick, ChannelRole::clap, ChannelRole::closedHat,
                             ChannelRole::openHat, ChannelRole::snare, ChannelRole::perc}) {
        // A role with 5 samples takes 4 bounded draws here; an empty or single-sample role takes
        // none, but still gets its pool.
        pools.emplace(role, CyclingPool::over(buckets.samples(role), rng));
    }

    auto poolForSlot = [&](const TemplateSlot& slot) -> CyclingPool& {
        switch (slot.role) {
        case ChannelRole::kick:
        case ChannelRole::perc:
            return pools.at(slot.role);
        case ChannelRole::clap:
        case ChannelRole::closedHat:
        case ChannelRole::openHat:
        case ChannelRole::snare:
            // A missing role borrows the percussion pool itself, cursor included, so its slots and
            // the percussion slots take turns on one cycle. `requireEnough` has already made sure
            // that pool holds at least 3 samples.
            return buckets.samples(slot.role).empty() ? pools.at(ChannelRole::perc) : pools.at(slot.role);
        case ChannelRole::loop:
        case ChannelRole::stab:
            break;
        }
        throw slotMismatch(slot.role, GenerationMode::drums);
    };

    return makeBanks(generationTemplate, targetBankCount, naming, seed, rng, poolForSlot);
}

// Loops and Stabs: every slot deals from the one pool of the mode's role.
std::vector<BankRecipe> makeSingleRoleRecipes(const RoleBuckets& buckets, GenerationMode mode,
                                              ChannelRole role, const GenerationTemplate& generationTemplate,
                                              std::int64_t targetBankCount, const BankNameScheme& naming,
                                              std::uint64_t seed) {
    SeededGenerator rng(seed);
    // With 8 samples and 8 slots, bank 1 deals each sample once; bank 2 begins a new cycle and is
    // marked as reusing samples.
    CyclingPool pool = CyclingPool::over(buckets.samples(role), rng);

    auto poolForSlot = [&](const TemplateSlot& slot) -> CyclingPool& {
        if (!slotFits(slot.role, mode)) {
            throw slotMismatch(slot.role, mode);
        }
        return pool;
    };

    return makeBanks(generationTemplate, targetBankCount, naming, seed, rng, poolForSlot);
}

} // namespace

// Looks at the buckets alone; `makeRecipes` can still throw for the bank count or for a template
// slot that does not fit the mode.
bool BankGenerator::canGenerate(const RoleBuckets& buckets, GenerationMode mode) const {
    return shortfalls(buckets, mode).empty();
}

std::vector<BankRecipe>
BankGenerator::makeRecipes(const RoleBuckets& buckets, GenerationMode mode,
                           const std::optional<GenerationTemplate>& generationTemplate,
                           std::int64_t targetBankCount, const BankNameScheme& naming,
                           std::uint64_t seed) const {
    // The qualified name is needed because the parameter hides the function of the same name.
    const GenerationTemplate& chosen =
        generationTemplate ? *generationTemplate : kelpforge::generationTemplate(mode);
    // Comes before any dealing, since the pools for required roles must not be empty, and before
    // the count check, so missing samples are reported first.
    requireEnough(buckets, mode);
    requireBankCount(targetBankCount);
    switch (mode) {
    case GenerationMode::drums:
        return makeDrumRecipes(buckets, chosen, targetBankCount, naming, seed);
    case GenerationMode::loops:
        return makeSingleRoleRecipes(buckets, mode, ChannelRole::loop, chosen, targetBankCount, naming, seed);
    case GenerationMode::stabs:
        return makeSingleRoleRecipes(buckets, mode, ChannelRole::stab, chosen, targetBankCount, naming, seed);
    }
    throw GenerationError::noRecipesGenerated();
}

} // namespace kelpforge
