/*
 * Holds the window's state on the model's thread and runs the slow work, scans and export jobs, on
 * a thread pool. Setters and job starters copy what a task needs into it; the task works on those
 * copies and posts its outcome back as a queued call, so the state changes on one thread. Scans
 * and jobs each have a generation number and a stop source: the number rejects outcomes that
 * arrive too late, the stop source ends work early. While jobInFlight_ is set, the setters and the
 * starting of scans and jobs return without effect. A job begins with startJob, goes through
 * runJob and must end in finishJob, which opens the model again.
 */
#include "KelpforgeApp/AppModel.hpp"

#include "KelpforgeApp/Panels.hpp"
#include "Platform/FileManager.hpp"

#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <exception>
#include <utility>

namespace kelpforge {

namespace {

std::string describe(const std::exception& error) {
    return error.what();
}

// Non-standard exceptions carry no text of their own; the job must still end.
const std::string unknownFailure = "An unknown error occurred.";

} // namespace

// MARK: State values

AppModel::ScanState AppModel::ScanState::ready(ScanReport report) {
    ScanState state(Kind::ready);
    state.report_ = std::move(report);
    return state;
}

AppModel::ScanState AppModel::ScanState::failed(std::string message) {
    ScanState state(Kind::failed);
    state.message_ = std::move(message);
    return state;
}

// An empty update means the job has started but has reported no progress yet; progressPoster
// supplies filled ones later.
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

AppModel::RunState AppModel::RunState::finishedMessage(std::string text) {
    RunState state(Kind::finishedMessage);
    state.text_ = std::move(text);
    return state;
}

// The text shares text_ with finishedMessage and cancelled, so a reader must look at the kind to
// know what the text means.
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

// MARK: Construction

AppModel::AppModel(Services services, std::shared_ptr<Panels> panels, QObject* parent)
    : QObject(parent), workflow_(std::move(services)), panels_(std::move(panels)) {
    // A superseded scan stops at its next file, but until then it holds a thread.
    pool_.setMaxThreadCount(std::max(4, QThread::idealThreadCount()));
}

std::unique_ptr<AppModel> AppModel::makeDefault(std::shared_ptr<Panels> panels, QObject* parent) {
    return std::make_unique<AppModel>(Services::makeDefault(), std::move(panels), parent);
}

// Both stops are requested before the wait, so that a scan and a job wind down side by side and
// the wait lasts only until each notices its token.
AppModel::~AppModel() {
    scanStop_.request_stop();
    jobStop_.request_stop();
    // Tasks post to this object; once they are done, ~QObject discards what is still queued.
    pool_.waitForDone();
}

// Only the last path component is shown: /music/kit.json gives "Banks exported from kit.json".
std::string AppModel::importHeadline(const std::filesystem::path& jsonFile) {
    return "Banks exported from " + jsonFile.filename().string();
}

template <typename Work> void AppModel::runInBackground(Work&& work) {
    pool_.start(std::forward<Work>(work));
}

template <typename Action> void AppModel::post(Action&& action) {
    // The destructor waits for the pool, so `this` is alive here; events still queued when the
    // model is destroyed are removed with it.
    QMetaObject::invokeMethod(this, std::forward<Action>(action), Qt::QueuedConnection);
}

// Drops the message of an earlier failed JSON save, which would otherwise outlive the action that
// caused it. The test avoids publishing when there is nothing to clear.
void AppModel::beginUserAction() {
    if (jsonSaveFailure_) {
        publish(jsonSaveFailure_, std::nullopt);
    }
}

// Opens a job and returns its number with its stop token. Callers check jobInFlight_ first,
// because this function does not. Every path after it has to reach finishJob, or the model stays
// locked. The root is kept so that expectedExportRoot can answer from it while the job runs.
std::pair<std::uint64_t, std::stop_token> AppModel::startJob(std::optional<std::filesystem::path> exportRoot) {
    // Set before the first `changed()`, so an observer cannot start a second job.
    jobInFlight_ = true;
    // A stop request cannot be withdrawn, so a source used to cancel the previous job would cancel
    // this one at once.
    jobStop_ = std::stop_source();
    jobExportRoot_ = std::move(exportRoot);
    return {++jobGeneration_, jobStop_.get_token()};
}

// The returned callback may be called from the worker: it touches no state itself and only posts.
// The checks run later, on the model's thread. The number drops updates from an older job, and
// jobInFlight_ drops one that arrives after its own job has finished, which would otherwise turn a
// final state back into running.
BankExporter::ProgressCallback AppModel::progressPoster(std::uint64_t job) {
    return [this, job](const ProgressUpdate& update) {
        post([this, job, update] {
            if (job == jobGeneration_ && jobInFlight_) {
                publish(runState_, RunState::running(update));
            }
        });
    };
}

// Runs the job in two halves. `run` executes on the pool and returns a completion; the completion
// is posted and executes on the model's thread, where it may publish and must call finishJob. An
// exception from `run` skips the completion and ends the job as cancelled or failed instead.
// CancelledError is caught first so that a cancellation is never shown as a failure.
template <typename Run> void AppModel::runJob(std::uint64_t job, std::string cancelledText, Run run) {
    runInBackground([this, job, cancelledText = std::move(cancelledText), run = std::move(run)]() mutable {
        try {
            auto completion = run();
            post([this, job, completion = std::move(completion)]() mutable {
                if (job == jobGeneration_) {
                    completion();
                }
            });
        } catch (const CancelledError&) {
            post([this, job, cancelledText] { finishJob(job, RunState::cancelled(cancelledText)); });
        } catch (const std::exception& error) {
            post([this, job, message = describe(error)] { finishJob(job, RunState::failed(message)); });
        } catch (...) {
            post([this, job] { finishJob(job, RunState::failed(unknownFailure)); });
        }
    });
}

// The one place where a job is closed. The flag and the root are cleared before the state is
// published, so whoever reacts to the final state finds the model ready for the next action.
void AppModel::finishJob(std::uint64_t job, RunState state) {
    // A completion of a job the model has moved on from changes nothing.
    if (job != jobGeneration_) {
        return;
    }
    jobInFlight_ = false;
    jobExportRoot_.reset();
    publish(runState_, std::move(state));
}

// MARK: Direct writes

void AppModel::setExportFolder(std::optional<std::filesystem::path> folder) {
    if (jobInFlight_) {
        return;
    }
    beginUserAction();
    publish(exportFolder_, std::move(folder));
}

// The finished scan and its report are left in place; canGenerate turns false because it needs a
// source folder. The remembered export name goes too, as nameForExport would still fall back on
// it.
void AppModel::clearSourceFolder() {
    if (jobInFlight_) {
        return;
    }
    beginUserAction();
    sourceExportName_.reset();
    publish(sourceFolder_, std::nullopt);
}

void AppModel::setMetadataOptions(const SquidMetadataOptions& options) {
    if (jobInFlight_) {
        return;
    }
    beginUserAction();
    publish(metadataOptions_, SquidMetadataOptions(options.bits, options.rate, options.filterType,
                                                   options.cvAssignmentsEnabled, options.cvAssignedChannels));
}

// Values outside 1 to 16 are pulled to the nearer end: 0 becomes 1 and 24 becomes 16. Like the
// other single-option setters, it edits a copy and hands it to setMetadataOptions, which ignores
// it while a job runs.
void AppModel::setMetadataBits(std::int64_t bits) {
    auto options = metadataOptions_;
    options.bits = std::clamp<std::int64_t>(bits, 1, 16);
    setMetadataOptions(options);
}

void AppModel::setMetadataRate(SquidPlaybackRate rate) {
    auto options = metadataOptions_;
    options.rate = rate;
    setMetadataOptions(options);
}

void AppModel::setMetadataFilterType(SquidFilterType filterType) {
    auto options = metadataOptions_;
    options.filterType = filterType;
    setMetadataOptions(options);
}

void AppModel::setCVAssignmentsEnabled(bool enabled) {
    auto options = metadataOptions_;
    options.cvAssignmentsEnabled = enabled;
    setMetadataOptions(options);
}

// MARK: Derived values

bool AppModel::isUpdatingExistingBank() const {
    return sourceFolder_ && Workflow::isExistingBankFolder(*sourceFolder_);
}

// The order matters: isUpdatingExistingBank is true only with a source folder set, which makes the
// dereference in the last term valid.
bool AppModel::canApplyExistingBankMetadata() const {
    return isUpdatingExistingBank() && !jobInFlight_ && !runState_.isRunning() &&
           workflow_.services().fileManager->exists(*sourceFolder_);
}

// A report alone is not enough. It must come from the folder now selected and the mode now
// selected, since importJSON can change both without a new scan. The generator has the last word
// on whether the buckets suffice.
bool AppModel::canGenerate() const {
    if (jobInFlight_ || isUpdatingExistingBank() || !exportFolder_ || !sourceFolder_ ||
        scannedFolder_ != sourceFolder_) {
        return false;
    }
    const ScanReport* report = scanState_.report();
    return report != nullptr && report->mode == generationMode_ &&
           workflow_.services().generator.canGenerate(report->buckets, generationMode_);
}

bool AppModel::canClearSource() const {
    return !jobInFlight_ && (sourceFolder_.has_value() || currentDocument_.has_value());
}

// Picks the name in order of preference: the scanned folder's name if that scan is of the current
// source, then the name in the current document, then the one remembered when the source was set
// or a document imported. It is empty if none of these exists.
std::optional<std::string> AppModel::nameForExport() const {
    const ScanReport* report = scanState_.report();
    if (report != nullptr && sourceFolder_ && scannedFolder_ == sourceFolder_) {
        return report->sourceFolder.filename().string();
    }
    if (currentDocument_) {
        return currentDocument_->naming.exportFolderName();
    }
    return sourceExportName_;
}

// An existing bank is updated in place, so its own folder is the answer. Otherwise a running job's
// root wins over one worked out from the current fields, because those can differ from what the
// job was started with.
std::optional<std::filesystem::path> AppModel::expectedExportRoot() const {
    if (isUpdatingExistingBank()) {
        return sourceFolder_;
    }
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

// MARK: Source and mode

void AppModel::setSourceFolder(const std::filesystem::path& folder) {
    if (jobInFlight_) {
        return;
    }
    beginUserAction();
    sourceExportName_ = Workflow::exportNameOfSource(folder);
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
    // The stop request alone is not enough: a scan that has already finished may have its result
    // waiting in the event queue. Raising the number makes that result fail its check on arrival.
    ++scanGeneration_;
    scanStop_.request_stop();
    scannedFolder_.reset();
    publish(scanState_, ScanState::idle());
    publish(runState_, RunState::idle());
    publish(currentDocument_, std::nullopt);
    publish(lastJSONURL_, std::nullopt);
}

// Choosing the mode already set does nothing, so it does not discard a finished scan. A real
// change makes the report outdated, hence the new scan, or a reset when there is no folder to
// scan.
void AppModel::setGenerationMode(GenerationMode mode) {
    if (jobInFlight_ || mode == generationMode_) {
        return;
    }
    beginUserAction();
    publish(generationMode_, mode);
    if (isUpdatingExistingBank() || !sourceFolder_) {
        resetLoadedSourceState();
        return;
    }
    scanSourceFolder();
}

// Channels run from 1 to 8; 0 or 9 is ignored rather than clamped, unlike the bit depth, because
// clamping would switch a different channel.
void AppModel::setCVChannel(std::int64_t channel, bool enabled) {
    if (channel < 1 || channel > 8) {
        return;
    }
    auto options = metadataOptions_;
    if (enabled) {
        options.cvAssignedChannels.insert(channel);
    } else {
        options.cvAssignedChannels.erase(channel);
    }
    setMetadataOptions(options);
}

// Starts a scan that replaces the one before it. Folder and mode are copied first, so the scan and
// its bookkeeping agree even if the fields change later.
void AppModel::scanSourceFolder() {
    if (jobInFlight_ || !sourceFolder_) {
        return;
    }
    beginUserAction();
    const std::filesystem::path folder = *sourceFolder_;
    const GenerationMode mode = generationMode_;
    const std::uint64_t generation = ++scanGeneration_;
    // The scan it replaces stops at its next file instead of holding a thread to the end.
    scanStop_.request_stop();
    scanStop_ = std::stop_source();
    // Recorded at the start, not on success, so a match with sourceFolder_ does not mean that a
    // report exists; readers check the report as well.
    scannedFolder_ = folder;
    publish(scanState_, ScanState::scanning());
    publish(runState_, RunState::idle());
    publish(currentDocument_, std::nullopt);
    publish(lastJSONURL_, std::nullopt);

    runInBackground([this, workflow = workflow_, folder, mode, generation, cancel = scanStop_.get_token()] {
        // Filled by success or by either failure branch; the cancelled branch returns before the
        // post, so the dereference below always finds a value.
        std::optional<ScanState> outcome;
        try {
            outcome = ScanState::ready(workflow.scan(folder, mode, cancel));
        } catch (const CancelledError&) {
            return; // only a superseded scan is cancelled: nothing to show
        } catch (const std::exception& error) {
            outcome = ScanState::failed(describe(error));
        } catch (...) {
            outcome = ScanState::failed(unknownFailure);
        }
        post([this, generation, state = std::move(*outcome)] {
            // A newer scan or a reset has replaced what this scan was for.
            if (generation == scanGeneration_) {
                publish(scanState_, state);
            }
        });
    });
}

std::optional<std::filesystem::path> AppModel::pickFolder(const QString& title) {
    return panels_->pickFolder(title);
}

// Only asks. The job stays in flight until the worker notices the token and its CancelledError
// comes back through finishJob; work that completes before noticing still ends as finished.
void AppModel::cancelJob() {
    if (jobInFlight_) {
        jobStop_.request_stop();
    }
}

// MARK: Jobs

void AppModel::generateBanks() {
    // Buckets too thin for the template are left to the generator, whose message says why.
    const ScanReport* scanned = scanState_.report();
    if (jobInFlight_ || scanned == nullptr || !exportFolder_ || scanned->mode != generationMode_ ||
        !sourceFolder_ || scannedFolder_ != sourceFolder_) {
        return;
    }
    beginUserAction();
    // A copy, because the job outlives this call and the scan state may be replaced in the
    // meantime.
    ScanReport report = *scanState_.report();
    const std::optional<std::filesystem::path> root =
        Workflow::exportRoot(*exportFolder_, report.sourceFolder.filename().string());
    auto [job, cancel] = startJob(root);
    publish(runState_, RunState::running());

    // The draw happens after startJob, so a failure has to go through finishJob; a plain return
    // would leave jobInFlight_ set.
    std::uint64_t seed = 0;
    try {
        seed = Workflow::drawSeed();
    } catch (const std::exception& error) {
        finishJob(job, RunState::failed(describe(error)));
        return;
    }
    runJob(job, std::string(exportCancelledMessage),
           [this, workflow = workflow_, progress = progressPoster(job), report = std::move(report), seed,
            options = metadataOptions_, exportFolder = *exportFolder_, cancel = cancel] {
               GeneratedExport written = workflow.generate(report, seed, exportFolder, options, progress, cancel);
               // Applied only while this is still the current job (see runJob).
               return [this, written = std::move(written)]() mutable {
                   // The document is published before the job is finished, so it is already in
                   // place when the finished state appears. This has to be a copy, since the next
                   // statement moves the document away.
                   publish(currentDocument_, written.document);
                   finishJob(jobGeneration_, RunState::finished(CompletedExport{std::move(written.document),
                                                                                std::move(written.summary),
                                                                                std::string(statusHeadline)}));
               };
           });
}

void AppModel::importJSON() {
    if (jobInFlight_) {
        return;
    }
    beginUserAction();
    const std::optional<std::filesystem::path> jsonFile = pickJSONFile();
    if (!jsonFile) {
        return;
    }
    // Taken before the folder panel can open, so the export uses the options as they stood when
    // the file was chosen.
    const SquidMetadataOptions options = metadataOptions_;
    BankMappingDocument document;
    try {
        document = workflow_.importDocument(*jsonFile);
    } catch (const std::exception& error) {
        publish(runState_, RunState::failed(describe(error)));
        return;
    }
    const std::optional<std::filesystem::path> destination =
        exportFolder_ ? exportFolder_ : pickFolder(exportFolderPanelTitle);
    // Checked a second time because the panels run an event loop, during which another job may
    // have started.
    if (!destination || jobInFlight_) {
        return;
    }
    auto [job, cancel] = startJob(Workflow::exportRoot(*destination, document.naming.exportFolderName()));
    // GENERATE stays off unless the scan on show is of the document's own folder and mode.
    const ScanReport* report = scanState_.report();
    const bool scanMatches = report != nullptr && report->sourceFolder == document.sourceFolder &&
                             report->mode == document.generationMode;
    // With no match the field is empty while sourceFolder_ is set, so the two differ and
    // canGenerate answers false.
    scannedFolder_ = scanMatches ? std::optional(document.sourceFolder) : std::nullopt;
    sourceExportName_ = document.naming.exportFolderName();
    // A scan still running keeps its result: it lands as if it had finished just before.
    publish(exportFolder_, destination);
    publish(sourceFolder_, document.sourceFolder);
    publish(generationMode_, document.generationMode);
    publish(lastJSONURL_, jsonFile);
    // With no document held, exportJSON does nothing until the completion publishes the imported
    // one.
    publish(currentDocument_, std::nullopt);
    publish(runState_, RunState::running());

    runJob(job, std::string(exportCancelledMessage),
           [this, workflow = workflow_, progress = progressPoster(job), document = std::move(document),
            exportFolder = *destination, options, jsonFile = *jsonFile, cancel = cancel] {
               // The stored recipes go out unchanged; nothing is generated again.
               ExportSummary summary =
                   workflow.exportDocument(document, exportFolder, options, progress, cancel, jsonFile);
               return [this, document, summary = std::move(summary), jsonFile]() mutable {
                   publish(currentDocument_, document);
                   finishJob(jobGeneration_, RunState::finished(CompletedExport{std::move(document),
                                                                                std::move(summary),
                                                                                importHeadline(jsonFile)}));
                   publish(lastJSONURL_, jsonFile);
               };
           });
}

// Works in place: the source folder is also the job's root. The result is a plain message, not a
// CompletedExport, so 12 files give "Metadata applied to 12 WAVs".
void AppModel::applyMetadataToExistingBank() {
    if (jobInFlight_ || !isUpdatingExistingBank()) {
        return;
    }
    beginUserAction();
    const std::filesystem::path folder = *sourceFolder_;
    auto [job, cancel] = startJob(folder);
    publish(runState_, RunState::running());

    runJob(job, std::string(metadataCancelledMessage),
           [this, workflow = workflow_, options = metadataOptions_, folder, cancel = cancel] {
               const std::int64_t count = workflow.applyMetadata(options, folder, cancel);
               return [this, count] {
                   finishJob(jobGeneration_, RunState::finishedMessage("Metadata applied to " +
                                                                       std::to_string(count) + " WAVs"));
               };
           });
}

// Runs on the model's thread and does not test jobInFlight_, so a document can be saved while a
// job runs.
void AppModel::exportJSON() {
    if (!currentDocument_) {
        return;
    }
    beginUserAction();
    // A copy: the document must not change under the modal panel's event loop.
    const BankMappingDocument document = *currentDocument_;
    const std::optional<std::filesystem::path> file = saveJSONPanel(document.naming.manifestFileName());
    if (!file) {
        return;
    }
    try {
        workflow_.services().mappingStore.exportDocument(document, *file);
    } catch (const std::exception& error) {
        publish(jsonSaveFailure_, describe(error));
        // A running job's progress would replace it at once; the separate field keeps it shown.
        if (!jobInFlight_) {
            publish(runState_, RunState::failed(describe(error)));
        }
        return;
    }
    // Reached only after a successful write, so a failed or dismissed save leaves the previous
    // file on record.
    publish(lastJSONURL_, file);
}

std::optional<std::filesystem::path> AppModel::pickJSONFile() {
    return panels_->pickJSONFile(importJSONPanelTitle);
}

std::optional<std::filesystem::path> AppModel::saveJSONPanel(const std::string& defaultFileName) {
    return panels_->saveJSONFile(exportJSONPanelTitle, QString::fromStdString(defaultFileName));
}

// Waits for the tasks, not for their results: those are queued calls that still need the model's
// event loop to run. Returns false if the time runs out first.
bool AppModel::waitForBackgroundTasks(int timeoutMs) {
    return pool_.waitForDone(timeoutMs);
}

} // namespace kelpforge
