// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeCore/Models.hpp"
#include "KelpforgeCore/Workflow.hpp"

#include <QObject>
#include <QString>
#include <QThreadPool>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace kelpforge::platform {
class FileManager;
}

namespace kelpforge {

class Dialogs;

// The one controller behind the window. It lives on the UI thread: every getter, setter and
// operation is called there, and `changed()` is emitted there after every assignment to a
// published field (several times for one operation that assigns several fields). The window
// redraws from the current values on each `changed()`.
//
// Slow work (scans, generation and export, re-export of an imported document, metadata
// updates) runs the core's `Workflow` on the model's thread pool with copies of its inputs;
// results come back as queued calls on the UI thread, so they take effect only while the event
// loop runs. A job (generation, import, metadata update, writing bank edits) holds its inputs
// fixed, the bank edits too: while it runs, every operation that would change the source, mode,
// output folder or settings is refused without any change, and only the job's own completion is
// published.
class AppModel final : public QObject {
    Q_OBJECT

public:
    // The result of a finished generation or import.
    struct CompletedExport {
        BankMappingDocument document; // the document of the banks just written
        ExportSummary summary;        // as the exporter returned it
        std::string statusHeadline;   // `AppModel::statusHeadline`, or `importHeadline` for an import
        std::optional<ExportTotals> totals = std::nullopt; // what the root holds; none when unreadable

        // The seed the banks were dealt with (0 without banks).
        std::uint64_t seed() const { return document.recipes.empty() ? 0 : document.recipes.front().seed; }

        bool operator==(const CompletedExport&) const = default;
    };

    // What a dialog is for; each starts where the last one for the same purpose ended.
    enum class DialogPurpose { sourceFolder, exportFolder, mappingDocument };

    // State of the last scan of the source folder.
    class ScanState {
    public:
        enum class Kind { idle, scanning, ready, failed };

        ScanState() = default; // idle
        static ScanState idle() { return ScanState(Kind::idle); }
        static ScanState scanning() { return ScanState(Kind::scanning); }
        static ScanState ready(ScanReport report);
        static ScanState failed(std::string message);

        Kind kind() const { return kind_; }
        bool isScanning() const { return kind_ == Kind::scanning; }
        // The report of `ready` (it carries its own mode and folder); nullptr in the other states.
        const ScanReport* report() const { return report_.get(); }
        // The same report, shared: copies of the state never copy the report.
        const std::shared_ptr<const ScanReport>& sharedReport() const { return report_; }
        // The user's text of `failed`; nullptr in the other states.
        const std::string* failureMessage() const { return kind_ == Kind::failed ? &message_ : nullptr; }

    private:
        explicit ScanState(Kind kind) : kind_(kind) {}

        Kind kind_ = Kind::idle;
        std::shared_ptr<const ScanReport> report_;
        std::string message_;
    };

    // State of the last long-running job (generation, import, metadata update, writing bank edits).
    class RunState {
    public:
        enum class Kind { idle, running, finished, finishedMessage, failed, cancelled };

        RunState() = default; // idle
        static RunState idle() { return RunState(Kind::idle); }
        // Without an update until the exporter reports progress for the first time.
        static RunState running(std::optional<ProgressUpdate> update = std::nullopt);
        static RunState finished(CompletedExport completed);
        // A job without an export summary finished (the metadata update).
        static RunState finishedMessage(std::string text);
        static RunState failed(std::string message);
        // The job stopped at the user's request; the text says what was stopped.
        static RunState cancelled(std::string message);

        Kind kind() const { return kind_; }
        bool isRunning() const { return kind_ == Kind::running; }
        // The latest report of `running`; nullptr before the first one and in the other states.
        const ProgressUpdate* progress() const { return progress_ ? &*progress_ : nullptr; }
        // The payload of `finished`; nullptr in the other states.
        const CompletedExport* completedExport() const { return completed_ ? &*completed_ : nullptr; }
        // The text of `finishedMessage`, `failed` or `cancelled` (tell them apart by `kind()`);
        // nullptr otherwise.
        const std::string* message() const {
            return kind_ == Kind::finishedMessage || kind_ == Kind::failed || kind_ == Kind::cancelled ? &text_
                                                                                                      : nullptr;
        }

