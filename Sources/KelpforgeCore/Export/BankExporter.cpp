// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Export/BankExporter.hpp"

#include "KelpforgeCore/Export/ExportNames.hpp"
#include "KelpforgeCore/Export/TreeWriter.hpp"
#include "KelpforgeCore/ParallelFor.hpp"
#include "Platform/FileManager.hpp"
#include "Platform/Text.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kelpforge {

namespace fs = std::filesystem;

namespace detail {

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

std::string foldedCase(std::string name) {
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return name;
}

std::string shown(const fs::path& path) {
    return platform::text::validUTF8(path.string());
}

void fail(const std::string& sentence) {
    throw Error(sentence);
}

void removeQuietly(const platform::FileManager& fileManager, const fs::path& path) {
    try {
        fileManager.remove(path);
    } catch (const std::exception&) {
        // A hidden leftover, removed by the next export of this root.
    }
}

} // namespace detail

using detail::bankFolderName;
using detail::channelsPerBank;
using detail::fail;
using detail::foldedCase;
using detail::longestFileName;
using detail::poolBankFolderName;
using detail::removeQuietly;
using detail::shown;
using detail::zeroPadded;

namespace {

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

// ".ALM022" + suffix, appended piece by piece: GCC 12's -Wrestrict misreads "." + string in
// Release builds.
std::string hiddenSibling(std::string_view suffix) {
    std::string name = ".";
    name += BankExporter::deviceFolderName;
    name += suffix;
    return name;
}

// Hidden siblings of the export root, beside it in the source-named folder.
std::string stagingPrefix() {
    return hiddenSibling(".staging-");
}
std::string previousPrefix() {
    return hiddenSibling(".previous-");
}
std::string lockName() {
    return hiddenSibling(".lock");
}

// What a killed export left beside the root: staging folders are unfinished or superseded trees;
// a previous-export folder is the export that stood at the root, moved aside by the two renames
// of a file system that cannot exchange, and goes back when the root is missing.
void repairLeftovers(const platform::FileManager& fileManager, const fs::path& sourceNamedFolder,
                     const fs::path& root) {
    std::vector<std::string> names;
    try {
        names = fileManager.entryNames(sourceNamedFolder);
    } catch (const std::exception&) {
        return;
    }
    for (const auto& name : names) {
        const fs::path item = sourceNamedFolder / name;
        if (name.starts_with(previousPrefix())) {
            if (!fileManager.exists(root)) {
                // Never removed while it may be the only copy of the previous export.
                try {
                    fileManager.rename(item, root);
                } catch (const std::exception&) {
                }
                continue;
            }
            removeQuietly(fileManager, item);
        } else if (name.starts_with(stagingPrefix())) {
            removeQuietly(fileManager, item);
        }
    }
}

// Puts the finished tree at the root and returns where the tree it replaced now is (to be removed),
// if there was one. With an exchange the root is never missing; with two renames it is missing for
// the moment between them, which the next export repairs from the previous-export folder.
std::optional<fs::path> putInPlace(const platform::FileManager& fileManager, const fs::path& staging,
                                   const fs::path& root) {
    if (!fileManager.exists(root)) {
        fileManager.rename(staging, root);
        return std::nullopt;
    }
    if (fileManager.exchange(staging, root)) {
        return staging;
    }
    const std::string suffix = staging.filename().string().substr(stagingPrefix().size());
    const fs::path previous = staging.parent_path() / (previousPrefix() + suffix);
    fileManager.rename(root, previous);
    try {
        fileManager.rename(staging, root);
    } catch (...) {
        try {
            fileManager.rename(previous, root);
        } catch (const std::exception&) {
            // The next export puts it back.
        }
        throw;
    }
    // From here it is only the old tree, never to be put back.
    try {
        fileManager.rename(previous, staging);
        return staging;
    } catch (const std::exception&) {
        return previous;
    }
}

// The levels of an export's tree; a replaced-folder is what an earlier WRITE CHANGES, killed, left
// of the bank or pool bank folder it moved aside.
enum class TreeLevel { root, bank, channel, pool, poolBank };

// "Bank " and the number exactly as the exporter spells it, at least `width` digits.
bool isBankFolderName(std::string_view name, int width) {
    constexpr std::string_view prefix = "Bank ";
    if (!name.starts_with(prefix)) {
        return false;
    }
    const std::string_view number = name.substr(prefix.size());
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    return error == std::errc{} && end == number.data() + number.size() && zeroPadded(value, width) == number;
}

bool isReplacedFolderName(std::string_view name) {
    constexpr std::string_view prefix = ".replaced-";
    return name.size() > prefix.size() && name.starts_with(prefix);
}

// The sanitized stem and ".wav" the exporter gives every WAV.
bool isExportWAVName(std::string_view name) {
    constexpr std::string_view suffix = ".wav";
    if (name.size() <= suffix.size() || name.size() > longestFileName || !name.ends_with(suffix)) {
        return false;
    }
    const std::string_view stem = name.substr(0, name.size() - suffix.size());
    return std::all_of(stem.begin(), stem.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// The level an entry of a folder at `level` is at, when an export writes such an entry there.
std::optional<TreeLevel> exportFolderLevel(TreeLevel level, std::string_view name) {
    switch (level) {
    case TreeLevel::root:
        if (name == "Pool") {
            return TreeLevel::pool;
        }
        if (isBankFolderName(name, 1) || isReplacedFolderName(name)) {
            return TreeLevel::bank;
        }
        return std::nullopt;
    case TreeLevel::bank:
        if (name.size() == 1 && name[0] >= '1' && name[0] <= '0' + channelsPerBank) {
            return TreeLevel::channel;
        }
        return std::nullopt;
    case TreeLevel::pool:
        if (isBankFolderName(name, 2) || isReplacedFolderName(name)) {
            return TreeLevel::poolBank;
        }
        return std::nullopt;
    case TreeLevel::channel:
    case TreeLevel::poolBank:
        return std::nullopt;
    }
    return std::nullopt;
}

bool isExportFile(TreeLevel level, std::string_view name) {
    switch (level) {
    case TreeLevel::bank:
        return name == "info.txt";
    case TreeLevel::channel:
    case TreeLevel::poolBank:
        return isExportWAVName(name);
    case TreeLevel::root:
    case TreeLevel::pool:
        return false;
    }
    return false;
}

// Adds what lies in `folder` (shown as `shownAs`, empty at the root) that no export wrote: in each
// folder its files first, then its folders, each in name order. Everything is foreign below a
// folder at no level.
void findForeign(const platform::FileManager& fileManager, const fs::path& folder, const std::string& shownAs,
                 std::optional<TreeLevel> level, std::vector<std::string>& found) {
    const auto below = [&](const fs::path& path) {
        const std::string name = printableName(path.filename().string());
        return shownAs.empty() ? name : shownAs + "/" + name;
    };
    std::vector<platform::WalkEntry> entries;
    try {
        entries = fileManager.listFolder(folder, {});
    } catch (const std::exception&) {
        // What it holds cannot be told, so it cannot be told to be an export's.
        found.push_back(shownAs + "/");
        return;
    }
    if (entries.empty() && !level) {
        found.push_back(shownAs + "/");
        return;
    }
    for (const platform::WalkEntry& entry : entries) {
        if (entry.kind != platform::FileKind::directory &&
            !(level && entry.kind == platform::FileKind::regularFile &&
              isExportFile(*level, entry.path.filename().string()))) {
            found.push_back(below(entry.path));
        }
    }
    for (const platform::WalkEntry& entry : entries) {
        if (entry.kind == platform::FileKind::directory) {
            const std::optional<TreeLevel> inner =
                level ? exportFolderLevel(*level, entry.path.filename().string()) : std::nullopt;
            findForeign(fileManager, entry.path, below(entry.path), inner, found);
        }
    }
}

// At most this many items are named in a message; the error carries them all.
constexpr std::size_t namedForeignItems = 10;

// `folder` is where `root` leads, the folder that would be replaced.
ForeignContentError foreignContent(const fs::path& root, const fs::path& folder,
                                   std::vector<std::string> items) {
    const bool onlyFiles =
        std::none_of(items.begin(), items.end(), [](const std::string& item) { return item.ends_with('/'); });
    std::string description = std::string(BankExporter::deviceFolderName) + " holds " +
                              std::to_string(items.size()) + " " + (onlyFiles ? "file" : "item") +
                              (items.size() == 1 ? "" : "s") + " Kelpforge did not write: ";
    for (std::size_t i = 0; i < items.size() && i < namedForeignItems; ++i) {
        description += (i == 0 ? "" : ", ") + items[i];
    }
    if (items.size() > namedForeignItems) {
        description += " and " + std::to_string(items.size() - namedForeignItems) + " more";
    }
    description += ". The export would replace " + shown(folder) + " whole; nothing was changed.";
    return ForeignContentError(root, std::move(items), std::move(description));
}

} // namespace

BankExporter::RootCheck BankExporter::checkRoot(const fs::path& root) const {
    // The root's own kind, its link not followed.
    std::optional<platform::FileKind> kind;
    if (fileManager_->exists(root)) {
        kind = platform::FileKind::other;
        try {
            for (const platform::WalkEntry& entry : fileManager_->listFolder(root.parent_path(), {})) {
                if (entry.path.filename() == root.filename()) {
                    kind = entry.kind;
                }
            }
        } catch (const fs::filesystem_error& error) {
            fail("The folder " + shown(root.parent_path()) +
                 " could not be read: " + platform::failureReason(error.code()) + ".");
        }
    }
    if (!kind) {
        return {root, std::nullopt};
    }
    fs::path folder = root;
    if (*kind == platform::FileKind::symlink && fileManager_->isDirectory(root)) {
        // Where the banks are meant to be (the card, say), not a folder of the local disk in the
        // link's place.
        folder = platform::resolvingSymlinks(root);
    } else if (*kind != platform::FileKind::directory) {
        const std::string what = *kind == platform::FileKind::symlink ? "a link that leads to no folder"
                                                                      : "a file Kelpforge did not write";
        const std::string description = std::string(deviceFolderName) + " in " + shown(root.parent_path()) +
                                        " is " + what +
                                        "; the export would replace it, so nothing was changed.";
        return {root, ForeignContentError(root, {}, description)};
    }
    std::vector<std::string> found;
    findForeign(*fileManager_, folder, "", TreeLevel::root, found);
    if (found.empty()) {
        return {folder, std::nullopt};
    }
    return {folder, foreignContent(root, folder, std::move(found))};
}

BankExporter::BankExporter(std::shared_ptr<const platform::FileManager> fileManager,
                           std::shared_ptr<const SamplePreparer> preparer, BusyChunkWriter chunkWriter,
                           unsigned workers)
    : fileManager_(std::move(fileManager)), preparer_(std::move(preparer)),
      chunkWriter_(std::move(chunkWriter)), workers_(workers) {}

bool BankExporter::isOrdinaryFolderName(std::string_view name) {
    // Anything but one plain component could climb out of the export folder, or replace it
    // when absolute.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::optional<fs::path> BankExporter::exportRoot(const fs::path& exportFolder,
                                                 std::string_view sourceFolderName) {
    if (!isOrdinaryFolderName(sourceFolderName)) {
        return std::nullopt;
    }
    return exportFolder / cardFolderName(sourceFolderName) / std::string(deviceFolderName);
}

std::string BankExporter::cardFolderName(std::string_view sourceFolderName) {
    // All ASCII, so replacing bytes never splits a character of UTF-8.
    constexpr std::string_view forbidden = "\"*/:<>?\\|";
    std::string name;
    for (const char c : sourceFolderName) {
        const bool control = static_cast<unsigned char>(c) < 0x20;
        name += control || forbidden.find(c) != std::string_view::npos ? '-' : c;
    }
    // FAT drops them, so "Kit." would be written as, and met again as, "Kit".
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
        name.pop_back();
    }
    if (name.empty()) {
        return "Samples";
    }
    const std::string base = foldedCase(name.substr(0, name.find('.')));
    constexpr std::array<std::string_view, 4> devices{"con", "prn", "aux", "nul"};
    const bool numbered = base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) &&
                          base[3] >= '1' && base[3] <= '9';
    if (numbered || std::find(devices.begin(), devices.end(), base) != devices.end()) {
        // Built piece by piece: GCC 12's -Wrestrict misreads the insert in Release builds.
        std::string marked = name.substr(0, base.size());
        marked += '-';
        marked.append(name, base.size());
        name = std::move(marked);
    }
    return name;
}

