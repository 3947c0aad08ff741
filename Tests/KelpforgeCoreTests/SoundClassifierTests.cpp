// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/SoundClassifier.hpp"
#include "KelpforgeCore/SoundFeatures.hpp"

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

// Checks the path from audio to verdict: a clip is synthesised or decoded, SoundFeatures::describe
// measures it, and a SoundClassifier turns the measurements into a class, a confidence and
// sometimes a channel role. The feature tests use signals whose answers can be worked out by hand.
// The parser tests build small text models, with trees short enough to evaluate by eye, and feed
// them features set directly, so they need no audio. Clips are counted in samples at this one
// rate, which turns seconds into indices throughout.
constexpr double rate = SoundClip::analysisRate;

// The envelope is exp(-t / timeConstant), so the level falls by about 8.7 dB for each time
// constant. The 0.8 keeps the samples inside full scale.
SoundClip decayingSine(double hertz, double timeConstant, double seconds) {
    SoundClip clip;
    clip.samples.resize(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < clip.samples.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        clip.samples[i] = static_cast<float>(0.8 * std::sin(2 * std::numbers::pi * hertz * t) *
                                             std::exp(-t / timeConstant));
    }
    return clip;
}

// White noise at a steady level for `seconds`, then silence up to one second.
SoundClip noiseBurst(double seconds) {
    SoundClip clip;
    clip.samples.assign(static_cast<std::size_t>(rate), 0.0f);
    // The generator is built anew on each call with the same argument, so bursts of different
    // length do not depend on how many were made before.
    FixtureNoise noise(3);
    // `seconds` must not exceed 1: the loop writes by index into a buffer that holds exactly one
    // second.
    for (std::size_t i = 0; i < static_cast<std::size_t>(seconds * rate); ++i) {
        clip.samples[i] = 0.5f * noise.next();
    }
    return clip;
}

SoundClip fixtureClip(DrumFixture fixture) {
    return SoundClip{drumFixtureSamples(fixture)};
}

// MARK: Features

TEST(SoundFeaturesTests, ALowDecayingSineHasALowCentroidItsPitchAndALongDecay) {
    // Two seconds are five time constants, so the -20 dB point lies well inside the clip.
    const SoundFeatures features = SoundFeatures::describe(decayingSine(50, 0.4, 2.0));
    ASSERT_FALSE(features.silent);
    EXPECT_LT(features.centroidHz(SpectralWindow::body), 150);
    // The pitch is stored as a base-10 logarithm of hertz, so 50 Hz is held as about 1.70 and has
    // to be raised back before the comparison.
    EXPECT_NEAR(std::pow(10.0, features[SoundFeatures::pitchBody]), 50, 3);
    // -20 dB comes after 0.4 s * ln(10) = 0.92 s.
    EXPECT_NEAR(features.decaySeconds(20), 0.92, 0.05);
    EXPECT_LT(features.flatness(SpectralWindow::body), 0.1);
    EXPECT_LT(features.attackSeconds(), 0.01);
}

TEST(SoundFeaturesTests, NoiseBurstsAreFlatAndBrightAndDecayWithTheirLength) {
    struct Case {
        double burst;
        double shortestDecay;
        double longestDecay;
    };
    // The 30 ms burst only needs an upper bound, since it may end within very few frames; the 400
    // ms one is bounded on both sides, so a decay that ignored the burst's length would fail one
    // of the two cases.
    for (const Case& c : {Case{0.030, 0.0, 0.06}, Case{0.400, 0.30, 0.45}}) {
        SCOPED_TRACE(c.burst);
        const SoundFeatures features = SoundFeatures::describe(noiseBurst(c.burst));
        // Flatness is high for noise, whose energy is spread evenly, and low for a tone; the sine
        // above has to stay under 0.1 on the same scale.
        EXPECT_GT(features.flatness(SpectralWindow::hit), 0.5);
        EXPECT_GT(features.centroidHz(SpectralWindow::hit), 5000);
        EXPECT_GE(features.decaySeconds(20), c.shortestDecay);
        EXPECT_LE(features.decaySeconds(20), c.longestDecay);
    }
}

