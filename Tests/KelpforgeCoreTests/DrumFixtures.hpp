// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace kelpforge::testing {

// Synthetic one-shots with plain, known shapes: what each drum role sounds like at its simplest,
// plus a cymbal and silence, which fill no channel.
enum class DrumFixture { kick, closedHat, openHat, snare, clap, perc, cymbal, silence };

std::string_view fixtureName(DrumFixture fixture);

// Mono samples at 44100 Hz. `variant` changes pitch and length a little, so a library can hold
// several different files of one kind; the same arguments always give the same samples.
std::vector<float> drumFixtureSamples(DrumFixture fixture, int variant = 0);

// A 44100 Hz 16-bit mono WAV of the fixture; parent folders are created.
void writeDrumFixture(const std::filesystem::path& file, DrumFixture fixture, int variant = 0);

// A library whose names and sounds disagree: files named for one role that sound like another,
// unnamed ones, a text file and a folder the drum template has no channel for.
void writeMixedDrumLibrary(const std::filesystem::path& library);

// Noise from a fixed generator, so fixtures do not depend on the library's distributions.
class FixtureNoise {
public:
    explicit FixtureNoise(unsigned seed) : state_(seed * 2654435761u + 1u) {}
    // Uniform in -1...1.
    float next() {
        state_ = state_ * 1664525u + 1013904223u;
        return static_cast<float>(static_cast<double>(state_) / 2147483648.0 - 1.0);
    }

private:
    unsigned state_;
};

} // namespace kelpforge::testing