ExportSummary BankExporter::exportJob(const ExportJob& job, const ProgressCallback& progress,
                                      const CancelToken& cancel) const {
    return stagedJob(job, nullptr, std::nullopt, progress, cancel);
}

ExportSummary BankExporter::rewriteBanks(const ExportJob& job, const std::vector<std::int64_t>& banks,
                                         const ProgressCallback& progress, const CancelToken& cancel,
                                         std::optional<std::uint64_t> readFrom) const {
    const std::set<std::int64_t> only(banks.begin(), banks.end());
    return stagedJob(job, &only, readFrom, progress, cancel);
}

std::optional<std::uint64_t> BankExporter::exportStamp(const fs::path& root) const {
    // FNV-1a over every item in walk order. A new export makes every file anew and a rewrite makes
    // the banks it writes anew, so any export put in place since gives another digest.
    std::uint64_t digest = 0xcbf29ce484222325ULL;
    const auto mix = [&](const void* data, std::size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) {
            digest = (digest ^ bytes[i]) * 0x100000001b3ULL;
        }
    };
    const auto mixItem = [&](const fs::path& path, const std::string& relative) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) {
            throw fs::filesystem_error("Unable to read", path,
                                       std::error_code(errno, std::generic_category()));
        }
        mix(relative.data(), relative.size() + 1);
        const std::array<std::int64_t, 6> fields{static_cast<std::int64_t>(status.st_dev),
                                                 static_cast<std::int64_t>(status.st_ino),
                                                 static_cast<std::int64_t>(status.st_size),
                                                 static_cast<std::int64_t>(status.st_mode),
                                                 status.st_mtim.tv_sec,
                                                 status.st_mtim.tv_nsec};
        mix(fields.data(), sizeof fields);
    };
    try {
        mixItem(root, "");
        fileManager_->walk(root, {}, [&](const platform::WalkEntry& entry) {
            mixItem(entry.path, entry.path.lexically_relative(root).string());
        });
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return digest;
}

