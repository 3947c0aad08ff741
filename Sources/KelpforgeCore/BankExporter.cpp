#include "KelpforgeCore/BankExporter.hpp"

#include "Platform/FileManager.hpp"
#include "Platform/Text.hpp"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace kelpforge {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t channelsPerBank = 8;

// The longest file name, in bytes, that Linux file systems and the device's FAT card take.
constexpr std::size_t longestFileName = 255;

// "%0<width>" PRId64, so bank numbers of any size keep their digits.
std::string zeroPadded(std::int64_t value, int width) {
    std::array<char, 32> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "%0*" PRId64, width, value);
    return buffer.data();
}

std::string bankFolderName(std::int64_t bankIndex) {
    return "Bank " + std::to_string(bankIndex);
}

std::string poolBankFolderName(std::int64_t bankIndex) {
    return "Bank " + zeroPadded(bankIndex, 2);
}

// Lossy ASCII: one "?" for every scalar outside ASCII, however many bytes it takes.
std::vector<std::uint8_t> asciiBytes(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    for (char32_t scalar : platform::text::scalars(text)) {
        bytes.push_back(scalar <= 0x7F ? static_cast<std::uint8_t>(scalar) : std::uint8_t{'?'});
    }
    return bytes;
}

// The name as the user can read it in a message.
std::string printableName(std::string_view name) {
    std::string shown;
    for (char c : name) {
        if (c == '\0') {
            shown += "\\0";
        } else {
            shown += c;
        }
    }
    return platform::text::validUTF8(shown);
}

// Whether `item` is `folder` or lies below it, comparing whole components
// ("/x/ALM0221" is not inside "/x/ALM022").
bool isWithin(const fs::path& item, const fs::path& folder) {
    auto itemPart = item.begin();
    for (auto folderPart = folder.begin(); folderPart != folder.end(); ++folderPart, ++itemPart) {
        if (itemPart == item.end() || *itemPart != *folderPart) {
            return false;
        }
    }
    return true;
}

// Every spelling under which a location may be reached: as written, through
// the real folder that holds it, and with every link resolved.
std::vector<fs::path> locationForms(const fs::path& path) {
    fs::path written = platform::standardized(path);
    std::vector<fs::path> forms{written};
    if (written.has_parent_path() && written != written.root_path()) {
        forms.push_back(platform::resolvingSymlinks(written.parent_path()) / written.filename());
    }
    forms.push_back(platform::resolvingSymlinks(written));
    return forms;
}

bool liesWithin(const fs::path& sample, const std::vector<fs::path>& rootForms) {
    for (const auto& sampleForm : locationForms(sample)) {
        for (const auto& rootForm : rootForms) {
            if (isWithin(sampleForm, rootForm)) {
                return true;
            }
        }
    }
    return false;
}

// `stem` + `suffix` + ".wav", the stem cut short where the whole would not fit in one file name
// (a display name of up to 255 bytes gives a longer one), so no export fails on a name of its own
// making. Sanitized stems are ASCII, so a cut never splits a character.
std::string wavFileName(std::string stem, std::string_view suffix = {}) {
    const std::size_t room = longestFileName - suffix.size() - 4;
    if (stem.size() > room) {
        stem.resize(room);
        // Like every sanitized name, no hyphen at the end.
        while (stem.size() > 1 && stem.back() == '-') {
            stem.pop_back();
        }
    }
    return stem + std::string(suffix) + ".wav";
}

fs::path nextAvailablePoolDestination(const platform::FileManager& fileManager, const SampleCandidate& sample,
                                      const fs::path& poolBankFolder) {
    const std::string base = BankExporter::sanitizedFileName(sample.displayName);
    fs::path candidate = poolBankFolder / wavFileName(base);
    for (std::int64_t n = 2; fileManager.exists(candidate); ++n) {
        // GCC 12 at -O2 and above sees an overlapping memcpy in "-" + std::string: a false -Wrestrict.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
        candidate = poolBankFolder / wavFileName(base, "-" + zeroPadded(n, 3));
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    }
    return candidate;
}

} // namespace

BankExporter::BankExporter(std::shared_ptr<const platform::FileManager> fileManager,
                           std::shared_ptr<const AudioFilePreparing> preparer,
                           SquidWAVMetadataWriter metadataWriter)
    : fileManager_(std::move(fileManager)), preparer_(std::move(preparer)),
      metadataWriter_(std::move(metadataWriter)) {}

bool BankExporter::isOrdinaryFolderName(std::string_view name) {
    // Anything but one plain component could climb out of the export folder, or replace it
    // when absolute.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::optional<fs::path> BankExporter::exportRoot(const fs::path& exportFolder, std::string_view sourceFolderName) {
    if (!isOrdinaryFolderName(sourceFolderName)) {
        return std::nullopt;
    }
    return exportFolder / std::string(sourceFolderName) / std::string(deviceFolderName);
}

