// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Banks/Requirements.hpp"

#include "KelpforgeCore/Banks/BankGenerator.hpp"
#include "KelpforgeCore/Workflow.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kelpforge::testing {
namespace {

// Keeps four views of the same requirements in step: the shortfall list, canGenerate, the error
// thrown by makeRecipes and the list that Workflow reports. Each case builds buckets from counts
// and compares all four, so a limit changed in only one place fails here.
TEST(RequirementsTests, TheShortfallsAreTheGeneratorsOwnErrorsAndAgreeWithCanGenerate) {
    // The running number gives each sample its own path, and a count of zero leaves the bucket
    // empty.
    const auto samples = [](ChannelRole role, int count) {
        std::vector<SampleCandidate> bucket;
        for (int i = 0; i < count; ++i) {
            bucket.push_back(
                makeCandidate("/lib/" + std::string(storedName(role)) + std::to_string(i) + ".wav", role));
        }
        return bucket;
    };
    struct Case {
        const char* name;
        GenerationMode mode;
        int kicks, percs, loops, stabs;
        std::optional<GenerationError> expected;
    };
    // Buckets the mode does not use are often filled, as with eight loops and eight stabs in
    // "empty drums", to show that they cannot make up for what is missing.
    const std::vector<Case> cases{
        {"empty drums", GenerationMode::drums, 0, 0, 8, 8,
         GenerationError::requiredRoleMissing(ChannelRole::kick)},
        {"no kick", GenerationMode::drums, 0, 5, 0, 0,
         GenerationError::requiredRoleMissing(ChannelRole::kick)},
        {"two percs", GenerationMode::drums, 1, 2, 0, 0, GenerationError::insufficientPercussion(2)},
        {"drums, hats and snares empty", GenerationMode::drums, 1, 3, 0, 0, std::nullopt},
        {"seven loops", GenerationMode::loops, 4, 4, 7, 8, GenerationError::insufficientLoops(7)},
        {"eight loops", GenerationMode::loops, 0, 0, 8, 0, std::nullopt},
        {"no stabs", GenerationMode::stabs, 1, 3, 8, 0, GenerationError::insufficientStabs(0)},
        {"eight stabs", GenerationMode::stabs, 0, 0, 0, 8, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RoleBuckets buckets;
        buckets.kick = samples(ChannelRole::kick, c.kicks);
        buckets.perc = samples(ChannelRole::perc, c.percs);
        buckets.loop = samples(ChannelRole::loop, c.loops);
        buckets.stab = samples(ChannelRole::stab, c.stabs);
        const auto all = shortfalls(buckets, c.mode);
        // The list is ordered, and its first entry must be the error makeRecipes throws. An empty
        // list means that generation can go ahead.
        const auto shortfall = all.empty() ? std::nullopt : std::optional(all.front());
        EXPECT_EQ(shortfall, c.expected);
        EXPECT_EQ(BankGenerator().canGenerate(buckets, c.mode), !shortfall.has_value());
        // Stays empty when nothing is thrown, so one comparison covers both success and failure.
        std::optional<GenerationError> thrown;
        try {
            BankGenerator().makeRecipes(buckets, c.mode, std::nullopt, 1, BankNameScheme("Kit"), 1);
        } catch (const GenerationError& error) {
            thrown = error;
        }
        EXPECT_EQ(thrown, shortfall);
        EXPECT_EQ(Workflow::generationShortfalls(buckets, c.mode), all);
    }
    // A Drums library can fall short twice at once: both are named.
    RoleBuckets empty;
    // The kick comes first, and the perc entry carries the number found, here 0. An exception
    // could report only the first of the two.
    EXPECT_EQ(shortfalls(empty, GenerationMode::drums),
              (std::vector{GenerationError::requiredRoleMissing(ChannelRole::kick),
                           GenerationError::insufficientPercussion(0)}));
}

} // namespace
} // namespace kelpforge::testing
