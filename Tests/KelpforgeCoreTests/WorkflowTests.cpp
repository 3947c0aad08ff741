// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Workflow.hpp"

#include "KelpforgeCore/Banks/BankEditing.hpp"
#include "KelpforgeCore/Device/BusyChunkWriter.hpp"
#include "Platform/FileManager.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace kelpforge::testing {
namespace {

namespace fs = std::filesystem;

// Drives the workflow from scan to export in temporary folders and reads the result back from the
// disk. The usual path is a scan, a document made from the report with a seed, a write of its
// banks, and a comparison of the tree under the export root by bytes, or by inode and write time
// where rewriting matters. Tests that need a failure, a card's naming rules or the order of calls
// build the services on a FaultyFileManager instead of these defaults. Stops come through a stop
// source, set beforehand, from the progress callback or from a second thread.
Workflow defaultWorkflow() {
    return Workflow(Services::makeDefault());
}

// Names run from loop1.wav to loop<count>.wav. The default fixture is 44.1 kHz mono 16-bit, so a
// test that wants a conversion has to pass or add another format.
void writeLoops(const Path& folder, int count, const AudioFixture& fixture = {}) {
    for (int i = 1; i <= count; ++i) {
        writeAudioFile(folder / ("loop" + std::to_string(i) + ".wav"), fixture);
    }
}

TEST(WorkflowTests, ChannelNumbersReadAlikeInFolderNamesAndMappingDocuments) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> number;
    };
    // At most one sign is read, leading zeros are allowed, and the whole text must be digits after
    // it. Both ends of the 64-bit range are read exactly; one past the upper end gives nothing
    // rather than a wrapped or clamped value.
    const std::vector<Case> cases{
        {"3", 3},
        {"+3", 3},
        {"03", 3},
        {"-3", -3},
        {"+-3", {}},
        {"-+3", {}},
        {"", {}},
        {"+", {}},
        {"3a", {}},
        {" 3", {}},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", {}},
    };
    for (const auto& [text, number] : cases) {
        EXPECT_EQ(signedDecimalInteger(text), number) << text;
        // The folder rule keeps 1...8 of the same reading.
        const auto folder =
            BusyChunkWriter::channelNumber(Path("/x") / (text.empty() ? "_" : text) / "a.wav");
        // "03" gives channel 3 in both readings, while "-3" and the 64-bit limits are valid
        // numbers but no channels, so the folder rule answers nothing for them.
        EXPECT_EQ(folder, number && *number >= 1 && *number <= 8 ? number : std::nullopt) << text;
    }
}

TEST(WorkflowTests, ExportRootsStayOneOrdinaryFolderBelowTheExportFolder) {
    const Path out("/music/Out");
    EXPECT_EQ(Workflow::exportRoot(out, "Kit"), out / "Kit" / "ALM022");
    EXPECT_EQ(Workflow::exportRoot(out, "My Kit.v2"), out / "My Kit.v2" / "ALM022");
    // Each of these would leave the export folder, add a level to it or cut the name short. The
    // explicit length 3 keeps the zero byte inside the last name; a plain literal would end before
    // it.
    for (const std::string& name :
         std::vector<std::string>{"", ".", "..", "a/b", "/etc", std::string("a\0b", 3)}) {
        EXPECT_EQ(Workflow::exportRoot(out, name), std::nullopt) << name;
    }
    // The folder name is matched as a whole, whatever its case and with or without a trailing
    // slash, so a longer name that starts alike does not count.
    EXPECT_TRUE(Workflow::isExistingBankFolder("/x/alm022/"));
    EXPECT_TRUE(Workflow::isExistingBankFolder("/x/Alm022"));
    EXPECT_FALSE(Workflow::isExistingBankFolder("/x/ALM0221"));
}

TEST(WorkflowTests, ASourceReachedThroughALinkExportsUnderTheFolderItLinksTo) {
    TemporaryFolder folder;
    writeLoops(folder / "Target", 8);
    fs::create_directory_symlink(folder / "Target", folder / "Link");
    // The name comes from the link's target, so one library gives one export folder whichever way
    // it is reached.
    EXPECT_EQ(Workflow::exportNameOfSource(folder / "Link"), "Target");

    const Workflow workflow = defaultWorkflow();
    const ScanReport report = workflow.scan(folder / "Link", GenerationMode::loops);
    const BankMappingDocument document = workflow.makeDocument(report, 5);
    EXPECT_EQ(document.naming.sourceFolderName, "Target");
    // Eight loops are enough for a full set of banks; the document's size comes from the fixed
    // bank count and not from the number of samples.
    EXPECT_EQ(document.recipes.size(), static_cast<std::size_t>(Workflow::targetBankCount));
    const ExportSummary summary = workflow.writeBanks(document, folder / "Out", DeviceSettings());
    EXPECT_EQ(summary.rootFolder, *Workflow::exportRoot(folder / "Out", "Target"));
}

