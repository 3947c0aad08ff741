// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeApp/Model/AppModel.hpp"
#include "KelpforgeApp/Window/QtDialogs.hpp"
#include "TestSupport.hpp"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <type_traits>

namespace kelpforge::testing {
namespace {

// Runs `probe` on the dialog once it is shown; it must close the dialog. A dialog (or
// anything it opens) still up ten seconds later is a failure and is closed, so nothing hangs.
template <typename Dialog = QFileDialog>
void whenDialogShows(const std::function<void(std::type_identity_t<Dialog>&)>& probe) {
    // Heap-allocated with no parent because it must outlive this function. The caller goes on to
    // open the dialog, and the timer fires from the event loop that runs while that dialog waits
    // for an answer.
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, probe] {
        // Polled every 10 ms. While no modal widget is up, or the active one is not a Dialog, the
        // cast gives null and the timer simply tries again.
        if (auto* dialog = qobject_cast<Dialog*>(QApplication::activeModalWidget())) {
            // Stopped before the probe runs, because a probe may itself process events
            // (chooseAndConfirm waits on the file list). A timer still running would then start
            // the same probe a second time on the same dialog.
            timer->stop();
            // Deleting the timer outright would destroy it in the middle of its own signal, so the
            // deletion is left to the event loop.
            timer->deleteLater();
            // Owned by the dialog, so it dies with the dialog and cannot go off during a later
            // one.
            auto* watchdog = new QTimer(dialog);
            QObject::connect(watchdog, &QTimer::timeout, [] {
                ADD_FAILURE() << "a dialog stayed open";
                // Asks again for the active modal widget instead of using the dialog, since a box
                // opened on top has to go first. The timer repeats, so whatever lies beneath is
                // closed on a later tick.
                if (QWidget* modal = QApplication::activeModalWidget()) {
                    modal->close();
                }
            });
            // Started before the probe, so time spent inside the probe counts towards the ten
            // seconds.
            watchdog->start(10000);
            probe(*dialog);
        }
    });
    timer->start(10);
}

// Types the name of `path` into the dialog opened on its folder, as a user would, and confirms
// without the checks of the dialog's own accept button. The file list fills in the background;
// waiting for it keeps a late update from replacing the typed name.
void chooseAndConfirm(QFileDialog& dialog, const Path& path) {
    // The name typed below has no folder part, so the dialog's current folder has to be the parent
    // of the path.
    dialog.setDirectory(qStringFromPath(path.parent_path()));
    // Both children belong to Qt's own widget dialog and would not be found in a native one.
    // "fileNameEdit" is an object name set inside Qt, not by this program.
    auto* files = dialog.findChild<QFileSystemModel*>();
    auto* name = dialog.findChild<QLineEdit*>("fileNameEdit");
    // A failure returns from this helper with the dialog still open. The watchdog in
    // whenDialogShows then closes it, which lets the blocked call return.
    ASSERT_TRUE(files != nullptr && name != nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return files->index(qStringFromPath(path)).isValid(); }, 10000));
    name->setText(qStringFromPath(path.filename()));
    // The cast changes which declaration is checked for access. The call is still virtual, so an
    // override in QFileDialog runs as usual.
    static_cast<QDialog&>(dialog).done(QDialog::Accepted); // protected in QFileDialog
}

