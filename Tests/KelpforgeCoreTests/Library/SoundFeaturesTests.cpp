// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Library/SoundFeatures.hpp"

#include "DrumFixtures.hpp"
#include "TestSupport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace kelpforge::testing {
namespace {

// Generates clips with known acoustics, measures them with SoundFeatures::describe and compares
// the features with values worked out by hand. A decaying sine gives a known pitch and decay,
// noise bursts give flat spectra with a known end, and a ramped burst gives a known attack.
// SoundClip::decodeOpening is then tried on audio files written to a temporary folder and on input
// that it must turn down. The generators here build their clips at this rate, so sample index and
// time convert through it throughout.
constexpr double rate = SoundClip::analysisRate;

SoundClip decayingSine(double hertz, double timeConstant, double seconds) {
    SoundClip clip;
    // The length is cut to whole samples. The clip must outlast the decay that is measured: a drop
    // of 20 dB at 0.92 s needs more than 0.92 s of signal.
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
    // The buffer holds one second whatever `seconds` says, so callers must pass at most 1.0 for
    // the loop below to stay within it.
    clip.samples.assign(static_cast<std::size_t>(rate), 0.0f);
    FixtureNoise noise(3);
    for (std::size_t i = 0; i < static_cast<std::size_t>(seconds * rate); ++i) {
        clip.samples[i] = 0.5f * noise.next();
    }
    return clip;
}

TEST(SoundFeaturesTests, ALowDecayingSineHasALowCentroidItsPitchAndALongDecay) {
    const SoundFeatures features = SoundFeatures::describe(decayingSine(50, 0.4, 2.0));
    ASSERT_FALSE(features.silent);
    EXPECT_LT(features.centroidHz(SpectralWindow::body), 150);
    // The feature holds the base-10 logarithm of the pitch, so 50 Hz is stored as about 1.70 and
    // has to be raised back before comparing in hertz.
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
    // The noise keeps its level until it is cut, so the 20 dB drop falls near the end of the
    // burst: about 0.03 s for the first case and 0.4 s for the second.
    for (const Case& c : {Case{0.030, 0.0, 0.06}, Case{0.400, 0.30, 0.45}}) {
        SCOPED_TRACE(c.burst);
        const SoundFeatures features = SoundFeatures::describe(noiseBurst(c.burst));
        EXPECT_GT(features.flatness(SpectralWindow::hit), 0.5);
        EXPECT_GT(features.centroidHz(SpectralWindow::hit), 5000);
        EXPECT_GE(features.decaySeconds(20), c.shortestDecay);
        EXPECT_LE(features.decaySeconds(20), c.longestDecay);
    }
}

TEST(SoundFeaturesTests, ASlowFadeInHasALongAttackAndAClapsBurstsCountAsReattacks) {
    SoundClip fade = noiseBurst(0.5);
    // A linear ramp over the first 80 ms: the gain at time t is t / 0.08. A level 30 dB down is a
    // gain of 0.032, reached at 2.5 ms, and 3 dB down is 0.708, reached at 57 ms.
    for (std::size_t i = 0; i < static_cast<std::size_t>(0.08 * rate); ++i) {
        fade.samples[i] *= static_cast<float>(static_cast<double>(i) / (0.08 * rate));
    }
    // From 30 dB below the top (at 2.5 ms) to 3 dB below it (at 57 ms, a little later against
    // the noise's loudest frame); a burst that starts at full level has next to none.
    EXPECT_NEAR(SoundFeatures::describe(fade).attackSeconds(), 0.058, 0.008);
    EXPECT_LT(SoundFeatures::describe(noiseBurst(0.5)).attackSeconds(), 0.004);

    EXPECT_GE(
        SoundFeatures::describe(SoundClip{drumFixtureSamples(DrumFixture::clap)})[SoundFeatures::reattacks],
        2);
    // A steady burst has one onset, and the unevenness of the noise itself must not be counted as
    // further ones.
    EXPECT_EQ(SoundFeatures::describe(noiseBurst(0.2))[SoundFeatures::reattacks], 0);
}

TEST(SoundFeaturesTests, SilenceAndTooShortClipsAreSilentWithAllValuesZero) {
    // Two ways to be silent: the first three clips hold nothing, zeros, or a level of 1e-6 (-120
    // dB), while the last is loud but has just 100 samples.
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
    const auto clip = SoundClip::decodeOpening(folder / "long.wav");
    ASSERT_TRUE(clip.has_value());
    // Two of the five seconds come back, counted at the analysis rate and not at the file's 48
    // kHz. The 64 samples of slack leave room for the resampler's edges.
    EXPECT_NEAR(static_cast<double>(clip->samples.size()), 2.0 * rate, 64);
    // Averaging the channels leaves both partials at half strength: the mix never reaches 0.5.
    float peak = 0;
    for (float sample : clip->samples) {
        peak = std::max(peak, std::fabs(sample));
    }
    EXPECT_LT(peak, 0.5f);
    // The lower bound catches a mix that came out silent or far too weak, which the upper bound
    // alone would accept.
    EXPECT_GT(peak, 0.3f);

    writeAudioFile(folder / "short.flac", {.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16, .frames = 441});
    const auto shortClip = SoundClip::decodeOpening(folder / "short.flac");
    ASSERT_TRUE(shortClip.has_value());
    // A file shorter than the opening keeps its own length; it is not padded.
    EXPECT_EQ(shortClip->samples.size(), 441u);

    writeBytes(folder / "notes.wav", "not audio at all");
    // Input that cannot be decoded gives an empty result, not an exception, for text under an
    // audio name, a missing file and a folder alike.
    EXPECT_FALSE(SoundClip::decodeOpening(folder / "notes.wav").has_value());
    EXPECT_FALSE(SoundClip::decodeOpening(folder / "missing.wav").has_value());
    EXPECT_FALSE(SoundClip::decodeOpening(folder.path()).has_value());
}

} // namespace
} // namespace kelpforge::testing
