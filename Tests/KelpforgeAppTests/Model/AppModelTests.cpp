// SPDX-License-Identifier: GPL-3.0-or-later
#include "AppTestSupport.hpp"
#include "DrumFixtures.hpp"

#include "KelpforgeCore/Document/BankMappingStore.hpp"
#include "Platform/FileManager.hpp"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace kelpforge::testing {
namespace {

using Kind = AppModel::RunState::Kind;
using ScanKind = AppModel::ScanState::Kind;

// Counts `changed()` and keeps every run state that differs from the one before it.
class Observer {
public:
    // Seeds `last_` with the state at construction, so `runStates` gets its first entry when the
    // run state first differs from that one. An observer made while the model is idle therefore
    // records nothing until a job changes the state.
    explicit Observer(AppModel& model) : model_(model), last_(model.runState()) {
        // The lambda captures `this` and the connection names no receiver object, so its lifetime
        // is tied to the sender rather than to the observer. That is why the handle is kept and
        // the destructor disconnects it.
        connection_ = QObject::connect(&model, &AppModel::changed, [this] {
            ++changes;
            if (!(model_.runState() == last_)) {
                last_ = model_.runState();
                runStates.push_back(last_);
            }
        });
    }
    // Tests create observers in inner scopes while the model lives on. Without this, the next
    // `changed()` after such a scope would run the lambda on a destroyed observer.
    ~Observer() { QObject::disconnect(connection_); }
    // A copy would hold the same connection handle while the lambda still pointed at the first
    // object, and destroying the copy would cut the first one off from the signal.
    Observer(const Observer&) = delete;
    Observer& operator=(const Observer&) = delete;

    // Counts each signal, including one that leaves the observed values as they were. Tests use
    // zero to show that a refused call did not even reach an assignment.
    int changes = 0;
    // Drops only neighbouring repeats, so a state that comes back after a different one is listed
    // again. The order is the order in which the model signalled.
    std::vector<AppModel::RunState> runStates;

private:
    AppModel& model_;
    AppModel::RunState last_;
    QMetaObject::Connection connection_;
};

// Gives assertions something to print whether or not the current run state carries a message,
// because `message()` may return null.
std::string runMessage(const AppModel& model) {
    const std::string* message = model.runState().message();
    return message ? *message : std::string("<no message>");
}

// Scans `library` and saves a document of `banks` banks of it as `file`.
BankMappingDocument saveDocument(const Path& library, GenerationMode mode, std::int64_t banks,
                                 const Path& file) {
    const auto files = platform::FileManager::system();
    // Scans with a prober of its own instead of the harness's. Tests can thus prepare documents
    // without adding to the threads recorded by `harness.prober` or stopping at its gate.
    const SampleScanner scanner(std::make_shared<HeaderProber>(), AudioCompatibilityEvaluator{}, files);
    const ScanReport report = scanner.scan(library, mode);
    // The names come from the folder name, so a library in `Kit` leads to a manifest called
    // `Kit001.json`, which the Export JSON test relies on.
    const BankNameScheme naming(report.sourceFolder.filename().string());
    const auto recipes =
        BankGenerator{}.makeRecipes(report.buckets, mode, generationTemplate(mode), banks, naming, 7);
    const BankMappingStore store(files);
    const auto document =
        store.document(report.sourceFolder, mode, naming, generationTemplate(mode), recipes);
    store.save(document, file);
    // Returns the document as read back from disk, not the one built above. Tests can then compare
    // it directly with what the model holds after importing the same file.
    return store.importDocument(file);
}

// Gives each test a fresh temporary folder and model. The helpers use `ASSERT_` macros, which on
// failure leave only the helper: the calling test goes on, so later checks may fail as a
// consequence of the first.
class AppModelTests : public ::testing::Test {
protected:
    // Declared before `harness` because members are destroyed in reverse order: the model goes
    // away first, while the folder its tasks may be reading still exists.
    TemporaryFolder temp;
    ModelHarness harness;
    // This and `dialogs` refer to objects owned by `harness`, so `harness` must be declared above
    // them. A test that resets `harness.model` must not use `model` afterwards.
    AppModel& model = *harness.model;
    FakeDialogs& dialogs = *harness.dialogs;

    // Sets the source and waits for its scan.
    void scan(const Path& folder) {
        // Returns at once with the scan under way. The wait ends on failure as well as on success,
        // so callers check `scanState()` themselves when the outcome matters.
        model.setSourceFolder(folder);
        ASSERT_TRUE(waitUntil([&] { return scanEnded(model); }));
    }

    // Imports `file` into `exportFolder` and waits for the export.
    void importInto(const Path& file, const Path& exportFolder) {
        // Must come before the import: with no export folder set, `importJSON()` opens a folder
        // dialog, and with no answer queued for it the import would be abandoned.
        model.setExportFolder(exportFolder);
        // The fake dialogs take their answers from queues, so each import needs its own entry. An
        // empty queue acts as a cancelled dialog.
        dialogs.jsonFileAnswers.push_back(file);
        model.importJSON();
        ASSERT_TRUE(waitUntil([&] { return jobHasOutcome(model); }));
        ASSERT_EQ(model.runState().kind(), Kind::finished) << runMessage(model);
    }
};

// State and source folder

TEST_F(AppModelTests, AFreshModelStartsFromTheFixedDefaults) {
    EXPECT_FALSE(model.sourceFolder());
    EXPECT_FALSE(model.exportFolder());
    EXPECT_EQ(model.generationMode(), GenerationMode::drums);
    EXPECT_EQ(model.deviceSettings().bits, 16);
    EXPECT_EQ(model.deviceSettings().rate, PlaybackRate::rate44);
    EXPECT_EQ(model.deviceSettings().filterType, FilterType::off);
    EXPECT_FALSE(model.deviceSettings().cvAssignmentsEnabled);
    EXPECT_TRUE(model.deviceSettings().cvAssignedChannels.empty());
    EXPECT_EQ(model.scanState().kind(), ScanKind::idle);
    EXPECT_EQ(model.runState(), AppModel::RunState::idle());
    EXPECT_FALSE(model.currentDocument());
    EXPECT_FALSE(model.lastJSONPath());
    EXPECT_FALSE(model.isUpdatingExistingBank());
    EXPECT_FALSE(model.canGenerate());
    EXPECT_FALSE(model.canClearSource());
    EXPECT_FALSE(model.canApplyExistingBankMetadata());
    EXPECT_FALSE(model.expectedExportRoot());
}

// Checks the state twice: straight after `setSourceFolder()`, where the scan has been announced
// but not delivered, and again after the event loop has brought in the report.
TEST_F(AppModelTests, SettingASourceFolderScansItInTheBackgroundUntilReady) {
    const Path kit = temp / "Kit";
    // The two numbers are the kick and the percussion files written, as the role counts further
    // down confirm: 1 and 3.
    writeDrumLibrary(kit, 1, 3);
    writeBytes(kit / "notes.txt", "not audio");

    Observer observer(model);
    model.setSourceFolder(kit);
    EXPECT_EQ(model.sourceFolder(), kit);
    EXPECT_EQ(model.scanState().kind(), ScanKind::scanning);
    EXPECT_EQ(model.runState(), AppModel::RunState::idle());
    EXPECT_EQ(observer.changes, 5); // sourceFolder, then the four assignments of the scan's start
    EXPECT_TRUE(model.canClearSource());

    ASSERT_TRUE(waitUntil([&] { return scanEnded(model); }));
    const ScanReport* report = model.scanState().report();
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->sourceFolder, kit);
    EXPECT_EQ(report->mode, GenerationMode::drums);
    EXPECT_EQ(report->countsByRole().at(ChannelRole::kick), 1);
    EXPECT_EQ(report->countsByRole().at(ChannelRole::perc), 3);
    ASSERT_EQ(report->ignoredFiles.size(), 1u);
    // Ignored files are listed relative to the source folder, not by their full path.
    EXPECT_EQ(report->ignoredFiles[0].path, "notes.txt");

