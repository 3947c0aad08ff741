// SPDX-License-Identifier: GPL-3.0-or-later
// The stages of an export after its banks are written: writing them to the disk, which a cancel
// still stops, and putting them in place, which it no longer does.
#include "KelpforgeCore/Workflow.hpp"

#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace kelpforge::testing {
namespace {

namespace fs = std::filesystem;

std::vector<ExportStage> stagesOf(const std::vector<ProgressUpdate>& updates) {
    std::vector<ExportStage> stages;
    for (const ProgressUpdate& update : updates) {
        stages.push_back(update.stage);
    }
    return stages;
}

// Names beside the root other than the root itself.
std::set<std::string> leftovers(const fs::path& root) {
    std::set<std::string> names = namesIn(root.parent_path());
    names.erase(root.filename().string());
    return names;
}

// Ten loops and one AIFF that is converted, three banks of them; the previous export is written
// with default settings, the new one with others.
class ExportStagesTests : public ::testing::Test {
protected:
    void SetUp() override {
        writeLoopsWithAnAIFF(library);
        const Workflow workflow(Services::makeDefault());
        document = workflow.makeDocument(workflow.scan(library, GenerationMode::loops), 7);
        document.recipes.resize(3);
        workflow.writeBanks(document, folder / "New", newOptions);
        newTree = treeBelow(folder / "New" / "Loops" / "ALM022");
        workflow.writeBanks(document, output, previousOptions);
        previousTree = treeBelow(root());
    }

    Workflow workflowOn(unsigned workers = 1) const {
        return Workflow(Services::makeDefault(files, workers));
    }

    fs::path root() const { return output / "Loops" / "ALM022"; }

