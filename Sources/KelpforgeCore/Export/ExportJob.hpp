// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeCore/Audio/SoundProcessing.hpp"
#include "KelpforgeCore/Device/DeviceSettings.hpp"
#include "KelpforgeCore/Models.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelpforge {

// What an export does with an existing export root that holds items no export wrote.
enum class ForeignContent {
    refuse,  // stop before anything is touched, naming them
    replace, // replace them with the rest, as the user asked
};

struct ExportJob {
    std::filesystem::path sourceFolder;
    std::filesystem::path exportFolder;
    GenerationTemplate generationTemplate;
    std::int64_t targetBankCount = 0;
    std::uint64_t seed = 0;
    BankNameScheme naming;
    DeviceSettings deviceSettings;
    std::vector<BankRecipe> recipes;
    SoundOptions soundOptions;
    ForeignContent foreignContent = ForeignContent::refuse;

    bool operator==(const ExportJob&) const = default;
};

struct ExportSummary {
    std::filesystem::path rootFolder;
    std::int64_t banksWritten = 0;
    std::int64_t copiedFiles = 0;
    std::int64_t convertedFiles = 0;
    std::int64_t reusedBankCount = 0;
    std::int64_t poolFilesWritten = 0;
    // What the export is recognised by later: a digest of every item below the root as it stood
    // when put in place (names, inodes, sizes, modification times).
    std::optional<std::uint64_t> exportStamp;

    bool operator==(const ExportSummary&) const = default;
};

// What a running export is doing. Banks are written first; until `puttingInPlace` a cancel still
// leaves the previous export as it was, from then on it is too late to cancel.
enum class ExportStage {
    writingBanks,     // "Writing banks…", with completedBanks of totalBanks
    writingToDisk,    // "Writing to disk…": every bank written, waiting for the disk
    puttingInPlace,   // the new export replaces the previous one; a cancel is no longer honoured
    removingCancelled // "Removing the cancelled export…"
};

// Whether a cancel during `stage` still stops the export.
constexpr bool canBeCancelled(ExportStage stage) {
    return stage == ExportStage::writingBanks || stage == ExportStage::writingToDisk;
}

// What a front end shows during the stage: "Writing banks…", "Writing to disk…",
// "Putting the export in place…", "Removing the cancelled export…".
std::string_view displayName(ExportStage stage);

struct ProgressUpdate {
    std::int64_t completedBanks = 0;
    std::int64_t totalBanks = 0;
    std::string currentBankName;
    ExportStage stage = ExportStage::writingBanks;

    bool operator==(const ProgressUpdate&) const = default;
};

} // namespace kelpforge