        bool operator==(const RunState&) const = default;

    private:
        explicit RunState(Kind kind) : kind_(kind) {}

        Kind kind_ = Kind::idle;
        std::optional<ProgressUpdate> progress_;
        std::optional<CompletedExport> completed_;
        std::string text_;
    };

    static constexpr std::int64_t targetBankCount = Workflow::targetBankCount;
    // The headline of a finished generation; an import names its document instead.
    static constexpr std::string_view statusHeadline = "Random banks created";
    static constexpr std::string_view existingBankFolderName = Workflow::existingBankFolderName;
    static constexpr std::string_view exportCancelledMessage = "Export cancelled.";
    static constexpr std::string_view metadataCancelledMessage = "Metadata update cancelled.";
    // "Banks exported from <file name>", the headline of a finished import.
    static std::string importHeadline(const std::filesystem::path& jsonFile);
    // Titles of the folder chooser for `pickFolder`.
    inline static const QString sourceFolderDialogTitle = QStringLiteral("Choose a source sample folder");
    inline static const QString exportFolderDialogTitle =
        QStringLiteral("Choose an export destination folder");
    inline static const QString exportJSONDialogTitle = QStringLiteral("Export bank mapping JSON");
    inline static const QString importJSONDialogTitle = QStringLiteral("Import bank mapping JSON");

    // The workflow runs on `services`; `dialogs` shows every dialog.
    AppModel(Services services, std::shared_ptr<Dialogs> dialogs, QObject* parent = nullptr);

    // On `Services::makeDefault()`, the production collaborators on the process-wide file manager.
    static std::unique_ptr<AppModel> makeDefault(std::shared_ptr<Dialogs> dialogs, QObject* parent = nullptr);

    // Cancels the scan and the job still running, then waits for them (they stop at their next
    // file or conversion block); their results are dropped.
    ~AppModel() override;

    // Published fields

    // The source sample folder, or an existing export folder named ALM022 to update.
    const std::optional<std::filesystem::path>& sourceFolder() const { return sourceFolder_; }
    // The folder under which exports are written.
    const std::optional<std::filesystem::path>& exportFolder() const { return exportFolder_; }
    GenerationMode generationMode() const { return generationMode_; }
    // The device settings written into every WAV; starts at 16 bits, rate44, filter off, CV off.
    const DeviceSettings& deviceSettings() const { return deviceSettings_; }
    // How every exported sample is shaped, and previews with it; starts with every option off.
    const SoundOptions& soundOptions() const { return soundOptions_; }
    const ScanState& scanState() const { return scanState_; }
    const RunState& runState() const { return runState_; }
    // The document of the last finished generation or import.
    const std::optional<BankMappingDocument>& currentDocument() const { return currentDocument_; }
    // The mapping-document file last written or read.
    const std::optional<std::filesystem::path>& lastJSONPath() const { return lastJSONPath_; }
    // Why the last Export JSON failed; shown until the user's next action, whatever a running
    // job reports meanwhile.
    const std::optional<std::string>& jsonSaveFailure() const { return jsonSaveFailure_; }
    // The file the last Export JSON wrote; shown as its confirmation until the user's next action.
    const std::optional<std::filesystem::path>& jsonSaved() const { return jsonSaved_; }
    // The document Export JSON saves: that of the last finished generation or import. Unlike
    // currentDocument it outlasts scans, mode changes and CLEAR; only the next finished export
    // replaces it, so a set already on disk can always be saved.
    const std::optional<BankMappingDocument>& savableDocument() const { return savableDocument_; }

    // Whether Drums scans also sort the samples no name classifies by their sound. Off at start
    // and again whenever the source or the mode changes; GENERATE deals from the report it made.
    bool sortsBySound() const { return sortsBySound_; }
    // Turns the sound pass on or off and scans the source again with it; refused while a job runs,
    // and when the user keeps unwritten bank edits the new scan would drop.
    void setSortsBySound(bool enabled);

