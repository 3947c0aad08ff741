// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Shared by the model and window tests: scripted dialogs, waits on the event loop, the model's
// states they wait for, recording preparers and file managers, and small sample libraries. The
// gates, thread recorders and recording prober they use come from the core's test support.

#include "KelpforgeApp/Model/AppModel.hpp"
#include "KelpforgeApp/Model/Dialogs.hpp"
#include "KelpforgeCore/Audio/AudioProber.hpp"
#include "KelpforgeCore/Audio/SampleConverter.hpp"
#include "Platform/FileManager.hpp"
#include "TestSupport.hpp"

#include <QCoreApplication>
#include <QString>
#include <QThread>
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Failure messages show Qt strings as text, not as bytes.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace kelpforge::testing {

// Dialogs answering from queues; an empty queue answers like a cancelled dialog (a stop
// question: keep running; a discard question: keep the changes; a foreign-content question: keep
// the items).
class FakeDialogs final : public Dialogs {
public:
    std::deque<std::optional<Path>> folderAnswers;
    std::deque<std::optional<Path>> jsonFileAnswers;
    std::deque<std::optional<Path>> saveAnswers;
    std::deque<bool> stopJobAnswers;
    std::deque<bool> discardChangesAnswers;
    std::deque<bool> replaceForeignAnswers;

    std::vector<QString> folderTitles;
    std::vector<QString> jsonFileTitles;
    std::vector<std::pair<QString, QString>> saveRequests; // title, preset file name
    std::vector<QString> stopJobQuestions;                 // the job descriptions asked about
    // Where each file dialog was asked to start, in the order they were shown.
    std::vector<std::optional<Path>> startFolders;
    std::vector<std::pair<QString, std::int64_t>> discardChangesQuestions; // action, changed banks
    std::vector<QString> replaceForeignQuestions;                          // what was found

    std::optional<Path> pickFolder(const QString& title, const std::optional<Path>& lastChoice) override {
        folderTitles.push_back(title);
        startFolders.push_back(lastChoice);
        return next(folderAnswers);
    }
    std::optional<Path> pickJSONFile(const QString& title, const std::optional<Path>& startFolder) override {
        jsonFileTitles.push_back(title);
        startFolders.push_back(startFolder);
        return next(jsonFileAnswers);
    }
    std::optional<Path> saveJSONFile(const QString& title, const QString& defaultFileName,
                                     const std::optional<Path>& startFolder) override {
        saveRequests.emplace_back(title, defaultFileName);
        startFolders.push_back(startFolder);
        return next(saveAnswers);
    }
    bool confirmStopRunningJob(const QString& jobDescription) override {
        stopJobQuestions.push_back(jobDescription);
        if (stopJobAnswers.empty()) {
            return false;
        }
        const bool stop = stopJobAnswers.front();
        stopJobAnswers.pop_front();
        return stop;
    }

    bool confirmDiscardUnwrittenChanges(const QString& action, std::int64_t changedBanks) override {
        discardChangesQuestions.emplace_back(action, changedBanks);
        if (discardChangesAnswers.empty()) {
            return false;
        }
        const bool discard = discardChangesAnswers.front();
        discardChangesAnswers.pop_front();
        return discard;
    }

    bool confirmReplaceForeignContent(const QString& found) override {
        replaceForeignQuestions.push_back(found);
        if (replaceForeignAnswers.empty()) {
            return false;
        }
        const bool replace = replaceForeignAnswers.front();
        replaceForeignAnswers.pop_front();
        return replace;
    }

    std::size_t dialogsShown() const {
        return folderTitles.size() + jsonFileTitles.size() + saveRequests.size() + stopJobQuestions.size() +
               discardChangesQuestions.size() + replaceForeignQuestions.size();
    }

private:
    static std::optional<Path> next(std::deque<std::optional<Path>>& answers) {
        if (answers.empty()) {
            return std::nullopt;
        }
        auto answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

// Spins the event loop until the condition holds; false when the time runs out.
inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 120000) {
    return QTest::qWaitFor(condition, timeoutMs);
}

// Export JSON…, then the event loop until what its write ends in is published; false when that
// takes too long.
inline bool saveJSON(AppModel& model) {
    model.exportJSON();
    return waitUntil([&model] { return !model.isSavingJSON(); });
}

// Lets every background task of the model return, then applies what they posted.
inline void settle(AppModel& model) {
    model.waitForBackgroundTasks();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

// The event loop's thread, which the tests run on.
inline std::thread::id eventLoopThread() {
    EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
    return std::this_thread::get_id();
}

// A path as the window shows it.
inline QString qs(const Path& path) {
    return qStringFromPath(path);
}

// The last job has an outcome to show: it succeeded, failed or was cancelled.
inline bool jobHasOutcome(const AppModel& model) {
    const auto kind = model.runState().kind();
    return kind != AppModel::RunState::Kind::running && kind != AppModel::RunState::Kind::idle;
}

// No job runs, whether one ended or none began.
inline bool noJobRunning(const AppModel& model) {
    return !model.isJobRunning() && model.runState().kind() != AppModel::RunState::Kind::running;
}

// The scan has a report or a failure to show.
inline bool scanEnded(const AppModel& model) {
    const auto kind = model.scanState().kind();
    return kind == AppModel::ScanState::Kind::ready || kind == AppModel::ScanState::Kind::failed;
}

// No scan runs, whether one ended or none began.
inline bool noScanRunning(const AppModel& model) {
    return model.scanState().kind() != AppModel::ScanState::Kind::scanning;
}

// The real preparer, recording its threads; waits at the gate while `hold` is set.
class RecordingPreparer final : public SamplePreparer {
public:
    explicit RecordingPreparer(std::shared_ptr<const platform::FileManager> fileManager)
        : preparer_(std::move(fileManager)) {}

    mutable ThreadRecorder threads;
    std::atomic<bool> hold = false;
    mutable Gate gate;

    SamplePreparationMode prepare(const SampleCandidate& sample,
                                  const std::filesystem::path& destination) const override {
        threads.record();
        if (hold) {
            gate.pass();
        }
        return preparer_.prepare(sample, destination);
    }
    // Passes the token on, so a cancelled conversion stops between blocks as in the window.
    SamplePreparationMode prepare(const SampleCandidate& sample, const std::filesystem::path& destination,
                                  const CancelToken& cancel) const override {
        threads.record();
        if (hold) {
            gate.pass();
        }
        return preparer_.prepare(sample, destination, cancel);
    }
    SamplePreparationMode prepare(const SampleCandidate& sample, const std::filesystem::path& destination,
                                  const SampleSound& sound, const CancelToken& cancel) const override {
        threads.record();
        if (hold) {
            gate.pass();
        }
        return preparer_.prepare(sample, destination, sound, cancel);
    }

private:
    SampleConverter preparer_;
};

// The default file manager, recording the threads file reads and atomic writes run on.
class RecordingFileManager final : public FaultyFileManager {
public:
    RecordingFileManager() {
        observe([this](const FileCall& call) {
            if (call.operation == FileOperation::readWholeFile ||
                call.operation == FileOperation::openForReading ||
                call.operation == FileOperation::writeAtomically) {
                threads.record();
            }
        });
    }

    ThreadRecorder threads;
};

// A model over the real core; the prober, the preparer and the metadata writer's file
// manager are the recording ones above.
struct ModelHarness {
    std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
    std::shared_ptr<RecordingProber> prober = std::make_shared<RecordingProber>();
    std::shared_ptr<RecordingPreparer> preparer =
        std::make_shared<RecordingPreparer>(platform::FileManager::system());
    std::shared_ptr<RecordingFileManager> metadataFiles = std::make_shared<RecordingFileManager>();
    std::unique_ptr<AppModel> model;

    ModelHarness() {
        auto files = platform::FileManager::system();
        model = std::make_unique<AppModel>(
            Services{files, SampleScanner(prober, AudioCompatibilityEvaluator{}, files), BankGenerator{},
                     BankExporter(files, preparer, BusyChunkWriter(metadataFiles), 1),
                     BankMappingStore(files), BusyChunkWriter(metadataFiles)},
            dialogs);
    }
    ~ModelHarness() {
        // Nothing may stay held, or the model's destructor would wait for ever.
        prober->gate.open();
        preparer->gate.open();
        model.reset();
    }
    ModelHarness(const ModelHarness&) = delete;
    ModelHarness& operator=(const ModelHarness&) = delete;
};

// A small WAV that the device takes unchanged (44100 Hz, 16-bit, mono).
inline void writeSample(const Path& file) {
    AudioFixture fixture;
    fixture.frames = 64;
    writeAudioFile(file, fixture);
}

// Drums: Kick/kick1..n.wav and Percussion/perc1..n.wav.
inline void writeDrumLibrary(const Path& root, int kicks, int percs) {
    for (int i = 1; i <= kicks; ++i) {
        writeSample(root / "Kick" / ("kick" + std::to_string(i) + ".wav"));
    }
    for (int i = 1; i <= percs; ++i) {
        writeSample(root / "Percussion" / ("perc" + std::to_string(i) + ".wav"));
    }
}

// Loops or stabs: loop1..n.wav at the top.
inline void writeLoopLibrary(const Path& root, int count) {
    for (int i = 1; i <= count; ++i) {
        writeSample(root / ("loop" + std::to_string(i) + ".wav"));
    }
}

} // namespace kelpforge::testing
