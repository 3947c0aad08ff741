// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeCore/Export/ExportJob.hpp"
#include "KelpforgeCore/Models.hpp"
#include "SampleLibraries.hpp"

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelpforge::bench {

// A benchmark whose output is wrong; the run stops and exits non-zero.
class CheckFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

void require(bool condition, const std::string& message);

void checkScan(const ScanReport& report, const Library& library);

// Exactly `count` banks with channels 1 to 8 filled, numbered from 1.
void checkRecipes(const std::vector<BankRecipe>& recipes, std::int64_t count);

struct ExportFacts {
    std::int64_t wavFiles = 0;
    std::int64_t monoPCM16Files = 0;
    std::uintmax_t largestFileBytes = 0;
};

// Every WAV under the export root carries a valid "busy" chunk, opens at 44100 Hz, and
// bank folders hold `bankCount` banks of eight channel files beside as many pool files.
ExportFacts checkExportTree(const std::filesystem::path& exportRoot, std::int64_t bankCount);

void checkSummary(const ExportSummary& summary, const std::vector<BankRecipe>& recipes,
                  const std::filesystem::path& exportRoot);

// Every WAV under the folder holds the option fields; channel files get CV exactly where assigned.
void checkMetadata(const std::filesystem::path& exportRoot, const DeviceSettings& options,
                   std::int64_t expectedFiles);

} // namespace kelpforge::bench
