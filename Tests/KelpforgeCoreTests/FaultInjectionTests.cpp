// File-system faults injected through a file manager into real exports (real scanner,
// preparer and metadata writer): which error comes out, and exactly what is left on disk.
#include "KelpforgeCore/AudioSupport.hpp"
#include "KelpforgeCore/BankExporter.hpp"
#include "KelpforgeCore/BankMappingStore.hpp"
#include "KelpforgeCore/Models.hpp"
#include "KelpforgeCore/SampleScanner.hpp"
#include "KelpforgeCore/SquidMetadata.hpp"
#include "Platform/FileManager.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelpforge {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using platform::FileManager;
using testing::AudioSpec;
using testing::FaultyFileManager;
using testing::FileCall;
using testing::FileOperation;
using testing::hasValidBusyChunk;
using testing::injectedError;
using testing::readBytes;
using testing::TemporaryFolder;
using testing::treeBelow;
using testing::writeAudioFile;

// The error an operation ends with, as the user would read it; empty when it succeeded.
std::string failureOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}

// A library of ten WAVs the device takes as they are and one AIFF that must be converted, scanned
// for real; bank b holds the samples b-1 to b+6, so the AIFF ("loop 09") is channel 8 of bank 3.
class FaultInjectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i <= 10; ++i) {
            const std::string name = "loop " + std::string(i < 10 ? "0" : "") + std::to_string(i);
            if (i == 9) {
                writeAudioFile(library / (name + ".aiff"),
                               AudioSpec{.format = SF_FORMAT_AIFF | SF_FORMAT_PCM_16, .frames = 64});
            } else {
                writeAudioFile(library / (name + ".wav"),
                               AudioSpec{.frames = 64, .frequency = 110.0 * (i + 1)});
            }
        }
        const SampleScanner scanner(std::make_shared<AVAudioFileInspector>(), AudioCompatibilityEvaluator{},
                                    FileManager::defaultManager());
        samples = scanner.scan(library, GenerationMode::loops).buckets.loop;
        ASSERT_EQ(samples.size(), 11u);
        ASSERT_FALSE(samples[9].compatibility.isCompatibleWav());

        // A clean export, recording the order in which it finishes its files.
        const auto recorder = std::make_shared<FaultyFileManager>();
        exporterOn(recorder).exportJob(job());
        for (const fs::path& path : recorder->paths(FileOperation::writeAtomically)) {
            finishedInOrder.push_back(path.lexically_relative(root()).string());
        }
        reference = treeBelow(root());
        ASSERT_EQ(finishedInOrder.size(), 48u);
    }

    ExportJob job(std::int64_t banks = 3) const {
        ExportJob result;
        result.sourceFolder = library;
        result.exportFolder = output;
        result.generationTemplate = generationTemplate(GenerationMode::loops);
        result.targetBankCount = banks;
        result.seed = 1;
        result.naming = BankNameScheme("Kit");
        for (std::int64_t bank = 1; bank <= banks; ++bank) {
            BankRecipe recipe{bank, result.naming.bankName(bank), {}, 1, false};
            for (std::int64_t channel = 1; channel <= 8; ++channel) {
                recipe.channels.emplace(
                    channel, samples[static_cast<std::size_t>(bank + channel - 2) % samples.size()]);
            }
            result.recipes.push_back(recipe);
        }
        return result;
    }

    static BankExporter exporterOn(std::shared_ptr<const FileManager> files) {
        return BankExporter(files, std::make_shared<AVAudioSamplePreparer>(files),
                            SquidWAVMetadataWriter(files));
    }

    fs::path root() const { return output / "Kit" / "ALM022"; }

    // What a clean export has once its first `finished` files are done: those files exactly as
    // the clean export wrote them, the info files and folders of the banks begun, nothing else.
    // `failing` (relative), when given, is the file the export was working on.
    void expectFinishedPrefix(std::size_t finished, const std::optional<std::string>& failing,
                              const std::optional<Bytes>& failingContent) const {
        const auto found = treeBelow(root());
        std::set<std::string> expectedFiles(finishedInOrder.begin(),
                                            finishedInOrder.begin() + static_cast<std::ptrdiff_t>(finished));
        for (const auto& [path, item] : found) {
            if (item.kind == platform::FileKind::directory) {
                continue;
            }
            if (failing && path == *failing) {
                ASSERT_TRUE(failingContent.has_value()) << path << " should not exist";
                EXPECT_EQ(item.bytes, *failingContent) << path;
            } else if (path.ends_with("info.txt")) {
                EXPECT_EQ(item, reference.at(path)) << path;
            } else {
                EXPECT_TRUE(expectedFiles.erase(path) == 1) << path << " was not finished before the fault";
                EXPECT_EQ(item, reference.at(path)) << path;
                EXPECT_TRUE(hasValidBusyChunk(readBytes(root() / path))) << path;
            }
        }
        EXPECT_TRUE(expectedFiles.empty()) << expectedFiles.size() << " finished files are missing";
        if (failing && failingContent) {
            EXPECT_TRUE(found.contains(*failing)) << *failing << " is missing";
        }
        for (const auto& [path, item] : found) {
            EXPECT_EQ(path.find(".tmp-"), std::string::npos) << "temporary file left: " << path;
        }
    }

    TemporaryFolder folder;
    fs::path library = folder / "Kit";
    fs::path output = folder / "Out";
    std::vector<SampleCandidate> samples;
    std::vector<std::string> finishedInOrder;
    testing::Tree reference;
};