// Each step sets up a probe first and then makes the blocking call that opens the dialog, because
// nothing after that call runs until the dialog closes. The steps share one temporary folder, and
// the Samples folder made for the second step is the starting point of later ones.
TEST(QtDialogsTests, DialogsAreConfiguredForTheirUseAndReturnTheChoiceOrNone) {
    TemporaryFolder temp;
    QtDialogs dialogs;
    const QString home = QDir::homePath();

    // Without an earlier choice a dialog opens at home, never in the working directory.
    whenDialogShows([&](QFileDialog& dialog) {
        EXPECT_EQ(dialog.windowTitle(), "Choose a source sample folder");
        EXPECT_EQ(dialog.fileMode(), QFileDialog::Directory);
        EXPECT_TRUE(dialog.testOption(QFileDialog::ShowDirsOnly));
        // With ReadOnly off, the user can create a new folder from within the dialog.
        EXPECT_FALSE(dialog.testOption(QFileDialog::ReadOnly));
        EXPECT_EQ(dialog.directory().absolutePath(), home);
        dialog.reject();
    });
    // Rejecting the dialog must come back as an empty result, not as the folder it was showing.
    EXPECT_FALSE(dialogs.pickFolder(AppModel::sourceFolderDialogTitle, std::nullopt));

    // Beside the folder chosen last, with it selected.
    const Path folder = temp / "Samples";
    // The folder has to exist on disk, since a missing one follows the separate rule checked
    // further down, and chooseAndConfirm waits for it to appear in the file list.
    std::filesystem::create_directories(folder);
    whenDialogShows([&](QFileDialog& dialog) {
        EXPECT_EQ(dialog.directory().absolutePath(), qStringFromPath(temp.path()));
        EXPECT_EQ(dialog.selectedFiles(), QStringList{qStringFromPath(folder)});
        chooseAndConfirm(dialog, folder);
    });
    // The probe confirms the folder that was already selected, so the same path must come back
    // unchanged.
    EXPECT_EQ(dialogs.pickFolder(AppModel::exportFolderDialogTitle, folder), folder);

    // A last folder that is gone: the nearest one above it that is still there.
    whenDialogShows([&](QFileDialog& dialog) {
        // Neither Gone nor Deeper exists, so the search climbs two levels and stops at Samples.
        // The dialog opens inside that folder, whereas an existing last folder is shown from its
        // parent.
        EXPECT_EQ(dialog.directory().absolutePath(), qStringFromPath(folder));
        dialog.reject();
    });
    EXPECT_FALSE(dialogs.pickFolder(AppModel::exportFolderDialogTitle, folder / "Gone" / "Deeper"));

    const Path json = temp / "Bank001.json";
    // The file must be real, because the dialog is in ExistingFile mode and chooseAndConfirm looks
    // it up in the file list. Its content plays no part in choosing it.
    writeBytes(json, "{}");
    whenDialogShows([&](QFileDialog& dialog) {
        EXPECT_EQ(dialog.windowTitle(), "Import bank mapping JSON");
        EXPECT_EQ(dialog.fileMode(), QFileDialog::ExistingFile);
        EXPECT_EQ(dialog.acceptMode(), QFileDialog::AcceptOpen);
        EXPECT_EQ(dialog.nameFilters(), QStringList{"JSON (*.json)"});
        // The path given to pickJSONFile is the folder to open in, unlike pickFolder, which opens
        // beside the one it is given.
        EXPECT_EQ(dialog.directory().absolutePath(), qStringFromPath(temp.path()));
        chooseAndConfirm(dialog, json);
    });
    EXPECT_EQ(dialogs.pickJSONFile(AppModel::importJSONDialogTitle, temp.path()), json);

    whenDialogShows([&](QFileDialog& dialog) {
        EXPECT_EQ(dialog.windowTitle(), "Export bank mapping JSON");
        EXPECT_EQ(dialog.acceptMode(), QFileDialog::AcceptSave);
        EXPECT_EQ(dialog.nameFilters(), QStringList{"JSON (*.json)"});
        EXPECT_EQ(dialog.defaultSuffix(), "json");
        // The suggested name is joined to the given folder and preselected. Kit001.json does not
        // exist yet, which is fine for a save dialog.
        EXPECT_EQ(dialog.selectedFiles(), QStringList{qStringFromPath(folder / "Kit001.json")});
        dialog.reject();
    });
    EXPECT_FALSE(dialogs.saveJSONFile(AppModel::exportJSONDialogTitle, "Kit001.json", folder));
}

TEST(QtDialogsTests, TheStopQuestionKeepsTheJobRunningUnlessStopIsChosen) {
    QtDialogs dialogs;
    // Builds an answer that clicks a button found by object name, so a changed label fails its own
    // check below and not the click.
    const auto press = [](const char* name) {
        return [name](QMessageBox& box) {
            if (auto* button = box.findChild<QPushButton*>(QString::fromUtf8(name))) {
                button->click();
            } else {
                // Rejecting here lets the blocked call return at once instead of waiting for the
                // watchdog.
                ADD_FAILURE() << "no " << name;
                box.reject();
            }
        };
    };
    struct Case {
        const char* answer;
        std::function<void(QMessageBox&)> give;
        bool stops;
    };
    // Clicking the stop button is the one answer expected to give true; the default key and Escape
    // must both leave the job running.
    const Case cases[] = {
        {"Stop and Quit", press("stopJobButton"), true},
        {"Keep Running", press("keepJobButton"), false},
        {"Return takes the default", [](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Return); }, false},
        {"Escape", [](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Escape); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // Capturing the case by reference is fine because the probe runs inside the confirm call
        // of the same loop pass.
        whenDialogShows<QMessageBox>([&c](QMessageBox& box) {
            EXPECT_EQ(box.windowTitle(), "Quit Kelpforge");
            EXPECT_EQ(box.text(), "The export is still running.");
            auto* stop = box.findChild<QPushButton*>("stopJobButton");
            auto* keep = box.findChild<QPushButton*>("keepJobButton");
            // The pointer is tested before its text is read. These checks are not fatal, so the
            // answer is still given and the box still closes when one fails.
            EXPECT_TRUE(stop && stop->text() == "Stop and Quit");
            EXPECT_TRUE(keep && keep->text() == "Keep Running");
            EXPECT_EQ(box.defaultButton(), keep);
            c.give(box);
        });
        // The argument becomes the subject of the box text: "The export" gives "The export is
        // still running."
        EXPECT_EQ(dialogs.confirmStopRunningJob(QStringLiteral("The export")), c.stops);
    }
}

