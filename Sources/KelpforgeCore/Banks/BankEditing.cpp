// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Banks/BankEditing.hpp"

#include "KelpforgeCore/Banks/BankGeneratorDetail.hpp"
#include "KelpforgeCore/Banks/Requirements.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <unordered_set>
#include <utility>

namespace kelpforge {

namespace {

using detail::CyclingPick;
using detail::CyclingPool;
using detail::SeededGenerator;

// SplitMix64's increment: the state after n outputs is the start plus n times this.
constexpr std::uint64_t splitMixGamma = 0x9E3779B97F4A7C15ULL;

// The role feeding each channel, channels ascending. The generator keeps the later of two slots
// on one channel, so that slot's role is the channel's.
std::map<std::int64_t, ChannelRole> channelRoles(const GenerationTemplate& generationTemplate) {
    std::map<std::int64_t, ChannelRole> roles;
    for (const TemplateSlot& slot : generationTemplate.slots) {
        // Assigning rather than inserting is what lets the later slot win: slots (channel 3, kick)
        // then (channel 3, perc) leave channel 3 as perc.
        roles.insert_or_assign(slot.channel, slot.role);
    }
    return roles;
}

// ", its banks are 1 to 99" for a run of consecutive numbers; nothing otherwise.
std::string rangeText(const std::set<std::int64_t>& numbers, const std::string& what) {
    if (numbers.empty()) {
        return "";
    }
    // In unsigned arithmetic, where the span of any two 64-bit numbers fits and nothing overflows.
    const std::uint64_t span =
        static_cast<std::uint64_t>(*numbers.rbegin()) - static_cast<std::uint64_t>(*numbers.begin());
    // The set holds distinct numbers, so they are consecutive exactly when the span equals the
    // count minus one. Banks 1 to 99 give 98 and 98; banks 1 and 3 give 2 against 1, and the
    // message goes without a range.
    if (span != numbers.size() - 1) {
        return "";
    }
    return "; " + what + " " + std::to_string(*numbers.begin()) + " to " + std::to_string(*numbers.rbegin());
}

// An absent set has nothing to check, and neither has an empty one. Banks are tested before
// channels and in ascending order, so the error names the lowest unknown bank first.
void checkSelectionAgainst(const std::set<std::int64_t>& banks, const std::set<std::int64_t>& channels,
                           const PlacementSelection& selection) {
    for (std::int64_t bank : selection.banks.value_or(std::set<std::int64_t>{})) {
        if (!banks.contains(bank)) {
            throw PlacementError("The document has no bank " + std::to_string(bank) +
                                 rangeText(banks, "its banks are") + ".");
        }
    }
    for (std::int64_t channel : selection.channels.value_or(std::set<std::int64_t>{})) {
        if (!channels.contains(channel)) {
            throw PlacementError("The document's banks have no channel " + std::to_string(channel) +
                                 rangeText(channels, "their channels are") + ".");
        }
    }
}

std::set<std::int64_t> templateChannels(const GenerationTemplate& generationTemplate) {
    std::set<std::int64_t> channels;
    for (const TemplateSlot& slot : generationTemplate.slots) {
        channels.insert(slot.channel);
    }
    return channels;
}

// The generator's requirements and messages, tested in its order: the mode's counts, then the
// slot roles in channel order.
void requireRollable(const RoleBuckets& buckets, GenerationMode mode,
                     const GenerationTemplate& generationTemplate) {
    requireEnough(buckets, mode);
    for (const TemplateSlot& slot : slotsByChannel(generationTemplate)) {
        if (!slotFits(slot.role, mode)) {
            throw slotMismatch(slot.role, mode);
        }
    }
}

// The roles whose pools a roll creates, in the generator's order.
std::vector<ChannelRole> poolRoles(GenerationMode mode) {
    // The order is part of the result: the pools are created from one random stream, so moving a
    // role here would change the banks that a given seed rolls.
    switch (mode) {
    case GenerationMode::drums:
        return {ChannelRole::kick,    ChannelRole::clap,  ChannelRole::closedHat,
                ChannelRole::openHat, ChannelRole::snare, ChannelRole::perc};
    case GenerationMode::loops:
        return {ChannelRole::loop};
    case GenerationMode::stabs:
        return {ChannelRole::stab};
    }
    return {};
}

// The pools of one roll, created in the generator's order from the roll's own stream. They deal
// from the session's buckets and keys in place: a roll copies only the samples it draws.
class RollPools {
public:
    RollPools(const RoleBuckets& buckets, const std::map<ChannelRole, BucketKeys>& keys, GenerationMode mode,
              SeededGenerator& rng)
        : buckets_(buckets) {
        // Keeps pointers into `keys` and a reference to `buckets`, so both must outlive this
        // object and stay unchanged. `keys.at` relies on the session having made an entry for
        // every role that `poolRoles` lists, even for an empty bucket.
        for (ChannelRole role : poolRoles(mode)) {
            const BucketKeys& bucketKeys = keys.at(role);
            pools_.emplace(
                role, Pool{CyclingPool::over(buckets_.samples(role), rng, &bucketKeys.keys), &bucketKeys});
        }
    }