TEST(SoundFeaturesTests, ASlowFadeInHasALongAttackAndAClapsBurstsCountAsReattacks) {
    SoundClip fade = noiseBurst(0.5);
    // A linear gain ramp over 80 ms. A gain of 0.0316 is -30 dB and is reached at 0.0316 * 80 =
    // 2.5 ms; 0.708 is -3 dB and is reached at 57 ms.
    for (std::size_t i = 0; i < static_cast<std::size_t>(0.08 * rate); ++i) {
        fade.samples[i] *= static_cast<float>(static_cast<double>(i) / (0.08 * rate));
    }
    // From 30 dB below the top (at 2.5 ms) to 3 dB below it (at 57 ms, a little later against
    // the noise's loudest frame); a burst that starts at full level has next to none.
    EXPECT_NEAR(SoundFeatures::describe(fade).attackSeconds(), 0.058, 0.008);
    EXPECT_LT(SoundFeatures::describe(noiseBurst(0.5)).attackSeconds(), 0.004);

    // Only level rises after the first onset count, so one steady burst gives 0, while the clap
    // fixture has to show at least two more.
    EXPECT_GE(SoundFeatures::describe(fixtureClip(DrumFixture::clap))[SoundFeatures::reattacks], 2);
    EXPECT_EQ(SoundFeatures::describe(noiseBurst(0.2))[SoundFeatures::reattacks], 0);
}

TEST(SoundFeaturesTests, SilenceAndTooShortClipsAreSilentWithAllValuesZero) {
    // Four ways to be silent: no samples, exact zeros, a level of 1e-6 (-120 dB), and 100 samples
    // that are loud but too few to measure.
    for (const SoundClip& clip :
         {SoundClip{}, SoundClip{std::vector<float>(44100, 0.0f)},
          SoundClip{std::vector<float>(44100, 1e-6f)}, SoundClip{std::vector<float>(100, 0.5f)}}) {
        const SoundFeatures features = SoundFeatures::describe(clip);
        EXPECT_TRUE(features.silent);
        EXPECT_THAT(features.values, ::testing::Each(0.0f));
    }
}

TEST(SoundFeaturesTests, TheOpeningIsReadMixedToMonoAndResampledOnlyAsFarAsNeeded) {
    TemporaryFolder folder;
    // Five seconds of 48 kHz stereo: the second channel carries twice the first's frequency.
    writeAudioFile(folder / "long.wav",
                   {.sampleRate = 48000, .channels = 2, .frames = 5 * 48000, .frequency = 100});
    // The file lasts five seconds but only its first two are wanted. The tolerance of 64 samples
    // leaves room for the resampler's rounding at the end.
    const auto clip = SoundClip::decodeOpening(folder / "long.wav");
    ASSERT_TRUE(clip.has_value());
    EXPECT_NEAR(static_cast<double>(clip->samples.size()), 2.0 * rate, 64);
    // Averaging the channels leaves both partials at half strength: the mix never reaches 0.5.
    float peak = 0;
    for (float sample : clip->samples) {
        peak = std::max(peak, std::fabs(sample));
    }
    EXPECT_LT(peak, 0.5f);
    // The lower bound proves that a signal is left after mixing. It also guards the averaging: a
    // plain sum would be twice as large, so above 0.6 whenever the average is above 0.3.
    EXPECT_GT(peak, 0.3f);

    // A file shorter than the opening is kept at its own length, with no padding: 441 frames in,
    // 441 samples out.
    writeAudioFile(folder / "short.flac", {.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16, .frames = 441});
    const auto shortClip = SoundClip::decodeOpening(folder / "short.flac");
    ASSERT_TRUE(shortClip.has_value());
    EXPECT_EQ(shortClip->samples.size(), 441u);

    // Text under an audio extension, a missing file and a folder all have to give an empty
    // optional, not an exception.
    writeBytes(folder / "notes.wav", "not audio at all");
    EXPECT_FALSE(SoundClip::decodeOpening(folder / "notes.wav").has_value());
    EXPECT_FALSE(SoundClip::decodeOpening(folder / "missing.wav").has_value());
    EXPECT_FALSE(SoundClip::decodeOpening(folder.path()).has_value());
}

// MARK: The decision of the built-in model

