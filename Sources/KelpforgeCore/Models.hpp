// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeCore/SoundProcessing.hpp"
#include "KelpforgeCore/SquidMetadata.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelpforge {

// An absolute, lexically normal file-system location.
using FileURL = std::filesystem::path;

// MARK: Modes, roles, templates

enum class GenerationMode { drums, loops, stabs };
inline constexpr std::array allGenerationModes{GenerationMode::drums, GenerationMode::loops,
                                               GenerationMode::stabs};
std::string_view rawValue(GenerationMode mode);
std::string_view displayName(GenerationMode mode);
// Exact and case-sensitive: "Drums" is no mode.
std::optional<GenerationMode> generationModeFromRawValue(std::string_view raw);

enum class ChannelRole { kick, closedHat, openHat, snare, clap, perc, loop, stab };
inline constexpr std::array allChannelRoles{ChannelRole::kick,  ChannelRole::closedHat, ChannelRole::openHat,
                                            ChannelRole::snare, ChannelRole::clap,      ChannelRole::perc,
                                            ChannelRole::loop,  ChannelRole::stab};
std::string_view rawValue(ChannelRole role);
std::string_view displayName(ChannelRole role);
std::optional<ChannelRole> channelRoleFromRawValue(std::string_view raw);

struct TemplateSlot {
    std::int64_t channel = 0;
    ChannelRole role = ChannelRole::kick;
    std::string label;

    bool operator==(const TemplateSlot&) const = default;
};

struct GenerationTemplate {
    std::string name;
    std::vector<TemplateSlot> slots;

    bool operator==(const GenerationTemplate&) const = default;

    static const GenerationTemplate& squidV1();
    static const GenerationTemplate& squidLoopsV1();
    static const GenerationTemplate& squidStabsV1();
};

// The built-in template of a mode.
const GenerationTemplate& generationTemplate(GenerationMode mode);

// MARK: Records

struct AudioFormatDetails {
    std::string fileExtension; // lower-cased, no dot
    double sampleRate = 0;
    std::int64_t channels = 0;
    std::int64_t bitDepth = 0; // 0 for compressed encodings
    bool isLinearPCM = false;

    bool operator==(const AudioFormatDetails&) const = default;
};

// `compatibleWav` when there is no conversion reason.
struct SampleCompatibility {
    std::optional<std::string> conversionReason;

    static SampleCompatibility compatibleWav() { return {}; }
    static SampleCompatibility requiresConversion(std::string reason) { return {std::move(reason)}; }
    bool isCompatibleWav() const { return !conversionReason.has_value(); }

    bool operator==(const SampleCompatibility&) const = default;
};

struct SampleCandidate {
    FileURL sourceURL;
    ChannelRole role = ChannelRole::kick;
    std::string displayName;
    SampleCompatibility compatibility;
    AudioFormatDetails formatDetails;
    // Set when the role came from the file's sound rather than a name: the sound classifier's
    // confidence in it, 0 to 1. Not part of the mapping document.
    std::optional<double> soundConfidence = std::nullopt;

    bool sortedBySound() const { return soundConfidence.has_value(); }

    bool operator==(const SampleCandidate&) const = default;
};

struct RoleBuckets {
    std::vector<SampleCandidate> kick;
    std::vector<SampleCandidate> closedHat;
    std::vector<SampleCandidate> openHat;
    std::vector<SampleCandidate> snare;
    std::vector<SampleCandidate> clap;
    std::vector<SampleCandidate> perc;
    std::vector<SampleCandidate> loop;
    std::vector<SampleCandidate> stab;

    const std::vector<SampleCandidate>& samples(ChannelRole role) const;
    std::vector<SampleCandidate>& samples(ChannelRole role);
    // All eight roles, zero counts included.
    std::map<ChannelRole, std::int64_t> countsByRole() const;

    bool operator==(const RoleBuckets&) const = default;
};

struct IgnoredItem {
    // The reason of a Drums-mode file that no folder and not its own name assigns a role to.
    static constexpr std::string_view unclassifiedReason = "Unclassified sample";

    std::string path; // relative to the scanned folder, "/"-separated
    std::string reason;

    bool operator==(const IgnoredItem&) const = default;
    auto operator<=>(const IgnoredItem&) const = default;
};

struct ScanReport {
    GenerationMode mode = GenerationMode::drums;
    FileURL sourceFolder;
    RoleBuckets buckets;
    std::vector<IgnoredItem> ignoredFiles;
    std::vector<IgnoredItem> ignoredFolders;
    // Whether the files the names left unclassified were also sorted by their sound.
    bool sortedBySound = false;

