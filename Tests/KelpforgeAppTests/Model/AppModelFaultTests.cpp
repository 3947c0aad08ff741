// SPDX-License-Identifier: GPL-3.0-or-later
// The model's side of file-system faults: a job that meets one ends in RunState failed with the
// core's or the platform's message, leaves the export before as it was, and a later run recovers.
#include "AppTestSupport.hpp"

#include "KelpforgeCore/UserMessages.hpp"

#include "KelpforgeCore/Document/BankMappingStore.hpp"
#include "Platform/FileManager.hpp"

#include <QCoreApplication>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace kelpforge::testing {
namespace {

namespace fs = std::filesystem;
using Kind = AppModel::RunState::Kind;

fs::filesystem_error platformError(const fs::path& path, std::errc code) {
    return fs::filesystem_error("Unable to write the file", path, std::make_error_code(code));
}

class AppModelFaultTests : public ::testing::Test {
protected:
    AppModelFaultTests() {
        // One worker, so the nth write of a job is the same file every time.
        model = std::make_unique<AppModel>(Services::makeDefault(files, 1), dialogs);
        writeLoopLibrary(library, 8);
        model->setGenerationMode(GenerationMode::loops);
        model->setSourceFolder(library);
        EXPECT_TRUE(waitUntil([&] { return model->scanState().kind() == AppModel::ScanState::Kind::ready; }));
        model->setExportFolder(temp / "Out");
    }
    ~AppModelFaultTests() override { model.reset(); }

    // Runs one job to its end, with `fault` in place while it runs.
    void runJob(const std::function<void()>& start, std::optional<FaultyFileManager::Fault> fault = {}) {
        if (fault) {
            files->inject(std::move(*fault));
        }
        start();
        ASSERT_TRUE(waitUntil([&] { return !model->runState().isRunning(); }));
        model->waitForBackgroundTasks();
        files->clearFaults();
    }

    // Throws `error` from the nth call of `operation` whose path `matches`; from each when nth is 0.
    static FaultyFileManager::Fault throwing(FileOperation operation, const fs::filesystem_error& error,
                                             std::int64_t nth = 0,
                                             std::function<bool(const fs::path&)> matches = {}) {
        return {.operation = operation,
                .nth = nth,
                .matches = std::move(matches),
                .first = [error](const FileCall&) { throw error; }};
    }

    std::string message() const {
        const std::string* text = model->runState().message();
        return text ? *text : "<no message>";
    }

    fs::path root() const { return temp / "Out" / "Loops" / "ALM022"; }

