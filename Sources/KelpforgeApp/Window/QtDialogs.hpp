// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeApp/Model/Dialogs.hpp"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kelpforge {

// The choosers on QFileDialog, the questions on QMessageBox. Needs a QApplication.
class QtDialogs final : public Dialogs {
public:
    explicit QtDialogs(QWidget* parent = nullptr) : parent_(parent) {}

    inline static const QString stopJobDialogTitle = QStringLiteral("Quit Kelpforge");
    inline static const QString stopJobButtonText = QStringLiteral("Stop and Quit");
    inline static const QString keepJobButtonText = QStringLiteral("Keep Running");
    inline static const QString unwrittenChangesDialogTitle = QStringLiteral("Unwritten Changes");
    inline static const QString discardChangesButtonText = QStringLiteral("Discard Changes");
    inline static const QString keepChangesButtonText = QStringLiteral("Keep Editing");
    inline static const QString foreignContentDialogTitle = QStringLiteral("Files Kelpforge Did Not Write");
    inline static const QString replaceForeignButtonText = QStringLiteral("Replace");
    inline static const QString keepForeignButtonText = QStringLiteral("Keep");

    // The window the dialogs are modal to; it may be created after the model.
    void setParentWidget(QWidget* parent) { parent_ = parent; }

    std::optional<std::filesystem::path>
    pickFolder(const QString& title, const std::optional<std::filesystem::path>& lastChoice) override;
    std::optional<std::filesystem::path>
    pickJSONFile(const QString& title, const std::optional<std::filesystem::path>& startFolder) override;
    std::optional<std::filesystem::path>
    saveJSONFile(const QString& title, const QString& defaultFileName,
                 const std::optional<std::filesystem::path>& startFolder) override;
    // "Keep Running" is the default and the answer of Escape and of closing the question.
    bool confirmStopRunningJob(const QString& jobDescription) override;
    // "Keep Editing" is the default and the answer of Escape and of closing the question.
    bool confirmDiscardUnwrittenChanges(const QString& action, std::int64_t changedBanks) override;
    // "Keep" is the default and the answer of Escape and of closing the question.
    bool confirmReplaceForeignContent(const QString& found) override;

private:
    QPointer<QWidget> parent_;
};

} // namespace kelpforge
