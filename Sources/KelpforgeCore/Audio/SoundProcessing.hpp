// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace kelpforge {

// Which channel a mono device file is made from.
enum class MonoSource { sum, left, right };
inline constexpr std::array allMonoSources{MonoSource::sum, MonoSource::left, MonoSource::right};
std::string_view storedName(MonoSource source);
std::optional<MonoSource> monoSourceFromStoredName(std::string_view raw);

enum class Normalization { off, peak, loudness };
inline constexpr std::array allNormalizations{Normalization::off, Normalization::peak,
                                              Normalization::loudness};
std::string_view storedName(Normalization normalization);
std::optional<Normalization> normalizationFromStoredName(std::string_view raw);

// How an export shapes each sample's sound. Export-time settings like the device metadata; the
// default changes nothing, so device-ready files are still copied byte for byte.
struct SoundOptions {
    MonoSource mono = MonoSource::sum;
    bool trimSilence = false;
    std::int64_t fadeOutMilliseconds = 0;
    Normalization normalization = Normalization::off;

    bool isDefault() const { return *this == SoundOptions{}; }
    bool operator==(const SoundOptions&) const = default;
};

// The longest fade a user may ask for; longer is a typing mistake, not a fade.
inline constexpr std::int64_t maximumFadeOutMilliseconds = 10'000;
// Silence, for trimming: below -60 dBFS, under the noise floor of most recordings yet above dither.
inline constexpr double trimThresholdDBFS = -60.0;
// Kept before the first sound above the threshold, so a soft attack is not cut off.
inline constexpr double trimPreRollMilliseconds = 5.0;
// Kept after the last, so a decay ends on its tail rather than mid-cycle.
inline constexpr double trimPostRollMilliseconds = 5.0;
// The ceiling of both normalisations.
inline constexpr double normalizedPeakDBFS = -1.0;
// Integrated loudness is only defined over at least one 400 ms gate; shorter ones use RMS.
inline constexpr double shortestLoudnessSeconds = 0.4;

// A decoded value the level promises can rest on: an infinite one is full scale, what storing it as
// 16 bits gives it, and NaN is silence, so neither reaches a peak, a loudness or a gain.
inline float finiteSample(float sample) {
    if (std::isnan(sample)) {
        return 0.0f;
    }
    return std::isinf(sample) ? std::copysign(1.0f, sample) : sample;
}

// One sample's sound settings: the export's options and, when loudness is matched across the export,
// the gain it was given.
struct SampleSound {
    SoundOptions options;
    std::optional<double> loudnessGainDB;

    bool operator==(const SampleSound&) const = default;
};

// What a first pass over a sample's mono 44100 Hz signal found.
struct SoundAnalysis {
    std::int64_t frames = 0;
    std::optional<std::int64_t> firstLoud; // first frame above the trim threshold
    std::int64_t lastLoud = -1;
    float peak = 0;                     // over the whole signal
    std::optional<double> loudnessLUFS; // integrated, for sounds of at least 0.4 s
    double rmsDBFS = -std::numeric_limits<double>::infinity();

    // Nothing above the trim threshold: near-silence, hum or dither, which neither normalisation lifts.
    bool isSilent() const { return !firstLoud.has_value(); }
    // The frames kept, [begin, end): everything without trimming.
    std::int64_t keptBegin(const SoundOptions& options) const;
    std::int64_t keptEnd(const SoundOptions& options) const;
    // The level loudness matching compares: integrated loudness, else RMS (in dB, of the sounding
    // frames); none for a silent sample.
    std::optional<double> matchingLevel() const;
};

// Measures a signal block by block (one per sample, 44100 Hz mono).
class SoundAnalyzer {
public:
    SoundAnalyzer();
    ~SoundAnalyzer();
    SoundAnalyzer(const SoundAnalyzer&) = delete;
    SoundAnalyzer& operator=(const SoundAnalyzer&) = delete;

    void add(const float* samples, std::size_t count);
    SoundAnalysis finish();

private:
    struct Loudness;
    SoundAnalysis analysis_;
    double sumOfSquares_ = 0;   // from the first loud frame to the last
    double runningSquares_ = 0; // from the first loud frame to now
    std::unique_ptr<Loudness> loudness_;
};

// The linear gain a sample is given: to the peak ceiling, by the matched loudness (never above the
// ceiling), or 1. A silent sample keeps its level.
double soundGain(const SampleSound& sound, const SoundAnalysis& analysis);

// The loudness gains of an export: each sample is brought to the median of the levels the samples can
// reach without passing the peak ceiling, and none above the ceiling. Silent samples get none.
std::vector<std::optional<double>> matchedLoudnessGains(const std::vector<SoundAnalysis>& analyses);

// Applies trim, gain and fade to a signal measured by `analysis`, block by block in signal order.
class SoundShaper {
public:
    SoundShaper(const SampleSound& sound, const SoundAnalysis& analysis);

    // The samples from `count` frames at the current position that are kept, shaped in place in `out`;
    // returns how many were written to `out` (room for `count`).
    std::size_t shape(const float* samples, std::size_t count, float* out);
    bool isDone() const { return position_ >= end_; }

private:
    std::int64_t position_ = 0;
    std::int64_t begin_ = 0;
    std::int64_t end_ = 0;
    std::int64_t fadeFrames_ = 0;
    double gain_ = 1;
};

} // namespace kelpforge
