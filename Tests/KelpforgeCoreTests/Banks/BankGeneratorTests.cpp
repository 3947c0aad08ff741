// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Banks/BankGenerator.hpp"
#include "KelpforgeCore/Banks/BankGeneratorDetail.hpp"

#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kelpforge {
namespace {

using detail::CyclingPool;
using detail::SeededGenerator;
using testing::makeCandidate;

// Checks how banks of samples are dealt, from the random numbers up to whole recipes. A seed
// drives a 64-bit generator, the generator drives a shuffle, a cycling pool deals from shuffled
// copies of a bucket, and the bank generator asks such pools for one sample per template slot. The
// generator is passed by reference through these layers, so every output taken shifts the later
// shuffles; that is why many tests compare its state as well as the samples. Expected banks are
// literal values tied to one seed, so a change in the order or number of draws breaks them.
constexpr std::uint64_t golden = 0x9E3779B97F4A7C15ULL;

// Candidates named by their file: "/library/K1.wav" is shown as K1.
std::vector<SampleCandidate> candidates(ChannelRole role, const std::vector<std::string>& names) {
    // The path is built from the name alone, so names must differ wherever a test relies on
    // avoidance, which tells samples apart by path. List order is kept because a shuffle's result
    // depends on it.
    std::vector<SampleCandidate> result;
    for (const auto& name : names) {
        result.push_back(makeCandidate("/library/" + name + ".wav", role));
    }
    return result;
}

std::vector<std::string> names(const std::vector<SampleCandidate>& list) {
    std::vector<std::string> result;
    for (const auto& candidate : list) {
        result.push_back(candidate.displayName);
    }
    return result;
}

// Follows the recipe's own channel order, which the drums worked example checks to be 1 to 8.
// Expected lists can therefore be read as channel 1 first.
std::vector<std::string> channelNames(const BankRecipe& recipe) {
    std::vector<std::string> result;
    for (const auto& [channel, candidate] : recipe.channels) {
        result.push_back(candidate.displayName);
    }
    return result;
}

std::vector<std::string> letters(const std::string& text) {
    std::vector<std::string> result;
    for (char c : text) {
        // The arguments are a count and a character, so this appends a one-character string.
        result.emplace_back(1, c);
    }
    return result;
}

TEST(SeededGeneratorTests, SeedOneGivesThePublishedSplitMix64Outputs) {
    SeededGenerator rng(1);
    EXPECT_EQ(rng.next(), 0x910A2DEC89025CC1ULL);
    EXPECT_EQ(rng.next(), 0xBEEB8DA1658EEC67ULL);
    EXPECT_EQ(rng.next(), 0xF893A2EEFB32555EULL);
    // Each output moves the state on by one golden step, modulo 2^64. Three outputs from seed 1
    // therefore leave 0xDAA66D2C7DDF7440, whatever values were returned.
    EXPECT_EQ(rng.state, 1 + 3 * golden);
}

// A seed of 0 is replaced by the golden constant when the generator is built, before any output is
// taken. Both generators then hold the same state, so the first output already belongs to state 2
// * golden and the two streams stay equal.
TEST(SeededGeneratorTests, SeedZeroStartsFromTheGoldenGamma) {
    SeededGenerator zero(0);
    SeededGenerator gamma(golden);
    EXPECT_EQ(zero.state, golden);
    EXPECT_EQ(zero.next(), 0x6E789E6AA1B965F4ULL);
    EXPECT_EQ(gamma.next(), 0x6E789E6AA1B965F4ULL);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(zero.next(), gamma.next()) << i;
    }
}

TEST(SeededGeneratorTests, StateWrapsAroundWithoutTrapping) {
    SeededGenerator rng(~0ULL);
    rng.next();
    // The seed is 2^64 - 1, which acts as -1 in unsigned arithmetic, so adding golden wraps to
    // golden - 1.
    EXPECT_EQ(rng.state, golden - 1);
}

