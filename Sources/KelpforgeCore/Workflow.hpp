// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeCore/Banks/BankEditing.hpp"
#include "KelpforgeCore/Banks/BankGenerator.hpp"
#include "KelpforgeCore/Cancellation.hpp"
#include "KelpforgeCore/Device/BusyChunkWriter.hpp"
#include "KelpforgeCore/Document/BankMappingStore.hpp"
#include "KelpforgeCore/Export/BankExporter.hpp"
#include "KelpforgeCore/Library/SampleScanner.hpp"
#include "KelpforgeCore/Models.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelpforge::platform {
class FileManager;
}

namespace kelpforge {

// The collaborators of a run. Values without state between calls, cheap to copy into a task.
struct Services {
    std::shared_ptr<const platform::FileManager> fileManager;
    SampleScanner scanner;
    BankGenerator generator;
    BankExporter exporter;
    BankMappingStore mappingStore;
    BusyChunkWriter chunkWriter;

    // The production services on `fileManager` (the process-wide one when none): a scanner on
    // HeaderProber, an exporter on SampleConverter and BusyChunkWriter; exports
    // and metadata updates run on `workers` threads (all cores when 0).
    static Services makeDefault(std::shared_ptr<const platform::FileManager> fileManager = nullptr,
                                unsigned workers = 0);
};

// A generation that was written: its document and what the exporter reported.
struct GeneratedExport {
    BankMappingDocument document;
    ExportSummary summary;
};

// One re-roll of a saved document, as `kelpforge-cli reroll` makes it.
struct RerolledDocument {
    BankMappingDocument document;
    std::uint64_t seed = 0;                 // the session seed the roll drew from
    std::vector<Placement> rolled;          // in drawing order
    std::vector<std::int64_t> changedBanks; // bank indexes, in document order
};

// What an export left on disk: its regular files (WAVs and info files) and their total size.
struct ExportTotals {
    std::int64_t files = 0;
    std::uintmax_t bytes = 0;

    bool operator==(const ExportTotals&) const = default;
};

// How a run goes, the same under the window, the command line and the benchmarks: scanning,
// dealing banks from a scan, exporting a document, re-applying the device settings. No Qt; every
// call runs on the caller's thread, and the long ones stop with CancelledError when asked.
class Workflow {
public:
    // Banks of every generation.
    static constexpr std::int64_t targetBankCount = 99;
    // A source folder of this name (any letter case) is an earlier export to update.
    static constexpr std::string_view existingBankFolderName = BankExporter::deviceFolderName;

    explicit Workflow(Services services);

    const Services& services() const { return services_; }

    ScanReport scan(const std::filesystem::path& sourceFolder, GenerationMode mode,
                    const CancelToken& cancel = {}) const;
    // With `options.bySound`, Drums scans also sort unnamed files by their sound.
    ScanReport scan(const std::filesystem::path& sourceFolder, GenerationMode mode,
                    const ScanOptions& options, const CancelToken& cancel = {}) const;

    // The document of `targetBankCount` banks dealt from the report with the seed, named after the
    // scanned (resolved) folder and recording whether the report was sorted by sound. Throws the generator's
    // error when the buckets cannot fill the mode's template; nothing is written.
    BankMappingDocument makeDocument(const ScanReport& report, std::uint64_t seed) const;

    // Writes the document's banks under `exportFolder` with the given settings, exactly as stored.
    // A document without banks is refused before anything on disk is touched, and so is one read
    // from `documentFile` when that file lies inside the export root it would replace (by name, or by
    // the file system's identity of folders, whatever letter case the path is written in). An
    // existing root that holds items no export wrote is replaced only with `foreign` at `replace`.
    ExportSummary writeBanks(const BankMappingDocument& document, const std::filesystem::path& exportFolder,
                             const DeviceSettings& options,
                             const BankExporter::ProgressCallback& progress = {},
                             const CancelToken& cancel = {},
                             const std::optional<std::filesystem::path>& documentFile = std::nullopt,
                             const SoundOptions& sound = {},
                             ForeignContent foreign = ForeignContent::refuse) const;

    // Brings the export of `document` under `exportFolder` up to date after edits of `banks`: a new
    // tree is built beside the export with those banks' folders and pool folders written again and
    // every other file linked in, then put in place whole, as an export is (its lock, its sync, its
    // repair of a killed run), so the export is the old or the new at every instant and then equals
    // a fresh export of the document. The disk needs room only for the banks written. Without an
    // export there yet, it is written whole. Progress is the exporter's, counting the banks written.
    // `readFrom` is the stamp of the export the banks were read from (its summary's): an export
    // replaced since is refused, untouched. The summary carries the stamp of the export written.
    ExportSummary rewriteBanks(const BankMappingDocument& document, const std::vector<std::int64_t>& banks,
                               const std::filesystem::path& exportFolder, const DeviceSettings& options,
                               const BankExporter::ProgressCallback& progress = {},
                               const CancelToken& cancel = {}, const SoundOptions& sound = {},
                               std::optional<std::uint64_t> readFrom = std::nullopt) const;

