#include "KelpforgeApp/AppModel.hpp"

#include "KelpforgeApp/Panels.hpp"
#include "Platform/FileManager.hpp"
#include "Platform/SecureRandom.hpp"
#include "Platform/Text.hpp"

#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

namespace kelpforge {

namespace {

std::string lastPathComponent(const std::filesystem::path& path) {
    // Standardised first, so a trailing separator does not hide the name.
    return platform::standardized(path).filename().string();
}

bool isExistingBankFolder(const std::filesystem::path& folder) {
    return platform::text::lowercased(lastPathComponent(folder)) ==
           platform::text::lowercased(AppModel::existingBankFolderName);
}

// A name that stays one folder below the export folder when joined to it.
bool isOrdinaryFolderName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::string describe(const std::exception& error) {
    return error.what();
}

// Non-standard exceptions carry no text of their own; the job must still end.
const std::string unknownFailure = "An unknown error occurred.";

std::uint64_t drawSeed() {
    // Uniform in 1...2^64-1: never 0.
    return platform::SecureRandom::nextBelow(std::numeric_limits<std::uint64_t>::max()) + 1;
}

ExportJob makeJob(const BankMappingDocument& document, const std::filesystem::path& exportFolder,
                  const SquidMetadataOptions& options) {
    ExportJob job;
    job.sourceFolder = document.sourceFolder;
    job.exportFolder = exportFolder;
    job.generationTemplate = document.generationTemplate;
    job.targetBankCount = static_cast<std::int64_t>(document.recipes.size());
    job.seed = document.recipes.empty() ? 0 : document.recipes.front().seed;
    job.naming = document.naming;
    job.metadataOptions = options;
    job.recipes = document.recipes;
    return job;
}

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

AppModel::RunState AppModel::RunState::failed(std::string message) {
    RunState state(Kind::failed);
    state.text_ = std::move(message);
    return state;
}

// MARK: Construction

AppModel::AppModel(SampleScanner scanner, BankGenerator generator, BankExporter exporter,
                   BankMappingStore mappingStore, SquidWAVMetadataWriter metadataWriter,
                   std::shared_ptr<Panels> panels, QObject* parent)
    : QObject(parent), scanner_(std::move(scanner)), generator_(generator), exporter_(std::move(exporter)),
      mappingStore_(std::move(mappingStore)), metadataWriter_(std::move(metadataWriter)),
      panels_(std::move(panels)), fileManager_(platform::FileManager::defaultManager()) {
    // Scans of folders the user has moved on from keep running; they must not hold back the next.
    pool_.setMaxThreadCount(std::max(4, QThread::idealThreadCount()));
}

std::unique_ptr<AppModel> AppModel::makeDefault(std::shared_ptr<Panels> panels, QObject* parent) {
    auto fileManager = platform::FileManager::defaultManager();
    SampleScanner scanner(std::make_shared<AVAudioFileInspector>(), AudioCompatibilityEvaluator{},
                          fileManager);
    BankExporter exporter(fileManager, std::make_shared<AVAudioSamplePreparer>(fileManager),
                          SquidWAVMetadataWriter(fileManager));
    return std::make_unique<AppModel>(std::move(scanner), BankGenerator{}, std::move(exporter),
                                      BankMappingStore(fileManager), SquidWAVMetadataWriter(fileManager),
                                      std::move(panels), parent);
}

AppModel::~AppModel() {
    // Tasks post to this object; once they are done, ~QObject discards what is still queued.
    pool_.waitForDone();
}

template <typename Work> void AppModel::runInBackground(Work&& work) {
    pool_.start(std::forward<Work>(work));
}

template <typename Action> void AppModel::post(Action&& action) {
    // The destructor waits for the pool, so `this` is alive here; events still queued when the
    // model is destroyed are removed with it.
    QMetaObject::invokeMethod(this, std::forward<Action>(action), Qt::QueuedConnection);
}

BankExporter::ProgressCallback AppModel::progressPoster() {
    return [this](const ProgressUpdate& update) {
        post([this, update] { publish(runState_, RunState::running(update)); });
    };
}

// MARK: Direct writes

void AppModel::setExportFolder(std::optional<std::filesystem::path> folder) {
    publish(exportFolder_, std::move(folder));
}

void AppModel::clearSourceFolder() {
    publish(sourceFolder_, std::nullopt);
}

void AppModel::setMetadataOptions(const SquidMetadataOptions& options) {
    publish(metadataOptions_, SquidMetadataOptions(options.bits, options.rate, options.filterType,
                                                   options.cvAssignmentsEnabled, options.cvAssignedChannels));
}

void AppModel::setMetadataBits(std::int64_t bits) {
    auto options = metadataOptions_;
    options.bits = std::clamp<std::int64_t>(bits, 1, 16);
    publish(metadataOptions_, std::move(options));
}

void AppModel::setMetadataRate(SquidPlaybackRate rate) {
    auto options = metadataOptions_;
    options.rate = rate;
    publish(metadataOptions_, std::move(options));
}

void AppModel::setMetadataFilterType(SquidFilterType filterType) {
    auto options = metadataOptions_;
    options.filterType = filterType;
    publish(metadataOptions_, std::move(options));
}

void AppModel::setCVAssignmentsEnabled(bool enabled) {
    auto options = metadataOptions_;
    options.cvAssignmentsEnabled = enabled;
    publish(metadataOptions_, std::move(options));
}

// MARK: Derived values

bool AppModel::isUpdatingExistingBank() const {
    return sourceFolder_ && isExistingBankFolder(*sourceFolder_);
}

bool AppModel::canApplyExistingBankMetadata() const {
    return isUpdatingExistingBank() && !runState_.isRunning() && fileManager_->exists(*sourceFolder_);
}

bool AppModel::canGenerate() const {
    if (isUpdatingExistingBank() || !exportFolder_) {
        return false;
    }
    const ScanReport* report = scanState_.report();
    return report != nullptr && report->mode == generationMode_ &&
           generator_.canGenerate(report->buckets, generationMode_);
}

bool AppModel::canClearSource() const {
    return sourceFolder_.has_value() || currentDocument_.has_value();
}

std::optional<std::filesystem::path> AppModel::expectedExportRoot() const {
    if (isUpdatingExistingBank()) {
        return sourceFolder_;
    }
    if (!exportFolder_) {
        return std::nullopt;
    }
    std::string name;
    if (sourceFolder_) {
        name = lastPathComponent(*sourceFolder_);
    } else if (currentDocument_) {
        name = currentDocument_->naming.sourceFolderName;
    } else {
        return std::nullopt;
    }
    // A document's name could be absolute or climb out; the exporter refuses such a name.
    if (!isOrdinaryFolderName(name)) {
        return std::nullopt;
    }
    return *exportFolder_ / name / std::string(existingBankFolderName);
}

// MARK: Source and mode

void AppModel::setSourceFolder(const std::filesystem::path& folder) {
    publish(sourceFolder_, folder);
    if (isExistingBankFolder(folder)) {
        resetLoadedSourceState();
        return;
    }
    scanSourceFolder();
}

void AppModel::resetLoadedSourceState() {
    ++scanGeneration_;
    publish(scanState_, ScanState::idle());
    publish(runState_, RunState::idle());
    publish(currentDocument_, std::nullopt);
    publish(lastJSONURL_, std::nullopt);
}

void AppModel::setGenerationMode(GenerationMode mode) {
    if (mode == generationMode_) {
        return;
    }
    publish(generationMode_, mode);
    if (isUpdatingExistingBank() || !sourceFolder_) {
        resetLoadedSourceState();
        return;
    }
    scanSourceFolder();
}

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
    publish(metadataOptions_, std::move(options));
}

void AppModel::scanSourceFolder() {
    if (!sourceFolder_) {
        return;
    }
    const std::filesystem::path folder = *sourceFolder_;
    const GenerationMode mode = generationMode_;
    const std::uint64_t generation = ++scanGeneration_;
    publish(scanState_, ScanState::scanning());
    publish(runState_, RunState::idle());
    publish(currentDocument_, std::nullopt);
    publish(lastJSONURL_, std::nullopt);

    runInBackground([this, scanner = scanner_, folder, mode, generation] {
        std::optional<ScanState> outcome;
        try {
            outcome = ScanState::ready(scanner.scan(folder, mode));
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

// MARK: Jobs

void AppModel::finishExport(BankMappingDocument document, ExportSummary summary,
                            std::optional<std::filesystem::path> jsonFile) {
    jobInFlight_ = false;
    publish(currentDocument_, document);
    publish(runState_, RunState::finished(CompletedExport{std::move(document), std::move(summary),
                                                          std::string(statusHeadline)}));
    if (jsonFile) {
        publish(lastJSONURL_, std::move(jsonFile));
    }
}

void AppModel::finishJob(RunState state) {
    jobInFlight_ = false;
    publish(runState_, std::move(state));
}

void AppModel::generateBanks() {
    if (jobInFlight_) {
        return;
    }
    const ScanReport* scanned = scanState_.report();
    if (scanned == nullptr || !exportFolder_ || scanned->mode != generationMode_) {
        return;
    }
    ScanReport report = *scanned;
    // Set before the first `changed()`, so an observer cannot start a second job.
    jobInFlight_ = true;
    publish(runState_, RunState::running());

    std::uint64_t seed = 0;
    try {
        seed = drawSeed();
    } catch (const std::exception& error) {
        finishJob(RunState::failed(describe(error)));
        return;
    }
    const GenerationMode mode = generationMode_;
    const GenerationTemplate generationTemplate = kelpforge::generationTemplate(mode);
    const BankNameScheme naming(report.sourceFolder.filename().string());
    const SquidMetadataOptions options = metadataOptions_;
    const std::filesystem::path exportFolder = *exportFolder_;

    runInBackground([this, generator = generator_, store = mappingStore_, exporter = exporter_,
                     progress = progressPoster(), report = std::move(report), mode, generationTemplate,
                     naming, seed, options, exportFolder] {
        try {
            auto recipes = generator.makeRecipes(report.buckets, mode, generationTemplate, targetBankCount,
                                                 naming, seed);
            auto document =
                store.document(report.sourceFolder, mode, naming, generationTemplate, std::move(recipes));
            const ExportJob job = makeJob(document, exportFolder, options);
            ExportSummary summary = exporter.exportJob(job, progress);
            post([this, document = std::move(document), summary = std::move(summary)] {
                finishExport(document, summary, std::nullopt);
            });
        } catch (const std::exception& error) {
            post([this, message = describe(error)] { finishJob(RunState::failed(message)); });
        } catch (...) {
            post([this] { finishJob(RunState::failed(unknownFailure)); });
        }
    });
}

void AppModel::importJSON() {
    if (jobInFlight_) {
        return;
    }
    const std::optional<std::filesystem::path> jsonFile = pickJSONFile();
    if (!jsonFile) {
        return;
    }
    const SquidMetadataOptions options = metadataOptions_;
    BankMappingDocument document;
    try {
        document = mappingStore_.importDocument(*jsonFile);
    } catch (const std::exception& error) {
        publish(runState_, RunState::failed(describe(error)));
        return;
    }
    const std::optional<std::filesystem::path> destination =
        exportFolder_ ? exportFolder_ : pickFolder(exportFolderPanelTitle);
    if (!destination) {
        return;
    }
    // A scan still running keeps its result: it lands as if it had finished just before.
    jobInFlight_ = true;
    publish(exportFolder_, destination);
    publish(sourceFolder_, document.sourceFolder);
    publish(generationMode_, document.generationMode);
    publish(lastJSONURL_, jsonFile);
    publish(currentDocument_, std::nullopt);
    publish(runState_, RunState::running());

    runInBackground([this, exporter = exporter_, progress = progressPoster(), document = std::move(document),
                     exportFolder = *destination, options, jsonFile = *jsonFile] {
        try {
            // The stored recipes go out unchanged; nothing is generated again.
            ExportSummary summary = exporter.exportJob(makeJob(document, exportFolder, options), progress);
            post([this, document, summary = std::move(summary), jsonFile] {
                finishExport(document, summary, jsonFile);
            });
        } catch (const std::exception& error) {
            post([this, message = describe(error)] { finishJob(RunState::failed(message)); });
        } catch (...) {
            post([this] { finishJob(RunState::failed(unknownFailure)); });
        }
    });
}

void AppModel::applyMetadataToExistingBank() {
    if (jobInFlight_ || !isUpdatingExistingBank()) {
        return;
    }
    const SquidMetadataOptions options = metadataOptions_;
    const std::filesystem::path folder = *sourceFolder_;
    jobInFlight_ = true;
    publish(runState_, RunState::running());

    runInBackground([this, writer = metadataWriter_, options, folder] {
        try {
            const std::int64_t count = writer.applyToWAVsUnder(options, folder);
            post([this, count] {
                finishJob(
                    RunState::finishedMessage("Metadata applied to " + std::to_string(count) + " WAVs"));
            });
        } catch (const std::exception& error) {
            post([this, message = describe(error)] { finishJob(RunState::failed(message)); });
        } catch (...) {
            post([this] { finishJob(RunState::failed(unknownFailure)); });
        }
    });
}

void AppModel::exportJSON() {
    if (!currentDocument_) {
        return;
    }
    // A copy: the document must not change under the modal panel's event loop.
    const BankMappingDocument document = *currentDocument_;
    const std::optional<std::filesystem::path> file = saveJSONPanel(document.naming.manifestFileName());
    if (!file) {
        return;
    }
    try {
        mappingStore_.exportDocument(document, *file);
    } catch (const std::exception& error) {
        publish(runState_, RunState::failed(describe(error)));
        return;
    }
    publish(lastJSONURL_, file);
}

std::optional<std::filesystem::path> AppModel::pickJSONFile() {
    return panels_->pickJSONFile(importJSONPanelTitle);
}

std::optional<std::filesystem::path> AppModel::saveJSONPanel(const std::string& defaultFileName) {
    return panels_->saveJSONFile(exportJSONPanelTitle, QString::fromStdString(defaultFileName));
}

bool AppModel::waitForBackgroundTasks(int timeoutMs) {
    return pool_.waitForDone(timeoutMs);
}

} // namespace kelpforge
