// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeApp/Window/QtDialogs.hpp"

#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>

namespace kelpforge {

namespace {

// Asks the user for a folder, a JSON file or a yes/no decision and hands the answer back as an
// optional path or a bool. Each chooser sets up its own QFileDialog, gets an existing starting
// folder from startDirectory, and passes the dialog to runDialog, where cancelling becomes
// nullopt. Each question builds a QMessageBox with one destructive and one keeping button and
// compares the clicked button with the destructive one. The dialogs live on the stack and block
// until closed, so nothing but the parent pointer carries over between calls.
const QString jsonNameFilter = QStringLiteral("JSON (*.json)");

// Blocks in a nested event loop until the dialog closes, so timers and other events of the program
// still run meanwhile. The dialog must be fully configured before it comes here. The first
// selected entry is the result, which is enough because the file modes used below allow one
// choice.
std::optional<std::filesystem::path> runDialog(QFileDialog& dialog) {
    if (dialog.exec() != QDialog::Accepted) {
        return std::nullopt;
    }
    const QStringList chosen = dialog.selectedFiles();
    // Confirming without a selection counts as cancelling.
    if (chosen.isEmpty() || chosen.first().isEmpty()) {
        return std::nullopt;
    }
    return pathFromQString(chosen.first());
}

// The folder itself, or the nearest one above it that still exists; the home folder without one,
// never the process's working directory.
QString startDirectory(const std::optional<std::filesystem::path>& folder) {
    if (folder) {
        // With /music/kits/old asked for and just /music left on disk, the loop tries old, then
        // kits, and returns /music. A relative path shrinks to an empty one, which ends the loop
        // and leads to the home folder.
        for (std::filesystem::path candidate = *folder; !candidate.empty();
             candidate = candidate.parent_path()) {
            if (QFileInfo(qStringFromPath(candidate)).isDir()) {
                return qStringFromPath(candidate);
            }
            // A root is its own parent, so without this break a root that is not available, such
            // as a drive that was removed, would loop forever.
            if (candidate == candidate.parent_path()) {
                break;
            }
        }
    }
    return QDir::homePath();
}

} // namespace

std::optional<std::filesystem::path>
QtDialogs::pickFolder(const QString& title, const std::optional<std::filesystem::path>& lastChoice) {
    QFileDialog dialog(parent_, title);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    // Not read-only, so the dialog offers a new-folder button.
    dialog.setOption(QFileDialog::ReadOnly, false);
    // Beside the last choice, with it selected: its siblings are the likely next choice.
    if (lastChoice && QFileInfo(qStringFromPath(*lastChoice)).isDir()) {
        dialog.setDirectory(startDirectory(lastChoice->parent_path()));
        dialog.selectFile(qStringFromPath(*lastChoice));
    } else {
        // Reached when there is no last choice or its folder is gone; startDirectory answers both
        // cases, with the home folder or with the nearest surviving parent.
        dialog.setDirectory(startDirectory(lastChoice));
    }
    return runDialog(dialog);
}

std::optional<std::filesystem::path>
QtDialogs::pickJSONFile(const QString& title, const std::optional<std::filesystem::path>& startFolder) {
    QFileDialog dialog(parent_, title);
    dialog.setDirectory(startDirectory(startFolder));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // ExistingFile limits the choice to a single file that is already there.
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilter(jsonNameFilter);
    return runDialog(dialog);
}

std::optional<std::filesystem::path>
QtDialogs::saveJSONFile(const QString& title, const QString& defaultFileName,
                       const std::optional<std::filesystem::path>& startFolder) {
    QFileDialog dialog(parent_, title);
    dialog.setDirectory(startDirectory(startFolder));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    // AnyFile accepts a name that does not exist yet, as a save needs. The method just returns the
    // chosen path; writing the file is up to the caller.
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(jsonNameFilter);
    // A name typed without a suffix gets this one, so "kit" comes back as "kit.json".
    dialog.setDefaultSuffix(QStringLiteral("json"));
    dialog.selectFile(defaultFileName);
    return runDialog(dialog);
}

bool QtDialogs::confirmStopRunningJob(const QString& jobDescription) {
    QMessageBox box(QMessageBox::Question, stopJobDialogTitle,
                    jobDescription + QStringLiteral(" is still running."), QMessageBox::NoButton, parent_);
    box.setInformativeText(QStringLiteral("Stop it and quit, or keep it running?"));
    // The box owns both buttons, so the pointers stay valid for the comparison after exec() as
    // long as the box is in scope.
    QPushButton* stop = box.addButton(stopJobButtonText, QMessageBox::DestructiveRole);
    stop->setObjectName(QStringLiteral("stopJobButton"));
    QPushButton* keep = box.addButton(keepJobButtonText, QMessageBox::RejectRole);
    keep->setObjectName(QStringLiteral("keepJobButton"));
    box.setDefaultButton(keep);
    box.setEscapeButton(keep);
    box.exec();
    // Escape and closing the window are reported as a click on the escape button, so they give
    // false here.
    return box.clickedButton() == stop;
}

bool QtDialogs::confirmDiscardUnwrittenChanges(const QString& action, std::int64_t changedBanks) {
    // Picks the grammar by count: 1 gives "1 bank has", 3 gives "3 banks have", and 0 takes the
    // plural too.
    const QString banks = changedBanks == 1 ? QStringLiteral("1 bank has")
                                            : QString::number(changedBanks) + QStringLiteral(" banks have");
    QMessageBox box(QMessageBox::Question, unwrittenChangesDialogTitle,
                    banks + QStringLiteral(" changed since the export was written."), QMessageBox::NoButton,
                    parent_);
    // The action opens the sentence as its subject, so callers must pass a phrase that reads well
    // before "discards these changes". The button's name comes from the same constant as its
    // label, so the advice and the button cannot drift apart.
    box.setInformativeText(action +
                           QStringLiteral(" discards these changes, and UNDO cannot bring them "
                                          "back. To keep them, choose ") +
                           keepChangesButtonText + QStringLiteral(" and press WRITE CHANGES."));
    QPushButton* discard = box.addButton(discardChangesButtonText, QMessageBox::DestructiveRole);
    discard->setObjectName(QStringLiteral("discardChangesButton"));
    QPushButton* keep = box.addButton(keepChangesButtonText, QMessageBox::RejectRole);
    keep->setObjectName(QStringLiteral("keepChangesButton"));
    box.setDefaultButton(keep);
    box.setEscapeButton(keep);
    box.exec();
    return box.clickedButton() == discard;
}

// The caller's text is shown unchanged as the main message, and the "them" in the question below
// refers to whatever it names.
bool QtDialogs::confirmReplaceForeignContent(const QString& found) {
    QMessageBox box(QMessageBox::Warning, foreignContentDialogTitle, found, QMessageBox::NoButton, parent_);
    box.setInformativeText(
        QStringLiteral("Replace them with the new export, or keep them and export nothing?"));
    QPushButton* replace = box.addButton(replaceForeignButtonText, QMessageBox::DestructiveRole);
    replace->setObjectName(QStringLiteral("replaceForeignButton"));
    QPushButton* keep = box.addButton(keepForeignButtonText, QMessageBox::RejectRole);
    keep->setObjectName(QStringLiteral("keepForeignButton"));
    box.setDefaultButton(keep);
    box.setEscapeButton(keep);
    box.exec();
    return box.clickedButton() == replace;
}

} // namespace kelpforge