TEST(WorkflowTests, TheSourceNamedFolderIsOneAFATCardCanHoldAndSafeNamesStayAsTheyAre) {
    struct Case {
        std::string source;
        std::string folder;
    };
    // Each forbidden or control character becomes "-", then dots and spaces at the end are
    // dropped, and a name with nothing left becomes "Samples". A reserved device name gets its "-"
    // before the first dot, since the reservation covers any extension: "LPT1.tar.gz" gives
    // "LPT1-.tar.gz". "prn?" needs only the replacement, as "prn-" is no longer reserved. Longer
    // words and numbers outside the reserved ones, such as "Console" and "COM10", stay.
    const std::vector<Case> cases{
        // Safe already: kept byte for byte.
        {"Kit", "Kit"},
        {"My Kit.v2", "My Kit.v2"},
        {" Drum Samples", " Drum Samples"},
        {".hidden kit", ".hidden kit"},
        {"Tröpfchen 鼓 🥁", "Tröpfchen 鼓 🥁"},
        {"Console", "Console"},
        {"COM10", "COM10"},
        {"LPT0", "LPT0"},
        {"Auxiliary.kit", "Auxiliary.kit"},
        {"Kit-", "Kit-"},
        // What FAT forbids, drops or reserves.
        {"Kit: Vol? 1*", "Kit- Vol- 1-"},
        {"a\"b<c>d\\e|f", "a-b-c-d-e-f"},
        {"tab\there\nline\x7f", "tab-here-line\x7f"},
        {"Vol. 2.", "Vol. 2"},
        {"Kit . . ", "Kit"},
        {"...", "Samples"},
        {"   ", "Samples"},
        {"CON", "CON-"},
        {"aux", "aux-"},
        {"Nul.kit", "Nul-.kit"},
        {"com7", "com7-"},
        {"LPT1.tar.gz", "LPT1-.tar.gz"},
        {"prn?", "prn-"},
    };
    const Path out("/music/Out");
    for (const auto& [source, folder] : cases) {
        EXPECT_EQ(BankExporter::cardFolderName(source), folder) << source;
        // The export root must use the same cleaned name, or the folder reported to the user would
        // differ from the one written.
        EXPECT_EQ(Workflow::exportRoot(out, source), out / folder / "ALM022") << source;
    }
}

// On a card that refuses what FAT refuses, a library named with such characters exports; the
// document keeps the library's own name.
TEST(WorkflowTests, ALibraryNamedWithCharactersFATForbidsExportsToACard) {
    TemporaryFolder folder;
    const std::string name = "Kit: Vol? 1*";
    writeLoops(folder / name, 8);
    const auto card = std::make_shared<FaultyFileManager>();
    // Only the part of a path below the card is judged. The library's own folder carries the
    // forbidden characters too, but it lies outside the card, its relative path begins with "..",
    // and it must stay readable. The predicate runs under the manager's lock, so it works on the
    // path's text alone.
    const auto fatRefuses = [card = folder / "Card"](const Path& path) {
        const auto relative = path.lexically_relative(card);
        if (relative.empty() || *relative.begin() == "..") {
            return false;
        }
        // One bad component refuses the whole path, wherever it stands: a forbidden character
        // anywhere in it, or a dot or space at its end.
        for (const auto& part : relative) {
            const std::string text = part.string();
            if (text.find_first_of("\"*:<>?\\|") != std::string::npos || text.ends_with('.') ||
                text.ends_with(' ')) {
                return true;
            }
        }
        return false;
    };
    // These are the operations that bring a new name onto the card; reads are left alone. EINVAL
    // is what Linux answers for a name that FAT cannot store.
    for (const FileOperation operation :
         {FileOperation::createDirectories, FileOperation::createUniqueDirectory, FileOperation::createFile,
          FileOperation::writeAtomically, FileOperation::copy, FileOperation::rename,
          FileOperation::tryLock}) {
        card->failWhere(operation, fatRefuses, EINVAL);
    }
    const Workflow workflow(Services::makeDefault(card));
    BankMappingDocument document =
        workflow.makeDocument(workflow.scan(folder / name, GenerationMode::loops), 4);
    // Two banks are enough to show that the names are accepted, and they keep the export short.
    // Each bank gives 16 WAVs and one other file, so 34 files are expected below.
    document.recipes.resize(2);
    const ExportSummary summary = workflow.writeBanks(document, folder / "Card", DeviceSettings());

    EXPECT_EQ(document.naming.sourceFolderName, name);
    EXPECT_EQ(summary.rootFolder, folder / "Card" / "Kit- Vol- 1-" / "ALM022");
    EXPECT_EQ(filesBelow(summary.rootFolder).size(), 2u * 17u);
}

TEST(WorkflowTests, AJobTakesItsSeedAndCountFromTheRecipesAndTheGivenSettings) {
    BankMappingDocument document;
    document.recipes.resize(3);
    for (auto& recipe : document.recipes) {
        // Each recipe carries the same seed, as in a document made in one go, so the job's seed
        // does not depend on which recipe it is read from.
        recipe.seed = 42;
    }
    const DeviceSettings options(8, PlaybackRate::rate22, FilterType::bandPass, true, {2});
    const ExportJob job = Workflow::makeExportJob(document, "/out", options);
    EXPECT_EQ(job.seed, 42u);
    EXPECT_EQ(job.targetBankCount, 3);
    EXPECT_EQ(job.deviceSettings, options);
    EXPECT_EQ(job.exportFolder, Path("/out"));

    // Without recipes there is no seed to take; the job must fall back to 0 instead of reading a
    // first recipe that does not exist.
    const ExportJob empty = Workflow::makeExportJob(BankMappingDocument{}, "/out", options);
    EXPECT_EQ(empty.seed, 0u);
    EXPECT_EQ(empty.targetBankCount, 0);
}

