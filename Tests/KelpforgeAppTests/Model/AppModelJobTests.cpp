// SPDX-License-Identifier: GPL-3.0-or-later
#include "AppTestSupport.hpp"

#include "KelpforgeCore/Document/BankMappingStore.hpp"
#include "KelpforgeCore/ParallelFor.hpp"
#include "KelpforgeCore/Workflow.hpp"
#include "Platform/FileManager.hpp"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kelpforge::testing {
namespace {

namespace fs = std::filesystem;
using Kind = AppModel::RunState::Kind;
using ScanKind = AppModel::ScanState::Kind;

// Runs generations, imports, saves and scans through an AppModel over the real core and checks
// what the model shows or what lies on disk. Session carries the shared steps: it scans a folder,
// starts a job that a gate stops at its first sample, and lets it go again. While a job is held,
// the test thread can make requests and look at the model without racing the workers. Documents to
// import are made beside the model by a separate Workflow, and dialog answers are queued before
// the call that asks for them.
BankMappingDocument saveDocument(const Path& library, GenerationMode mode, const Path& file) {
    const Workflow workflow(Services::makeDefault());
    const BankMappingDocument document = workflow.makeDocument(workflow.scan(library, mode), 11);
    workflow.services().mappingStore.save(document, file);
    return document;
}

// One model over the real core, with the steps the cases are made of.
struct Session {
    // Comes first because the two references below are bound to objects it holds.
    ModelHarness harness;
    AppModel& model = *harness.model;
    FakeDialogs& dialogs = *harness.dialogs;

    // A failed ASSERT in this or another helper leaves the helper alone, not the test that called
    // it. A caller that must not go on has to check HasFatalFailure.
    void scan(const Path& folder) {
        model.setSourceFolder(folder);
        ASSERT_TRUE(waitUntil([&] { return scanEnded(model); }));
        ASSERT_EQ(model.scanState().kind(), ScanKind::ready);
    }

    // Starts a generation and holds it at its first sample.
    void startHeldGeneration() {
        // Set before the job starts, since a worker could otherwise be past the first sample by
        // the time it is asked to hold.
        harness.preparer->hold = true;
        model.generateBanks();
        ASSERT_TRUE(waitUntil([&] { return harness.preparer->gate.reached(); }));
        ASSERT_TRUE(model.isJobRunning());
    }

    void startHeldImport(const Path& file) {
        dialogs.jsonFileAnswers.push_back(file);
        harness.preparer->hold = true;
        model.importJSON();
        ASSERT_TRUE(waitUntil([&] { return harness.preparer->gate.reached(); }));
        ASSERT_TRUE(model.isJobRunning());
    }

    // A Loops generation from `library` into `out`, run to its end.
    void generateLoops(const Path& library, const Path& out) {
        // The mode goes in before the scan, because a scan reads the folder for one mode.
        model.setGenerationMode(GenerationMode::loops);
        model.setExportFolder(out);
        scan(library);
        model.generateBanks();
        ASSERT_TRUE(waitUntil([&] { return noJobRunning(model); }));
    }

