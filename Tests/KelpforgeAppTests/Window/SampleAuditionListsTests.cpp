// SPDX-License-Identifier: GPL-3.0-or-later
// The sample lists of the CHANNELS card, in the window. No sound server answers in this process,
// so a click never sounds on the machine running the tests, and the player says there is no output.

#include "AppTestSupport.hpp"
#include "PulseAudioServer.hpp"

#include "KelpforgeApp/Audition/AuditionPlayer.hpp"
#include "KelpforgeApp/Window/KelpforgeApp.hpp"
#include "KelpforgeApp/Window/MainWindow.hpp"
#include "KelpforgeApp/Window/SampleAuditionLists.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QListView>
#include <QSignalSpy>
#include <QSlider>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelpforge::testing {
namespace {

// Drives a real `MainWindow` over a real model and checks the sample lists from the outside. A
// test writes sample files to a temporary folder, has the fixture's `scan` turn them into a
// report, then finds the lists by object name. It reads their rows through Qt's item models and
// sends them clicks and keys. What a gesture played is judged by the `playRequested` signal, since
// nothing sounds. The fixture shares one model, window and set of lists per test, and `scan` comes
// before any list is asked for by role.
[[maybe_unused]] const auto* const noSoundServer = ::testing::AddGlobalTestEnvironment(new NoSoundServer);

// 2 kicks, 1 clap, no closed hats, 3 open hats, 1 snare, 2 percs.
void writeKit(const Path& root) {
    // No folder holds closed hats, so that bucket stays empty; the tests of the columns and of the
    // arrow keys count on this gap. The names in each folder are in the order the lists are
    // expected to show them.
    for (const auto& [folder, names] :
         std::vector<std::pair<std::string, std::vector<std::string>>>{{"Kick", {"boom", "thud"}},
                                                                       {"Clap", {"smack"}},
                                                                       {"Open Hat", {"o1", "o2", "o3"}},
                                                                       {"Snare", {"crack"}},
                                                                       {"Percussion", {"bell", "wood"}}}) {
        for (const auto& name : names) {
            writeSample(root / folder / (name + ".wav"));
        }
    }
}

// Reads the rows from the item model, not from what is painted, so rows scrolled out of sight
// count too. An empty list gives an empty vector.
std::vector<std::string> names(const QListView* list) {
    std::vector<std::string> result;
    for (int row = 0; row < list->model()->rowCount(); ++row) {
        result.push_back(list->model()->index(row, 0).data().toString().toStdString());
    }
    return result;
}

QModelIndex row(const QListView* list, int row) {
    return list->model()->index(row, 0);
}

class SampleAuditionListsTests : public ::testing::Test {
protected:
    void SetUp() override {
        view = std::make_unique<MainWindow>(model, std::nullopt);
        view->resize(MainWindow::columnWidth, 1400);
        view->show();
        lists = view->findChild<SampleAuditionLists*>(QStringLiteral("auditionLists"));
        // A fatal failure here keeps the test body from running, so the tests use `lists` without
        // checking it again.
        ASSERT_NE(lists, nullptr);
    }