// The answer for a bound of 1 is known in advance, yet an output is still taken. Skipping it as a
// shortcut would shift every later draw made from the same generator.
TEST(SeededGeneratorTests, BoundOfOneReturnsZeroButConsumesAnOutput) {
    SeededGenerator rng(1);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(rng.next(1), 0u);
        EXPECT_EQ(rng.state, 1 + static_cast<std::uint64_t>(i) * golden);
    }
}

// With n = 2^63 + 1 about half of all outputs fall in the rejection zone, so the
// loop shows up in both the result and the number of outputs consumed.
TEST(SeededGeneratorTests, BoundedDrawRejectsLowProductsAndDrawsAgain) {
    constexpr std::uint64_t bound = 0x8000000000000001ULL;

    SeededGenerator once(4); // first output rejected, second accepted
    EXPECT_EQ(once.next(bound), 0x723A633525CC5818ULL);
    EXPECT_EQ(once.state, 4 + 2 * golden);

    // Multiplying by this bound gives the output times 2^63 plus the output. The first output,
    // 0x910A2DEC89025CC1, is odd, so the low half of the product is 0x110A2DEC89025CC1, below the
    // limit of 2^63 - 1, and is rejected; the second fails likewise. The third,
    // 0xF893A2EEFB32555E, is even: its low half is the output itself, which passes, and the high
    // half is the output divided by two, 0x7C49D1777D992AAF.
    SeededGenerator twice(1); // first two rejected
    EXPECT_EQ(twice.next(bound), 0x7C49D1777D992AAFULL);
    EXPECT_EQ(twice.state, 0xDAA66D2C7DDF7440ULL);
}

TEST(ShuffleTests, EightElementsWithSeedOne) {
    // Draws the bounds 8 down to 2 separately, so a failure shows whether the random numbers or
    // the swaps went wrong.
    SeededGenerator draws(1);
    std::vector<std::uint64_t> drawn;
    for (std::uint64_t bound = 8; bound >= 2; --bound) {
        drawn.push_back(draws.next(bound));
    }
    EXPECT_EQ(drawn, (std::vector<std::uint64_t>{4, 5, 5, 2, 1, 2, 1}));

    auto list = candidates(ChannelRole::perc, letters("ABCDEFGH"));
    SeededGenerator rng(1);
    detail::shuffle(list, rng);
    // The shuffle walks forward and swaps position i with i plus the draw. Draw 4 swaps A and E,
    // giving EBCDAFGH; draw 5 at position 1 swaps B and G, giving EGCDAFBH; draw 5 at position 2
    // brings in H. The remaining draws 2, 1, 2, 1 lead to EGHFDCAB. A shuffle walking from the end
    // would be just as random but would change every seeded bank.
    EXPECT_EQ(names(list), letters("EGHFDCAB"));
    EXPECT_EQ(rng.state, 0x538454127B096494ULL);
    // Equal states show that the shuffle takes these seven bounded draws and nothing more, with no
    // draw for the last element.
    EXPECT_EQ(rng.state, draws.state);
}

// With no position left to choose, the generator must stay where it is. Pools of a single sample
// depend on this, since they start a new cycle on every draw after the first.
TEST(ShuffleTests, FewerThanTwoElementsConsumeNothing) {
    for (std::size_t count : {0u, 1u}) {
        auto list = candidates(ChannelRole::perc, std::vector<std::string>(count, "A"));
        const auto before = list;
        SeededGenerator rng(7);
        detail::shuffle(list, rng);
        EXPECT_EQ(rng.state, 7u) << count;
        EXPECT_EQ(list, before);
    }
}

TEST(CyclingPoolTests, CreationShufflesACopyAndLeavesItemsAlone) {
    const auto items = candidates(ChannelRole::perc, letters("ABCDEFGH"));
    SeededGenerator rng(1);
    CyclingPool pool(items, rng);
    EXPECT_EQ(pool.items(), items);
    // The same order and final state as the direct shuffle with seed 1, so creating a pool costs
    // exactly one shuffle. The untouched items are kept because later cycles are shuffled from
    // them.
    EXPECT_EQ(names(pool.order()), letters("EGHFDCAB"));
    EXPECT_EQ(pool.cursor(), 0);
    EXPECT_EQ(rng.state, 0x538454127B096494ULL);
}

