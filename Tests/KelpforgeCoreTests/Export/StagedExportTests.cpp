// SPDX-License-Identifier: GPL-3.0-or-later
// What an export leaves on disk when it is killed part-way, when a second export of the same root
// runs beside it, when the disk fills for real, and when it is copied onto the FAT card.
#include "KelpforgeCore/Workflow.hpp"

#include "Platform/FileManager.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace kelpforge::testing {
namespace {

namespace fs = std::filesystem;
using platform::FileManager;

// Counts the operations that change the disk and kills the process, as a crash or `kill -9`
// would, at the `killAt`-th, half-way through it where it can be split. Can also play a file
// system that cannot exchange two names (FAT).
class KillingFileManager final : public FileManager {
public:
    std::int64_t killAt = 0; // 0: never
    bool canExchange = true;
    mutable std::int64_t count = 0;
    mutable std::vector<std::string> operations;
    // The step that comes first once the export has begun writing its tree to the disk; syncs
    // change nothing on disk, so they are no steps themselves.
    mutable std::int64_t firstAfterSync = 0;

    void createDirectories(const fs::path& path) const override {
        step("createDirectories");
        FileManager::createDirectories(path);
    }
    void copy(const fs::path& from, const fs::path& to) const override {
        step("copy", [&] {
            const auto bytes = readBytes(from);
            writeBytes(to, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + bytes.size() / 2));
        });
        FileManager::copy(from, to);
    }
    std::unique_ptr<platform::WritableFile> createFile(const fs::path& path) const override {
        step("createFile");
        return std::make_unique<File>(FileManager::createFile(path), *this);
    }
    std::unique_ptr<platform::WritableFile> openForUpdating(const fs::path& path) const override {
        step("openForUpdating");
        return std::make_unique<File>(FileManager::openForUpdating(path), *this);
    }
    void writeInPlace(const fs::path& path, std::span<const std::uint8_t> bytes) const override {
        step("writeInPlace");
        FileManager::writeInPlace(path, bytes);
    }
    void writeAtomically(const fs::path& path, std::span<const std::uint8_t> bytes,
                         platform::Durability durability) const override {
        // Killed with its temporary file half written.
        step("writeAtomically", [&] {
            writeBytes(path.parent_path() / ("." + path.filename().string() + ".tmp-0-0-0"),
                       std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + bytes.size() / 2));
        });
        FileManager::writeAtomically(path, bytes, durability);
    }
    void remove(const fs::path& path) const override {
        // Killed with part of a folder removed: the case that left 83 of 99 banks.
        step("remove", [&] {
            if (fs::is_directory(path) && !fs::is_symlink(path) && !fs::is_empty(path)) {
                for (const auto& entry : fs::directory_iterator(path)) {
                    fs::remove_all(entry.path());
                    break;
                }
            }
        });
        FileManager::remove(path);
    }
    void rename(const fs::path& from, const fs::path& to) const override {
        step("rename");
        FileManager::rename(from, to);
    }
    void hardLink(const fs::path& from, const fs::path& to) const override {
        step("hardLink");
        FileManager::hardLink(from, to);
    }
    bool exchange(const fs::path& first, const fs::path& second) const override {
        step("exchange");
        return canExchange && FileManager::exchange(first, second);
    }
    fs::path createUniqueDirectory(const fs::path& folder, std::string_view prefix) const override {
        step("createUniqueDirectory");
        return FileManager::createUniqueDirectory(folder, prefix);
    }
    std::unique_ptr<platform::FileLock> tryLock(const fs::path& lockFile) const override {
        step("tryLock");
        return FileManager::tryLock(lockFile);
    }
    void syncToDisk(const fs::path& path) const override {
        if (firstAfterSync == 0) {
            firstAfterSync = count + 1;
        }
        FileManager::syncToDisk(path);
    }