    TemporaryFolder temp;
    fs::path library = temp / "Loops";
    std::shared_ptr<FaultyFileManager> files = std::make_shared<FaultyFileManager>();
    std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
    std::unique_ptr<AppModel> model;
};

// The disk fills at the 20th file of a generation: the model says so, naming the sample, and keeps
// the document and the export of the generation before.
TEST_F(AppModelFaultTests, AGenerationWhoseDiskFillsEndsFailedAndKeepsTheEarlierDocumentAndExport) {
    runJob([&] { model->generateBanks(); });
    ASSERT_EQ(model->runState().kind(), Kind::finished) << message();
    const auto earlier = model->currentDocument();
    const auto before = filesBelow(root().parent_path());

    const auto full = platformError(root() / "Bank 2" / "2" / "x.wav", std::errc::no_space_on_device);
    std::vector<AppModel::RunState> states;
    const auto connection = QObject::connect(model.get(), &AppModel::changed, [&] {
        if (states.empty() || !(states.back() == model->runState())) {
            states.push_back(model->runState());
        }
    });
    // Device-ready samples are written with their settings in place: the 20th file fills the disk.
    runJob([&] { model->generateBanks(); },
           throwing(FileOperation::createFile, full, 20,
                    [](const fs::path& path) { return path.extension() == ".wav"; }));
    QObject::disconnect(connection);

    EXPECT_EQ(model->runState().kind(), Kind::failed);
    EXPECT_TRUE(message().starts_with("The sample loop")) << message();
    EXPECT_TRUE(message().ends_with(": the disk is full.")) << message();
    EXPECT_EQ(model->currentDocument(), earlier);
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(states.front(), AppModel::RunState::running());
    ASSERT_NE(states[1].progress(), nullptr);
    EXPECT_EQ(states[1].progress()->completedBanks, 1);
    EXPECT_TRUE(filesBelow(root().parent_path()) == before);
}

// An imported document whose sample is gone ends failed with the copy's own error and no
// document; importing again once the sample is back finishes.
TEST_F(AppModelFaultTests, AnImportWhoseSampleIsGoneEndsFailedAndImportingAgainRecovers) {
    runJob([&] { model->generateBanks(); });
    ASSERT_EQ(model->runState().kind(), Kind::finished) << message();
    const fs::path document = temp / "Loops001.json";
    dialogs->saveAnswers.push_back(document);
    ASSERT_TRUE(saveJSON(*model));
    ASSERT_EQ(model->lastJSONPath(), document);

    const fs::path gone = library / "loop3.wav";
    const auto bytes = readBytes(gone);
    fs::remove(gone);
    dialogs->jsonFileAnswers.push_back(document);
    runJob([&] { model->importJSON(); });
    EXPECT_EQ(model->runState().kind(), Kind::failed);
    EXPECT_EQ(message(), "The sample loop3.wav could not be read: No such file or directory.");
    EXPECT_FALSE(model->currentDocument());
    EXPECT_EQ(model->lastJSONPath(), document);

    writeBytes(gone, bytes);
    dialogs->jsonFileAnswers.push_back(document);
    runJob([&] { model->importJSON(); });
    EXPECT_EQ(model->runState().kind(), Kind::finished) << message();
}

// Import JSON… exports the document at once; one saved inside the ALM022 folder that export would
// replace is refused before anything is written, and stays.
TEST_F(AppModelFaultTests, AnImportOfADocumentKeptInsideTheFolderItWouldReplaceEndsFailedAndKeepsIt) {
    runJob([&] { model->generateBanks(); });
    ASSERT_EQ(model->runState().kind(), Kind::finished) << message();
    const fs::path document = root() / "Loops001.json";
    dialogs->saveAnswers.push_back(document);
    ASSERT_TRUE(saveJSON(*model));
    ASSERT_EQ(model->lastJSONPath(), document);
    const auto before = filesBelow(root().parent_path());

    dialogs->jsonFileAnswers.push_back(document);
    runJob([&] { model->importJSON(); });
    EXPECT_EQ(model->runState(),
              AppModel::RunState::failed("The mapping document Loops001.json is stored inside " +
                                         root().string() +
                                         ", the folder this export replaces; move it out of that folder and "
                                         "export again."));
    EXPECT_TRUE(filesBelow(root().parent_path()) == before);
}

// Saving the document fails: a finished run shows the platform's message instead, the file saved
// there before stays whole, and lastJSONPath keeps naming it.
TEST_F(AppModelFaultTests, AMappingDocumentThatCannotBeSavedTurnsFinishedIntoFailed) {
    runJob([&] { model->generateBanks(); });
    const fs::path document = temp / "Loops001.json";
    dialogs->saveAnswers.push_back(document);
    ASSERT_TRUE(saveJSON(*model));
    const std::string earlier = readText(document);

    runJob([&] { model->generateBanks(); });
    ASSERT_EQ(model->runState().kind(), Kind::finished) << message();
    const auto readOnly = platformError(document, std::errc::read_only_file_system);
    files->inject(throwing(FileOperation::writeAtomically, readOnly));
    dialogs->saveAnswers.push_back(document);
    ASSERT_TRUE(saveJSON(*model));
    files->clearFaults();

    EXPECT_EQ(model->runState(), AppModel::RunState::failed(userMessage(readOnly)));
    EXPECT_EQ(readText(document), earlier);
    EXPECT_EQ(model->lastJSONPath(), document);
}

// Export JSON… writes on the pool while the window goes on: until the file is written nothing says
// it is saved, and a second save is refused without a dialog. A rescan meanwhile keeps the written
// file from being named as the current document's; a failure still shows.
TEST_F(AppModelFaultTests, ExportJSONWritesOffTheWindowsThreadAndRefusesASecondSaveMeanwhile) {
    runJob([&] { model->generateBanks(); });
    ASSERT_EQ(model->runState().kind(), Kind::finished) << message();
    const fs::path document = temp / "Loops001.json";
    std::vector<std::unique_ptr<Gate>> gates;
    std::mutex writersMutex;
    std::vector<std::thread::id> writers;
    files->observe([&](const FileCall& call) {
        if (call.operation == FileOperation::writeAtomically && call.path == document) {
            Gate* gate = nullptr;
            {
                std::lock_guard lock(writersMutex);
                writers.push_back(call.thread);
                gate = gates.at(writers.size() - 1).get();
            }
            gate->pass();
        }
    });
    const auto hold = [&] {
        std::lock_guard lock(writersMutex);
        gates.push_back(std::make_unique<Gate>());
        return gates.back().get();
    };

    Gate* first = hold();
    dialogs->saveAnswers.push_back(document);
    model->exportJSON();
    ASSERT_TRUE(waitUntil([&] { return first->reached(); }));
    EXPECT_TRUE(model->isSavingJSON());
    EXPECT_FALSE(model->lastJSONPath());
    EXPECT_EQ(model->runState().kind(), Kind::finished);
    model->exportJSON();
    EXPECT_EQ(dialogs->saveRequests.size(), 1u);
    first->open();
    ASSERT_TRUE(waitUntil([&] { return !model->isSavingJSON(); }));
    EXPECT_EQ(model->lastJSONPath(), document);
    EXPECT_EQ(readText(document), BankMappingStore::encode(*model->savableDocument()));
    {
        std::lock_guard lock(writersMutex);
        ASSERT_EQ(writers.size(), 1u);
        EXPECT_NE(writers[0], std::this_thread::get_id());
    }

    Gate* second = hold();
    dialogs->saveAnswers.push_back(document);
    model->exportJSON();
    ASSERT_TRUE(waitUntil([&] { return second->reached(); }));
    model->scanSourceFolder();
    EXPECT_FALSE(model->lastJSONPath());
    second->open();
    ASSERT_TRUE(waitUntil([&] { return !model->isSavingJSON(); }));
    EXPECT_FALSE(model->lastJSONPath());
    EXPECT_EQ(readText(document), BankMappingStore::encode(*model->savableDocument()));
    ASSERT_TRUE(waitUntil([&] { return model->scanState().kind() == AppModel::ScanState::Kind::ready; }));

    Gate* third = hold();
    third->open();
    files->inject(
        throwing(FileOperation::writeAtomically, platformError(document, std::errc::no_space_on_device)));
    dialogs->saveAnswers.push_back(document);
    ASSERT_TRUE(saveJSON(*model));
    files->clearFaults();
    ASSERT_TRUE(model->jsonSaveFailure());
    EXPECT_EQ(model->runState(), AppModel::RunState::failed(*model->jsonSaveFailure()));
}

// Export JSON through a link writes the link's file and keeps the link; a pipe is refused and stays.
TEST_F(AppModelFaultTests, ExportJSONWritesThroughALinkAndRefusesAPipe) {
    runJob([&] { model->generateBanks(); });
    ASSERT_EQ(model->runState().kind(), Kind::finished) << message();
    const fs::path link = temp / "current.json";
    fs::create_symlink("Loops001.json", link);
    dialogs->saveAnswers.push_back(link);
    ASSERT_TRUE(saveJSON(*model));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(BankMappingStore().importDocument(temp / "Loops001.json").recipes.size(), 99u);
    EXPECT_EQ(model->lastJSONPath(), link);

    const fs::path pipe = temp / "pipe.json";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    dialogs->saveAnswers.push_back(pipe);
    ASSERT_TRUE(saveJSON(*model));
    EXPECT_EQ(model->runState(), AppModel::RunState::failed("The mapping document cannot be saved as " +
                                                            pipe.string() + ": it is a pipe, not a file."));
    EXPECT_EQ(fs::symlink_status(pipe).type(), fs::file_type::fifo);
    EXPECT_EQ(model->lastJSONPath(), link);
}

// An old export that cannot be replaced, and an export whose WAVs cannot be rewritten: both end
// failed with the reason and leave every file as it was.
TEST_F(AppModelFaultTests, AnExportThatCannotBeReplacedOrRewrittenEndsFailedAndChangesNothing) {
    runJob([&] { model->generateBanks(); });
    ASSERT_EQ(model->runState().kind(), Kind::finished) << message();
    const auto before = filesBelow(root());
    const auto beside = filesBelow(root().parent_path());

    const auto busy = platformError(root(), std::errc::device_or_resource_busy);
    runJob([&] { model->generateBanks(); },
           throwing(FileOperation::exchange, busy, 0,
                    [target = root()](const fs::path& path) { return path == target; }));
    EXPECT_EQ(model->runState(),
              AppModel::RunState::failed("The new export could not be put in place of " + root().string() +
                                         ": " + busy.code().message() + "."));
    EXPECT_TRUE(filesBelow(root().parent_path()) == beside);

    model->setSourceFolder(root());
    ASSERT_TRUE(model->canApplyExistingBankMetadata());
    model->setMetadataBits(4);
    const auto readOnly = platformError(root(), std::errc::read_only_file_system);
    runJob([&] { model->applyMetadataToExistingBank(); }, throwing(FileOperation::createFile, readOnly));
    const auto firstWAV = std::find_if(before.begin(), before.end(),
                                       [](const auto& file) { return file.first.ends_with(".wav"); });
    ASSERT_NE(firstWAV, before.end());
    EXPECT_EQ(model->runState(),
              AppModel::RunState::failed("The device settings could not be written into " + firstWAV->first +
                                         ": " + platform::failureReason(readOnly.code()) + "."));
    EXPECT_TRUE(filesBelow(root()) == before);
}

} // namespace
} // namespace kelpforge::testing
