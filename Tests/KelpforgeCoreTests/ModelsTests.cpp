// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Models.hpp"

#include <gtest/gtest.h>

namespace kelpforge {
namespace {

// Pins down the texts, tables and equality rules of the core model types, which other code
// compares or shows to the user. Names are taken through their stored form and back for all modes
// and roles, and near misses must give an empty result. The built-in templates are compared slot
// by slot, errors by their exact wording, and buckets by what is put in and read back. The checks
// are exact on purpose: a change of one letter, of case or of slot order makes them fail.
TEST(ModelsTests, StoredNamesRoundTripExactlyAndCaseSensitively) {
    for (GenerationMode mode : allGenerationModes) {
        EXPECT_EQ(generationModeFromStoredName(storedName(mode)), mode);
    }
    for (ChannelRole role : allChannelRoles) {
        EXPECT_EQ(channelRoleFromStoredName(storedName(role)), role);
    }
    // The round trips above would still pass if a name changed in both directions at once; these
    // literals fix the stored spelling itself.
    EXPECT_EQ(generationModeFromStoredName("drums"), GenerationMode::drums);
    EXPECT_EQ(channelRoleFromStoredName("closedHat"), ChannelRole::closedHat);
    // Parsing neither folds case nor trims spaces, and an empty name is unknown, not a default.
    for (std::string_view bad : {"Drums", "DRUMS", "", " drums"}) {
        EXPECT_FALSE(generationModeFromStoredName(bad).has_value()) << bad;
    }
    for (std::string_view bad : {"ClosedHat", "closedhat", "Closed Hat", ""}) {
        EXPECT_FALSE(channelRoleFromStoredName(bad).has_value()) << bad;
    }
}

TEST(ModelsTests, DisplayNamesAreTheUsersWords) {
    EXPECT_EQ(displayName(ChannelRole::closedHat), "Closed Hat");
    // The stored name and the shown name of one role differ, so neither can stand in for the
    // other.
    EXPECT_EQ(storedName(ChannelRole::closedHat), "closedHat");
    EXPECT_EQ(displayName(ChannelRole::openHat), "Open Hat");
    EXPECT_EQ(displayName(GenerationMode::stabs), "Stabs");
}

TEST(ModelsTests, BuiltInTemplatesFillEightChannels) {
    const auto& drums = GenerationTemplate::drums();
    EXPECT_EQ(drums.name, "Squid V1");
    // Channels count from 1 while slots are indexed from 0, so slots[5] is channel 6, the first of
    // the three percussion channels.
    std::vector<TemplateSlot> expected{{1, ChannelRole::kick, "Kick"},       {2, ChannelRole::clap, "Clap"},
                                       {3, ChannelRole::closedHat, "Closed Hat"}, {4, ChannelRole::openHat, "Open Hat"},
                                       {5, ChannelRole::snare, "Snare"},     {6, ChannelRole::perc, "Perc 1"},
                                       {7, ChannelRole::perc, "Perc 2"},     {8, ChannelRole::perc, "Perc 3"}};
    EXPECT_EQ(drums.slots, expected);

    const auto& loops = GenerationTemplate::loops();
    EXPECT_EQ(loops.name, "Squid Loops V1");
    // An assertion and not an expectation, because slots[7] below needs all eight entries to
    // exist.
    ASSERT_EQ(loops.slots.size(), 8u);
    EXPECT_EQ(loops.slots[7], (TemplateSlot{8, ChannelRole::loop, "Loop 8"}));
    EXPECT_EQ(GenerationTemplate::stabs().slots[0], (TemplateSlot{1, ChannelRole::stab, "Stab 1"}));

    EXPECT_EQ(generationTemplate(GenerationMode::drums), drums);
    EXPECT_EQ(generationTemplate(GenerationMode::loops), loops);
    EXPECT_EQ(generationTemplate(GenerationMode::stabs), GenerationTemplate::stabs());

    // A copy is changed, since `drums` refers to the shared built-in template. Swapping two slots
    // must make it unequal: the order counts, not just the set of slots.
    GenerationTemplate reordered = drums;
    std::swap(reordered.slots[0], reordered.slots[1]);
    EXPECT_NE(reordered, drums);
}

TEST(ModelsTests, ErrorMessagesAreExact) {
    EXPECT_STREQ(GenerationError::requiredRoleMissing(ChannelRole::closedHat).what(),
                 "No usable samples were found for Closed Hat.");
    // The count goes into the text as given. Zero and even -7 are neither clamped nor worded
    // differently.
    EXPECT_EQ(GenerationError::insufficientPercussion(0).message(),
              "At least 3 percussion samples are required for channels 6-8, but only 0 usable files were found.");
    EXPECT_EQ(GenerationError::insufficientLoops(-7).message(),
              "At least 8 loop files are required for Loops mode, but only -7 usable files were found.");
    EXPECT_EQ(GenerationError::insufficientStabs(7).message(),
              "At least 8 stab files are required for Stabs mode, but only 7 usable files were found.");
    EXPECT_EQ(Error("").message(), "");
    EXPECT_EQ(GenerationError::noRecipesGenerated().message(), "No banks could be generated.");

    EXPECT_EQ(GenerationError::insufficientLoops(3), GenerationError::insufficientLoops(3));
    // Both errors carry the number 3, so the kind of shortage has to take part in the comparison.
    EXPECT_FALSE(GenerationError::insufficientLoops(3) == GenerationError::insufficientStabs(3));
    EXPECT_FALSE(Error("a") == Error("b"));
}

TEST(ModelsTests, BucketsCountEveryRoleAndReturnOnlyTheirOwn) {
    RoleBuckets buckets;
    auto counts = buckets.countsByRole();
    // Empty roles are counted too. An empty set of buckets gives eight entries of 0, so callers
    // can use at() for any role.
    EXPECT_EQ(counts.size(), 8u);
    for (auto [role, count] : counts) {
        EXPECT_EQ(count, 0) << storedName(role);
    }
    SampleCandidate perc{"/p.wav", ChannelRole::perc, "p", {}, {}};
    SampleCandidate kick{"/k.wav", ChannelRole::kick, "k", {}, {}};
    // samples() hands out the stored bucket itself, so a sample pushed here is seen by the later
    // calls on `buckets`.
    buckets.samples(ChannelRole::perc).push_back(perc);
    buckets.samples(ChannelRole::kick).push_back(kick);
    EXPECT_EQ(buckets.samples(ChannelRole::perc), std::vector{perc});
    EXPECT_EQ(buckets.countsByRole().at(ChannelRole::kick), 1);
}

TEST(ModelsTests, CompatibilityComparesReasonsExactly) {
    EXPECT_EQ(SampleCompatibility::compatibleWav(), SampleCompatibility::compatibleWav());
    EXPECT_NE(SampleCompatibility::requiresConversion("non-WAV source"),
              SampleCompatibility::requiresConversion("Non-WAV source"));
    // An empty reason still means that conversion is needed; it does not turn into the compatible
    // state.
    EXPECT_NE(SampleCompatibility::requiresConversion(""), SampleCompatibility::compatibleWav());
}

} // namespace
} // namespace kelpforge