private:
    class File final : public platform::WritableFile {
    public:
        File(std::unique_ptr<platform::WritableFile> inner, const KillingFileManager& owner)
            : inner_(std::move(inner)), owner_(owner) {}
        void writeAt(std::span<const std::uint8_t> bytes, std::uint64_t offset) override {
            owner_.step("writeAt");
            inner_->writeAt(bytes, offset);
        }
        // Killed with half of the range copied.
        void copyFrom(const platform::ReadableFile& source, std::uint64_t sourceOffset, std::uint64_t length,
                      std::uint64_t offset) override {
            owner_.step("copyFrom", [&] { inner_->copyFrom(source, sourceOffset, length / 2, offset); });
            inner_->copyFrom(source, sourceOffset, length, offset);
        }
        void setPermissions(fs::perms permissions) override {
            owner_.step("setPermissions");
            inner_->setPermissions(permissions);
        }
        void close() override {
            owner_.step("close");
            inner_->close();
        }

    private:
        std::unique_ptr<platform::WritableFile> inner_;
        const KillingFileManager& owner_;
    };

    void step(const std::string& operation, const std::function<void()>& halfDone = {}) const {
        operations.push_back(operation);
        if (++count == killAt) {
            if (halfDone) {
                halfDone();
            }
            ::kill(::getpid(), SIGKILL);
        }
    }
};

// Ten device-ready loops and one AIFF that is converted, three banks of them, exported once with
// one set of device settings (the previous export) and then with another (the new one).
bool killedAt(const std::function<void()>& run);

class StagedExportTests : public ::testing::Test {
protected:
    void SetUp() override {
        writeLoopsWithAnAIFF(library);
        const Workflow workflow(Services::makeDefault());
        document = workflow.makeDocument(workflow.scan(library, GenerationMode::loops), 7);
        document.recipes.resize(3);

        export_(Services::makeDefault(), newOptions);
        newTree = treeBelow(root());
        export_(Services::makeDefault(), previousOptions);
        previousTree = treeBelow(root());
        ASSERT_NE(newTree, previousTree);
        fs::copy(root(), saved, fs::copy_options::recursive);
    }

    ExportSummary export_(const Services& services, const DeviceSettings& options,
                          const CancelToken& cancel = {},
                          const BankExporter::ProgressCallback& progress = {}) const {
        return Workflow(services).writeBanks(document, output, options, progress, cancel);
    }

    fs::path root() const { return output / "Loops" / "ALM022"; }

    // What the exports left beside the root.
    std::set<std::string> leftovers() const {
        std::set<std::string> names = namesIn(root().parent_path());
        names.erase("ALM022");
        return names;
    }

    void restorePreviousExport() const {
        fs::remove_all(output);
        fs::create_directories(root().parent_path());
        fs::copy(saved, root(), fs::copy_options::recursive);
    }

    // Kills `run` at every step `counted` saw (on the two-rename path from the sync on: up to there
    // both paths take the same steps). After each kill the root holds `before` or `after` whole, or
    // between two renames `before` is aside whole; `rerun` then ends with `after` and nothing beside.
    void killAtEveryStep(const char* what,
                         const std::function<void(const std::shared_ptr<const FileManager>&)>& run,
                         const KillingFileManager& counted, const Tree& before, const Tree& after,
                         const std::function<void()>& rerun) const {
        const std::int64_t total = counted.count;
        for (const bool canExchange : {true, false}) {
            SCOPED_TRACE(canExchange ? "exchange" : "two renames");
            for (std::int64_t killAt = canExchange ? 1 : counted.firstAfterSync - 1; killAt <= total;
                 ++killAt) {
                SCOPED_TRACE("killed at step " + std::to_string(killAt) + " of " + std::to_string(total) +
                             ", " + counted.operations[static_cast<std::size_t>(killAt - 1)]);
                auto killing = std::make_shared<KillingFileManager>();
                killing->canExchange = canExchange;
                killing->killAt = killAt;
                ASSERT_TRUE(killedAt([&] { run(killing); })) << "the " << what << " was not killed";

                if (!fs::exists(root())) {
                    ASSERT_FALSE(canExchange) << "the root went missing";
                    std::set<std::string> aside;
                    for (const auto& name : leftovers()) {
                        if (name.starts_with(".ALM022.previous-") &&
                            treeBelow(root().parent_path() / name) == before) {
                            aside.insert(name);
                        }
                    }
                    ASSERT_EQ(aside.size(), 1u) << "the export before is not aside whole";
                } else {
                    const Tree found = treeBelow(root());
                    ASSERT_TRUE(found == before || found == after)
                        << "the root holds a tree of " << found.size() << " items";
                }

                rerun();
                EXPECT_EQ(treeBelow(root()), after);
                EXPECT_TRUE(leftovers().empty()) << *leftovers().begin();
                restorePreviousExport();
            }
        }
    }

