// SPDX-License-Identifier: GPL-3.0-or-later
#include "DrumFixtures.hpp"

#include "TestSupport.hpp"

#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <stdexcept>

namespace kelpforge::testing {
namespace {

// Synthesises short drum sounds from sines, filtered noise and exponential fades, and stores them
// as WAV files for tests. Building the mixed library calls the file writer once per sound, which
// takes its samples from the synthesiser; that picks a recipe by fixture and derives pitch and
// noise seed from the variant. No state is kept between calls, and this one rate serves both the
// synthesis and the WAV header, so pitch and duration agree on playback.
constexpr double rate = 44100.0;
constexpr double twoPi = 2.0 * std::numbers::pi;

// Drops any fraction of a frame; 0.5 s gives 22050.
std::size_t frames(double seconds) {
    return static_cast<std::size_t>(seconds * rate);
}
double at(std::size_t i) {
    return static_cast<double>(i) / rate;
}

// Noise with its lows taken out by a one-pole split at `cutoff`.
std::vector<float> highPassedNoise(std::size_t count, double cutoff, unsigned seed) {
    FixtureNoise noise(seed);
    // A higher cutoff gives a smaller pole, about 0.37 at 7000 Hz against 0.89 at 800 Hz, so the
    // running low part follows the noise more closely and more is subtracted.
    const double pole = std::exp(-twoPi * cutoff / rate);
    double low = 0;
    std::vector<float> out(count);
    for (float& sample : out) {
        const double n = noise.next();
        // The two weights add up to 1, so a constant input would end up wholly in the low part and
        // leave nothing in the output.
        low = (1 - pole) * n + pole * low;
        sample = static_cast<float>(n - low);
    }
    return out;
}

} // namespace

std::string_view fixtureName(DrumFixture fixture) {
    switch (fixture) {
    case DrumFixture::kick:
        return "kick";
    case DrumFixture::closedHat:
        return "closedHat";
    case DrumFixture::openHat:
        return "openHat";
    case DrumFixture::snare:
        return "snare";
    case DrumFixture::clap:
        return "clap";
    case DrumFixture::perc:
        return "perc";
    case DrumFixture::cymbal:
        return "cymbal";
    case DrumFixture::silence:
        return "silence";
    }
    // Reached only by a value that matches no enumerator.
    return "?";
}

std::vector<float> drumFixtureSamples(DrumFixture fixture, int variant) {
    // Variant 0 leaves the base pitch alone and each step adds 4 percent, so variant 2 gives 1.08.
    const double shift = 1.0 + 0.04 * variant;
    // The seed differs for every pair of fixture and variant: a snare at variant 1 gets 17 + 31 +
    // 21 = 69. It uses the enumerator's position, so reordering the enum changes the noise.
    const auto seed = static_cast<unsigned>(17 + variant * 31 + static_cast<int>(fixture) * 7);
    std::vector<float> out;
    switch (fixture) {
    case DrumFixture::kick: {
        // A sine falling from 160 to 50 Hz, fading over a few hundred milliseconds.
        out.resize(frames(0.6));
        // The phase is summed step by step because the frequency keeps changing; multiplying the
        // current frequency by the elapsed time would bend the sweep. After 30 ms it has fallen to
        // about 90 Hz.
        double phase = 0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            const double f = (50 + 110 * std::exp(-at(i) / 0.03)) * shift;
            phase += twoPi * f / rate;
            out[i] = static_cast<float>(0.9 * std::sin(phase) * std::exp(-at(i) / 0.18));
        }
        break;
    }
    case DrumFixture::closedHat:
    case DrumFixture::openHat:
    case DrumFixture::cymbal: {
        // Seconds for the level to fall to about 37 percent; this is the main thing that sets the
        // three sounds apart.
        const double decay = fixture == DrumFixture::closedHat ? 0.02
                             : fixture == DrumFixture::openHat ? 0.25
                                                               : 0.9;
        // Only the hats grow with the variant, to 0.7 s at variant 2; the cymbal stays at 2 s.
        out = highPassedNoise(frames(fixture == DrumFixture::cymbal ? 2.0 : 0.5 + 0.1 * variant),
                              7000 * shift, seed);
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = static_cast<float>(0.8 * out[i] * std::exp(-at(i) / decay));
        }
        break;
    }
    case DrumFixture::snare: {
        // A short 190 Hz body under a longer burst of bright noise.
        out = highPassedNoise(frames(0.4), 1500, seed);
        for (std::size_t i = 0; i < out.size(); ++i) {
            const double body = std::sin(twoPi * 190 * shift * at(i)) * std::exp(-at(i) / 0.04);
            // The noise fades more slowly than the body: after 0.1 s about 33 percent of it is
            // left, against 8 percent of the tone.
            out[i] = static_cast<float>(0.5 * body + 0.5 * out[i] * std::exp(-at(i) / 0.09));
        }
        break;
    }
    case DrumFixture::clap: {
        // Three quick bursts of mid noise, 11 ms apart, then a short tail.
        std::vector<float> noise = highPassedNoise(frames(0.4), 800, seed);
        // The same seed and length repeat the same noise, so subtracting this from the first
        // buffer cancels what lies above 3500 Hz and leaves a band from roughly 800 Hz up. A
        // different seed would add noise instead.
        const std::vector<float> upper = highPassedNoise(noise.size(), 3500, seed);
        out.resize(noise.size());
        const double gap = 0.011 * shift;
        const double last = 2 * gap;
        for (std::size_t i = 0; i < out.size(); ++i) {
            const double t = at(i);
            // The remainder restarts the fast fade at 0 and 11 ms for variant 0. From 22 ms the
            // third burst starts at full level and takes the slower fade, so it forms the tail as
            // well.
            const double envelope =
                t < last ? std::exp(-std::fmod(t, gap) / 0.0025) : std::exp(-(t - last) / 0.07);
            out[i] = static_cast<float>(0.9 * (noise[i] - upper[i]) * envelope);
        }
        break;
    }
    case DrumFixture::perc: {
        // A woodblock: a bright, short tone.
        out.resize(frames(0.3));
        for (std::size_t i = 0; i < out.size(); ++i) {
            // The pitch is constant here, so the phase can come straight from the time.
            out[i] =
                static_cast<float>(0.8 * std::sin(twoPi * 1100 * shift * at(i)) * std::exp(-at(i) / 0.025));
        }
        break;
    }
    case DrumFixture::silence:
        out.assign(frames(0.5), 0.0f);
        break;
    }
    return out;
}

