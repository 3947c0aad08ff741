// SPDX-License-Identifier: GPL-3.0-or-later
#include "AppTestSupport.hpp"
#include "DrumFixtures.hpp"
#include "WindowTestSupport.hpp"

#include "KelpforgeApp/Audition/AuditionPlayer.hpp"
#include "KelpforgeApp/Window/KelpforgeApp.hpp"
#include "KelpforgeApp/Window/MainWindow.hpp"
#include "KelpforgeApp/Window/MainWindowWidgets.hpp"
#include "KelpforgeApp/Window/ReefTheme.hpp"
#include "KelpforgeCore/UserMessages.hpp"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDropEvent>
#include <QKeySequence>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QUrl>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kelpforge::testing {
namespace {

using RunKind = AppModel::RunState::Kind;
using mainwindow_detail::WrappingText;

TEST(ShellWindowTests, IsTitledAndNeverSmallerThanTheContent) {
    ModelHarness harness;
    auto window = makeShellWindow(*harness.model, harness.dialogs);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Kelpforge"));
    auto* content = qobject_cast<MainWindow*>(window->centralWidget());
    ASSERT_NE(content, nullptr);
    EXPECT_GE(content->minimumWidth(), 880);
    // Low enough for a 1024×600 screen; the page scrolls above the footer.
    EXPECT_EQ(content->minimumHeight(), 460);
    EXPECT_EQ(content->findChild<QWidget*>(QStringLiteral("column"))->width(), 880);
    auto* scroll = content->findChild<QScrollArea*>(QStringLiteral("contentScrollArea"));
    ASSERT_NE(scroll, nullptr);
    // At the minimum size the whole column is in view across.
    window->show();
    window->resize(window->minimumSizeHint());
    QCoreApplication::processEvents();
    EXPECT_GE(scroll->viewport()->width(), 880);

    // At the size the content asks for, nothing scrolls: the window can open without a scroll bar.
    window->resize(content->sizeHint() + QSize(0, window->menuBar()->height()));
    QCoreApplication::processEvents();
    EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(content->height(), content->sizeHint().height());
}

TEST(ShellWindowTests, OpensAtTheContentsSizeAsFarAsTheScreenAllows) {
    const QSize minimum(894, 784);
    const QSize wanted(894, 1000);
    struct Case {
        QRect available;
        QSize opened;
    };
    const Case cases[] = {
        {QRect(0, 0, 1600, 1200), wanted},              // room for all of it
        {QRect(0, 0, 1280, 800 - 32), QSize(894, 784)}, // the minimum, taller than the screen allows
        {QRect(0, 30, 1920, 1010), QSize(894, 962)},    // the available height, less a title bar
    };
    for (const auto& c : cases) {
        EXPECT_EQ(openingWindowSize(wanted, minimum, c.available), c.opened) << c.available.height();
    }
}

TEST(ShellWindowTests, ExportJSONNeedsADocumentAndImportJSONWaitsForTheRunningJob) {
    TemporaryFolder temporary;
    ModelHarness harness;
    AppModel& model = *harness.model;
    auto window = makeShellWindow(model, harness.dialogs);

    auto* importJSON = window->findChild<QAction*>(QStringLiteral("importJSONAction"));
    auto* exportJSON = window->findChild<QAction*>(QStringLiteral("exportJSONAction"));
    auto* about = window->findChild<QAction*>(QStringLiteral("aboutAction"));
    ASSERT_TRUE(importJSON && exportJSON && about);
    // Shown without the mnemonics' ampersands; each has a mnemonic and no shortcut.
    EXPECT_EQ(importJSON->text().remove('&'), QStringLiteral("Import JSON…"));
    EXPECT_EQ(exportJSON->text().remove('&'), QStringLiteral("Export JSON…"));
    EXPECT_EQ(about->text().remove('&'), QStringLiteral("About Kelpforge"));
    for (auto* action : {importJSON, exportJSON, about}) {
        EXPECT_TRUE(action->shortcut().isEmpty()) << action->text().toStdString();
        EXPECT_FALSE(QKeySequence::mnemonic(action->text()).isEmpty()) << action->text().toStdString();
    }
    auto* fileMenu = window->findChild<QMenu*>(QStringLiteral("fileMenu"));
    ASSERT_NE(fileMenu, nullptr);
    const auto fileActions = fileMenu->actions();
    ASSERT_GE(fileActions.size(), 3);
    EXPECT_EQ(fileActions[0], importJSON);
    EXPECT_EQ(fileActions[1], exportJSON);
    EXPECT_TRUE(fileActions[2]->isSeparator());

    EXPECT_TRUE(importJSON->isEnabled());
    EXPECT_FALSE(exportJSON->isEnabled());

    const Path library = temporary / "tide";
    writeLoopLibrary(library, 8);
    model.setGenerationMode(GenerationMode::loops);
    model.setSourceFolder(library);
    ASSERT_TRUE(waitUntil([&model] { return noScanRunning(model); }));
    model.setExportFolder(temporary / "Out");
    model.generateBanks();
    EXPECT_FALSE(exportJSON->isEnabled());
    // The job lasts at least until the event loop applies its end.
    EXPECT_FALSE(importJSON->isEnabled());
    importJSON->trigger();
    EXPECT_TRUE(harness.dialogs->jsonFileTitles.empty());
    ASSERT_TRUE(waitUntil([&model] { return jobHasOutcome(model); }));
    ASSERT_EQ(model.runState().kind(), RunKind::finished);
    EXPECT_TRUE(exportJSON->isEnabled());
    EXPECT_TRUE(importJSON->isEnabled());

    // The command saves through the model, suggesting the manifest's name.
    exportJSON->trigger();
    ASSERT_EQ(harness.dialogs->saveRequests.size(), 1u);
    EXPECT_EQ(harness.dialogs->saveRequests[0].second,
              QString::fromStdString(model.currentDocument()->naming.manifestFileName()));
    // While the file is written (its outcome waits for the event loop), the command is off.
    const Path saved = temporary / "tide.json";
    harness.dialogs->saveAnswers.push_back(saved);
    exportJSON->trigger();
    EXPECT_TRUE(model.isSavingJSON());
    EXPECT_FALSE(exportJSON->isEnabled());
    exportJSON->trigger();
    EXPECT_EQ(harness.dialogs->saveRequests.size(), 2u);
    ASSERT_TRUE(waitUntil([&model] { return !model.isSavingJSON(); }));
    EXPECT_TRUE(exportJSON->isEnabled());
    EXPECT_EQ(model.jsonSaved(), saved);
    EXPECT_TRUE(std::filesystem::exists(saved));

    // The set on disk stays savable after a rescan or a mode change.
    model.scanSourceFolder();
    model.setGenerationMode(GenerationMode::stabs);
    EXPECT_FALSE(model.currentDocument());
    EXPECT_TRUE(exportJSON->isEnabled());
    ASSERT_TRUE(waitUntil([&model] { return noScanRunning(model); }));
    EXPECT_TRUE(importJSON->isEnabled());

    // Import asks the model for a file.
    importJSON->trigger();
    EXPECT_EQ(harness.dialogs->jsonFileTitles.size(), 1u);
}

// The main window over a library of eight loops at 48 kHz stereo, three seconds each: every
// file of the export is converted, so it is still converting long after its first bank.
class ShellWindowJobTests : public ::testing::Test {
protected:
    void SetUp() override {
        writeConvertingLoopLibrary(library, 3);
        model.setGenerationMode(GenerationMode::loops);
        model.setSourceFolder(library);
        ASSERT_TRUE(waitUntil([this] { return noScanRunning(model); }));
        model.setExportFolder(out);
        window->show();
    }