    EXPECT_FALSE(model.canGenerate()); // no export folder yet
    EXPECT_FALSE(model.expectedExportRoot());
    model.setExportFolder(temp / "Out");
    EXPECT_TRUE(model.canGenerate());
    // The root is built from the export folder, the name of the source folder and `ALM022`. It
    // needs both folders, which is why it was empty before the export folder was set.
    EXPECT_EQ(model.expectedExportRoot(), temp / "Out" / "Kit" / "ALM022");

    // Comes first so that the next check means something: with no recorded threads at all, "did
    // not run on the event loop thread" would hold trivially.
    EXPECT_FALSE(harness.prober->threads.threads().empty());
    EXPECT_FALSE(harness.prober->threads.ranOn(eventLoopThread()));
}

// The source stays selected after a failed scan. Choosing the same path again must therefore not
// be treated as a no-op, or a folder that appears later could not be scanned by choosing it again.
TEST_F(AppModelTests, AScanThatCannotReadTheFolderFailsWithItsMessageAndKeepsTheSource) {
    const Path missing = temp / "Missing";
    scan(missing);
    ASSERT_NE(model.scanState().failureMessage(), nullptr);
    EXPECT_EQ(*model.scanState().failureMessage(), "Unable to read " + missing.string() + ".");
    EXPECT_EQ(model.sourceFolder(), missing);

    // Choosing it again after it appears scans anew.
    writeDrumLibrary(missing, 1, 3);
    scan(missing);
    EXPECT_EQ(model.scanState().kind(), ScanKind::ready);
}

TEST_F(AppModelTests, AFolderNamedALM022InAnyCaseIsNotScanned) {
    const Path kit = temp / "Kit";
    writeDrumLibrary(kit, 1, 3);
    model.setExportFolder(temp / "Out");

    for (const std::string name : {"ALM022", "alm022", "Alm022"}) {
        SCOPED_TRACE(name);
        // Returns to a ready scan at the start of each pass. The idle state expected below is then
        // a real reset caused by the `ALM022` folder and not what the model held anyway.
        scan(kit);
        ASSERT_TRUE(model.canGenerate());
        // Taken after the ordinary scan, so any further thread recorded by the prober would show
        // that the `ALM022` folder was probed after all.
        const auto scansBefore = harness.prober->threads.threads().size();

        const Path existing = temp / name;
        std::filesystem::create_directories(existing);
        model.setSourceFolder(existing);
        // Lets background work and posted results come in before the checks, so a scan started by
        // mistake would have had time to show itself.
        settle(model);
        EXPECT_EQ(model.sourceFolder(), existing);
        EXPECT_EQ(model.scanState().kind(), ScanKind::idle);
        EXPECT_EQ(model.runState(), AppModel::RunState::idle());
        EXPECT_TRUE(model.isUpdatingExistingBank());
        EXPECT_FALSE(model.canGenerate());
        EXPECT_TRUE(model.canApplyExistingBankMetadata());
        // For such a source the root is the folder itself. The export folder `Out` set above plays
        // no part, unlike in the ordinary case at the end of the test.
        EXPECT_EQ(model.expectedExportRoot(), existing);
        EXPECT_EQ(harness.prober->threads.threads().size(), scansBefore);
    }

    // Only the whole name counts: "ALM022 old" is an ordinary source.
    const Path similar = temp / "ALM022 old";
    writeDrumLibrary(similar, 1, 3);
    scan(similar);
    EXPECT_FALSE(model.isUpdatingExistingBank());
    EXPECT_EQ(model.scanState().kind(), ScanKind::ready);
    EXPECT_EQ(model.expectedExportRoot(), temp / "Out" / "ALM022 old" / "ALM022");
}

// Being an existing bank is decided by the folder name alone, while applying metadata also needs
// the folder to be on disk. This path is never created, so the two answers differ.
TEST_F(AppModelTests, ApplyNeedsSomethingAtTheALM022Path) {
    model.setSourceFolder(temp / "Gone" / "ALM022");
    EXPECT_TRUE(model.isUpdatingExistingBank());
    EXPECT_FALSE(model.canApplyExistingBankMetadata());
}

// Mode

TEST_F(AppModelTests, ChangingTheModeRescansANormalSourceForTheNewMode) {
    const Path library = temp / "Library";
    writeDrumLibrary(library, 1, 3);
    // Written into the same folder as the drum files so that the second scan has both kinds to
    // count: 8 loops, 1 kick and 3 percussion files make the 12 expected below.
    writeLoopLibrary(library, 8);
    model.setExportFolder(temp / "Out");
    scan(library);
    ASSERT_TRUE(model.canGenerate());

    {
        // Setting the mode already in force must not signal or rescan; the ready report stays
        // usable.
        Observer observer(model);
        model.setGenerationMode(GenerationMode::drums);
        EXPECT_EQ(observer.changes, 0);
        EXPECT_EQ(model.scanState().kind(), ScanKind::ready);
    }

    model.setGenerationMode(GenerationMode::loops);
    EXPECT_EQ(model.generationMode(), GenerationMode::loops);
    EXPECT_EQ(model.scanState().kind(), ScanKind::scanning);
    // Generation is off from the moment the mode changes, since the drums report no longer fits
    // the selected mode and the loops report has yet to arrive.
    EXPECT_FALSE(model.canGenerate());
    ASSERT_TRUE(waitUntil([&] { return scanEnded(model); }));
    ASSERT_NE(model.scanState().report(), nullptr);
    EXPECT_EQ(model.scanState().report()->mode, GenerationMode::loops);
    // Loops mode takes every file: 8 top-level loops and the 4 drum files.
    EXPECT_EQ(model.scanState().report()->countsByRole().at(ChannelRole::loop), 12);
    EXPECT_TRUE(model.canGenerate());
}

TEST_F(AppModelTests, ChangingTheModeWithAnALM022SourceResetsWithoutScanning) {
    const Path existing = temp / "ALM022";
    // Puts a WAV into the folder, so a scan started by the mode change would have something to
    // probe and would leave a thread in the prober's record.
    writeSample(existing / "Bank 1" / "1" / "a.wav");
    model.setSourceFolder(existing);
    model.setGenerationMode(GenerationMode::stabs);
    settle(model);
    EXPECT_EQ(model.generationMode(), GenerationMode::stabs);
    EXPECT_EQ(model.scanState().kind(), ScanKind::idle);
    EXPECT_EQ(model.runState(), AppModel::RunState::idle());
    EXPECT_TRUE(harness.prober->threads.threads().empty());
}

// Metadata settings

