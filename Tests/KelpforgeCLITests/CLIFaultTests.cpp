// SPDX-License-Identifier: GPL-3.0-or-later
// The command line's side of file-system faults: each ends with exit status 1 and the core's
// message on standard error, and leaves the export before as it was.
// The faults are real ones: a file-size limit fails writes part-way as a full disk does.
#include "KelpforgeCLI/Commands.hpp"

#include "CLITestSupport.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace kelpforge::testing {
namespace {

namespace fs = std::filesystem;

// Runs the command in a death-test child under a file-size limit, prints its standard error and
// exits with its status, so EXPECT_EXIT can match both. Writes past the limit fail with EFBIG.
[[noreturn]] void runUnderFileSizeLimit(const std::vector<std::string>& arguments, rlim_t bytes) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        std::cerr << "setrlimit failed\n";
        std::_Exit(99);
    }
    const Outcome outcome = run(arguments);
    std::cerr << outcome.err << std::flush;
    std::_Exit(outcome.status);
}

// Seven loops of 172 bytes and one of 2044 bytes: under a limit of 3000 bytes every file can be
// copied, but the long one cannot take its 1944-byte device chunk.
Path makeLoopLibrary(const TemporaryFolder& folder) {
    const Path library = folder / "Loops";
    for (int i = 1; i <= 7; ++i) {
        writeAudioFile(library / ("loop " + std::to_string(i) + ".wav"),
                       {.frames = 64, .frequency = 100.0 * i});
    }
    writeAudioFile(library / "long loop.wav", {.frames = 1000});
    return library;
}

const std::vector<std::string> generateLoops{"generate", "--mode", "loops", "--seed", "1"};

