// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Workflow.hpp"

#include "KelpforgeCore/Banks/Requirements.hpp"
#include "Platform/FileManager.hpp"
#include "Platform/SecureRandom.hpp"
#include "Platform/Text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

namespace kelpforge {

namespace fs = std::filesystem;

// Ties the scanner, generator, exporter, mapping store and chunk writer together into the
// operations a front end calls. A scan report becomes a mapping document, the document becomes an
// export job, and the exporter writes that job; re-rolls start from a document and scan its source
// folder again. The services are the only state, set once at construction, and the default set
// shares one file manager among those that take one. Checks that can refuse a request run before
// the long or destructive step they protect, and cancel tokens are handed down to the scans and
// exports.
Services Services::makeDefault(std::shared_ptr<const platform::FileManager> fileManager, unsigned workers) {
    if (!fileManager) {
        fileManager = platform::FileManager::system();
    }
    return Services{
        fileManager,
        SampleScanner(std::make_shared<HeaderProber>(), AudioCompatibilityEvaluator{}, fileManager),
        BankGenerator{},
        BankExporter(fileManager, std::make_shared<SampleConverter>(fileManager),
                     BusyChunkWriter(fileManager), workers),
        BankMappingStore(fileManager),
        BusyChunkWriter(fileManager, workers),
    };
}

Workflow::Workflow(Services services) : services_(std::move(services)) {}

ScanReport Workflow::scan(const fs::path& sourceFolder, GenerationMode mode, const CancelToken& cancel) const {
    return services_.scanner.scan(sourceFolder, mode, cancel);
}

ScanReport Workflow::scan(const fs::path& sourceFolder, GenerationMode mode, const ScanOptions& options,
                          const CancelToken& cancel) const {
    return services_.scanner.scan(sourceFolder, mode, options, cancel);
}

// The report's mode selects the template, and the same naming goes to both the recipes and the
// document, so the names in them agree.
BankMappingDocument Workflow::makeDocument(const ScanReport& report, std::uint64_t seed) const {
    const GenerationTemplate& generationTemplate = kelpforge::generationTemplate(report.mode);
    // Named after the folder the scan read, never after a link the user chose.
    const BankNameScheme naming(report.sourceFolder.filename().string());
    auto recipes = services_.generator.makeRecipes(report.buckets, report.mode, generationTemplate,
                                                   targetBankCount, naming, seed);
    BankMappingDocument document = services_.mappingStore.document(report.sourceFolder, report.mode, naming,
                                                                   generationTemplate, std::move(recipes));
    // Kept in the document because scanSourceOfDocument needs it to sort the samples the same way
    // in a later scan.
    document.sortedBySound = report.sortedBySound;
    return document;
}

// Both refusals come before the exporter is called, so an earlier export is untouched when either
// one throws.
ExportSummary Workflow::writeBanks(const BankMappingDocument& document, const fs::path& exportFolder,
                                   const DeviceSettings& options,
                                   const BankExporter::ProgressCallback& progress, const CancelToken& cancel,
                                   const std::optional<fs::path>& documentFile, const SoundOptions& sound,
                                   ForeignContent foreign) const {
    // The exporter would replace the earlier export with an empty one.
    if (document.recipes.empty()) {
        throw Error("The mapping document holds no banks; nothing was exported.");
    }
    // Users keep the document beside the banks on the card; the new tree would take its place.
    const auto root = exportRoot(exportFolder, document.naming.exportFolderName());
    // The check matters only when there is an export to replace, so a root that does not exist yet
    // passes. Callers that give no document file, as generate and rewriteBanks do, skip it.
    if (documentFile && root && services_.fileManager->exists(*root) &&
        platform::liesWithin(*services_.fileManager, *documentFile, *root)) {
        throw Error("The mapping document " + platform::text::validUTF8(documentFile->filename().string()) +
                    " is stored inside " + platform::text::validUTF8(platform::standardized(*root).string()) +
                    ", the folder this export replaces; move it out of that folder and export again.");
    }
    ExportJob job = makeExportJob(document, exportFolder, options, sound);
    // makeExportJob has no parameter for this, so it is set on the finished job.
    job.foreignContent = foreign;
    return services_.exporter.exportJob(job, progress, cancel);
}

// Replaces only the listed banks when an export root can be named. Otherwise the call becomes a
// full writeBanks, which ignores the bank list and readFrom and throws for a document without
// recipes.
ExportSummary Workflow::rewriteBanks(const BankMappingDocument& document,
                                     const std::vector<std::int64_t>& banks, const fs::path& exportFolder,
                                     const DeviceSettings& options,
                                     const BankExporter::ProgressCallback& progress,
                                     const CancelToken& cancel, const SoundOptions& sound,
                                     std::optional<std::uint64_t> readFrom) const {
    const std::optional<fs::path> root = exportRoot(exportFolder, document.naming.exportFolderName());
    // A root that a killed swap left aside is put back by the exporter before it is read.
    if (!root || document.recipes.empty()) {
        return writeBanks(document, exportFolder, options, progress, cancel, std::nullopt, sound);
    }
    return services_.exporter.rewriteBanks(makeExportJob(document, exportFolder, options, sound), banks,
                                           progress, cancel, readFrom);
}

GeneratedExport Workflow::generate(const ScanReport& report, std::uint64_t seed, const fs::path& exportFolder,
                                   const DeviceSettings& options,
                                   const BankExporter::ProgressCallback& progress, const CancelToken& cancel,
                                   const SoundOptions& sound, ForeignContent foreign) const {
    BankMappingDocument document = makeDocument(report, seed);
    // Last chance to stop between making the recipes and starting to write.
    throwIfCancelled(cancel);
    ExportSummary summary =
        writeBanks(document, exportFolder, options, progress, cancel, std::nullopt, sound, foreign);
    // The document is moved out only here, after writeBanks has finished reading it.
    return GeneratedExport{std::move(document), std::move(summary)};
}

ScanReport Workflow::scanSourceOfDocument(const BankMappingDocument& document,
                                          const CancelToken& cancel) const {
    // Checked up front so the user is told that the document's folder is gone and why it is
    // needed, instead of getting the scanner's general read error.
    if (!services_.fileManager->isDirectory(document.sourceFolder)) {
        throw Error("The source folder " + platform::text::validUTF8(document.sourceFolder.string()) +
                    " of the mapping document cannot be found; re-rolls draw from its samples.");
    }
    // Sorted as the banks were: by name alone, claps found by their sound would be lost.
    return services_.scanner.scan(document.sourceFolder, document.generationMode,
                                  ScanOptions{.bySound = document.sortedBySound}, cancel);
}

BankEditSession Workflow::editBanks(BankMappingDocument document, ScanReport report,
                                    std::optional<std::uint64_t> seed) const {
    return BankEditSession(std::move(document), std::move(report), seed);
}

// Works on a session of its own and returns the outcome; the document passed in is not changed.
// The seed returned is the session's, so a caller who gave none can still learn which one was
// used.
RerolledDocument Workflow::rerollDocument(const BankMappingDocument& document,
                                          const PlacementSelection& selection,
                                          const std::vector<Placement>& locks,
                                          std::optional<std::uint64_t> seed,
                                          const CancelToken& cancel) const {
    // A mistyped bank is found out before a long scan.
    checkSelection(document, selection);
    // Each lock is wrapped as a selection of one placement, so a mistyped lock fails by the same
    // check as a mistyped selection.
    for (const Placement& lock : locks) {
        checkSelection(document, PlacementSelection::placement(lock));
    }
    BankEditSession session = editBanks(document, scanSourceOfDocument(document, cancel), seed);
    // Taken before the locks and the roll, as the state that changedBanks compares with at the
    // end.
    const BankEditSnapshot before = session.snapshot();
    // Locks must be in place before the roll; set afterwards they could not influence it.
    for (const Placement& lock : locks) {
        session.setPlacementLocked(lock, true);
    }
    // Rolled in a statement of its own, so the document, seed and changed banks read below are
    // those after the roll.
    std::vector<Placement> rolled = session.roll(selection);
    return RerolledDocument{session.document(), session.seed(), std::move(rolled),
                            session.changedBanks(before)};
}

// Refuses an empty document on import, so the user hears of it before choosing where to export;
// writeBanks makes the same check for documents that come another way.
BankMappingDocument Workflow::importDocument(const fs::path& file) const {
    BankMappingDocument document = services_.mappingStore.importDocument(file);
    if (document.recipes.empty()) {
        throw Error("The mapping document " + platform::text::validUTF8(file.filename().string()) +
                    " holds no banks; nothing was exported.");
    }
    return document;
}

namespace {

// A temporary file that an update in place, killed before its rename, left: ".<name>.tmp-<pid>-<n>-<n>".
bool isLeftoverTemporary(const std::string& name) {
    // The last marker counts, since the file's own name may contain ".tmp-" too. A marker at
    // position 0 means there is no name before it, so ".tmp-1-2-3" is not taken for a leftover.
    const auto marker = name.rfind(".tmp-");
    if (!name.starts_with('.') || marker == std::string::npos || marker == 0) {
        return false;
    }
    int numbers = 0;
    bool inNumber = false;
    for (const char c : name.substr(marker + 5)) {
        if (c >= '0' && c <= '9') {
            // Counts a number at its first digit. For ".kick.wav.tmp-812-3-0" the tail "812-3-0"
            // gives three numbers and ends inside one, so it matches; "812--3" fails at the second
            // dash, and "812-3-0-" fails because it ends on a dash.
            numbers += inNumber ? 0 : 1;
            inNumber = true;
        } else if (c == '-' && inNumber) {
            inNumber = false;
        } else {
            return false;
        }
    }
    return numbers == 3 && inNumber;
}

} // namespace

// Returns how many WAV files were rewritten. The name is checked first, then that the folder or
// its parent is there, and the rest happens inside replaceRoot on a new tree, so a failure or
// cancellation while that tree is being filled leaves the present files as they are.
std::int64_t Workflow::applyMetadata(const DeviceSettings& options, const fs::path& folder,
                                     const CancelToken& cancel) const {
    const fs::path standardized = platform::standardized(folder);
    if (!isExistingBankFolder(standardized)) {
        throw Error(platform::text::validUTF8(folder.string()) +
                    " is not an ALM022 folder; metadata is applied only to the "
                    "ALM022 folder of an export.");
    }
    const auto unreadable = [&] {
        return Error("Unable to read " + platform::text::validUTF8(folder.string()) + ".");
    };
    // A folder that a killed swap left aside comes back once the lock is held, so only the folder
    // that holds it must be there now.
    if (!services_.fileManager->isDirectory(standardized) &&
        !services_.fileManager->isDirectory(standardized.parent_path())) {
        throw unreadable();
    }
    // The folder itself is swapped, never a link to it.
    const fs::path root = platform::resolvingSymlinks(standardized);
    // A new tree with every WAV updated and everything else linked in, put in place whole like an
    // export, under its lock: all files carry the new settings, or none does.
    std::int64_t updated = 0;
    services_.exporter.replaceRoot(
        root,
        "Another export into " + platform::text::validUTF8(root.string()) +
            " is running; wait until it has finished, then apply the settings again.",
        {},
        [&](const fs::path& tree) {
            // Asked again because the earlier check also passes when only the parent exists. By
            // now a folder left aside would be back, so one still missing is an error.
            if (!services_.fileManager->isDirectory(root)) {
                throw unreadable();
            }
            std::vector<fs::path> wavs;
            services_.exporter.mirrorTree(
                root, tree,
                [&](const fs::path& relative, platform::FileKind) {
                    // Looks at every part of the relative path, so a WAV inside a hidden folder
                    // counts as hidden as well: ".old/kick.wav" keeps its bytes.
                    const bool hidden =
                        std::any_of(relative.begin(), relative.end(),
                                    [](const fs::path& part) { return part.string().starts_with('.'); });
                    if (hidden) {
                        // Hidden items keep their bytes; what an update in place left is dropped.
                        return isLeftoverTemporary(relative.filename().string());
                    }
                    if (platform::text::lowercased(platform::pathExtension(relative)) != "wav") {
                        return false;
                    }
                    // Returning true keeps the mirror from linking the file in, which leaves its
                    // place free for the updated copy written below.
                    wavs.push_back(relative);
                    return true;
                },
                cancel);
            // Must follow mirrorTree, whose callback fills the list. The copies are read from root
            // and written to the new tree, so the originals are never opened for writing.
            services_.chunkWriter.writeUpdatedCopies(options, root, tree, wavs, cancel);
            updated = static_cast<std::int64_t>(wavs.size());
        },
        {}, cancel);
    return updated;
}

// Returns quietly when a save looks possible and throws the reason otherwise, so it can run before
// long work whose result is to be saved.
void Workflow::checkDocumentCanBeSaved(const fs::path& file) const {
    // Tests the folder of the path the store will really write to, which need not be the folder of
    // the path given.
    const fs::path folder = services_.mappingStore.saveTarget(file).parent_path();
    auto refuse = [&](const std::string& reason) {
        throw Error("The mapping document cannot be saved as " +
                    platform::text::validUTF8(platform::standardized(file).string()) + ": " + reason + ".");
    };
    if (!services_.fileManager->isDirectory(folder)) {
        refuse("the folder " + platform::text::validUTF8(folder.string()) + " does not exist");
    }
    // The save writes a new file in that folder and renames it; an unnamed file shows whether it
    // could, without leaving anything behind. File systems without O_TMPFILE fall back to access().
    const int probe = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (probe >= 0) {
        ::close(probe);
        return;
    }
    // Copied at once, since later calls may overwrite errno.
    const int openError = errno;
    // These three values can mean that the kernel or file system does not support unnamed files,
    // which says nothing about permission. Any other error, such as EACCES, is a real refusal and
    // is reported.
    if (openError != EOPNOTSUPP && openError != EISDIR && openError != EINVAL) {
        refuse(std::strerror(openError));
    }
    // Creating an entry in a folder needs both write and search permission on it.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        refuse(std::strerror(errno));
    }
}