    // Returns once the first bank is written, with the export still at work.
    void startConvertingExport() {
        ASSERT_TRUE(model.canGenerate());
        model.generateBanks();
        ASSERT_TRUE(waitUntil([this] {
            const ProgressUpdate* update = model.runState().progress();
            return (update && update->completedBanks >= 1) || jobHasOutcome(model);
        }));
        ASSERT_TRUE(model.isJobRunning()) << "the export ended before it could be stopped";
    }

    TemporaryFolder temporary;
    const Path library = temporary / "Long Loops";
    const Path out = temporary / "Out";
    ModelHarness harness;
    AppModel& model = *harness.model;
    std::unique_ptr<QMainWindow> window = makeShellWindow(model, harness.dialogs);
};

TEST_F(ShellWindowJobTests, ClosingWhileAnExportConvertsStopsItOnlyWhenTheUserSaysSo) {
    // Without a job the window closes at once, asking nothing.
    EXPECT_TRUE(window->close());
    EXPECT_TRUE(harness.dialogs->stopJobQuestions.empty());
    window->show();

    startConvertingExport();
    // Keep Running (an empty answer queue): the close is refused and the export goes on.
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(model.isJobRunning());
    EXPECT_EQ(harness.dialogs->stopJobQuestions, std::vector<QString>{QStringLiteral("The export")});

    harness.dialogs->stopJobAnswers.push_back(true);
    EXPECT_TRUE(window->close());
    EXPECT_FALSE(window->isVisible());
    // The close waits two seconds for the job and applies its end; on a loaded machine the rest
    // of the cancel may outlast that, and the model's own end waits for it.
    EXPECT_TRUE(waitUntil([this] { return !model.isJobRunning(); }));
    EXPECT_EQ(model.runState().kind(), RunKind::cancelled);
    EXPECT_EQ(harness.dialogs->stopJobQuestions.size(), 2u);
    // Sizes and times of last write: the converted export is too large to read twice.
    const auto written = treeBelow(out, {.bytes = false, .stamps = true});
    QTest::qWait(300);
    EXPECT_EQ(treeBelow(out, {.bytes = false, .stamps = true}), written);
}

TEST_F(ShellWindowJobTests, QuitAndTheApplicationQuittingAskTheSameQuestion) {
    startConvertingExport();
    auto* quit = window->findChild<QAction*>(QStringLiteral("quitAction"));
    ASSERT_NE(quit, nullptr);
    EXPECT_EQ(quit->shortcut(), QKeySequence(QKeySequence::Quit));
    quit->trigger();
    EXPECT_EQ(harness.dialogs->stopJobQuestions.size(), 1u);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(model.isJobRunning());

    // QApplication::quit closes the windows first, so a kept job refuses the quit too; then Stop.
    harness.dialogs->stopJobAnswers = {false, true};
    bool keptAfterFirstQuit = false;
    QTimer::singleShot(0, [&] {
        QApplication::quit();
        keptAfterFirstQuit = window->isVisible() && model.isJobRunning();
        QApplication::quit();
    });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] {
        ADD_FAILURE() << "the application did not quit";
        QCoreApplication::exit(1);
    });
    watchdog.start(30000);
    EXPECT_EQ(QApplication::exec(), 0);
    watchdog.stop();
    EXPECT_TRUE(keptAfterFirstQuit);
    EXPECT_EQ(harness.dialogs->stopJobQuestions.size(), 3u);
    EXPECT_FALSE(window->isVisible());
    // The close waits two seconds for the stopped job; on a loaded machine the rest of it may
    // still be removing the staged tree, which the model's own end waits for.
    EXPECT_TRUE(waitUntil([this] { return !model.isJobRunning(); }));
    EXPECT_EQ(model.runState().kind(), RunKind::cancelled);
}

