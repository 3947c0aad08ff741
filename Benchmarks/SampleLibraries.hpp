// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeCore/Models.hpp"

#include <cstdint>
#include <filesystem>
#include <map>

namespace kelpforge::bench {

// What a scan of a library must report; the libraries are planned, so this is known up front.
struct ScanExpectation {
    std::map<ChannelRole, std::int64_t> counts; // all eight roles
    std::int64_t ignoredFiles = 0;
    std::int64_t ignoredFolders = 0;
    std::int64_t requiringConversion = 0;
};

struct Library {
    std::filesystem::path folder;
    GenerationMode mode = GenerationMode::drums;
    ScanExpectation expected;
};

struct SampleLibraries {
    Library drums;       // ~800 one-shots in role folders, mixed formats
    Library deviceReady; // the same names and lengths, every file 44100 Hz 16-bit WAV
    Library loops;       // 120 loops, 24-bit stereo, 44100 and 48000 Hz
    Library largeTree;   // 20,000 small WAV and non-audio files in 500 folders
    Library longer;      // the Drums library plus one ten-minute source
    Library unnamed;     // 320 of the Drums one-shots in one folder, under names no rule knows
    std::filesystem::path longSource;
    std::uintmax_t longSourceBytes = 0;
    bool written = false; // false when an earlier run's libraries were reused
};

// Writes the libraries under `folder` with a fixed seed, unless a complete set is already there.
SampleLibraries prepareSampleLibraries(const std::filesystem::path& folder);

} // namespace kelpforge::bench