    TemporaryFolder folder;
    fs::path library = folder / "Loops";
    fs::path output = folder / "Card";
    fs::path saved = folder / "Saved";
    BankMappingDocument document;
    DeviceSettings previousOptions;
    DeviceSettings newOptions{8, PlaybackRate::rate22, FilterType::lowPass, true, {2}};
    Tree previousTree;
    Tree newTree;
};

// A child process runs the new export and is killed at points spread over its run, and at every
// step from the sync before the swap to its end. After each kill the root holds the previous export
// whole or the new one whole; the next export succeeds and leaves nothing beside the root. Where
// the file system cannot exchange, the moment between the two renames leaves the root missing and
// the previous export moved aside whole, and the next export puts it back before anything else.
TEST_F(StagedExportTests, AKillAtAnyPointLeavesThePreviousOrTheNewExportWhole) {
    for (const bool canExchange : {true, false}) {
        SCOPED_TRACE(canExchange ? "exchange" : "two renames");
        const auto files = [&](std::int64_t killAt) {
            auto manager = std::make_shared<KillingFileManager>();
            manager->canExchange = canExchange;
            manager->killAt = killAt;
            return manager;
        };

        // A run without a kill counts the steps.
        const auto counted = files(0);
        export_(Services::makeDefault(counted, 1), newOptions);
        ASSERT_EQ(treeBelow(root()), newTree);
        restorePreviousExport();
        const std::int64_t total = counted->count;
        // The first sync is the one before the swap.
        const std::int64_t swapBegins = counted->firstAfterSync;
        ASSERT_GT(swapBegins, 1);
        ASSERT_LT(swapBegins, total);
        std::set<std::int64_t> killPoints;
        for (std::int64_t i = 1; i <= 8; ++i) {
            killPoints.insert(i * swapBegins / 9);
        }
        for (std::int64_t step = swapBegins - 1; step <= total; ++step) {
            killPoints.insert(step);
        }

        for (const std::int64_t killAt : killPoints) {
            SCOPED_TRACE("killed at step " + std::to_string(killAt) + " of " + std::to_string(total) + ", " +
                         counted->operations[static_cast<std::size_t>(killAt - 1)]);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                try {
                    export_(Services::makeDefault(files(killAt), 1), newOptions);
                } catch (...) {
                    ::_exit(2);
                }
                ::_exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the export was not killed";

            if (!fs::exists(root())) {
                ASSERT_FALSE(canExchange) << "the root went missing";
                std::optional<fs::path> movedAside;
                for (const auto& name : leftovers()) {
                    if (name.starts_with(".ALM022.previous-")) {
                        movedAside = root().parent_path() / name;
                    }
                }
                ASSERT_TRUE(movedAside);
                EXPECT_EQ(treeBelow(*movedAside), previousTree);
                // An export that stops after its first bank has already put the previous one back.
                std::stop_source stop;
                EXPECT_THROW(export_(Services::makeDefault(files(0), 1), newOptions, stop.get_token(),
                                     [&](const ProgressUpdate&) { stop.request_stop(); }),
                             CancelledError);
                EXPECT_EQ(treeBelow(root()), previousTree);
            } else {
                const Tree found = treeBelow(root());
                EXPECT_TRUE(found == previousTree || found == newTree)
                    << "the root holds a tree of " << found.size() << " items";
            }

            export_(Services::makeDefault(files(0), 1), newOptions);
            EXPECT_EQ(treeBelow(root()), newTree);
            EXPECT_TRUE(leftovers().empty()) << *leftovers().begin();
            restorePreviousExport();
        }
    }
}

