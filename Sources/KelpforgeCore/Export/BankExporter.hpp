// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeCore/Audio/SampleConverter.hpp"
#include "KelpforgeCore/Cancellation.hpp"
#include "KelpforgeCore/Device/BusyChunkWriter.hpp"
#include "KelpforgeCore/Export/ExportJob.hpp"
#include "KelpforgeCore/Models.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelpforge::platform {
class FileManager;
enum class FileKind;
} // namespace kelpforge::platform

namespace kelpforge {

// An existing export root that holds items no export wrote, found before anything was touched.
class ForeignContentError : public Error {
public:
    ForeignContentError(std::filesystem::path root, std::vector<std::string> items, std::string description)
        : Error(std::move(description)), root_(std::move(root)), items_(std::move(items)) {}

    // The root as the export was asked to write it.
    const std::filesystem::path& root() const { return root_; }
    // Every foreign item, relative to the root: in each folder its files in name order, then what
    // its folders hold; a foreign folder that holds nothing ends in "/". Empty when the root itself
    // is no folder (a file, or a link that leads to none).
    const std::vector<std::string>& items() const { return items_; }

private:
    std::filesystem::path root_;
    std::vector<std::string> items_;
};

// Writes an export folder laid out for the device: bank folders, channel folders, info files, the pool.
class BankExporter {
public:
    using ProgressCallback = std::function<void(const ProgressUpdate&)>;

    // Banks are written on `workers` threads (all cores when 0); the preparer and the file manager
    // must then take calls from several threads at once.
    BankExporter(std::shared_ptr<const platform::FileManager> fileManager,
                 std::shared_ptr<const SamplePreparer> preparer, BusyChunkWriter chunkWriter,
                 unsigned workers = 0);

    // The folder of an export that the device reads, and that an existing export is recognised by.
    static constexpr std::string_view deviceFolderName = "ALM022";

    // Writes every bank into a hidden folder beside exportFolder/<source name>/ALM022, reporting
    // progress after each bank on the calling thread and in bank order, writes that folder's files to
    // the disk (one `writingToDisk` update), then puts it in the root's place whole (one
    // `puttingInPlace` update). Stops at the first error, and with CancelledError between two files
    // once `cancel` asks for it before the swap; then the new tree is removed (one `removingCancelled`
    // update) and the root holds what it held. Once the swap has begun a cancel is not honoured.
    // A second export of the same root fails at once while one runs.
    // An export replaces only an export's tree: "Bank <n>" folders holding an "info.txt" and channel
    // folders "1" to "8", and "Pool" holding "Bank <nn>" folders, their files WAVs named as the
    // exporter names them. Anything else at the root (a file in its place too) fails with
    // ForeignContentError before anything is touched, unless the job says to replace it. A link in
    // the root's place that leads to a folder is followed: that folder is replaced, staged and
    // locked beside it.
    ExportSummary exportJob(const ExportJob& job, const ProgressCallback& progress = {},
                            const CancelToken& cancel = {}) const;

    // The export of `job` at its root, with only `banks` written again (their bank folders and pool
    // folders, from the job's recipes) and every other file of the root linked into the new tree;
    // then put in place whole, as `exportJob` does. Progress counts the banks written.
    // With `readFrom`, refuses before anything is written when the export at the root is no longer
    // the one of that stamp (it was replaced since the banks were read).
    ExportSummary rewriteBanks(const ExportJob& job, const std::vector<std::int64_t>& banks,
                               const ProgressCallback& progress = {}, const CancelToken& cancel = {},
                               std::optional<std::uint64_t> readFrom = std::nullopt) const;

    // The stamp of the export at `root` as it stands (see ExportSummary); none when it cannot be read.
    std::optional<std::uint64_t> exportStamp(const std::filesystem::path& root) const;