TEST(CyclingPoolTests, EmptyPoolFailsAndChangesNothing) {
    SeededGenerator rng(3);
    CyclingPool pool({}, rng);
    try {
        pool.next({}, rng);
        // FAIL leaves the test at once, so the checks after the handler run only when the error
        // was thrown. They show that the failed draw moved neither the generator nor the cursor.
        FAIL() << "dealt from an empty pool";
    } catch (const Error& error) {
        EXPECT_EQ(error, GenerationError::noRecipesGenerated());
    }
    EXPECT_EQ(rng.state, 3u);
    EXPECT_EQ(pool.cursor(), 0);
}

// The first draw uses up the whole cycle, so each later one opens a new cycle and is marked as
// reused. Shuffling one element takes no output, which is why the state is still 5 at the end.
TEST(CyclingPoolTests, OneCandidateIsReusedOnEveryLaterDraw) {
    const auto items = candidates(ChannelRole::kick, {"K"});
    SeededGenerator rng(5);
    CyclingPool pool(items, rng);

    auto first = pool.next({}, rng);
    EXPECT_EQ(first.item, items[0]);
    EXPECT_FALSE(first.reused);
    for (int i = 0; i < 3; ++i) {
        auto later = pool.next({}, rng);
        EXPECT_EQ(later.item, items[0]);
        EXPECT_TRUE(later.reused);
    }
    EXPECT_EQ(rng.state, 5u);
}

TEST(CyclingPoolTests, NewCycleReshufflesTheOriginalItemsAndOnlyItsFirstDrawIsReused) {
    const auto items = candidates(ChannelRole::perc, letters("ABCDEFGH"));
    SeededGenerator rng(11);
    CyclingPool pool(items, rng);

    // A replica of the draws: the creation shuffle, then a fresh shuffle of `items`.
    SeededGenerator replica(11);
    auto firstCycle = items;
    detail::shuffle(firstCycle, replica);
    // Starts again from the original items, not from the first cycle's order. Shuffling the
    // already shuffled list would use the same random numbers but give a different second cycle.
    auto secondCycle = items;
    detail::shuffle(secondCycle, replica);
    // If both shuffles happened to give the same order, the checks below could not tell a
    // reshuffle from a replay of the first cycle.
    ASSERT_NE(firstCycle, secondCycle);

    for (const auto& expected : firstCycle) {
        auto pick = pool.next({}, rng);
        EXPECT_EQ(pick.item, expected);
        EXPECT_FALSE(pick.reused);
    }
    auto opening = pool.next({}, rng);
    EXPECT_EQ(pool.order(), secondCycle);
    EXPECT_EQ(opening.item, secondCycle[0]);
    EXPECT_TRUE(opening.reused);
    // Checked after nine draws: the generator stands where two shuffles leave it, so dealing a
    // sample costs no random output in itself. The second shuffle happens on the ninth draw, not
    // as soon as the eighth empties the cycle.
    EXPECT_EQ(rng.state, replica.state);

    auto following = pool.next({}, rng);
    EXPECT_EQ(following.item, secondCycle[1]);
    EXPECT_FALSE(following.reused);
}

TEST(CyclingPoolTests, ExcludedCandidatesArePassedOver) {
    const auto items = candidates(ChannelRole::perc, letters("ABCD"));
    SeededGenerator rng(2);
    CyclingPool pool(items, rng);
    const auto order = pool.order();

    auto pick = pool.next({detail::pathKey(order[0]), detail::pathKey(order[1])}, rng);
    EXPECT_EQ(pick.item, order[2]);
    EXPECT_FALSE(pick.reused);
    // The cursor counts samples looked at, not samples dealt: two passed over plus the one
    // returned. Passed-over samples are not put back, so they do not return until a later cycle.
    EXPECT_EQ(pool.cursor(), 3);
}