TEST(QtDialogsTests, TheUnwrittenChangesQuestionKeepsThemUnlessDiscardIsChosen) {
    QtDialogs dialogs;
    struct Case {
        const char* answer;
        std::function<void(QMessageBox&)> give;
        bool discards;
    };
    // The discard answer uses the found button without a null check, relying on the probe to
    // assert that it exists before giving the answer.
    const Case cases[] = {
        {"Discard Changes",
         [](QMessageBox& box) { box.findChild<QPushButton*>("discardChangesButton")->click(); }, true},
        {"Return takes the default", [](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Return); }, false},
        {"Escape", [](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Escape); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        whenDialogShows<QMessageBox>([&c](QMessageBox& box) {
            EXPECT_EQ(box.windowTitle(), "Unwritten Changes");
            // The number and the sentence start come from the call below: 3 gives "3 banks have
            // changed", and "Quitting" opens the informative text.
            EXPECT_EQ(box.text(), "3 banks have changed since the export was written.");
            // Only the opening words are fixed here; text after them may vary. The full text is
            // printed on a mismatch.
            EXPECT_TRUE(box.informativeText().startsWith(
                "Quitting discards these changes, and UNDO cannot bring them back."))
                << box.informativeText().toStdString();
            auto* discard = box.findChild<QPushButton*>("discardChangesButton");
            auto* keep = box.findChild<QPushButton*>("keepChangesButton");
            // A failure leaves the lambda before the answer is given, so a missing button is never
            // dereferenced. The watchdog then closes the box.
            ASSERT_TRUE(discard && keep);
            EXPECT_EQ(keep->text(), "Keep Editing");
            EXPECT_EQ(box.defaultButton(), keep);
            c.give(box);
        });
        EXPECT_EQ(dialogs.confirmDiscardUnwrittenChanges(QStringLiteral("Quitting"), 3), c.discards);
    }
}

// Follows the same pattern as the two questions above, except that the caller supplies the whole
// message and the box must show it unaltered.
TEST(QtDialogsTests, TheForeignContentQuestionKeepsTheItemsUnlessReplaceIsChosen) {
    QtDialogs dialogs;
    struct Case {
        const char* answer;
        std::function<void(QMessageBox&)> give;
        bool replaces;
    };
    const Case cases[] = {
        {"Replace", [](QMessageBox& box) { box.findChild<QPushButton*>("replaceForeignButton")->click(); },
         true},
        {"Return takes the default", [](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Return); }, false},
        {"Escape", [](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Escape); }, false},
    };
    const QString found = QStringLiteral("ALM022 holds 1 file Kelpforge did not write: notes.txt.");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        whenDialogShows<QMessageBox>([&](QMessageBox& box) {
            EXPECT_EQ(box.windowTitle(), "Files Kelpforge Did Not Write");
            EXPECT_EQ(box.text(), found);
            auto* replace = box.findChild<QPushButton*>("replaceForeignButton");
            auto* keep = box.findChild<QPushButton*>("keepForeignButton");
            ASSERT_TRUE(replace && keep);
            EXPECT_EQ(replace->text(), "Replace");
            EXPECT_EQ(keep->text(), "Keep");
            // Return presses the default button, so this is what makes the Return case end in
            // false.
            EXPECT_EQ(box.defaultButton(), keep);
            c.give(box);
        });
        EXPECT_EQ(dialogs.confirmReplaceForeignContent(found), c.replaces);
    }
}

} // namespace
} // namespace kelpforge::testing