std::vector<std::string> with(std::vector<std::string> arguments, const std::vector<std::string>& more) {
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

// A write that fails part-way names the sample and the file, and the export before stays whole:
// nothing of the failed one, temporary files included, is left.
TEST(CLIFaultTests, AWriteThatFailsPartWayExitsWithOneAndLeavesTheExportBefore) {
    TemporaryFolder folder;
    const Path library = makeLoopLibrary(folder);
    const Path output = folder / "Out";
    ASSERT_EQ(run({"generate", "--mode", "loops", "--seed", "2", library, output}).status, 0);
    const auto before = filesBelow(output / "Loops");

    EXPECT_EXIT(runUnderFileSizeLimit(with(generateLoops, {library, output}), 3000),
                ::testing::ExitedWithCode(1),
                "The sample long loop\\.wav could not be written to .*long-loop.*\\.wav: File too large\\.");
    EXPECT_TRUE(filesBelow(output / "Loops") == before);
}

TEST(CLIFaultTests, AnExportFolderThatCannotBeCreatedExitsWithOne) {
    TemporaryFolder folder;
    const Path library = makeLoopLibrary(folder);
    writeBytes(folder / "Out" / "Loops", "in the way");

    const Outcome failed = run(with(generateLoops, {library, folder / "Out"}));
    EXPECT_EQ(failed.status, 1);
    EXPECT_TRUE(failed.err.starts_with("The folder " + (folder / "Out" / "Loops").string() +
                                       " could not be created: "))
        << failed.err;
    EXPECT_EQ(readText(folder / "Out" / "Loops"), "in the way");
}

// A document that could not be saved is found out before any bank is written; a save that still
// fails at the end says so with status 1 and leaves an earlier document at that place whole.
TEST(CLIFaultTests, AMappingDocumentThatCannotBeSavedExitsWithOneAndLeavesTheEarlierOneWhole) {
    TemporaryFolder folder;
    const Path library = makeLoopLibrary(folder);
    const Path document = folder / "Loops001.json";

    const Outcome noFolder = run(with(
        generateLoops, {"--save-json", folder / "missing" / "Loops001.json", library, folder / "First"}));
    EXPECT_EQ(noFolder.status, 1);
    EXPECT_NE(noFolder.err.find("The mapping document cannot be saved as " +
                                (folder / "missing" / "Loops001.json").string() + ": the folder " +
                                (folder / "missing").string() + " does not exist."),
              std::string::npos)
        << noFolder.err;
    EXPECT_EQ(noFolder.out.find("Banks written"), std::string::npos) << noFolder.out;
    EXPECT_FALSE(fs::exists(folder / "missing"));
    EXPECT_FALSE(fs::exists(folder / "First"));

    const Path pipe = folder / "pipe.json";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const Outcome intoPipe = run(with(generateLoops, {"--save-json", pipe, library, folder / "First"}));
    EXPECT_EQ(intoPipe.status, 1);
    EXPECT_NE(intoPipe.err.find("The mapping document cannot be saved as " + pipe.string() +
                                ": it is a pipe, not a file."),
              std::string::npos)
        << intoPipe.err;
    EXPECT_FALSE(fs::exists(folder / "First"));
    EXPECT_EQ(fs::symlink_status(pipe).type(), fs::file_type::fifo);

    ASSERT_EQ(run(with(generateLoops, {"--save-json", document, library, folder / "Second"})).status, 0);
    const std::string earlier = readText(document);
    ASSERT_GT(earlier.size(), 100000u);

    // Every WAV fits under the limit; the document does not.
    EXPECT_EXIT(runUnderFileSizeLimit({"generate", "--mode", "loops", "--seed", "2", "--save-json", document,
                                       library, folder / "Third"},
                                      100000),
                ::testing::ExitedWithCode(1), "Unable to write the file .*Loops001\\.json: the file is too large");
    EXPECT_EQ(readText(document), earlier);
    EXPECT_EQ(filesBelow(folder / "Third" / "Loops" / "ALM022").size(), 99u * 17u)
        << "the export itself was written";
}

// A sample gone since its document was saved stops the export with status 1; once it is back,
// exporting the document again writes the same banks as the first time.
TEST(CLIFaultTests, ASampleGoneSinceTheDocumentWasSavedExitsWithOneAndExportingAgainRecovers) {
    TemporaryFolder folder;
    const Path library = makeLoopLibrary(folder);
    const Path document = folder / "Loops001.json";
    ASSERT_EQ(run(with(generateLoops, {"--save-json", document, library, folder / "First"})).status, 0);

    const Path gone = library / "loop 3.wav";
    const auto bytes = readBytes(gone);
    fs::remove(gone);
    const Outcome failed = run({"export", document, folder / "Again"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "The sample loop 3.wav could not be read: No such file or directory.\n");
    EXPECT_FALSE(fs::exists(folder / "Again" / "Loops" / "ALM022"));

    writeBytes(gone, bytes);
    ASSERT_EQ(run({"export", document, folder / "Again"}).status, 0);
    EXPECT_TRUE(filesBelow(folder / "Again" / "Loops" / "ALM022") ==
                filesBelow(folder / "First" / "Loops" / "ALM022"));
}

// Users keep the mapping document beside the banks on the card. Exporting it again into the folder
// that holds it would replace that folder, document and all: it is refused before anything is
// written, and the document stays.
TEST(CLIFaultTests, ADocumentStoredInsideTheFolderItWouldReplaceIsRefusedAndKept) {
    TemporaryFolder folder;
    const Path library = makeLoopLibrary(folder);
    const Path card = folder / "Card";
    const Path root = card / "Loops" / "ALM022";
    ASSERT_EQ(run(with(generateLoops, {"--save-json", folder / "Loops001.json", library, card})).status, 0);
    const Path document = root / "Loops001.json";
    fs::copy_file(folder / "Loops001.json", document);
    const auto before = filesBelow(card);

    const Outcome refused = run({"export", document, card});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "The mapping document Loops001.json is stored inside " + root.string() +
                  ", the folder this export replaces; move it out of that folder and export again.\n");
    EXPECT_TRUE(filesBelow(card) == before);
}

// Folders the user cannot write to. An export beside an old one that takes no new folder fails
// before it writes anything, the old one whole; exporting again, once the folder is writable,
// recovers. A WAV whose folder takes no temporary file is left as it was. Permissions do not hold
// root back; the core's fault injection tests cover these faults for every user.
TEST(CLIFaultTests, ReadOnlyExportFoldersExitWithOneAndExportingAgainRecovers) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root writes into read-only folders; FaultInjectionTests covers this for root";
    }
    TemporaryFolder folder;
    const Path library = makeLoopLibrary(folder);
    const Path output = folder / "Out";
    ASSERT_EQ(run(with(generateLoops, {library, output})).status, 0);
    const Path root = output / "Loops" / "ALM022";
    const auto before = filesBelow(root);

    fs::permissions(root / "Bank 1" / "1", fs::perms::owner_write, fs::perm_options::remove);
    const Outcome applied = run({"apply", "--bits", "4", root});
    EXPECT_EQ(applied.status, 1);
    EXPECT_NE(applied.err.find("Permission denied"), std::string::npos) << applied.err;
    fs::permissions(root / "Bank 1" / "1", fs::perms::owner_write, fs::perm_options::add);
    EXPECT_TRUE(filesBelow(root) == before);

    fs::permissions(output / "Loops", fs::perms::owner_write, fs::perm_options::remove);
    const Outcome again = run({"generate", "--mode", "loops", "--seed", "2", library, output});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("Permission denied"), std::string::npos) << again.err;
    EXPECT_TRUE(filesBelow(root) == before);

    fs::permissions(output / "Loops", fs::perms::owner_write, fs::perm_options::add);
    ASSERT_EQ(run(with(generateLoops, {library, output})).status, 0);
    EXPECT_TRUE(filesBelow(root) == before);
}

} // namespace
} // namespace kelpforge::testing