// Gives no totals when the walk fails, rather than the partial sums counted up to then.
std::optional<ExportTotals> Workflow::measureExport(const fs::path& root) const {
    ExportTotals totals;
    try {
        services_.fileManager->walk(root, {}, [&totals](const platform::WalkEntry& entry) {
            if (entry.kind != platform::FileKind::regularFile) {
                return;
            }
            std::error_code error;
            const std::uintmax_t size = fs::file_size(entry.path, error);
            ++totals.files;
            // On failure file_size returns the largest value of its type, which would spoil the
            // sum, so such a file is counted with 0 bytes.
            totals.bytes += error ? 0 : size;
        });
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return totals;
}

std::vector<GenerationError> Workflow::generationShortfalls(const RoleBuckets& buckets, GenerationMode mode) {
    return shortfalls(buckets, mode);
}

// Zero is never drawn; makeExportJob uses it as the seed of a job without recipes.
std::uint64_t Workflow::drawSeed() {
    // Below 2^64 - 1, then one up: uniform over 1...2^64-1.
    return platform::SecureRandom::nextBelow(std::numeric_limits<std::uint64_t>::max()) + 1;
}

ExportJob Workflow::makeExportJob(const BankMappingDocument& document, const fs::path& exportFolder,
                                  const DeviceSettings& options, const SoundOptions& sound) {
    ExportJob job;
    job.sourceFolder = document.sourceFolder;
    job.exportFolder = exportFolder;
    job.generationTemplate = document.generationTemplate;
    // The number of recipes the document really holds, which may differ from the count
    // makeDocument asks for.
    job.targetBankCount = static_cast<std::int64_t>(document.recipes.size());
    // The job takes the first recipe's seed; the empty case is split off because front() on an
    // empty vector is undefined.
    job.seed = document.recipes.empty() ? 0 : document.recipes.front().seed;
    job.naming = document.naming;
    job.deviceSettings = options;
    job.recipes = document.recipes;
    job.soundOptions = sound;
    return job;
}

// Compares the name alone, ignoring case, and does not ask whether the folder exists;
// applyMetadata checks that separately.
bool Workflow::isExistingBankFolder(const fs::path& folder) {
    // Standardised first, so a trailing separator does not hide the name.
    return platform::text::lowercased(platform::standardized(folder).filename().string()) ==
           platform::text::lowercased(existingBankFolderName);
}

// Links are resolved first, so a link "Latest" that points to "/x/Kit" gives "Kit".
std::string Workflow::exportNameOfSource(const fs::path& sourceFolder) {
    return platform::resolvingSymlinks(sourceFolder).filename().string();
}

} // namespace kelpforge