ExportSummary BankExporter::exportJob(const ExportJob& job, const ProgressCallback& progress,
                                      const CancelToken& cancel) const {
    const std::string& sourceName = job.naming.exportFolderName();
    const std::optional<fs::path> exportRootFolder = exportRoot(job.exportFolder, sourceName);
    if (!exportRootFolder) {
        throw GenerationError::exportFailed("The source folder name \"" + printableName(sourceName) +
                                            "\" in the mapping document is not a valid folder name.");
    }
    throwIfCancelled(cancel);

    const fs::path& root = *exportRootFolder;
    const fs::path sourceNamedFolder = root.parent_path();

    // Deleting the old export first would take with it any sample that lives
    // inside it, and the export would then fail on its own missing sources.
    if (fileManager_->exists(root)) {
        const auto rootForms = locationForms(root);
        for (const auto& recipe : job.recipes) {
            for (std::int64_t channel = 1; channel <= channelsPerBank; ++channel) {
                auto entry = recipe.channels.find(channel);
                if (entry != recipe.channels.end() && liesWithin(entry->second.sourceURL, rootForms)) {
                    throw GenerationError::exportFailed(
                        "The samples of this export are inside the folder it would replace: " +
                        platform::standardized(root).string() + ".");
                }
            }
        }
    }

    fileManager_->createDirectories(sourceNamedFolder);
    if (fileManager_->exists(root)) {
        fileManager_->remove(root);
    }
    fileManager_->createDirectories(root);
    const fs::path poolFolder = root / "Pool";
    fileManager_->createDirectories(poolFolder);

    ExportSummary summary;
    summary.rootFolder = root;
    const auto totalBanks = static_cast<std::int64_t>(job.recipes.size());

    auto count = [&summary](SamplePreparationMode mode) {
        if (mode == SamplePreparationMode::converted) {
            ++summary.convertedFiles;
        } else {
            ++summary.copiedFiles;
        }
    };

    for (std::int64_t position = 0; position < totalBanks; ++position) {
        throwIfCancelled(cancel);
        const BankRecipe& recipe = job.recipes[static_cast<std::size_t>(position)];

        const fs::path bankFolder = root / bankFolderName(recipe.bankIndex);
        fileManager_->createDirectories(bankFolder);
        const auto info = asciiBytes(recipe.shortName);
        if (!info.empty()) {
            fileManager_->writeInPlace(bankFolder / "info.txt", info);
        }

        const fs::path poolBankFolder = poolFolder / poolBankFolderName(recipe.bankIndex);
        fileManager_->createDirectories(poolBankFolder);

        for (std::int64_t channel = 1; channel <= channelsPerBank; ++channel) {
            auto entry = recipe.channels.find(channel);
            if (entry == recipe.channels.end()) {
                throw GenerationError::exportFailed("Missing channel " + std::to_string(channel) +
                                                    " for bank " + std::to_string(recipe.bankIndex) + ".");
            }
            const SampleCandidate& sample = entry->second;

            const fs::path channelFolder = bankFolder / std::to_string(channel);
            fileManager_->createDirectories(channelFolder);
            const fs::path destination = channelFolder / wavFileName(sanitizedFileName(sample.displayName));
            count(preparer_->prepare(sample, destination, cancel));
            metadataWriter_.apply(job.metadataOptions, destination, channel);

            // Prepared again from the source, so a pool file never inherits the bank file's channel.
            const fs::path poolDestination =
                nextAvailablePoolDestination(*fileManager_, sample, poolBankFolder);
            count(preparer_->prepare(sample, poolDestination, cancel));
            metadataWriter_.apply(job.metadataOptions, poolDestination, std::nullopt);
            ++summary.poolFilesWritten;
        }

        if (recipe.reusedSamples) {
            ++summary.reusedBankCount;
        }
        ++summary.banksWritten;
        if (progress) {
            progress(ProgressUpdate{position + 1, totalBanks, recipe.shortName});
        }
    }

    return summary;
}

std::string BankExporter::sanitizedFileName(std::string_view displayName) {
    std::string result;
    for (char32_t scalar : platform::text::scalars(displayName)) {
        const bool asciiAlphanumeric = (scalar >= U'A' && scalar <= U'Z') ||
                                       (scalar >= U'a' && scalar <= U'z') ||
                                       (scalar >= U'0' && scalar <= U'9');
        const char mapped = asciiAlphanumeric ? static_cast<char>(scalar) : '-';
        // Collapsing while mapping is the same as replacing "--+" by "-" afterwards.
        if (mapped == '-' && !result.empty() && result.back() == '-') {
            continue;
        }
        result += mapped;
    }
    const auto first = result.find_first_not_of('-');
    if (first == std::string::npos) {
        return "Sample";
    }
    const auto last = result.find_last_not_of('-');
    return result.substr(first, last - first + 1);
}

} // namespace kelpforge