void writeDrumFixture(const std::filesystem::path& file, DrumFixture fixture, int variant) {
    // Opening a file for writing does not create its folders, so this must come first.
    std::filesystem::create_directories(file.parent_path());
    const std::vector<float> samples = drumFixtureSamples(fixture, variant);
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* handle = sf_open(file.c_str(), SFM_WRITE, &info);
    if (handle == nullptr) {
        throw std::runtime_error("cannot write " + file.string());
    }
    const auto count = static_cast<sf_count_t>(samples.size());
    // Counts frames, which equal samples only because the file is mono.
    const sf_count_t written = sf_writef_float(handle, samples.data(), count);
    // Closed before the count is checked, so the handle is released even when the short write
    // throws.
    sf_close(handle);
    if (written != count) {
        throw std::runtime_error("short write to " + file.string());
    }
}

void writeMixedDrumLibrary(const std::filesystem::path& library) {
    // Here and in the next file, name and sound point to opposite roles; 808Kick.wav is the one
    // where they agree. All use variant 0, so the three files with a kick sound hold identical
    // samples.
    writeDrumFixture(library / "Kicks" / "BD 01.wav", DrumFixture::snare);
    writeDrumFixture(library / "Snare 1.wav", DrumFixture::kick);
    writeDrumFixture(library / "808Kick.wav", DrumFixture::kick);
    writeDrumFixture(library / "hit7.wav", DrumFixture::closedHat);
    writeDrumFixture(library / "wash.wav", DrumFixture::cymbal);
    writeDrumFixture(library / "Crash" / "c1.wav", DrumFixture::kick);
    writeBytes(library / "notes.txt", "not audio");
}

} // namespace kelpforge::testing
