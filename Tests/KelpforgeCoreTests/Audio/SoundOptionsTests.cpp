// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Audio/LoudnessAnalysis.hpp"
#include "KelpforgeCore/Audio/PreparedAudio.hpp"
#include "KelpforgeCore/Audio/SampleConverter.hpp"
#include "KelpforgeCore/Audio/SoundProcessing.hpp"

#include "Platform/FileManager.hpp"
#include "TestSupport.hpp"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace kelpforge {
namespace {

using testing::TemporaryFolder;

// Checks how channel choice, trimming, fading and normalising shape a sample, by synthesising
// signals, storing them as float WAVs and measuring what SampleConverter makes of them. signal()
// computes frames, writeSignal() stores them, prepared() converts the file and reads the result
// back, and small meters give its tone magnitude, peak, RMS or EBU R128 loudness. Loudness
// matching needs a pass beforehand: the whole set goes through analyseSound() and
// matchedLoudnessGains(), and each file's gain then travels to prepared() inside its SampleSound.
// The meters assume mono audio at this rate, which prepared() checks.
constexpr double rate = 44100.0;

// Writes interleaved float frames as a 44100 Hz float WAV, so nothing is rounded on the way in.
void writeSignal(const std::filesystem::path& file, int channels, const std::vector<float>& interleaved) {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* handle = sf_open(file.c_str(), SFM_WRITE, &info);
    // A fatal assertion leaves just this helper, which is why it returns void; the calling test
    // carries on after the failure is recorded.
    ASSERT_NE(handle, nullptr) << sf_strerror(nullptr);
    // sf_writef_float counts frames, not samples, so the interleaved length is divided by the
    // channel count: 17640 stereo floats are 8820 frames.
    sf_writef_float(handle, interleaved.data(), static_cast<sf_count_t>(interleaved.size()) / channels);
    sf_close(handle);
}

// `seconds` of a mono signal given per frame.
std::vector<float> signal(double seconds, const std::function<double(double)>& at) {
    // Rounded rather than truncated, so that 0.1 s gives 4410 frames even if the product lands a
    // hair below it. Tests rely on such exact counts.
    std::vector<float> out(static_cast<std::size_t>(std::llround(seconds * rate)));
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<float>(at(static_cast<double>(i) / rate));
    }
    return out;
}

double tone(double frequency, double amplitude, double t) {
    return amplitude * std::sin(2.0 * std::numbers::pi * frequency * t);
}

// Scales 16-bit frames so that -32768 becomes -1.0. Dividing by a power of two is exact in a
// double, so the results can be compared for equality with samples read back from a file.
std::vector<double> samplesOf(const std::vector<std::int16_t>& frames) {
    std::vector<double> out;
    for (std::int16_t frame : frames) {
        out.push_back(frame / 32768.0);
    }
    return out;
}

// The output of preparing `file` with the options, read back from the written WAV.
std::vector<double> prepared(const std::filesystem::path& file, const SampleSound& sound,
                             SampleCompatibility compatibility = SampleCompatibility::compatibleWav()) {
    // The output name depends on the input name alone, so preparing the same file again overwrites
    // the earlier output. The samples are returned by value, so earlier results stay valid.
    const auto out = file.parent_path() / ("out-" + file.filename().string());
    const SampleCandidate sample = testing::makeCandidate(file, ChannelRole::kick, std::move(compatibility));
    // The sound or the compatibility passed in has to force a conversion, as a plain copy fails
    // here. Tests that want an unshaped reference therefore ask for MonoSource::left on a mono
    // file, which converts without changing the sound.
    EXPECT_EQ(SampleConverter(platform::FileManager::system()).prepare(sample, out, sound, {}),
              SamplePreparationMode::converted);
    const testing::DecodedAudio audio = testing::readAudioFile(out);
    EXPECT_EQ(audio.channels, 1);
    EXPECT_EQ(audio.sampleRate, 44100);
    return audio.samples;
}