    // The window's direct writes (each assigns and emits `changed()`; refused while a job runs)

    void setExportFolder(std::optional<std::filesystem::path> folder);
    // Sets `sourceFolder` to none and nothing else; CLEAR follows it with `resetLoadedSourceState()`.
    void clearSourceFolder();
    // Bits are clamped into 1...16 and channels outside 1...8 dropped.
    void setDeviceSettings(const DeviceSettings& options);
    void setMetadataBits(std::int64_t bits); // clamped into 1...16
    void setMetadataRate(PlaybackRate rate);
    void setMetadataFilterType(FilterType filterType);
    // Leaves the channel set as it is.
    void setCVAssignmentsEnabled(bool enabled);
    // The fade is clamped into 0...maximumFadeOutMilliseconds.
    void setSoundOptions(const SoundOptions& options);

    // Derived values (computed on every read)

    // The source's last path component is ALM022 in any letter case: the window offers APPLY.
    bool isUpdatingExistingBank() const;
    // Enables APPLY: updating an existing bank, no job running, and something exists at the source.
    bool canApplyExistingBankMetadata() const;
    // From a job's start until its completion is applied.
    bool isJobRunning() const { return jobInFlight_; }
    // The running job was asked to stop and has not ended yet.
    bool isCancellingJob() const { return jobInFlight_ && jobStop_.stop_requested(); }
    // Enables GENERATE: no job running, not updating, an export folder, and a ready report of the
    // source folder and mode the window shows whose buckets can fill the mode's template.
    bool canGenerate() const;
    // Why GENERATE is off, as a sentence: a running job, no source, a scan not (yet) ready, the
    // role the samples fall short in (the generator's own message), or no export folder, in that
    // order. None when generation is possible, and while updating an existing bank.
    std::optional<std::string> generateBlockedReason() const;
    // The export would land within the source folder, so the next scan would count its WAVs.
    // Generation stays possible.
    bool exportsIntoSource() const;
    // Enables CLEAR: a source folder or a document is present.
    bool canClearSource() const;
    // Where an export lands: the source itself when updating; the running job's root while a job
    // runs; else exportFolder/<name>/ALM022 with the name of the scanned (links resolved) source,
    // of the current document, or of the resolved source folder; none when unknown.
    std::optional<std::filesystem::path> expectedExportRoot() const;

    // Source and mode

    // Stores the folder; a folder named ALM022 (any case) resets the loaded state, any other is scanned.
    void setSourceFolder(const std::filesystem::path& folder);
    // Sets scanState idle, runState idle, currentDocument and lastJSONPath none. A scan still
    // running will not publish its result.
    void resetLoadedSourceState();
    // Nothing for the current mode; otherwise rescans the source, or resets when there is none
    // or it is an ALM022 folder.
    void setGenerationMode(GenerationMode mode);
    // Adds or removes a CV channel; channels outside 1...8 are ignored without any effect.
    void setCVChannel(std::int64_t channel, bool enabled);
    // Starts a background scan of `sourceFolder` for the current mode (nothing without a source):
    // scanState scanning, runState idle, currentDocument and lastJSONPath none. Only the latest
    // scan publishes its result (ready or failed); an earlier one still running is dropped.
    void scanSourceFolder();
    // Shows a report of the running job's progress, as its exporter posts each one (its stage
    // included); nothing while no job runs.
    void showProgress(const ProgressUpdate& update);
    // Asks the running job, if any, to stop at its next file or conversion block; it then ends in
    // `cancelled`. What it wrote so far stays as a failed job would leave it.
    void cancelJob();
    // The folder chooser; none when cancelled. Titles: `sourceFolderDialogTitle` (for a source) and
    // `exportFolderDialogTitle` (for an export folder); it starts at the last folder of that purpose.
    std::optional<std::filesystem::path> pickFolder(const QString& title);
    // Where the dialogs of a purpose start: the source or export folder last set (chosen or
    // dropped), the folder of the mapping document last chosen. Kept for the run only.
    std::optional<std::filesystem::path> lastFolder(DialogPurpose purpose) const;

