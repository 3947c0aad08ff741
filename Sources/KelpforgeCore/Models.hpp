// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeCore/Error.hpp"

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

enum class GenerationMode { drums, loops, stabs };
inline constexpr std::array allGenerationModes{GenerationMode::drums, GenerationMode::loops,
                                               GenerationMode::stabs};
std::string_view storedName(GenerationMode mode);
std::string_view displayName(GenerationMode mode);
// Exact and case-sensitive: "Drums" is no mode.
std::optional<GenerationMode> generationModeFromStoredName(std::string_view raw);

enum class ChannelRole { kick, closedHat, openHat, snare, clap, perc, loop, stab };
inline constexpr std::array allChannelRoles{ChannelRole::kick,  ChannelRole::closedHat, ChannelRole::openHat,
                                            ChannelRole::snare, ChannelRole::clap,      ChannelRole::perc,
                                            ChannelRole::loop,  ChannelRole::stab};
std::string_view storedName(ChannelRole role);
std::string_view displayName(ChannelRole role);
std::optional<ChannelRole> channelRoleFromStoredName(std::string_view raw);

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

    static const GenerationTemplate& drums();
    static const GenerationTemplate& loops();
    static const GenerationTemplate& stabs();
};

// The built-in template of a mode.
const GenerationTemplate& generationTemplate(GenerationMode mode);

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
    std::filesystem::path source;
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
    std::filesystem::path sourceFolder;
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

struct BankMappingDocument {
    static constexpr std::int64_t currentVersion = 2;

    std::int64_t version = currentVersion;
    std::filesystem::path sourceFolder;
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

// Why banks cannot be drawn from what a scan found, or from a template.
class GenerationError : public Error {
public:
    enum class Kind {
        requiredRoleMissing,
        insufficientPercussion,
        insufficientLoops,
        insufficientStabs,
        invalidSlot,
        noRecipesGenerated
    };

    static GenerationError requiredRoleMissing(ChannelRole role);
    static GenerationError insufficientPercussion(std::int64_t count);
    static GenerationError insufficientLoops(std::int64_t count);
    static GenerationError insufficientStabs(std::int64_t count);
    // A template slot whose role the mode does not draw, or whose role no bucket can fill.
    static GenerationError invalidSlot(std::string message);
    static GenerationError noRecipesGenerated();

    Kind kind() const { return kind_; }
    // The payload of `requiredRoleMissing`.
    std::optional<ChannelRole> role() const { return role_; }
    // The payload of the three count cases.
    std::int64_t count() const { return count_; }

protected:
    GenerationError(Kind kind, std::string description) : Error(std::move(description)), kind_(kind) {}

    bool sameAs(const Error& other) const override {
        const auto* generation = dynamic_cast<const GenerationError*>(&other);
        return generation != nullptr && kind_ == generation->kind_ && role_ == generation->role_ &&
               count_ == generation->count_ && Error::sameAs(other);
    }

private:
    Kind kind_;
    std::optional<ChannelRole> role_;
    std::int64_t count_ = 0;
};

// A decimal integer as channel numbers are written in folder names and mapping documents:
// an optional "+" or "-", then digits only, fitting a signed 64-bit integer ("+-3" is none).
std::optional<std::int64_t> signedDecimalInteger(std::string_view text);

} // namespace kelpforge
