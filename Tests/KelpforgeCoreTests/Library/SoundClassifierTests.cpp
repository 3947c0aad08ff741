// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Library/SoundClassifier.hpp"
#include "KelpforgeCore/Library/SoundFeatures.hpp"

#include "DrumFixtures.hpp"
#include "TestSupport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelpforge::testing {
namespace {

// Checks the sound classifier from two sides: the built-in model against synthesised drum samples,
// and small hand-written models whose results can be worked out on paper. Fixture samples become a
// clip, then features, then a verdict of class, confidence and optional channel role. The
// hand-written models are text built from a shared header plus tree blocks, so each parser test
// varies just the part it is about. Refusals are matched by line number, which ties the expected
// messages to the header's five-line layout.
SoundClip fixtureClip(DrumFixture fixture) {
    return SoundClip{drumFixtureSamples(fixture)};
}

TEST(SoundClassifierTests, EachPlainDrumGoesToItsRoleAndCymbalsAndSilenceStayUnplaced) {
    struct Case {
        DrumFixture fixture;
        // Empty means the sound must stay unplaced, whatever class it was heard as.
        std::optional<ChannelRole> role;
    };
    const std::vector<Case> cases{
        {DrumFixture::kick, ChannelRole::kick},       {DrumFixture::closedHat, ChannelRole::closedHat},
        {DrumFixture::openHat, ChannelRole::openHat}, {DrumFixture::snare, ChannelRole::snare},
        {DrumFixture::clap, ChannelRole::clap},       {DrumFixture::perc, ChannelRole::perc},
        {DrumFixture::cymbal, std::nullopt},          {DrumFixture::silence, std::nullopt},
    };
    const SoundClassifier& classifier = SoundClassifier::builtIn();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(fixtureName(c.fixture)));
        const SoundVerdict verdict = classifier.classify(SoundFeatures::describe(fixtureClip(c.fixture)));
        EXPECT_EQ(verdict.role, c.role)
            << "heard as " << storedName(verdict.soundClass) << " at " << verdict.confidence;
        EXPECT_GE(verdict.confidence, 0.0);
        EXPECT_LE(verdict.confidence, 1.0);
        // The threshold binds placed sounds only; an unplaced verdict may carry any confidence
        // from 0 to 1.
        if (verdict.role) {
            EXPECT_GE(verdict.confidence, classifier.placementThreshold());
        }
    }
}

TEST(SoundClassifierTests, TheBuiltInModelLoadsWithAThresholdBetweenZeroAndOne) {
    const SoundClassifier& classifier = SoundClassifier::builtIn();
    EXPECT_GT(classifier.treeCount(), 0u);
    EXPECT_GT(classifier.placementThreshold(), 0.0);
    EXPECT_LT(classifier.placementThreshold(), 1.0);
    // Comparing addresses shows that repeated calls hand out the same instance rather than an
    // equal copy.
    EXPECT_EQ(&classifier, &SoundClassifier::builtIn());
}

std::string header(std::string_view threshold = "0.5") {
    std::string text = "kelpforge-sound-model 1\n# a comment\nfeatures";
    for (std::string_view name : SoundFeatures::names()) {
        text += " ";
        text += name;
    }
    text += "\nclasses kick closedHat openHat snare clap perc cymbal other\nthreshold ";
    text += threshold;
    text += "\n";
    return text;
}

// Two trees over the attack time: short attacks are kicks, long ones cymbals in the first tree;
// the second always says half kick, half snare.
std::string twoTreeModel(std::string_view threshold = "0.5") {
    // A split holds a feature index, a threshold and two child positions counted from 0 within its
    // own tree. Here node 0 goes to node 1 at or below -2.5 and to node 2 above it.
    return header(threshold) + "tree 3\n0 -2.5 1 2\nleaf 1 0 0 0 0 0 0 0\nleaf 0 0 0 0 0 0 1 0\n" +
           "tree 1\nleaf 0.5 0 0 0.5 0 0 0 0\n";
}

SoundFeatures withAttack(float logSeconds) {
    SoundFeatures features;
    // The flag has to be cleared, since a silent sound gets no role whatever its other values are.
    features.silent = false;
    features.values[SoundFeatures::attackTime] = logSeconds;
    return features;
}

