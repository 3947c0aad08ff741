// SPDX-License-Identifier: GPL-3.0-or-later
// File-system faults injected through a FileManager subclass into real exports (real scanner,
// preparer and metadata writer): which error comes out, and that the export before stays whole.
#include "KelpforgeCore/Audio/AudioProber.hpp"
#include "KelpforgeCore/Audio/SampleConverter.hpp"
#include "KelpforgeCore/Device/BusyChunkWriter.hpp"
#include "KelpforgeCore/Document/BankMappingStore.hpp"
#include "KelpforgeCore/Export/BankExporter.hpp"
#include "KelpforgeCore/Library/SampleScanner.hpp"
#include "KelpforgeCore/Models.hpp"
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
#include <system_error>
#include <vector>

namespace kelpforge {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using platform::FileManager;
using testing::AudioFixture;
using testing::FaultyFileManager;
using testing::FileOperation;
using testing::hasValidBusyChunk;
using testing::readBytes;
using testing::TemporaryFolder;
using testing::treeBelow;
using testing::writeAudioFile;

// Where a file written while staging stands once the export is in place.
std::string underRoot(const fs::path& staged) {
    fs::path relative;
    bool inTree = false;
    for (const fs::path& part : staged) {
        if (inTree) {
            relative /= part;
        }
        inTree = inTree || part.string().starts_with(".ALM022.staging-");
    }
    return relative.string();
}

fs::filesystem_error platformError(const fs::path& path, std::errc code) {
    return fs::filesystem_error("Unable to write the file", path, std::make_error_code(code));
}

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
class FaultInjectionTests : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i <= 10; ++i) {
            const std::string name = "loop " + std::string(i < 10 ? "0" : "") + std::to_string(i);
            if (i == 9) {
                writeAudioFile(library / (name + ".aiff"),
                               AudioFixture{.format = SF_FORMAT_AIFF | SF_FORMAT_PCM_16, .frames = 64});
            } else {
                writeAudioFile(library / (name + ".wav"),
                               AudioFixture{.frames = 64, .frequency = 110.0 * (i + 1)});
            }
        }
        const SampleScanner scanner(std::make_shared<HeaderProber>(), AudioCompatibilityEvaluator{},
                                    FileManager::system());
        samples = scanner.scan(library, GenerationMode::loops).buckets.loop;
        ASSERT_EQ(samples.size(), 11u);
        ASSERT_FALSE(samples[9].compatibility.isCompatibleWav());

        exporterOn(FileManager::system()).exportJob(job(3, DeviceSettings()));
        reference = treeBelow(root());
    }

    // The faulty exports write other settings, so a tree they left would not pass for the reference.
    ExportJob job(std::int64_t banks = 3,
                  DeviceSettings options = DeviceSettings(8, PlaybackRate::rate22, FilterType::lowPass, true,
                                                          {1})) const {
        ExportJob result;
        result.sourceFolder = library;
        result.exportFolder = output;
        result.generationTemplate = generationTemplate(GenerationMode::loops);
        result.targetBankCount = banks;
        result.seed = 1;
        result.naming = BankNameScheme("Kit");
        result.deviceSettings = options;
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
        return BankExporter(files, std::make_shared<SampleConverter>(files), BusyChunkWriter(files));
    }

    fs::path root() const { return output / "Kit" / "ALM022"; }

    // The export before is whole, and nothing of the failed one is left beside it.
    void expectPreviousExportWhole() const {
        EXPECT_EQ(treeBelow(root()), reference);
        EXPECT_EQ(treeBelow(output / "Kit").size(), reference.size() + 1)
            << "something was left beside ALM022";
    }

    TemporaryFolder folder;
    fs::path library = folder / "Kit";
    fs::path output = folder / "Out";
    std::vector<SampleCandidate> samples;
    testing::Tree reference;
};