ExportSummary BankExporter::stagedJob(const ExportJob& job, const std::set<std::int64_t>* onlyBanks,
                                      std::optional<std::uint64_t> readFrom, const ProgressCallback& progress,
                                      const CancelToken& cancel) const {
    const std::string& sourceName = job.naming.exportFolderName();
    const std::optional<fs::path> exportRootFolder = exportRoot(job.exportFolder, sourceName);
    if (!exportRootFolder) {
        throw Error("The source folder name \"" + printableName(sourceName) +
                    "\" in the mapping document is not a valid folder name.");
    }
    throwIfCancelled(cancel);

    // Only an export's own tree is replaced unasked; a folder a link leads to is replaced in its place.
    const RootCheck check = checkRoot(*exportRootFolder);
    const fs::path& root = check.folder;

    // Once the new tree replaces the old one, samples inside the old one are gone, and the
    // document of this export could never be exported again.
    if (fileManager_->exists(root)) {
        // By the file system's identity of folders too, so another letter case on a card is caught.
        std::map<fs::path, bool> inside;
        for (const auto& recipe : job.recipes) {
            for (std::int64_t channel = 1; channel <= channelsPerBank; ++channel) {
                auto entry = recipe.channels.find(channel);
                if (entry == recipe.channels.end()) {
                    continue;
                }
                const fs::path holder = platform::standardized(entry->second.source).parent_path();
                auto known = inside.find(holder);
                if (known == inside.end()) {
                    known = inside.emplace(holder, platform::liesWithin(*fileManager_, holder, root)).first;
                }
                if (known->second || platform::mayLieWithin(entry->second.source, root)) {
                    throw Error("The samples of this export are inside the folder it would replace: " +
                                platform::standardized(*exportRootFolder).string() + ".");
                }
            }
        }
    }
    // After the samples: those are refused even when foreign items may be replaced.
    if (check.refusal && job.foreignContent == ForeignContent::refuse) {
        throw *check.refusal;
    }

    // The stages after the banks carry the count of banks written; a job without banks reports
    // nothing, as it reports no bank.
    auto total = static_cast<std::int64_t>(job.recipes.size());
    std::int64_t completed = 0;
    const ProgressCallback bankWritten = [&](const ProgressUpdate& update) {
        completed = update.completedBanks;
        if (progress) {
            progress(update);
        }
    };
    const auto report = [&](ExportStage stage) {
        if (progress && total > 0) {
            progress(ProgressUpdate{completed, total, "", stage});
        }
    };
    // Again under the lock: the root may have changed before it was taken.
    const auto checkAgain = [&] {
        if (job.foreignContent == ForeignContent::refuse) {
            const RootCheck locked = checkRoot(*exportRootFolder);
            if (locked.refusal) {
                throw *locked.refusal;
            }
            if (locked.folder != root) {
                fail("The folder " + shown(*exportRootFolder) +
                     " changed while the export began; export again.");
            }
        }
    };
    ExportSummary summary;
    const std::optional<std::uint64_t> stamp = replaceRoot(
        root,
        "Another export into " + shown(root) + " is running; wait until it has finished, then export again.",
        checkAgain,
        [&](const fs::path& staging) {
            // After the repair, a root still missing is written whole: there is nothing to mix with.
            const bool partial = onlyBanks && fileManager_->isDirectory(root);
            // Under the lock: no other export can take the root's place from here to the swap.
            if (partial && readFrom && exportStamp(root) != readFrom) {
                fail("The export in " + shown(root) +
                     " was replaced since its banks were read; export the document again instead.");
            }
            if (partial) {
                total = static_cast<std::int64_t>(
                    std::count_if(job.recipes.begin(), job.recipes.end(), [&](const BankRecipe& recipe) {
                        return onlyBanks->contains(recipe.bankIndex);
                    }));
                // The banks not written again keep their files: linked in, so the disk needs room
                // only for the banks that change.
                std::set<fs::path> rewritten;
                for (const std::int64_t bank : *onlyBanks) {
                    for (const fs::path& folder : bankFolders(bank)) {
                        rewritten.insert(folder);
                    }
                }
                mirrorTree(
                    root, staging,
                    [&](const fs::path& relative, platform::FileKind) {
                        return rewritten.contains(relative);
                    },
                    cancel);
            }
            summary = detail::TreeWriter(*fileManager_, *preparer_, chunkWriter_, workers_, job, staging,
                                         partial ? onlyBanks : nullptr, cancel)
                          .write(bankWritten);
            summary.rootFolder = *exportRootFolder;
        },
        report, cancel);
    summary.exportStamp = stamp;
    return summary;
}