TEST(SoundClassifierTests, AParsedModelAveragesItsTreesAndPlacesOnlyDrumsAtItsThreshold) {
    const SoundClassifier model = SoundClassifier::parse(twoTreeModel());
    EXPECT_EQ(model.treeCount(), 2u);

    // The first tree gives kick 1 and the second kick 0.5 and snare 0.5, so the averages are kick
    // 0.75 and snare 0.25. These are exact binary fractions, which lets the verdicts below be
    // compared for equality.
    const auto shortAttack = model.probabilities(withAttack(-3.0f));
    EXPECT_DOUBLE_EQ(shortAttack[0], 0.75);
    EXPECT_DOUBLE_EQ(shortAttack[3], 0.25);
    EXPECT_EQ(model.classify(withAttack(-3.0f)), (SoundVerdict{SoundClass::kick, 0.75, ChannelRole::kick}));
    // Equal to the threshold goes left, as the fitting library splits.
    EXPECT_EQ(model.classify(withAttack(-2.5f)).soundClass, SoundClass::kick);

    // A cymbal is recognised but has no channel.
    const SoundVerdict cymbal = model.classify(withAttack(-1.0f));
    // The averages are cymbal 0.5, kick 0.25 and snare 0.25, so cymbal wins.
    EXPECT_EQ(cymbal.soundClass, SoundClass::cymbal);
    EXPECT_EQ(cymbal.role, std::nullopt);

    // Below the threshold nothing is placed.
    const SoundClassifier strict = SoundClassifier::parse(twoTreeModel("0.8"));
    // Since 0.75 is below 0.8 the role is dropped, but the class and confidence are still
    // reported.
    EXPECT_EQ(strict.classify(withAttack(-3.0f)), (SoundVerdict{SoundClass::kick, 0.75, std::nullopt}));

    // The same attack was placed as a kick above, so the flag alone accounts for the missing role.
    SoundFeatures silent = withAttack(-3.0f);
    silent.silent = true;
    EXPECT_EQ(model.classify(silent).role, std::nullopt);
}

TEST(SoundClassifierTests, MalformedModelsAreRefusedWithTheirLine) {
    std::string otherFeatures = twoTreeModel();
    // The leading space anchors the match at the start of a name, and both strings are 8
    // characters long, so nothing else in the model shifts.
    otherFeatures.replace(otherFeatures.find(" decay10"), 8, " decay11");
    // Each text breaks one rule. Of the two child cases, one points past a two-node tree and the
    // other names node 0 as its own child, which would never reach a leaf.
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"", "line 0: the model ends early"},
        {"some other file\n", "line 1: not a Kelpforge sound model"},
        {otherFeatures, "line 3: fitted on other features than \"decay10\""},
        {header(), "the model has no trees"},
        {header("1.5") + "tree 1\nleaf 1 0 0 0 0 0 0 0\n", "line 5: the threshold lies outside 0 to 1"},
        {header() + "tree 2\n0 -2.5 1 5\nleaf 1 0 0 0 0 0 0 0\n", "line 7: a child lies outside its tree"},
        {header() + "tree 2\n0 -2.5 0 1\nleaf 1 0 0 0 0 0 0 0\n", "line 7: a child lies outside its tree"},
        {header() + "tree 1\n999 0.5 1 2\n", "line 7: no such feature"},
        {header() + "tree 1\nleaf 2 0 0 0 0 0 0 0\n", "line 7: a probability lies outside 0 to 1"},
        {header() + "tree 1\nleaf 1 0 0 0 0 0 0\n", "line 7: a value is missing"},
        {header() + "tree 1\nleaf 1 0 0 0 0 0 0 0 0\n", "line 7: unexpected values"},
        {header() + "tree 1\nleaf nan 0 0 0 0 0 0 0\n", "line 7: \"nan\" is not a finite number"},
        {header() + "tree 2\nleaf 1 0 0 0 0 0 0 0\n", "line 7: the model ends early"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            SoundClassifier::parse(c.text);
            // Reached only when parsing did not throw. The failure is recorded without leaving the
            // loop, so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_THAT(error.what(), ::testing::HasSubstr(c.message));
        }
    }
}

} // namespace
} // namespace kelpforge::testing