    // Jobs
    // While a job started by one of the three below or by `writeChanges` is at work, the others
    // and itself are refused without any change and without showing a dialog, so two jobs never
    // write at once. Each ends in finished, finishedMessage, failed or cancelled.

    // With a ready report of the current mode and an export folder: runState running, then a
    // fresh seed, 99 banks generated and exported in the background with progress; ends in
    // finished ("Random banks created", and currentDocument set) or failed (document kept).
    void generateBanks();
    // Asks for a mapping document, reads it, asks for a destination when no export folder is set,
    // takes over its source folder and mode (no scan) and re-exports its banks unchanged with the
    // current metadata; finishes with `importHeadline`. A cancelled dialog changes nothing; an
    // unreadable file or one without banks sets failed only, before anything on disk is touched.
    void importJSON();
    // For an ALM022 source: rewrites the metadata of every WAV below it in the background and
    // ends in finishedMessage "Metadata applied to <n> WAVs", or failed.
    void applyMetadataToExistingBank();
    // Saves savableDocument where the save dialog says (suggesting the naming's manifest file
    // name) in the background, as it is when the dialog closes; once written it sets jsonSaved and
    // lastJSONPath (unless a scan, reset or job has set it meanwhile), or on failure `jsonSaveFailure` (and
    // runState failed when no job is running then). While a save is being written, another is
    // refused without a dialog; the rest of the window stays usable, as the save holds its own
    // copy of the document.
    void exportJSON();
    // From an Export JSON's dialog closing until its outcome is published.
    bool isSavingJSON() const { return savingJSON_; }

    // The open dialog of `importJSON`; none when cancelled.
    std::optional<std::filesystem::path> pickJSONFile();
    // The save dialog of `exportJSON`, preset to the name; none when cancelled.
    std::optional<std::filesystem::path> saveJSONDialog(const std::string& defaultFileName);

    // Editing the banks
    // Locks, re-rolls and undo on the banks of `currentDocument` (see BankEditSession). After a
    // generation they draw from the scan the banks were dealt from; after an import, from a scan
    // of the document's source folder, run in the background once the import has finished. Every
    // roll, undo and redo publishes the edited document as `currentDocument`, so Export JSON…
    // saves what the window shows. While a job runs, and until the banks can be edited, every edit
    // is refused without any change. A new run, another source or mode and a reset drop the edits;
    // the operations that start them ask first (`mayDiscardUnwrittenChanges`).

    inline static const std::string preparingBankEditsMessage = "Reading the source folder for re-rolls…";
    inline static const std::string bankEditsWaitForJobMessage =
        "Locks and re-rolls wait until the running job ends.";
    static constexpr std::string_view writeChangesCancelledMessage = "Writing changes cancelled.";
    // "Changes to 3 banks written", the headline of a finished `writeChanges`.
    static std::string changesWrittenHeadline(std::int64_t banks);

    // Where the current document's banks were written, and with which settings.
    struct WrittenExport {
        std::filesystem::path exportFolder;
        std::optional<std::filesystem::path> root;
        DeviceSettings options;
        SoundOptions sound;
        // The export as it was written, so changes are never written into another put there since.
        std::optional<std::uint64_t> stamp = {};

        bool operator==(const WrittenExport&) const = default;
    };
    // The export the current document's banks came from; none when unknown (no run yet, or the
    // edits were dropped). Previews of its unchanged banks play its files.
    const std::optional<WrittenExport>& writtenExport() const { return writtenExport_; }