TEST_F(AppModelTests, MetadataSettersClampBitsAndIgnoreCVChannelsOutsideOneToEight) {
    struct Case {
        std::int64_t channel;
        bool enabled;
        std::set<std::int64_t> expected;
    };
    // The rows run in order on one model, so each expected set builds on the row before: adding 1
    // and then 8 gives {1, 8}, and removing 1 leaves {8}. The last set is still expected after the
    // later setters, so reordering rows changes those checks too.
    const std::vector<Case> cases = {
        {0, true, {}},     {9, true, {}},   {1, true, {1}},  {8, true, {1, 8}},
        {8, true, {1, 8}}, {1, false, {8}}, {3, false, {8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channel);
        Observer observer(model);
        model.setCVChannel(c.channel, c.enabled);
        EXPECT_EQ(model.deviceSettings().cvAssignedChannels, c.expected);
        // Outside 1...8 nothing happens; inside, even a no-op is an assignment.
        EXPECT_EQ(observer.changes, c.channel >= 1 && c.channel <= 8 ? 1 : 0);
    }

    // Bits are held to 1 through 16 instead of being rejected: 0 and -5 become 1, 17 becomes 16,
    // and values inside the range pass unchanged.
    for (const auto& [given, stored] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {0, 1}, {1, 1}, {12, 12}, {16, 16}, {17, 16}, {-5, 1}}) {
        model.setMetadataBits(given);
        EXPECT_EQ(model.deviceSettings().bits, stored) << given;
    }

    model.setCVAssignmentsEnabled(true);
    model.setMetadataRate(PlaybackRate::rate22);
    model.setMetadataFilterType(FilterType::notch);
    // Switching assignments off changes the flag alone. Channel 8 stays assigned, so switching
    // them on again would bring back the earlier choice.
    model.setCVAssignmentsEnabled(false);
    EXPECT_EQ(model.deviceSettings().rate, PlaybackRate::rate22);
    EXPECT_EQ(model.deviceSettings().filterType, FilterType::notch);
    EXPECT_FALSE(model.deviceSettings().cvAssignmentsEnabled);
    EXPECT_EQ(model.deviceSettings().cvAssignedChannels, (std::set<std::int64_t>{8}));

    // Setting the whole struct at once goes through the same limits as the single setters: 40 bits
    // become 16, and {0, 2, 9} is reduced to {2}, which also replaces the channel 8 left from
    // above.
    DeviceSettings wild;
    wild.bits = 40;
    wild.cvAssignedChannels = {0, 2, 9};
    model.setDeviceSettings(wild);
    EXPECT_EQ(model.deviceSettings().bits, 16);
    EXPECT_EQ(model.deviceSettings().cvAssignedChannels, (std::set<std::int64_t>{2}));
}

// Stale scans

TEST_F(AppModelTests, AHeldBackScanIsDroppedOnceANewerScanOrAResetHasReplacedIt) {
    const Path a = temp / "A";
    const Path b = temp / "B";
    writeDrumLibrary(a, 1, 3);
    writeDrumLibrary(b, 2, 4);
    // Makes the prober stop at its gate when it works on this folder while other folders go
    // through, which fixes the order in which the two scans finish.
    harness.prober->heldFolder = a;

    model.setSourceFolder(a);
    // Without this wait the scan of `a` might not have begun when `b` is chosen, and the test
    // would not cover a scan overtaken halfway.
    ASSERT_TRUE(waitUntil([&] { return harness.prober->gate.reached(); }));

    // A newer scan publishes; A's late report does not replace it.
    scan(b);
    ASSERT_NE(model.scanState().report(), nullptr);
    EXPECT_EQ(model.scanState().report()->sourceFolder, b);
    // Created after the report for `b` is in place, so any signal it counts comes from the late
    // scan of `a`. Zero means the old report is dropped silently, not applied and then corrected.
    Observer observer(model);
    harness.prober->gate.open();
    settle(model);
    EXPECT_EQ(observer.changes, 0);
    ASSERT_NE(model.scanState().report(), nullptr);
    EXPECT_EQ(model.scanState().report()->sourceFolder, b);
}

// The same race without a second scan: the result that arrives late must be recognised as outdated
// even though no newer scan has taken its place.
TEST_F(AppModelTests, AHeldBackScanIsDroppedAfterTheSourceWasCleared) {
    const Path a = temp / "A";
    writeDrumLibrary(a, 1, 3);
    harness.prober->heldFolder = a;

    model.setSourceFolder(a);
    ASSERT_TRUE(waitUntil([&] { return harness.prober->gate.reached(); }));
    model.clearSourceFolder();
    // Clearing the source and resetting what was loaded are separate calls. After an import,
    // clearing alone leaves the document in place, as a later test shows.
    model.resetLoadedSourceState();
    EXPECT_FALSE(model.sourceFolder());
    harness.prober->gate.open();
    settle(model);
    EXPECT_EQ(model.scanState().kind(), ScanKind::idle);
}

// A late report is still accepted here because no newer scan or reset has replaced it. What keeps
// generation off is the comparison of the report's mode with the selected one, so that check must
// not be dropped in favour of a plain "report is ready".
TEST_F(AppModelTests, AReportOfAnotherModeThanTheSelectedOneNeverEnablesGeneration) {
    // A drums scan is still running when a Loops document is imported: the import takes over
    // mode and source without scanning, and the drums report lands afterwards.
    const Path drums = temp / "Drums";
    const Path loops = temp / "Loops";
    writeDrumLibrary(drums, 1, 3);
    writeLoopLibrary(loops, 8);
    const Path file = temp / "loops.json";
    saveDocument(loops, GenerationMode::loops, 2, file);
    harness.prober->heldFolder = drums;

    model.setSourceFolder(drums);
    ASSERT_TRUE(waitUntil([&] { return harness.prober->gate.reached(); }));
    // The import runs to its end while the drums scan is still held at the gate, so an export does
    // not wait for an unrelated scan.
    importInto(file, temp / "Out");
    EXPECT_EQ(model.generationMode(), GenerationMode::loops);
    EXPECT_EQ(model.scanState().kind(), ScanKind::scanning);

    harness.prober->gate.open();
    settle(model);
    ASSERT_NE(model.scanState().report(), nullptr);
    EXPECT_EQ(model.scanState().report()->mode, GenerationMode::drums);
    EXPECT_FALSE(model.canGenerate());

    // Calls the action as well as asking `canGenerate()`, so the refusal is shown to sit in the
    // model and not merely in what a window enables. The run state keeps the import's finished
    // result.
    Observer observer(model);
    model.generateBanks();
    EXPECT_EQ(observer.changes, 0);
    EXPECT_EQ(model.runState().kind(), Kind::finished);
}