    void scan(const Path& folder) {
        model.setSourceFolder(folder);
        // The scan goes on after `setSourceFolder` returns, so the report is read only once no
        // scan is running.
        ASSERT_TRUE(waitUntil([this] { return noScanRunning(model); }));
        ASSERT_NE(model.scanState().report(), nullptr);
        // Lets the new lists be laid out.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }

    // Gives null when the report on show has no list for that role, which is how the tests see
    // that drum and loop lists replace each other. A rescan can build the lists again, so look
    // them up anew after one.
    QListView* list(const char* name) const {
        return lists->findChild<QListView*>(QStringLiteral("auditionList_") + QString::fromUtf8(name));
    }

    TemporaryFolder temporary;
    ModelHarness harness;
    // Members are destroyed in reverse order: the window goes first, then the harness with the
    // model it shows, and the temporary folder last. `model` refers into `harness`, so it has to
    // be declared after it.
    AppModel& model = *harness.model;
    std::unique_ptr<MainWindow> view;
    // Found among the window's children, so `view` owns it and it is valid only as long as the
    // window.
    SampleAuditionLists* lists = nullptr;
};

TEST_F(SampleAuditionListsTests, EachDrumCounterHasItsBucketListedRightUnderIt) {
    EXPECT_FALSE(lists->isVisible()); // nothing scanned
    writeKit(temporary / "Kit");
    scan(temporary / "Kit");
    ASSERT_TRUE(lists->isVisible());

    const std::vector<std::pair<const char*, std::vector<std::string>>> expected{
        {"kick", {"boom", "thud"}},      {"clap", {"smack"}},  {"closedHat", {}},
        {"openHat", {"o1", "o2", "o3"}}, {"snare", {"crack"}}, {"perc", {"bell", "wood"}}};
    for (const auto& [role, samples] : expected) {
        SCOPED_TRACE(role);
        QListView* shown = list(role);
        // Holds for closed hats as well: an empty bucket still has its list, with no rows.
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(names(shown), samples);
        // Same column as its counter, and below it.
        QWidget* cell = view->findChild<QWidget*>(QStringLiteral("roleCount_") + QString::fromUtf8(role));
        // Both positions are taken in the window's coordinates, because a widget's own position is
        // relative to its parent and the two need not share one.
        const QPoint cellAt = cell->mapTo(view.get(), QPoint(0, 0));
        const QPoint listAt = shown->mapTo(view.get(), QPoint(0, 0));
        EXPECT_EQ(listAt.x(), cellAt.x());
        EXPECT_EQ(shown->width(), cell->width());
        EXPECT_GT(listAt.y(), cellAt.y() + cell->height());
    }
    EXPECT_EQ(list("loop"), nullptr);

    // Loops: one list across the card.
    model.setGenerationMode(GenerationMode::loops);
    writeLoopLibrary(temporary / "Loops", 3);
    scan(temporary / "Loops");
    EXPECT_EQ(list("kick"), nullptr);
    ASSERT_NE(list("loop"), nullptr);
    EXPECT_EQ(names(list("loop")), (std::vector<std::string>{"loop1", "loop2", "loop3"}));
    // Wider than three drum columns together, so the loop list cannot be sitting in a single
    // counter's column.
    EXPECT_GT(list("loop")->width(), 3 * SampleAuditionLists::drumColumnWidth);

    model.clearSourceFolder();
    model.resetLoadedSourceState();
    EXPECT_FALSE(lists->isVisible());
}

TEST_F(SampleAuditionListsTests, AClickOrSpacePlaysTheSampleAndTheMissingOutputIsSaidOnce) {
    writeKit(temporary / "Kit");
    scan(temporary / "Kit");
    std::vector<SampleCandidate> requests;
    QObject::connect(lists, &SampleAuditionLists::playRequested,
                     [&requests](const SampleCandidate& sample) { requests.push_back(sample); });
    QSignalSpy unavailable(&view->auditionPlayer(), &AuditionPlayer::outputUnavailable);
    auto* message = lists->findChild<QLabel*>(QStringLiteral("auditionMessageLabel"));
    EXPECT_FALSE(message->isVisible());

    QListView* hats = list("openHat");
    // An item view takes its mouse events on the viewport, and `visualRect` is in the viewport's
    // coordinates. Row 1 is the second open hat, o2.
    QTest::mouseClick(hats->viewport(), Qt::LeftButton, {}, hats->visualRect(row(hats, 1)).center());
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].source, temporary / "Kit" / "Open Hat" / "o2.wav");

    QListView* percs = list("perc");
    percs->setFocus();
    percs->setCurrentIndex(row(percs, 1));
    QTest::keyClick(percs, Qt::Key_Space);
    QTest::keyClick(percs, Qt::Key_Up); // moves, plays nothing
    QTest::keyClick(percs, Qt::Key_Return);
    // One request each from the click, Space on row 1 (wood) and Return on row 0 (bell). Setting
    // the current row from code and pressing Up added none.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].displayName, "wood");
    EXPECT_EQ(requests[2].displayName, "bell");

    // Three requests, one signal: the later two do not announce the missing output again, while
    // the message stays visible.
    EXPECT_EQ(unavailable.count(), 1);
    EXPECT_TRUE(message->isVisible());
    EXPECT_EQ(message->text(), AuditionPlayer::noOutputText);
}

