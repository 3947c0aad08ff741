// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kelpforge {

// The modal dialogs of the model and the window. Every operation blocks until the user
// answers; the file dialogs return none when cancelled. The window's implementation is
// QtDialogs; the model itself needs no widgets.
class Dialogs {
public:
    virtual ~Dialogs() = default;

    // A folder chooser: directories only, one at a time, may create new folders. It opens beside
    // `lastChoice` (the folder chosen last time for the same purpose), else at the home folder.
    virtual std::optional<std::filesystem::path>
    pickFolder(const QString& title, const std::optional<std::filesystem::path>& lastChoice) = 0;

    // An open dialog: one existing JSON file. It opens in `startFolder`, else at the home folder.
    virtual std::optional<std::filesystem::path>
    pickJSONFile(const QString& title, const std::optional<std::filesystem::path>& startFolder) = 0;

    // A save dialog for a JSON file, its name field preset to `defaultFileName`, opening in
    // `startFolder`, else at the home folder.
    virtual std::optional<std::filesystem::path>
    saveJSONFile(const QString& title, const QString& defaultFileName,
                 const std::optional<std::filesystem::path>& startFolder) = 0;

    // Asked when the window is to close while a job runs; `jobDescription` names the job
    // ("The export"). True stops the job and closes; dismissing the question keeps it running.
    virtual bool confirmStopRunningJob(const QString& jobDescription) = 0;

    // Asked before something would drop edits of the banks that are not written to the export
    // yet: `changedBanks` banks differ from it, and `action` says what would drop them
    // ("Generating new banks"). True goes on and discards the edits; dismissing keeps them.
    virtual bool confirmDiscardUnwrittenChanges(const QString& action, std::int64_t changedBanks) = 0;

    // Asked before an export would replace an ALM022 that holds items Kelpforge did not write;
    // `found` says what they are. True replaces them with the export; dismissing keeps them and
    // exports nothing.
    virtual bool confirmReplaceForeignContent(const QString& found) = 0;
};

// Paths and Qt strings in the file system's own encoding (UTF-8 on Linux).
std::filesystem::path pathFromQString(const QString& text);
QString qStringFromPath(const std::filesystem::path& path);

// UTF-8 text, as the core keeps it, for the window.
QString qString(std::string_view text);

} // namespace kelpforge