// Covers the gap between a worker posting its result and the event loop delivering it. The scan
// state below still says scanning because nothing has processed events since the worker ended.
TEST_F(AppModelTests, AResultStillQueuedWhenTheModelGoesAwayIsDropped) {
    const Path kit = temp / "Kit";
    writeDrumLibrary(kit, 1, 3);
    model.setSourceFolder(kit);
    // Waits for the workers without delivering their results; using `waitUntil` here would apply
    // the report and close the gap under test.
    model.waitForBackgroundTasks();
    ASSERT_EQ(model.scanState().kind(), ScanKind::scanning); // the report is posted, not yet applied
    // Leaves the fixture's `model` reference dangling, so nothing below may use it.
    harness.model.reset();
    // Delivering it now would touch freed memory, which the sanitizers report.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

// Generation

TEST_F(AppModelTests, GenerationRunsThroughEveryProgressUpdateAndFinishesWithTheDocument) {
    const Path kit = temp / "Kit";
    const Path out = temp / "Out";
    writeDrumLibrary(kit, 2, 4);
    scan(kit);
    model.setExportFolder(out);
    model.setMetadataBits(12);

    // Collects one seed per run. The second run writes over the first one's export in the same
    // folder, and the two seeds must differ at the end.
    std::vector<std::uint64_t> seeds;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        // A new observer for each pass starts from that pass's state. In the second pass this is
        // the finished state of the first, so `running` is again the first entry recorded.
        Observer observer(model);
        model.generateBanks();
        // The state turns to running before `generateBanks()` returns, so in the second pass a
        // finished state seen after the wait cannot be left over from the first.
        EXPECT_EQ(model.runState(), AppModel::RunState::running());
        ASSERT_TRUE(waitUntil([&] { return jobHasOutcome(model); }));
        ASSERT_EQ(model.runState().kind(), Kind::finished) << runMessage(model);

        const AppModel::CompletedExport& completed = *model.runState().completedExport();
        EXPECT_EQ(completed.statusHeadline, "Random banks created");
        ASSERT_TRUE(model.currentDocument());
        EXPECT_EQ(*model.currentDocument(), completed.document);
        const BankMappingDocument& document = completed.document;
        EXPECT_EQ(document.version, 2);
        EXPECT_EQ(document.sourceFolder, kit);
        EXPECT_EQ(document.generationMode, GenerationMode::drums);
        EXPECT_EQ(document.naming, BankNameScheme("Kit"));
        EXPECT_EQ(document.generationTemplate, GenerationTemplate::drums());
        ASSERT_EQ(document.recipes.size(), 99u);
        const std::uint64_t seed = document.recipes.front().seed;
        EXPECT_NE(seed, 0u);
        // One run uses one seed for its 99 recipes. This is what lets `completed.seed()` below
        // give a single value for the whole export.
        EXPECT_TRUE(std::all_of(document.recipes.begin(), document.recipes.end(),
                                [&](const BankRecipe& recipe) { return recipe.seed == seed; }));
        seeds.push_back(seed);

        EXPECT_EQ(completed.summary.rootFolder, out / "Kit" / "ALM022");
        EXPECT_EQ(model.expectedExportRoot(), completed.summary.rootFolder);
        EXPECT_EQ(completed.summary.banksWritten, 99);
        EXPECT_TRUE(std::filesystem::exists(out / "Kit" / "ALM022" / "Bank 99" / "8"));
        EXPECT_FALSE(model.lastJSONPath());
        EXPECT_EQ(completed.seed(), seed);
        // Recounts the export from disk so that the totals in the result are checked against the
        // files themselves. 99 banks at 17 files each make 1683 files.
        const auto files = filesBelow(completed.summary.rootFolder);
        std::uintmax_t bytes = 0;
        for (const auto& [name, content] : files) {
            bytes += content.size();
        }
        EXPECT_EQ(completed.totals, (ExportTotals{static_cast<std::int64_t>(files.size()), bytes}));
        EXPECT_EQ(files.size(), 99u * 17u);

        // running without an update, one state per bank in order, writing to disk, putting in place,
        // then finished.
        ASSERT_EQ(observer.runStates.size(), 103u);
        EXPECT_EQ(observer.runStates.front(), AppModel::RunState::running());
        // Index 0 holds the running state without progress, so bank n sits at index n while its
        // recipe is at n - 1. The count of 103 is 1 + 99 + 2 + 1.
        for (std::size_t bank = 1; bank <= 99; ++bank) {
            const ProgressUpdate* update = observer.runStates[bank].progress();
            ASSERT_NE(update, nullptr) << bank;
            EXPECT_EQ(*update, (ProgressUpdate{static_cast<std::int64_t>(bank), 99,
                                               document.recipes[bank - 1].shortName}));
        }
        EXPECT_EQ(observer.runStates.back(), model.runState());
    }
    EXPECT_NE(seeds[0], seeds[1]);

    EXPECT_FALSE(harness.preparer->threads.threads().empty());
    EXPECT_FALSE(harness.preparer->threads.ranOn(eventLoopThread()));
    EXPECT_FALSE(harness.metadataFiles->threads.threads().empty());
    EXPECT_FALSE(harness.metadataFiles->threads.ranOn(eventLoopThread()));
}

// An ALM022 holding the user's files: generating and importing ask first; kept, nothing runs and
// nothing is touched; replaced, the export is written.
TEST_F(AppModelTests, AnExportOverFilesKelpforgeDidNotWriteAsksAndKeepsThemUnlessReplaced) {
    const Path kit = temp / "Kit";
    const Path out = temp / "Out";
    const Path root = out / "Kit" / "ALM022";
    writeDrumLibrary(kit, 2, 4);
    const Path file = temp / "banks.json";
    // Saves three banks, so that `Bank 3` exists after either way of starting: the import writes 3
    // banks and the generation 99.
    saveDocument(kit, GenerationMode::drums, 3, file);
    scan(kit);
    model.setExportFolder(out);
    const QString found =
        QString::fromStdString("ALM022 holds 1 file Kelpforge did not write: notes.txt. The "
                               "export would replace " +
                               root.string() + " whole; nothing was changed.");

    // Holds both ways to start an export as callables, so the same question, refusal and
    // replacement are checked for each. The import queues its file on every call because a call
    // uses up the answer.
    const std::vector<std::pair<const char*, std::function<void()>>> starts{
        {"generate", [&] { model.generateBanks(); }},
        {"import",
         [&] {
             dialogs.jsonFileAnswers.push_back(file);
             model.importJSON();
         }},
    };
    for (const auto& [name, start] : starts) {
        SCOPED_TRACE(name);
        // The pass before has left a complete export here. It is removed and only `notes.txt` put
        // back, so the message again counts exactly one foreign file.
        std::filesystem::remove_all(out);
        writeBytes(root / "notes.txt", "mine");
        dialogs.replaceForeignQuestions.clear();
        // No answer is queued for this first call, and the fake then declines to replace. The file
        // must survive with its content.
        start();
        EXPECT_EQ(dialogs.replaceForeignQuestions, std::vector<QString>{found});
        EXPECT_NE(model.runState().kind(), Kind::running);
        EXPECT_EQ(readText(root / "notes.txt"), "mine");

        dialogs.replaceForeignAnswers.push_back(true);
        start();
        ASSERT_TRUE(waitUntil([&] { return jobHasOutcome(model); }));
        ASSERT_EQ(model.runState().kind(), Kind::finished) << runMessage(model);
        EXPECT_FALSE(std::filesystem::exists(root / "notes.txt"));
        EXPECT_TRUE(std::filesystem::is_directory(root / "Bank 3"));
        // Two questions in this pass, one refused and one accepted. The answer is not remembered
        // from one export to the next.
        EXPECT_EQ(dialogs.replaceForeignQuestions.size(), 2U);
    }
}

TEST_F(AppModelTests, GenerateDoesNothingWithoutAReadyReportOrAnExportFolder) {
    const Path kit = temp / "Kit";
    writeDrumLibrary(kit, 1, 3);
    // Each refusal must be silent: no signal and no failed state, so calling generate too early
    // leaves nothing for the user to clear.
    const auto refused = [&](const char* situation) {
        SCOPED_TRACE(situation);
        Observer observer(model);
        model.generateBanks();
        EXPECT_EQ(observer.changes, 0);
        EXPECT_EQ(model.runState(), AppModel::RunState::idle());
    };

    // The export folder is set first so that the next three cases lack nothing but a ready report.
    // The last case turns this round, with a ready report and no folder.
    model.setExportFolder(temp / "Out");
    refused("idle");
    harness.prober->heldFolder = kit;
    model.setSourceFolder(kit);
    refused("scanning");
    harness.prober->gate.open();
    settle(model);
    scan(temp / "Missing");
    refused("failed");
    scan(kit);
    model.setExportFolder(std::nullopt);
    refused("no export folder");
    // The refused calls must not create the export folder either, although it was selected during
    // three of them.
    EXPECT_FALSE(std::filesystem::exists(temp / "Out"));
}

// Having a ready report and an export folder is enough to start a generation; the shortage of
// samples is found by the job itself. It therefore passes through running before it fails, and
// must fail before creating anything on disk.
TEST_F(AppModelTests, AGenerationThatCannotFillTheTemplateFailsAndKeepsTheEarlierDocument) {
    const Path thin = temp / "Thin";
    writeDrumLibrary(thin, 1, 2);
    scan(thin);
    model.setExportFolder(temp / "Elsewhere");
    const auto earlier = model.currentDocument();

    model.generateBanks();
    EXPECT_EQ(model.runState(), AppModel::RunState::running());
    ASSERT_TRUE(waitUntil([&] { return jobHasOutcome(model); }));
    EXPECT_EQ(model.runState(),
              AppModel::RunState::failed("At least 3 percussion samples are required for channels 6-8, "
                                         "but only 2 usable files were found."));
    EXPECT_EQ(model.currentDocument(), earlier);
    EXPECT_FALSE(std::filesystem::exists(temp / "Elsewhere"));
}