// Avoidance is a preference, not a guarantee: when no sample qualifies, the pool still returns one
// and marks it. The search is bounded, here to nine looks, or three passes over three samples, so
// a full exclusion set cannot make it loop forever.
TEST(CyclingPoolTests, AllExcludedLooksAtNineAndHandsBackTheFirstWithReused) {
    const auto items = candidates(ChannelRole::perc, letters("ABC"));
    SeededGenerator rng(9);
    CyclingPool pool(items, rng);
    const auto firstLooked = pool.order()[0];

    // Creation plus the two new cycles started at the fourth and seventh look.
    SeededGenerator replica(9);
    for (int shuffleCount = 0; shuffleCount < 3; ++shuffleCount) {
        auto copy = items;
        detail::shuffle(copy, replica);
    }

    std::unordered_set<std::string> all;
    for (const auto& item : items) {
        all.insert(detail::pathKey(item));
    }
    auto pick = pool.next(all, rng);
    EXPECT_EQ(pick.item, firstLooked);
    EXPECT_TRUE(pick.reused);
    // The last pass ends at the end of the third order, so the cursor is 3 and not 9. Although two
    // reshuffles happened meanwhile, the sample returned is the first one seen in the original
    // order.
    EXPECT_EQ(pool.cursor(), 3);
    EXPECT_EQ(rng.state, replica.state);
}

TEST(CyclingPoolTests, AvoidanceComparesStandardisedPaths) {
    const auto a = makeCandidate("/library/sub/../K.wav", ChannelRole::kick);
    const auto b = makeCandidate("/library/./Other.wav", ChannelRole::kick);
    EXPECT_EQ(detail::pathKey(a), "/library/K.wav");
    EXPECT_EQ(detail::pathKey(b), "/library/Other.wav");

    SeededGenerator rng(1);
    CyclingPool pool({a, b}, rng);
    // Six draws from two samples run through several cycles, so the avoided one keeps turning up,
    // whichever place the shuffle gives it. Its raw path contains "sub/..", so comparing
    // unprocessed paths would let it through.
    for (int i = 0; i < 6; ++i) {
        auto pick = pool.next({"/library/K.wav"}, rng);
        EXPECT_EQ(pick.item, b) << i;
    }
    // A first draw is reused only when it hands back an avoided sample; keys are case-sensitive.
    for (const auto& [avoided, reused] :
         std::vector<std::pair<std::string, bool>>{{"/library/K.wav", true}, {"/library/k.wav", false}}) {
        // A fresh pool for each case keeps this a first draw. On a second draw a pool of one would
        // report reuse anyway, and the case-sensitivity check would mean nothing.
        SeededGenerator single(1);
        CyclingPool lone({a}, single);
        EXPECT_EQ(lone.next({avoided}, single).reused, reused) << avoided;
    }
}

// The sizes are chosen to run out at different times: the single clap repeats from bank two on,
// the two kicks and open hats from bank three, while the three snares last for three banks.
RoleBuckets workedDrumBuckets() {
    RoleBuckets buckets;
    buckets.kick = candidates(ChannelRole::kick, {"K1", "K2"});
    buckets.clap = candidates(ChannelRole::clap, {"C1"});
    buckets.openHat = candidates(ChannelRole::openHat, {"O1", "O2"});
    buckets.snare = candidates(ChannelRole::snare, {"S1", "S2", "S3"});
    buckets.perc = candidates(ChannelRole::perc, {"P1", "P2", "P3", "P4"});
    return buckets;
}

// Samples are called L1, L2 and so on whatever the role, so loops and stabs can share one table of
// expected names.
RoleBuckets loopBuckets(std::size_t count, ChannelRole role = ChannelRole::loop) {
    std::vector<std::string> list;
    for (std::size_t i = 1; i <= count; ++i) {
        list.push_back("L" + std::to_string(i));
    }
    RoleBuckets buckets;
    buckets.samples(role) = candidates(role, list);
    return buckets;
}

struct ExpectedBank {
    std::string shortName;
    std::vector<std::string> channels;
    bool reusedSamples;
};