TEST(SoundClassifierTests, EachPlainDrumGoesToItsRoleAndCymbalsAndSilenceStayUnplaced) {
    struct Case {
        DrumFixture fixture;
        // Empty means the sound must get no channel, whatever class it was heard as.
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
            << "heard as " << rawValue(verdict.soundClass) << " at " << verdict.confidence;
        EXPECT_GE(verdict.confidence, 0.0);
        EXPECT_LE(verdict.confidence, 1.0);
        // This holds in one direction only: a placed sound has reached the threshold, but a
        // confident cymbal still has no role.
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
    // Both calls must return the same object, not an equal copy.
    EXPECT_EQ(&classifier, &SoundClassifier::builtIn());
}

// MARK: Reading models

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
    // "tree 3" announces three node lines. A split holds feature index, split value, left child
    // and right child, with children counted from 0 inside the tree; a leaf holds eight
    // probabilities in the order of the classes line. The split reads feature 0, so attackTime has
    // to stay at index 0.
    return header(threshold) + "tree 3\n0 -2.5 1 2\nleaf 1 0 0 0 0 0 0 0\nleaf 0 0 0 0 0 0 1 0\n" +
           "tree 1\nleaf 0.5 0 0 0.5 0 0 0 0\n";
}

SoundFeatures withAttack(float logSeconds) {
    SoundFeatures features;
    // A silent description gets no role whatever its values are, so the flag has to be cleared for
    // the trees to matter.
    features.silent = false;
    features.values[SoundFeatures::attackTime] = logSeconds;
    return features;
}

TEST(SoundClassifierTests, AParsedModelAveragesItsTreesAndPlacesOnlyDrumsAtItsThreshold) {
    const SoundClassifier model = SoundClassifier::parse(twoTreeModel());
    EXPECT_EQ(model.treeCount(), 2u);

    // -3.0 lies below the split at -2.5, so the first tree gives kick 1 and the second kick 0.5
    // and snare 0.5. The averages are (1 + 0.5) / 2 = 0.75 and (0 + 0.5) / 2 = 0.25.
    const auto shortAttack = model.probabilities(withAttack(-3.0f));
    EXPECT_DOUBLE_EQ(shortAttack[0], 0.75);
    EXPECT_DOUBLE_EQ(shortAttack[3], 0.25);
    EXPECT_EQ(model.classify(withAttack(-3.0f)), (SoundVerdict{SoundClass::kick, 0.75, ChannelRole::kick}));
    // Equal to the threshold goes left, as the fitting library splits.
    EXPECT_EQ(model.classify(withAttack(-2.5f)).soundClass, SoundClass::kick);

    // A cymbal is recognised but has no channel.
    const SoundVerdict cymbal = model.classify(withAttack(-1.0f));
    // Here the average is cymbal 0.5, kick 0.25 and snare 0.25. The confidence is not short of the
    // threshold of 0.5, so it is the class that leaves the role empty.
    EXPECT_EQ(cymbal.soundClass, SoundClass::cymbal);
    EXPECT_EQ(cymbal.role, std::nullopt);

    // Below the threshold nothing is placed.
    const SoundClassifier strict = SoundClassifier::parse(twoTreeModel("0.8"));
    // 0.75 misses 0.8, yet class and confidence are still reported; only the role is withheld.
    EXPECT_EQ(strict.classify(withAttack(-3.0f)), (SoundVerdict{SoundClass::kick, 0.75, std::nullopt}));

    // The same attack was placed as a kick above, so the flag alone makes the difference.
    SoundFeatures silent = withAttack(-3.0f);
    silent.silent = true;
    EXPECT_EQ(model.classify(silent).role, std::nullopt);
}

TEST(SoundClassifierTests, MalformedModelsAreRefusedWithTheirLine) {
    std::string otherFeatures = twoTreeModel();
    // The leading space ties the match to the start of a name, and the replacement has the same
    // eight characters, so only this one name changes.
    otherFeatures.replace(otherFeatures.find(" decay10"), 8, " decay11");
    // Each text breaks one rule. Text that runs out is reported at the last line read: 0 for empty
    // text, 7 for a tree that announces two nodes and has one. In the two child cases, 5 lies past
    // a tree of two nodes, and 0 names the splitting node itself, which a walk would never leave.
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
            // Reached only when parse did not throw. The failure is not fatal, so the remaining
            // cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_THAT(error.what(), ::testing::HasSubstr(c.message));
        }
    }
}

} // namespace
} // namespace kelpforge::testing