// Import

TEST_F(AppModelTests, ImportReExportsTheStoredBanksIntoTheExportFolderWithoutScanning) {
    const Path kit = temp / "Kit";
    writeLoopLibrary(kit, 8);
    const Path file = temp / "saved.json";
    const BankMappingDocument document = saveDocument(kit, GenerationMode::loops, 3, file);
    const Path out = temp / "Out";
    model.setExportFolder(out);
    model.setMetadataBits(8);

    // With the export folder already set, the file choice is the only dialog this import needs,
    // which the empty list of folder titles confirms.
    dialogs.jsonFileAnswers.push_back(file);
    Observer observer(model);
    model.importJSON();
    EXPECT_EQ(dialogs.jsonFileTitles, std::vector<QString>{"Import bank mapping JSON"});
    EXPECT_TRUE(dialogs.folderTitles.empty());
    EXPECT_EQ(model.runState(), AppModel::RunState::running());
    EXPECT_EQ(model.sourceFolder(), kit);
    EXPECT_EQ(model.generationMode(), GenerationMode::loops);
    EXPECT_EQ(model.lastJSONPath(), file);
    // The document becomes current when its export has finished, whereas source, mode and JSON
    // path are taken over as soon as the import starts.
    EXPECT_FALSE(model.currentDocument());
    EXPECT_EQ(model.scanState().kind(), ScanKind::idle);

    ASSERT_TRUE(waitUntil([&] { return jobHasOutcome(model); }));
    ASSERT_EQ(model.runState().kind(), Kind::finished) << runMessage(model);
    const AppModel::CompletedExport& completed = *model.runState().completedExport();
    // Compares with the document read back by `saveDocument`, so the import is shown to export the
    // stored recipes and not to deal new ones.
    EXPECT_EQ(completed.document, document);
    EXPECT_EQ(completed.statusHeadline, "Banks exported from saved.json");
    EXPECT_EQ(completed.summary.banksWritten, 3);
    EXPECT_EQ(completed.summary.rootFolder, out / "Kit" / "ALM022");
    EXPECT_EQ(model.currentDocument(), document);
    EXPECT_EQ(model.lastJSONPath(), file);
    EXPECT_EQ(model.scanState().kind(), ScanKind::idle);
    EXPECT_EQ(observer.runStates.front(), AppModel::RunState::running());
    EXPECT_EQ(observer.runStates.size(), 7u); // running, three banks, the sync, the swap, finished
    // The source is read once the banks are written, for re-rolls only: the scan shown stays as it was.
    ASSERT_TRUE(waitUntil([&] { return !model.isPreparingBankEdits(); }));
    EXPECT_EQ(model.scanState().kind(), ScanKind::idle);

    // The stored samples went out unchanged.
    const SampleCandidate& sample = document.recipes[0].channels.at(1);
    EXPECT_TRUE(std::filesystem::exists(out / "Kit" / "ALM022" / "Bank 1" / "1" /
                                        (BankExporter::sanitizedFileName(sample.displayName) + ".wav")));
}

// The model takes nothing from a document until it knows where to export it. Cancelling the second
// dialog therefore leaves source, export folder and JSON path untouched, though the file was
// already chosen.
TEST_F(AppModelTests, ImportWithoutAnExportFolderAsksForOneAndACancelChangesNothing) {
    const Path kit = temp / "Kit";
    writeDrumLibrary(kit, 1, 3);
    const Path file = temp / "saved.json";
    saveDocument(kit, GenerationMode::drums, 2, file);

    {
        Observer observer(model);
        dialogs.jsonFileAnswers.push_back(file);
        model.importJSON();
        EXPECT_EQ(dialogs.folderTitles, std::vector<QString>{"Choose an export destination folder"});
        EXPECT_EQ(observer.changes, 0);
        EXPECT_FALSE(model.sourceFolder());
        EXPECT_FALSE(model.exportFolder());
        EXPECT_FALSE(model.lastJSONPath());
        EXPECT_EQ(model.runState(), AppModel::RunState::idle());
    }

    const Path out = temp / "Chosen";
    dialogs.jsonFileAnswers.push_back(file);
    dialogs.folderAnswers.push_back(out);
    model.importJSON();
    // The folder picked during the import becomes the model's export folder and is set before the
    // job ends.
    EXPECT_EQ(model.exportFolder(), out);
    ASSERT_TRUE(waitUntil([&] { return jobHasOutcome(model); }));
    ASSERT_EQ(model.runState().kind(), Kind::finished) << runMessage(model);
    EXPECT_TRUE(std::filesystem::exists(out / "Kit" / "ALM022" / "Bank 2"));
}

TEST_F(AppModelTests, ACancelledOrUnreadableImportTouchesNothingButTheRunState) {
    {
        Observer observer(model);
        // No file answer is queued, so the dialog counts as cancelled, and that must not show up
        // as a failure.
        model.importJSON();
        EXPECT_EQ(observer.changes, 0);
    }

    const Path broken = temp / "broken.json";
    writeBytes(broken, "{\"version\": ");
    // Takes the expected text from the store itself. The test then requires the model to pass the
    // message on unchanged without depending on how the JSON error is worded.
    std::string expected;
    try {
        BankMappingStore().importDocument(broken);
    } catch (const std::exception& error) {
        expected = error.what();
    }
    ASSERT_FALSE(expected.empty());

    for (const Path& file : {broken, temp / "absent.json"}) {
        SCOPED_TRACE(file.string());
        dialogs.jsonFileAnswers.push_back(file);
        Observer observer(model);
        model.importJSON();
        // One signal, for the failed state alone. In the second pass the model is already in a
        // failed state and still signals once.
        EXPECT_EQ(observer.changes, 1);
        EXPECT_EQ(model.runState().kind(), Kind::failed);
        if (file == broken) {
            EXPECT_EQ(runMessage(model), expected);
        }
        // No export folder is set in this test, yet none is asked for: the file is read first, so
        // the user does not pick a folder for a document that cannot be loaded.
        EXPECT_TRUE(dialogs.folderTitles.empty());
        EXPECT_FALSE(model.sourceFolder());
        EXPECT_FALSE(model.lastJSONPath());
    }
}

// Clearing the source leaves the imported document loaded. There is thus still something to clear,
// and the export root can still be worked out without a source folder.
TEST_F(AppModelTests, AnImportedDocumentKeepsClearAndTheExportRootAvailableWithoutASource) {
    const Path kit = temp / "Kit";
    writeDrumLibrary(kit, 1, 3);
    const Path file = temp / "saved.json";
    saveDocument(kit, GenerationMode::drums, 2, file);
    importInto(file, temp / "Out");

    model.clearSourceFolder();
    EXPECT_TRUE(model.canClearSource());
    EXPECT_EQ(model.expectedExportRoot(), temp / "Out" / "Kit" / "ALM022");

    // A mode change without a source resets everything loaded.
    model.setGenerationMode(GenerationMode::loops);
    EXPECT_EQ(model.runState(), AppModel::RunState::idle());
    EXPECT_EQ(model.scanState().kind(), ScanKind::idle);
    EXPECT_FALSE(model.currentDocument());
    EXPECT_FALSE(model.lastJSONPath());
    EXPECT_FALSE(model.canClearSource());
    EXPECT_FALSE(model.expectedExportRoot());
}

// Export JSON