    // Avoids the bank's samples and then the placement's earlier one, each while the pool has a
    // sample outside them. `reused` is true when the draw started a new cycle or had to repeat a
    // sample of the bank, as in a generation.
    CyclingPick<SampleCandidate> draw(ChannelRole slotRole, const std::unordered_set<std::string>& bankKeys,
                                      const std::optional<std::string>& earlierKey, SeededGenerator& rng) {
        Pool& pool = pools_.at(poolRole(slotRole));
        // When the earlier sample is already among the bank's keys, the plain draw below avoids it
        // anyway. Otherwise both are avoided if something remains: with samples A, B, C, a bank
        // holding A and an earlier B, C is left to draw. With A and B alone nothing is left, so
        // the draw below avoids A and may give B again.
        if (earlierKey && !bankKeys.contains(*earlierKey)) {
            std::unordered_set<std::string> avoided = bankKeys;
            avoided.insert(*earlierKey);
            if (pool.hasSampleOutside(avoided)) {
                return pool.dealer.next(avoided, rng);
            }
        }
        // The dealer hands back an avoided sample when it finds no other, so a bucket that the
        // bank has used up is detected here and turned into the `reused` flag.
        const bool fits = pool.hasSampleOutside(bankKeys);
        auto pick = pool.dealer.next(bankKeys, rng);
        pick.reused = pick.reused || !fits;
        return pick;
    }

private:
    // `dealer` changes with each draw, while `keys` points to the session's precomputed keys for
    // the same bucket.
    struct Pool {
        CyclingPool dealer;
        const BucketKeys* keys;

        bool hasSampleOutside(const std::unordered_set<std::string>& avoided) const {
            // Counts the avoided keys that belong to this bucket. `avoided` may hold samples of
            // other roles, so its size alone says nothing: with 3 distinct keys and 5 avoided, 2
            // of them from here, 2 < 3 means one is free. Comparing with the distinct keys keeps a
            // sample listed twice from counting as two. An empty bucket gives 0 < 0, false.
            const auto inside = std::count_if(avoided.begin(), avoided.end(), [&](const std::string& key) {
                return keys->distinct.contains(key);
            });
            return static_cast<std::size_t>(inside) < keys->distinct.size();
        }
    };

    // A drum role without samples deals from perc, as in a generation.
    ChannelRole poolRole(ChannelRole slotRole) const {
        switch (slotRole) {
        case ChannelRole::clap:
        case ChannelRole::closedHat:
        case ChannelRole::openHat:
        case ChannelRole::snare:
            return buckets_.samples(slotRole).empty() ? ChannelRole::perc : slotRole;
        // Kick, perc, loop and stab have no substitute and deal from their own bucket even when it
        // is empty.
        default:
            return slotRole;
        }
    }