    // The banks can be locked and re-rolled now.
    bool canEditBanks() const { return bankEdits_.has_value() && !jobInFlight_; }
    // The source folder is being scanned so an imported document's banks can be re-rolled.
    bool isPreparingBankEdits() const { return preparingBankEdits_; }
    // Why the current document's banks cannot be edited now (the source scan running or failed, a
    // job running); none when they can, or when there is no document.
    std::optional<std::string> bankEditsUnavailableReason() const;
    // The locks in force; nullptr when the banks have no edit session.
    const BankLocks* bankLocks() const { return bankEdits_ ? &bankEdits_->locks() : nullptr; }
    bool canUndoBankEdit() const { return canEditBanks() && bankEdits_->canUndo(); }
    bool canRedoBankEdit() const { return canEditBanks() && bankEdits_->canRedo(); }
    // The `bankIndex` of every bank that differs from what the export holds, in document order;
    // every bank after `writeChanges` failed or was stopped, as the export may be partly gone.
    std::vector<std::int64_t> unwrittenBanks() const;
    bool hasUnwrittenChanges() const { return !unwrittenBanks().empty(); }
    // Enables WRITE CHANGES: unwritten changes and no job running.
    bool canWriteChanges() const {
        return !jobInFlight_ && writtenExport_.has_value() && hasUnwrittenChanges();
    }

    // Each change is one undo step (BankEditSession); a bank or channel the document lacks is ignored.
    void setPlacementLocked(const Placement& placement, bool locked);
    void setBankLocked(std::int64_t bank, bool locked);
    // The channel in every bank.
    void setChannelLocked(std::int64_t channel, bool locked);
    // Draws new samples for the selection's unlocked placements and returns them; empty when
    // refused or when nothing there is unlocked.
    std::vector<Placement> reroll(const PlacementSelection& selection);
    void undoBankEdit();
    void redoBankEdit();

    // WRITE CHANGES: a job like an export (progress, CANCEL, finished, failed or cancelled) that
    // writes the edited banks into the export they came from, with the settings that export was
    // written with, so rewritten and untouched banks agree. Once it has finished, the export
    // holds the edited document. Nothing without unwritten changes or while a job runs.
    void writeChanges();

    // True when no unwritten change would be lost, or when the user, asked through the dialogs with
    // `action` saying what would lose them ("Generating new banks"), agrees to discard them.
    // Changes nothing itself.
    bool mayDiscardUnwrittenChanges(const QString& action);

    // What an export into `root` may do with items Kelpforge did not write there: refuse them when
    // there are none (the export checks again as it runs), replace them when the user, asked
    // through the dialogs, says so; none when the user keeps them, and nothing is to be exported.
    // Nothing is asked when `documentFile` lies inside the root: the export refuses that itself.
    std::optional<ForeignContent>
    foreignContentChoice(const std::optional<std::filesystem::path>& root,
                         const std::optional<std::filesystem::path>& documentFile = std::nullopt);

    // Blocks until every background task has returned (or the timeout in ms passes; -1 waits
    // for ever). Their results are then queued but not yet applied. For shutdown and tests.
    bool waitForBackgroundTasks(int timeoutMs = -1);

    // Revisions
    // Each grows with every assignment to the fields it names, so a view can rebuild what it
    // shows from them only when they moved, and skip the work on the other `changed()`s.

    // scanState.
    std::uint64_t scanRevision() const { return scanRevision_; }
    // What the banks show: currentDocument, its locks and which of its banks are written.
    std::uint64_t banksRevision() const { return banksRevision_; }

signals:
    // Emitted after every assignment to a published field.
    void changed();

private:
    template <typename Field, typename Value> void publish(Field& field, Value&& value) {
        field = std::forward<Value>(value);
        countRevision(&field);
        emit changed();
    }
    void countRevision(const void* field);
    // Runs `work` on the pool; `work` must not touch the model except through `post`.
    template <typename Work> void runInBackground(Work&& work);
    // Frees `value` on the pool: a session's copy of 30,000 samples takes the window's thread
    // milliseconds to free.
    template <typename Value> void freeInBackground(Value value);
    // Queues `action` on the UI thread; dropped when the model is gone by then.
    template <typename Action> void post(Action&& action);
    // A user action begins: an Export JSON failure shown until now is cleared.
    void beginUserAction();
    // Marks a job as started and returns its number and stop token.
    std::pair<std::uint64_t, std::stop_token> startJob(std::optional<std::filesystem::path> exportRoot);
    BankExporter::ProgressCallback progressPoster(std::uint64_t job);
    // Runs `run` for job `job` and publishes its outcome; `run` returns the state to publish.
    template <typename Run> void runJob(std::uint64_t job, std::string cancelledText, Run run);
    void finishJob(std::uint64_t job, RunState state);
    // Publishes a finished generation or import: its document, then runState finished.
    void finishExport(CompletedExport completed);
    void rememberFolder(DialogPurpose purpose, const std::filesystem::path& folder);
    std::optional<std::string> nameForExport() const;
    // A new source or mode ends the choice to sort by sound.
    void dropSoundSorting();