    void release() {
        // The hold goes off before the gate opens, so samples prepared from then on find no
        // request to stop.
        harness.preparer->hold = false;
        harness.preparer->gate.open();
        ASSERT_TRUE(waitUntil([&] { return noJobRunning(model); }));
    }
};

// For each way the shown source could drift from the running job's, what the window shows as
// source and export root is what the finished job wrote, and nothing asked for meanwhile changes it.
TEST(AppModelJobTests, TheShownSourceAndExportRootAreWhatTheFinishedJobWrote) {
    TemporaryFolder temp;
    const Path kitA = temp / "KitA";
    const Path kitB = temp / "KitB";
    const Path target = temp / "Target";
    writeLoopLibrary(kitA, 8);
    writeLoopLibrary(kitB, 8);
    writeLoopLibrary(target, 8);
    fs::create_directory_symlink(target, temp / "Link");
    const Path documentA = temp / "kitA.json";
    // The document carries kitA as its source, so importing it moves the shown source there even
    // after a scan of kitB.
    saveDocument(kitA, GenerationMode::loops, documentA);

    struct Case {
        std::string name;
        std::function<void(Session&)> start;  // up to a held job
        std::function<void(Session&)> during; // while it is held
        // Kept apart from rootName because they differ for the link: the window shows the path as
        // chosen, Link, while the export goes under the folder it leads to, Target.
        Path shownSource;
        std::string rootName;
        std::string headline;
        // False after the import alone: the source shown is then kitA, while the only folder this
        // model has scanned is kitB.
        bool canGenerateAfter;
    };
    const std::vector<Case> cases{
        {"rescan during an export", [&](Session& s) { s.scan(kitA), s.startHeldGeneration(); },
         [&](Session& s) {
             // While the job is held these requests must change nothing. If the new source were
             // taken, the shown root would move from KitA to KitB although the job still writes to
             // KitA.
             s.model.setSourceFolder(kitB);
             s.model.scanSourceFolder();
             s.model.setGenerationMode(GenerationMode::stabs);
             s.model.generateBanks();
         },
         kitA, "KitA", "Random banks created", true},
        {"reset during an export", [&](Session& s) { s.scan(kitA), s.startHeldGeneration(); },
         [&](Session& s) {
             s.model.clearSourceFolder();
             s.model.resetLoadedSourceState();
             s.model.setExportFolder(temp / "Elsewhere");
             s.model.setMetadataBits(4);
         },
         kitA, "KitA", "Random banks created", true},
        {"symbolic-link source", [&](Session& s) { s.scan(temp / "Link"), s.startHeldGeneration(); },
         [&](Session&) {}, temp / "Link", "Target", "Random banks created", true},
        {"import after a same-mode scan of another folder",
         [&](Session& s) { s.scan(kitB), s.startHeldImport(documentA); },
         [&](Session& s) {
             // Neither a generation nor a second import may start or queue behind the held one. No
             // further dialog answer is waiting for it.
             s.model.generateBanks();
             s.model.importJSON();
         },
         kitA, "KitA", "Banks exported from kitA.json", false},
    };

    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Session session;
        AppModel& model = session.model;
        model.setGenerationMode(GenerationMode::loops);
        model.setExportFolder(temp / "Out");
        testCase.start(session);
        // The start step fails inside a lambda, so the test itself would go on and call for
        // changes with no held job behind them.
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        // Read while the job is held, then compared with the folder the finished job reports. For
        // the first case it is Out/KitA/ALM022.
        const auto shownRoot = model.expectedExportRoot();
        EXPECT_EQ(shownRoot, temp / "Out" / testCase.rootName / "ALM022");
        EXPECT_FALSE(model.canGenerate());
        testCase.during(session);
        EXPECT_EQ(model.sourceFolder(), testCase.shownSource);
        EXPECT_EQ(model.expectedExportRoot(), shownRoot);
        // Still the defaults, although the reset case asked for 4 metadata bits during the run.
        EXPECT_EQ(model.deviceSettings(), DeviceSettings());
        session.release();

        ASSERT_EQ(model.runState().kind(), Kind::finished) << *model.runState().message();
        const AppModel::CompletedExport& completed = *model.runState().completedExport();
        EXPECT_EQ(completed.summary.rootFolder, shownRoot);
        EXPECT_EQ(completed.statusHeadline, testCase.headline);
        EXPECT_EQ(model.sourceFolder(), testCase.shownSource);
        EXPECT_EQ(model.expectedExportRoot(), shownRoot);
        EXPECT_EQ(model.canGenerate(), testCase.canGenerateAfter);
        // The refused requests left nothing queued behind: the state stays as it is.
        const AppModel::RunState finished = model.runState();
        settle(model);
        EXPECT_EQ(model.runState(), finished);
        EXPECT_FALSE(fs::exists(temp / "Out" / "KitB"));
        EXPECT_FALSE(fs::exists(temp / "Elsewhere"));
        // The cases share one temporary folder and three of the four export under KitA, so the
        // next one must not find this export there.
        fs::remove_all(temp / "Out");
    }
}