TEST_F(AppModelTests, ExportJSONSuggestsTheManifestNameAndAFailedSaveTurnsTheStateToFailed) {
    // `saveJSON` reports true here with nothing to save, and below for a cancelled and a failed
    // save as well. A true result does not mean a file was written, so each case checks the path
    // and the run state itself.
    ASSERT_TRUE(saveJSON(model));
    EXPECT_TRUE(dialogs.saveRequests.empty());

    const Path kit = temp / "Kit";
    writeDrumLibrary(kit, 1, 3);
    const Path imported = temp / "saved.json";
    const BankMappingDocument document = saveDocument(kit, GenerationMode::drums, 2, imported);
    importInto(imported, temp / "Out");
    // Kept to show that neither cancelling nor saving changes the run state; the failed save at
    // the end is what does.
    const auto finished = model.runState();

    // Cancelled: nothing.
    ASSERT_TRUE(saveJSON(model));
    ASSERT_EQ(dialogs.saveRequests.size(), 1u);
    EXPECT_EQ(dialogs.saveRequests[0].first, "Export bank mapping JSON");
    EXPECT_EQ(dialogs.saveRequests[0].second, QString::fromStdString(document.naming.manifestFileName()));
    // Fixes the name as literal text too, since the line above would still hold if the naming
    // scheme itself changed.
    EXPECT_EQ(dialogs.saveRequests[0].second, "Kit001.json");
    EXPECT_EQ(model.lastJSONPath(), imported);

    const Path saved = temp / "Kit001.json";
    dialogs.saveAnswers.push_back(saved);
    ASSERT_TRUE(saveJSON(model));
    EXPECT_EQ(model.lastJSONPath(), saved);
    EXPECT_EQ(model.runState(), finished);
    EXPECT_EQ(BankMappingStore().importDocument(saved), *model.currentDocument());

    // The parent folder does not exist, so the write fails. The last JSON path must go on naming
    // the file that was saved before.
    dialogs.saveAnswers.push_back(temp / "No Such Folder" / "Kit001.json");
    ASSERT_TRUE(saveJSON(model));
    EXPECT_EQ(model.runState().kind(), Kind::failed);
    EXPECT_FALSE(runMessage(model).empty());
    EXPECT_EQ(model.lastJSONPath(), saved);
}

// Export JSON saves the set last written, whatever was scanned or cleared since; only the next
// finished export replaces it.
TEST_F(AppModelTests, ExportJSONKeepsTheLastFinishedExportUntilAnotherReplacesIt) {
    const Path loops = temp / "Loops";
    writeLoopLibrary(loops, 8);
    model.setGenerationMode(GenerationMode::loops);
    scan(loops);
    model.setExportFolder(temp / "Out");
    model.generateBanks();
    ASSERT_TRUE(waitUntil([&] { return jobHasOutcome(model); }));
    ASSERT_EQ(model.runState().kind(), Kind::finished) << runMessage(model);
    // A copy, not a reference: the current document is dropped below, and this one is needed for
    // comparison until the end of the test.
    const BankMappingDocument written = *model.currentDocument();
    EXPECT_EQ(model.savableDocument(), written);

    // A mode change, a rescan and CLEAR drop the current document, not the savable one.
    model.setGenerationMode(GenerationMode::stabs);
    ASSERT_TRUE(waitUntil([&] { return scanEnded(model); }));
    // By now three things have happened that drop the current document: another mode, its rescan
    // and the reset. The savable document must outlast them together.
    model.clearSourceFolder();
    model.resetLoadedSourceState();
    EXPECT_FALSE(model.currentDocument());
    EXPECT_EQ(model.savableDocument(), written);
    const Path saved = temp / "Saved" / "Loops001.json";
    std::filesystem::create_directories(saved.parent_path());
    dialogs.saveAnswers.push_back(saved);
    ASSERT_TRUE(saveJSON(model));
    ASSERT_EQ(dialogs.saveRequests.size(), 1u);
    EXPECT_EQ(dialogs.saveRequests[0].second, "Loops001.json");
    const BankMappingDocument reread = BankMappingStore().importDocument(saved);
    // Compares the recipes and the naming of the file with the export, which shows that the
    // earlier loops set was saved even though the model is now in stabs mode with no source.
    EXPECT_EQ(reread.recipes, written.recipes);
    EXPECT_EQ(reread.naming, written.naming);

    // A failed generation replaces nothing; a finished one replaces it.
    model.setGenerationMode(GenerationMode::loops);
    scan(loops);
    // Puts a plain file where the export needs the folder `Loops`, so the generation starts
    // normally and then fails while writing.
    writeBytes(temp / "Blocked" / "Loops", "in the way");
    model.setExportFolder(temp / "Blocked");
    model.generateBanks();
    ASSERT_TRUE(waitUntil([&] { return jobHasOutcome(model); }));
    ASSERT_EQ(model.runState().kind(), Kind::failed);
    EXPECT_EQ(model.savableDocument(), written);
    model.setExportFolder(temp / "Out");
    model.generateBanks();
    ASSERT_TRUE(waitUntil([&] { return jobHasOutcome(model); }));
    ASSERT_EQ(model.runState().kind(), Kind::finished) << runMessage(model);
    EXPECT_EQ(model.savableDocument(), model.currentDocument());
    // The new export uses the same source and mode but a newly dealt set, so it must differ from
    // the one kept so far.
    EXPECT_NE(model.savableDocument(), written);
}

// Walks through the reasons by removing one obstacle at a time: no source, scan running, roles
// short, no output folder. The order matters because only the first kind of obstacle in it is
// reported.
TEST_F(AppModelTests, TheBlockedReasonSaysWhatGenerationLacksInTheWindowsOrder) {
    const auto reason = [&] { return model.generateBlockedReason().value_or("<none>"); };
    EXPECT_EQ(reason(), "Choose or drop a source folder first.");

    const Path kit = temp / "Kit";
    // No kick and two percussion files, so both role requirements fail together and the combined
    // message can be checked.
    writeDrumLibrary(kit, 0, 2);
    harness.prober->heldFolder = kit;
    model.setSourceFolder(kit);
    EXPECT_EQ(reason(), "Wait for the scan of the source folder to finish.");
    harness.prober->gate.open();
    ASSERT_TRUE(waitUntil([&] { return scanEnded(model); }));
    // The roles come before the output folder: choosing one would not help. Both shortfalls are
    // named, so adding a kick is not followed by news of the percussion.
    EXPECT_EQ(reason(), GenerationError::requiredRoleMissing(ChannelRole::kick).message() + " " +
                            GenerationError::insufficientPercussion(2).message());
    // Adds the kick and leaves percussion at two; the file written after the next check is the
    // third percussion sample. Each addition needs a new scan before the reason changes.
    writeSample(kit / "Kick" / "kick1.wav");
    scan(kit);
    EXPECT_EQ(reason(), GenerationError::insufficientPercussion(2).message());
    writeSample(kit / "Percussion" / "perc3.wav");
    scan(kit);
    EXPECT_EQ(reason(), "Choose an output folder.");
    model.setExportFolder(temp / "Out");
    EXPECT_TRUE(model.canGenerate());
    EXPECT_EQ(model.generateBlockedReason(), std::nullopt);

    // The same folder now holds one kick and three percussion files, which loops mode counts as
    // four loops, too few for it.
    model.setGenerationMode(GenerationMode::loops);
    ASSERT_TRUE(waitUntil([&] { return scanEnded(model); }));
    // Loops mode takes every sample as a loop.
    EXPECT_EQ(reason(), GenerationError::insufficientLoops(4).message());

    scan(temp / "Missing");
    EXPECT_EQ(reason(), "The source folder could not be scanned; see CHANNELS.");

    // APPLY has its own enabling; a job running says so.
    const Path bank = temp / "Old" / "ALM022";
    writeSample(bank / "Bank 1" / "1" / "a.wav");
    model.setSourceFolder(bank);
    // An empty reason does not imply that generation is possible: for an `ALM022` source there is
    // none, although generating is not available there.
    EXPECT_EQ(model.generateBlockedReason(), std::nullopt);
    // Set before generating so that the job stays at the preparer's gate while the reason is read.
    harness.preparer->hold = true;
    model.setGenerationMode(GenerationMode::drums);
    scan(kit);
    model.generateBanks();
    EXPECT_EQ(reason(), "A job is running; wait for it to end or cancel it.");
    // The hold is lifted before the gate opens, so later work passes freely. The wait after it
    // lets the job end before the fixture is torn down.
    harness.preparer->hold = false;
    harness.preparer->gate.open();
    ASSERT_TRUE(waitUntil([&] { return jobHasOutcome(model); }));
}

