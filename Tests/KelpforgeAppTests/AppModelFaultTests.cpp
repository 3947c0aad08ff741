// The model's side of file-system faults: a job that meets one ends in RunState failed with the
// core's or the platform's message, keeps what the rules say, and a later run recovers.
#include "AppTestSupport.hpp"

#include "KelpforgeCore/BankMappingStore.hpp"
#include "KelpforgeCore/UserMessages.hpp"
#include "Platform/FileManager.hpp"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace kelpforge::testing {
namespace {

namespace fs = std::filesystem;
using Kind = AppModel::RunState::Kind;

class AppModelFaultTest : public ::testing::Test {
protected:
    AppModelFaultTest() {
        model = std::make_unique<AppModel>(Services::makeDefault(files), panels);
        writeLoopLibrary(library, 8);
        model->setGenerationMode(GenerationMode::loops);
        model->setSourceFolder(library);
        EXPECT_TRUE(waitUntil([&] { return model->scanState().kind() == AppModel::ScanState::Kind::ready; }));
        model->setExportFolder(temp / "Out");
    }
    ~AppModelFaultTest() override { model.reset(); }

    // Runs one job to its end, with `faults` in place while it runs.
    void runJob(const std::function<void()>& start,
                const std::vector<FaultyFileManager::Fault>& faults = {}) {
        for (const auto& fault : faults) {
            files->inject(fault);
        }
        start();
        ASSERT_TRUE(waitUntil([&] { return !model->runState().isRunning(); }));
        model->waitForBackgroundTasks();
        files->clearFaults();
    }

    std::string message() const {
        const std::string* text = model->runState().message();
        return text ? *text : "<no message>";
    }

    fs::path root() const { return temp / "Out" / "Loops" / "ALM022"; }