TEST_F(SampleAuditionListsTests, ArrowsMoveThroughEveryListAndPlayWhereTheyRestWithAutoPreview) {
    writeKit(temporary / "Kit");
    scan(temporary / "Kit");
    std::vector<std::string> requests;
    QObject::connect(lists, &SampleAuditionLists::playRequested,
                     [&requests](const SampleCandidate& sample) { requests.push_back(sample.displayName); });
    // Short, so that the 60 ms waits below last three times the delay: a preview that was due
    // would have been requested by then.
    lists->autoPreview().setDelayMs(20);
    auto* preview = lists->findChild<QCheckBox*>(QStringLiteral("auditionAutoPreviewCheckBox"));
    ASSERT_NE(preview, nullptr);
    EXPECT_FALSE(preview->isChecked());

    QListView* hats = list("openHat");
    hats->setFocus();
    hats->setCurrentIndex(row(hats, 0));
    QTest::keyClick(hats, Qt::Key_Down); // off: moves only
    QTest::qWait(60);
    EXPECT_EQ(hats->currentIndex().row(), 1);
    EXPECT_TRUE(requests.empty());

    preview->click();
    // Starts at row 1: Down goes to o3 and Up returns to o2 before the delay has run out, so only
    // o2 is due.
    QTest::keyClick(hats, Qt::Key_Down);
    QTest::keyClick(hats, Qt::Key_Up); // only where the arrows rest
    ASSERT_TRUE(waitUntil([&] { return !requests.empty(); }, 5000));
    // Leaves time for a second, unwanted request to arrive before the whole list is compared.
    QTest::qWait(60);
    EXPECT_EQ(requests, std::vector<std::string>{"o2"});

    // Left and Right go to the neighbouring list holding samples, at the same row where it has one.
    struct Step {
        Qt::Key key;
        const char* list;
        int row;
        const char* played;
    };
    // Each step starts where the one before ended, the first from o2 at row 1. The snares have no
    // row 1, so it lands on row 0. Coming back to the open hats gives o1, not o2: the row is
    // carried over from the list just left, not remembered per list.
    const std::vector<Step> steps{{Qt::Key_Right, "snare", 0, "crack"},
                                  {Qt::Key_Right, "perc", 0, "bell"},
                                  {Qt::Key_Left, "snare", 0, "crack"},
                                  {Qt::Key_Left, "openHat", 0, "o1"},
                                  {Qt::Key_Left, "clap", 0, "smack"}}; // past the empty closed hats
    for (const Step& step : steps) {
        SCOPED_TRACE(step.list);
        requests.clear();
        // Sent to whichever widget has the focus, as a real key press would be, so a step works
        // only if the previous one moved the focus.
        QTest::keyClick(QApplication::focusWidget(), step.key);
        QListView* now = list(step.list);
        EXPECT_EQ(QApplication::focusWidget(), now);
        EXPECT_EQ(now->currentIndex().row(), step.row);
        ASSERT_TRUE(waitUntil([&] { return !requests.empty(); }, 5000));
        EXPECT_EQ(requests, std::vector<std::string>{step.played});
    }

    // One AUTO-PREVIEW for the window: the BANKS card's box follows, and back.
    auto* banksPreview = view->findChild<QCheckBox*>(QStringLiteral("autoPreviewCheckBox"));
    ASSERT_NE(banksPreview, nullptr);
    EXPECT_TRUE(banksPreview->isChecked());
    banksPreview->click();
    EXPECT_FALSE(preview->isChecked());
    // Unticking the other card's box switches off the shared preview itself, not just the tick
    // shown here.
    EXPECT_FALSE(lists->autoPreview().isEnabled());
}

TEST_F(SampleAuditionListsTests, VolumeAndStopAreThereBeforeAnyRunAndVolumeIsOneForTheWindow) {
    writeKit(temporary / "Kit");
    scan(temporary / "Kit");
    auto* volume = lists->findChild<QSlider*>(QStringLiteral("auditionVolumeSlider"));
    auto* stop = lists->findChild<QAbstractButton*>(QStringLiteral("auditionStopButton"));
    ASSERT_TRUE(volume != nullptr && stop != nullptr);
    EXPECT_TRUE(volume->isVisible());
    EXPECT_TRUE(stop->isVisible());
    EXPECT_FALSE(stop->isEnabled()); // nothing plays
    EXPECT_EQ(volume->value(), 70);
    volume->setValue(40);
    // The slider counts in percent and the player from 0 to 1, so 40 becomes 0.4.
    EXPECT_DOUBLE_EQ(view->auditionPlayer().volume(), 0.4);
    auto* banksVolume = view->findChild<QSlider*>(QStringLiteral("previewVolumeSlider"));
    ASSERT_NE(banksVolume, nullptr);
    EXPECT_EQ(banksVolume->value(), 40);
    banksVolume->setValue(25);
    EXPECT_EQ(volume->value(), 25);
}