// The flag is a warning and not a block: `canGenerate()` must stay true in each case.
TEST_F(AppModelTests, AnExportThatWouldLandInTheSourceIsFlaggedAndStillAllowed) {
    const Path kit = temp / "Kit";
    writeDrumLibrary(kit, 1, 3);
    scan(kit);
    struct Case {
        Path exportFolder;
        bool inSource;
    };
    // Beside the kit, the export root is Kit/ALM022: inside the kit.
    for (const auto& c : {Case{temp.path(), true}, Case{kit / "Exports", true}, Case{temp / "Out", false}}) {
        SCOPED_TRACE(c.exportFolder.string());
        model.setExportFolder(c.exportFolder);
        // The test is on the resulting root, not on the folder chosen. Choosing the parent of
        // `Kit` gives `Kit/ALM022`, which lies in the source even though the chosen folder does
        // not.
        EXPECT_EQ(model.exportsIntoSource(), c.inSource);
        EXPECT_TRUE(model.canGenerate());
    }
    // When updating an existing bank the root and the source are the same folder by design, so the
    // flag stays off.
    model.setSourceFolder(temp / "Out" / "Kit" / "ALM022");
    EXPECT_FALSE(model.exportsIntoSource());
}

// Each purpose remembers its own folder. The calls run in a fixed order and the fake logs the
// start folder of each dialog, so the whole sequence is compared once at the end.
TEST_F(AppModelTests, DialogsStartWhereTheLastOneOfTheirPurposeEnded) {
    const Path kit = temp / "Kit";
    const Path other = temp / "Other";
    writeDrumLibrary(kit, 1, 3);
    std::filesystem::create_directories(other);
    // Both dialogs are cancelled and must not leave a start folder behind. The later entries `kit`
    // and `Out` come from the setters alone.
    EXPECT_FALSE(model.pickFolder(AppModel::sourceFolderDialogTitle));
    EXPECT_FALSE(model.pickFolder(AppModel::exportFolderDialogTitle));

    // A chosen or dropped source and a chosen output folder each start their own next dialog.
    model.setSourceFolder(kit);
    model.setExportFolder(temp / "Out");
    EXPECT_FALSE(model.pickFolder(AppModel::sourceFolderDialogTitle));
    EXPECT_FALSE(model.pickFolder(AppModel::exportFolderDialogTitle));
    model.setSourceFolder(other);
    EXPECT_FALSE(model.pickFolder(AppModel::sourceFolderDialogTitle));

    // Before any document: the save dialog starts beside the exports; then where the last one went.
    const Path documents = temp / "Documents";
    // The file does not exist and the import fails, yet its folder is still remembered, so the
    // next file dialog opens where the user last looked.
    dialogs.jsonFileAnswers.push_back(documents / "missing.json");
    model.importJSON();
    ASSERT_EQ(model.runState().kind(), Kind::failed);
    model.pickJSONFile();
    // In order: source and export before anything was chosen, source at `kit`, export at `Out`,
    // source at `other`, the first JSON dialog, and the second one at `documents`.
    const std::vector<std::optional<Path>> expected{std::nullopt, std::nullopt, kit,      temp / "Out",
                                                    other,        std::nullopt, documents};
    EXPECT_EQ(dialogs.startFolders, expected);
    EXPECT_EQ(model.lastFolder(AppModel::DialogPurpose::mappingDocument), documents);
    ASSERT_TRUE(waitUntil([&] { return scanEnded(model); }));
}

// Metadata update

TEST_F(AppModelTests, ApplyingMetadataToAnExistingBankReportsHowManyWAVsItUpdated) {
    // The lower-case name also checks that an existing bank is recognised and updated whatever the
    // case of `ALM022`.
    const Path existing = temp / "Out" / "Kit" / "alm022";
    writeSample(existing / "Bank 1" / "1" / "a.wav");
    writeSample(existing / "Bank 1" / "2" / "b.wav");
    writeSample(existing / "Pool" / "Bank 01" / "c.wav");
    writeBytes(existing / "Bank 1" / "info.txt", "Kit001");
    // Neither this hidden file nor `info.txt` may count: the three WAVs expected are the two in
    // `Bank 1` and the one in `Pool`.
    writeSample(existing / ".hidden" / "d.wav");
    const Path empty = temp / "Empty" / "ALM022";
    std::filesystem::create_directories(empty);

    model.setCVAssignmentsEnabled(true);
    model.setCVChannel(1, true);
    // The empty folder finishes with a count of 0 instead of failing, since having nothing to
    // update is not an error.
    for (const auto& [folder, expected] : std::vector<std::pair<Path, std::string>>{
             {existing, "Metadata applied to 3 WAVs"}, {empty, "Metadata applied to 0 WAVs"}}) {
        SCOPED_TRACE(folder.string());
        model.setSourceFolder(folder);
        ASSERT_TRUE(model.canApplyExistingBankMetadata());
        model.applyMetadataToExistingBank();
        EXPECT_EQ(model.runState(), AppModel::RunState::running());
        // Already running, so the action is off until the outcome arrives; a second click cannot
        // start another update.
        EXPECT_FALSE(model.canApplyExistingBankMetadata());
        ASSERT_TRUE(waitUntil([&] { return jobHasOutcome(model); }));
        EXPECT_EQ(model.runState(), AppModel::RunState::finishedMessage(expected));
        EXPECT_FALSE(model.currentDocument());
        EXPECT_FALSE(model.lastJSONPath());
    }

    // Looks for the text in the files themselves. It is present in a counted WAV and absent from
    // the hidden one, so the latter was really left alone and not just left out of the count.
    const std::string bytes = readText(existing / "Bank 1" / "1" / "a.wav");
    EXPECT_NE(bytes.find("busy"), std::string::npos);
    EXPECT_EQ(readText(existing / ".hidden" / "d.wav").find("busy"), std::string::npos);
    EXPECT_FALSE(harness.metadataFiles->threads.threads().empty());
    EXPECT_FALSE(harness.metadataFiles->threads.ranOn(eventLoopThread()));

    // An ordinary source is no target.
    const Path kit = temp / "Kit";
    writeDrumLibrary(kit, 1, 3);
    scan(kit);
    // The source is now an ordinary folder, and the call must return without a signal rather than
    // write into the user's samples.
    Observer observer(model);
    model.applyMetadataToExistingBank();
    EXPECT_EQ(observer.changes, 0);
}

// One job at a time