// Every WAV of the export carries exactly the chosen settings: writing them again changes nothing,
// where a file written with other settings would change.
TEST(WorkflowTests, TheChosenSettingsReachEveryExportedWAV) {
    TemporaryFolder folder;
    writeLoops(folder / "Kit", 8);
    // The ninth loop is 48 kHz stereo and has to be converted, while the other eight are 44.1 kHz
    // mono, so the settings are checked on WAVs from both routes. The assertion on the converted
    // files below proves that this loop was really used.
    AudioFixture converted;
    converted.sampleRate = 48000;
    converted.channels = 2;
    writeAudioFile(folder / "Kit" / "loop9.wav", converted);

    const Workflow workflow = defaultWorkflow();
    const DeviceSettings options(7, PlaybackRate::rate11, FilterType::highPass, true, {2, 5});
    const BankMappingDocument document =
        workflow.makeDocument(workflow.scan(folder / "Kit", GenerationMode::loops), 9);
    const ExportSummary summary = workflow.writeBanks(document, folder / "Out", options);
    ASSERT_GT(summary.convertedFiles, 0);

    const auto files = filesBelow(summary.rootFolder);
    std::size_t wavs = 0;
    for (const auto& [relative, bytes] : files) {
        if (platform::pathExtension(relative) != "wav") {
            continue;
        }
        ++wavs;
        // The settings hold a set of channels, so the chunk depends on the channel in the file's
        // path. Updating without it could give other bytes than the export wrote.
        const auto channel = BusyChunkWriter::channelNumber(summary.rootFolder / relative);
        auto rewritten = bytes;
        BusyChunkWriter::updateBusyChunk(rewritten, options, channel);
        EXPECT_EQ(rewritten, bytes) << relative;
        // The counter-check: default settings must change the bytes. Without it, an update that
        // did nothing would pass the comparison above for every file.
        auto withDefaults = bytes;
        BusyChunkWriter::updateBusyChunk(withDefaults, DeviceSettings(), channel);
        EXPECT_NE(withDefaults, bytes) << relative;
    }
    // The count guards against a loop that found no WAVs and therefore checked nothing.
    EXPECT_EQ(wavs, static_cast<std::size_t>(16 * Workflow::targetBankCount));
}

TEST(WorkflowTests, ADocumentWithoutBanksIsRefusedBeforeTheEarlierExportIsTouched) {
    TemporaryFolder folder;
    const Workflow workflow = defaultWorkflow();
    const Path earlier = folder / "Out" / "Kit" / "ALM022" / "Bank 1" / "info.txt";
    writeBytes(earlier, std::string_view("Kit001"));

    // The empty recipe list makes a well-formed document with no banks, so the refusal is about
    // its content and not about unreadable JSON.
    BankMappingDocument empty = workflow.services().mappingStore.document(
        folder / "Kit", GenerationMode::loops, BankNameScheme("Kit"),
        generationTemplate(GenerationMode::loops), {});
    workflow.services().mappingStore.save(empty, folder / "empty.json");

    try {
        workflow.importDocument(folder / "empty.json");
        ADD_FAILURE() << "an empty document was read";
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(), "The mapping document empty.json holds no banks; nothing was exported.");
    }
    // The export refuses an empty document by itself, because a caller can pass one that never
    // went through the import.
    EXPECT_THROW(workflow.writeBanks(empty, folder / "Out", DeviceSettings()), Error);
    EXPECT_EQ(readText(earlier), "Kit001");
}

// Users keep the document beside the banks on the card. Exporting a document stored inside the
// ALM022 folder it would replace is refused before anything is touched, however the path is
// written; a document beside that folder exports.
TEST(WorkflowTests, ADocumentStoredInsideTheFolderItWouldReplaceIsRefusedBeforeAnythingIsTouched) {
    TemporaryFolder folder;
    // Frames are cut to 64 because this test writes the full set of banks more than once and the
    // sound does not matter.
    writeLoops(folder / "Kit", 8, {.frames = 64});
    const Workflow workflow = defaultWorkflow();
    const BankMappingDocument document =
        workflow.makeDocument(workflow.scan(folder / "Kit", GenerationMode::loops), 5);
    workflow.writeBanks(document, folder / "Card", DeviceSettings());
    const Path root = *Workflow::exportRoot(folder / "Card", "Kit");
    const Path inside = root / "Kit001.json";
    workflow.services().mappingStore.save(document, inside);
    // The link gives the same stored document a second path. Comparing path text alone would miss
    // that it lies inside the folder to be replaced.
    fs::create_directory_symlink(folder / "Card", folder / "Mounted");
    // Taken after the document was saved into the export, so the comparison also proves that the
    // document itself survives the refusal.
    const auto before = filesBelow(folder / "Card");

    for (const Path& file : {inside, folder / "Mounted" / "Kit" / "ALM022" / "Kit001.json"}) {
        SCOPED_TRACE(file);
        const BankMappingDocument read = workflow.importDocument(file);
        try {
            // The settings differ from those of the first export, so even a completed rewrite of
            // the same banks would show in the bytes.
            workflow.writeBanks(read, folder / "Card",
                                DeviceSettings(4, PlaybackRate::rate22, FilterType::off, false, {}), {}, {},
                                file);
            ADD_FAILURE() << "the export replaced the folder holding its document";
        } catch (const Error& error) {
            // The message names the folder as the export reaches it, not as the document's path
            // was written, so both spellings give the same text.
            EXPECT_EQ(error.message(),
                      "The mapping document Kit001.json is stored inside " + root.string() +
                          ", the folder this export replaces; move it out of that folder and export again.");
        }
        EXPECT_TRUE(filesBelow(folder / "Card") == before);
    }

    // One level up, beside ALM022, the document is out of the replaced folder, and the same export
    // must now succeed and leave it there.
    fs::rename(inside, folder / "Card" / "Kit" / "Kit001.json");
    EXPECT_NO_THROW(workflow.writeBanks(workflow.importDocument(folder / "Card" / "Kit" / "Kit001.json"),
                                        folder / "Card", DeviceSettings(), {}, {},
                                        folder / "Card" / "Kit" / "Kit001.json"));
    EXPECT_TRUE(fs::exists(folder / "Card" / "Kit" / "Kit001.json"));
}

