// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace kelpforge {

// The mono opening of a sound at the analysis rate, as the sound pass reads it.
struct SoundClip {
    static constexpr double analysisRate = 44100.0;
    // One-shots show what they are well inside this; longer files are read no further.
    static constexpr double openingSeconds = 2.0;

    std::vector<float> samples;

    // Reads the first `openingSeconds` of an audio file, all channels averaged into one and
    // resampled to `analysisRate`. None when the file cannot be opened or decoded as audio;
    // like the prober, it opens regular files only. Defined with the preview in Audio/PreparedAudio.cpp.
    static std::optional<SoundClip> decodeOpening(const std::filesystem::path& file);
};

// The three spans after the onset whose spectra are described: the hit, its body, its tail.
enum class SpectralWindow : std::size_t { hit, body, tail };
inline constexpr std::size_t spectralWindowCount = 3;

// What the classifier sees of a one-shot. Level-free (the clip is scaled to its peak first), and
// times and frequencies are log10 of seconds and hertz, so a model splits them evenly.
struct SoundFeatures {
    // Where each value sits; the fitted model refers to them by these positions.
    enum Index : std::size_t {
        attackTime,
        decay10,
        decay20,
        decay30,
        decay40,
        lengthAfterOnset,
        energyBy25ms,
        energyBy50ms,
        energyBy100ms,
        energyBy250ms,
        temporalCentroid,
        reattacks,
        largestReattack,
        crestFirst100ms,
        zeroCrossingsHit,
        zeroCrossingsBody,
        pitchHit,
        pitchBody,
        pitchDrop,
        tonalnessHit,
        tonalnessBody,
        bodyLevel,
        tailLevel,
        firstSpectral,
    };
    // Per spectral window, from `firstSpectral` on.
    enum SpectralIndex : std::size_t {
        spectralCentroid,
        spectralSpread,
        spectralFlatness,
        spectralRolloff50,
        spectralRolloff85,
        spectralCrest,
        firstBand,
    };
    static constexpr std::size_t bandCount = 10;
    static constexpr std::size_t perWindow = firstBand + bandCount;
    static constexpr std::size_t count = firstSpectral + spectralWindowCount * perWindow;

    std::array<float, count> values{};
    // Nothing audible: every value is 0 and no role should come of it.
    bool silent = true;

    float operator[](std::size_t index) const { return values[index]; }
    float spectral(SpectralWindow window, std::size_t index) const {
        return values[firstSpectral + static_cast<std::size_t>(window) * perWindow + index];
    }

    double centroidHz(SpectralWindow window) const;
    // 0 (one pure tone) to 1 (white noise).
    double flatness(SpectralWindow window) const;
    // From the onset (30 dB below the top) to the end of the attack.
    double attackSeconds() const;
    // From the end of the attack (the level within 3 dB of its top) to the last moment the level
    // is still within 10, 20, 30 or 40 dB of its top; the rest of the clip when it never leaves.
    double decaySeconds(int dropDecibels) const;

    // A short name for each value, in order, for the fitting data's columns.
    static const std::array<std::string_view, count>& names();

    // Describes a clip at `SoundClip::analysisRate`. Deterministic: the same samples always give
    // the same values.
    static SoundFeatures describe(const SoundClip& clip);
};

} // namespace kelpforge