    TemporaryFolder temp;
    fs::path library = temp / "Loops";
    std::shared_ptr<FaultyFileManager> files = std::make_shared<FaultyFileManager>();
    std::shared_ptr<FakePanels> panels = std::make_shared<FakePanels>();
    std::unique_ptr<AppModel> model;
};

// The disk fills at the 20th file of a generation: the model shows the platform's message, keeps
// the document of the generation before, and the files finished before the fault stay.
TEST_F(AppModelFaultTest, AGenerationWhoseDiskFillsEndsFailedAndKeepsTheEarlierDocument) {
    runJob([&] { model->generateBanks(); });
    ASSERT_EQ(model->runState().kind(), Kind::finished) << message();
    const auto earlier = model->currentDocument();

    std::vector<AppModel::RunState> states;
    const auto connection = QObject::connect(model.get(), &AppModel::changed, [&] {
        if (states.empty() || !(states.back() == model->runState())) {
            states.push_back(model->runState());
        }
    });
    files->clearCalls();
    runJob([&] { model->generateBanks(); },
           {{.operation = FileOperation::writeAtomically, .error = ENOSPC, .nth = 20}});
    QObject::disconnect(connection);

    const auto writes = files->paths(FileOperation::writeAtomically);
    ASSERT_GE(writes.size(), 20u);
    const auto full = injectedError(FileOperation::writeAtomically, writes[19], ENOSPC);
    EXPECT_EQ(model->runState(), AppModel::RunState::failed(userMessage(full)));
    EXPECT_EQ(model->currentDocument(), earlier);
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(states.front(), AppModel::RunState::running());
    ASSERT_NE(states[1].progress(), nullptr);
    EXPECT_EQ(states[1].progress()->completedBanks, 1);
    int finished = 0;
    int unfinished = 0;
    for (const auto& [path, bytes] : filesBelow(root())) {
        if (path.ends_with(".wav")) {
            (hasValidBusyChunk(bytes) ? finished : unfinished) += 1;
        }
    }
    EXPECT_EQ(finished, 19);
    EXPECT_EQ(unfinished, 1);
}

// An imported document whose sample is gone ends failed with the copy's own error and no
// document; importing again once the sample is back finishes.
TEST_F(AppModelFaultTest, AnImportWhoseSampleIsGoneEndsFailedAndImportingAgainRecovers) {
    runJob([&] { model->generateBanks(); });
    ASSERT_EQ(model->runState().kind(), Kind::finished) << message();
    const fs::path document = temp / "Loops001.json";
    panels->saveAnswers.push_back(document);
    model->exportJSON();
    ASSERT_EQ(model->lastJSONURL(), document);

    const fs::path gone = library / "loop3.wav";
    const auto bytes = readBytes(gone);
    fs::remove(gone);
    panels->jsonFileAnswers.push_back(document);
    runJob([&] { model->importJSON(); });
    EXPECT_EQ(model->runState().kind(), Kind::failed);
    EXPECT_NE(message().find(gone.string()), std::string::npos) << message();
    EXPECT_NE(message().find("it does not exist"), std::string::npos) << message();
    EXPECT_FALSE(model->currentDocument());
    EXPECT_EQ(model->lastJSONURL(), document);

    writeBytes(gone, bytes);
    panels->jsonFileAnswers.push_back(document);
    runJob([&] { model->importJSON(); });
    EXPECT_EQ(model->runState().kind(), Kind::finished) << message();
}

// Saving the document fails: a finished run shows the platform's message instead, the file saved
// there before stays whole, and lastJSONURL keeps naming it.
TEST_F(AppModelFaultTest, AMappingDocumentThatCannotBeSavedTurnsFinishedIntoFailed) {
    runJob([&] { model->generateBanks(); });
    const fs::path document = temp / "Loops001.json";
    panels->saveAnswers.push_back(document);
    model->exportJSON();
    const std::string earlier = readText(document);

    runJob([&] { model->generateBanks(); });
    ASSERT_EQ(model->runState().kind(), Kind::finished) << message();
    const auto readOnly = injectedError(FileOperation::writeAtomically, document, EROFS);
    files->inject({.operation = FileOperation::writeAtomically, .error = EROFS});
    panels->saveAnswers.push_back(document);
    model->exportJSON();
    files->clearFaults();

    EXPECT_EQ(model->runState(), AppModel::RunState::failed(userMessage(readOnly)));
    EXPECT_EQ(readText(document), earlier);
    EXPECT_EQ(model->lastJSONURL(), document);
}

// An old export that cannot be removed, and an export whose WAVs cannot be rewritten: both end
// failed with the platform's message and leave every file as it was.
TEST_F(AppModelFaultTest, AnExportThatCannotBeRemovedOrRewrittenEndsFailedAndChangesNothing) {
    runJob([&] { model->generateBanks(); });
    ASSERT_EQ(model->runState().kind(), Kind::finished) << message();
    const auto before = filesBelow(root());

    const auto busy = injectedError(FileOperation::remove, root(), EBUSY);
    const auto isRoot = [&](const fs::path& path) { return path == root(); };
    runJob([&] { model->generateBanks(); },
           {{.operation = FileOperation::remove, .error = EBUSY, .matches = isRoot}});
    EXPECT_EQ(model->runState(), AppModel::RunState::failed(userMessage(busy)));
    EXPECT_TRUE(filesBelow(root()) == before);

    model->setSourceFolder(root());
    ASSERT_TRUE(model->canApplyExistingBankMetadata());
    model->setMetadataBits(4);
    files->clearCalls();
    runJob([&] { model->applyMetadataToExistingBank(); },
           {{.operation = FileOperation::writeAtomically, .error = EROFS}});
    const auto writes = files->paths(FileOperation::writeAtomically);
    ASSERT_FALSE(writes.empty());
    const auto readOnly = injectedError(FileOperation::writeAtomically, writes.front(), EROFS);
    EXPECT_EQ(model->runState(), AppModel::RunState::failed(userMessage(readOnly)));
    EXPECT_TRUE(filesBelow(root()) == before);
}

} // namespace
} // namespace kelpforge::testing

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
