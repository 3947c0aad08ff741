// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Audio/SoundProcessing.hpp"

#include <ebur128.h>

#include <algorithm>
#include <cmath>

namespace kelpforge {

namespace {

// Measures a mono signal in one pass and shapes it in a second. SoundAnalyzer takes the signal in
// blocks and its finish() returns a SoundAnalysis, from which matchedLoudnessGains works out
// decibel gains across an export. SoundShaper turns one analysis and its sound settings into a
// kept range, a fade and a linear gain, then applies them block by block. Both passes count frames
// from the signal's start, so the shaper must get the same frames in the same order as the
// analyzer.
constexpr double deviceRate = 44100.0;

double fromDB(double decibels) {
    return std::pow(10.0, decibels / 20.0);
}

double toDB(double linear) {
    return 20.0 * std::log10(linear);
}

// Rounds to the nearest frame, halves away from zero: 5 ms is 220.5 frames and gives 221.
std::int64_t framesOf(double milliseconds) {
    return static_cast<std::int64_t>(std::llround(milliseconds * deviceRate / 1000.0));
}

} // namespace

std::string_view storedName(MonoSource source) {
    switch (source) {
    case MonoSource::sum:
        return "sum";
    case MonoSource::left:
        return "left";
    case MonoSource::right:
        return "right";
    }
    return "sum";
}

// Compares against storedName for each listed value, so a new source must be in allMonoSources to
// be read back. The match is exact, case included.
std::optional<MonoSource> monoSourceFromStoredName(std::string_view raw) {
    for (MonoSource source : allMonoSources) {
        if (storedName(source) == raw) {
            return source;
        }
    }
    return std::nullopt;
}

std::string_view storedName(Normalization normalization) {
    switch (normalization) {
    case Normalization::off:
        return "off";
    case Normalization::peak:
        return "peak";
    case Normalization::loudness:
        return "loudness";
    }
    return "off";
}

std::optional<Normalization> normalizationFromStoredName(std::string_view raw) {
    for (Normalization normalization : allNormalizations) {
        if (storedName(normalization) == raw) {
            return normalization;
        }
    }
    return std::nullopt;
}

std::int64_t SoundAnalysis::keptBegin(const SoundOptions& options) const {
    // A sample with nothing above the threshold is kept whole rather than emptied.
    if (!options.trimSilence || !firstLoud) {
        return 0;
    }
    // A sound starting at frame 100 would begin at -121, so it is held at 0.
    return std::max<std::int64_t>(0, *firstLoud - framesOf(trimPreRollMilliseconds));
}

std::int64_t SoundAnalysis::keptEnd(const SoundOptions& options) const {
    if (!options.trimSilence || !firstLoud) {
        return frames;
    }
    // The + 1 makes the end exclusive: a last loud frame of 999 gives 1221, or the signal's length
    // if that is shorter.
    return std::min(frames, lastLoud + 1 + framesOf(trimPostRollMilliseconds));
}

std::optional<double> SoundAnalysis::matchingLevel() const {
    if (isSilent()) {
        return std::nullopt;
    }
    if (loudnessLUFS && std::isfinite(*loudnessLUFS)) {
        return loudnessLUFS;
    }
    if (std::isfinite(rmsDBFS)) {
        return rmsDBFS;
    }
    return std::nullopt;
}

// Owns the libebur128 state for one channel in integrated mode. The state is null when its
// allocation fails; the analyzer then skips it and the level falls back to RMS.
struct SoundAnalyzer::Loudness {
    ebur128_state* state = ebur128_init(1, 44100, EBUR128_MODE_I);