TEST(WorkflowTests, MetadataGoesOnlyIntoAnExistingALM022Folder) {
    TemporaryFolder folder;
    const Workflow workflow = defaultWorkflow();
    writeAudioFile(folder / "Library" / "1" / "a.wav");
    writeAudioFile(folder / "Old" / "ALM022" / "Bank 1" / "1" / "a.wav");
    const auto library = readBytes(folder / "Library" / "1" / "a.wav");

    // The library holds a WAV in a numbered folder, just as a bank does, so only the name of the
    // given folder can tell the two apart. Its bytes are compared afterwards, as a refusal that
    // came after a write would be too late.
    EXPECT_THROW(workflow.applyMetadata(DeviceSettings(), folder / "Library"), Error);
    EXPECT_EQ(readBytes(folder / "Library" / "1" / "a.wav"), library);
    try {
        // The name is right here but the folder is missing. That must be an error, since a result
        // of 0 would read as a successful update.
        workflow.applyMetadata(DeviceSettings(), folder / "Gone" / "ALM022");
        ADD_FAILURE() << "a missing folder counted as updated";
    } catch (const Error& error) {
        EXPECT_EQ(error.message(), "Unable to read " + (folder / "Gone" / "ALM022").string() + ".");
    }
    // The result is the number of WAVs updated.
    EXPECT_EQ(workflow.applyMetadata(DeviceSettings(), folder / "Old" / "ALM022"), 1);
}

// An export's tree of three WAVs, an info file and a hidden file, and what is beside it.
struct AppliedTree {
    TemporaryFolder folder;
    // Initialised from the folder above, so the order of these two members matters: members are
    // built in the order they are declared.
    Path root = folder / "Old" / "ALM022";

    // The three WAVs carry different frequencies, so files that were swapped or mixed up while the
    // new tree is built would differ in their bytes.
    AppliedTree() {
        writeAudioFile(root / "Bank 1" / "1" / "a.wav");
        writeAudioFile(root / "Bank 1" / "2" / "b.wav", {.frequency = 220});
        writeAudioFile(root / "Pool" / "Bank 01" / "c.wav", {.frequency = 330});
        writeBytes(root / "Bank 1" / "info.txt", "KIT");
        writeBytes(root / ".notes", "mine");
    }

    // The set includes ALM022 itself; any further name is something an apply left behind.
    std::set<std::string> beside() const { return namesIn(root.parent_path()); }
};