// GENERATE, CANCEL, the progress and the result stay in view after a scan, during a run, after it
// and after a failure, at the minimum size and at 1280×800.
TEST(ShellWindowTests, TheFooterStaysInViewAtEverySize) {
    TemporaryFolder temporary;
    ModelHarness harness;
    AppModel& model = *harness.model;
    auto window = makeShellWindow(model, harness.dialogs);
    window->show();
    const auto atEachSize = [&](const std::vector<const char*>& names) {
        for (const QSize size : {window->minimumSizeHint(), QSize(1280, 800)}) {
            SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
            window->resize(size);
            QCoreApplication::processEvents();
            for (const char* name : names) {
                EXPECT_TRUE(shownWhole(*window, name));
            }
        }
    };

    // A library name without a break in it: the failure's path has to wrap inside the window.
    const Path library = temporary / ("Loops_" + std::string(150, 'x'));
    writeLoopLibrary(library, 8);
    model.setGenerationMode(GenerationMode::loops);
    model.setSourceFolder(library);
    ASSERT_TRUE(waitUntil([&model] { return noScanRunning(model); }));
    model.setExportFolder(temporary / "Out");
    atEachSize({"primaryButton", "chooseOutputButton", "exportPathLabel"});

    harness.preparer->hold = true;
    model.generateBanks();
    ASSERT_TRUE(waitUntil([&] { return harness.preparer->gate.reached(); }));
    atEachSize({"cancelButton", "runSpinner", "bottomMessageLabel"});
    harness.preparer->hold = false;
    harness.preparer->gate.open();
    ASSERT_TRUE(waitUntil([&model] { return jobHasOutcome(model); }));
    ASSERT_EQ(model.runState().kind(), RunKind::finished);
    atEachSize({"primaryButton", "bottomMessageLabel", "resultDetailsLabel", "openFolderButton"});

    writeBytes(temporary / "Blocked" / library.filename(), "in the way");
    model.setExportFolder(temporary / "Blocked");
    model.generateBanks();
    ASSERT_TRUE(waitUntil([&model] { return jobHasOutcome(model); }));
    ASSERT_EQ(model.runState().kind(), RunKind::failed);
    atEachSize({"primaryButton", "bottomMessageLabel"});
    auto* failure = window->findChild<WrappingText*>(QStringLiteral("bottomMessageLabel"));
    EXPECT_LE(failure->document()->idealWidth(), failure->viewport()->width());
    EXPECT_TRUE(failure->text().contains(qs(temporary / "Blocked" / library.filename())))
        << failure->text().toStdString();
}