// Runs `run` in a child process killed at its `killAt`-th counted step; false when it was not killed.
bool killedAt(const std::function<void()>& run) {
    const pid_t child = ::fork();
    if (child == 0) {
        try {
            run();
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(0);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFSIGNALED(status) &&
           WTERMSIG(status) == SIGKILL;
}

// Applying settings to the export is killed at every step it counts (without exchange, from the sync). After
// each kill the root holds the export before whole or the applied one whole (or, between two renames, the one
// before moved aside whole); the next apply puts back what was moved aside, succeeds and leaves nothing
// beside.
TEST_F(StagedExportTests, AKillAtAnyStepOfAnApplyLeavesTheExportBeforeOrTheAppliedOneWhole) {
    const auto apply = [&](const std::shared_ptr<const FileManager>& files) {
        return Workflow(Services::makeDefault(files, 1)).applyMetadata(newOptions, root());
    };
    // One bank and its pool folder are enough for every kind of step, and keep the kills few.
    for (const char* other : {"Bank 2", "Bank 3", "Pool/Bank 02", "Pool/Bank 03"}) {
        fs::remove_all(root() / other);
    }
    // Leftovers of an update in place, killed before its rename, go with the apply that follows.
    writeBytes(root() / "Bank 1" / "1" / ".x.wav.tmp-999999-0-0", std::string_view());
    writeBytes(root() / ".keep", "kept");
    fs::remove_all(saved);
    fs::copy(root(), saved, fs::copy_options::recursive);
    const Tree before = treeBelow(root());

    const auto counted = std::make_shared<KillingFileManager>();
    EXPECT_EQ(apply(counted), 16);
    const Tree applied = treeBelow(root());
    ASSERT_NE(applied, before);
    EXPECT_FALSE(applied.contains("Bank 1/1/.x.wav.tmp-999999-0-0"));
    EXPECT_EQ(applied.at(".keep").bytes, (std::vector<std::uint8_t>{'k', 'e', 'p', 't'}));
    restorePreviousExport();
    ASSERT_GT(counted->firstAfterSync, 1);

    killAtEveryStep(
        "apply", [&](const std::shared_ptr<const FileManager>& files) { apply(files); }, *counted, before,
        applied, [&] { EXPECT_EQ(apply(std::make_shared<KillingFileManager>()), 16); });
}

// Writing changed banks is killed at every step it counts (without exchange, from the sync): only Bank 3 and
// its pool folder are written again (here with other settings, so they differ), the rest linked in. After
// each kill the root holds the export before whole or the written one whole (or, between two renames, the one
// before moved aside whole); the next write puts back what was moved aside, succeeds and leaves nothing.
TEST_F(StagedExportTests, AKillAtAnyStepOfWritingChangedBanksLeavesTheExportBeforeOrTheWrittenOneWhole) {
    const auto write = [&](const std::shared_ptr<const FileManager>& files) {
        return Workflow(Services::makeDefault(files, 1)).rewriteBanks(document, {3}, output, newOptions);
    };
    Tree written = previousTree;
    for (const auto& [relative, item] : newTree) {
        if (relative.starts_with("Bank 3") || relative.starts_with("Pool/Bank 03")) {
            written[relative] = item;
        }
    }
    ASSERT_NE(written, previousTree);

    const auto counted = std::make_shared<KillingFileManager>();
    EXPECT_EQ(write(counted).banksWritten, 1);
    ASSERT_EQ(treeBelow(root()), written);
    restorePreviousExport();
    ASSERT_GT(counted->firstAfterSync, 1);

    killAtEveryStep(
        "write", [&](const std::shared_ptr<const FileManager>& files) { write(files); }, *counted,
        previousTree, written, [&] { write(std::make_shared<KillingFileManager>()); });
}

// Changes are written only into the export the banks were read from: once another export has taken
// its place they are refused, and nothing is touched; into the export they were read from, or one
// they wrote themselves, they go.
TEST_F(StagedExportTests, ChangesAreRefusedOnceTheExportTheyWereReadFromWasReplaced) {
    const Workflow workflow(Services::makeDefault());
    const ExportSummary readFrom = export_(Services::makeDefault(), previousOptions);
    ASSERT_TRUE(readFrom.exportStamp);
    const ExportSummary replacing = export_(Services::makeDefault(), previousOptions);
    ASSERT_EQ(treeBelow(root()), previousTree);
    EXPECT_NE(replacing.exportStamp, readFrom.exportStamp);
    try {
        workflow.rewriteBanks(document, {3}, output, newOptions, {}, {}, {}, readFrom.exportStamp);
        ADD_FAILURE() << "the changes went into another export";
    } catch (const Error& error) {
        EXPECT_EQ(error.message(), "The export in " + root().string() +
                                                " was replaced since its banks were read; export the "
                                                "document again instead.");
    }
    EXPECT_EQ(treeBelow(root()), previousTree);
    EXPECT_TRUE(leftovers().empty());

    const ExportSummary first =
        workflow.rewriteBanks(document, {3}, output, newOptions, {}, {}, {}, replacing.exportStamp);
    ASSERT_TRUE(first.exportStamp);
    EXPECT_NE(first.exportStamp, replacing.exportStamp);
    const ExportSummary second =
        workflow.rewriteBanks(document, {2}, output, newOptions, {}, {}, {}, first.exportStamp);
    EXPECT_EQ(second.exportStamp, workflow.services().exporter.exportStamp(root()));
    Tree expected = previousTree;
    for (const auto& [relative, item] : newTree) {
        if (!relative.starts_with("Bank 1") && !relative.starts_with("Pool/Bank 01") && relative != "Pool") {
            expected[relative] = item;
        }
    }
    EXPECT_EQ(treeBelow(root()), expected);
}

// Holds the first export at its fifth sample until released.
class GatedPreparer final : public SamplePreparer {
public:
    explicit GatedPreparer(std::shared_ptr<const FileManager> files) : inner_(std::move(files)) {}

    SamplePreparationMode prepare(const SampleCandidate& sample, const fs::path& destination) const override {
        {
            std::unique_lock lock(mutex_);
            if (++calls_ == 5) {
                held_ = true;
                changed_.notify_all();
                changed_.wait(lock, [&] { return released_; });
            }
        }
        return inner_.prepare(sample, destination);
    }

    void waitUntilHeld() const {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return held_; });
    }
    void release() const {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    SampleConverter inner_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable int calls_ = 0;
    mutable bool held_ = false;
    mutable bool released_ = false;
};

// While one export runs, a second of the same root fails at once with a clear message, from this
// process or another, and touches nothing; the first then succeeds with its whole tree.
TEST_F(StagedExportTests, ASecondExportOfTheSameRootFailsAtOnceWhileTheFirstRuns) {
    Services gated = Services::makeDefault();
    const auto preparer = std::make_shared<GatedPreparer>(gated.fileManager);
    gated.exporter = BankExporter(gated.fileManager, preparer, BusyChunkWriter(gated.fileManager), 1);
    auto first = std::async(std::launch::async, [&] { return export_(gated, newOptions); });
    preparer->waitUntilHeld();
    const auto beside = leftovers();
    const std::string refused = "Another export into " + root().string() +
                                " is running; wait until it has finished, then export again.";

    auto second = std::async(std::launch::async, [&] {
        try {
            export_(Services::makeDefault(),
                    DeviceSettings(4, PlaybackRate::rate4, FilterType::notch, false, {}));
        } catch (const Error& error) {
            return error.message();
        }
        return std::string("it succeeded");
    });
    ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the second export waited";
    EXPECT_EQ(second.get(), refused);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        try {
            export_(Services::makeDefault(), previousOptions);
        } catch (const Error& error) {
            ::_exit(error.message() == refused ? 0 : 1);
        }
        ::_exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process was not refused";
    EXPECT_EQ(treeBelow(root()), previousTree);
    EXPECT_EQ(leftovers(), beside);

    preparer->release();
    EXPECT_EQ(first.get().banksWritten, 3);
    EXPECT_EQ(treeBelow(root()), newTree);
    EXPECT_TRUE(leftovers().empty());
}

// An export and an apply of one root keep each other out: while either runs, the other fails at once
// with a clear message and touches nothing, and the one running ends with its whole tree.
TEST_F(StagedExportTests, AnExportAndAnApplyOfOneRootKeepEachOtherOut) {
    const std::string busy =
        "Another export into " + root().string() + " is running; wait until it has finished, ";
    const auto failure = [](const std::function<void()>& run) {
        try {
            run();
        } catch (const Error& error) {
            return error.message();
        }
        return std::string("it succeeded");
    };
    const DeviceSettings applied(4, PlaybackRate::rate4, FilterType::notch, false, {});

    // The export held at its fifth sample.
    Services gated = Services::makeDefault();
    const auto preparer = std::make_shared<GatedPreparer>(gated.fileManager);
    gated.exporter = BankExporter(gated.fileManager, preparer, BusyChunkWriter(gated.fileManager), 1);
    auto exporting = std::async(std::launch::async, [&] { return export_(gated, newOptions); });
    preparer->waitUntilHeld();
    auto applying = std::async(std::launch::async, [&] {
        return failure([&] { Workflow(Services::makeDefault()).applyMetadata(applied, root()); });
    });
    ASSERT_EQ(applying.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the apply waited";
    EXPECT_EQ(applying.get(), busy + "then apply the settings again.");
    EXPECT_EQ(treeBelow(root()), previousTree);
    preparer->release();
    EXPECT_EQ(exporting.get().banksWritten, 3);
    EXPECT_EQ(treeBelow(root()), newTree);

    // The apply held at its fifth new file.
    const auto files = std::make_shared<FaultyFileManager>();
    std::mutex mutex;
    std::condition_variable changed;
    int created = 0;
    bool held = false;
    bool released = false;
    files->observe([&](const FileCall& call) {
        if (call.operation != FileOperation::createFile) {
            return;
        }
        std::unique_lock lock(mutex);
        if (++created == 5) {
            held = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        }
    });
    auto heldApply = std::async(std::launch::async, [&] {
        return Workflow(Services::makeDefault(files, 1)).applyMetadata(applied, root());
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return held; });
    }
    EXPECT_EQ(failure([&] { export_(Services::makeDefault(), previousOptions); }),
              busy + "then export again.");
    EXPECT_EQ(treeBelow(root()), newTree);
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    EXPECT_EQ(heldApply.get(), 48);
    const Tree after = treeBelow(root());
    EXPECT_NE(after, newTree);
    for (const auto& [path, item] : after) {
        if (path.ends_with(".wav")) {
            const auto payload = busyPayload(item.bytes);
            ASSERT_TRUE(payload) << path;
        }
    }
    EXPECT_TRUE(leftovers().empty());
}

// Mounted in a mount namespace of its own, so nothing outside the child ever sees it.
std::string exportOntoASmallTmpfs(const std::function<void()>& previous,
                                  const std::function<std::string()>& next, const fs::path& card) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return "skip";
    }
    fs::create_directories(card);
    if (::mount("tmpfs", card.c_str(), "tmpfs", 0, "size=8m") != 0) {
        return "skip";
    }
    previous();
    // Room for the previous export and half of one more.
    struct statvfs usage {};
    ::statvfs(card.c_str(), &usage);
    const auto used = (usage.f_blocks - usage.f_bfree) * usage.f_frsize;
    const std::string size = "size=" + std::to_string(used * 3 / 2);
    if (::mount("tmpfs", card.c_str(), "tmpfs", MS_REMOUNT, size.c_str()) != 0) {
        return "cannot shrink the tmpfs";
    }
    return next();
}