// Magnitude of one frequency in the signal (a single DFT bin).
double magnitudeAt(const std::vector<double>& samples, double frequency) {
    double re = 0;
    double im = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double phase = 2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate;
        re += samples[i] * std::cos(phase);
        im += samples[i] * std::sin(phase);
    }
    // The factor 2 / N turns the sum into the tone's amplitude, so a sine of 0.4 reads 0.4 when
    // the signal holds whole cycles of it. At 0.2 s, 440 Hz makes 88 cycles and 1320 Hz makes 264,
    // so neither leaks into the other's reading. hypot makes the result independent of phase.
    return 2.0 * std::hypot(re, im) / static_cast<double>(samples.size());
}

// Largest absolute sample in dB relative to 1.0: a peak of 0.5 gives about -6.02. Empty or silent
// input gives minus infinity, because the logarithm is taken of zero.
double peakDBFS(const std::vector<double>& samples) {
    double peak = 0;
    for (double sample : samples) {
        peak = std::max(peak, std::fabs(sample));
    }
    return 20.0 * std::log10(peak);
}

// Gated loudness in LUFS as libebur128 measures it. The gate works on blocks of 400 ms, so a
// shorter signal yields minus infinity instead of a usable level; the short hit is measured with
// rmsDBFS() for that reason.
double integratedLoudness(const std::vector<double>& samples) {
    ebur128_state* state = ebur128_init(1, 44100, EBUR128_MODE_I);
    ebur128_add_frames_double(state, samples.data(), samples.size());
    double loudness = 0;
    ebur128_loudness_global(state, &loudness);
    ebur128_destroy(&state);
    return loudness;
}

double rmsDBFS(const std::vector<double>& samples) {
    double sum = 0;
    for (double sample : samples) {
        sum += sample * sample;
    }
    // Ten times the logarithm of the mean square equals twenty times that of the RMS, which saves
    // the square root. A sine of amplitude 0.5 has a mean square of 0.125 and reads about -9.03.
    return 10.0 * std::log10(sum / static_cast<double>(samples.size()));
}

// A sound with no matched gain, for the tests whose options do not normalise by loudness.
SampleSound with(SoundOptions options) {
    return SampleSound{options, std::nullopt};
}

TEST(SoundOptionsTests, MonoKeepsTheChosenSidesToneAndSumKeepsBoth) {
    TemporaryFolder temp;
    std::vector<float> stereo;
    for (float left : signal(0.2, [](double t) { return tone(440, 0.4, t); })) {
        stereo.push_back(left);
        // Holds the right channel's place; the next loop fills the odd slots, 2 * i + 1, with the
        // other tone.
        stereo.push_back(0);
    }
    const auto right = signal(0.2, [](double t) { return tone(1320, 0.4, t); });
    for (std::size_t i = 0; i < right.size(); ++i) {
        stereo[2 * i + 1] = right[i];
    }
    writeSignal(temp / "stereo.wav", 2, stereo);

    struct Case {
        MonoSource mono;
        double left;  // expected magnitude of the left tone
        double right; // and of the right one
    };
    // Summing averages the two sides, so a tone present on one side at 0.4 comes out at (0.4 + 0)
    // / 2 = 0.2. Picking a side keeps its tone at 0.4 and drops the other.
    for (const Case& c :
         {Case{MonoSource::sum, 0.2, 0.2}, Case{MonoSource::left, 0.4, 0}, Case{MonoSource::right, 0, 0.4}}) {
        SCOPED_TRACE(std::string(storedName(c.mono)));
        // A 24-bit stereo WAV at 44100 would be copied; a float one is converted either way.
        const auto out = prepared(temp / "stereo.wav", with({c.mono, false, 0, Normalization::off}),
                                  SampleCompatibility::requiresConversion("bit depth 32"));
        EXPECT_NEAR(magnitudeAt(out, 440), c.left, 0.01);
        EXPECT_NEAR(magnitudeAt(out, 1320), c.right, 0.01);
    }
}