// Importing a document without banks is refused before the earlier export is touched.
TEST(AppModelJobTests, AnEmptyDocumentIsRefusedAndTheEarlierExportStays) {
    TemporaryFolder temp;
    writeLoopLibrary(temp / "Kit", 8);
    Session session;
    AppModel& model = session.model;
    session.generateLoops(temp / "Kit", temp / "Out");
    ASSERT_EQ(model.runState().kind(), Kind::finished);
    const Path root = temp / "Out" / "Kit" / "ALM022";
    const auto earlier = filesBelow(root);
    ASSERT_FALSE(earlier.empty());

    const Workflow workflow(Services::makeDefault());
    // Source, mode and names are filled in and the list of banks is empty, so the missing banks
    // are what the refusal is about.
    const BankMappingDocument empty =
        workflow.services().mappingStore.document(temp / "Kit", GenerationMode::loops, BankNameScheme("Kit"),
                                                  generationTemplate(GenerationMode::loops), {});
    workflow.services().mappingStore.save(empty, temp / "empty.json");

    session.dialogs.jsonFileAnswers.push_back(temp / "empty.json");
    model.importJSON();
    // Checked without waiting: the refusal comes within importJSON itself, before a job is
    // started.
    EXPECT_FALSE(model.isJobRunning());
    EXPECT_EQ(model.runState(), AppModel::RunState::failed(
                                    "The mapping document empty.json holds no banks; nothing was exported."));
    EXPECT_EQ(model.sourceFolder(), temp / "Kit");
    EXPECT_EQ(filesBelow(root), earlier);
    // The refused import left the scan of Kit in place, so a generation can follow without a
    // rescan.
    EXPECT_TRUE(model.canGenerate());
}

// The settings of the moment go into an import, whatever the document was made with.
TEST(AppModelJobTests, AnImportWritesTheCurrentSettingsIntoEveryWAV) {
    TemporaryFolder temp;
    writeLoopLibrary(temp / "Kit", 8);
    saveDocument(temp / "Kit", GenerationMode::loops, temp / "kit.json");
    Session session;
    AppModel& model = session.model;
    // The saved document was made without any device settings being passed, so these values can
    // reach the WAVs only from the model.
    const DeviceSettings options(5, PlaybackRate::rate9, FilterType::notch, true, {3});
    model.setDeviceSettings(options);
    model.setExportFolder(temp / "Out");
    session.dialogs.jsonFileAnswers.push_back(temp / "kit.json");
    model.importJSON();
    ASSERT_TRUE(waitUntil([&] { return noJobRunning(model); }));
    ASSERT_EQ(model.runState().kind(), Kind::finished);

    const Path root = model.runState().completedExport()->summary.rootFolder;
    std::size_t wavs = 0;
    for (const auto& [relative, bytes] : filesBelow(root)) {
        if (platform::pathExtension(relative) != "wav") {
            continue;
        }
        ++wavs;
        auto rewritten = bytes;
        // Writing the same settings again leaves the bytes alone only if they are in the file
        // already. The channel number is taken from the file's own path, as it differs between
        // files.
        BusyChunkWriter::updateBusyChunk(rewritten, options, BusyChunkWriter::channelNumber(root / relative));
        EXPECT_EQ(rewritten, bytes) << relative;
    }
    // That makes 1584 files. Without the count, the loop would also pass on an export that holds
    // no WAV.
    EXPECT_EQ(wavs, 16u * 99u);
}

// A failed Export JSON of the earlier document during a run stays shown through the run's progress
// and its end, until the user's next action.
TEST(AppModelJobTests, AFailedExportJSONStaysShownUntilTheNextAction) {
    TemporaryFolder temp;
    writeLoopLibrary(temp / "Kit", 8);
    Session session;
    AppModel& model = session.model;
    session.generateLoops(temp / "Kit", temp / "Out");
    ASSERT_TRUE(model.currentDocument());

    session.startHeldGeneration();
    // The folder "missing" is never created, so the write fails while the generation is still
    // held.
    session.dialogs.saveAnswers.push_back(temp / "missing" / "kit.json");
    ASSERT_TRUE(saveJSON(model));
    ASSERT_TRUE(model.jsonSaveFailure());
    const std::string failure = *model.jsonSaveFailure();
    // The failure is kept beside the run state rather than in it, so the running job goes on being
    // shown as running.
    EXPECT_TRUE(model.runState().isRunning());

    session.release();
    EXPECT_EQ(model.runState().kind(), Kind::finished);
    EXPECT_EQ(model.jsonSaveFailure(), failure);

    // Changing a setting counts as the next action and clears the message; the end of the run
    // above did not.
    model.setMetadataBits(12);
    EXPECT_FALSE(model.jsonSaveFailure());
}

// Cancellation