// A full disk at the 20th file: the 19 before it stay as written. The metadata rewrite is atomic,
// so the file it failed on keeps its prepared content whole; a copy is not, so the bytes it got
// before the disk filled stay, since an export removes nothing it wrote.
TEST_F(FaultInjectionTest, AFullDiskStopsTheExportAtTheFailingFileAndKeepsEverythingBefore) {
    const std::string failing = "Pool/Bank 02/loop-02.wav"; // finishedInOrder[19]
    ASSERT_EQ(finishedInOrder[19], failing);
    const Bytes source = readBytes(library / "loop 02.wav");
    struct Case {
        FileOperation operation;
        Bytes failingContent;
    };
    for (const Case& c :
         {Case{FileOperation::writeAtomically, source},
          Case{FileOperation::copy,
               Bytes(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(source.size() / 2))}}) {
        SCOPED_TRACE(rawValue(c.operation));
        const auto files = std::make_shared<FaultyFileManager>();
        const auto full = injectedError(c.operation, root() / failing, ENOSPC);
        const auto fillingUp = [&](const FileCall& call) {
            ASSERT_EQ(call.path, root() / failing);
            if (call.operation == FileOperation::copy) {
                const Bytes bytes = readBytes(call.from);
                testing::writeBytes(
                    call.path,
                    Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2)));
            }
        };
        files->inject({.operation = c.operation, .error = ENOSPC, .nth = 20, .first = fillingUp});
        std::vector<ProgressUpdate> progress;
        try {
            exporterOn(files).exportJob(job(),
                                        [&](const ProgressUpdate& update) { progress.push_back(update); });
            ADD_FAILURE() << "the export succeeded";
        } catch (const fs::filesystem_error& error) {
            EXPECT_EQ(error.code(), full.code());
            EXPECT_STREQ(error.what(), full.what());
        }
        EXPECT_EQ(progress, (std::vector<ProgressUpdate>{{1, 3, "Kit001"}}));
        expectFinishedPrefix(19, failing, c.failingContent);
    }
}

TEST_F(FaultInjectionTest, AFolderThatCannotBeCreatedStopsTheExportAfterTheFilesBeforeIt) {
    const auto files = std::make_shared<FaultyFileManager>();
    const auto refused = injectedError(FileOperation::createDirectories, root() / "Bank 2" / "3", EACCES);
    files->failWhere(
        FileOperation::createDirectories,
        [&](const fs::path& path) { return path == root() / "Bank 2" / "3"; }, EACCES);
    EXPECT_EQ(failureOf([&] { exporterOn(files).exportJob(job()); }), refused.what());
    expectFinishedPrefix(20, std::nullopt, std::nullopt);
    EXPECT_FALSE(fs::exists(root() / "Bank 2" / "3"));
}

// The old export root goes before anything new is written. When it cannot be removed (wholly or
// part of it), the export stops there, and exporting again once the cause is gone gives the full export.
TEST_F(FaultInjectionTest, AnOldExportThatCannotBeRemovedStopsTheExportAndExportingAgainRecovers) {
    for (bool partly : {false, true}) {
        SCOPED_TRACE(partly ? "part of it removed" : "nothing removed");
        const auto files = std::make_shared<FaultyFileManager>();
        const auto busy = injectedError(FileOperation::remove, root(), EBUSY);
        const auto removingPart = [&](const FileCall&) {
            if (partly) {
                FileManager().remove(root() / "Bank 1");
            }
        };
        files->inject({.operation = FileOperation::remove,
                       .error = EBUSY,
                       .matches = [&](const fs::path& path) { return path == root(); },
                       .first = removingPart});
        EXPECT_EQ(failureOf([&] { exporterOn(files).exportJob(job()); }), busy.what());
        auto expected = reference;
        if (partly) {
            std::erase_if(expected, [](const auto& item) { return item.first.starts_with("Bank 1"); });
        }
        EXPECT_EQ(treeBelow(root()), expected);

        exporterOn(FileManager::defaultManager()).exportJob(job());
        EXPECT_EQ(treeBelow(root()), reference);
    }
}

// Runs an export on a thread of its own, so one stuck on a FIFO fails instead of hanging;
// on time-out the FIFO is opened for writing, which frees a reader blocked on it.
std::optional<std::string> exportWithin(const std::function<void()>& work, const fs::path& fifo) {
    auto future = std::async(std::launch::async, [work] { return failureOf(work); });
    if (future.wait_for(std::chrono::seconds(60)) == std::future_status::ready) {
        return future.get();
    }
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
    }
    future.wait();
    return std::nullopt;
}

