// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeApp/Model/AppModel.hpp"

#include "KelpforgeApp/Model/Dialogs.hpp"
#include "KelpforgeCore/UserMessages.hpp"
#include "Platform/FileManager.hpp"

#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <exception>
#include <utility>

namespace kelpforge {

namespace {

// Error text for the window comes through here, whether the exception was caught on a worker or on
// the window's thread, so the same exception reads the same in either case.
std::string describe(const std::exception& error) {
    return userMessage(error);
}

// Non-standard exceptions carry no text of their own; the job must still end.
const std::string unknownFailure = "An unknown error occurred.";

} // namespace

// State values

AppModel::ScanState AppModel::ScanState::ready(ScanReport report) {
    // The report sits behind a shared pointer to const, so copying a ScanState never copies the
    // report, and generateBanks() can hand a share of it to a worker while the model keeps showing
    // its own.
    ScanState state(Kind::ready);
    state.report_ = std::make_shared<const ScanReport>(std::move(report));
    return state;
}

AppModel::ScanState AppModel::ScanState::failed(std::string message) {
    ScanState state(Kind::failed);
    state.message_ = std::move(message);
    return state;
}

// An empty `update` means the job has started but has reported nothing yet; that is the state
// published right after startJob(). Later updates arrive through showProgress().
AppModel::RunState AppModel::RunState::running(std::optional<ProgressUpdate> update) {
    RunState state(Kind::running);
    state.progress_ = std::move(update);
    return state;
}

AppModel::RunState AppModel::RunState::finished(CompletedExport completed) {
    RunState state(Kind::finished);
    state.completed_ = std::move(completed);
    return state;
}

// The plain-message end of a job, used when there is no CompletedExport to show. It shares `text_`
// with the failed and cancelled states, so the text has to be read together with the kind.
AppModel::RunState AppModel::RunState::finishedMessage(std::string text) {
    RunState state(Kind::finishedMessage);
    state.text_ = std::move(text);
    return state;
}

AppModel::RunState AppModel::RunState::failed(std::string message) {
    RunState state(Kind::failed);
    state.text_ = std::move(message);
    return state;
}

AppModel::RunState AppModel::RunState::cancelled(std::string message) {
    RunState state(Kind::cancelled);
    state.text_ = std::move(message);
    return state;
}

// Construction

AppModel::AppModel(Services services, std::shared_ptr<Dialogs> dialogs, QObject* parent)
    : QObject(parent), workflow_(std::move(services)), dialogs_(std::move(dialogs)) {
    // A superseded scan stops at its next file, but until then it holds a thread.
    pool_.setMaxThreadCount(std::max(4, QThread::idealThreadCount()));
}

std::unique_ptr<AppModel> AppModel::makeDefault(std::shared_ptr<Dialogs> dialogs, QObject* parent) {
    return std::make_unique<AppModel>(Services::makeDefault(), std::move(dialogs), parent);
}

// All three stop requests go out before the wait, so tasks that watch their token can end early.
// Without them the wait would last as long as the longest scan or export still running.
AppModel::~AppModel() {
    scanStop_.request_stop();
    jobStop_.request_stop();
    bankEditsStop_.request_stop();
    // Tasks post to this object; once they are done, ~QObject discards what is still queued.
    pool_.waitForDone();
}

// Only the file name goes into the headline, not its folder: "/sets/reef.json" gives "Banks
// exported from reef.json".
std::string AppModel::importHeadline(const std::filesystem::path& jsonFile) {
    return "Banks exported from " + jsonFile.filename().string();
}

// Work runs on a pool thread, and may first wait in the pool's queue when its threads are busy. It
// must therefore capture what it needs by value and hand results back through post() rather than
// touch the model's fields.
template <typename Work> void AppModel::runInBackground(Work&& work) {
    pool_.start(std::forward<Work>(work));
}

// Runs `action` later on the model's own thread, from its event loop. This is how workers change
// the model, so its fields need no locks; the price is that an action may find the model has moved
// on, which is why callers compare a generation number inside it.
template <typename Action> void AppModel::post(Action&& action) {
    // The destructor waits for the pool, so `this` is alive here; events still queued when the
    // model is destroyed are removed with it.
    QMetaObject::invokeMethod(this, std::forward<Action>(action), Qt::QueuedConnection);
}

// Fields are told apart by address, so the caller must pass the address of the member itself, not
// of a copy. Fields outside these three groups count no revision. exportJSON() relies on the
// path's revision to notice that `lastJSONPath_` was set anew while a file was being written.
void AppModel::countRevision(const void* field) {
    if (field == &scanState_) {
        ++scanRevision_;
    } else if (field == &currentDocument_ || field == &bankEdits_ || field == &writtenBanks_) {
        ++banksRevision_;
    } else if (field == &lastJSONPath_) {
        ++jsonPathRevision_;
    }
}

template <typename Value> void AppModel::freeInBackground(Value value) {
    // Shared, so the last owner is the task, whichever thread the pool's copy of it dies on.
    auto held = std::make_shared<Value>(std::move(value));
    // The reset inside the task destroys the value on the pool thread, so a large edit session
    // does not hold up the window while it is torn down.
    runInBackground([held = std::move(held)]() mutable { held.reset(); });
}

// The notices of the last JSON save stay until the user does something else. Actions that call one
// another, such as setSourceFolder() and scanSourceFolder(), both come through here; the tests
// keep the second call from publishing again.
void AppModel::beginUserAction() {
    if (jsonSaveFailure_) {
        publish(jsonSaveFailure_, std::nullopt);
    }
    if (jsonSaved_) {
        publish(jsonSaved_, std::nullopt);
    }
}

std::pair<std::uint64_t, std::stop_token> AppModel::startJob(std::optional<std::filesystem::path> exportRoot) {
    // Set before the first `changed()`, so an observer cannot start a second job.
    jobInFlight_ = true;
    // A stop source that has been asked to stop stays that way, so each job gets a fresh one;
    // reusing the old one after a cancelled job would cancel the next at once.
    jobStop_ = std::stop_source();
    jobExportRoot_ = std::move(exportRoot);
    // Raising the number makes every callback still queued for an earlier job stale. Each
    // startJob() has to be matched by a finishJob() with this number, or `jobInFlight_` stays set
    // and the model refuses further jobs and most changes.
    return {++jobGeneration_, jobStop_.get_token()};
}

BankExporter::ProgressCallback AppModel::progressPoster(std::uint64_t job) {
    // The exporter calls this off the window's thread, so the update is copied into the posted
    // action. The job number is compared on delivery, not here, because the model may move on
    // while the action is queued.
    return [this, job](const ProgressUpdate& update) {
        post([this, job, update] {
            if (job == jobGeneration_) {
                showProgress(update);
            }
        });
    };
}

// Runs a job in two stages. `run` does the slow work on a worker and returns a second callable,
// which is posted back and applies the result to the model. Since only that second stage touches
// the fields, an exception in the first leaves them as they were and becomes a cancelled or failed
// state instead.
template <typename Run> void AppModel::runJob(std::uint64_t job, std::string cancelledText, Run run) {
    runInBackground([this, job, cancelledText = std::move(cancelledText), run = std::move(run)]() mutable {
        try {
            auto completion = run();
            post([this, job, completion = std::move(completion)]() mutable {
                // The completion is skipped as a whole for a superseded job. Completions can
                // therefore call finishExport() or finishJob() with `jobGeneration_` itself,
                // knowing it is their own number.
                if (job == jobGeneration_) {
                    completion();
                }
            });
        } catch (const CancelledError&) {
            post([this, job, cancelledText] { finishJob(job, RunState::cancelled(cancelledText)); });
        } catch (const std::exception& error) {
            // The text is taken here, on the worker, because the exception is gone by the time the
            // posted action runs.
            post([this, job, message = describe(error)] { finishJob(job, RunState::failed(message)); });
        } catch (...) {
            post([this, job] { finishJob(job, RunState::failed(unknownFailure)); });
        }
    });
}

// The single way out of a job, for success, failure and cancellation alike. The bookkeeping is
// reset before the new state is published, so an observer that reacts to the state already finds
// the model free for another job.
void AppModel::finishJob(std::uint64_t job, RunState state) {
    // A completion of a job the model has moved on from changes nothing.
    if (job != jobGeneration_) {
        return;
    }
    jobInFlight_ = false;
    jobExportRoot_.reset();
    // The export is cleared before it is written again: after a failed or stopped write of the
    // edited banks, none of them is known to be on disk.
    if (writingChanges_ &&
        (state.kind() == RunState::Kind::failed || state.kind() == RunState::Kind::cancelled)) {
        // With no written snapshot, unwrittenBanks() reports every bank. If 2 of 8 banks were
        // edited and their write failed, the next write covers all 8.
        publish(writtenBanks_, std::nullopt);
    }
    writingChanges_ = false;
    publish(runState_, std::move(state));
}

void AppModel::finishExport(CompletedExport completed) {
    // The document is copied into both fields before `completed` is moved away below.
    // scanSourceFolder() and resetLoadedSourceState() later clear `currentDocument_` but leave
    // `savableDocument_`, so the last document can still be saved as JSON after the source
    // changes.
    publish(currentDocument_, completed.document);
    publish(savableDocument_, completed.document);
    finishJob(jobGeneration_, RunState::finished(std::move(completed)));
}

void AppModel::rememberFolder(DialogPurpose purpose, const std::filesystem::path& folder) {
    lastFolders_[purpose] = folder;
}

// Direct writes

void AppModel::setExportFolder(std::optional<std::filesystem::path> folder) {
    // The folder is fixed while a job runs; like the other setters here, this one drops the call
    // without a message.
    if (jobInFlight_) {
        return;
    }
    beginUserAction();
    if (folder) {
        rememberFolder(DialogPurpose::exportFolder, *folder);
    }
    // A failure at the old output (a full disk, a folder in the way) says nothing of the new one.
    const bool dropFailure = runState_.kind() == RunState::Kind::failed && folder != exportFolder_;
    // `folder` is moved from here and `exportFolder_` changes, so the comparison of the two for
    // `dropFailure` has to stay above this line.
    publish(exportFolder_, std::move(folder));
    if (dropFailure) {
        publish(runState_, RunState::idle());
    }
}

// Also forgets the export name taken from the folder, as nameForExport() would otherwise go on
// offering the name of a source that is no longer chosen.
void AppModel::clearSourceFolder() {
    if (jobInFlight_) {
        return;
    }
    beginUserAction();
    sourceExportName_.reset();
    dropSoundSorting();
    publish(sourceFolder_, std::nullopt);
}

void AppModel::setDeviceSettings(const DeviceSettings& options) {
    if (jobInFlight_) {
        return;
    }
    beginUserAction();
    // Built anew through the constructor rather than copied, so values assigned to single fields
    // by setMetadataRate(), setCVChannel() and the like pass through it as well.
    publish(deviceSettings_, DeviceSettings(options.bits, options.rate, options.filterType,
                                            options.cvAssignmentsEnabled, options.cvAssignedChannels));
}

void AppModel::setMetadataBits(std::int64_t bits) {
    auto options = deviceSettings_;
    // Values out of range are pulled to the nearest limit, not refused: 0 becomes 1 and 24 becomes
    // 16.
    options.bits = std::clamp<std::int64_t>(bits, 1, 16);
    setDeviceSettings(options);
}

void AppModel::setMetadataRate(PlaybackRate rate) {
    auto options = deviceSettings_;
    options.rate = rate;
    setDeviceSettings(options);
}

void AppModel::setMetadataFilterType(FilterType filterType) {
    auto options = deviceSettings_;
    options.filterType = filterType;
    setDeviceSettings(options);
}

void AppModel::setSoundOptions(const SoundOptions& options) {
    if (jobInFlight_) {
        return;
    }
    beginUserAction();
    // Only the fade-out is limited: -5 becomes 0, and anything above the maximum becomes the
    // maximum. The other options are published as given.
    SoundOptions clamped = options;
    clamped.fadeOutMilliseconds =
        std::clamp<std::int64_t>(options.fadeOutMilliseconds, 0, maximumFadeOutMilliseconds);
    publish(soundOptions_, clamped);
}

void AppModel::setCVAssignmentsEnabled(bool enabled) {
    auto options = deviceSettings_;
    options.cvAssignmentsEnabled = enabled;
    setDeviceSettings(options);
}

// Derived values

bool AppModel::isUpdatingExistingBank() const {
    // Worked out from the folder on each call rather than stored, so it cannot drift from
    // `sourceFolder_`. It decides which half of the model applies: applying metadata to a bank
    // folder, or scanning and generating.
    return sourceFolder_ && Workflow::isExistingBankFolder(*sourceFolder_);
}

bool AppModel::canApplyExistingBankMetadata() const {
    // The folder is looked up on disk each time, since it may have been removed after it was
    // chosen. isUpdatingExistingBank() comes first because it guarantees that `sourceFolder_`
    // holds a value to dereference.
    return isUpdatingExistingBank() && !jobInFlight_ && !runState_.isRunning() &&
           workflow_.services().fileManager->exists(*sourceFolder_);
}

bool AppModel::canGenerate() const {
    // `scannedFolder_` names the folder the scan state belongs to. After an import it can be empty
    // or differ from the source, and then the report on show must not be used to generate.
    if (jobInFlight_ || isUpdatingExistingBank() || !exportFolder_ || !sourceFolder_ ||
        scannedFolder_ != sourceFolder_) {
        return false;
    }
    const ScanReport* report = scanState_.report();
    // The report's own mode is compared with the chosen one, because buckets sorted for one mode
    // say nothing about the other.
    return report != nullptr && report->mode == generationMode_ &&
           workflow_.services().generator.canGenerate(report->buckets, generationMode_);
}

std::optional<std::string> AppModel::generateBlockedReason() const {
    // An empty result does not always mean that generating is possible: it is also returned for an
    // existing bank folder, where generating does not apply. The tests below run in the order the
    // user would solve them, and the first that matches gives the text.
    if (isUpdatingExistingBank() || canGenerate()) {
        return std::nullopt;
    }
    if (jobInFlight_) {
        return "A job is running; wait for it to end or cancel it.";
    }
    if (!sourceFolder_) {
        return "Choose or drop a source folder first.";
    }
    const ScanReport* report = scanState_.report();
    if (scanState_.isScanning()) {
        return "Wait for the scan of the source folder to finish.";
    }
    if (scanState_.failureMessage()) {
        return "The source folder could not be scanned; see CHANNELS.";
    }
    if (report == nullptr || scannedFolder_ != sourceFolder_ || report->mode != generationMode_) {
        return "Choose the source folder again to scan it.";
    }
    // Every role that falls short, so one fix is not followed by news of the next.
    if (const auto shortfalls = Workflow::generationShortfalls(report->buckets, generationMode_);
        !shortfalls.empty()) {
        std::string reason;
        for (const GenerationError& shortfall : shortfalls) {
            // A space goes before each message but the first, so "A." and "B." join as "A. B.".
            reason += (reason.empty() ? "" : " ") + shortfall.message();
        }
        return reason;
    }
    if (!exportFolder_) {
        return "Choose an output folder.";
    }
    return std::nullopt;
}

bool AppModel::exportsIntoSource() const {
    if (isUpdatingExistingBank() || !sourceFolder_) {
        return false;
    }
    const auto root = expectedExportRoot();
    // Both paths are compared in resolved form, so an output that reaches the source by another
    // spelling of its path is still recognised as lying inside it.
    return root && platform::liesWithin(*workflow_.services().fileManager, *root, *sourceFolder_,
                                        platform::Spellings::resolved);
}

bool AppModel::canClearSource() const {
    return !jobInFlight_ && (sourceFolder_.has_value() || currentDocument_.has_value());
}

std::optional<std::string> AppModel::nameForExport() const {
    const ScanReport* report = scanState_.report();
    // The name comes from the scan on show if it belongs to the current source, next from the
    // document, and last from the name stored when the source was set. That last one serves while
    // a scan is still running, when there is neither a report nor a document.
    if (report != nullptr && sourceFolder_ && scannedFolder_ == sourceFolder_) {
        return report->sourceFolder.filename().string();
    }
    if (currentDocument_) {
        return currentDocument_->naming.exportFolderName();
    }
    return sourceExportName_;
}

std::optional<std::filesystem::path> AppModel::expectedExportRoot() const {
    // An existing bank is updated in place, so its own folder is the root and the chosen output
    // folder plays no part.
    if (isUpdatingExistingBank()) {
        return sourceFolder_;
    }
    // While a job runs, the root it was started with is returned instead of a derived one, so the
    // answer does not shift as the job's completion publishes a new document.
    if (jobInFlight_ && jobExportRoot_) {
        return jobExportRoot_;
    }
    const std::optional<std::string> name = nameForExport();
    if (!exportFolder_ || !name) {
        return std::nullopt;
    }
    // A document's name could be absolute or climb out; the exporter refuses such a name.
    return Workflow::exportRoot(*exportFolder_, *name);
}

// Source and mode

void AppModel::setSourceFolder(const std::filesystem::path& folder) {
    // The question comes before any field is touched, so declining it leaves the model exactly as
    // it was. The same folder is not filtered out: choosing it again scans it again, which
    // generateBlockedReason() tells the user to do.
    if (jobInFlight_ || !mayDiscardUnwrittenChanges(QStringLiteral("Choosing a source folder"))) {
        return;
    }
    beginUserAction();
    rememberFolder(DialogPurpose::sourceFolder, folder);
    sourceExportName_ = Workflow::exportNameOfSource(folder);
    // Has to come before the scan, which reads `sortsBySound_` for its options; a new source
    // starts without sorting by sound.
    dropSoundSorting();
    publish(sourceFolder_, folder);
    if (Workflow::isExistingBankFolder(folder)) {
        resetLoadedSourceState();
        return;
    }
    scanSourceFolder();
}

void AppModel::resetLoadedSourceState() {
    if (jobInFlight_) {
        return;
    }
    beginUserAction();
    // The raised number is needed besides the stop request. The request only reaches a scan that
    // is still working, while a finished scan may already have its result queued, and the
    // comparison on delivery then discards it.
    ++scanGeneration_;
    scanStop_.request_stop();
    scannedFolder_.reset();
    dropBankEdits();
    publish(scanState_, ScanState::idle());
    publish(runState_, RunState::idle());
    publish(currentDocument_, std::nullopt);
    publish(lastJSONPath_, std::nullopt);
}

void AppModel::setGenerationMode(GenerationMode mode) {
    if (jobInFlight_ || mode == generationMode_) {
        return;
    }
    if (!mayDiscardUnwrittenChanges(QStringLiteral("Switching the mode"))) {
        // The mode control shows the mode it was switched to until the window redraws.
        emit changed();
        return;
    }
    beginUserAction();
    dropSoundSorting();
    publish(generationMode_, mode);
    if (isUpdatingExistingBank() || !sourceFolder_) {
        resetLoadedSourceState();
        return;
    }
    scanSourceFolder();
}

// `jobInFlight_` is tested on both sides of the question because the dialog runs an event loop,
// during which a job may start. Without the second test the option could change under that job.
void AppModel::setSortsBySound(bool enabled) {
    // The new scan drops the banks and their edits, as another source would.
    if (jobInFlight_ || enabled == sortsBySound_ ||
        !mayDiscardUnwrittenChanges(QStringLiteral("Sorting the samples by sound")) || jobInFlight_) {
        return;
    }
    beginUserAction();
    publish(sortsBySound_, enabled);
    if (sourceFolder_ && !isUpdatingExistingBank()) {
        scanSourceFolder();
    }
}

// Does not scan by itself; callers that need a scan start one afterwards.
void AppModel::dropSoundSorting() {
    if (sortsBySound_) {
        publish(sortsBySound_, false);
    }
}

void AppModel::setCVChannel(std::int64_t channel, bool enabled) {
    // Channels run from 1 to 8. Others, such as 0 or 9, are ignored rather than pulled into range,
    // since that would switch a channel the caller did not name.
    if (channel < 1 || channel > 8) {
        return;
    }
    auto options = deviceSettings_;
    if (enabled) {
        options.cvAssignedChannels.insert(channel);
    } else {
        options.cvAssignedChannels.erase(channel);
    }
    setDeviceSettings(options);
}

void AppModel::scanSourceFolder() {
    if (jobInFlight_ || !sourceFolder_) {
        return;
    }
    beginUserAction();
    // Folder, mode and options are copied on the window's thread, so the worker scans what was
    // chosen at this moment even if the fields change while it runs.
    const std::filesystem::path folder = *sourceFolder_;
    const GenerationMode mode = generationMode_;
    const ScanOptions options{.bySound = sortsBySound_};
    // Identifies this scan. Its result is shown only if no later scan or reset has raised the
    // counter by the time it is delivered.
    const std::uint64_t generation = ++scanGeneration_;
    // The scan it replaces stops at its next file instead of holding a thread to the end.
    scanStop_.request_stop();
    scanStop_ = std::stop_source();
    // Set when the scan starts, not when it ends. canGenerate() still says no in the meantime,
    // because the scanning state carries no report.
    scannedFolder_ = folder;
    dropBankEdits();
    publish(scanState_, ScanState::scanning());
    publish(runState_, RunState::idle());
    publish(currentDocument_, std::nullopt);
    publish(lastJSONPath_, std::nullopt);

    runInBackground([this, workflow = workflow_, folder, mode, options, generation,
                     cancel = scanStop_.get_token()] {
        // Each path that reaches the post below has filled this: the scan gave a report or a
        // failure text, and the cancelled path has returned before it.
        std::optional<ScanState> outcome;
        try {
            outcome = ScanState::ready(workflow.scan(folder, mode, options, cancel));
        } catch (const CancelledError&) {
            return; // only a superseded scan is cancelled: nothing to show
        } catch (const std::exception& error) {
            outcome = ScanState::failed(describe(error));
        } catch (...) {
            outcome = ScanState::failed(unknownFailure);
        }
        post([this, generation, state = std::move(*outcome)]() mutable {
            // A newer scan or a reset has replaced what this scan was for.
            if (generation == scanGeneration_) {
                publish(scanState_, std::move(state));
            }
        });
    });
}

std::optional<std::filesystem::path> AppModel::pickFolder(const QString& title) {
    // The title doubles as the key for the remembered folder, and any title but the source
    // dialog's counts as the export folder. The picked folder is not remembered here; that is left
    // to the code that accepts it.
    const auto purpose =
        title == sourceFolderDialogTitle ? DialogPurpose::sourceFolder : DialogPurpose::exportFolder;
    return dialogs_->pickFolder(title, lastFolder(purpose));
}

std::optional<std::filesystem::path> AppModel::lastFolder(DialogPurpose purpose) const {
    const auto found = lastFolders_.find(purpose);
    return found == lastFolders_.end() ? std::nullopt : std::optional(found->second);
}

void AppModel::showProgress(const ProgressUpdate& update) {
    // The job number stays the same after a job ends, so progressPoster()'s comparison does not
    // catch an update delivered late. This test does; otherwise such an update would turn a
    // finished run back into a running one.
    if (jobInFlight_) {
        publish(runState_, RunState::running(update));
    }
}

// Only asks. `jobInFlight_` stays set until the worker reacts and finishJob() runs, and a job that
// completes before it notices the request still ends as finished.
void AppModel::cancelJob() {
    if (jobInFlight_ && !jobStop_.stop_requested()) {
        jobStop_.request_stop();
        // The stop request changes no published field, so observers have to be told by hand that
        // the job is now stopping.
        emit changed();
    }
}

// Jobs

void AppModel::generateBanks() {
    // Buckets too thin for the template are left to the generator, whose message says why.
    const auto startable = [this] {
        // The conditions under which `scanned`, `exportFolder_` and `sourceFolder_` may be used
        // below. They are tested before the questions, so nobody is asked in vain, and again after
        // each one.
        const ScanReport* scanned = scanState_.report();
        return !jobInFlight_ && scanned != nullptr && exportFolder_ && scanned->mode == generationMode_ &&
               sourceFolder_ && scannedFolder_ == sourceFolder_;
    };
    // The question runs an event loop, in which a scan may land: checked again after it.
    if (!startable() || !mayDiscardUnwrittenChanges(QStringLiteral("Generating new banks")) || !startable()) {
        return;
    }
    const std::optional<ForeignContent> foreign = foreignContentChoice(
        Workflow::exportRoot(*exportFolder_, scanState_.report()->sourceFolder.filename().string()));
    // An empty choice means the user declined to replace the content found at the root, so nothing
    // has been started and nothing needs undoing.
    if (!foreign || !startable()) {
        return;
    }
    beginUserAction();
    // Shared, not copied: a large library's report is copied on the worker.
    std::shared_ptr<const ScanReport> scanned = scanState_.sharedReport();
    const std::optional<std::filesystem::path> root =
        Workflow::exportRoot(*exportFolder_, scanned->sourceFolder.filename().string());
    auto [job, cancel] = startJob(root);
    publish(runState_, RunState::running());

    std::uint64_t seed = 0;
    try {
        seed = Workflow::drawSeed();
    } catch (const std::exception& error) {
        // The job has already been started, so it has to be ended through finishJob(); a bare
        // return would leave the model busy for good.
        finishJob(job, RunState::failed(describe(error)));
        return;
    }
    runJob(job, std::string(exportCancelledMessage),
           [this, workflow = workflow_, progress = progressPoster(job), scanned = std::move(scanned), seed,
            options = deviceSettings_, sound = soundOptions_, exportFolder = *exportFolder_, root,
            foreign = *foreign, cancel = cancel]() mutable {
               // The report behind the pointer is const and shared with the model, so the worker
               // makes its own copy, which it can later move into the edit session. Its share is
               // released right after.
               ScanReport report = *scanned;
               scanned.reset();
               GeneratedExport written =
                   workflow.generate(report, seed, exportFolder, options, progress, cancel, sound, foreign);
               auto totals = workflow.measureExport(written.summary.rootFolder);
               // Handing over the report spares a second scan of the source. This runs inside the
               // job, so the banks can be edited as soon as the export is shown.
               PreparedBankEdits edits =
                   prepareBankEdits(workflow, written.document, std::move(report), cancel);
               WrittenExport target{exportFolder, root, options, sound, written.summary.exportStamp};
               // Applied only while this is still the current job (see runJob).
               return [this, written = std::move(written), totals, edits = std::move(edits),
                       target = std::move(target)]() mutable {
                   // Remembers folder, root, options, sound and stamp of this export, so
                   // writeChanges() repeats them even if the settings on show have changed since.
                   // finishExport() goes last, because it frees the model for the next action, and
                   // the edits must be in place by then.
                   publish(writtenExport_, target);
                   adoptBankEdits(std::move(edits));
                   finishExport(CompletedExport{std::move(written.document), std::move(written.summary),
                                                std::string(statusHeadline), totals});
               };
           });
}

void AppModel::importJSON() {
    if (jobInFlight_ || !mayDiscardUnwrittenChanges(QStringLiteral("Importing a mapping document"))) {
        return;
    }
    beginUserAction();
    const std::optional<std::filesystem::path> jsonFile = pickJSONFile();
    if (!jsonFile) {
        return;
    }
    rememberFolder(DialogPurpose::mappingDocument, jsonFile->parent_path());
    // Settings are taken before the dialogs open, so the import uses those that were on show when
    // it was asked for.
    const DeviceSettings options = deviceSettings_;
    const SoundOptions sound = soundOptions_;
    BankMappingDocument document;
    try {
        // The document is read on the window's thread before any job exists, because its name is
        // needed to work out the root. A failure is therefore published directly and not through
        // finishJob().
        document = workflow_.importDocument(*jsonFile);
    } catch (const std::exception& error) {
        publish(runState_, RunState::failed(describe(error)));
        return;
    }
    // The folder dialog appears only when no output folder was chosen before. Cancelling it ends
    // the import with the source, mode and document unchanged.
    const std::optional<std::filesystem::path> destination =
        exportFolder_ ? exportFolder_ : pickFolder(exportFolderDialogTitle);
    if (!destination || jobInFlight_) {
        return;
    }
    const std::optional<ForeignContent> foreign = foreignContentChoice(
        Workflow::exportRoot(*destination, document.naming.exportFolderName()), jsonFile);
    if (!foreign || jobInFlight_) {
        return;
    }
    auto [job, cancel] = startJob(Workflow::exportRoot(*destination, document.naming.exportFolderName()));
    // GENERATE stays off unless the scan on show is of the document's own folder and mode.
    const ScanReport* report = scanState_.report();
    // Comparing with the document rather than with `sourceFolder_` matters, because the source and
    // mode are only replaced by the document's a few lines below.
    const bool scanMatches = report != nullptr && report->sourceFolder == document.sourceFolder &&
                             report->mode == document.generationMode;
    scannedFolder_ = scanMatches ? std::optional(document.sourceFolder) : std::nullopt;
    sourceExportName_ = document.naming.exportFolderName();
    // A scan still running keeps its result: it lands as if it had finished just before.
    rememberFolder(DialogPurpose::exportFolder, *destination);
    publish(exportFolder_, destination);
    publish(sourceFolder_, document.sourceFolder);
    publish(generationMode_, document.generationMode);
    publish(lastJSONPath_, jsonFile);
    // The old session belongs to the previous document. Its successor is prepared only after the
    // import has been written.
    dropBankEdits();
    publish(currentDocument_, std::nullopt);
    publish(runState_, RunState::running());

    runJob(job, std::string(exportCancelledMessage),
           [this, workflow = workflow_, progress = progressPoster(job), document = std::move(document),
            exportFolder = *destination, options, sound, jsonFile = *jsonFile, foreign = *foreign,
            cancel = cancel] {
               // The stored recipes go out unchanged; nothing is generated again.
               ExportSummary summary = workflow.writeBanks(document, exportFolder, options, progress, cancel,
                                                           jsonFile, sound, foreign);
               auto totals = workflow.measureExport(summary.rootFolder);
               return [this, document, summary = std::move(summary), totals, jsonFile,
                       target = WrittenExport{
                           exportFolder,
                           Workflow::exportRoot(exportFolder, document.naming.exportFolderName()), options,
                           sound, summary.exportStamp}]() mutable {
                   publish(writtenExport_, target);
                   // An import has no scan report, so the source is scanned in the background
                   // after the export. The document is passed as a copy here, before the next
                   // statement moves it. A failed scan only makes re-rolls unavailable; the export
                   // stands.
                   prepareBankEditsFromSource(document);
                   finishExport(CompletedExport{std::move(document), std::move(summary),
                                                importHeadline(jsonFile), totals});
                   // exportJSON() may run beside this job and put its own file in this field
                   // meanwhile. Publishing again makes the import end with the document it was
                   // made from.
                   publish(lastJSONPath_, jsonFile);
               };
           });
}

void AppModel::applyMetadataToExistingBank() {
    if (jobInFlight_ || !isUpdatingExistingBank()) {
        return;
    }
    beginUserAction();
    const std::filesystem::path folder = *sourceFolder_;
    // The folder itself is recorded as the job's root, since the files in it are updated in place.
    auto [job, cancel] = startJob(folder);
    publish(runState_, RunState::running());

    runJob(job, std::string(metadataCancelledMessage),
           [this, workflow = workflow_, options = deviceSettings_, folder, cancel = cancel] {
               const std::int64_t count = workflow.applyMetadata(options, folder, cancel);
               return [this, count] {
                   // There is no new document to adopt, so this goes to finishJob() directly and
                   // not through finishExport(). For 12 files the text is "Metadata applied to 12
                   // WAVs".
                   finishJob(jobGeneration_, RunState::finishedMessage("Metadata applied to " +
                                                                       std::to_string(count) + " WAVs"));
               };
           });
}

void AppModel::exportJSON() {
    // A running job does not prevent saving; only another save does. `savingJSON_` is tested again
    // after the dialog, whose event loop may have let a second save begin.
    if (!savableDocument_ || savingJSON_) {
        return;
    }
    beginUserAction();
    // A copy: the document must not change under the modal dialog's event loop, nor while it is
    // being written.
    BankMappingDocument document = *savableDocument_;
    const std::optional<std::filesystem::path> file = saveJSONDialog(document.naming.manifestFileName());
    if (!file || savingJSON_) {
        return;
    }
    rememberFolder(DialogPurpose::mappingDocument, file->parent_path());
    // Set before `changed()`, so observers already see the save as running when they are told.
    savingJSON_ = true;
    emit changed();
    // The durable write waits for the disk; the window's thread must not.
    runInBackground([this, workflow = workflow_, document = std::move(document), file = *file,
                     urlRevision = jsonPathRevision_] {
        std::optional<std::string> failure;
        try {
            workflow.services().mappingStore.save(document, file);
        } catch (const std::exception& error) {
            failure = describe(error);
        } catch (...) {
            failure = unknownFailure;
        }
        post([this, file, failure = std::move(failure), urlRevision] {
            // Cleared ahead of both outcomes, so a failed save can be tried again at once.
            savingJSON_ = false;
            if (failure) {
                publish(jsonSaveFailure_, *failure);
                // A running job's progress would replace it at once; the separate field keeps it shown.
                if (!jobInFlight_) {
                    publish(runState_, RunState::failed(*failure));
                }
                return;
            }
            // A scan, reset or job since has moved on from the document file; the file is
            // written all the same, and the window says so.
            if (urlRevision == jsonPathRevision_) {
                publish(lastJSONPath_, file);
            }
            publish(jsonSaved_, file);
        });
    });
}

std::optional<std::filesystem::path> AppModel::pickJSONFile() {
    return dialogs_->pickJSONFile(importJSONDialogTitle, lastFolder(DialogPurpose::mappingDocument));
}

std::optional<std::filesystem::path> AppModel::saveJSONDialog(const std::string& defaultFileName) {
    // Before any document was saved or read, beside the exports.
    auto start = lastFolder(DialogPurpose::mappingDocument);
    // With neither a remembered folder nor an output folder, `start` stays empty and the dialog
    // gets no starting place.
    if (!start) {
        start = exportFolder_;
    }
    return dialogs_->saveJSONFile(exportJSONDialogTitle, QString::fromStdString(defaultFileName), start);
}

bool AppModel::waitForBackgroundTasks(int timeoutMs) {
    // False means that the time ran out with tasks still running. True covers only the pool:
    // results those tasks posted are applied later, when the event loop next runs.
    return pool_.waitForDone(timeoutMs);
}

// Editing the banks

std::string AppModel::changesWrittenHeadline(std::int64_t banks) {
    // Only exactly one bank takes the singular: 1 gives "Changes to 1 bank written", 3 gives
    // "Changes to 3 banks written".
    return "Changes to " + std::to_string(banks) + (banks == 1 ? " bank written" : " banks written");
}

// Empty both when the banks can be edited and when there is no document to edit. Preparation is
// tested before failure, and the wait for a job is mentioned only if a session exists to return
// to.
std::optional<std::string> AppModel::bankEditsUnavailableReason() const {
    if (!currentDocument_) {
        return std::nullopt;
    }
    if (preparingBankEdits_) {
        return preparingBankEditsMessage;
    }
    if (bankEditsFailure_) {
        return bankEditsFailure_;
    }
    if (bankEdits_ && jobInFlight_) {
        return bankEditsWaitForJobMessage;
    }
    return std::nullopt;
}

std::vector<std::int64_t> AppModel::unwrittenBanks() const {
    if (!bankEdits_) {
        return {};
    }
    // The comparison is with the last snapshot known to be on disk, not with the previous edit.
    // Without such a snapshot the loop below counts each bank as unwritten.
    if (writtenBanks_) {
        return bankEdits_->changedBanks(*writtenBanks_);
    }
    std::vector<std::int64_t> every;
    for (const auto& bank : bankEdits_->snapshot().banks) {
        every.push_back(bank->bankIndex);
    }
    return every;
}

AppModel::PreparedBankEdits AppModel::prepareBankEdits(const Workflow& workflow,
                                                       const BankMappingDocument& document,
                                                       std::optional<ScanReport> report,
                                                       const CancelToken& cancel) {
    PreparedBankEdits prepared;
    try {
        // generateBanks() passes the report the banks were drawn from; an import passes none, and
        // the document's source is scanned instead. Either way this is slow work, meant for a
        // worker.
        ScanReport drawnFrom = report ? std::move(*report) : workflow.scanSourceOfDocument(document, cancel);
        prepared.session.emplace(workflow.editBanks(document, std::move(drawnFrom)));
    } catch (const CancelledError&) {
        // Cancellation is passed on, while other errors become a text in the result, because banks
        // already written are good even if they cannot be re-rolled. runJob() then ends its job as
        // cancelled, and the background scan simply returns.
        throw;
    } catch (const std::exception& error) {
        prepared.failure = "Re-rolls are unavailable. " + describe(error);
    } catch (...) {
        prepared.failure = "Re-rolls are unavailable. " + unknownFailure;
    }
    return prepared;
}

// Takes all it needs as arguments and reads no field of the model, as it runs on a worker. Folder,
// options, sound and stamp come from the last write, so unchanged and rewritten banks share the
// same settings.
ExportSummary AppModel::writeEditedBanks(const Workflow& workflow, const BankMappingDocument& document,
                                         const std::vector<std::int64_t>& changedBanks,
                                         const WrittenExport& target,
                                         const BankExporter::ProgressCallback& progress,
                                         const CancelToken& cancel) {
    // Only the changed banks and their pool copies are written again; the export is replaced whole.
    return workflow.rewriteBanks(document, changedBanks, target.exportFolder, target.options, progress,
                                 cancel, target.sound, target.stamp);
}

void AppModel::adoptBankEdits(PreparedBankEdits edits) {
    // A source scan for an earlier document is of no use any more.
    ++bankEditsGeneration_;
    bankEditsStop_.request_stop();
    publish(preparingBankEdits_, false);
    publish(bankEditsFailure_, std::move(edits.failure));
    // A fresh session holds exactly the banks just written or imported.
    publish(writtenBanks_, edits.session ? std::optional(edits.session->snapshot()) : std::nullopt);
    // Taken out before the new session is published, as assigning over it would destroy the old
    // one on the window's thread.
    std::optional<BankEditSession> previous = std::exchange(bankEdits_, std::nullopt);
    // The snapshot for `writtenBanks_` has to be taken before the session is moved from here.
    // After a failed preparation this publishes an empty session, and `bankEditsFailure_` says
    // why.
    publish(bankEdits_, std::move(edits.session));
    freeInBackground(std::move(previous));
}

void AppModel::prepareBankEditsFromSource(BankMappingDocument document) {
    const std::uint64_t generation = ++bankEditsGeneration_;
    // A preparation still running for an earlier document is stopped, and the new one gets its own
    // source, as a stopped source cannot be used again.
    bankEditsStop_.request_stop();
    bankEditsStop_ = std::stop_source();
    publish(preparingBankEdits_, true);
    runInBackground([this, workflow = workflow_, document = std::move(document), generation,
                     cancel = bankEditsStop_.get_token()] {
        std::optional<PreparedBankEdits> prepared;
        try {
            // Only cancellation needs catching here, since prepareBankEdits() turns its other
            // errors into a failure text that adoptBankEdits() will publish.
            prepared = prepareBankEdits(workflow, document, std::nullopt, cancel);
        } catch (const CancelledError&) {
            return; // the edits were dropped meanwhile
        }
        post([this, generation, prepared = std::move(*prepared)]() mutable {
            if (generation == bankEditsGeneration_) {
                adoptBankEdits(std::move(prepared));
            }
        });
    });
}

// The counter goes up even when there is nothing to clear, so a prepared session already queued
// for delivery is not adopted for a source that has been left.
void AppModel::dropBankEdits() {
    ++bankEditsGeneration_;
    bankEditsStop_.request_stop();
    if (bankEdits_ || preparingBankEdits_ || bankEditsFailure_ || writtenExport_) {
        // The exchange empties the field unannounced, so that the old session can be freed on the
        // pool; publishing the empty value then tells the observers.
        freeInBackground(std::exchange(bankEdits_, std::nullopt));
        publish(bankEdits_, std::nullopt);
        publish(writtenBanks_, std::nullopt);
        publish(writtenExport_, std::nullopt);
        publish(bankEditsFailure_, std::nullopt);
        publish(preparingBankEdits_, false);
    }
}

// The common path of locks, re-rolls, undo and redo. It returns false when editing is not possible
// now or when the session rejects the placement with PlacementError; in both cases no document is
// published.
template <typename Edit> bool AppModel::editBankSession(Edit edit) {
    if (!canEditBanks()) {
        return false;
    }
    beginUserAction();
    try {
        edit(*bankEdits_);
    } catch (const PlacementError&) {
        return false;
    }
    // Locks leave the document as it was, but they are shown: `changed()` either way. Export
    // JSON… saves the edited banks.
    publish(currentDocument_, bankEdits_->document());
    publish(savableDocument_, bankEdits_->document());
    return true;
}

void AppModel::setPlacementLocked(const Placement& placement, bool locked) {
    editBankSession([&](BankEditSession& session) { session.setPlacementLocked(placement, locked); });
}

void AppModel::setBankLocked(std::int64_t bank, bool locked) {
    editBankSession([&](BankEditSession& session) { session.setBankLocked(bank, locked); });
}

void AppModel::setChannelLocked(std::int64_t channel, bool locked) {
    editBankSession([&](BankEditSession& session) { session.setChannelLocked(channel, locked); });
}

// The result stays empty when the edit is refused or the roll throws, because `rolled` is assigned
// only after a successful roll.
std::vector<Placement> AppModel::reroll(const PlacementSelection& selection) {
    std::vector<Placement> rolled;
    editBankSession([&](BankEditSession& session) { rolled = session.roll(selection); });
    return rolled;
}

void AppModel::undoBankEdit() {
    editBankSession([](BankEditSession& session) { session.undo(); });
}

void AppModel::redoBankEdit() {
    editBankSession([](BankEditSession& session) { session.redo(); });
}

void AppModel::writeChanges() {
    if (!canWriteChanges()) {
        return;
    }
    beginUserAction();
    // Fixed before the job starts, as finishJob() may clear `writtenBanks_`, and the same list
    // gives the count in the headline.
    const std::vector<std::int64_t> changed = unwrittenBanks();
    const WrittenExport target = *writtenExport_;
    // Edits are refused while the job runs, so this is still the session's state when it ends.
    BankEditSnapshot writing = bankEdits_->snapshot();
    auto [job, cancel] = startJob(target.root);
    // Tells finishJob() that a failure or cancellation concerns the edited banks, so that it
    // forgets which of them are on disk. finishJob() clears it again, whatever the outcome.
    writingChanges_ = true;
    publish(runState_, RunState::running());

    runJob(job, std::string(writeChangesCancelledMessage),
           [this, workflow = workflow_, progress = progressPoster(job), document = bankEdits_->document(),
            changed, target, writing = std::move(writing), cancel = cancel] {
               ExportSummary summary =
                   writeEditedBanks(workflow, document, changed, target, progress, cancel);
               auto totals = workflow.measureExport(summary.rootFolder);
               WrittenExport written = target;
               // The write yields a stamp of its own, which replaces the one in the target, so the
               // next writeChanges() passes on the stamp of the latest write.
               written.stamp = summary.exportStamp;
               return [this, document, summary = std::move(summary), writing, totals,
                       written = std::move(written),
                       count = static_cast<std::int64_t>(changed.size())]() mutable {
                   publish(writtenExport_, std::move(written));
                   // Published before finishExport(), so that by the time the finished state
                   // shows, unwrittenBanks() compares the session with what was just written.
                   publish(writtenBanks_, std::move(writing));
                   finishExport(CompletedExport{std::move(document), std::move(summary),
                                                changesWrittenHeadline(count), totals});
               };
           });
}

std::optional<ForeignContent>
AppModel::foreignContentChoice(const std::optional<std::filesystem::path>& root,
                               const std::optional<std::filesystem::path>& documentFile) {
    // Of the three outcomes, `refuse` lets the export go on without leave to replace foreign
    // content, `replace` follows a confirmed question, and an empty result means the user declined
    // and the caller stops. An import whose document lies inside the root gets `refuse` without
    // being asked.
    if (!root ||
        (documentFile && platform::liesWithin(*workflow_.services().fileManager, *documentFile, *root))) {
        return ForeignContent::refuse;
    }
    std::optional<ForeignContentError> found;
    try {
        // Checked before the job starts, because the question needs a dialog on the window's
        // thread, which a worker could not show.
        found = workflow_.services().exporter.checkRoot(*root).refusal;
    } catch (const std::exception&) {
        // The export meets it again and fails with it.
        return ForeignContent::refuse;
    }
    if (!found) {
        return ForeignContent::refuse;
    }
    if (dialogs_->confirmReplaceForeignContent(qString(found->message()))) {
        return ForeignContent::replace;
    }
    return std::nullopt;
}

bool AppModel::mayDiscardUnwrittenChanges(const QString& action) {
    const auto changed = static_cast<std::int64_t>(unwrittenBanks().size());
    // With nothing unwritten the dialog is never opened, so callers can ask every time. After a
    // failed write the count covers all banks, because none is known to be on disk.
    return changed == 0 || dialogs_->confirmDiscardUnwrittenChanges(action, changed);
}

} // namespace kelpforge