TEST(SoundOptionsTests, TrimKeepsTheSoundAndAFewMillisecondsAroundIt) {
    TemporaryFolder temp;
    auto file = signal(0.3, [](double) { return 0.0; });
    // The shift of 0.5 ms is a quarter of the 2 ms period, so the hit begins at its crest of 0.5
    // instead of at zero. Its first frame is thus above the threshold and the expected start of
    // the sound is exact.
    const auto hit = signal(0.2, [](double t) { return tone(500, 0.5, t + 0.0005); });
    const auto tail = signal(0.5, [](double) { return 0.0001; }); // below -60 dBFS: hum, not sound
    file.insert(file.end(), hit.begin(), hit.end());
    file.insert(file.end(), tail.begin(), tail.end());
    writeSignal(temp / "padded.wav", 1, file);

    const auto out = prepared(temp / "padded.wav", with({MonoSource::sum, true, 0, Normalization::off}));
    const double preRoll = trimPreRollMilliseconds * rate / 1000.0;
    const double postRoll = trimPostRollMilliseconds * rate / 1000.0;
    // The 0.3 s of silence and the 0.5 s of hum are gone apart from the two rolls: 8820 frames of
    // hit plus preRoll and postRoll. The slack of 4 frames covers rounding of the rolls to whole
    // frames.
    EXPECT_NEAR(static_cast<double>(out.size()), 0.2 * rate + preRoll + postRoll, 4);
    // The hit starts right after the pre-roll, unchanged.
    const auto firstLoud =
        std::find_if(out.begin(), out.end(), [](double s) { return std::fabs(s) > 0.001; });
    EXPECT_NEAR(static_cast<double>(firstLoud - out.begin()), preRoll, 2);
    EXPECT_NEAR(peakDBFS(out), 20.0 * std::log10(0.5), 0.01);
}

TEST(SoundOptionsTests, TrimKeepsASampleWithNothingAboveTheThresholdWhole) {
    TemporaryFolder temp;
    writeSignal(temp / "hum.wav", 1, signal(0.1, [](double) { return 0.0001; }));
    // All 4410 frames survive. With no frame above the threshold there is no sound to trim around,
    // and the result must not be an empty file.
    EXPECT_EQ(prepared(temp / "hum.wav", with({MonoSource::sum, true, 0, Normalization::off})).size(), 4410u);
}

TEST(SoundOptionsTests, FadeOutEndsOnZeroAndNeverRises) {
    TemporaryFolder temp;
    writeSignal(temp / "tone.wav", 1, signal(0.1, [](double t) { return tone(1000, 0.5, t); }));
    // Choosing the left side of a mono file forces a conversion without altering the sound, which
    // gives an unfaded reference that went through the same converter.
    const auto plain = prepared(temp / "tone.wav", with({MonoSource::left, false, 0, Normalization::off}));
    const auto faded = prepared(temp / "tone.wav", with({MonoSource::sum, false, 10, Normalization::off}));

    ASSERT_EQ(faded.size(), plain.size());
    EXPECT_EQ(faded.back(), 0.0);
    // The 10 ms fade at 44100 Hz: 10 * 44.1 = 441 frames, so it starts at frame 3969 of 4410.
    const std::size_t fadeFrames = 441;
    const std::size_t fadeStart = faded.size() - fadeFrames;
    // Everything before the fade has to match the reference exactly, so a fade that begins early
    // or touches the overall level fails here.
    EXPECT_TRUE(
        std::equal(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(fadeStart), faded.begin()));
    // Per cycle of the tone (44 frames), the level falls.
    double previous = 1.0;
    // Single samples swing through zero, so the peak of each 44-frame window is compared instead.
    // Ten windows fit into the 441 frames; the one frame left over is the last, already checked to
    // be zero.
    for (std::size_t start = fadeStart; start + 44 <= faded.size(); start += 44) {
        double level = 0;
        for (std::size_t i = start; i < start + 44; ++i) {
            level = std::max(level, std::fabs(faded[i]));
        }
        // One 16-bit step of slack, since rounding can lift a window's peak slightly above the one
        // before it.
        EXPECT_LE(level, previous + 1.0 / 32768.0) << "at frame " << start;
        previous = level;
    }
    // The last window must have dropped below a tenth of the tone's amplitude of 0.5, so a level
    // that merely stays flat does not pass.
    EXPECT_LT(previous, 0.05);
}