std::optional<std::uint64_t> BankExporter::replaceRoot(const fs::path& root, const std::string& busy,
                                                       const std::function<void()>& underLock,
                                                       const std::function<void(const fs::path&)>& build,
                                                       const std::function<void(ExportStage)>& report,
                                                       const CancelToken& cancel) const {
    const fs::path sourceNamedFolder = root.parent_path();
    try {
        fileManager_->createDirectories(sourceNamedFolder);
    } catch (const fs::filesystem_error& error) {
        fail("The folder " + shown(sourceNamedFolder) +
             " could not be created: " + platform::failureReason(error.code()) + ".");
    }
    std::unique_ptr<platform::FileLock> lock;
    try {
        lock = fileManager_->tryLock(sourceNamedFolder / lockName());
    } catch (const fs::filesystem_error& error) {
        fail("The folder " + shown(sourceNamedFolder) +
             " could not be locked for the export: " + platform::failureReason(error.code()) + ".");
    }
    if (!lock) {
        fail(busy);
    }
    repairLeftovers(*fileManager_, sourceNamedFolder, root);
    if (underLock) {
        underLock();
    }

    // The new tree is built aside and put in place whole, so the root holds the previous export
    // until the new one is complete and on the disk.
    fs::path staging;
    try {
        staging = fileManager_->createUniqueDirectory(sourceNamedFolder, stagingPrefix());
    } catch (const fs::filesystem_error& error) {
        fail("The export could not begin in " + shown(sourceNamedFolder) + ": " +
             platform::failureReason(error.code()) + ".");
    }

    const auto stage = [&](ExportStage reached) {
        if (report) {
            report(reached);
        }
    };
    std::optional<fs::path> replaced;
    try {
        build(staging);
        throwIfCancelled(cancel);
        stage(ExportStage::writingToDisk);
        try {
            writeToDisk(staging, cancel);
        } catch (const fs::filesystem_error& error) {
            fail("The new export could not be written to the disk: " + platform::failureReason(error.code()) +
                 ".");
        }
        // The last moment a cancel leaves the previous export as it was; from here the export finishes.
        throwIfCancelled(cancel);
        stage(ExportStage::puttingInPlace);
        try {
            replaced = putInPlace(*fileManager_, staging, root);
        } catch (const fs::filesystem_error& error) {
            fail("The new export could not be put in place of " + shown(root) + ": " +
                 platform::failureReason(error.code()) + ".");
        }
    } catch (...) {
        try {
            stage(ExportStage::removingCancelled);
        } catch (const std::exception&) {
            // The error that ended the export is the one to pass on.
        }
        removeTree(staging);
        throw;
    }
    // The swap reaches the disk before the caller says the export is done. The removal of the old
    // tree needs no sync: what a crash leaves of it, the next export removes.
    try {
        fileManager_->syncToDisk(sourceNamedFolder);
    } catch (const fs::filesystem_error& error) {
        fail("The new export is in place at " + shown(root) +
             " but could not be written to the disk: " + platform::failureReason(error.code()) + ".");
    }
    if (replaced) {
        removeTree(*replaced);
    }
    return exportStamp(root);
}