    // makeDocument, then writeBanks.
    GeneratedExport generate(const ScanReport& report, std::uint64_t seed,
                             const std::filesystem::path& exportFolder, const DeviceSettings& options,
                             const BankExporter::ProgressCallback& progress = {},
                             const CancelToken& cancel = {}, const SoundOptions& sound = {},
                             ForeignContent foreign = ForeignContent::refuse) const;

    // The scan re-rolls draw from when only a document is at hand (an import, the command line):
    // its source folder scanned in its mode, by sound too when the document records it. A folder
    // that is gone fails with a message saying so.
    ScanReport scanSourceOfDocument(const BankMappingDocument& document,
                                    const CancelToken& cancel = {}) const;

    // Locks, re-rolls and undo on the document's banks, dealing from the report: the scan the
    // banks were dealt from after a generation, else `scanSourceOfDocument`. Without a seed, the
    // session's is `BankEditSession::defaultSeed(document)`.
    BankEditSession editBanks(BankMappingDocument document, ScanReport report,
                              std::optional<std::uint64_t> seed = std::nullopt) const;

    // The document after locking `locks` and making roll 1 of the selection. The banks and
    // channels named are checked (PlacementError) before the source folder is scanned. Nothing is
    // written; every field but the recipes is kept, so the same call gives the same document.
    RerolledDocument rerollDocument(const BankMappingDocument& document, const PlacementSelection& selection,
                                    const std::vector<Placement>& locks, std::optional<std::uint64_t> seed,
                                    const CancelToken& cancel = {}) const;

    // Reads a saved document; one without banks is refused with a message naming the file.
    BankMappingDocument importDocument(const std::filesystem::path& file) const;

    // Writes the settings into every non-hidden WAV below an ALM022 folder; returns how many. Anything
    // but an existing folder named ALM022 is refused: another folder could be a library whose WAVs the
    // user wants untouched, and a missing one would count 0 and look like success. The folder is
    // replaced whole as an export replaces it (its lock, its sync, its repair of a killed run): every
    // WAV is updated or none is, and a failure names the file by its path in the folder.
    std::int64_t applyMetadata(const DeviceSettings& options, const std::filesystem::path& folder,
                               const CancelToken& cancel = {}) const;

    // Throws, with the reason, when a mapping document could not be saved at `file`; checked
    // before a long export that ends by saving one.
    void checkDocumentCanBeSaved(const std::filesystem::path& file) const;

    // Counts the files below an export root and adds up their sizes; none when the root cannot be
    // read. Links are neither followed nor counted.
    std::optional<ExportTotals> measureExport(const std::filesystem::path& root) const;

    // What the buckets lack for the mode's template, as the generator's errors say it, in its
    // order: a Drums library can lack its kick and have too few percussion samples at once. Empty
    // when the buckets can fill the template.
    static std::vector<GenerationError> generationShortfalls(const RoleBuckets& buckets, GenerationMode mode);

    // A seed for a new run: uniform in 1...2^64-1 from the secure random source, never 0.
    static std::uint64_t drawSeed();

    // The job that writes a document's banks: its recipes unchanged, seed and count taken from
    // them (0 and 0 without recipes), the given folder and settings.
    static ExportJob makeExportJob(const BankMappingDocument& document,
                                   const std::filesystem::path& exportFolder, const DeviceSettings& options,
                                   const SoundOptions& sound = {});

    // Whether the folder's last component is ALM022 in any letter case.
    static bool isExistingBankFolder(const std::filesystem::path& folder);

    // The name the export of a source folder is filed under: the last component of the folder
    // with its links resolved, as the scan resolves it (a link "Kit" to "Drums" exports to Drums).
    static std::string exportNameOfSource(const std::filesystem::path& sourceFolder);

    // exportFolder/<name>/ALM022; none when the name is not one ordinary folder name.
    static std::optional<std::filesystem::path> exportRoot(const std::filesystem::path& exportFolder,
                                                           std::string_view sourceFolderName) {
        return BankExporter::exportRoot(exportFolder, sourceFolderName);
    }

private:
    Services services_;
};

} // namespace kelpforge