TEST(SoundOptionsTests, PeakNormalisingReachesMinusOneDBFS) {
    TemporaryFolder temp;
    // One level from each side of the target: 0.05 is about -26 dBFS and has to be raised, 0.99 is
    // about -0.1 dBFS and has to be lowered.
    for (double amplitude : {0.05, 0.99}) {
        SCOPED_TRACE(amplitude);
        writeSignal(temp / "tone.wav", 1, signal(0.05, [&](double t) { return tone(440, amplitude, t); }));
        const auto out = prepared(temp / "tone.wav", with({MonoSource::sum, false, 0, Normalization::peak}));
        EXPECT_NEAR(peakDBFS(out), -1.0, 0.05);
    }
}

TEST(SoundOptionsTests, LoudnessMatchingBringsLoopsTogetherAndShortHitsByRMS) {
    TemporaryFolder temp;
    // Two loops of other timbre and level, and a 0.1 s hit that EBU R128 cannot measure.
    writeSignal(temp / "quiet.wav", 1, signal(2.0, [](double t) { return tone(220, 0.03, t); }));
    writeSignal(temp / "loud.wav", 1, signal(2.0, [](double t) {
                    return tone(880, 0.3, t) + tone(3000, 0.2, t) * (std::fmod(t, 0.25) < 0.1 ? 1 : 0);
                }));
    // The envelope falls linearly from 1 to 0.1 over the 0.1 s, so the hit's peak stands well
    // above its RMS and may stop the gain before the level is reached.
    writeSignal(temp / "hit.wav", 1, signal(0.1, [](double t) { return tone(150, 0.05, t) * (1 - t * 9); }));

    const SoundOptions options{MonoSource::sum, false, 0, Normalization::loudness};
    std::vector<SampleCandidate> samples;
    std::vector<SoundAnalysis> analyses;
    for (const char* name : {"quiet.wav", "loud.wav", "hit.wav"}) {
        samples.push_back(testing::makeCandidate(temp / name, ChannelRole::kick));
        analyses.push_back(analyseSound(samples.back(), options, {}));
    }
    EXPECT_TRUE(analyses[0].loudnessLUFS.has_value());
    EXPECT_FALSE(analyses[2].loudnessLUFS.has_value());
    // The gains come from the whole set at once, so each analysis must be finished before the
    // first file is prepared. They are read back by the index of the sample they belong to.
    const auto gains = matchedLoudnessGains(analyses);

    std::vector<std::vector<double>> outs;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        outs.push_back(prepared(samples[i].source, SampleSound{options, gains[i]}));
        // Matching must respect the peak ceiling for each file, whatever level the set agrees on.
        EXPECT_LE(peakDBFS(outs[i]), -1.0 + 0.01) << samples[i].source;
    }
    EXPECT_NEAR(integratedLoudness(outs[0]), integratedLoudness(outs[1]), 0.5);
    // The hit is matched by the RMS of its sound, as far as its peak allows; never by a gate's -inf.
    const double loopLevel = integratedLoudness(outs[0]);
    EXPECT_LE(rmsDBFS(outs[2]), loopLevel + 0.5);
    // Two outcomes are accepted: the hit reaches the loops' level within 0.5 dB, or its peak
    // already sits at the -1 dBFS ceiling and it stays quieter.
    EXPECT_TRUE(std::fabs(rmsDBFS(outs[2]) - loopLevel) < 0.5 || std::fabs(peakDBFS(outs[2]) + 1.0) < 0.05)
        << "hit at " << rmsDBFS(outs[2]) << " dB RMS, peak " << peakDBFS(outs[2]) << ", loops at "
        << loopLevel;
}