// ASSERT_EQ ends only this helper, not the calling test, so a caller that goes on to index the
// recipes must check them itself. Bank indexes count from 1 while the vector counts from 0.
void expectBanks(const std::vector<BankRecipe>& recipes, const std::vector<ExpectedBank>& expected,
                 std::uint64_t seed) {
    ASSERT_EQ(recipes.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].shortName);
        EXPECT_EQ(recipes[i].bankIndex, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(recipes[i].shortName, expected[i].shortName);
        EXPECT_EQ(channelNames(recipes[i]), expected[i].channels);
        EXPECT_EQ(recipes[i].reusedSamples, expected[i].reusedSamples);
        EXPECT_EQ(recipes[i].seed, seed);
    }
}

TEST(BankGeneratorTests, DrumsWorkedExample) {
    auto recipes = BankGenerator().makeRecipes(workedDrumBuckets(), GenerationMode::drums,
                                               GenerationTemplate::drums(), 3, BankNameScheme("Drums"), 1);
    // Four channels draw on the perc pool, so bank one deals all four perc samples once and has no
    // reuse. Bank two starts a new perc cycle with P3 and repeats the only clap, so its flag is
    // set although K1, O1 and S2 are new.
    expectBanks(recipes,
                {{"Drums001", {"K2", "C1", "P2", "O2", "S3", "P4", "P1", "P3"}, false},
                 {"Drums002", {"K1", "C1", "P3", "O1", "S2", "P2", "P4", "P1"}, true},
                 {"Drums003", {"K1", "C1", "P3", "O1", "S1", "P1", "P4", "P2"}, true}},
                1);
    // Guards the recipes[0] below, because a size mismatch inside expectBanks does not stop this
    // test.
    ASSERT_FALSE(recipes.empty());
    EXPECT_EQ((std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8}), [&] {
        std::vector<std::int64_t> channels;
        for (const auto& entry : recipes[0].channels) {
            channels.push_back(entry.first);
        }
        return channels;
    }());
}

TEST(BankGeneratorTests, LoopsWorkedExampleAndStabsDealAlike) {
    // Bank one takes eight of the nine loops and leaves L8, which opens bank two as the end of the
    // first cycle. L4 then starts the second cycle and sets the reuse flag. L8 is also part of
    // that cycle, but bank two already holds it, so it does not appear there twice.
    const std::vector<ExpectedBank> loops{
        {"Loops001", {"L7", "L3", "L4", "L6", "L5", "L9", "L1", "L2"}, false},
        {"Loops002", {"L8", "L4", "L6", "L1", "L2", "L7", "L3", "L5"}, true},
        {"Loops003", {"L9", "L1", "L5", "L3", "L8", "L6", "L4", "L2"}, true}};
    expectBanks(BankGenerator().makeRecipes(loopBuckets(9), GenerationMode::loops,
                                            GenerationTemplate::loops(), 3, BankNameScheme("Loops"), 42),
                loops, 42);
    // The absent template is the mode's own; Stabs deals from the stab bucket the same way.
    expectBanks(BankGenerator().makeRecipes(loopBuckets(9, ChannelRole::stab), GenerationMode::stabs,
                                            std::nullopt, 3, BankNameScheme("Loops"), 42),
                loops, 42);
}

TEST(BankGeneratorTests, SeedZeroIsRecordedAsGivenAndDealsLikeTheGoldenGamma) {
    BankGenerator generator;
    auto zero = generator.makeRecipes(workedDrumBuckets(), GenerationMode::drums, std::nullopt, 5,
                                      BankNameScheme("Kit"), 0);
    auto gamma = generator.makeRecipes(workedDrumBuckets(), GenerationMode::drums, std::nullopt, 5,
                                       BankNameScheme("Kit"), golden);
    ASSERT_EQ(zero.size(), 5u);
    for (std::size_t i = 0; i < zero.size(); ++i) {
        // The recipe keeps the seed the caller gave, not the golden value it is replaced with for
        // dealing. The banks are equal only in content, so whole recipes cannot be compared here.
        EXPECT_EQ(zero[i].seed, 0u);
        EXPECT_EQ(zero[i].channels, gamma[i].channels);
        EXPECT_EQ(zero[i].reusedSamples, gamma[i].reusedSamples);
    }
}

