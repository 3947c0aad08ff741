// SPDX-License-Identifier: GPL-3.0-or-later
// The BANKS card in the main window, over the real model and core. No sound server answers in
// this process, so nothing sounds on the machine running the tests and the player says so.

#include "AppTestSupport.hpp"
#include "PulseAudioServer.hpp"

#include "KelpforgeApp/Audition/AuditionPlayer.hpp"
#include "KelpforgeApp/Window/BanksCard.hpp"
#include "KelpforgeApp/Window/KelpforgeApp.hpp"
#include "KelpforgeApp/Window/MainWindow.hpp"
#include "KelpforgeApp/Window/ReefTheme.hpp"
#include "KelpforgeCore/Workflow.hpp"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QKeySequence>
#include <QLabel>
#include <QMainWindow>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSlider>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelpforge::testing {
namespace {

// Drives the BANKS card through the real window and model, clicking buttons and sending keys, then
// compares what the card shows with the model's document and the files on disk. Each test gets a
// fresh kit, model and window from the fixture, scans the kit, and in most cases generates banks
// before it edits anything. Gates in the harness stop a background job partway, so that states in
// between can be checked. Tests copy the document before an edit and compare the copies
// afterwards. The environment registered here applies to the whole process, so every test runs
// without sound.
[[maybe_unused]] const auto* const noSoundServer = ::testing::AddGlobalTestEnvironment(new NoSoundServer);

using RunKind = AppModel::RunState::Kind;

// Enough of every drum role that a re-roll can always draw another sample.
void writeKit(const Path& root) {
    // A re-roll needs a second file of the same role to move to, so no count may fall to one.
    // Percussion has the most files, eight, because several channels of a bank draw on it.
    for (const auto& [folder, count] : std::vector<std::pair<std::string, int>>{
             {"Kick", 4}, {"Clap", 3}, {"Closed Hat", 3}, {"Open Hat", 3}, {"Snare", 3}, {"Percussion", 8}}) {
        for (int i = 1; i <= count; ++i) {
            writeSample(root / folder / (folder + " " + std::to_string(i) + ".wav"));
        }
    }
}

// Gives a pointer into the document passed in, so it must not be kept past that document's life or
// an edit of it. Null stands for both an absent bank and a bank without that channel.
const SampleCandidate* sampleOf(const BankMappingDocument& document, const Placement& placement) {
    for (const auto& recipe : document.recipes) {
        if (recipe.bankIndex == placement.bank) {
            const auto found = recipe.channels.find(placement.channel);
            return found == recipe.channels.end() ? nullptr : &found->second;
        }
    }
    return nullptr;
}

// Every placement whose sample differs between the two documents.
std::set<Placement> differences(const BankMappingDocument& a, const BankMappingDocument& b) {
    // Walks the placements of a and looks each one up in b, so one that b lacks counts as changed,
    // while one that only b has is not reported. Samples are told apart by their source file, not
    // by the name displayed.
    std::set<Placement> changed;
    for (const auto& recipe : a.recipes) {
        for (const auto& [channel, sample] : recipe.channels) {
            const SampleCandidate* other = sampleOf(b, {recipe.bankIndex, channel});
            if (other == nullptr || other->source != sample.source) {
                // A set keeps the placements unique and ordered, so a test can compare the result
                // with a literal such as {{5, 3}} whatever order the recipes come in.
                changed.insert({recipe.bankIndex, channel});
            }
        }
    }
    return changed;
}

class BanksCardTests : public ::testing::Test {
protected:
    // Leaves the window shown with a kit on disk but nothing scanned. The window has to be shown
    // first, since Qt reports a child of a hidden window as not visible and the isVisible checks
    // would then mean nothing.
    void SetUp() override {
        writeKit(kit);
        window->show();
        content = window->findChild<MainWindow*>();
        card = window->findChild<BanksCard*>(QStringLiteral("banksCard"));
        ASSERT_TRUE(content != nullptr && card != nullptr);
        model.setExportFolder(out);
    }

