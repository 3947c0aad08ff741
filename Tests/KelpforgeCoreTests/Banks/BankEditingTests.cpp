// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Banks/BankEditing.hpp"

#include "DrumFixtures.hpp"
#include "KelpforgeCore/Banks/BankGenerator.hpp"
#include "KelpforgeCore/Banks/BankGeneratorDetail.hpp"
#include "KelpforgeCore/Document/BankMappingStore.hpp"
#include "KelpforgeCore/Workflow.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelpforge::testing {
namespace {

namespace fs = std::filesystem;

// Exercises editing of dealt drum, loop and stab banks: rolling chosen placements again, locking,
// undo and redo, and the errors for banks or channels that do not exist. Helpers build sample
// buckets in memory, deal a document from them and pair it with a matching scan report in a
// BankEditSession. Most tests then compare the session's document before and after an action.
// Seeds are fixed, so draws repeat exactly, and one test pins them by digest. The last two tests
// go through Workflow with audio files in a temporary folder, where the source is scanned again
// before rolling.
const std::set<std::int64_t> allChannels{1, 2, 3, 4, 5, 6, 7, 8};

// Samples named after their role and number ("perc3"), in /library/<role>/.
RoleBuckets bucketsWith(const std::map<ChannelRole, int>& counts) {
    RoleBuckets buckets;
    for (const auto& [role, count] : counts) {
        // Numbering starts at 1, and a count of 0 adds nothing, which is how tests leave a role
        // empty to force the fallback to perc.
        for (int i = 1; i <= count; ++i) {
            const std::string name = std::string(storedName(role)) + std::to_string(i);
            buckets.samples(role).push_back(
                makeCandidate(Path("/library") / std::string(storedName(role)) / (name + ".wav"), role));
        }
    }
    return buckets;
}

// Each role has at least five samples, so a single draw can avoid both the sample it replaces and
// the others in the bank. Perc needs the most because channels 6, 7 and 8 all draw from it.
const std::map<ChannelRole, int> plentyOfDrums{{ChannelRole::kick, 6},      {ChannelRole::clap, 5},
                                               {ChannelRole::closedHat, 5}, {ChannelRole::openHat, 5},
                                               {ChannelRole::snare, 5},     {ChannelRole::perc, 12}};

// The buckets are taken by value and moved on, so a caller can deal a document and build the
// report from the same set.
ScanReport reportOf(GenerationMode mode, RoleBuckets buckets) {
    return ScanReport{mode, "/library", std::move(buckets), {}, {}};
}

// Made at a fixed time, so documents of the same draws compare equal.
BankMappingDocument documentFrom(const RoleBuckets& buckets, GenerationMode mode, std::int64_t banks,
                                 std::uint64_t seed) {
    const BankNameScheme naming("library");
    BankMappingDocument document = BankMappingStore().document(
        "/library", mode, naming, generationTemplate(mode),
        BankGenerator().makeRecipes(buckets, mode, std::nullopt, banks, naming, seed));
    document.exportedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    return document;
}

// The banks are dealt with the fixed seed 3, while the seed parameter drives only the session's
// rolls. Two sessions with different seeds therefore start from identical banks.
BankEditSession drumSession(std::int64_t banks = 6, std::uint64_t seed = 11) {
    const RoleBuckets buckets = bucketsWith(plentyOfDrums);
    return BankEditSession(documentFrom(buckets, GenerationMode::drums, banks, 3),
                           reportOf(GenerationMode::drums, buckets), seed);
}

// Erasing a placement that is already gone does nothing, so overlapping locks can be removed one
// after another without special care.
std::set<Placement> without(std::set<Placement> placements, const std::set<Placement>& removed) {
    for (const Placement& placement : removed) {
        placements.erase(placement);
    }
    return placements;
}

// Counts by path key rather than by path text, so two spellings of one file count once. A result
// of 8 means that no channel of an eight-channel bank repeats another.
std::size_t distinctSamples(const BankRecipe& recipe) {
    std::set<std::string> keys;
    for (const auto& [channel, sample] : recipe.channels) {
        keys.insert(detail::pathKey(sample));
    }
    return keys.size();
}

// Locks of the three kinds: a placement, a whole bank (no channel), a channel in every bank (no bank).
struct Lock {
    std::optional<std::int64_t> bank;
    std::optional<std::int64_t> channel;
};

// At least one of the two numbers must be set, because the last branch reads the channel without
// checking it. Passing false for locked clears the same kind of lock.
void lock(BankEditSession& session, const Lock& lock, bool locked = true) {
    if (lock.bank && lock.channel) {
        session.setPlacementLocked({*lock.bank, *lock.channel}, locked);
    } else if (lock.bank) {
        session.setBankLocked(*lock.bank, locked);
    } else {
        session.setChannelLocked(*lock.channel, locked);
    }
}

// Each case sets its locks, rolls one selection and compares the placements that really changed
// with those expected. This catches a draw that touches too much as well as one that silently
// keeps the old sample.
TEST(BankEditingTests, ARollRedrawsExactlyTheUnlockedPlacementsItNames) {
    struct Case {
        std::string name;
        std::vector<Lock> locks;
        PlacementSelection selection;
        std::set<Placement> expected;
    };
    // Matches the six banks drumSession deals by default; with eight channels that makes 48
    // placements.
    const std::set<std::int64_t> banks{1, 2, 3, 4, 5, 6};
    const std::set<Placement> every = crossing(banks, allChannels);
    // In the case with three locks, 48 placements lose 8 for bank 4, then 5 for channel 1, whose
    // sixth placement lies in bank 4, then one for bank 5 channel 3. That leaves 34 to be drawn.
    const std::vector<Case> cases{
        {"one channel", {}, PlacementSelection::placement({3, 5}), {{3, 5}}},
        {"one bank", {}, PlacementSelection::bank(2), crossing({2}, allChannels)},
        {"a channel in every bank", {}, PlacementSelection::channel(6), crossing(banks, {6})},
        {"every placement", {}, PlacementSelection::everything(), every},
        {"banks crossing channels",
         {},
         {std::set<std::int64_t>{1, 3}, std::set<std::int64_t>{2, 8}},
         crossing({1, 3}, {2, 8})},
        {"one bank around a locked placement and a locked channel",
         {{2, 1}, {std::nullopt, 7}},
         PlacementSelection::bank(2),
         crossing({2}, {2, 3, 4, 5, 6, 8})},
        {"every placement around a locked bank, channel and placement",
         {{4, std::nullopt}, {std::nullopt, 1}, {5, 3}},
         PlacementSelection::everything(),
         without(without(without(every, crossing({4}, allChannels)), crossing(banks, {1})), {{5, 3}})},
        {"a placement whose channel is locked",
         {{std::nullopt, 6}},
         PlacementSelection::placement({3, 6}),
         {}},
        {"a placement locked elsewhere", {{1, 6}}, PlacementSelection::placement({3, 6}), {{3, 6}}},
    };
    for (const auto& [name, locks, selection, expected] : cases) {
        BankEditSession session = drumSession();
        for (const Lock& each : locks) {
            lock(session, each);
        }
        // Taken after the locks are set, so any difference found later comes from the roll alone.
        const BankMappingDocument before = session.document();
        const BankLocks locksBefore = session.locks();

        const std::vector<Placement> rolled = session.roll(selection);
        const BankMappingDocument after = session.document();
        // The expected set iterates in placement order, so comparing it as a vector also checks
        // the order in which the roll reports its work.
        EXPECT_EQ(rolled, std::vector<Placement>(expected.begin(), expected.end()))
            << name << ": bank by bank, channels ascending";
        EXPECT_EQ(changedPlacements(before, after), expected) << name;
        EXPECT_EQ(session.locks(), locksBefore) << name;
        // A roll whose placements are all locked draws nothing and must not use up a roll number,
        // or later draws would shift.
        EXPECT_EQ(session.rollsMade(), expected.empty() ? 0u : 1u) << name;
        for (std::size_t i = 0; i < before.recipes.size(); ++i) {
            const BankRecipe& was = before.recipes[i];
            const BankRecipe& is = after.recipes[i];
            EXPECT_EQ(is.bankIndex, was.bankIndex) << name;
            EXPECT_EQ(is.shortName, was.shortName) << name;
            EXPECT_EQ(is.seed, was.seed) << name << ": the run seed stays";
            // Comparing the whole recipe also covers the reuse flag, which must not be recomputed
            // for a bank without a draw.
            if (std::none_of(expected.begin(), expected.end(),
                             [&](const Placement& p) { return p.bank == was.bankIndex; })) {
                EXPECT_EQ(is, was) << name << ": a bank no draw touched is kept whole";
            }
        }
        EXPECT_EQ(after.sourceFolder, before.sourceFolder);
        EXPECT_EQ(after.exportedAt, before.exportedAt);
        EXPECT_EQ(after.naming, before.naming);
    }
}

// Channel 3 has no closed hats and draws from perc, as in a generation; each bank then holds four
// different perc samples and never one sample twice.
TEST(BankEditingTests, RolledChannelsDrawFromTheirRoleAndAvoidTheBanksOtherSamples) {
    auto counts = plentyOfDrums;
    // A zero count leaves the bucket empty, so perc has to serve channel 3 as well as 6, 7 and 8.
    // Twelve perc samples are still ample for four different ones in a bank.
    counts[ChannelRole::closedHat] = 0;
    const RoleBuckets buckets = bucketsWith(counts);
    BankEditSession session(documentFrom(buckets, GenerationMode::drums, 20, 5),
                            reportOf(GenerationMode::drums, buckets), 1);
    session.roll(PlacementSelection::everything());
    const std::map<std::int64_t, ChannelRole> roles{
        {1, ChannelRole::kick},  {2, ChannelRole::clap}, {3, ChannelRole::perc}, {4, ChannelRole::openHat},
        {5, ChannelRole::snare}, {6, ChannelRole::perc}, {7, ChannelRole::perc}, {8, ChannelRole::perc}};
    for (const BankRecipe& recipe : session.document().recipes) {
        for (const auto& [channel, role] : roles) {
            EXPECT_EQ(recipe.channels.at(channel).role, role) << recipe.bankIndex << ":" << channel;
        }
        // Eight channels with eight distinct samples means no repeat, even among the four channels
        // that share the perc pool.
        EXPECT_EQ(distinctSamples(recipe), 8u) << recipe.bankIndex;
    }
}

// With exactly eight loops the only sample outside a bank's other seven is the one it holds: a
// repeat within the bank would be worse than no change. With a ninth the roll must take it.
TEST(BankEditingTests, AvoidingTheBanksSamplesComesBeforeChangingTheRolledOne) {
    for (int loops : {8, 9}) {
        const RoleBuckets buckets = bucketsWith({{ChannelRole::loop, loops}});
        const BankMappingDocument document = documentFrom(buckets, GenerationMode::loops, 4, 8);
        BankEditSession session(document, reportOf(GenerationMode::loops, buckets), 2);
        // Channels are rolled one at a time, so each draw sees the results of the earlier ones.
        // With nine loops the first roll takes the spare and frees the sample it held, which
        // becomes the spare for the next channel.
        for (std::int64_t channel : allChannels) {
            session.roll(PlacementSelection::placement({2, channel}));
        }
        // Recipes are indexed from 0, so index 1 is bank 2, the one just rolled.
        const BankRecipe rolled = session.document().recipes[1];
        EXPECT_EQ(distinctSamples(rolled), 8u) << loops;
        if (loops == 8) {
            // The whole recipe is compared, so eight forced redraws of the held samples must not
            // raise the reuse flag either.
            EXPECT_EQ(rolled, document.recipes[1]);
        } else {
            EXPECT_NE(rolled.channels, document.recipes[1].channels);
        }
    }
}

// The flag is followed through three situations: a flagged bank drawn again in full, a flagged
// bank drawn again in part, and an unflagged bank given one new sample. A second session then has
// a pool too small to avoid repeats.
TEST(BankEditingTests, ReusedSamplesSaysWhetherTheBankHadToRepeatOrRecycleASample) {
    // Two samples a role: banks after the first start new cycles and are flagged.
    const RoleBuckets few = bucketsWith({{ChannelRole::kick, 2},
                                         {ChannelRole::clap, 2},
                                         {ChannelRole::closedHat, 2},
                                         {ChannelRole::openHat, 2},
                                         {ChannelRole::snare, 2},
                                         {ChannelRole::perc, 4}});
    const BankMappingDocument document = documentFrom(few, GenerationMode::drums, 6, 4);
    // These asserts fix the starting point of the rolls below: banks 3 and 5 begin flagged and
    // bank 4 does not. For example, two kicks last for banks 1 and 2, so bank 3 has to begin the
    // kicks again.
    ASSERT_FALSE(document.recipes[0].reusedSamples || document.recipes[3].reusedSamples);
    ASSERT_TRUE(document.recipes[2].reusedSamples && document.recipes[4].reusedSamples);

    // The library has grown since: one draw from each fresh pool recycles nothing.
    BankEditSession session(document, reportOf(GenerationMode::drums, bucketsWith(plentyOfDrums)), 6);
    // Bank 3 is replaced in full, so nothing of its old reuse remains. Banks 5 and 4 change on
    // channel 2 only, and their other seven channels keep whatever they held.
    session.roll(PlacementSelection::bank(3));
    session.roll(PlacementSelection::placement({5, 2}));
    session.roll(PlacementSelection::placement({4, 2}));
    const auto recipes = session.document().recipes;
    EXPECT_FALSE(recipes[2].reusedSamples) << "every channel was drawn again without reuse";
    EXPECT_TRUE(recipes[4].reusedSamples) << "the kept channels may hold the reused sample";
    EXPECT_FALSE(recipes[3].reusedSamples);

    // Three perc samples for seven channels: a roll must repeat some.
    const RoleBuckets percOnly = bucketsWith({{ChannelRole::kick, 1}, {ChannelRole::perc, 3}});
    BankEditSession repeating(documentFrom(percOnly, GenerationMode::drums, 2, 1),
                              reportOf(GenerationMode::drums, percOnly), 9);
    repeating.roll(PlacementSelection::bank(1));
    const BankRecipe bank = repeating.document().recipes[0];
    // One kick plus three perc samples is the most variety this pool allows. Fewer than four would
    // mean a sample was repeated while another was still unused.
    EXPECT_EQ(distinctSamples(bank), 4u) << "the kick and all three perc samples";
    EXPECT_TRUE(bank.reusedSamples);
}

// A run of rolls, locks and an undo is played twice with one seed and must match at each recorded
// point. A second seed must lead to other banks.
TEST(BankEditingTests, TheSameSeedAndActionsGiveTheSameBanks) {
    // Collects the document after each roll that is kept, so a mismatch in an early roll cannot be
    // hidden by a later one.
    auto play = [](std::uint64_t seed) {
        BankEditSession session = drumSession(6, seed);
        std::vector<BankMappingDocument> documents;
        session.roll(PlacementSelection::bank(2));
        documents.push_back(session.document());
        session.setChannelLocked(3, true);
        session.roll(PlacementSelection::everything());
        documents.push_back(session.document());
        // Takes back the roll of every placement, the latest step. The lock on channel 3 was set
        // before it and stays in force for the rolls that follow.
        session.undo();
        session.roll(PlacementSelection::channel(5));
        documents.push_back(session.document());
        session.setBankLocked(1, true);
        session.roll(PlacementSelection::everything());
        documents.push_back(session.document());
        return documents;
    };
    const auto first = play(21);
    EXPECT_EQ(first, play(21));
    // Only the final documents are compared, since the two runs start from the same banks and need
    // to differ only by the end.
    EXPECT_NE(first.back(), play(22).back());

    // An undone roll keeps its number: rolling again draws anew rather than repeating it.
    BankEditSession session = drumSession();
    session.roll(PlacementSelection::bank(4));
    const BankRecipe undone = session.document().recipes[3];
    session.undo();
    session.roll(PlacementSelection::bank(4));
    // Undo restores the banks but does not lower this count: one roll undone and one made again
    // still give 2.
    EXPECT_EQ(session.rollsMade(), 2u);
    EXPECT_NE(session.document().recipes[3].channels, undone.channels);
}

// Scripts rely on the rule staying put: roll k draws from the k-th output of the tagged seed.
TEST(BankEditingTests, RollStreamsFollowTheDocumentedRule) {
    // The seeds include both ends of the 64-bit range and the tag itself, which cancels under XOR
    // and starts the generator from 0.
    for (std::uint64_t seed : std::vector<std::uint64_t>{0, 1, ~0ULL, BankEditSession::rollStreamTag}) {
        detail::SeededGenerator streams(seed ^ BankEditSession::rollStreamTag);
        // Roll numbers start at 1, so roll 1 must match the first output. The function is asked
        // for each number directly, while the generator has to step through them in order.
        for (std::uint64_t roll = 1; roll <= 4; ++roll) {
            EXPECT_EQ(BankEditSession::rollStreamSeed(seed, roll), streams.next())
                << seed << " roll " << roll;
        }
    }
}

// Checks which parts of a document feed the default seed by changing one part at a time: the
// export time must not matter, while the recipe seeds and the placements must.
TEST(BankEditingTests, TheDefaultSeedComesFromTheDocumentsSeedAndPlacements) {
    BankEditSession session = drumSession();
    const BankMappingDocument document = session.document();
    BankMappingDocument saved = document;
    // Exporting the same banks an hour later must not change what a re-roll gives.
    saved.exportedAt += std::chrono::hours(1);
    EXPECT_EQ(BankEditSession::defaultSeed(document), BankEditSession::defaultSeed(saved));

    BankMappingDocument otherRun = document;
    for (auto& recipe : otherRun.recipes) {
        // Only the seeds move here; the placements stay the same, so the difference must come from
        // the seeds.
        recipe.seed += 1;
    }
    EXPECT_NE(BankEditSession::defaultSeed(document), BankEditSession::defaultSeed(otherRun));
    session.roll(PlacementSelection::placement({1, 1}));
    EXPECT_NE(BankEditSession::defaultSeed(document), BankEditSession::defaultSeed(session.document()))
        << "rolling an edited document again must not walk the same draws";
}

// A digest of every placement and flag of a document, stable on every machine.
std::uint64_t placementsDigest(const BankMappingDocument& document) {
    std::uint64_t value = 0xCBF29CE484222325ULL;
    // Each byte is mixed in before the multiplication, so the order of the text matters. Unsigned
    // overflow wraps by definition, which keeps the result the same on each platform.
    auto add = [&](const std::string& text) {
        for (char byte : text) {
            // Whether plain char is signed depends on the platform. Without the cast, a byte above
            // 127 could be sign-extended and change the upper bits of the digest.
            value = (value ^ static_cast<unsigned char>(byte)) * 0x100000001B3ULL;
        }
    };
    for (const BankRecipe& recipe : document.recipes) {
        // The text for a flagged bank 1 starts with "1r" and goes on with entries such as
        // "6=/library/perc/perc4.wav;". Any change to this format changes all the digests stored
        // below.
        add(std::to_string(recipe.bankIndex) + (recipe.reusedSamples ? "r" : "-"));
        for (const auto& [channel, sample] : recipe.channels) {
            add(std::to_string(channel) + "=" + sample.source.string() + ";");
        }
    }
    return value;
}

// The draws of generations and rolls are part of what a seed means: a saved seed must give the
// same banks after any rework of how pools are dealt. The digests were taken from the dealing code
// as it first shipped. The buckets mix large and one-sample roles, an empty role that falls back
// to perc, and two spellings of one file, which count as the same sample.
TEST(BankEditingTests, GenerationsAndRollsDealExactlyTheDrawsTheyAlwaysHave) {
    // Closed hats are left out on purpose, so channel 3 draws from perc. The single clap leaves
    // channel 2 no other sample to change to.
    RoleBuckets drums = bucketsWith({{ChannelRole::kick, 40},
                                     {ChannelRole::clap, 1},
                                     {ChannelRole::openHat, 3},
                                     {ChannelRole::snare, 17},
                                     {ChannelRole::perc, 25}});
    // Names perc4 a second time through a parent folder step, giving 26 entries for 25 different
    // files.
    drums.perc.push_back(makeCandidate("/library/perc/../perc/perc4.wav", ChannelRole::perc));
    const RoleBuckets loops = bucketsWith({{ChannelRole::loop, 9}});
    const RoleBuckets stabs = bucketsWith({{ChannelRole::stab, 64}});

    struct Case {
        std::string name;
        // Held by reference, so the bucket sets above must outlive the cases.
        const RoleBuckets& buckets;
        GenerationMode mode;
        std::uint64_t seed;
        std::vector<std::uint64_t> digests; // the generation's, then one per roll
    };
    // Each roll of the session: a selection, after locking the placements named.
    struct Roll {
        PlacementSelection selection;
        std::vector<Placement> locks;
    };
    // The rolls run in order on one session, so their effects and locks add up: bank 4 channel 6,
    // locked before the second roll, stays locked for the third and fourth. Moving or inserting a
    // roll would change each digest after it.
    const std::vector<Roll> rolls{
        {{std::nullopt, std::set<std::int64_t>{2, 3}}, {}},
        {PlacementSelection::everything(), {{4, 6}}},
        {{std::set<std::int64_t>{1, 50, 99}, std::set<std::int64_t>{3, 6, 7}}, {}},
        {PlacementSelection::bank(17), {{17, 1}}},
    };
    // Each list holds five digests: one for the generation and one for each of the four rolls.
    // Seeds 0 and 2^64-1 cover both ends of the seed range.
    const std::vector<Case> cases{
        {"drums, seed 1",
         drums,
         GenerationMode::drums,
         1,
         {1593469074605157480ULL, 296454493408565665ULL, 8077552911377828237ULL, 3654968395680216316ULL,
          18410946700040927264ULL}},
        {"drums, seed 2^64-1",
         drums,
         GenerationMode::drums,
         ~0ULL,
         {10712474726659679824ULL, 11828101585870978411ULL, 17711236019616430681ULL, 1253175195499746714ULL,
          2544790110525819280ULL}},
        {"drums, seed 0",
         drums,
         GenerationMode::drums,
         0,
         {9606244163616287004ULL, 9685956280080124039ULL, 13745454581074697269ULL, 10148927852765066744ULL,
          15975605798344022608ULL}},
        {"loops, seed 42",
         loops,
         GenerationMode::loops,
         42,
         {15130072039861028310ULL, 18163345291611615465ULL, 11128997481077628047ULL, 2897268232033576042ULL,
          16239311762221210441ULL}},
        {"stabs, seed 7777",
         stabs,
         GenerationMode::stabs,
         7777,
         {4347233577857268258ULL, 15168080438084574998ULL, 16952624976140255017ULL, 15216899988822667905ULL,
          6915542589052652658ULL}},
    };
    for (const Case& test : cases) {
        // The third roll names bank 99, so the document needs at least that many banks.
        const BankMappingDocument document = documentFrom(test.buckets, test.mode, 99, test.seed);
        std::vector<std::uint64_t> digests{placementsDigest(document)};
        // XOR gives the session a seed that differs from the document's but is still fixed by it;
        // document seed 0, for example, gives session seed 23130.
        BankEditSession session(document, reportOf(test.mode, test.buckets), test.seed ^ 0x5A5A);
        for (const Roll& roll : rolls) {
            for (const Placement& placement : roll.locks) {
                session.setPlacementLocked(placement, true);
            }
            session.roll(roll.selection);
            digests.push_back(placementsDigest(session.document()));
        }
        // The digests found are printed in the form of the literals above, so a failure shows the
        // whole row at once.
        std::string shown;
        for (std::uint64_t digest : digests) {
            shown += std::to_string(digest) + "ULL, ";
        }
        EXPECT_EQ(digests, test.digests) << test.name << ": " << shown;
    }
}

// Records the full state after each step, then walks back and forward through the history and
// compares each stop with the record. More steps are made than the history holds, so the loss of
// the oldest ones is tested too.
TEST(BankEditingTests, UndoAndRedoRestoreTheExactEarlierBanksAndLocksBeyondSixtyFourSteps) {
    // The test name promises more than sixty-four steps, so a smaller limit must fail here rather
    // than quietly weaken the test.
    ASSERT_GE(BankEditSession::historyLimit, 64u);
    BankEditSession session = drumSession();
    // Locks are compared together with the document because lock changes are undo steps that leave
    // the banks as they are.
    struct State {
        BankMappingDocument document;
        BankLocks locks;
        bool operator==(const State&) const = default;
    };
    auto state = [&] { return State{session.document(), session.locks()}; };

    // Each step changes something, so each is one undo step: rolls, and a lock set then cleared.
    const std::size_t limit = BankEditSession::historyLimit;
    std::vector<State> states{state()};
    // Ten steps more than the limit, so the ten oldest must drop out of the history.
    for (std::size_t step = 0; step < limit + 10; ++step) {
        // Four steps in a row share one bank and channel, since step / 4 moves on only every
        // fourth step. Step 5, for example, gives bank 2 and channel 2 and locks that placement.
        const auto bank = static_cast<std::int64_t>(step / 4 % 6 + 1);
        const auto channel = static_cast<std::int64_t>(step / 4 % 8 + 1);
        switch (step % 4) {
        case 0:
            session.roll(PlacementSelection::bank(bank));
            break;
        case 1:
            session.setPlacementLocked({bank, channel}, true);
            break;
        case 2:
            // Rolls the channel after the locked one, with 8 wrapping round to 1, so the lock just
            // set does not stand in its way.
            session.roll(PlacementSelection::channel(channel % 8 + 1));
            break;
        default:
            session.setPlacementLocked({bank, channel}, false);
            break;
        }
        states.push_back(state());
        // A step that changed nothing would add no history entry, and the undo counts below would
        // then no longer line up with the recorded states.
        ASSERT_NE(states.back(), states[states.size() - 2]) << "step " << step << " changed nothing";
    }

    for (std::size_t undone = 1; undone <= limit; ++undone) {
        ASSERT_TRUE(session.undo()) << undone;
        // With the starting state there are limit + 11 records, so a full run of undos ends at
        // index 10. States 0 to 9 can no longer be reached.
        ASSERT_EQ(state(), states[states.size() - 1 - undone]) << "after " << undone << " undos";
    }
    EXPECT_FALSE(session.undo()) << "the oldest steps beyond the limit are gone";
    EXPECT_EQ(state(), states[states.size() - 1 - limit]);

    for (std::size_t redone = 1; redone <= limit; ++redone) {
        ASSERT_TRUE(session.redo()) << redone;
        // Redo climbs from index 10, so after n redos the state must be record 10 + n, ending at
        // the newest one.
        ASSERT_EQ(state(), states[states.size() - 1 - limit + redone]) << "after " << redone << " redos";
    }
    EXPECT_FALSE(session.redo());

    // A new step after undoing drops what could have been redone.
    session.undo();
    session.undo();
    session.setBankLocked(2, true);
    EXPECT_FALSE(session.canRedo());
    EXPECT_TRUE(session.undo());
    // Two undos left the session at the third record from the end, and undoing the new lock
    // returns exactly there.
    EXPECT_EQ(state(), states[states.size() - 3]);
}

// Repeats a lock, clears one that was never set and rolls a fully locked bank. None of these may
// add an undo step, or the user would press undo and see nothing happen.
TEST(BankEditingTests, ChangesThatAlterNothingAreNoStepsAndNoRolls) {
    BankEditSession session = drumSession();
    session.setBankLocked(2, true);
    session.setBankLocked(2, true);
    session.setChannelLocked(4, false);
    // Bank 2 is locked as a whole, so the selection has no placement left to draw.
    const std::vector<Placement> rolled = session.roll(PlacementSelection::bank(2));
    EXPECT_TRUE(rolled.empty());
    EXPECT_EQ(session.rollsMade(), 0u);
    ASSERT_TRUE(session.undo()) << "the one lock that changed something";
    // The first undo used up the only entry, which shows that the second lock, the unlock and the
    // empty roll were not recorded.
    EXPECT_FALSE(session.undo());
    EXPECT_TRUE(session.locks().empty());
}

// Compares the current recipes with a snapshot taken earlier, through two rolls and a lock and
// then back again by undo. The answer depends on how the banks differ now, not on how many steps
// were made.
TEST(BankEditingTests, ChangedBanksAreTheBanksWhoseRecipesDifferFromTheSnapshot) {
    BankEditSession session = drumSession();
    const BankEditSnapshot written = session.snapshot();
    EXPECT_TRUE(session.changedBanks(written).empty());

    session.roll(PlacementSelection::placement({5, 2}));
    session.setBankLocked(1, true);
    session.roll(PlacementSelection::bank(2));
    // The numbers come back in ascending order although bank 5 was rolled first. Bank 1 is missing
    // because it was only locked.
    EXPECT_EQ(session.changedBanks(written), (std::vector<std::int64_t>{2, 5}));
    EXPECT_TRUE(session.changedBanks(session.snapshot()).empty());

    session.undo(); // the roll of bank 2
    EXPECT_EQ(session.changedBanks(written), (std::vector<std::int64_t>{5}));
    session.undo(); // the lock: locks are never written
    EXPECT_EQ(session.changedBanks(written), (std::vector<std::int64_t>{5}));
    session.undo();
    // With the roll of bank 5 undone as well, the recipes match the snapshot again, although redo
    // steps still exist.
    EXPECT_TRUE(session.changedBanks(written).empty());
}

// Tries rolls and all three kinds of lock with numbers outside the document. Each call must throw
// a PlacementError that names the valid range and must leave the session untouched.
TEST(BankEditingTests, BanksAndChannelsTheDocumentLacksAreRefusedWithoutAChange) {
    BankEditSession session = drumSession();
    const BankMappingDocument before = session.document();
    struct Case {
        std::function<void()> call;
        std::string message;
    };
    const std::vector<Case> cases{
        {[&] { session.roll(PlacementSelection::bank(7)); },
         "The document has no bank 7; its banks are 1 to 6."},
        {[&] {
             // Bank 1 exists and bank 0 does not. The selection is refused as a whole, so bank 1
             // must not be rolled before the error.
             session.roll({std::set<std::int64_t>{1, 0}, std::nullopt});
         },
         "The document has no bank 0; its banks are 1 to 6."},
        {[&] { session.roll(PlacementSelection::channel(9)); },
         "The document's banks have no channel 9; their channels are 1 to 8."},
        {[&] {
             session.setPlacementLocked({3, 0}, true);
         },
         "The document's banks have no channel 0; their channels are 1 to 8."},
        {[&] { session.setBankLocked(-1, true); }, "The document has no bank -1; its banks are 1 to 6."},
        {[&] { session.setChannelLocked(12, true); },
         "The document's banks have no channel 12; their channels are 1 to 8."},
    };
    for (const auto& [call, message] : cases) {
        try {
            call();
            // Reached only if the call did not throw. An exception of another type is not caught
            // here and fails the test as well.
            ADD_FAILURE() << message;
        } catch (const PlacementError& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    }
    // The calls share one session, so these checks after the loop show that none of them left
    // banks, locks, history or roll count changed.
    EXPECT_EQ(session.document(), before);
    EXPECT_TRUE(session.locks().empty());
    EXPECT_FALSE(session.canUndo());
    EXPECT_EQ(session.rollsMade(), 0u);
}

// A read document may number its banks and channels anywhere in 64 bits; naming its range must
// not overflow, and a range is named only when the numbers have no gap.
TEST(BankEditingTests, RefusalsNameTheRangeOfExtremeBankAndChannelNumbers) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::set<std::int64_t> banks;    // of the document
        std::set<std::int64_t> channels; // of its template
        PlacementSelection selection;
        std::string message;
    };
    // Built by a lambda called on the spot, so the set can be const.
    const std::set<std::int64_t> ninetyNine = [] {
        std::set<std::int64_t> banks;
        for (std::int64_t bank = 1; bank <= 99; ++bank) {
            banks.insert(bank);
        }
        return banks;
    }();
    // A gap test that subtracts the ends would overflow for min and max, whose distance does not
    // fit in a signed 64-bit number. Two neighbours such as max - 1 and max have no gap, so their
    // range is named, and a single number is shown as a range from itself to itself.
    const std::vector<Case> cases{
        {{0, max}, allChannels, PlacementSelection::bank(5), "The document has no bank 5."},
        {{-5, max}, allChannels, PlacementSelection::bank(1), "The document has no bank 1."},
        {{min, max}, allChannels, PlacementSelection::bank(0), "The document has no bank 0."},
        {{min, -1, 0, max}, allChannels, PlacementSelection::bank(1), "The document has no bank 1."},
        {{max - 1, max},
         allChannels,
         PlacementSelection::bank(1),
         "The document has no bank 1; its banks are 9223372036854775806 to 9223372036854775807."},
        {{min, min + 1},
         allChannels,
         PlacementSelection::bank(max),
         "The document has no bank 9223372036854775807; its banks are -9223372036854775808 to "
         "-9223372036854775807."},
        {{-5, -4, -3},
         allChannels,
         PlacementSelection::bank(min),
         "The document has no bank -9223372036854775808; its banks are -5 to -3."},
        {ninetyNine, allChannels, PlacementSelection::bank(max),
         "The document has no bank 9223372036854775807; its banks are 1 to 99."},
        {ninetyNine, allChannels, PlacementSelection::bank(-5),
         "The document has no bank -5; its banks are 1 to 99."},
        {{1}, {min, max}, PlacementSelection::channel(1), "The document's banks have no channel 1."},
        {{1}, {-5, max}, PlacementSelection::channel(0), "The document's banks have no channel 0."},
        {{1},
         {max},
         PlacementSelection::channel(min),
         "The document's banks have no channel -9223372036854775808; their channels are 9223372036854775807 "
         "to "
         "9223372036854775807."},
    };
    for (const auto& [banks, channels, selection, message] : cases) {
        BankMappingDocument document;
        for (std::int64_t bank : banks) {
            // The recipes hold no channels at all, so the channel numbers in the messages must
            // come from the template slots filled below.
            document.recipes.push_back(BankRecipe{bank, "B", {}, 1, false});
        }
        for (std::int64_t channel : channels) {
            document.generationTemplate.slots.push_back({channel, ChannelRole::perc, "P"});
        }
        try {
            // Called directly instead of through a session, because these bare documents have no
            // scan report to go with them.
            checkSelection(document, selection);
            ADD_FAILURE() << message;
        } catch (const PlacementError& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    }
}

// Constructs sessions from mismatched scans and templates and compares the error texts. The same
// document with its proper scan must be accepted, which shows the refusals come from the mismatch.
TEST(BankEditingTests, ASessionNeedsAScanThatCouldFillTheTemplateInTheDocumentsMode) {
    const RoleBuckets loops = bucketsWith({{ChannelRole::loop, 9}});
    const BankMappingDocument document = documentFrom(loops, GenerationMode::loops, 2, 1);

    // Returns the error text, or an empty string when the constructor accepts the pair.
    auto refusal = [&](const ScanReport& report, const BankMappingDocument& edited) -> std::string {
        try {
            BankEditSession session(edited, report);
        } catch (const std::exception& error) {
            return error.what();
        }
        return "";
    };
    // Seven loops cannot fill the eight slots without a repeat, so the scan is turned down even
    // though its mode is right.
    EXPECT_EQ(refusal(reportOf(GenerationMode::loops, bucketsWith({{ChannelRole::loop, 7}})), document),
              "At least 8 loop files are required for Loops mode, but only 7 usable files were found.");
    EXPECT_EQ(refusal(reportOf(GenerationMode::drums, bucketsWith(plentyOfDrums)), document),
              "The scan was made for Drums mode, but the banks are Loops banks.");
    BankMappingDocument wrongSlot = document;
    // Index 4 is the fifth slot. One slot with a foreign role is enough to refuse the whole
    // template.
    wrongSlot.generationTemplate.slots[4].role = ChannelRole::kick;
    EXPECT_EQ(refusal(reportOf(GenerationMode::loops, loops), wrongSlot),
              "Only loop slots are valid in Loops mode.");
    EXPECT_EQ(refusal(reportOf(GenerationMode::loops, loops), document), "");
}

// Runs the whole path with real files: scan a folder, deal banks, then let the workflow scan again
// and roll. The folder is then moved away to see which error comes first.
TEST(BankEditingTests, ADocumentIsRerolledFromAFreshScanOfItsSourceFolder) {
    TemporaryFolder folder;
    // Ten loops are two more than a bank's eight channels need, so a roll always has a spare
    // sample to change to.
    for (int i = 1; i <= 10; ++i) {
        AudioFixture fixture;
        fixture.frames = 64;
        writeAudioFile(folder / "Loops" / ("loop" + std::to_string(i) + ".wav"), fixture);
    }
    const Workflow workflow(Services::makeDefault());
    const BankMappingDocument document =
        workflow.makeDocument(workflow.scan(folder / "Loops", GenerationMode::loops), 12);

    // Leaving out the channels selects all of them, so this names banks 3 and 40 in full.
    const PlacementSelection selection{std::set<std::int64_t>{3, 40}, std::nullopt};
    // The third argument locks bank 3 channel 1. No seed is given, so the workflow must fall back
    // to the document's default seed, as checked next.
    const RerolledDocument rerolled = workflow.rerollDocument(document, selection, {{3, 1}}, std::nullopt);
    EXPECT_EQ(rerolled.seed, BankEditSession::defaultSeed(document));
    EXPECT_EQ(rerolled.changedBanks, (std::vector<std::int64_t>{3, 40}));
    EXPECT_EQ(changedPlacements(document, rerolled.document),
              without(crossing({3, 40}, allChannels), {{3, 1}}));
    // Two banks of eight channels make 16 placements, less the locked one.
    EXPECT_EQ(rerolled.rolled.size(), 15u);
    // The default seed depends only on the document, so the same request repeated must give the
    // same banks.
    EXPECT_EQ(workflow.rerollDocument(document, selection, {{3, 1}}, std::nullopt).document,
              rerolled.document);

    // Named banks are checked before the scan, so a typo is reported as such even then.
    fs::rename(folder / "Loops", folder / "Moved");
    EXPECT_THROW(workflow.rerollDocument(document, PlacementSelection::bank(100), {}, std::nullopt),
                 PlacementError);
    // Bank 1 exists but channel 9 does not: locks are checked before the scan just as the
    // selection is.
    EXPECT_THROW(workflow.rerollDocument(document, selection, {{1, 9}}, std::nullopt), PlacementError);
    try {
        // The selection is valid this time, so the call gets past the placement checks and fails
        // on the missing folder instead.
        workflow.rerollDocument(document, selection, {}, std::nullopt);
        ADD_FAILURE() << "rolled without a source folder";
    } catch (const Error& error) {
        EXPECT_EQ(error.message(),
                  "The source folder " + (folder / "Loops").string() +
                      " of the mapping document cannot be found; re-rolls draw from "
                      "its samples.");
    }
}

// No name says kick or clap here; only the sound does. A re-roll must find them the same way.
TEST(BankEditingTests, ADocumentDealtBySoundIsRerolledFromASoundSortedScan) {
    TemporaryFolder folder;
    const Path library = folder / "Kit";
    for (int i = 1; i <= 3; ++i) {
        writeDrumFixture(library / "Percussion" / ("p" + std::to_string(i) + ".wav"), DrumFixture::perc, i);
    }
    for (int i = 1; i <= 2; ++i) {
        writeDrumFixture(library / ("boom" + std::to_string(i) + ".wav"), DrumFixture::kick, i);
        writeDrumFixture(library / ("smack" + std::to_string(i) + ".wav"), DrumFixture::clap, i);
    }
    const Workflow workflow(Services::makeDefault());
    const ScanReport sorted = workflow.scan(library, GenerationMode::drums, ScanOptions{.bySound = true});
    // Asserted first because the channel checks at the end mean nothing unless the sound sort
    // found both kicks and both claps.
    ASSERT_EQ(sorted.buckets.kick.size(), 2u);
    ASSERT_EQ(sorted.buckets.clap.size(), 2u);
    const BankMappingDocument document = workflow.makeDocument(sorted, 5);
    EXPECT_TRUE(document.sortedBySound);
    // Only the flag differs in this copy; the buckets stay the same. The document must take the
    // flag from the report rather than work it out from the samples.
    ScanReport byName = sorted;
    byName.sortedBySound = false;
    EXPECT_FALSE(workflow.makeDocument(byName, 5).sortedBySound);

    // Read back from its file, as the command line and the window's import read it.
    const Path saved = folder / "banks.json";
    workflow.services().mappingStore.save(document, saved);
    const BankMappingDocument imported = workflow.importDocument(saved);
    // The flag has to survive saving and reading, because this fresh scan takes its sorting method
    // from the document. Sorted by name, the boom and smack files would not land in the same
    // buckets.
    EXPECT_EQ(workflow.scanSourceOfDocument(imported).buckets, sorted.buckets);
    // Each selection starts again from the imported document. Rolling channel 2 alone also shows
    // that the channels left out keep their roles.
    for (const PlacementSelection& selection :
         {PlacementSelection::channel(2), PlacementSelection::everything()}) {
        const RerolledDocument rerolled = workflow.rerollDocument(imported, selection, {}, 3);
        EXPECT_TRUE(rerolled.document.sortedBySound);
        for (const BankRecipe& recipe : rerolled.document.recipes) {
            EXPECT_EQ(recipe.channels.at(1).role, ChannelRole::kick) << recipe.bankIndex;
            EXPECT_EQ(recipe.channels.at(2).role, ChannelRole::clap) << recipe.bankIndex;
            // The library has no hats or snares, so channels 3 to 5 fall back to perc beside the
            // usual perc channels 6 to 8.
            for (std::int64_t channel = 3; channel <= 8; ++channel) {
                EXPECT_EQ(recipe.channels.at(channel).role, ChannelRole::perc) << recipe.bankIndex;
            }
        }
    }
}

} // namespace
} // namespace kelpforge::testing