// An ALM022 folder leaves only the settings to choose: they come into view with APPLY.
TEST(ShellWindowTests, ChoosingAnALM022FolderBringsTheMetadataIntoView) {
    TemporaryFolder temporary;
    ModelHarness harness;
    const Path bank = temporary / "Out" / "Kit" / "ALM022";
    writeSample(bank / "Bank 1" / "1" / "kick.wav");
    auto window = makeShellWindow(*harness.model, harness.dialogs);
    window->show();
    // A 1366×768 laptop's screen, less a title bar and a panel.
    window->resize(1366, 720);
    QCoreApplication::processEvents();
    ASSERT_FALSE(shownWhole(*window, "metadataCard"));
    harness.model->setSourceFolder(bank);
    EXPECT_TRUE(QTest::qWaitFor([&] { return bool(shownWhole(*window, "metadataCard")); }, 5000));
    EXPECT_TRUE(shownWhole(*window, "primaryButton"));
}

TEST(ShellWindowTests, AboutShowsTheNameVersionAndLicence) {
    ModelHarness harness;
    auto window = makeShellWindow(*harness.model, harness.dialogs);
    window->show();
    QString title;
    QString text;
    QTimer::singleShot(0, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            title = box->windowTitle();
            text = box->text();
            box->accept();
        }
    });
    window->findChild<QAction*>(QStringLiteral("aboutAction"))->trigger();
    EXPECT_EQ(title, QStringLiteral("About Kelpforge"));
    EXPECT_EQ(text, aboutText());
    EXPECT_TRUE(text.startsWith(QStringLiteral("Kelpforge\nVersion ") + applicationVersion + "\n"))
        << text.toStdString();
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^\\d+\\.\\d+\\.\\d+$")).match(applicationVersion).hasMatch());
    EXPECT_TRUE(text.contains(QStringLiteral("Licence: GNU General Public License, version 3 or later")))
        << text.toStdString();
}

// Alt+F and F10 open the File menu from the keyboard.
TEST(ShellWindowTests, TheMenusOpenFromTheKeyboard) {
    ModelHarness harness;
    auto window = makeShellWindow(*harness.model, harness.dialogs);
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    auto* file = window->findChild<QMenu*>(QStringLiteral("fileMenu"));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(window->menuBar()->actions().first()->text(), QStringLiteral("&File"));
    for (const auto& [key, modifiers] :
         {std::pair{Qt::Key_F, Qt::AltModifier}, std::pair{Qt::Key_F10, Qt::NoModifier}}) {
        SCOPED_TRACE(QKeySequence(key | modifiers).toString().toStdString());
        QTest::keyClick(window.get(), key, modifiers);
        EXPECT_TRUE(QTest::qWaitFor([file] { return file->isVisible(); }, 5000));
        file->close();
        EXPECT_TRUE(QTest::qWaitFor([file] { return !file->isVisible(); }, 5000));
    }
}

} // namespace
} // namespace kelpforge::testing