// The loudness gains of `files` prepared with `options`, as an export matches them.
std::vector<std::optional<double>> matchedGains(const std::vector<std::filesystem::path>& files,
                                                const SoundOptions& options) {
    std::vector<SoundAnalysis> analyses;
    for (const auto& file : files) {
        analyses.push_back(analyseSound(testing::makeCandidate(file, ChannelRole::kick), options, {}));
    }
    // Entry i belongs to files[i]. The common level depends on the other members, so adding a file
    // to the list can change the gains of the rest.
    return matchedLoudnessGains(analyses);
}

// Near-silence is not sound to bring up: dither would become white noise at -1 dBFS. What is above
// the trim threshold is, however quiet.
TEST(SoundOptionsTests, NeitherNormalisationLiftsASampleWithNothingAboveTheTrimThreshold) {
    TemporaryFolder temp;
    std::uint32_t noise = 12345;
    writeSignal(temp / "dither.wav", 1, signal(0.5, [&](double) {
                    // A linear congruential step whose unsigned overflow wraps by definition. With
                    // the fixed seed the noise is the same on each run, and bit 16 picks the sign.
                    noise = noise * 1664525u + 1013904223u;
                    return ((noise >> 16) & 1 ? 1.0 : -1.0) / 32768.0; // 1 LSB, -90 dBFS
                }));
    writeSignal(temp / "minus65.wav", 1, signal(0.5, [](double t) { return tone(440, 5.62e-4, t); }));
    writeSignal(temp / "minus55.wav", 1, signal(0.5, [](double t) { return tone(440, 1.78e-3, t); }));
    writeSignal(temp / "loop.wav", 1, signal(1.0, [](double t) { return tone(220, 0.3, t); }));
    const std::vector<std::filesystem::path> files{temp / "dither.wav", temp / "minus65.wav",
                                                   temp / "minus55.wav", temp / "loop.wav"};
    // Parallel to files. The two tones lie on either side of the -60 dBFS threshold: 5.62e-4 is
    // about -65 dBFS and 1.78e-3 about -55 dBFS.
    const std::vector<bool> lifted{false, false, true, true};

    for (Normalization normalization : {Normalization::peak, Normalization::loudness}) {
        SCOPED_TRACE(std::string(storedName(normalization)));
        const SoundOptions options{MonoSource::sum, false, 0, normalization};
        // Peak normalising takes no matched gain, so it gets a list of empty optionals of the same
        // length and the loop below serves both modes.
        const auto gains = normalization == Normalization::loudness
                               ? matchedGains(files, options)
                               : std::vector<std::optional<double>>(files.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            SCOPED_TRACE(files[i].filename().string());
            const auto out = prepared(files[i], SampleSound{options, gains[i]});
            const auto plain = prepared(files[i], with({MonoSource::left, false, 0, Normalization::off}));
            if (lifted[i]) {
                EXPECT_GT(peakDBFS(out), peakDBFS(plain) + 3.0);
            } else {
                EXPECT_FALSE(gains[i].has_value());
                // Exact equality: a file left alone must come out identical to one prepared with
                // normalising off, not merely close to it.
                EXPECT_EQ(out, plain);
            }
        }
    }
}