    TemporaryFolder folder;
    fs::path library = folder / "Loops";
    fs::path output = folder / "Card";
    std::shared_ptr<FaultyFileManager> files = std::make_shared<FaultyFileManager>();
    BankMappingDocument document;
    DeviceSettings previousOptions;
    DeviceSettings newOptions{8, PlaybackRate::rate22, FilterType::lowPass, true, {2}};
    Tree previousTree;
    Tree newTree;
};

// A cancel while the new tree is written to the disk stops the export at the next file or folder:
// the root keeps the previous export, the new tree is removed (its own stage) and never put in
// place, and no worker begins more than the one sync it was making when the cancel came.
TEST_F(ExportStagesTests, ACancelWhileWritingToDiskLeavesThePreviousExportWholeAndEndsAtOnce) {
    struct Case {
        unsigned workers;
        int cancelAtSync; // the nth sync asks for the stop
    };
    for (const Case c : {Case{1, 1}, Case{1, 40}, Case{4, 3}, Case{4, 60}}) {
        SCOPED_TRACE(std::to_string(c.workers) + " workers, cancelled at sync " +
                     std::to_string(c.cancelAtSync));
        std::stop_source stop;
        std::atomic<int> syncs = 0;
        std::atomic<int> afterStop = 0;
        files->observe([&](const FileCall& call) {
            if (call.operation != FileOperation::syncToDisk) {
                return;
            }
            if (stop.stop_requested()) {
                ++afterStop;
            } else if (++syncs == c.cancelAtSync) {
                stop.request_stop();
            }
        });
        std::vector<ProgressUpdate> updates;
        EXPECT_THROW(workflowOn(c.workers).writeBanks(
                         document, output, newOptions,
                         [&](const ProgressUpdate& update) { updates.push_back(update); }, stop.get_token()),
                     CancelledError);
        files->observe({});

        EXPECT_EQ(treeBelow(root()), previousTree);
        EXPECT_TRUE(leftovers(root()).empty()) << *leftovers(root()).begin();
        EXPECT_LT(afterStop, static_cast<int>(c.workers));
        EXPECT_EQ(stagesOf(updates),
                  (std::vector<ExportStage>{ExportStage::writingBanks, ExportStage::writingBanks,
                                            ExportStage::writingBanks, ExportStage::writingToDisk,
                                            ExportStage::removingCancelled}));
        EXPECT_EQ(updates.back(), (ProgressUpdate{3, 3, "", ExportStage::removingCancelled}));
    }
}

// Once the swap has begun the export finishes as if no cancel had come, whether the cancel comes
// with the stage's update or while the trees are exchanged.
TEST_F(ExportStagesTests, ACancelOnceTheSwapHasBegunNeitherUndoesNorFailsTheExport) {
    for (const bool duringExchange : {false, true}) {
        SCOPED_TRACE(duringExchange ? "during the exchange" : "with the update");
        std::stop_source stop;
        files->observe([&](const FileCall& call) {
            if (duringExchange && call.operation == FileOperation::exchange) {
                stop.request_stop();
            }
        });
        std::vector<ProgressUpdate> updates;
        const ExportSummary summary = workflowOn().writeBanks(
            document, output, newOptions,
            [&](const ProgressUpdate& update) {
                updates.push_back(update);
                if (!duringExchange && update.stage == ExportStage::puttingInPlace) {
                    stop.request_stop();
                }
            },
            stop.get_token());
        files->observe({});

        EXPECT_TRUE(stop.stop_requested());
        EXPECT_EQ(summary.banksWritten, 3);
        EXPECT_EQ(treeBelow(root()), newTree);
        EXPECT_TRUE(leftovers(root()).empty()) << *leftovers(root()).begin();
        EXPECT_EQ(updates.back(), (ProgressUpdate{3, 3, "", ExportStage::puttingInPlace}));

        files->clearCalls();
        workflowOn().writeBanks(document, output, previousOptions);
    }
}

// The sync waits only for what the export wrote: each of its files began its write-back when its
// bank was done, and before the swap every file and folder of the new tree is synced, nothing
// outside it; after the swap, the folder whose entries the swap changed. The file system as a
// whole is never synced, as that waits for every other program's writes.
TEST_F(ExportStagesTests, TheExportSyncsEveryFileAndFolderItWroteAndNothingElse) {
    workflowOn(4).writeBanks(document, output, newOptions);

    const std::vector<FileCall> calls = files->calls();
    const auto exchange = std::find_if(calls.begin(), calls.end(), [](const FileCall& call) {
        return call.operation == FileOperation::exchange;
    });
    ASSERT_NE(exchange, calls.end());
    const fs::path staging = exchange->from;
    const auto firstSync = std::find_if(calls.begin(), calls.end(), [](const FileCall& call) {
        return call.operation == FileOperation::syncToDisk;
    });

    std::set<std::string> startedEarly;
    std::set<std::string> syncedBefore;
    std::vector<fs::path> syncedAfter;
    for (auto call = calls.begin(); call != calls.end(); ++call) {
        const std::string inTree = call->path.lexically_relative(staging).string();
        if (call->operation == FileOperation::startWritingToDisk && call < firstSync) {
            startedEarly.insert(inTree);
        } else if (call->operation == FileOperation::syncToDisk && call < exchange) {
            EXPECT_TRUE(platform::isWithin(call->path, staging)) << call->path;
            syncedBefore.insert(inTree);
        } else if (call->operation == FileOperation::syncToDisk) {
            syncedAfter.push_back(call->path);
        }
        EXPECT_NE(call->operation, FileOperation::syncFilesystem);
    }
    std::set<std::string> written{"."};
    std::set<std::string> writtenFiles;
    for (const auto& [relative, item] : newTree) {
        written.insert(relative);
        if (item.kind == platform::FileKind::regularFile) {
            writtenFiles.insert(relative);
        }
    }
    EXPECT_EQ(syncedBefore, written);
    EXPECT_EQ(startedEarly, writtenFiles);
    EXPECT_EQ(syncedAfter, std::vector<fs::path>{root().parent_path()});
}

// A file that cannot be written to the disk fails the export, the previous one stays, and a
// write-back that could not be started is no failure: the sync writes the file all the same.
TEST_F(ExportStagesTests, OnlyTheSyncOfAFileCanFailTheExport) {
    files->failWhere(FileOperation::startWritingToDisk, {}, EIO);
    workflowOn().writeBanks(document, output, newOptions);
    EXPECT_EQ(treeBelow(root()), newTree);

    files->clearFaults();
    files->failWhere(
        FileOperation::syncToDisk, [](const fs::path& path) { return path.filename() == "info.txt"; }, EIO);
    std::vector<ProgressUpdate> updates;
    try {
        workflowOn().writeBanks(document, output, previousOptions,
                                [&](const ProgressUpdate& update) { updates.push_back(update); });
        FAIL() << "the export succeeded";
    } catch (const Error& error) {
        EXPECT_EQ(error.message(), "The new export could not be written to the disk: " +
                                                std::make_error_code(std::errc::io_error).message() + ".");
    }
    EXPECT_EQ(treeBelow(root()), newTree);
    EXPECT_TRUE(leftovers(root()).empty()) << *leftovers(root()).begin();
    EXPECT_EQ(updates.back().stage, ExportStage::removingCancelled);
}

// Writing edited banks is one swap of the whole export: it reports its stages once each, a cancel
// until that swap leaves the export as it was, and a cancel after it leaves every bank written.
TEST_F(ExportStagesTests, WritingEditedBanksHonoursACancelUntilItsOwnSwap) {
    struct Case {
        std::optional<ExportStage> cancelAt;
        bool finishes;
    };
    for (const Case c : {Case{std::nullopt, true}, Case{ExportStage::writingToDisk, false},
                         Case{ExportStage::puttingInPlace, true}}) {
        SCOPED_TRACE(c.cancelAt ? std::string(displayName(*c.cancelAt)) : "no cancel");
        std::stop_source stop;
        std::vector<ProgressUpdate> updates;
        const auto rewrite = [&] {
            return workflowOn().rewriteBanks(
                document, {2, 3}, output, newOptions,
                [&](const ProgressUpdate& update) {
                    updates.push_back(update);
                    if (update.stage == c.cancelAt) {
                        stop.request_stop();
                    }
                },
                stop.get_token());
        };
        Tree expected = previousTree;
        files->clearCalls();
        if (c.finishes) {
            EXPECT_EQ(rewrite().rootFolder, root());
            for (const auto& [relative, item] : newTree) {
                if (!relative.starts_with("Bank 1") && !relative.starts_with("Pool/Bank 01") &&
                    relative != "Pool") {
                    expected[relative] = item;
                }
            }
            // The new tree reaches the disk whole, before it is exchanged for the export, and the
            // exchange after it; nothing is synced in the export being replaced.
            const std::vector<FileCall> exchanges = files->calls(FileOperation::exchange);
            ASSERT_EQ(exchanges.size(), 1u);
            const fs::path staging = exchanges.front().from;
            std::set<std::string> synced;
            for (const fs::path& path : files->paths(FileOperation::syncToDisk)) {
                EXPECT_FALSE(platform::isWithin(path, root())) << path;
                if (platform::isWithin(path, staging)) {
                    synced.insert(path.lexically_relative(staging).string());
                }
            }
            std::set<std::string> everything{"."};
            for (const auto& [relative, item] : expected) {
                everything.insert(relative);
            }
            EXPECT_EQ(synced, everything);
            EXPECT_EQ(files->paths(FileOperation::syncToDisk).back(), root().parent_path());
        } else {
            EXPECT_THROW(rewrite(), CancelledError);
        }
        EXPECT_EQ(treeBelow(root()), expected);
        EXPECT_TRUE(leftovers(root()).empty()) << *leftovers(root()).begin();
        // Only the two banks edited are written.
        std::vector<ExportStage> stages{ExportStage::writingBanks, ExportStage::writingBanks,
                                        ExportStage::writingToDisk};
        stages.push_back(c.finishes ? ExportStage::puttingInPlace : ExportStage::removingCancelled);
        EXPECT_EQ(stagesOf(updates), stages);
        EXPECT_TRUE(files->calls(FileOperation::syncFilesystem).empty());

        workflowOn().writeBanks(document, output, previousOptions);
    }
}

} // namespace
} // namespace kelpforge::testing