// A full disk at every kind of write, and other faults where the export builds and puts its tree:
// each fails with one sentence (the disk is full, where it is) and the export before stays whole.
TEST_F(FaultInjectionTests, AFullDiskAnywhereFailsTheExportAndLeavesTheExportBeforeWhole) {
    const std::string full = "the disk is full";
    struct Case {
        FileOperation operation;
        std::string place; // under the root; empty for the first call of the operation
        std::errc error;
        std::string message;
    };
    const std::vector<Case> cases{
        {FileOperation::createFile, "Pool/Bank 02/loop-02.wav", std::errc::no_space_on_device,
         "The sample loop 02.wav could not be written to Pool/Bank 02/loop-02.wav: " + full + "."},
        {FileOperation::writeAt, "Bank 2/2/loop-02.wav", std::errc::no_space_on_device,
         "The sample loop 02.wav could not be written to Bank 2/2/loop-02.wav: " + full + "."},
        {FileOperation::writeAt, "Pool/Bank 02/loop-02.wav", std::errc::no_space_on_device,
         "The sample loop 02.wav could not be written to Pool/Bank 02/loop-02.wav: " + full + "."},
        {FileOperation::writeAt, "Pool/Bank 03/loop-09.wav", std::errc::no_space_on_device,
         "The sample loop 09.aiff could not be written to Pool/Bank 03/loop-09.wav: " + full + "."},
        {FileOperation::writeAt, "Bank 3/8/loop-09.wav", std::errc::no_space_on_device,
         "The sample loop 09.aiff could not be written to Bank 3/8/loop-09.wav: " + full + "."},
        {FileOperation::setPermissions, "Bank 3/8/loop-09.wav", std::errc::no_space_on_device,
         "The sample loop 09.aiff could not be written to Bank 3/8/loop-09.wav: " + full + "."},
        {FileOperation::createFile, "Bank 3/8/loop-09.wav", std::errc::no_space_on_device,
         "The sample loop 09.aiff could not be written to Bank 3/8/loop-09.wav: " + full + "."},
        {FileOperation::writeInPlace, "Bank 2/info.txt", std::errc::no_space_on_device,
         "The export could not write Bank 2/info.txt: " + full + "."},
        {FileOperation::createDirectories, "Bank 2/3", std::errc::no_space_on_device,
         "The export could not create the folder Bank 2/3: " + full + "."},
        {FileOperation::createDirectories, "Bank 2/3", std::errc::permission_denied,
         "The export could not create the folder Bank 2/3: " +
             std::make_error_code(std::errc::permission_denied).message() + "."},
        {FileOperation::createUniqueDirectory, "", std::errc::no_space_on_device,
         "The export could not begin in " + (output / "Kit").string() + ": " + full + "."},
        {FileOperation::syncToDisk, "Pool/Bank 02/loop-02.wav", std::errc::io_error,
         "The new export could not be written to the disk: " +
             std::make_error_code(std::errc::io_error).message() + "."},
        {FileOperation::syncToDisk, "Bank 3/8", std::errc::io_error,
         "The new export could not be written to the disk: " +
             std::make_error_code(std::errc::io_error).message() + "."},
        {FileOperation::exchange, "", std::errc::no_space_on_device,
         "The new export could not be put in place of " + root().string() + ": " + full + "."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(testing::storedName(c.operation)) + " " + c.place);
        const auto files = std::make_shared<FaultyFileManager>();
        files->failWhere(
            c.operation, [&](const fs::path& path) { return c.place.empty() || underRoot(path) == c.place; },
            static_cast<int>(c.error));
        EXPECT_EQ(failureOf([&] { exporterOn(files).exportJob(job()); }), c.message);
        expectPreviousExportWhole();
    }
}

// A conversion that meets a full disk through the file manager's written file: every write to the
// pool file it is made in fails with ENOSPC, and the message names that file.
TEST_F(FaultInjectionTests, AConversionThatMeetsAFullDiskSaysTheDiskIsFull) {
    const auto files = std::make_shared<FaultyFileManager>();
    files->failWhere(
        FileOperation::writeAt,
        [](const fs::path& path) { return underRoot(path) == "Pool/Bank 03/loop-09.wav"; }, ENOSPC);
    EXPECT_EQ(failureOf([&] { exporterOn(files).exportJob(job()); }),
              "The sample loop 09.aiff could not be written to Pool/Bank 03/loop-09.wav: the disk is full.");
    expectPreviousExportWhole();
}