    std::map<ChannelRole, std::int64_t> countsByRole() const { return buckets.countsByRole(); }
    // Per role, how many of its samples came by sound; all eight roles, zero counts included.
    std::map<ChannelRole, std::int64_t> soundSortedCountsByRole() const;
    // The files the names assigned no role to that are still unclassified.
    std::int64_t unclassifiedCount() const;
};

struct BankRecipe {
    std::int64_t bankIndex = 0;
    std::string shortName;
    std::map<std::int64_t, SampleCandidate> channels;
    std::uint64_t seed = 0;
    bool reusedSamples = false;

    bool operator==(const BankRecipe&) const = default;
};

// Derives every name of one export from the source folder's name.
struct BankNameScheme {
    std::string sourceFolderName;
    std::string prefix;

    BankNameScheme() = default;
    // The prefix is derived from the name (at most six characters, "Bank" when none).
    explicit BankNameScheme(std::string sourceFolderName);
    // Both kept as given, as when read back from a mapping document.
    BankNameScheme(std::string folderName, std::string namePrefix)
        : sourceFolderName(std::move(folderName)), prefix(std::move(namePrefix)) {}

    // prefix + the number zero-padded to at least three digits.
    std::string bankName(std::int64_t bankNumber) const;
    std::string firstBankName() const { return bankName(1); }
    std::string manifestFileName() const { return firstBankName() + ".json"; }
    const std::string& exportFolderName() const { return sourceFolderName; }

    static std::string makePrefix(std::string_view folderName);

    bool operator==(const BankNameScheme&) const = default;
};

// What an export does with an existing export root that holds items no export wrote.
enum class ForeignContent {
    refuse,  // stop before anything is touched, naming them
    replace, // replace them with the rest, as the user asked
};

struct ExportJob {
    FileURL sourceFolder;
    FileURL exportFolder;
    GenerationTemplate generationTemplate;
    std::int64_t targetBankCount = 0;
    std::uint64_t seed = 0;
    BankNameScheme naming;
    SquidMetadataOptions metadataOptions;
    std::vector<BankRecipe> recipes;
    SoundOptions soundOptions;
    ForeignContent foreignContent = ForeignContent::refuse;

    bool operator==(const ExportJob&) const = default;
};

struct ExportSummary {
    FileURL rootFolder;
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

struct BankMappingDocument {
    static constexpr std::int64_t currentVersion = 2;

    std::int64_t version = currentVersion;
    FileURL sourceFolder;
    GenerationMode generationMode = GenerationMode::drums;
    BankNameScheme naming;
    GenerationTemplate generationTemplate;
    std::vector<BankRecipe> recipes;
    std::chrono::system_clock::time_point exportedAt;
    // Whether the buckets the banks were dealt from had the files no name sorts sorted by their
    // sound, so a re-roll scans the source the same way. Written only when true, so documents
    // without it keep their form.
    bool sortedBySound = false;

    bool operator==(const BankMappingDocument&) const = default;
};

// MARK: Errors

// The core's own failures; `what()` is the text the user sees.
class GenerationError : public std::exception {
public:
    enum class Kind {
        requiredRoleMissing,
        insufficientPercussion,
        insufficientLoops,
        insufficientStabs,
        exportFailed,
        noRecipesGenerated
    };

    static GenerationError requiredRoleMissing(ChannelRole role);
    static GenerationError insufficientPercussion(std::int64_t count);
    static GenerationError insufficientLoops(std::int64_t count);
    static GenerationError insufficientStabs(std::int64_t count);
    static GenerationError exportFailed(std::string message);
    static GenerationError noRecipesGenerated();

    Kind kind() const { return kind_; }
    // The payload of `requiredRoleMissing`.
    std::optional<ChannelRole> role() const { return role_; }
    // The payload of the three count cases.
    std::int64_t count() const { return count_; }
    const std::string& errorDescription() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const GenerationError& other) const {
        return kind_ == other.kind_ && role_ == other.role_ && count_ == other.count_ &&
               description_ == other.description_;
    }

protected:
    GenerationError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}

private:
    Kind kind_;
    std::optional<ChannelRole> role_;
    std::int64_t count_ = 0;
    std::string description_;
};

// A decimal integer as channel numbers are written in folder names and mapping documents:
// an optional "+" or "-", then digits only, fitting a signed 64-bit integer ("+-3" is none).
std::optional<std::int64_t> signedDecimalInteger(std::string_view text);

} // namespace kelpforge