// Drums need one kick and three perc samples; loops and stabs need eight of their own kind. The
// first case passes with clap, open hat and snare empty, because those slots can be filled from
// perc.
TEST(BankGeneratorTests, CanGenerateNeedsOnlyTheModesCounts) {
    RoleBuckets kickAndThreePerc;
    kickAndThreePerc.kick = candidates(ChannelRole::kick, {"K"});
    kickAndThreePerc.perc = candidates(ChannelRole::perc, {"P1", "P2", "P3"});
    RoleBuckets twoPerc = kickAndThreePerc;
    twoPerc.perc.pop_back();
    RoleBuckets noKick = kickAndThreePerc;
    noKick.kick.clear();

    struct Case {
        const char* name;
        RoleBuckets buckets;
        GenerationMode mode;
        bool expected;
    };
    // Cases come in pairs on either side of a limit, such as eight and seven loops. The mixed
    // cases show that samples of another role do not count, however many there are.
    const std::vector<Case> cases{
        {"kick and three perc", kickAndThreePerc, GenerationMode::drums, true},
        {"two perc", twoPerc, GenerationMode::drums, false},
        {"no kick", noKick, GenerationMode::drums, false},
        {"eight loops", loopBuckets(8), GenerationMode::loops, true},
        {"seven loops", loopBuckets(7), GenerationMode::loops, false},
        {"loops in stabs mode", loopBuckets(8), GenerationMode::stabs, false},
        {"eight stabs", loopBuckets(8, ChannelRole::stab), GenerationMode::stabs, true},
        {"seven stabs", loopBuckets(7, ChannelRole::stab), GenerationMode::stabs, false},
        {"drums in loops mode", workedDrumBuckets(), GenerationMode::loops, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BankGenerator().canGenerate(c.buckets, c.mode), c.expected) << c.name;
    }
}

TEST(BankGeneratorTests, ErrorsComeInTheirOrderWithTheirMessages) {
    RoleBuckets empty;
    RoleBuckets twoPerc;
    twoPerc.kick = candidates(ChannelRole::kick, {"K"});
    twoPerc.perc = candidates(ChannelRole::perc, {"P1", "P2"});

    // The template is taken by value, so each variant changes its own copy. The index is a
    // zero-based position in the slot list, not a channel number, and must lie within that list.
    auto withSlot = [](GenerationTemplate base, std::size_t index, ChannelRole role) {
        base.slots[index].role = role;
        return base;
    };
    const auto drumsWithLoop = withSlot(GenerationTemplate::drums(), 4, ChannelRole::loop);
    const auto drumsWithStab = withSlot(GenerationTemplate::drums(), 7, ChannelRole::stab);
    const auto loopsWithKick = withSlot(GenerationTemplate::loops(), 3, ChannelRole::kick);
    const auto stabsWithLoop = withSlot(GenerationTemplate::stabs(), 0, ChannelRole::loop);

    struct Case {
        const char* name;
        RoleBuckets buckets;
        GenerationMode mode;
        std::optional<GenerationTemplate> generationTemplate;
        std::int64_t count;
        GenerationError expected;
    };
    // Where two things are wrong at once, the row shows which is reported. "counts before slots"
    // has two perc samples and a loop slot and reports the two samples; "counts before bank count"
    // has seven loops and asks for zero banks and reports the seven loops. An empty library names
    // the kick before the missing perc.
    const std::vector<Case> cases{
        {"kick before perc", empty, GenerationMode::drums, std::nullopt, 3,
         GenerationError::requiredRoleMissing(ChannelRole::kick)},
        {"two perc", twoPerc, GenerationMode::drums, std::nullopt, 3,
         GenerationError::insufficientPercussion(2)},
        {"counts before slots", twoPerc, GenerationMode::drums, drumsWithLoop, 3,
         GenerationError::insufficientPercussion(2)},
        {"seven loops", loopBuckets(7), GenerationMode::loops, loopsWithKick, 3,
         GenerationError::insufficientLoops(7)},
        {"seven stabs", loopBuckets(7, ChannelRole::stab), GenerationMode::stabs, std::nullopt, 3,
         GenerationError::insufficientStabs(7)},
        {"loop slot in drums", workedDrumBuckets(), GenerationMode::drums, drumsWithLoop, 3,
         GenerationError::invalidSlot("Loop slots are not valid in Drums mode.")},
        {"stab slot in drums", workedDrumBuckets(), GenerationMode::drums, drumsWithStab, 3,
         GenerationError::invalidSlot("Stab slots are not valid in Drums mode.")},
        {"kick slot in loops", loopBuckets(9), GenerationMode::loops, loopsWithKick, 3,
         GenerationError::invalidSlot("Only loop slots are valid in Loops mode.")},
        {"loop slot in stabs", loopBuckets(9, ChannelRole::stab), GenerationMode::stabs, stabsWithLoop, 3,
         GenerationError::invalidSlot("Only stab slots are valid in Stabs mode.")},
        {"no banks asked for", workedDrumBuckets(), GenerationMode::drums, std::nullopt, 0,
         GenerationError::noRecipesGenerated()},
        {"negative bank count", loopBuckets(8), GenerationMode::loops, std::nullopt, -1,
         GenerationError::noRecipesGenerated()},
        {"counts before bank count", loopBuckets(7), GenerationMode::loops, std::nullopt, 0,
         GenerationError::insufficientLoops(7)},
    };
    for (const auto& c : cases) {
        try {
            BankGenerator().makeRecipes(c.buckets, c.mode, c.generationTemplate, c.count, BankNameScheme("X"),
                                        1);
            // ADD_FAILURE records the problem and carries on, so the remaining cases still run;
            // FAIL would end the test at the first one.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const Error& error) {
            EXPECT_EQ(error, c.expected) << c.name << ": " << error.what();
        }
    }
}

