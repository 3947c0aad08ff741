#include "Platform/FileManager.hpp"
#include "Platform/SecureRandom.hpp"
#include "Platform/Text.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelpforge {
namespace {

using platform::FileKind;
using platform::FileManager;
using testing::readText;
using testing::TemporaryFolder;
using testing::writeBytes;
namespace fs = std::filesystem;

std::vector<std::string> walkedPaths(const fs::path& root, platform::WalkOptions options = {}) {
    std::vector<std::string> paths;
    FileManager().walk(root, options, [&](const platform::WalkEntry& entry) {
        paths.push_back(entry.path.lexically_relative(root).string());
    });
    return paths;
}

TEST(PlatformTests, WalkIsPreOrderSortedByNameAndDoesNotFollowFolderLinks) {
    TemporaryFolder tmp;
    writeBytes(tmp / "b/z.wav", "z");
    writeBytes(tmp / "b/a.wav", "a");
    writeBytes(tmp / "B.wav", "B");
    writeBytes(tmp / ".hidden/x.wav", "x");
    writeBytes(tmp / "a.wav", "a");
    fs::create_directory_symlink(tmp.path(), tmp / "loop");

    EXPECT_EQ(walkedPaths(tmp.path()),
              (std::vector<std::string>{".hidden", ".hidden/x.wav", "B.wav", "a.wav", "b", "b/a.wav", "b/z.wav",
                                        "loop"}));
    EXPECT_EQ(walkedPaths(tmp.path(), {.skipHidden = true}),
              (std::vector<std::string>{"B.wav", "a.wav", "b", "b/a.wav", "b/z.wav", "loop"}));

    std::vector<FileKind> kinds;
    FileManager().walk(tmp / "b", {}, [&](const platform::WalkEntry& entry) { kinds.push_back(entry.kind); });
    EXPECT_EQ(kinds, (std::vector{FileKind::regularFile, FileKind::regularFile}));
    EXPECT_EQ(FileManager().fileKind(tmp / "loop"), FileKind::directory);
}

TEST(PlatformTests, WalkPassesOverUnreadableFoldersAndRefusesAMissingRoot) {
    TemporaryFolder tmp;
    writeBytes(tmp / "locked/secret.wav", "s");
    writeBytes(tmp / "open.wav", "o");
    fs::permissions(tmp / "locked", fs::perms::none);
    if (::geteuid() != 0) {
        EXPECT_EQ(walkedPaths(tmp.path()), (std::vector<std::string>{"locked", "open.wav"}));
    }
    EXPECT_THROW(walkedPaths(tmp / "missing"), fs::filesystem_error);
    EXPECT_THROW(walkedPaths(tmp / "open.wav"), fs::filesystem_error);
}

TEST(PlatformTests, RemovingATreeNeverFollowsLinksOutOfIt) {
    TemporaryFolder tmp;
    writeBytes(tmp / "outside/keep.wav", "keep");
    writeBytes(tmp / "tree/inner/file.wav", "x");
    fs::create_directory_symlink(tmp / "outside", tmp / "tree/inner/link");
    FileManager files;
    files.remove(tmp / "tree");
    EXPECT_FALSE(files.exists(tmp / "tree"));
    EXPECT_EQ(readText(tmp / "outside/keep.wav"), "keep");
}

TEST(PlatformTests, ExistenceCopyAndFolderCreation) {
    TemporaryFolder tmp;
    FileManager files;
    fs::create_symlink(tmp / "nowhere", tmp / "dangling");
    EXPECT_TRUE(files.exists(tmp / "dangling"));
    EXPECT_EQ(files.fileKind(tmp / "dangling"), FileKind::symlink);
    EXPECT_FALSE(files.exists(tmp / "nowhere"));
    EXPECT_THROW(files.fileKind(tmp / "nowhere"), fs::filesystem_error);

    writeBytes(tmp / "source.wav", std::string("RIFF\0\x01\x02", 7));
    files.copy(tmp / "source.wav", tmp / "copy.wav");
    EXPECT_EQ(readText(tmp / "copy.wav"), std::string("RIFF\0\x01\x02", 7));
    EXPECT_THROW(files.copy(tmp / "source.wav", tmp / "copy.wav"), fs::filesystem_error);
    EXPECT_THROW(files.copy(tmp / "gone.wav", tmp / "other.wav"), fs::filesystem_error);

    files.createDirectories(tmp / "a/b/c");
    files.createDirectories(tmp / "a/b/c");
    EXPECT_TRUE(files.isDirectory(tmp / "a/b/c"));
    EXPECT_THROW(files.createDirectories(tmp / "source.wav/x"), fs::filesystem_error);
}

TEST(PlatformTests, WholeFileReadAndWrites) {
    TemporaryFolder tmp;
    FileManager files;
    std::vector<std::uint8_t> bytes{0, 1, 2, 255};
    files.writeInPlace(tmp / "in-place.bin", bytes);
    EXPECT_EQ(files.readWholeFile(tmp / "in-place.bin"), bytes);
    files.writeAtomically(tmp / "atomic.bin", bytes, platform::Durability::durable);
    EXPECT_EQ(files.readWholeFile(tmp / "atomic.bin"), bytes);
    EXPECT_THROW(files.readWholeFile(tmp / "missing.bin"), fs::filesystem_error);
    EXPECT_THROW(files.readWholeFile(tmp.path()), fs::filesystem_error);
    EXPECT_THROW(files.writeInPlace(tmp / "missing/x.bin", bytes), fs::filesystem_error);
}

TEST(PlatformTests, AtomicWriteKeepsPermissionsAndLeavesNoTemporaryFile) {
    TemporaryFolder tmp;
    FileManager files;
    writeBytes(tmp / "file.wav", "old");
    fs::permissions(tmp / "file.wav", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    files.writeAtomically(tmp / "file.wav", std::vector<std::uint8_t>{'n', 'e', 'w'});
    EXPECT_EQ(readText(tmp / "file.wav"), "new");
    EXPECT_EQ(fs::status(tmp / "file.wav").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(PlatformTests, FailedAtomicWriteLeavesTheOldContentWhole) {
    TemporaryFolder tmp;
    FileManager files;
    writeBytes(tmp / "file.wav", "old content");

    // A file-size limit makes the write fail part-way, as a full disk would.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ::getrlimit(RLIMIT_FSIZE, &previous);
    rlimit limit = previous;
    limit.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    std::vector<std::uint8_t> large(65536, 'x');
    EXPECT_THROW(files.writeAtomically(tmp / "file.wav", large), fs::filesystem_error);
    ::setrlimit(RLIMIT_FSIZE, &previous);

    EXPECT_EQ(readText(tmp / "file.wav"), "old content");
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
    EXPECT_THROW(files.writeAtomically(tmp / "missing/file.wav", large), fs::filesystem_error);
}

TEST(PlatformTests, PathOperations) {
    EXPECT_EQ(platform::standardized("/a/./b/../c/"), fs::path("/a/c"));
    EXPECT_EQ(platform::standardized("/"), fs::path("/"));
    EXPECT_EQ(platform::pathExtension("/x/Kick.WAV"), "WAV");
    EXPECT_EQ(platform::pathExtension("/x/.DS_Store"), "DS_Store");
    EXPECT_EQ(platform::pathExtension("/x/noext"), "");
    EXPECT_EQ(platform::deletingPathExtension("a.b.wav"), "a.b");

    TemporaryFolder tmp;
    writeBytes(tmp / "real/file.wav", "x");
    fs::create_directory_symlink(tmp / "real", tmp / "alias");
    EXPECT_EQ(platform::resolvingSymlinks(tmp / "alias/../alias/file.wav"), tmp / "real/file.wav");
    EXPECT_EQ(platform::resolvingSymlinks(tmp / "alias/missing.wav"), tmp / "real/missing.wav");
}

TEST(PlatformTests, TextServices) {
    namespace text = platform::text;
    EXPECT_EQ(text::lowercased("ÜBER Kick"), "über kick");
    EXPECT_EQ(text::uppercased("ß"), "SS");
    EXPECT_EQ(text::validUTF8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(text::lowercased("A\xC3"), "a\xEF\xBF\xBD");
    EXPECT_TRUE(text::isAlphanumeric(U'é'));
    EXPECT_TRUE(text::isAlphanumeric(U'\u0301')); // combining acute accent
    EXPECT_TRUE(text::isAlphanumeric(U'٣'));      // Arabic-Indic digit
    EXPECT_FALSE(text::isAlphanumeric(U'_'));
    EXPECT_FALSE(text::isAlphanumeric(U'–'));
    EXPECT_FALSE(text::isAlphanumeric(U'\U0001F941')); // drum emoji
    EXPECT_EQ(text::graphemeClusters("e\xCC\x81x"), (std::vector<std::string>{"e\xCC\x81", "x"}));
    EXPECT_LT(text::compareCanonically("B.wav", "a.wav"), 0);
    EXPECT_LT(text::compareCanonically("10", "9"), 0);
    EXPECT_EQ(text::compareCanonically("caf\xC3\xA9", "cafe\xCC\x81"), 0);
    EXPECT_GT(text::compareCanonically("\xC3\xA9", "z"), 0);
}

TEST(PlatformTests, SecureRandomStaysInRange) {
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 200; ++i) {
        std::uint64_t value = platform::SecureRandom::nextBelow(6);
        EXPECT_LT(value, 6u);
        seen.insert(value);
    }
    EXPECT_EQ(seen.size(), 6u);
    EXPECT_EQ(platform::SecureRandom::nextBelow(1), 0u);
    EXPECT_NE(platform::SecureRandom::next(), platform::SecureRandom::next());
}

} // namespace
} // namespace kelpforge