TEST(AppModelJobTests, CancellingAConvertingExportEndsItPromptlyAsCancelled) {
    TemporaryFolder temp;
    writeConvertingLoopLibrary(temp / "Kit", 2);
    Session session;
    AppModel& model = session.model;
    model.setGenerationMode(GenerationMode::loops);
    model.setExportFolder(temp / "Out");
    session.scan(temp / "Kit");
    model.generateBanks();
    // Progress shows that the export is under way, so the cancellation meets a job at work and not
    // one still about to start.
    ASSERT_TRUE(waitUntil([&] { return model.runState().progress() != nullptr; }));

    model.cancelJob();
    // Cancelling is a request: the job counts as being cancelled until its workers have stopped,
    // and the flag drops with its end.
    EXPECT_TRUE(model.isCancellingJob());
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil([&] { return noJobRunning(model); }, 2000));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
    EXPECT_EQ(model.runState(), AppModel::RunState::cancelled("Export cancelled."));
    EXPECT_FALSE(model.isCancellingJob());
    // No generation finished before this one, so there is no earlier document to fall back on.
    EXPECT_FALSE(model.currentDocument());
    // Inputs are free again.
    EXPECT_TRUE(model.canGenerate());
    // An export folder asked for during a job is ignored, so its being taken here shows that the
    // job has let go of the inputs.
    model.setExportFolder(temp / "Other");
    EXPECT_EQ(model.exportFolder(), temp / "Other");
}

// Destroying the model mid-conversion (what closing the window does) stops the export at once,
// and nothing is written after.
TEST(AppModelJobTests, DestroyingTheModelDuringAConversionStopsTheExportWithinTwoSeconds) {
    TemporaryFolder temp;
    writeConvertingLoopLibrary(temp / "Kit", 2);
    // On the heap, so that the test can destroy the model at a chosen moment and time it.
    auto session = std::make_unique<Session>();
    session->model.setGenerationMode(GenerationMode::loops);
    session->model.setExportFolder(temp / "Out");
    session->scan(temp / "Kit");
    session->model.generateBanks();
    ASSERT_TRUE(waitUntil([&] { return session->model.runState().progress() != nullptr; }));

    const auto start = std::chrono::steady_clock::now();
    // The time measured includes whatever the destructor waits for, so a conversion that ran on to
    // its end would count against the limit.
    session.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    const auto written = filesBelow(temp / "Out");
    // Gives a worker that outlived the model time to write something, which the second listing
    // would then show.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(filesBelow(temp / "Out"), written);
}

// A rescan stops the scan it replaces instead of letting it run to its end.
TEST(AppModelJobTests, ASupersededScanIsCancelled) {
    TemporaryFolder temp;
    // More files than the scan has workers, each of which may be held at a file of its own.
    const auto workers = static_cast<int>(availableCores());
    writeDrumLibrary(temp / "Slow", workers + 3, 3);
    writeDrumLibrary(temp / "Quick", 1, 3);
    Session session;
    AppModel& model = session.model;
    // Set before the source folder, because setting the folder already starts the scan.
    session.harness.prober->heldFolder = temp / "Slow";
    model.setSourceFolder(temp / "Slow");
    ASSERT_TRUE(waitUntil([&] { return session.harness.prober->gate.reached(); }));

    // This scan gets to ready while the old one is still held, so a rescan does not have to wait
    // for the scan it replaces.
    session.scan(temp / "Quick");
    session.harness.prober->gate.open();
    // The old scan's workers must have ended before the files are counted, or a late probe could
    // be missed.
    EXPECT_TRUE(model.waitForBackgroundTasks(2000));
    // Held at the files its workers had taken, the old scan took no other once it was let go.
    int slowFilesSeen = 0;
    for (const auto& file : session.harness.prober->files()) {
        // Searching backwards from position 0 tests for a prefix, and the slash limits it to files
        // below Slow itself.
        slowFilesSeen += file.string().rfind((temp / "Slow").string() + "/", 0) == 0 ? 1 : 0;
    }
    EXPECT_GE(slowFilesSeen, 1);
    // With 8 cores, for example, up to 8 files may have been taken before the gate opened; a ninth
    // would mean that the old scan had gone on.
    EXPECT_LE(slowFilesSeen, workers);
    // The old scan ended last, and its end must not replace the newer report.
    EXPECT_EQ(model.scanState().report()->sourceFolder, temp / "Quick");
}

} // namespace
} // namespace kelpforge::testing