void BankExporter::mirrorTree(const fs::path& from, const fs::path& tree,
                              const std::function<bool(const fs::path&, platform::FileKind)>& claim,
                              const CancelToken& cancel) const {
    const auto inExport = [&](const fs::path& path) { return shown(path.lexically_relative(from)); };
    // Folders are made anew and entered in the walk's order; a folder that cannot be read fails the
    // whole, since the new tree would lose what it holds.
    const std::function<void(const fs::path&)> mirror = [&](const fs::path& folder) {
        std::vector<platform::WalkEntry> entries;
        try {
            entries = fileManager_->listFolder(folder, {});
        } catch (const fs::filesystem_error& error) {
            fail("The folder " + (folder == from ? shown(from) : inExport(folder)) +
                 " of the export could not be read: " + platform::failureReason(error.code()) + ".");
        }
        for (const platform::WalkEntry& entry : entries) {
            throwIfCancelled(cancel);
            const fs::path relative = entry.path.lexically_relative(from);
            if (claim(relative, entry.kind)) {
                continue;
            }
            const fs::path target = tree / relative;
            if (entry.kind == platform::FileKind::directory) {
                try {
                    fileManager_->createDirectories(target);
                } catch (const fs::filesystem_error& error) {
                    fail("The export could not create the folder " + inExport(entry.path) + ": " +
                         platform::failureReason(error.code()) + ".");
                }
                mirror(entry.path);
                continue;
            }
            try {
                try {
                    fileManager_->hardLink(entry.path, target);
                } catch (const fs::filesystem_error& error) {
                    const std::error_code code = error.code();
                    const bool noLinks =
                        code == std::errc::operation_not_permitted || code == std::errc::cross_device_link ||
                        code == std::errc::too_many_links || code == std::errc::operation_not_supported;
                    // Where the file system keeps one name per file, the file is copied.
                    if (!noLinks || entry.kind != platform::FileKind::regularFile) {
                        throw;
                    }
                    fileManager_->copy(entry.path, target);
                }
            } catch (const fs::filesystem_error& error) {
                fail("The export could not carry " + inExport(entry.path) +
                     " into its new tree: " + platform::failureReason(error.code()) + ".");
            }
        }
    };
    mirror(from);
}