// One file that cannot be updated fails the apply with its path in the export and the reason, and
// no file is changed, whichever file it is and however it fails; nothing is left beside the folder.
TEST(WorkflowTests, AnApplyUpdatesEveryWAVOrNoneAndNamesTheFileThatFailed) {
    struct Case {
        std::string name;
        std::string file;
        std::optional<FaultyFileManager::Fault> fault;
        std::string reason;
    };
    // A case without a fault damages the file itself; the others leave the tree whole and make one
    // operation on the named file fail. Together they cover bad content, a failing read and a
    // failing write.
    const std::vector<Case> cases{
        {"a chunk running past the end", "Bank 2/4/cut.wav", std::nullopt, "Invalid WAV chunk size."},
        {"a file that cannot be read", "Bank 1/2/b.wav",
         FaultyFileManager::Fault{.operation = FileOperation::openForReading, .error = EACCES},
         platform::failureReason(std::make_error_code(std::errc::permission_denied)) + "."},
        {"a full disk", "Pool/Bank 01/c.wav",
         FaultyFileManager::Fault{.operation = FileOperation::createFile, .error = ENOSPC},
         "the disk is full."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppliedTree tree;
        if (!c.fault) {
            const auto whole = readBytes(tree.root / "Bank 1" / "1" / "a.wav");
            // The last 100 bytes are missing, so a chunk header promises more bytes than follow
            // it.
            writeBytes(tree.root / c.file, std::vector<std::uint8_t>(whole.begin(), whole.end() - 100));
        }
        // Read after the damaged file is in place, so that file too must come through the failed
        // apply unchanged.
        const Tree before = treeBelow(tree.root);
        const auto files = std::make_shared<FaultyFileManager>();
        if (c.fault) {
            FaultyFileManager::Fault fault = *c.fault;
            // Matching the end of the path catches the file in the export and also its counterpart
            // in a tree being built elsewhere, where the new files are created.
            fault.matches = [file = c.file](const Path& path) { return path.string().ends_with(file); };
            files->inject(fault);
        }
        try {
            Workflow(Services::makeDefault(files))
                .applyMetadata(DeviceSettings(8, PlaybackRate::rate11, FilterType::highPass, false, {}),
                               tree.root);
            ADD_FAILURE() << "the apply succeeded";
        } catch (const Error& error) {
            EXPECT_EQ(error.message(),
                      "The device settings could not be written into " + c.file + ": " + c.reason);
        }
        // Kinds, sizes, bytes and link targets are compared, so a single WAV updated before the
        // failure would show.
        EXPECT_EQ(treeBelow(tree.root), before);
        EXPECT_EQ(tree.beside(), std::set<std::string>{"ALM022"});
    }
}

// The apply is on the disk before it returns: every file of the new tree, then its folders, then
// the swap. What an update in place or a swap left when killed is gone; the rest keeps its bytes,
// linked where the file system can and copied where it cannot.
TEST(WorkflowTests, AnApplyIsOnTheDiskBeforeItReturnsAndDropsWhatAKilledRunLeft) {
    for (const bool links : {true, false}) {
        SCOPED_TRACE(links ? "hard links" : "no hard links");
        AppliedTree tree;
        // Two leftovers of a killed run: a temporary file inside the export, which must not be
        // carried into the new tree, and a half-built folder beside it, which must be cleared
        // away.
        writeBytes(tree.root / "Bank 1" / "1" / ".a.wav.tmp-4242-0-17", std::string_view());
        writeBytes(tree.root.parent_path() / ".ALM022.staging-x1" / "Bank 1" / "1" / "a.wav", "half");
        // Today's update in place, on a copy, gives the bytes every file must have.
        const Path inPlace = tree.folder / "InPlace";
        fs::copy(tree.root, inPlace, fs::copy_options::recursive);
        // The copy took the leftover along. It is removed here because the expected tree must not
        // hold it.
        fs::remove(inPlace / "Bank 1" / "1" / ".a.wav.tmp-4242-0-17");
        const auto files = std::make_shared<FaultyFileManager>();
        if (!links) {
            // An empty matcher hits each hard link, and EPERM is what Linux gives on a file system
            // without them, so the files that are not updated have to be copied.
            files->failWhere(FileOperation::hardLink, {}, EPERM);
        }
        const DeviceSettings options(8, PlaybackRate::rate11, FilterType::highPass, false, {});
        // Only the three WAVs count; the info file, the hidden notes and the leftovers are not
        // part of the result.
        EXPECT_EQ(Workflow(Services::makeDefault(files)).applyMetadata(options, tree.root), 3);

        const Tree after = treeBelow(tree.root);
        EXPECT_FALSE(after.contains("Bank 1/1/.a.wav.tmp-4242-0-17"));
        EXPECT_EQ(after.at(".notes").bytes, std::vector<std::uint8_t>({'m', 'i', 'n', 'e'}));
        EXPECT_EQ(after.at("Bank 1/info.txt").bytes, std::vector<std::uint8_t>({'K', 'I', 'T'}));
        EXPECT_EQ(BusyChunkWriter().applyToWAVsUnder(options, inPlace), 3);
        EXPECT_TRUE(filesBelow(tree.root) == filesBelow(inPlace));
        EXPECT_EQ(tree.beside(), std::set<std::string>{"ALM022"});

        // Each file and folder of the new tree is synced before the exchange, its parent after it.
        const std::vector<FileCall> calls = files->calls();
        // The exchange is the moment the new tree takes the old one's place, so it divides the
        // recorded calls into before and after. Its first path is the folder the new tree was
        // built in.
        const auto exchange = std::find_if(calls.begin(), calls.end(), [](const FileCall& call) {
            return call.operation == FileOperation::exchange;
        });
        ASSERT_NE(exchange, calls.end());
        const Path staging = exchange->from;
        std::set<Path> synced;
        // Paths are made relative to the building folder so they can be compared with those of the
        // finished export; the folder itself becomes ".".
        for (auto call = calls.begin(); call != exchange; ++call) {
            if (call->operation == FileOperation::syncToDisk) {
                synced.insert(call->path.lexically_relative(staging));
            }
        }
        std::set<Path> expected{"."};
        for (const auto& [path, item] : after) {
            expected.insert(path);
        }
        // Equality works both ways: a file or folder that was not synced is missing from the set,
        // and a sync outside the new tree adds a path that is not expected.
        EXPECT_EQ(synced, expected);
        // The swap itself changes entries of the parent folder, so that folder has to be synced
        // after it or a power cut could undo the swap.
        EXPECT_TRUE(std::any_of(exchange, calls.end(), [&](const FileCall& call) {
            return call.operation == FileOperation::syncToDisk && call.path == tree.root.parent_path();
        }));
    }
}

TEST(WorkflowTests, ADocumentThatCouldNotBeSavedIsFoundOutBeforehand) {
    TemporaryFolder folder;
    const Workflow workflow = defaultWorkflow();
    fs::create_directories(folder / "Taken.json");
    writeBytes(folder / "File", std::string_view("x"));

    EXPECT_NO_THROW(workflow.checkDocumentCanBeSaved(folder / "kit.json"));
    // The check may have to try the folder out, but it must not leave a document or an empty file
    // in its place.
    EXPECT_TRUE(filesBelow(folder.path()).count("kit.json") == 0) << "the check left a file behind";

    struct Case {
        Path file;
        std::string reason;
    };
    // In the last case the parent exists but is a regular file. It is reported like a missing
    // folder, since no folder of that name is there.
    const std::vector<Case> cases{
        {folder / "missing" / "kit.json", "the folder " + (folder / "missing").string() + " does not exist"},
        {folder / "Taken.json", "a folder of that name exists"},
        {folder / "File" / "kit.json", "the folder " + (folder / "File").string() + " does not exist"},
    };
    for (const auto& [file, reason] : cases) {
        try {
            workflow.checkDocumentCanBeSaved(file);
            ADD_FAILURE() << file;
        } catch (const Error& error) {
            EXPECT_EQ(error.message(),
                      "The mapping document cannot be saved as " + file.string() + ": " + reason + ".");
        }
    }
    // Permission bits do not hold root back, so this part would fail when the tests run as root.
    if (geteuid() != 0) {
        fs::create_directories(folder / "ReadOnly");
        fs::permissions(folder / "ReadOnly", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_THROW(workflow.checkDocumentCanBeSaved(folder / "ReadOnly" / "kit.json"), Error);
        fs::permissions(folder / "ReadOnly", fs::perms::owner_all);
    }
}

// A save replaces only a document: what is no regular file is refused, and links lead the save
// to their file, which is replaced as a whole while the links stay.
TEST(WorkflowTests, ASaveWritesThroughLinksToTheirFileAndRefusesWhatIsNoRegularFile) {
    TemporaryFolder folder;
    const Workflow workflow = defaultWorkflow();
    const BankMappingDocument document = workflow.services().mappingStore.document(
        "/s", GenerationMode::loops, BankNameScheme("s"), GenerationTemplate::loops(), {});
    const std::string saved = BankMappingStore::encode(document);
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    fs::create_directories(folder / "Sub");
    fs::create_directories(folder / "Made");
    // Making a device node needs privileges that a normal test run lacks. The result is kept, and
    // the device cases are left out when it failed.
    const bool mayMakeDevices = ::mknod((folder / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;

    struct Case {
        std::string name;
        std::function<void()> make; // what stands at `file` before the save
        Path file;
        std::string refusal; // empty when the save goes ahead
        Path holder;         // where the document is then
    };
    // The makers capture by copy because they run later, in the loop, when the paths passed to
    // them are gone. A relative target is stored as given and is resolved from the folder the link
    // stands in.
    const auto link = [](const Path& target, const Path& at) {
        return [=] { fs::create_symlink(target, at); };
    };
    const auto old = [](const Path& file) { return [=] { writeBytes(file, std::string_view("old")); }; };
    // The cases share one folder and each uses names of its own, so they do not disturb one
    // another. An empty maker means that the item is missing on purpose or was made before the
    // table.
    const std::vector<Case> cases{
        {"regular file", old(folder / "doc.json"), folder / "doc.json", "", folder / "doc.json"},
        {"missing file", [] {}, folder / "new.json", "", folder / "new.json"},
        {"link to a file",
         [&] {
             // The second pair of parentheses runs the maker at once; without it the item would
             // never be created.
             old(folder / "real.json")();
             link("real.json", folder / "link.json")();
         },
         folder / "link.json", "", folder / "real.json"},
        {"link to a link",
         [&] {
             old(folder / "Sub" / "deep.json")();
             link("Sub/deep.json", folder / "inner.json")();
             link(folder / "inner.json", folder / "outer.json")();
         },
         folder / "outer.json", "", folder / "Sub" / "deep.json"},
        {"dangling link", link("Made/made.json", folder / "dangling.json"), folder / "dangling.json", "",
         folder / "Made" / "made.json"},
        {"device", [] {}, folder / "null", "it is a device, not a file", {}},
        {"link to a device",
         link("null", folder / "device.json"),
         folder / "device.json",
         "it is a link to " + (folder / "null").string() + ", a device, not a file",
         {}},
        {"FIFO",
         [&] { ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0); },
         folder / "fifo",
         "it is a pipe, not a file",
         {}},
        {"link to a pipe of the process",
         link("/proc/self/fd/" + std::to_string(pipeEnds[1]), folder / "stdout.json"),
         folder / "stdout.json",
         "it is a pipe, not a file",
         {}},
        {"socket",
         [&] {
             const int unix = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             const std::string path = (folder / "socket").string();
             // A socket address holds only a short path. The strict comparison leaves room for the
             // closing zero, which is there because the address was zeroed when declared.
             ASSERT_LT(path.size(), sizeof address.sun_path);
             path.copy(address.sun_path, path.size());
             // Binding creates the socket's entry in the folder, and that entry stays when the
             // descriptor is closed.
             ASSERT_EQ(::bind(unix, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
             ::close(unix);
         },
         folder / "socket",
         "it is a socket, not a file",
         {}},
        {"folder",
         [&] { fs::create_directories(folder / "Taken.json"); },
         folder / "Taken.json",
         "a folder of that name exists",
         {}},
        {"link to a folder",
         link("Sub", folder / "sub.json"),
         folder / "sub.json",
         "it is a link to " + (folder / "Sub").string() + ", a folder",
         {}},
        {"link loop",
         [&] {
             link("loop-b", folder / "loop-a")();
             link("loop-a", folder / "loop-b")();
         },
         folder / "loop-a",
         "it is a link that leads round in a loop",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The skip goes by the word "device" in the case's name, so a case that needs the node
        // must keep that word.
        if (c.name.find("device") != std::string::npos && !mayMakeDevices) {
            continue; // only root makes device nodes
        }
        c.make();
        // The status is that of the item itself, with links not followed, so it can show later
        // that a link is still a link.
        const auto before = fs::symlink_status(c.file).type();
        const Path linkTarget = before == fs::file_type::symlink ? fs::read_symlink(c.file) : Path();

        std::optional<std::string> preCheck;
        std::optional<std::string> save;
        try {
            // The check runs before the save on the same item, so it must not alter what the save
            // then meets.
            workflow.checkDocumentCanBeSaved(c.file);
        } catch (const Error& error) {
            preCheck = error.message();
        }
        try {
            workflow.services().mappingStore.save(document, c.file);
        } catch (const Error& error) {
            save = error.message();
        }

        // Check and save must agree to the letter: both pass, or both give the same message.
        // Otherwise a user could be let through a long task only to be refused at the end.
        EXPECT_EQ(preCheck, save);
        // Where the path itself holds the document it must now be a regular file, even if nothing
        // was there before. In the other cases the item keeps its kind: a link stays a link, and a
        // refused pipe or folder is not replaced.
        EXPECT_EQ(fs::symlink_status(c.file).type(), c.holder == c.file ? fs::file_type::regular : before);
        if (before == fs::file_type::symlink) {
            EXPECT_EQ(fs::read_symlink(c.file), linkTarget);
        }
        if (c.refusal.empty()) {
            EXPECT_EQ(save, std::nullopt);
            // Read from the holder, so for links this proves that the text reached the file at the
            // end of the chain.
            EXPECT_EQ(readText(c.holder), saved);
        } else {
            EXPECT_EQ(save,
                      "The mapping document cannot be saved as " + c.file.string() + ": " + c.refusal + ".");
        }
    }
    // A save that goes through a temporary file has to remove or rename it, also when it is
    // refused. Only the top folder is looked at here.
    for (const auto& name : fs::directory_iterator(folder.path())) {
        EXPECT_EQ(name.path().filename().string().find(".tmp-"), std::string::npos) << name.path();
    }
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

TEST(WorkflowTests, AnExportIsMeasuredByItsRegularFilesAndTheirSizes) {
    TemporaryFolder folder;
    const Path root = folder / "Out" / "Kit" / "ALM022";
    writeBytes(root / "Bank 1" / "info.txt", std::string_view("Kit001"));
    writeBytes(root / "Bank 1" / "1" / "kick.wav", std::string(100, 'k'));
    writeBytes(root / "Pool" / "Bank 01" / ".hidden.wav", std::string(1000, 'h'));
    writeBytes(folder / "Elsewhere" / "big.wav", std::string(5000, 'b'));
    fs::create_directories(root / "Empty");
    fs::create_symlink(folder / "Elsewhere" / "big.wav", root / "Pool" / "link.wav");
    fs::create_directory_symlink(folder / "Elsewhere", root / "Linked");

    const Workflow workflow = defaultWorkflow();
    // The three regular files hold 6 + 100 + 1000 = 1106 bytes, the hidden one included. The 5000
    // bytes reached through a file link and a folder link do not count, and neither does the empty
    // folder.
    EXPECT_EQ(workflow.measureExport(root), (ExportTotals{3, 1106}));
    // A missing folder, or a file in its place, gives no result, which keeps it apart from an
    // empty export with totals of zero.
    EXPECT_EQ(workflow.measureExport(folder / "Missing"), std::nullopt);
    EXPECT_EQ(workflow.measureExport(root / "Bank 1" / "info.txt"), std::nullopt);
}

TEST(WorkflowTests, AStoppedTokenStopsAScanAndAMetadataUpdateBeforeTheirNextFile) {
    TemporaryFolder folder;
    writeLoops(folder / "Kit", 3);
    writeAudioFile(folder / "Old" / "ALM022" / "Bank 1" / "1" / "a.wav");
    const auto before = readBytes(folder / "Old" / "ALM022" / "Bank 1" / "1" / "a.wav");
    std::stop_source stop;
    // The stop is requested before any work begins, so both calls must notice it before their
    // first file, and the WAV keeps its bytes.
    stop.request_stop();

    const Workflow workflow = defaultWorkflow();
    EXPECT_THROW(workflow.scan(folder / "Kit", GenerationMode::loops, stop.get_token()), CancelledError);
    EXPECT_THROW(workflow.applyMetadata(DeviceSettings(), folder / "Old" / "ALM022", stop.get_token()),
                 CancelledError);
    EXPECT_EQ(readBytes(folder / "Old" / "ALM022" / "Bank 1" / "1" / "a.wav"), before);
}

// A stop during the export ends it at the next file: no bank after the one in progress is begun,
// the banks written so far go with the folder they were built in, and the export before stays.
TEST(WorkflowTests, AnExportStopsWithinTheBankItIsWritingOnceCancelled) {
    TemporaryFolder folder;
    writeLoops(folder / "Kit", 8);
    const Workflow workflow = defaultWorkflow();
    const BankMappingDocument document =
        workflow.makeDocument(workflow.scan(folder / "Kit", GenerationMode::loops), 3);
    const Path root = *Workflow::exportRoot(folder / "Out", "Kit");
    // The earlier export uses seed 4 and the stopped one seed 3, so banks of the new document that
    // reached the export would be seen in the comparison.
    workflow.writeBanks(workflow.makeDocument(workflow.scan(folder / "Kit", GenerationMode::loops), 4),
                        folder / "Out", DeviceSettings());
    const auto before = filesBelow(root);

    std::stop_source stop;
    std::int64_t reported = 0;
    EXPECT_THROW(workflow.writeBanks(
                     document, folder / "Out", DeviceSettings(),
                     [&](const ProgressUpdate& update) {
                         reported = update.completedBanks;
                         // The request comes from inside the progress report for the second bank,
                         // the earliest moment at which two banks are known to be finished. A
                         // report for a third bank would raise the recorded number above 2.
                         if (update.completedBanks == 2) {
                             stop.request_stop();
                         }
                     },
                     stop.get_token()),
                 CancelledError);
    EXPECT_EQ(reported, 2);
    EXPECT_TRUE(filesBelow(root) == before);
    // ALM022 must be the only entry left, so the folder the stopped export was built in is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(root.parent_path()), fs::directory_iterator()), 1)
        << "something besides ALM022 was left";
}

// A long conversion notices the stop between blocks, not only when the file is done.
TEST(WorkflowTests, AConversionStopsBetweenBlocksOnceCancelled) {
    TemporaryFolder folder;
    AudioFixture longTake;
    longTake.sampleRate = 48000;
    longTake.channels = 2;
    // Twenty seconds at 48 kHz give the watcher time to see the output grow before the conversion
    // is over.
    longTake.frames = 48000 * 20;
    writeAudioFile(folder / "take.wav", longTake);
    // The converter is called directly, so a stop between two files of an export cannot be
    // mistaken for one inside a file.
    const SampleConverter preparer(platform::FileManager::system());
    const SampleCandidate sample =
        makeCandidate(folder / "take.wav", ChannelRole::loop,
                      SampleCompatibility::requiresConversion("sample rate 48000 Hz"),
                      AudioFormatDetails{"wav", 48000, 2, 16, true});

    // The token is stopped by a watcher as soon as the destination has grown past its header.
    std::stop_source stop;
    std::atomic<bool> finished = false;
    std::jthread watcher([&] {
        while (!finished) {
            std::error_code error;
            // The error has to be checked as well: for a file that does not exist yet, the size
            // comes back as the largest possible value, which would pass the comparison and stop
            // the conversion before it began.
            if (fs::file_size(folder / "out.wav", error) > 100000 && !error) {
                stop.request_stop();
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    bool cancelled = false;
    try {
        preparer.prepare(sample, folder / "out.wav", stop.get_token());
    } catch (const CancelledError&) {
        cancelled = true;
    }
    // Set before the join, or the watcher would poll for ever when the file never grew past its
    // limit. The join comes before the assertion so that the thread has ended on every outcome.
    finished = true;
    watcher.join();
    ASSERT_TRUE(cancelled) << "the conversion ran to its end";
    // 20 s of 44.1 kHz 16-bit mono would be 1.76 MB.
    EXPECT_LT(fs::file_size(folder / "out.wav"), 1'500'000u);
}

// After a re-roll of two banks only their folders and pool folders are written again, and the
// export then equals a fresh export of the edited document.
TEST(WorkflowTests, RewritingEditedBanksReplacesOnlyThoseBanksAndMatchesAFreshExport) {
    TemporaryFolder folder;
    writeLoops(folder / "Kit", 12);
    const Workflow workflow = defaultWorkflow();
    const ScanReport report = workflow.scan(folder / "Kit", GenerationMode::loops);
    const BankMappingDocument written = workflow.makeDocument(report, 21);
    const DeviceSettings options(12, PlaybackRate::rate22, FilterType::off, false, {});
    const Path root = workflow.writeBanks(written, folder / "Out", options).rootFolder;
    // A file written again gets another inode and time of last write.
    const Tree before = treeBelow(root, {.bytes = false, .stamps = true});

    BankEditSession session = workflow.editBanks(written, report);
    // The snapshot is taken before the first roll and stands for what the disk holds; the changed
    // banks are worked out against it.
    const BankEditSnapshot onDisk = session.snapshot();
    session.roll(PlacementSelection::bank(4));
    // A single placement, channel 2 of bank 40, is enough to mark its whole bank as changed, just
    // as rolling all of bank 4 does.
    session.roll(PlacementSelection::placement({40, 2}));
    const std::vector<std::int64_t> changed = session.changedBanks(onDisk);
    // The roll must really have given other samples in both banks; otherwise the checks on
    // rewritten files below would have no ground.
    ASSERT_EQ(changed, (std::vector<std::int64_t>{4, 40}));

    const ExportSummary summary = workflow.rewriteBanks(session.document(), changed, folder / "Out", options);
    EXPECT_EQ(summary.rootFolder, root);
    for (const auto& [relative, item] : treeBelow(root, {.bytes = false, .stamps = true})) {
        // Folders are left out, as their write time changes whenever an entry in them is replaced.
        // Only files show whether content was written again.
        if (item.kind != platform::FileKind::regularFile) {
            continue;
        }
        const auto within = [&](const std::string& bankFolder) {
            // The slash keeps "Bank 4" from also matching files of "Bank 40" or "Bank 41".
            return relative == bankFolder || relative.starts_with(bankFolder + "/");
        };
        // The pool folders pad the number to two digits, so bank 4 is "Bank 04" there and "Bank 4"
        // among the bank folders.
        const bool rewritten =
            within("Bank 4") || within("Bank 40") || within("Pool/Bank 04") || within("Pool/Bank 40");
        if (!rewritten) {
            EXPECT_EQ(before.at(relative).stamp, item.stamp) << relative << " was written again";
        } else if (before.count(relative) != 0) {
            EXPECT_NE(before.at(relative).stamp, item.stamp) << relative << " was not written again";
        }
    }
    const Path fresh = workflow.writeBanks(session.document(), folder / "Fresh", options).rootFolder;
    // Comparing whole trees also finds files of the old samples that should have gone with the
    // replaced folders, which the stamps above cannot show.
    EXPECT_TRUE(filesBelow(root) == filesBelow(fresh));
    // Nothing is left beside the export.
    for (const auto& name : platform::FileManager::system()->entryNames(root.parent_path())) {
        EXPECT_FALSE(name.starts_with(BankExporter::stagingFolderPrefix())) << name;
    }
}

} // namespace
} // namespace kelpforge::testing