// A sample deleted, or replaced by a FIFO, between the scan and the export: the export ends with
// the copy's own error or the preparer's message, without blocking; what came before stays.
TEST_F(FaultInjectionTest, ASourceGoneOrReplacedAfterTheScanStopsTheExportWithoutBlocking) {
    struct Case {
        std::string name;
        std::size_t sample;
        bool fifo;
        std::size_t finished;
        std::string failing;
        std::string message; // the start of it
    };
    const std::vector<Case> cases{
        {"copied sample deleted", 2, false, 4, "Bank 1/3/loop-02.wav", ""},
        {"copied sample now a FIFO", 2, true, 4, "Bank 1/3/loop-02.wav", ""},
        {"converted sample deleted", 9, false, 46, "Bank 3/8/loop-09.wav",
         "Unable to open source audio file loop 09.aiff. (error "},
        {"converted sample now a FIFO", 9, true, 46, "Bank 3/8/loop-09.wav",
         "Unable to open source audio file loop 09.aiff. (error "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path source = samples[c.sample].sourceURL;
        const std::string original = testing::readText(source);
        fs::remove(source);
        if (c.fifo) {
            ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0);
        }

        const auto message =
            exportWithin([&] { exporterOn(FileManager::defaultManager()).exportJob(job()); }, source);
        ASSERT_TRUE(message.has_value()) << "the export blocked";
        if (c.message.empty()) {
            // The copy's own error: the source is missing, or is not a file it can copy.
            EXPECT_NE(message->find(source.string()), std::string::npos) << *message;
        } else {
            EXPECT_TRUE(message->starts_with(c.message)) << *message;
        }
        expectFinishedPrefix(c.finished, c.failing, std::nullopt);

        fs::remove(source);
        testing::writeBytes(source, original);
    }
}

// A read-only export folder: creating, removing and writing there fail with the platform's
// EROFS, while creating a folder that already exists succeeds, as on a read-only mount.
std::shared_ptr<FaultyFileManager> readOnlyBelow(const fs::path& readOnly) {
    const auto below = [readOnly](const fs::path& path) {
        const auto relative = path.lexically_relative(readOnly);
        return !relative.empty() && *relative.begin() != "..";
    };
    const auto files = std::make_shared<FaultyFileManager>();
    for (const FileOperation operation : {FileOperation::remove, FileOperation::copy,
                                          FileOperation::writeAtomically, FileOperation::writeInPlace}) {
        files->failWhere(operation, below, EROFS);
    }
    files->failWhere(
        FileOperation::createDirectories,
        [below](const fs::path& path) { return below(path) && !FileManager().isDirectory(path); }, EROFS);
    return files;
}

TEST_F(FaultInjectionTest, AReadOnlyExportFolderChangesNothing) {
    const auto files = readOnlyBelow(output);
    const std::string readOnly = std::make_error_code(std::errc::read_only_file_system).message();

    // With an earlier export in it: the old root cannot go, and stays as it was.
    std::string message = failureOf([&] { exporterOn(files).exportJob(job()); });
    EXPECT_NE(message.find(readOnly), std::string::npos) << message;
    EXPECT_EQ(treeBelow(root()), reference);

    // Applying metadata to it fails on the first file and leaves every file as it was.
    const SquidMetadataOptions options(8, SquidPlaybackRate::rate22, SquidFilterType::lowPass, true, {1, 2});
    message = failureOf([&] { SquidWAVMetadataWriter(files).applyToWAVsUnder(options, root()); });
    EXPECT_NE(message.find(readOnly), std::string::npos) << message;
    EXPECT_EQ(treeBelow(root()), reference);

    // Empty: nothing can be created.
    fs::remove_all(output);
    fs::create_directories(output);
    message = failureOf([&] { exporterOn(files).exportJob(job()); });
    EXPECT_NE(message.find(readOnly), std::string::npos) << message;
    EXPECT_TRUE(fs::is_empty(output));
}

// A mapping document that cannot be saved leaves the one saved before whole and readable.
TEST_F(FaultInjectionTest, AMappingDocumentThatCannotBeSavedLeavesTheEarlierSaveWhole) {
    const fs::path file = folder / "Kit001.json";
    const BankMappingStore store;
    BankMappingDocument earlier = store.document(library, GenerationMode::loops, BankNameScheme("Kit"),
                                                 generationTemplate(GenerationMode::loops), job().recipes);
    store.exportDocument(earlier, file);
    const std::string earlierText = testing::readText(file);
    BankMappingDocument later = earlier;
    later.recipes.pop_back();

    for (const int code : {ENOSPC, EROFS, EACCES}) {
        const auto files = std::make_shared<FaultyFileManager>();
        const auto refused = injectedError(FileOperation::writeAtomically, file, code);
        files->inject({.operation = FileOperation::writeAtomically, .error = code});
        EXPECT_EQ(failureOf([&] { BankMappingStore(files).exportDocument(later, file); }), refused.what());
        EXPECT_EQ(testing::readText(file), earlierText);
        EXPECT_EQ(store.importDocument(file).recipes, earlier.recipes);
        EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 3)
            << "something besides the library, the export and the document was left";
    }
}

} // namespace
} // namespace kelpforge