    std::optional<std::filesystem::path> sourceFolder_;
    std::optional<std::filesystem::path> exportFolder_;
    GenerationMode generationMode_ = GenerationMode::drums;
    DeviceSettings deviceSettings_;
    SoundOptions soundOptions_;
    ScanState scanState_ = ScanState::idle();
    RunState runState_ = RunState::idle();
    std::optional<BankMappingDocument> currentDocument_;
    std::optional<std::filesystem::path> lastJSONPath_;
    std::optional<std::string> jsonSaveFailure_;
    std::optional<std::filesystem::path> jsonSaved_;
    bool sortsBySound_ = false;
    std::optional<BankMappingDocument> savableDocument_;

    Workflow workflow_;
    std::shared_ptr<Dialogs> dialogs_;

    // The source folder the latest scan was started for, as the user gave it; GENERATE needs it
    // to be the one shown.
    std::optional<std::filesystem::path> scannedFolder_;
    // The export name of `sourceFolder_` with its links resolved, taken when it was set.
    std::optional<std::string> sourceExportName_;

    // Bumped by every scan start and reset; a scan publishes only while its number is current.
    std::uint64_t scanGeneration_ = 0;
    std::stop_source scanStop_;
    // From a job's start until its final state is applied; stays set when a reset shows idle.
    bool jobInFlight_ = false;
    // Bumped by every job start; a job publishes only while its number is current.
    std::uint64_t jobGeneration_ = 0;
    std::stop_source jobStop_;
    // Where the running job writes.
    std::optional<std::filesystem::path> jobExportRoot_;
    std::map<DialogPurpose, std::filesystem::path> lastFolders_;

    // An edit session for a document's banks, or why there is none.
    struct PreparedBankEdits {
        std::optional<BankEditSession> session;
        std::optional<std::string> failure;
    };
    // Deals from `report`, or without one from a scan of the document's source (which may throw
    // CancelledError). Other failures come back as the text to show.
    static PreparedBankEdits prepareBankEdits(const Workflow& workflow, const BankMappingDocument& document,
                                              std::optional<ScanReport> report, const CancelToken& cancel);
    // The one way edited banks reach the disk.
    static ExportSummary writeEditedBanks(const Workflow& workflow, const BankMappingDocument& document,
                                          const std::vector<std::int64_t>& changedBanks,
                                          const WrittenExport& target,
                                          const BankExporter::ProgressCallback& progress,
                                          const CancelToken& cancel);
    void adoptBankEdits(PreparedBankEdits edits);
    void prepareBankEditsFromSource(BankMappingDocument document);
    void dropBankEdits();
    // Runs `edit` on the session unless edits are refused; publishes the document afterwards.
    template <typename Edit> bool editBankSession(Edit edit);

    std::optional<BankEditSession> bankEdits_;
    // The banks the export holds; none when that is unknown.
    std::optional<BankEditSnapshot> writtenBanks_;
    std::optional<WrittenExport> writtenExport_;
    std::optional<std::string> bankEditsFailure_;
    bool preparingBankEdits_ = false;
    // Bumped whenever the edits are dropped or prepared anew; a source scan publishes only while
    // its number is current.
    std::uint64_t bankEditsGeneration_ = 0;
    std::stop_source bankEditsStop_;
    // The running job is `writeChanges`.
    bool writingChanges_ = false;

    bool savingJSON_ = false;
    // Bumped by every assignment to lastJSONPath_; a save sets it only while nothing else has.
    std::uint64_t jsonPathRevision_ = 0;
    std::uint64_t scanRevision_ = 0;
    std::uint64_t banksRevision_ = 0;

    // Last, so it is destroyed (and waited for) first.
    QThreadPool pool_;
};

} // namespace kelpforge