TEST_F(AppModelTests, WhileAJobIsAtWorkNoOtherJobStartsAndNoDialogIsShown) {
    const Path kit = temp / "Kit";
    writeDrumLibrary(kit, 1, 3);
    const Path file = temp / "saved.json";
    saveDocument(kit, GenerationMode::drums, 2, file);
    const Path existing = temp / "Old" / "ALM022";
    writeSample(existing / "Bank 1" / "1" / "a.wav");
    scan(kit);
    model.setExportFolder(temp / "Out");
    // Stops the export at the preparer's gate, which gives a stable point at which a job is
    // certainly running.
    harness.preparer->hold = true;

    model.generateBanks();
    ASSERT_TRUE(waitUntil([&] { return harness.preparer->gate.reached(); }));
    ASSERT_TRUE(model.runState().isRunning());
    {
        Observer observer(model);
        // An answer is waiting, so an import that got as far as its dialog would go through. Both
        // the signal count and the number of dialogs must stay at zero.
        dialogs.jsonFileAnswers.push_back(file);
        model.generateBanks();
        model.importJSON();
        EXPECT_EQ(observer.changes, 0);
        EXPECT_EQ(dialogs.dialogsShown(), 0u);
    }

    // The inputs of the running export stay as they are: a new source is refused too.
    {
        Observer observer(model);
        // Were this accepted, the metadata call after it would have a valid target while the
        // export is still writing. The source must still be `kit` afterwards.
        model.setSourceFolder(existing);
        model.applyMetadataToExistingBank();
        EXPECT_EQ(observer.changes, 0);
        EXPECT_EQ(model.sourceFolder(), kit);
    }

    harness.preparer->hold = false;
    harness.preparer->gate.open();
    ASSERT_TRUE(waitUntil([&] { return jobHasOutcome(model); }));
    EXPECT_EQ(model.runState().kind(), Kind::finished) << runMessage(model);

    // Once it has ended, the next job starts.
    model.setSourceFolder(existing);
    model.applyMetadataToExistingBank();
    ASSERT_TRUE(waitUntil([&] { return jobHasOutcome(model); }));
    // The text uses the plural for any count, so a single file reads "1 WAVs".
    EXPECT_EQ(model.runState(), AppModel::RunState::finishedMessage("Metadata applied to 1 WAVs"));
}

// Uses a path with a space, an umlaut and Japanese characters, because a conversion through a
// narrow local encoding could lose them while plain ASCII paths went through.
TEST(AppModelPathConversionTests, PathsSurviveTheTripThroughQtStrings) {
    for (const Path& path : {Path("/tmp/Kit"), Path("/tmp/Kick Drums/Ölfass ドラム/a.wav")}) {
        EXPECT_EQ(pathFromQString(qStringFromPath(path)), path);
    }
    // A round trip alone would also succeed if both directions made the same mistake. This fixes
    // what the Qt string itself must contain.
    EXPECT_EQ(qStringFromPath(Path("/tmp/Ölfass")), QString::fromUtf8("/tmp/Ölfass"));
}

// Sorting by sound

TEST_F(AppModelTests, SortingBySoundRescansAndHoldsUntilTheSourceOrTheModeChanges) {
    const Path kit = temp / "Kit";
    for (int i = 1; i <= 3; ++i) {
        writeSample(kit / "Percussion" / ("p" + std::to_string(i) + ".wav"));
    }
    // The folder gives the other three files their role, but this one has no such folder and its
    // name is not recognised, so a scan by name leaves it as the one unclassified file.
    writeDrumFixture(kit / "808Kick.wav", DrumFixture::kick);
    model.setExportFolder(temp / "out");
    scan(kit);
    EXPECT_FALSE(model.sortsBySound());
    EXPECT_EQ(model.scanState().report()->unclassifiedCount(), 1);
    EXPECT_FALSE(model.canGenerate()); // no kick

    model.setSortsBySound(true);
    EXPECT_TRUE(model.sortsBySound());
    EXPECT_TRUE(model.scanState().isScanning());
    ASSERT_TRUE(waitUntil([&] { return scanEnded(model); }));
    // Fetches the report anew on each call, because every finished scan replaces it and a
    // reference kept across scans could go stale.
    const auto sortedReport = [&]() -> const ScanReport& { return *model.scanState().report(); };
    ASSERT_TRUE(sortedReport().sortedBySound);
    ASSERT_EQ(sortedReport().buckets.kick.size(), 1u);
    EXPECT_TRUE(sortedReport().buckets.kick[0].sortedBySound());
    EXPECT_TRUE(model.canGenerate());

    // A rescan of the same source and mode keeps the choice.
    model.scanSourceFolder();
    ASSERT_TRUE(waitUntil([&] { return scanEnded(model); }));
    EXPECT_TRUE(sortedReport().sortedBySound);

    // Another mode ends it, and so does choosing a source again.
    model.setGenerationMode(GenerationMode::loops);
    EXPECT_FALSE(model.sortsBySound());
    // Switches back before the loops scan has been awaited. The wait that follows is for the drums
    // scan, and the report must show that sorting by sound did not return with the mode.
    model.setGenerationMode(GenerationMode::drums);
    ASSERT_TRUE(waitUntil([&] { return scanEnded(model); }));
    EXPECT_FALSE(sortedReport().sortedBySound);
    model.setSortsBySound(true);
    ASSERT_TRUE(waitUntil([&] { return scanEnded(model); }));
    // Chooses the same folder again, which ends the sorting, whereas `scanSourceFolder()` above
    // kept it. The kick is then unclassified once more, so generation is off.
    scan(kit);
    EXPECT_FALSE(model.sortsBySound());
    EXPECT_FALSE(sortedReport().sortedBySound);
    EXPECT_FALSE(model.canGenerate());
}

// No name here says kick or clap. Banks dealt by sound are saved saying so, and after Import
// JSON… their re-rolls draw from a scan sorted the same way.
TEST_F(AppModelTests, BanksDealtBySoundAreSavedSoAndReRolledAfterAnImportAsTheyWereDealt) {
    const Path kit = temp / "Kit";
    for (int i = 1; i <= 3; ++i) {
        writeSample(kit / "Percussion" / ("p" + std::to_string(i) + ".wav"));
    }
    writeDrumFixture(kit / "808Kick.wav", DrumFixture::kick);
    // Two clap files give a re-roll of channel 2 another sample to move to; with a single one
    // there would be no alternative.
    writeDrumFixture(kit / "smack1.wav", DrumFixture::clap, 1);
    writeDrumFixture(kit / "smack2.wav", DrumFixture::clap, 2);
    model.setExportFolder(temp / "out");
    scan(kit);
    model.setSortsBySound(true);
    ASSERT_TRUE(waitUntil([&] { return scanEnded(model); }));
    model.generateBanks();
    ASSERT_TRUE(waitUntil([&] { return jobHasOutcome(model); }));
    ASSERT_EQ(model.runState().kind(), Kind::finished) << runMessage(model);
    ASSERT_TRUE(model.currentDocument());
    EXPECT_TRUE(model.currentDocument()->sortedBySound);

    const Path saved = temp / "Kit001.json";
    dialogs.saveAnswers.push_back(saved);
    model.exportJSON();
    // The path is set when the save has gone through, so waiting for it makes sure the file can be
    // read on the next line.
    ASSERT_TRUE(waitUntil([&] { return model.lastJSONPath() == saved; }));
    ASSERT_TRUE(BankMappingStore().importDocument(saved).sortedBySound);

    importInto(saved, temp / "again");
    // An import finishes before its source has been read for re-rolls. Editing is possible only
    // after this second wait, which `importInto` does not include.
    ASSERT_TRUE(waitUntil([&] { return !model.isPreparingBankEdits(); }));
    ASSERT_TRUE(model.canEditBanks()) << model.bankEditsUnavailableReason().value_or("");
    // One entry for each of the 99 banks, so the re-roll reached channel 2 in the whole set.
    EXPECT_EQ(model.reroll(PlacementSelection::channel(2)).size(), 99u);
    ASSERT_TRUE(model.currentDocument());
    EXPECT_TRUE(model.currentDocument()->sortedBySound);
    // Had the source been read by name after the import, the two `smack` files would not count as
    // claps. The roles on channels 1 and 2 therefore show that the sorting was carried over from
    // the document.
    for (const BankRecipe& recipe : model.currentDocument()->recipes) {
        EXPECT_EQ(recipe.channels.at(1).role, ChannelRole::kick) << recipe.bankIndex;
        EXPECT_EQ(recipe.channels.at(2).role, ChannelRole::clap) << recipe.bankIndex;
    }
}

} // namespace
} // namespace kelpforge::testing