    // Puts a tree that `build` writes into a new hidden folder beside `root` in the root's place whole,
    // as an export does: under the root's lock (failing with `busy` while another writer holds it),
    // after what a killed writer left is repaired, and with the new tree on the disk before the swap.
    // `underLock` runs once the lock is held and the leftovers repaired, before the new folder is
    // made; it may throw to stop. `report` gets the stages after `build`. A failure, or a cancel
    // before the swap, removes the new tree and leaves the root as it was. Returns the stamp of the
    // tree put in place, taken before the lock is let go.
    std::optional<std::uint64_t>
    replaceRoot(const std::filesystem::path& root, const std::string& busy,
                const std::function<void()>& underLock,
                const std::function<void(const std::filesystem::path& tree)>& build,
                const std::function<void(ExportStage)>& report, const CancelToken& cancel) const;

    // Fills the new folder `tree` with what the folder `from` holds: folders made anew, everything
    // else hard-linked (regular files copied where the file system has no links). `claim` is asked
    // about every item by its path relative to `from`, a folder before what it holds; an item it
    // claims is left out, for the caller to write or to drop. A folder that cannot be read fails it.
    void mirrorTree(
        const std::filesystem::path& from, const std::filesystem::path& tree,
        const std::function<bool(const std::filesystem::path& relative, platform::FileKind kind)>& claim,
        const CancelToken& cancel) const;

    // A name that stays one folder below the export folder when joined to it: not empty,
    // not "." or "..", no "/" and no NUL. A mapping document's names must pass it.
    static bool isOrdinaryFolderName(std::string_view name);

    // exportFolder/<cardFolderName(sourceFolderName)>/ALM022, or none when the name is not an
    // ordinary folder name.
    static std::optional<std::filesystem::path> exportRoot(const std::filesystem::path& exportFolder,
                                                           std::string_view sourceFolderName);

    // The source's name as a folder a FAT or exFAT card can hold: each character those forbid
    // becomes "-", trailing dots and spaces go, and a name Windows reserves for a device (CON,
    // AUX, COM1 and the rest, in any case, before any extension) gets a "-" after it. A name that
    // is safe already is kept exactly.
    static std::string cardFolderName(std::string_view sourceFolderName);

    // The device file name stem for a display name: ASCII letters and digits, single hyphens.
    static std::string sanitizedFileName(std::string_view displayName);

    // The lock file beside an export root that keeps two writers of that root apart (beside the
    // folder it leads to when the root is a link to one).
    static std::filesystem::path lockFile(const std::filesystem::path& exportRoot);
    // The name prefix of work folders beside an export root; the next export removes leftovers.
    static std::string stagingFolderPrefix();

    // The folders one bank is written to, relative to the export root: "Bank 7" and "Pool/Bank 07".
    static std::vector<std::filesystem::path> bankFolders(std::int64_t bankIndex);

    // The folder an export of `root` replaces (a link to a folder leads there), and why it may not,
    // if it may not. Reads only.
    struct RootCheck {
        std::filesystem::path folder;
        std::optional<ForeignContentError> refusal;
    };
    RootCheck checkRoot(const std::filesystem::path& root) const;

private:
    // exportJob, or rewriteBanks with `onlyBanks`.
    ExportSummary stagedJob(const ExportJob& job, const std::set<std::int64_t>* onlyBanks,
                            std::optional<std::uint64_t> readFrom, const ProgressCallback& progress,
                            const CancelToken& cancel) const;

    // Removes a tree of this export's making, quietly: a leftover is removed by the next export.
    void removeTree(const std::filesystem::path& tree) const;

    // Writes the files and folders below `tree` to the disk, in parallel; CancelledError between two.
    void writeToDisk(const std::filesystem::path& tree, const CancelToken& cancel) const;

    std::shared_ptr<const platform::FileManager> fileManager_;
    std::shared_ptr<const SamplePreparer> preparer_;
    BusyChunkWriter chunkWriter_;
    unsigned workers_ = 0;
};

} // namespace kelpforge