// The disk fills for real (a tmpfs with room for the export before and half of another): the
// message says the disk is full and the previous export is whole. Needs root to mount.
TEST_F(StagedExportTests, AFullDiskForRealSaysSoAndLeavesThePreviousExportWhole) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    }
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe[0]);
        std::string report;
        try {
            report = exportOntoASmallTmpfs([&] { export_(Services::makeDefault(), previousOptions); },
                                           [&]() -> std::string {
                                               const Tree before = treeBelow(root());
                                               std::string message = "it succeeded";
                                               try {
                                                   export_(Services::makeDefault(), newOptions);
                                               } catch (const Error& error) {
                                                   message = error.message();
                                               }
                                               if (message.find("the disk is full") == std::string::npos) {
                                                   return "the message was: " + message;
                                               }
                                               if (treeBelow(root()) != before || before != previousTree) {
                                                   return "the previous export is not whole";
                                               }
                                               return leftovers().empty()
                                                          ? "ok"
                                                          : "left beside the root: " + *leftovers().begin();
                                           },
                                           output);
        } catch (const std::exception& error) {
            report = error.what();
        }
        (void)!::write(pipe[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(pipe[1]);
    std::string report;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) {
        report.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe[0]);
    ::waitpid(child, nullptr, 0);
    if (report == "skip") {
        GTEST_SKIP() << "this machine does not let root mount a tmpfs in a namespace of its own";
    }
    EXPECT_EQ(report, "ok");
}

