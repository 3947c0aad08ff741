// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeCore/Models.hpp"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

namespace kelpforge {

// One channel of one bank: the bank's `bankIndex` and a channel of the template.
struct Placement {
    std::int64_t bank = 0;
    std::int64_t channel = 0;

    auto operator<=>(const Placement&) const = default;
};

// The placements a roll names: the crossing of a set of banks and a set of channels, where an
// absent set means every bank or every channel of the document.
struct PlacementSelection {
    std::optional<std::set<std::int64_t>> banks;
    std::optional<std::set<std::int64_t>> channels;

    static PlacementSelection everything() { return {}; }
    static PlacementSelection bank(std::int64_t bank) { return {std::set{bank}, std::nullopt}; }
    // The channel in every bank.
    static PlacementSelection channel(std::int64_t channel) { return {std::nullopt, std::set{channel}}; }
    static PlacementSelection placement(Placement placement) {
        return {std::set{placement.bank}, std::set{placement.channel}};
    }

    bool contains(const Placement& placement) const;

    bool operator==(const PlacementSelection&) const = default;
};

// What a roll keeps: a placement is locked when it, its whole bank or its channel across all
// banks is locked. The three kinds are kept apart, so unlocking a bank leaves the single
// placements locked in it as they were.
struct BankLocks {
    std::set<Placement> placements;
    std::set<std::int64_t> banks;
    std::set<std::int64_t> channels;

    bool isLocked(const Placement& placement) const {
        return placements.contains(placement) || banks.contains(placement.bank) ||
               channels.contains(placement.channel);
    }
    bool empty() const { return placements.empty() && banks.empty() && channels.empty(); }

    bool operator==(const BankLocks&) const = default;
};

// A bank or channel the document does not have was named; nothing was changed. The command
// line reports it as a usage error.
class PlacementError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Throws PlacementError unless every bank the selection names is a bank of the document and
// every channel a channel of its template.
void checkSelection(const BankMappingDocument& document, const PlacementSelection& selection);

// The path keys of one bucket, in its order, and the distinct ones among them.
struct BucketKeys {
    std::vector<std::string> keys;
    std::unordered_set<std::string> distinct;
};

// The banks and locks at one moment of an edit session; cheap to copy, banks are shared.
struct BankEditSnapshot {
    std::vector<std::shared_ptr<const BankRecipe>> banks;
    BankLocks locks;
};

// Locks, re-rolls and their undo on the banks of one document, dealing from the role buckets of
// a scan of its source folder. A value owned by one thread; every call is quick (a roll of all
// 792 placements is one pass of pool draws), so the window may call it on its own thread.
//
// A roll keeps the mode's rules as the generator does: each channel draws from the bucket of its
// template slot's role (in Drums mode clap, hat and snare channels draw from perc while their role
// has no samples), and within a bank no sample is placed twice while the bucket has another.
// A rolled placement also avoids the sample it held, where the bucket has one that fits, so a
// roll always changes what it can. Samples of the document that the scan no longer finds stay
// where they are until their placement is rolled.
//
// A rolled bank's `reusedSamples` is true when a draw of the roll started a new cycle of its pool
// or had to repeat a sample of the bank (as in a generation), when the bank holds one sample
// twice, or when it was true before and the bank keeps a channel from before (the earlier flag
// may stem from that channel).
//
// Determinism: the session's rolls are numbered 1, 2, 3… in the order they are made (an undone
// roll keeps its number; the next roll takes the next one). Roll k draws from the generator's
// SeededGenerator seeded with the k-th output of SeededGenerator(seed XOR rollStreamTag), so the
// same session seed and the same sequence of calls give the same banks. Within a roll, the pools
// are created as the generator creates them (Drums: kick, clap, closed hat, open hat, snare,
// perc; Loops and Stabs: the one role), and the rolled placements draw bank by bank in document
// order, channel by channel in ascending order.
class BankEditSession {
public:
    // "REROLLS1": keeps roll streams apart from the generation stream of the same seed.
    static constexpr std::uint64_t rollStreamTag = 0x5245524F4C4C5331ULL;
    // Undo keeps at least this many steps; older ones are dropped.
    static constexpr std::size_t historyLimit = 100;

    // Throws the generator's GenerationError when the report's buckets could not fill the
    // document's template in its mode (too few samples, a slot of the wrong role), and
    // std::invalid_argument when the report was made for another mode. Without a seed, the
    // session uses `defaultSeed(document)`.
    BankEditSession(BankMappingDocument document, ScanReport report, std::optional<std::uint64_t> seed = {});

    // The run seed of a document (of its first recipe; 0 without recipes) mixed with a digest of
    // its placements: the same document always gets the same seed, an edited one another, so
    // rolling an edited document again does not walk the same draws.
    static std::uint64_t defaultSeed(const BankMappingDocument& document);

    // The seed roll `rollNumber` (from 1) of a session on `seed` draws from.
    static std::uint64_t rollStreamSeed(std::uint64_t seed, std::uint64_t rollNumber);

    std::uint64_t seed() const { return seed_; }
    // Rolls made so far, undone ones included; the next roll takes this number plus one.
    std::uint64_t rollsMade() const { return rollsMade_; }

    // The document with the current banks; every other field as it was given.
    BankMappingDocument document() const;
    const BankLocks& locks() const { return current_.locks; }
    bool isLocked(const Placement& placement) const { return current_.locks.isLocked(placement); }

    // Each throws PlacementError for a bank or channel the document does not have. A change is
    // one undo step; setting what is already set changes nothing and records nothing.
    void setPlacementLocked(const Placement& placement, bool locked);
    void setBankLocked(std::int64_t bank, bool locked);
    // The channel in every bank.
    void setChannelLocked(std::int64_t channel, bool locked);

    // Draws a new sample for every unlocked placement the selection names and returns those
    // placements in drawing order. A roll that changes the banks is one undo step and clears
    // redo; with nothing unlocked to draw it changes nothing and takes no number. Throws
    // PlacementError for a bank or channel the document does not have, before any change.
    std::vector<Placement> roll(const PlacementSelection& selection);

    bool canUndo() const { return !undo_.empty(); }
    bool canRedo() const { return !redo_.empty(); }
    // Restore the banks and locks before the last step / after the last undone one; false when
    // there is none.
    bool undo();
    bool redo();

    BankEditSnapshot snapshot() const { return current_; }
    // The `bankIndex` of every bank whose recipe differs from the snapshot's, in document order.
    // Locks are not compared: they are never written.
    std::vector<std::int64_t> changedBanks(const BankEditSnapshot& since) const;

private:
    void record(BankEditSnapshot next);
    void check(const PlacementSelection& selection) const;

    BankMappingDocument header_; // the document without its recipes
    RoleBuckets buckets_;
    std::map<ChannelRole, BucketKeys> keys_; // of the buckets the mode's pools deal from
    std::uint64_t seed_ = 0;
    std::uint64_t rollsMade_ = 0;
    BankEditSnapshot current_;
    std::deque<BankEditSnapshot> undo_;
    std::vector<BankEditSnapshot> redo_;
};

} // namespace kelpforge