void BankExporter::removeTree(const fs::path& tree) const {
    // One folder after another takes seconds where the disk discards what is freed (as this
    // machine's does), so the bank and pool bank folders go on the workers, then what is left.
    // Only real folders are entered: a link in the tree's place is removed, never followed.
    std::vector<fs::path> folders;
    const auto foldersIn = [&](const fs::path& folder) {
        std::vector<fs::path> found;
        for (const platform::WalkEntry& entry : fileManager_->listFolder(folder, {})) {
            if (entry.kind == platform::FileKind::directory) {
                found.push_back(entry.path);
            }
        }
        return found;
    };
    try {
        const std::vector<fs::path> beside = foldersIn(tree.parent_path());
        if (std::find(beside.begin(), beside.end(), tree) != beside.end()) {
            for (const fs::path& folder : foldersIn(tree)) {
                if (folder.filename() == "Pool") {
                    const std::vector<fs::path> pool = foldersIn(folder);
                    folders.insert(folders.end(), pool.begin(), pool.end());
                } else {
                    folders.push_back(folder);
                }
            }
        }
    } catch (const std::exception&) {
        // Removed whole below.
    }
    parallelFor(folders.size(), workers_, {},
                [&](std::size_t i) { removeQuietly(*fileManager_, folders[i]); });
    removeQuietly(*fileManager_, tree);
}