// Seven channels share three perc samples. Channels 2 to 4 use up all three, so from channel 5 on
// every sample is excluded and the pool falls back to handing one out again. That is why even bank
// one is marked as reused.
TEST(BankGeneratorTests, DrumsWithOnlyThreePercFillEveryOtherChannelFromThem) {
    RoleBuckets buckets;
    buckets.kick = candidates(ChannelRole::kick, {"K"});
    buckets.perc = candidates(ChannelRole::perc, {"P1", "P2", "P3"});
    auto recipes = BankGenerator().makeRecipes(buckets, GenerationMode::drums, std::nullopt, 4,
                                               BankNameScheme("Kit"), 77);
    ASSERT_EQ(recipes.size(), 4u);
    for (const auto& recipe : recipes) {
        SCOPED_TRACE(recipe.shortName);
        ASSERT_EQ(recipe.channels.size(), 8u);
        EXPECT_EQ(recipe.channels.at(1).displayName, "K");
        std::set<std::string> firstThree;
        for (std::int64_t channel = 2; channel <= 8; ++channel) {
            EXPECT_EQ(recipe.channels.at(channel).role, ChannelRole::perc);
            if (channel <= 4) {
                firstThree.insert(recipe.channels.at(channel).displayName);
            }
        }
        // Channels 2 to 4 still differ; from channel 5 on every perc sample is taken.
        EXPECT_EQ(firstThree.size(), 3u);
        EXPECT_TRUE(recipe.reusedSamples);
    }
}

TEST(BankGeneratorTests, ExactlyEightLoopsFillBankOneAndBankTwoStartsANewCycle) {
    auto recipes = BankGenerator().makeRecipes(loopBuckets(8), GenerationMode::loops, std::nullopt, 2,
                                               BankNameScheme("L"), 5);
    ASSERT_EQ(recipes.size(), 2u);
    for (const auto& recipe : recipes) {
        auto used = channelNames(recipe);
        // Sorting removes the deal order, leaving only the claim that each bank holds all eight
        // loops without a repeat. Bank two still counts as reused, since its first draw opens a
        // new cycle.
        std::sort(used.begin(), used.end());
        EXPECT_EQ(used, (std::vector<std::string>{"L1", "L2", "L3", "L4", "L5", "L6", "L7", "L8"}));
    }
    EXPECT_FALSE(recipes[0].reusedSamples);
    EXPECT_TRUE(recipes[1].reusedSamples);
}