// The old export's tree goes after the new one is in place. When it cannot be removed, the export
// still succeeds, and the next export of that root clears what is left of it.
TEST_F(FaultInjectionTests, AnOldExportThatCannotBeRemovedIsClearedByTheNextExport) {
    const auto files = std::make_shared<FaultyFileManager>();
    files->inject(
        {.operation = FileOperation::remove,
         .error = EBUSY,
         .matches =
             [](const fs::path& path) { return path.filename().string().starts_with(".ALM022.staging-"); },
         .first = [](const testing::FileCall& call) { FileManager().remove(call.path / "Bank 1"); }});
    const ExportSummary summary = exporterOn(files).exportJob(job());
    EXPECT_EQ(summary.banksWritten, 3);
    const auto written = treeBelow(root());
    EXPECT_NE(written, reference);
    EXPECT_GT(treeBelow(output / "Kit").size(), written.size() + 1) << "the old tree was not left";

    exporterOn(FileManager::system()).exportJob(job(3, DeviceSettings()));
    expectPreviousExportWhole();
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
TEST_F(FaultInjectionTests, ASourceGoneOrReplacedAfterTheScanStopsTheExportWithoutBlocking) {
    struct Case {
        std::string name;
        std::size_t sample;
        bool fifo;
        std::size_t finished;
        std::string failing;
        std::string message; // the start of it
    };
    const std::string missing = std::make_error_code(std::errc::no_such_file_or_directory).message();
    const std::vector<Case> cases{
        {"copied sample deleted", 2, false, 4, "Bank 1/3/loop-02.wav",
         "The sample loop 02.wav could not be read: " + missing + "."},
        {"copied sample now a FIFO", 2, true, 4, "Bank 1/3/loop-02.wav",
         "The sample loop 02.wav could not be read: it is not a regular file."},
        {"converted sample deleted", 9, false, 46, "Bank 3/8/loop-09.wav",
         "The sample loop 09.aiff could not be read: " + missing + "."},
        {"converted sample now a FIFO", 9, true, 46, "Bank 3/8/loop-09.wav",
         "The sample loop 09.aiff could not be read: it is not a regular file."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path source = samples[c.sample].source;
        const std::string original = testing::readText(source);
        fs::remove(source);
        if (c.fifo) {
            ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0);
        }

        const auto message =
            exportWithin([&] { exporterOn(FileManager::system()).exportJob(job()); }, source);
        ASSERT_TRUE(message.has_value()) << "the export blocked";
        EXPECT_TRUE(message->starts_with(c.message)) << *message;
        expectPreviousExportWhole();

        fs::remove(source);
        testing::writeBytes(source, original);
    }
}

// A read-only export folder: creating, removing and writing there fail with the platform's
// EROFS, while creating a folder that already exists succeeds, as on a read-only mount.
std::shared_ptr<FaultyFileManager> readOnlyBelow(const fs::path& readOnly) {
    const auto inside = [readOnly](const fs::path& path) {
        const auto relative = path.lexically_relative(readOnly);
        return !relative.empty() && *relative.begin() != "..";
    };
    auto files = std::make_shared<FaultyFileManager>();
    for (const FileOperation operation :
         {FileOperation::remove, FileOperation::copy, FileOperation::writeAtomically,
          FileOperation::writeInPlace, FileOperation::createFile, FileOperation::tryLock,
          FileOperation::createUniqueDirectory}) {
        files->failWhere(operation, inside, EROFS);
    }
    files->failWhere(
        FileOperation::createDirectories,
        [inside](const fs::path& path) { return inside(path) && !FileManager::system()->isDirectory(path); },
        EROFS);
    return files;
}

TEST_F(FaultInjectionTests, AReadOnlyExportFolderChangesNothing) {
    const auto files = readOnlyBelow(output);
    const std::string readOnly = std::make_error_code(std::errc::read_only_file_system).message();

    // With an earlier export in it: nothing can be written beside it, and it stays as it was.
    std::string message = failureOf([&] { exporterOn(files).exportJob(job()); });
    EXPECT_NE(message.find(readOnly), std::string::npos) << message;
    expectPreviousExportWhole();

    // Applying metadata to it fails on the first file and leaves every file as it was.
    const DeviceSettings options(8, PlaybackRate::rate22, FilterType::lowPass, true, {1, 2});
    message = failureOf([&] { BusyChunkWriter(files).applyToWAVsUnder(options, root()); });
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
TEST_F(FaultInjectionTests, AMappingDocumentThatCannotBeSavedLeavesTheEarlierSaveWhole) {
    const fs::path file = folder / "Kit001.json";
    const BankMappingStore store;
    BankMappingDocument earlier = store.document(library, GenerationMode::loops, BankNameScheme("Kit"),
                                                 generationTemplate(GenerationMode::loops), job().recipes);
    store.save(earlier, file);
    const std::string earlierText = testing::readText(file);
    BankMappingDocument later = earlier;
    later.recipes.pop_back();

    for (std::errc code :
         {std::errc::no_space_on_device, std::errc::read_only_file_system, std::errc::permission_denied}) {
        const auto files = std::make_shared<FaultyFileManager>();
        const auto refused = platformError(file, code);
        files->inject({.operation = FileOperation::writeAtomically,
                       .first = [&](const testing::FileCall&) { throw refused; }});
        EXPECT_EQ(failureOf([&] { BankMappingStore(files).save(later, file); }), refused.what());
        EXPECT_EQ(testing::readText(file), earlierText);
        EXPECT_EQ(store.importDocument(file).recipes, earlier.recipes);
        EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 3)
            << "something besides the library, the export and the document was left";
    }
}

} // namespace
} // namespace kelpforge