// Trimmed silence is not written, so it does not lower the level loudness matching measures: two
// copies of one tone, one padded with silence, are written alike. Two spiky loops whose peaks leave
// them the least room set the level, so neither copy is held back by its own peak.
TEST(SoundOptionsTests, LoudnessIsMeasuredOnWhatIsWrittenAfterTrimmingAndFading) {
    TemporaryFolder temp;
    const auto hit = signal(0.8, [](double t) { return tone(330, 0.2, t); });
    const auto silence = signal(1.5, [](double) { return 0.0; });
    auto padded = silence;
    padded.insert(padded.end(), hit.begin(), hit.end());
    padded.insert(padded.end(), silence.begin(), silence.end());
    writeSignal(temp / "hit.wav", 1, hit);
    writeSignal(temp / "padded.wav", 1, padded);
    for (const char* name : {"spiky1.wav", "spiky2.wav"}) {
        writeSignal(temp / name, 1, signal(2.0, [](double t) {
                        // Adds 0.9 during the first millisecond of each half second. The peak
                        // comes to about 0.9 over a tone of just 0.02, so these loops are quiet
                        // yet have no room to be raised.
                        return tone(220, 0.02, t) + (std::fmod(t, 0.5) < 0.001 ? 0.9 : 0.0);
                    }));
    }
    const std::vector<std::filesystem::path> files{temp / "hit.wav", temp / "padded.wav", temp / "spiky1.wav",
                                                   temp / "spiky2.wav"};

    // Runs once without a fade and once with 300 ms of it, a good part of the 0.8 s tone, so a
    // level measured before fading would show up as a mismatch with the spiky loops.
    for (std::int64_t fade : {0, 300}) {
        SCOPED_TRACE(fade);
        const SoundOptions options{MonoSource::sum, true, fade, Normalization::loudness};
        const auto gains = matchedGains(files, options);
        const auto bare = prepared(files[0], SampleSound{options, gains[0]});
        const auto trimmed = prepared(files[1], SampleSound{options, gains[1]});
        // Apart from the few milliseconds kept around the sound.
        EXPECT_NEAR(static_cast<double>(trimmed.size()), static_cast<double>(bare.size()), 450);
        // Shows that the tone's own peak is not what limits it. If it sat at the ceiling, the two
        // copies could agree through the limit instead of through the measured level.
        EXPECT_LT(peakDBFS(bare), normalizedPeakDBFS - 1.0);
        EXPECT_NEAR(integratedLoudness(trimmed), integratedLoudness(bare), 0.1);
        EXPECT_NEAR(integratedLoudness(bare),
                    integratedLoudness(prepared(files[2], SampleSound{options, gains[2]})), 0.5);
    }
}

// An infinite float sample is full scale and NaN is silence: the ceiling holds, and the sound
// around them gets the gain it would get without them.
TEST(SoundOptionsTests, NonFiniteSamplesNeitherPassTheCeilingNorSpoilTheGain) {
    TemporaryFolder temp;
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto mono = signal(1.0, [](double t) { return tone(440, 0.25, t); });
    // Copied before the stray values go in, so it can serve as the reference and as the base of
    // the other signals.
    auto clean = mono;
    mono[1000] = inf;
    mono[2000] = -inf;
    mono[3000] = nan;
    writeSignal(temp / "mono.wav", 1, mono);
    auto nanOnly = clean;
    nanOnly[3000] = nan;
    writeSignal(temp / "nan.wav", 1, nanOnly);
    writeSignal(temp / "clean.wav", 1, clean);
    // Mixed down and resampled, where one infinite value would spread to its neighbours.
    std::vector<float> stereo;
    for (std::size_t i = 0; i < mono.size(); ++i) {
        stereo.push_back(mono[i]);
        // The left side carries the stray values of mono and the right side an infinity of its own
        // at frame 4000, so both inputs to the mixdown are affected.
        stereo.push_back(i == 4000 ? inf : clean[i]);
    }
    // Written by hand because writeSignal() fixes the rate at 44100 Hz, and this file needs 48000
    // Hz to be resampled.
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* handle = sf_open((temp / "stereo48k.wav").c_str(), SFM_WRITE, &info);
    ASSERT_NE(handle, nullptr);
    sf_writef_float(handle, stereo.data(), static_cast<sf_count_t>(mono.size()));
    sf_close(handle);

    const SoundOptions loudness{MonoSource::sum, false, 0, Normalization::loudness};
    const auto cleanLevel =
        analyseSound(testing::makeCandidate(temp / "clean.wav", ChannelRole::kick), loudness, {});
    const auto nanLevel =
        analyseSound(testing::makeCandidate(temp / "nan.wav", ChannelRole::kick), loudness, {});
    ASSERT_TRUE(nanLevel.loudnessLUFS.has_value());
    // One frame of silence among 44100 barely moves the loudness, whereas a NaN that entered the
    // sum would spoil the whole measurement.
    EXPECT_NEAR(*nanLevel.loudnessLUFS, *cleanLevel.loudnessLUFS, 0.01);

    for (const char* name : {"mono.wav", "nan.wav", "stereo48k.wav"}) {
        for (Normalization normalization : {Normalization::peak, Normalization::loudness}) {
            SCOPED_TRACE(::testing::Message() << name << ", " << storedName(normalization));
            const SoundOptions options{MonoSource::sum, false, 0, normalization};
            const auto gains = normalization == Normalization::loudness
                                   ? matchedGains({temp / name, temp / "clean.wav"}, options)
                                   : std::vector<std::optional<double>>(2);
            const auto out = prepared(temp / name, SampleSound{options, gains[0]},
                                      SampleCompatibility::requiresConversion("sample rate 48000 Hz"));
            EXPECT_LE(peakDBFS(out), normalizedPeakDBFS + 0.01);
            // The tone comes through, neither silenced nor drowned by what a stray value did to the gain.
            const double frequency = name == std::string("stereo48k.wav") ? 440.0 * 48000 / 44100 : 440.0;
            // A full-scale stray sample leaves room for about -1 dB of gain, which puts the tone
            // near 0.22. The bound is 0.25 * 0.794 * 0.5, about 0.1, so it tolerates some loss but
            // not a collapsed gain.
            EXPECT_GT(magnitudeAt(out, frequency), 0.25 * std::pow(10.0, -2.0 / 20.0) * 0.5);
        }
    }
}