    Loudness() = default;
    Loudness(const Loudness&) = delete;
    Loudness& operator=(const Loudness&) = delete;
    ~Loudness() {
        if (state != nullptr) {
            ebur128_destroy(&state);
        }
    }
};

SoundAnalyzer::SoundAnalyzer() : loudness_(std::make_unique<Loudness>()) {}

// Defined here because unique_ptr needs the complete Loudness type to destroy it.
SoundAnalyzer::~SoundAnalyzer() = default;

void SoundAnalyzer::add(const float* samples, std::size_t count) {
    const float threshold = static_cast<float>(fromDB(trimThresholdDBFS));
    for (std::size_t i = 0; i < count; ++i) {
        const float value = finiteSample(samples[i]);
        const float magnitude = std::fabs(value);
        const std::int64_t frame = analysis_.frames + static_cast<std::int64_t>(i);
        analysis_.peak = std::max(analysis_.peak, magnitude);
        if (analysis_.firstLoud) {
            runningSquares_ += static_cast<double>(value) * value;
        }
        if (magnitude > threshold) {
            if (!analysis_.firstLoud) {
                analysis_.firstLoud = frame;
                // Starts the sum with this frame's own square, since the addition above is skipped
                // until firstLoud is set.
                runningSquares_ = static_cast<double>(value) * value;
            }
            analysis_.lastLoud = frame;
            // Takes over the running sum only at a loud frame, so quiet frames between loud ones
            // count while a quiet tail never does. This matches the span finish() divides by.
            sumOfSquares_ = runningSquares_;
        }
    }
    if (loudness_->state != nullptr) {
        ebur128_add_frames_float(loudness_->state, samples, count);
    }
    analysis_.frames += static_cast<std::int64_t>(count);
}

SoundAnalysis SoundAnalyzer::finish() {
    SoundAnalysis result = analysis_;
    if (result.firstLoud) {
        // Over the sounding span, so leading and trailing silence do not lower a short hit's level.
        const auto span = static_cast<double>(result.lastLoud - *result.firstLoud + 1);
        result.rmsDBFS = toDB(std::sqrt(sumOfSquares_ / span));
    }
    double loudness = 0;
    // 0.4 s is 17640 frames; a shorter signal leaves loudnessLUFS empty.
    if (loudness_->state != nullptr &&
        static_cast<double>(result.frames) >= shortestLoudnessSeconds * deviceRate &&
        ebur128_loudness_global(loudness_->state, &loudness) == EBUR128_SUCCESS && std::isfinite(loudness)) {
        result.loudnessLUFS = loudness;
    }
    return result;
}

double soundGain(const SampleSound& sound, const SoundAnalysis& analysis) {
    const double ceiling = fromDB(normalizedPeakDBFS);
    if (analysis.isSilent()) {
        return 1.0;
    }
    switch (sound.options.normalization) {
    case Normalization::off:
        return 1.0;
    case Normalization::peak:
        return analysis.peak > 0 ? ceiling / analysis.peak : 1.0;
    case Normalization::loudness:
        if (!sound.loudnessGainDB || analysis.peak <= 0) {
            return 1.0;
        }
        // The smaller factor wins: 6 dB is about 2.0, but a peak of 0.5 allows only about 1.78.
        return std::min(fromDB(*sound.loudnessGainDB), ceiling / analysis.peak);
    }
    return 1.0;
}

std::vector<std::optional<double>> matchedLoudnessGains(const std::vector<SoundAnalysis>& analyses) {
    // The level each sample reaches with its peak at the ceiling.
    std::vector<double> reachable;
    for (const SoundAnalysis& analysis : analyses) {
        if (analysis.matchingLevel() && analysis.peak > 0) {
            // A level of -20 with a peak at -6 dBFS can rise 5 dB, so it reaches -15.
            reachable.push_back(*analysis.matchingLevel() + normalizedPeakDBFS - toDB(analysis.peak));
        }
    }
    std::vector<std::optional<double>> gains(analyses.size());
    if (reachable.empty()) {
        return gains;
    }
    // The lower median: half the samples reach it, the rest are as loud as the ceiling lets them be.
    std::sort(reachable.begin(), reachable.end());
    const double target = reachable[(reachable.size() - 1) / 2];
    for (std::size_t i = 0; i < analyses.size(); ++i) {
        const SoundAnalysis& analysis = analyses[i];
        if (analysis.matchingLevel() && analysis.peak > 0) {
            // With a target of -16, a level of -20 asks for 4 dB, but a peak at -3 dBFS allows
            // only 2. Louder samples get a negative gain.
            gains[i] = std::min(target - *analysis.matchingLevel(), normalizedPeakDBFS - toDB(analysis.peak));
        }
    }
    return gains;
}

// The fade is cut to the kept length, so it never starts before begin_.
SoundShaper::SoundShaper(const SampleSound& sound, const SoundAnalysis& analysis)
    : begin_(analysis.keptBegin(sound.options)), end_(analysis.keptEnd(sound.options)),
      fadeFrames_(std::min(framesOf(static_cast<double>(sound.options.fadeOutMilliseconds)),
                           analysis.keptEnd(sound.options) - analysis.keptBegin(sound.options))),
      gain_(soundGain(sound, analysis)) {}

std::size_t SoundShaper::shape(const float* samples, std::size_t count, float* out) {
    std::size_t written = 0;
    const std::int64_t fadeStart = end_ - fadeFrames_;
    // position_ carries over between calls and advances over dropped frames too, as isDone()
    // relies on it.
    for (std::size_t i = 0; i < count; ++i, ++position_) {
        if (position_ < begin_ || position_ >= end_) {
            continue;
        }
        double value = static_cast<double>(samples[i]) * gain_;
        // A fade of 4 frames scales by 0.75, 0.5, 0.25 and 0. With no fade, fadeStart equals end_,
        // so the division by zero is never reached.
        if (position_ >= fadeStart) {
            // Linear to exactly 0 on the last frame.
            value *= static_cast<double>(end_ - 1 - position_) / static_cast<double>(fadeFrames_);
        }
        out[written++] = static_cast<float>(value);
    }
    return written;
}

} // namespace kelpforge