// An empty slot list is accepted: the library still has to meet the mode's counts, but nothing is
// dealt and nothing is marked as reused. The names also show the prefix rule, with "Drum Samples"
// losing its space and being cut to "DrumSa" before the three-digit number.
TEST(BankGeneratorTests, TemplateWithoutSlotsYieldsEmptyBanks) {
    const GenerationTemplate none{"None", {}};
    auto recipes = BankGenerator().makeRecipes(workedDrumBuckets(), GenerationMode::drums, none, 3,
                                               BankNameScheme("Drum Samples"), 8);
    ASSERT_EQ(recipes.size(), 3u);
    for (std::size_t i = 0; i < recipes.size(); ++i) {
        EXPECT_EQ(
            recipes[i],
            (BankRecipe{static_cast<std::int64_t>(i + 1), "DrumSa00" + std::to_string(i + 1), {}, 8, false}));
    }
}

TEST(BankGeneratorTests, SlotsAreVisitedInChannelOrderKeepingTemplateOrderForEqualChannels) {
    // Reordering the slots must not matter, because several slots draw from the same perc pool and
    // the visiting order decides which sample each one gets.
    auto shuffled = GenerationTemplate::drums();
    std::reverse(shuffled.slots.begin(), shuffled.slots.end());
    std::rotate(shuffled.slots.begin(), shuffled.slots.begin() + 3, shuffled.slots.end());

    BankGenerator generator;
    auto expected = generator.makeRecipes(workedDrumBuckets(), GenerationMode::drums,
                                          GenerationTemplate::drums(), 6, BankNameScheme("Drums"), 1);
    EXPECT_EQ(generator.makeRecipes(workedDrumBuckets(), GenerationMode::drums, shuffled, 6,
                                    BankNameScheme("Drums"), 1),
              expected);

    // Two slots on channel 2: the later one in the template is dealt later and wins the channel.
    const GenerationTemplate doubled{
        "Doubled", {{2, ChannelRole::perc, "A"}, {1, ChannelRole::kick, "K"}, {2, ChannelRole::clap, "B"}}};
    auto recipes =
        generator.makeRecipes(workedDrumBuckets(), GenerationMode::drums, doubled, 3, BankNameScheme("D"), 1);
    for (const auto& recipe : recipes) {
        // Three slots fill two channels. The perc slot and the clap slot both write channel 2, and
        // the clap replaces the perc because equal channels keep their template order; an unstable
        // sort could swap the winner.
        ASSERT_EQ(recipe.channels.size(), 2u);
        EXPECT_EQ(recipe.channels.at(1).role, ChannelRole::kick);
        EXPECT_EQ(recipe.channels.at(2).role, ChannelRole::clap);
    }
}

TEST(BankGeneratorTests, SameInputsSameBanksAndBucketOrderMatters) {
    BankGenerator generator;
    auto buckets = workedDrumBuckets();
    auto first =
        generator.makeRecipes(buckets, GenerationMode::drums, std::nullopt, 99, BankNameScheme("Kit"), 1234);
    // The second run uses the same generator object, so this also shows that nothing carries over
    // from one call to the next.
    EXPECT_EQ(
        generator.makeRecipes(buckets, GenerationMode::drums, std::nullopt, 99, BankNameScheme("Kit"), 1234),
        first);
    EXPECT_EQ(buckets, workedDrumBuckets());
    ASSERT_EQ(first.size(), 99u);
    EXPECT_EQ(first.back().shortName, "Kit099");

    // The shuffle moves positions, not names, so the same seed over a reversed bucket deals
    // different samples. Whoever fills the buckets must keep a stable order for a seed to give the
    // same banks again.
    std::reverse(buckets.perc.begin(), buckets.perc.end());
    EXPECT_NE(
        generator.makeRecipes(buckets, GenerationMode::drums, std::nullopt, 99, BankNameScheme("Kit"), 1234),
        first);
}

} // namespace
} // namespace kelpforge