TEST_F(SampleAuditionListsTests, TheWindowsRefreshesKeepTheSelection) {
    writeKit(temporary / "Kit");
    scan(temporary / "Kit");
    QListView* hats = list("openHat");
    hats->setCurrentIndex(row(hats, 2));
    model.setMetadataBits(12); // any published change refreshes the window
    model.setCVAssignmentsEnabled(true);
    // Compares the widget itself: a new list with equal rows would have lost its current row.
    EXPECT_EQ(list("openHat"), hats);
    EXPECT_EQ(hats->currentIndex().row(), 2);
}

// The card is built from a report once: the window's other refreshes leave it alone, a rescan that
// finds the same samples keeps the lists (and what is selected), and one that finds others
// builds them again.
TEST_F(SampleAuditionListsTests, TheListsAreBuiltOnlyForAReportWithOtherSamples) {
    writeKit(temporary / "Kit");
    scan(temporary / "Kit");
    EXPECT_EQ(lists->buildCount(), 1);
    // Counts how often the window was built from a report, apart from `buildCount`, which counts
    // builds of the lists alone.
    const std::int64_t reportBuilds = view->reportBuildCount();
    list("openHat")->setCurrentIndex(row(list("openHat"), 2));

    model.setMetadataBits(12);
    model.setCVAssignmentsEnabled(true);
    model.setExportFolder(temporary / "Out");
    EXPECT_EQ(view->reportBuildCount(), reportBuilds);

    struct Rescan {
        const char* name;
        std::function<void()> change;
        std::int64_t builds; // of the lists, after the rescan
        std::vector<std::string> openHats;
        bool keepsSelection;
    };
    // The rows run in order on the same kit, so their effects add up: o4 is still there after the
    // kick is renamed, and the build count goes 1, 2, 3. The renamed kick also shows that a change
    // in one bucket rebuilds the open hats' list.
    const std::vector<Rescan> rescans{
        {"the same samples", [] {}, 1, {"o1", "o2", "o3"}, true},
        {"a new open hat",
         [&] { writeSample(temporary / "Kit" / "Open Hat" / "o4.wav"); },
         2,
         {"o1", "o2", "o3", "o4"},
         false},
        {"a renamed kick",
         [&] {
             // Still two kicks, with the renamed one still first, so only a comparison of the
             // samples themselves can notice the change.
             std::filesystem::rename(temporary / "Kit" / "Kick" / "boom.wav",
                                     temporary / "Kit" / "Kick" / "bang.wav");
         },
         3,
         {"o1", "o2", "o3", "o4"},
         false},
    };
    for (const Rescan& rescan : rescans) {
        SCOPED_TRACE(rescan.name);
        const std::int64_t before = view->reportBuildCount();
        rescan.change();
        scan(temporary / "Kit");
        // The window takes in the new report after every rescan, even when the lists are kept.
        EXPECT_GT(view->reportBuildCount(), before);
        EXPECT_EQ(lists->buildCount(), rescan.builds);
        EXPECT_EQ(names(list("openHat")), rescan.openHats);
        // Checks both ways: row 2 must still be current when the lists are kept, and must not be
        // when they were rebuilt.
        EXPECT_EQ(list("openHat")->currentIndex().row() == 2, rescan.keepsSelection);
    }
    EXPECT_EQ(names(list("kick")), (std::vector<std::string>{"bang", "thud"}));

    // Kept lists play the samples of the report on show.
    std::vector<SampleCandidate> requests;
    QObject::connect(lists, &SampleAuditionLists::playRequested,
                     [&requests](const SampleCandidate& sample) { requests.push_back(sample); });
    scan(temporary / "Kit");
    EXPECT_EQ(lists->buildCount(), 3);
    QListView* kicks = list("kick");
    QTest::mouseClick(kicks->viewport(), Qt::LeftButton, {}, kicks->visualRect(row(kicks, 0)).center());
    ASSERT_EQ(requests.size(), 1u);
    // Compares the whole candidate with the one in the newest report, so a kept list that handed
    // out an outdated sample would be noticed even if the name matched.
    EXPECT_EQ(requests[0], model.scanState().report()->buckets.kick[0]);
    EXPECT_EQ(kicks->model()->index(0, 0).data(Qt::ToolTipRole).toString().toStdString(),
              (temporary / "Kit" / "Kick" / "bang.wav").string());
}

} // namespace
} // namespace kelpforge::testing