// Runs a program found on PATH, its output discarded; returns its exit status.
int runProgram(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The card is FAT32, which ignores letter case. An export of a library with "Hit 1.wav" and
// "hit 1.wav", copied into a FAT32 image with mtools (a clash would be skipped), holds every file
// of the export with its bytes when copied back out.
TEST(StagedExportFATTests, AnExportOfNamesThatDifferOnlyInCaseCopiesWholeOntoAFAT32Card) {
    TemporaryFolder folder;
    const fs::path library = folder / "Hits";
    writeAudioFile(library / "Hit 1.wav", {.frames = 64, .frequency = 200});
    writeAudioFile(library / "hit 1.wav", {.frames = 64, .frequency = 300});
    for (int i = 2; i <= 7; ++i) {
        writeAudioFile(library / ("hit " + std::to_string(i) + ".wav"),
                       {.frames = 64, .frequency = 100.0 * i});
    }
    const Workflow workflow(Services::makeDefault());
    const ExportSummary summary =
        workflow.generate(workflow.scan(library, GenerationMode::loops), 11, folder / "Out", DeviceSettings())
            .summary;

    // Sparse, so the 40 MiB FAT32 needs cost nothing.
    const std::string image = (folder / "card.img").string();
    writeBytes(image, std::string_view());
    fs::resize_file(image, 40 << 20);
    ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
    ASSERT_EQ(runProgram({"mformat", "-i", image, "-F", "::"}), 0)
        << "mformat failed (scripts/bootstrap installs mtools)";
    EXPECT_EQ(runProgram({"mcopy", "-i", image, "-s", "-D", "s", summary.rootFolder.string(), "::/"}), 0)
        << "a file clashed on the card";
    fs::create_directories(folder / "Back");
    ASSERT_EQ(runProgram({"mcopy", "-i", image, "-s", "::/ALM022", (folder / "Back").string()}), 0);
    EXPECT_TRUE(filesBelow(folder / "Back" / "ALM022") == filesBelow(summary.rootFolder));
    EXPECT_EQ(filesBelow(summary.rootFolder).size(), 99u * 17u);
}

} // namespace
} // namespace kelpforge::testing