    const RoleBuckets& buckets_;
    std::map<ChannelRole, Pool> pools_;
};

// Needed besides the draw flags because two channels that the roll keeps may already share a
// sample, which no draw would report.
bool holdsASampleTwice(const BankRecipe& recipe) {
    std::unordered_set<std::string> keys;
    for (const auto& [channel, sample] : recipe.channels) {
        if (!keys.insert(detail::pathKey(sample)).second) {
            return true;
        }
    }
    return false;
}

// FNV-1a, 64 bits: stable on every machine, unlike std::hash.
class Digest {
public:
    void add(std::string_view bytes) {
        for (char byte : bytes) {
            // The cast keeps the digest independent of whether `char` is signed, which matters for
            // path bytes above 127.
            value_ = (value_ ^ static_cast<unsigned char>(byte)) * 0x100000001B3ULL;
        }
    }
    void add(std::int64_t number) {
        // A number goes in as eight bytes, lowest first, taken by shifting, so the machine's byte
        // order has no effect.
        auto bits = static_cast<std::uint64_t>(number);
        for (int i = 0; i < 8; ++i, bits >>= 8) {
            value_ = (value_ ^ (bits & 0xFF)) * 0x100000001B3ULL;
        }
    }
    std::uint64_t value() const { return value_; }

private:
    std::uint64_t value_ = 0xCBF29CE484222325ULL;
};

} // namespace

bool PlacementSelection::contains(const Placement& placement) const {
    // An absent set matches everything, but a set that is present and empty matches nothing.
    return (!banks || banks->contains(placement.bank)) &&
           (!channels || channels->contains(placement.channel));
}

void checkSelection(const BankMappingDocument& document, const PlacementSelection& selection) {
    std::set<std::int64_t> banks;
    for (const BankRecipe& recipe : document.recipes) {
        banks.insert(recipe.bankIndex);
    }
    checkSelectionAgainst(banks, templateChannels(document.generationTemplate), selection);
}

BankEditSession::BankEditSession(BankMappingDocument document, ScanReport report,
                                 std::optional<std::uint64_t> seed)
    : seed_(seed ? *seed : defaultSeed(document)) {
    if (report.mode != document.generationMode) {
        throw std::invalid_argument("The scan was made for " + std::string(displayName(report.mode)) +
                                    " mode, but the banks are " +
                                    std::string(displayName(document.generationMode)) + " banks.");
    }
    // The checks run before anything is moved out of `document` or `report`, since both are still
    // read here. `seed_` was also computed from the whole document, in the initializer list.
    requireRollable(report.buckets, document.generationMode, document.generationTemplate);
    for (BankRecipe& recipe : document.recipes) {
        // Banks are held as shared constant recipes, so snapshots copy pointers and an edit must
        // replace a bank instead of changing it in place.
        current_.banks.push_back(std::make_shared<const BankRecipe>(std::move(recipe)));
    }
    // `document()` appends the current banks to a copy of `header_`, so leftover moved-from
    // recipes here would come out as extra banks.
    document.recipes.clear();
    header_ = std::move(document);
    buckets_ = std::move(report.buckets);
    // Once for the session rather than on every roll: a path key costs more than a draw.
    for (ChannelRole role : poolRoles(header_.generationMode)) {
        // Creates the entry even when the bucket has no samples, which `RollPools` depends on. The
        // keys are pushed in bucket order, so key i belongs to sample i.
        BucketKeys& bucketKeys = keys_[role];
        for (const SampleCandidate& candidate : buckets_.samples(role)) {
            bucketKeys.keys.push_back(detail::pathKey(candidate));
        }
        bucketKeys.distinct.insert(bucketKeys.keys.begin(), bucketKeys.keys.end());
    }
}

std::uint64_t BankEditSession::defaultSeed(const BankMappingDocument& document) {
    Digest digest;
    for (const BankRecipe& recipe : document.recipes) {
        digest.add(recipe.bankIndex);
        for (const auto& [channel, sample] : recipe.channels) {
            digest.add(channel);
            digest.add(detail::pathKey(sample));
            // Marks the end of the variable-length key. The explicit length of 1 is required, as a
            // view made from the literal alone would stop at the zero byte and add nothing.
            digest.add(std::string_view("\0", 1));
        }
    }
    const std::uint64_t runSeed = document.recipes.empty() ? 0 : document.recipes.front().seed;
    // The recipes' own seeds are not in the digest; the first one enters through the XOR.
    return SeededGenerator(runSeed ^ digest.value()).next();
}

std::uint64_t BankEditSession::rollStreamSeed(std::uint64_t seed, std::uint64_t rollNumber) {
    SeededGenerator streams(seed ^ rollStreamTag);
    // Skips the first rollNumber - 1 outputs without drawing them (wrapping, as the generator does).
    streams.state += (rollNumber - 1) * splitMixGamma;
    return streams.next();
}

BankMappingDocument BankEditSession::document() const {
    BankMappingDocument result = header_;
    result.recipes.reserve(current_.banks.size());
    for (const auto& bank : current_.banks) {
        // Copies the recipe itself, so the caller can change the result without touching the
        // session or its history.
        result.recipes.push_back(*bank);
    }
    return result;
}

void BankEditSession::check(const PlacementSelection& selection) const {
    std::set<std::int64_t> banks;
    for (const auto& bank : current_.banks) {
        banks.insert(bank->bankIndex);
    }
    checkSelectionAgainst(banks, templateChannels(header_.generationTemplate), selection);
}

void BankEditSession::setPlacementLocked(const Placement& placement, bool locked) {
    check(PlacementSelection::placement(placement));
    // The edit is made on a copy because `record` still needs the untouched `current_` for the
    // undo step.
    BankEditSnapshot next = current_;
    // `insert` and `erase` report whether the set really changed, so repeating a lock or unlock
    // adds no undo step and leaves redo intact.
    if (locked ? next.locks.placements.insert(placement).second
               : next.locks.placements.erase(placement) > 0) {
        record(std::move(next));
    }
}

void BankEditSession::setBankLocked(std::int64_t bank, bool locked) {
    check(PlacementSelection::bank(bank));
    BankEditSnapshot next = current_;
    if (locked ? next.locks.banks.insert(bank).second : next.locks.banks.erase(bank) > 0) {
        record(std::move(next));
    }
}

void BankEditSession::setChannelLocked(std::int64_t channel, bool locked) {
    check(PlacementSelection::channel(channel));
    BankEditSnapshot next = current_;
    if (locked ? next.locks.channels.insert(channel).second : next.locks.channels.erase(channel) > 0) {
        record(std::move(next));
    }
}

std::vector<Placement> BankEditSession::roll(const PlacementSelection& selection) {
    check(selection);

    const auto roles = channelRoles(header_.generationTemplate);
    struct BankDraws {
        std::size_t position;
        std::vector<std::pair<std::int64_t, ChannelRole>> channels;
    };
    std::vector<BankDraws> plan;
    // Planning comes before any draw, so that a fully locked selection can return early. A bank
    // with nothing to draw is left out and keeps its shared recipe.
    for (std::size_t position = 0; position < current_.banks.size(); ++position) {
        BankDraws draws{position, {}};
        for (const auto& [channel, role] : roles) {
            const Placement placement{current_.banks[position]->bankIndex, channel};
            if (selection.contains(placement) && !current_.locks.isLocked(placement)) {
                draws.channels.emplace_back(channel, role);
            }
        }
        if (!draws.channels.empty()) {
            plan.push_back(std::move(draws));
        }
    }
    // Returns before a number is taken or a stream started, so the next real roll draws the same
    // as if this call had not been made.
    if (plan.empty()) {
        return {};
    }

    const std::uint64_t number = rollsMade_ + 1;
    SeededGenerator rng(rollStreamSeed(seed_, number));
    RollPools pools(buckets_, keys_, header_.generationMode, rng);
    BankEditSnapshot next = current_;
    std::vector<Placement> rolled;
    for (const BankDraws& draws : plan) {
        // A copy, because undo and redo snapshots may share the original recipe.
        BankRecipe recipe = *current_.banks[draws.position];
        std::unordered_set<std::string> bankKeys;
        bool keepsAChannel = false;
        // Collects the samples that stay before the first draw, so that drawn channels avoid kept
        // ones whatever their channel order. Locked channels, unselected ones and channels outside
        // the template all count as kept.
        for (const auto& [channel, sample] : recipe.channels) {
            // clang 14 cannot capture a structured binding.
            const bool drawn =
                std::any_of(draws.channels.begin(), draws.channels.end(),
                            [&, index = channel](const auto& draw) { return draw.first == index; });
            if (!drawn) {
                bankKeys.insert(detail::pathKey(sample));
                keepsAChannel = true;
            }
        }
        bool reused = false;
        for (const auto& [channel, role] : draws.channels) {
            // A channel is drawn once per roll, so this still finds the sample from before the
            // roll. The recipe may hold none for the channel, and then there is no earlier sample
            // to avoid.
            const auto earlier = recipe.channels.find(channel);
            const std::optional<std::string> earlierKey =
                earlier == recipe.channels.end() ? std::nullopt
                                                 : std::optional(detail::pathKey(earlier->second));
            auto pick = pools.draw(role, bankKeys, earlierKey, rng);
            // The key has to be taken before `pick.item` is moved into the recipe below. Adding it
            // makes the bank's later channels avoid this sample too.
            bankKeys.insert(detail::pathKey(pick.item));
            reused = reused || pick.reused;
            recipe.channels.insert_or_assign(channel, std::move(pick.item));
            rolled.push_back({recipe.bankIndex, channel});
        }
        // An earlier flag may come from a channel the bank keeps, so it stays while one is kept.
        recipe.reusedSamples = (keepsAChannel && recipe.reusedSamples) || reused || holdsASampleTwice(recipe);
        next.banks[draws.position] = std::make_shared<const BankRecipe>(std::move(recipe));
    }
    // The number is used up even if the draws gave back the same banks, so trying again draws from
    // a new stream. In that case no undo step is recorded and redo survives, yet the drawn
    // placements are still returned.
    rollsMade_ = number;
    if (!changedBanks(next).empty()) {
        record(std::move(next));
    }
    return rolled;
}

bool BankEditSession::undo() {
    if (undo_.empty()) {
        return false;
    }
    // `current_` must be saved before it is overwritten. `rollsMade_` is left alone, so a roll
    // after an undo gives other samples than the undone one.
    redo_.push_back(std::move(current_));
    current_ = std::move(undo_.back());
    undo_.pop_back();
    return true;
}

bool BankEditSession::redo() {
    if (redo_.empty()) {
        return false;
    }
    // Needs no limit check: the step returns to a place that an undo emptied, so the history
    // cannot grow past `historyLimit` here.
    undo_.push_back(std::move(current_));
    current_ = std::move(redo_.back());
    redo_.pop_back();
    return true;
}

std::vector<std::int64_t> BankEditSession::changedBanks(const BankEditSnapshot& since) const {
    std::vector<std::int64_t> changed;
    for (std::size_t position = 0; position < current_.banks.size(); ++position) {
        const auto& bank = current_.banks[position];
        // Compares by position. Equal pointers mean an untouched bank and skip the costly recipe
        // comparison; different pointers can still hold equal recipes, as after a roll that drew
        // the same samples. Positions beyond the snapshot's end count as changed.
        if (position >= since.banks.size() ||
            (bank != since.banks[position] && *bank != *since.banks[position])) {
            changed.push_back(bank->bankIndex);
        }
    }
    return changed;
}

void BankEditSession::record(BankEditSnapshot next) {
    undo_.push_back(std::move(current_));
    // The 101st entry pushes out the oldest, so the earliest states can no longer be reached by
    // undo.
    if (undo_.size() > historyLimit) {
        undo_.pop_front();
    }
    current_ = std::move(next);
    // The undone steps followed from the state just replaced, so they cannot be applied after a
    // new change.
    redo_.clear();
}

} // namespace kelpforge