void BankExporter::writeToDisk(const fs::path& tree, const CancelToken& cancel) const {
    // Only what this export wrote: a sync of the whole file system would wait for every other
    // program's writes as well, without bound on a busy disk. Files first, then the folders that
    // hold them, each checked for a cancel before it is begun.
    std::vector<fs::path> files;
    std::vector<fs::path> folders;
    fileManager_->walk(tree, {}, [&](const platform::WalkEntry& entry) {
        if (entry.kind == platform::FileKind::regularFile) {
            files.push_back(entry.path);
        } else if (entry.kind == platform::FileKind::directory) {
            folders.push_back(entry.path);
        }
    });
    folders.push_back(tree);
    // Syncs wait for the disk, not for a core: many at once share the file system's journal commits,
    // so "all cores" means more threads here than cores. A given worker count is kept.
    const unsigned threads = workers_ == 0 ? 32 : workers_;
    parallelFor(files.size(), threads, cancel, [&](std::size_t i) { fileManager_->syncToDisk(files[i]); });
    parallelFor(folders.size(), threads, cancel,
                [&](std::size_t i) { fileManager_->syncToDisk(folders[i]); });
}

fs::path BankExporter::lockFile(const fs::path& exportRoot) {
    // Beside the folder a linked root leads to, where exports of it are staged.
    fs::path root = exportRoot;
    std::error_code error;
    if (fs::is_symlink(exportRoot, error) && fs::is_directory(exportRoot, error)) {
        root = platform::resolvingSymlinks(exportRoot);
    }
    return root.parent_path() / lockName();
}

std::string BankExporter::stagingFolderPrefix() {
    return stagingPrefix();
}

std::vector<fs::path> BankExporter::bankFolders(std::int64_t bankIndex) {
    return {fs::path(bankFolderName(bankIndex)), fs::path("Pool") / poolBankFolderName(bankIndex)};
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