TEST(SoundOptionsTests, DefaultSoundCopiesDeviceReadyFilesAndAnyOptionConvertsThem) {
    TemporaryFolder temp;
    testing::writeAudioFile(temp / "ready.wav", {});
    const SampleCandidate sample = testing::makeCandidate(temp / "ready.wav", ChannelRole::kick);
    const SampleConverter preparer(platform::FileManager::system());

    EXPECT_EQ(preparer.prepare(sample, temp / "copy.wav", SampleSound{}, {}), SamplePreparationMode::copied);
    EXPECT_EQ(testing::readBytes(temp / "copy.wav"), testing::readBytes(temp / "ready.wav"));
    // The options decide between copying and converting, not whether they would change a sample:
    // left on a mono file still converts.
    EXPECT_EQ(preparer.prepare(sample, temp / "left.wav",
                               with({MonoSource::left, false, 0, Normalization::off}), {}),
              SamplePreparationMode::converted);
    // A mono source's left is its only channel, so the sound is the same.
    EXPECT_EQ(testing::readAudioFile(temp / "left.wav").samples,
              testing::readAudioFile(temp / "ready.wav").samples);
}

TEST(SoundOptionsTests, PreviewIsShapedAsTheExportIs) {
    TemporaryFolder temp;
    auto file = signal(0.3, [](double) { return 0.0; });
    const auto hit = signal(0.2, [](double t) { return tone(500, 0.2, t); });
    file.insert(file.end(), hit.begin(), hit.end());
    writeSignal(temp / "padded.wav", 1, file);
    // Trim, fade and peak gain are combined so that a step missing from either path, or done in
    // another order, can show as a difference.
    const SampleSound sound = with({MonoSource::sum, true, 5, Normalization::peak});

    const auto exported = prepared(temp / "padded.wav", sound);
    const PreparedAudio heard =
        preparedAudio(testing::makeCandidate(temp / "padded.wav", ChannelRole::kick), sound, {});
    // Compared exactly, frame count included, so the preview may not differ from the exported file
    // by even one 16-bit step.
    EXPECT_EQ(samplesOf(heard.frames), exported);
}

} // namespace
} // namespace kelpforge