    // Waits for the ready state, so a scan that ends in another state shows up as a timeout here.
    // A failed ASSERT leaves this helper but not the test that called it.
    void scan() {
        model.setSourceFolder(kit);
        ASSERT_TRUE(
            waitUntil([this] { return model.scanState().kind() == AppModel::ScanState::Kind::ready; }));
    }

    // Also passes at once when no job was started, so callers check the run state afterwards. The
    // extra processEvents delivers events still queued when the job ended, before the test looks
    // at the widgets.
    void waitForJob() {
        ASSERT_TRUE(waitUntil([this] { return !model.isJobRunning(); }));
        QCoreApplication::processEvents();
    }

    // Takes the path a user takes, through the button instead of the model, and ends with a
    // finished export and editable banks. Tests that need exported files or an empty undo history
    // start from here.
    void generate() {
        scan();
        button("primaryButton")->click();
        waitForJob();
        ASSERT_EQ(model.runState().kind(), RunKind::finished);
        ASSERT_TRUE(model.canEditBanks());
    }

    // Looks widgets up by object name, so renaming one in the window breaks the tests here. A name
    // that is not found is reported along with the failure, which label and action below do not
    // do.
    QAbstractButton* button(const char* name) const {
        auto* found = window->findChild<QAbstractButton*>(QString::fromUtf8(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QLabel* label(const char* name) const { return window->findChild<QLabel*>(QString::fromUtf8(name)); }
    QAction* action(const char* name) const { return window->findChild<QAction*>(QString::fromUtf8(name)); }

    // Needs a document in the model, so call it after a run or an import. Store the result by
    // value to keep a snapshot, as the tests do before they edit.
    const BankMappingDocument& document() const { return *model.currentDocument(); }

    // The card shows exactly the document's samples, cell by cell.
    void expectShows(const BankMappingDocument& shown) const {
        // Stops at the first cell that differs, so a card that is wrong throughout gives one
        // message instead of up to 99 x 8 = 792.
        for (const auto& recipe : shown.recipes) {
            for (const auto& [channel, sample] : recipe.channels) {
                ASSERT_EQ(card->sampleShown({recipe.bankIndex, channel}).toStdString(), sample.displayName)
                    << "bank " << recipe.bankIndex << " channel " << channel;
            }
        }
    }

    // The one file the export holds for a channel.
    Path exportedFile(const Placement& placement) const {
        // For bank 12, channel 4 this is the single file in the folder "Bank 12/4" below the
        // export's root. It needs a completed export in the run state, so it does not work after a
        // mere scan or import.
        return onlyFileIn(model.runState().completedExport()->summary.rootFolder /
                          ("Bank " + std::to_string(placement.bank)) / std::to_string(placement.channel));
    }

    // The selection must come before cellRect is used for the click, so that the cell is on screen
    // when the mouse event arrives. The rectangle is in the grid's own coordinates, which is why
    // the click goes to the grid and not to the card.
    void click(const Placement& placement) const {
        card->select(placement); // scrolls it into view
        QTest::mouseClick(card->grid(), Qt::LeftButton, {}, card->cellRect(placement).center());
    }

    // The order of these members matters: they are built from top to bottom and destroyed in
    // reverse. The folder comes first because the paths derive from it, and the harness comes
    // before the window, so the window goes while the model it shows still exists.
    TemporaryFolder temporary;
    const Path kit = temporary / "Kit";
    const Path out = temporary / "Out";
    ModelHarness harness;
    AppModel& model = *harness.model;
    FakeDialogs& dialogs = *harness.dialogs;
    std::unique_ptr<QMainWindow> window = makeShellWindow(model, harness.dialogs);
    // Found inside the window, which owns them; valid as long as it lives.
    MainWindow* content = nullptr;
    BanksCard* card = nullptr;
};

TEST_F(BanksCardTests, AppearsOnceARunHasFinishedWithEveryBanksChannels) {
    EXPECT_FALSE(card->isVisible());
    scan();
    EXPECT_FALSE(card->isVisible());

    // Holding the preparer catches the run while it is still writing, a state that would otherwise
    // pass too quickly to check.
    harness.preparer->hold = true;
    model.generateBanks();
    ASSERT_TRUE(waitUntil([this] { return harness.preparer->gate.reached(); }));
    EXPECT_FALSE(card->isVisible()); // still writing
    // The hold is lifted before the gate opens, so that the work let through does not find it
    // still set and stop again.
    harness.preparer->hold = false;
    harness.preparer->gate.open();
    waitForJob();

    ASSERT_TRUE(card->isVisible());
    ASSERT_EQ(document().recipes.size(), 99u);
    expectShows(document());
    const std::vector<std::pair<std::int64_t, const char*>> roles{
        {1, "KICK"},  {2, "CLAP"},   {3, "CLOSED HAT"}, {4, "OPEN HAT"},
        {5, "SNARE"}, {6, "PERC 1"}, {8, "PERC 3"}};
    for (const auto& [channel, role] : roles) {
        EXPECT_EQ(card->roleShown({57, channel}), QString::fromUtf8(role));
    }
    EXPECT_EQ(card->selection(), (Placement{1, 1}));
    EXPECT_FALSE(button("writeChangesButton")->isVisible());
    EXPECT_FALSE(button("undoBankEditButton")->isEnabled());

    // A new scan replaces the document, and the card goes with it.
    model.setSourceFolder(kit);
    // Checked with no wait in between, so the card has to disappear within the call that sets the
    // folder, not when the new scan ends.
    EXPECT_FALSE(card->isVisible());
}

TEST_F(BanksCardTests, ArrowKeysMoveBetweenChannelsAndBanksAndStopAtTheEdges) {
    generate();
    QWidget* grid = card->grid();
    grid->setFocus();
    struct Step {
        Qt::Key key;
        Placement expected;
    };
    // Each step starts where the previous one ended. The first two press against the top left
    // corner and must stay at 1:1; the rest go round from 1:2 by way of 3:2 to 2:1.
    const std::vector<Step> steps{
        {Qt::Key_Left, {1, 1}}, {Qt::Key_Up, {1, 1}},   {Qt::Key_Right, {1, 2}}, {Qt::Key_Down, {2, 2}},
        {Qt::Key_Down, {3, 2}}, {Qt::Key_Left, {3, 1}}, {Qt::Key_Up, {2, 1}},
    };
    for (const auto& step : steps) {
        QTest::keyClick(grid, step.key);
        EXPECT_EQ(card->selection(), step.expected) << "after key " << step.key;
    }
    // From 2:1 seven presses reach channel 8 exactly, 1 + 7 = 8, and must not touch the bank.
    for (int i = 0; i < 7; ++i) {
        QTest::keyClick(grid, Qt::Key_Right);
    }
    EXPECT_EQ(card->selection(), (Placement{2, 8}));

    // The far corner, scrolled into view.
    card->select({98, 8});
    // The first Down goes from bank 98 to 99; the second Down and the Right then push against the
    // edges. Wrapping round, or moving on to another bank, would show in the selection.
    QTest::keyClick(grid, Qt::Key_Down);
    QTest::keyClick(grid, Qt::Key_Down);
    QTest::keyClick(grid, Qt::Key_Right);
    EXPECT_EQ(card->selection(), (Placement{99, 8}));
    auto* scroll = window->findChild<QScrollArea*>(QStringLiteral("banksScrollArea"));
    const QRect cell = card->cellRect({99, 8});
    // The scroll bar's value is the grid's y coordinate at the top of the viewport, so the cell is
    // in full view when it lies between that value and the value plus the viewport's height.
    const int top = scroll->verticalScrollBar()->value();
    EXPECT_GE(cell.top(), top);
    EXPECT_LE(cell.bottom(), top + scroll->viewport()->height());
    EXPECT_NE(label("banksSelectionLabel")->text().indexOf(QStringLiteral("CH8 PERC 3")), -1);
}

TEST_F(BanksCardTests, ReRollsChangeWhatTheyNameButNoLockedChannelAndUndoRedoRestoreTheDocument) {
    generate();
    const BankMappingDocument generated = document();

    card->select({5, 3});
    button("rerollPlacementButton")->click();
    const BankMappingDocument one = document();
    EXPECT_EQ(differences(generated, one), (std::set<Placement>{{5, 3}}));
    expectShows(one);
    EXPECT_TRUE(button("writeChangesButton")->isVisible());

    // A channel alone, a whole bank and a channel in every bank, locked from the card.
    button("lockPlacementButton")->click(); // 5:3
    card->select({7, 2});
    button("lockBankButton")->click();
    card->select({20, 1});
    button("lockChannelButton")->click();
    EXPECT_EQ(button("lockChannelButton")->text(), QStringLiteral("UNLOCK CH1 IN ALL BANKS"));
    EXPECT_FALSE(button("rerollPlacementButton")->isEnabled()); // 20:1 is locked with its channel
    // Restates the three locks set above, as the rule the later rolls are checked against: one
    // placement, all of bank 7, and channel 1 in every bank.
    const auto locked = [](const Placement& p) {
        return p == Placement{5, 3} || p.bank == 7 || p.channel == 1;
    };

    card->select({7, 4});
    EXPECT_FALSE(button("rerollBankButton")->isEnabled()) << "bank 7 is locked whole";
    card->select({9, 4});
    button("rerollBankButton")->click();
    const BankMappingDocument bank = document();
    for (const auto& p : differences(one, bank)) {
        EXPECT_EQ(p.bank, 9);
        EXPECT_NE(p.channel, 1);
    }
    // Bank 9 has eight channels and channel 1 is locked, which leaves seven. The exact count also
    // fails if a roll draws the sample a channel already had.
    EXPECT_EQ(differences(one, bank).size(), 7u); // every unlocked channel draws another sample

    button("rerollAllButton")->click();
    const BankMappingDocument all = document();
    const auto changed = differences(bank, all);
    // Of 792 placements, 99 are locked as channel 1, 7 more are the rest of bank 7 (7:1 is already
    // counted), and 1 is 5:3. That leaves 792 - 107 = 685, and each of them must change.
    EXPECT_EQ(changed.size(), 99u * 8u - 99u - 7u - 1u);
    for (const auto& p : changed) {
        EXPECT_FALSE(locked(p)) << p.bank << ":" << p.channel;
    }
    expectShows(all);

    // Undo walks back through the roll, the three locks and the earlier rolls; redo forward again.
    auto* undo = action("undoAction");
    auto* redo = action("redoAction");
    ASSERT_TRUE(undo && redo);
    EXPECT_EQ(undo->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Z));
    EXPECT_EQ(redo->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z));
    EXPECT_FALSE(redo->isEnabled());
    // The history holds six steps: the roll of 5:3, three locks, the roll of bank 9 and the roll
    // of everything. Locks are steps of their own although they leave the samples alone, so the
    // document equals the first roll's only after five undos.
    undo->trigger();
    EXPECT_EQ(document(), bank);
    expectShows(bank);
    button("undoBankEditButton")->click();
    for (int i = 0; i < 3; ++i) {
        undo->trigger(); // the three locks
    }
    EXPECT_EQ(document(), one);
    EXPECT_TRUE(model.bankLocks()->empty());
    undo->trigger();
    EXPECT_EQ(document(), generated);
    EXPECT_FALSE(undo->isEnabled());
    EXPECT_FALSE(button("writeChangesButton")->isVisible()); // back to what the export holds

    // Five redos bring back the first roll, the three locks and the roll of bank 9; the sixth,
    // through the menu action, brings back the roll of everything.
    for (int i = 0; i < 5; ++i) {
        button("redoBankEditButton")->click();
    }
    EXPECT_EQ(document(), bank);
    redo->trigger();
    EXPECT_EQ(document(), all);
    expectShows(all);
    EXPECT_FALSE(button("redoBankEditButton")->isEnabled());
}

TEST_F(BanksCardTests, WriteChangesWritesTheEditedDocumentWhileEditsWaitAndClearsTheUnwrittenState) {
    generate();
    const Path root = *model.expectedExportRoot();
    // Two edits in different banks, one to a whole bank and one to a single channel, because
    // unwritten changes are counted by bank: 4 and 61 make two.
    model.reroll(PlacementSelection::bank(4));
    model.reroll(PlacementSelection::placement({61, 2}));
    EXPECT_EQ(model.unwrittenBanks(), (std::vector<std::int64_t>{4, 61}));
    EXPECT_EQ(label("banksStatusLabel")->text(),
              QStringLiteral("2 banks have changed since the export was written."));
    auto* write = button("writeChangesButton");
    ASSERT_TRUE(write->isVisible() && write->isEnabled());

    // Held at its first file, then stopped: nothing can be edited meanwhile, and afterwards no bank
    // is known to be on disk.
    harness.preparer->hold = true;
    write->click();
    ASSERT_TRUE(waitUntil([this] { return harness.preparer->gate.reached(); }));
    EXPECT_EQ(model.expectedExportRoot(), root);
    const BankMappingDocument edited = document();
    for (const char* name : {"rerollPlacementButton", "rerollBankButton", "rerollAllButton",
                             "lockPlacementButton", "undoBankEditButton", "writeChangesButton"}) {
        EXPECT_FALSE(button(name)->isEnabled()) << name;
    }
    EXPECT_TRUE(button("playBankButton")->isEnabled());
    EXPECT_EQ(label("banksStatusLabel")->text().toStdString(), AppModel::bankEditsWaitForJobMessage);
    // A refused re-roll returns an empty result instead of failing. The undo has real steps it
    // could take back, so the unchanged document below shows that it was refused too.
    EXPECT_TRUE(model.reroll(PlacementSelection::everything()).empty());
    model.undoBankEdit();
    EXPECT_EQ(document(), edited);
    // Cancel is pressed while the job still stands at the gate. Opened first, the gate could let
    // the job finish before the request reached it.
    button("cancelButton")->click();
    harness.preparer->hold = false;
    harness.preparer->gate.open();
    waitForJob();
    EXPECT_EQ(model.runState().kind(), RunKind::cancelled);
    // Two banks were edited, yet all 99 now count as unwritten, and so the next write reports 99
    // banks in its headline.
    EXPECT_EQ(model.unwrittenBanks().size(), 99u);
    ASSERT_TRUE(write->isEnabled());

    write->click();
    waitForJob();
    ASSERT_EQ(model.runState().kind(), RunKind::finished) << *model.runState().message();
    EXPECT_EQ(model.runState().completedExport()->statusHeadline, AppModel::changesWrittenHeadline(99));
    EXPECT_FALSE(model.hasUnwrittenChanges());
    EXPECT_FALSE(write->isVisible());
    EXPECT_FALSE(label("banksStatusLabel")->isVisible());
    EXPECT_TRUE(model.canEditBanks());

    // A second workflow writes the same document with the same settings to another folder. Equal
    // trees show that writing changes into an existing export gives what a full export gives.
    const Workflow fresh(Services::makeDefault());
    const ExportSummary reference = fresh.writeBanks(edited, temporary / "Reference", model.deviceSettings());
    EXPECT_EQ(treeBelow(root), treeBelow(reference.rootFolder));

    // Export JSON… saves the edited banks.
    const Path json = temporary / "edited.json";
    dialogs.saveAnswers.push_back(json);
    action("exportJSONAction")->trigger();
    ASSERT_TRUE(waitUntil([&] { return !model.isSavingJSON(); }));
    EXPECT_EQ(fresh.importDocument(json).recipes, edited.recipes);

    // Once another export has taken the folder's place, the next changes are refused and it is kept.
    model.reroll(PlacementSelection::bank(5));
    // The export's root lies two levels below the folder it is written to, so the grandparent is
    // passed in to land on the same root. The different settings make this a different export.
    fresh.writeBanks(edited, root.parent_path().parent_path(),
                     DeviceSettings(4, PlaybackRate::rate4, FilterType::notch, false, {}));
    // Taken after the replacement, so the comparison at the end shows that the refused write left
    // the other export as it was.
    const auto replaced = treeBelow(root);
    ASSERT_TRUE(write->isEnabled());
    write->click();
    waitForJob();
    ASSERT_EQ(model.runState().kind(), RunKind::failed);
    EXPECT_EQ(*model.runState().message(), "The export in " + root.string() +
                                               " was replaced since its banks were read; export the document "
                                               "again instead.");
    EXPECT_EQ(treeBelow(root), replaced);
}

// The rows are built again when the banks, their locks or what is written of them change, and not
// on the window's other refreshes: a run's many progress reports, settings, a missing job.
TEST_F(BanksCardTests, TheBanksAreBuiltAgainOnlyWhenWhatTheyShowChanges) {
    scan();
    QSignalSpy changes(&model, &AppModel::changed);
    // Read after the scan, which may itself build the lists, so that any later increase comes from
    // the run or from an edit.
    const std::int64_t reportBuilds = content->reportBuildCount();
    button("primaryButton")->click();
    waitForJob();
    ASSERT_EQ(model.runState().kind(), RunKind::finished);
    // Every bank reported its progress; the channels' lists stayed as they were.
    EXPECT_GT(changes.count(), 99);
    EXPECT_EQ(content->reportBuildCount(), reportBuilds);
    EXPECT_LE(card->buildCount(), 4);
    expectShows(document());

    const std::vector<std::pair<const char*, std::function<void()>>> unchanged{
        {"bits", [&] { model.setMetadataBits(12); }},
        {"filter", [&] { model.setMetadataFilterType(FilterType::lowPass); }},
        {"cancel without a job", [&] { model.cancelJob(); }},
        {"an edit refused", [&] { model.setChannelLocked(42, true); }},
        {"a selection",
         [&] {
             card->select({5, 2});
         }},
    };
    // The explicit refresh makes sure the window did refresh; without it the count could stay the
    // same merely because nothing had asked the card to update.
    for (const auto& [name, act] : unchanged) {
        SCOPED_TRACE(name);
        const std::int64_t before = card->buildCount();
        act();
        content->refresh();
        EXPECT_EQ(card->buildCount(), before);
    }

    // The order matters: undo takes back the re-roll just before it, and redo needs that undo. No
    // refresh is called here, since each edit has to reach the card by itself.
    const std::vector<std::pair<const char*, std::function<void()>>> changing{
        {"a lock",
         [&] {
             model.setPlacementLocked({1, 1}, true);
         }},
        {"a re-roll",
         [&] {
             model.reroll(PlacementSelection::placement({2, 2}));
         }},
        {"undo", [&] { model.undoBankEdit(); }},
        {"redo", [&] { model.redoBankEdit(); }},
    };
    for (const auto& [name, act] : changing) {
        SCOPED_TRACE(name);
        const std::int64_t before = card->buildCount();
        act();
        EXPECT_GT(card->buildCount(), before);
        expectShows(document());
        EXPECT_EQ(content->reportBuildCount(), reportBuilds);
    }
    EXPECT_TRUE(card->grid()->isVisible());
}

TEST_F(BanksCardTests, UnwrittenChangesAreAskedAboutBeforeANewRunAnotherSourceOrModeAndClosing) {
    generate();
    model.reroll(PlacementSelection::placement({3, 3}));
    const BankMappingDocument edited = document();
    const Path otherKit = temporary / "Other";
    writeKit(otherKit);

    struct Case {
        const char* what;
        std::function<void()> act;
        QString action;
    };
    // Each case pairs an action with the words the question must use for it. The cases run on the
    // same model, so each one relies on the one before having changed nothing.
    const std::vector<Case> cases{
        {"GENERATE", [&] { button("primaryButton")->click(); }, QStringLiteral("Generating new banks")},
        {"mode", [&] { button("modeSegment_loops")->click(); }, QStringLiteral("Switching the mode")},
        {"source",
         [&] {
             dialogs.folderAnswers.push_back(otherKit);
             button("chooseSourceButton")->click();
         },
         QStringLiteral("Choosing a source folder")},
        {"CLEAR", [&] { button("clearSourceButton")->click(); }, QStringLiteral("Clearing the source")},
        {"sort by sound", [&] { model.setSortsBySound(true); },
         QStringLiteral("Sorting the samples by sound")},
        {"Import JSON…", [&] { action("importJSONAction")->trigger(); },
         QStringLiteral("Importing a mapping document")},
        {"close", [&] { EXPECT_FALSE(window->close()); }, QStringLiteral("Quitting")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dialogs.discardChangesQuestions.clear();
        c.act(); // the answer: keep editing
        // Exactly one question, with the number of changed banks, which is 1 since only 3:3 was
        // re-rolled.
        EXPECT_EQ(dialogs.discardChangesQuestions,
                  (std::vector<std::pair<QString, std::int64_t>>{{c.action, 1}}));
        EXPECT_FALSE(model.isJobRunning());
        EXPECT_EQ(document(), edited);
        EXPECT_EQ(model.sourceFolder(), kit);
        EXPECT_EQ(model.generationMode(), GenerationMode::drums);
        EXPECT_FALSE(model.sortsBySound());
        // The toggle is checked apart from the model, because a click could leave it showing a
        // mode the model never took on.
        EXPECT_EQ(window->findChild<ThreeWayModeToggle*>()->selection(), GenerationMode::drums);
        EXPECT_TRUE(window->isVisible());
    }
    EXPECT_TRUE(dialogs.jsonFileTitles.empty()); // nothing was opened before the answer

    // Discarding goes on: new banks, nothing unwritten, and then no question at all.
    dialogs.discardChangesAnswers.push_back(true);
    button("primaryButton")->click();
    waitForJob();
    ASSERT_EQ(model.runState().kind(), RunKind::finished);
    EXPECT_NE(document(), edited);
    EXPECT_FALSE(model.hasUnwrittenChanges());
    dialogs.discardChangesQuestions.clear();
    EXPECT_TRUE(window->close());
    EXPECT_TRUE(dialogs.discardChangesQuestions.empty());
}

TEST_F(BanksCardTests, AfterAnImportReRollsWaitForTheSourceScanAndSayWhyWhenItFails) {
    scan();
    const Workflow workflow(Services::makeDefault());
    const BankMappingDocument saved = workflow.makeDocument(*model.scanState().report(), 7);
    const Path json = temporary / "saved.json";
    workflow.services().mappingStore.save(saved, json);

    // Set after the first scan has finished, so the gate stops the scan that the import starts and
    // leaves time to look at the card before re-rolls are possible.
    harness.prober->heldFolder = kit;
    dialogs.jsonFileAnswers.push_back(json);
    action("importJSONAction")->trigger();
    ASSERT_TRUE(waitUntil([this] { return harness.prober->gate.reached(); }));
    ASSERT_TRUE(card->isVisible());
    expectShows(saved);
    EXPECT_TRUE(model.isPreparingBankEdits());
    EXPECT_EQ(label("banksStatusLabel")->text().toStdString(), AppModel::preparingBankEditsMessage);
    EXPECT_FALSE(button("rerollAllButton")->isEnabled());
    EXPECT_FALSE(button("lockBankButton")->isEnabled());
    EXPECT_TRUE(model.reroll(PlacementSelection::everything()).empty());

    harness.prober->gate.open();
    ASSERT_TRUE(waitUntil([this] { return model.canEditBanks(); }));
    EXPECT_FALSE(label("banksStatusLabel")->isVisible());
    EXPECT_TRUE(button("rerollAllButton")->isEnabled());
    EXPECT_FALSE(model.hasUnwrittenChanges());

    // A document whose source folder is gone; its samples are still where it says.
    BankMappingDocument moved = saved;
    moved.sourceFolder = temporary / "Gone";
    const Path movedJSON = temporary / "moved.json";
    workflow.services().mappingStore.save(moved, movedJSON);
    dialogs.jsonFileAnswers.push_back(movedJSON);
    action("importJSONAction")->trigger();
    ASSERT_TRUE(waitUntil([this] { return !model.isJobRunning() && !model.isPreparingBankEdits(); }));
    ASSERT_TRUE(card->isVisible());
    const auto reason = model.bankEditsUnavailableReason();
    ASSERT_TRUE(reason);
    EXPECT_NE(reason->find("cannot be found"), std::string::npos) << *reason;
    EXPECT_EQ(label("banksStatusLabel")->text().toStdString(), *reason);
    EXPECT_FALSE(button("rerollAllButton")->isEnabled());
    EXPECT_TRUE(button("playBankButton")->isEnabled());
}

TEST_F(BanksCardTests, WithoutAudioOutputTheCardSaysSoOnceAndEverythingElseWorks) {
    generate();
    std::vector<std::vector<SampleCandidate>> requests;
    QObject::connect(
        card, &BanksCard::playRequested,
        [&requests](const std::vector<SampleCandidate>& samples) { requests.push_back(samples); });
    // Set up before the first click, so that it counts the player's first report that there is no
    // output as well as any repeat.
    QSignalSpy unavailable(&content->auditionPlayer(), &AuditionPlayer::outputUnavailable);
    auto* message = label("banksAuditionMessageLabel");
    EXPECT_FALSE(message->isVisible());

    click({12, 4});
    EXPECT_EQ(card->selection(), (Placement{12, 4}));
    ASSERT_EQ(requests.size(), 1u);
    // What the export holds for the channel: its own file.
    ASSERT_EQ(requests[0].size(), 1u);
    EXPECT_EQ(requests[0][0].source, exportedFile({12, 4}));
    EXPECT_EQ(requests[0][0].displayName, sampleOf(document(), {12, 4})->displayName);
    EXPECT_TRUE(message->isVisible());
    EXPECT_EQ(message->text(), AuditionPlayer::noOutputText);

    QTest::keyClick(card->grid(), Qt::Key_Space);
    button("playBankButton")->click();
    ASSERT_EQ(requests.size(), 3u);
    // Space asks for the selected cell again, so it must give the same request as the click did.
    EXPECT_EQ(requests[1], requests[0]);
    ASSERT_EQ(requests[2].size(), 8u);
    for (std::int64_t channel = 1; channel <= 8; ++channel) {
        EXPECT_EQ(requests[2][static_cast<std::size_t>(channel - 1)].source, exportedFile({12, channel}));
    }

    // Auto-preview, off at first: the arrows play nothing until it is on, then where they rest.
    auto* preview = window->findChild<QCheckBox*>(QStringLiteral("autoPreviewCheckBox"));
    EXPECT_FALSE(preview->isChecked());
    card->autoPreview().setDelayMs(20);
    // Waits three times the 20 ms delay, long enough for a preview to have shown itself if the
    // check box were ignored.
    QTest::keyClick(card->grid(), Qt::Key_Down);
    QTest::qWait(60);
    EXPECT_EQ(requests.size(), 3u);
    preview->click();
    // The earlier Down left the selection at 13:4, so these two keys go through 14:4 to 14:5. A
    // single request, for 14:5, shows that the cell passed on the way was not played.
    QTest::keyClick(card->grid(), Qt::Key_Down);
    QTest::keyClick(card->grid(), Qt::Key_Right);
    ASSERT_TRUE(waitUntil([&] { return requests.size() == 4u; }, 5000));
    ASSERT_EQ(requests[3].size(), 1u);
    EXPECT_EQ(requests[3][0].source, exportedFile({14, 5}));

    auto* volume = window->findChild<QSlider*>(QStringLiteral("previewVolumeSlider"));
    volume->setValue(35);
    EXPECT_DOUBLE_EQ(content->auditionPlayer().volume(), 0.35);

    // Four play requests were made by now, but the missing output is announced once.
    EXPECT_EQ(unavailable.count(), 1);
    EXPECT_EQ(card->playingPlacement(), std::nullopt);
    // Editing does not depend on sound.
    const BankMappingDocument before = document();
    button("rerollPlacementButton")->click();
    EXPECT_EQ(differences(before, document()), (std::set<Placement>{{14, 5}}));
    button("undoBankEditButton")->click();
    EXPECT_EQ(document(), before);
}

} // namespace
} // namespace kelpforge::testing
