// SPDX-License-Identifier: GPL-3.0-or-later
#include "Platform/FileDescriptor.hpp"
#include "Platform/FileManager.hpp"
#include "Platform/SecureRandom.hpp"
#include "Platform/Text.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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
    // The link leads back to the root of the walk, so following it would never end. It has to be
    // listed as an entry and not entered.
    fs::create_directory_symlink(tmp.path(), tmp / "loop");

    // Names sort by their bytes: a dot before capitals, capitals before small letters. A folder
    // comes directly before its contents.
    EXPECT_EQ(walkedPaths(tmp.path()),
              (std::vector<std::string>{".hidden", ".hidden/x.wav", "B.wav", "a.wav", "b", "b/a.wav", "b/z.wav",
                                        "loop"}));
    // Skipping a hidden folder drops what lies in it as well, although x.wav itself is not hidden.
    EXPECT_EQ(walkedPaths(tmp.path(), {.skipHidden = true}),
              (std::vector<std::string>{"B.wav", "a.wav", "b", "b/a.wav", "b/z.wav", "loop"}));

    std::vector<FileKind> kinds;
    FileManager().walk(tmp / "b", {}, [&](const platform::WalkEntry& entry) { kinds.push_back(entry.kind); });
    EXPECT_EQ(kinds, (std::vector{FileKind::regularFile, FileKind::regularFile}));
    // Asking for the kind of a path follows the link and reports the folder behind it.
    EXPECT_EQ(FileManager().fileKind(tmp / "loop"), FileKind::directory);
}

TEST(PlatformTests, WalkPassesOverUnreadableFoldersAndRefusesAMissingRoot) {
    TemporaryFolder tmp;
    writeBytes(tmp / "locked/secret.wav", "s");
    writeBytes(tmp / "open.wav", "o");
    fs::permissions(tmp / "locked", fs::perms::none);
    // The superuser can read a folder whatever its permissions, so the check means something for
    // other users only.
    if (::geteuid() != 0) {
        EXPECT_EQ(walkedPaths(tmp.path()), (std::vector<std::string>{"locked", "open.wav"}));
    }
    // Trouble below the root is passed over, but a root that is missing or is a file is an error,
    // so that it cannot be taken for an empty folder.
    EXPECT_THROW(walkedPaths(tmp / "missing"), fs::filesystem_error);
    EXPECT_THROW(walkedPaths(tmp / "open.wav"), fs::filesystem_error);
}

TEST(PlatformTests, RemovingATreeNeverFollowsLinksOutOfIt) {
    TemporaryFolder tmp;
    writeBytes(tmp / "outside/keep.wav", "keep");
    writeBytes(tmp / "tree/inner/file.wav", "x");
    // The link sits inside the tree to be removed and points outside it. Removal must delete the
    // link itself; going through it would delete keep.wav.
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
    // Existence is asked of the name itself, so a link whose target is missing still exists, and
    // its kind is then reported as a link.
    EXPECT_TRUE(files.exists(tmp / "dangling"));
    EXPECT_EQ(files.fileKind(tmp / "dangling"), FileKind::symlink);
    EXPECT_FALSE(files.exists(tmp / "nowhere"));
    EXPECT_THROW(files.fileKind(tmp / "nowhere"), fs::filesystem_error);

    // The length is given because the text contains a zero byte; without it the string would end
    // after "RIFF".
    writeBytes(tmp / "source.wav", std::string("RIFF\0\x01\x02", 7));
    files.copy(tmp / "source.wav", tmp / "copy.wav");
    EXPECT_EQ(readText(tmp / "copy.wav"), std::string("RIFF\0\x01\x02", 7));
    // A copy does not overwrite: an existing destination is an error, as is a missing source.
    EXPECT_THROW(files.copy(tmp / "source.wav", tmp / "copy.wav"), fs::filesystem_error);
    EXPECT_THROW(files.copy(tmp / "gone.wav", tmp / "other.wav"), fs::filesystem_error);

    files.createDirectories(tmp / "a/b/c");
    // The second call finds all folders in place and must succeed, so callers need not check
    // first.
    files.createDirectories(tmp / "a/b/c");
    EXPECT_TRUE(files.isDirectory(tmp / "a/b/c"));
    // A regular file stands where a folder would be needed.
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
    // Missing parent folders are not created on the way.
    EXPECT_THROW(files.writeInPlace(tmp / "missing/x.bin", bytes), fs::filesystem_error);
}

TEST(PlatformTests, AtomicWriteKeepsPermissionsAndLeavesNoTemporaryFile) {
    TemporaryFolder tmp;
    FileManager files;
    writeBytes(tmp / "file.wav", "old");
    // Mode 0640 is set explicitly so that it can be told from the mode a newly created file would
    // get; the replacement has to take it over.
    fs::permissions(tmp / "file.wav", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    files.writeAtomically(tmp / "file.wav", std::vector<std::uint8_t>{'n', 'e', 'w'});
    EXPECT_EQ(readText(tmp / "file.wav"), "new");
    EXPECT_EQ(fs::status(tmp / "file.wav").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // One entry in the folder means that the target alone is left, with no temporary file beside
    // it.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

// A save killed part-way leaves its temporary file; the next durable save of that file removes it,
// but not the temporary file of a writer still running.
TEST(PlatformTests, ADurableWriteRemovesTheTemporaryFileOfAKilledSave) {
    TemporaryFolder tmp;
    FileManager files;
    // The child exits at once and is then waited for, which yields a process number that belonged
    // to a real process and no longer does.
    const pid_t gone = ::fork();
    if (gone == 0) {
        ::_exit(0);
    }
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    const std::string stale = ".Kit001.json.tmp-" + std::to_string(gone) + "-0-12";
    // The parent of the test process is still alive, so its number marks a temporary file whose
    // writer is running.
    const std::string running = ".Kit001.json.tmp-" + std::to_string(::getppid()) + "-0-34";
    writeBytes(tmp / stale, "half");
    writeBytes(tmp / running, "half");
    // This one belongs to another target name and must stay, whatever became of its writer.
    writeBytes(tmp / ".Other.json.tmp-1-0-1", "other");

    files.writeAtomically(tmp / "Kit001.json", std::vector<std::uint8_t>{'{', '}'},
                          platform::Durability::durable);
    // The names come back sorted. The file with the dead process's number is gone, and the other
    // two are untouched.
    EXPECT_EQ(files.entryNames(tmp.path()),
              (std::vector<std::string>{".Kit001.json.tmp-" + std::to_string(::getppid()) + "-0-34",
                                        ".Other.json.tmp-1-0-1", "Kit001.json"}));
}

TEST(PlatformTests, FailedAtomicWriteLeavesTheOldContentWhole) {
    TemporaryFolder tmp;
    FileManager files;
    writeBytes(tmp / "file.wav", "old content");

    // A file-size limit makes the write fail part-way, as a full disk would.
    std::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, exceeding the limit makes the write fail with an error instead of
    // ending the process. The old limit is kept because it applies to the whole process, not just
    // to this test.
    rlimit previous{};
    ::getrlimit(RLIMIT_FSIZE, &previous);
    rlimit limit = previous;
    // The soft limit alone is lowered; the hard limit stays, which allows raising it again
    // afterwards. At 4096 bytes, the 65536 written below cannot fit.
    limit.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    std::vector<std::uint8_t> large(65536, 'x');
    EXPECT_THROW(files.writeAtomically(tmp / "file.wav", large), fs::filesystem_error);
    ::setrlimit(RLIMIT_FSIZE, &previous);

    EXPECT_EQ(readText(tmp / "file.wav"), "old content");
    // The failed write also has to clear away what it had begun, so the old file is the folder's
    // one entry.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
    EXPECT_THROW(files.writeAtomically(tmp / "missing/file.wav", large), fs::filesystem_error);
}

// The copy keeps the errno of the call that failed (libstdc++'s copy_file turns a short sendfile
// into EIO, so a full disk read as an I/O error) and names the failing side first.
TEST(PlatformTests, ACopyKeepsTheSourcePermissionsAndTheReasonOfAFailure) {
    TemporaryFolder tmp;
    FileManager files;
    writeBytes(tmp / "source.wav", std::string(65536, 'x'));
    // The source is read-only, so the copy must end up read-only too, although it has to be filled
    // first.
    fs::permissions(tmp / "source.wav", fs::perms::owner_read | fs::perms::group_read);
    files.copy(tmp / "source.wav", tmp / "copy.wav");
    EXPECT_EQ(readText(tmp / "copy.wav"), std::string(65536, 'x'));
    EXPECT_EQ(fs::status(tmp / "copy.wav").permissions(), fs::perms::owner_read | fs::perms::group_read);

    // Returns the caught error so that its code and paths can be checked, or nothing if the copy
    // went through. Other exception types pass on and fail the test.
    const auto failure = [&](const fs::path& from,
                             const fs::path& to) -> std::optional<fs::filesystem_error> {
        try {
            files.copy(from, to);
        } catch (const fs::filesystem_error& error) {
            return error;
        }
        return std::nullopt;
    };
    auto missing = failure(tmp / "gone.wav", tmp / "other.wav");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(missing->path1(), tmp / "gone.wav");
    auto existing = failure(tmp / "source.wav", tmp / "copy.wav");
    ASSERT_TRUE(existing);
    EXPECT_EQ(existing->code(), std::errc::file_exists);
    // The destination is at fault here, so it comes first; for the missing source above, the
    // source does.
    EXPECT_EQ(existing->path1(), tmp / "copy.wav");

    // A FIFO is refused at once instead of waited on.
    ASSERT_EQ(::mkfifo((tmp / "pipe.wav").c_str(), 0600), 0);
    auto fifo = failure(tmp / "pipe.wav", tmp / "from-pipe.wav");
    ASSERT_TRUE(fifo);
    EXPECT_EQ(fifo->path1(), tmp / "pipe.wav");
    // The refusal must not leave an empty destination behind.
    EXPECT_FALSE(files.exists(tmp / "from-pipe.wav"));

    // A file-size limit stops the copy part-way, with its own reason rather than EIO.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ::getrlimit(RLIMIT_FSIZE, &previous);
    rlimit limit = previous;
    limit.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    // The result is kept and the limit restored before any check, because a failing ASSERT leaves
    // the test and would leave the limit in force for those that follow.
    auto tooLarge = failure(tmp / "source.wav", tmp / "limited.wav");
    ::setrlimit(RLIMIT_FSIZE, &previous);
    ASSERT_TRUE(tooLarge);
    EXPECT_EQ(tooLarge->code(), std::errc::file_too_large);
    EXPECT_EQ(tooLarge->path1(), tmp / "limited.wav");

    // A full disk gets its own wording; the read-only case shows other codes falling back to the
    // system's message.
    EXPECT_EQ(platform::failureReason(std::make_error_code(std::errc::no_space_on_device)),
              "the disk is full");
    EXPECT_EQ(platform::failureReason(std::make_error_code(std::errc::read_only_file_system)),
              std::make_error_code(std::errc::read_only_file_system).message());
}

TEST(PlatformTests, AWrittenFileReportsAFullDiskOnWrite) {
    TemporaryFolder tmp;
    FileManager files;
    auto file = files.createFile(tmp / "out.wav");
    file->writeAt(std::vector<std::uint8_t>{'a', 'b', 'c', 'd'}, 0);
    // Writes go to the given offset and leave the rest alone: "abcd" with X at offset 1 becomes
    // "aXcd".
    file->writeAt(std::vector<std::uint8_t>{'X'}, 1);
    file->close();
    EXPECT_EQ(readText(tmp / "out.wav"), "aXcd");
    EXPECT_EQ(fs::status(tmp / "out.wav").permissions() & fs::perms::others_write, fs::perms::none);

    // On Linux, writing to this device fails as if no space were left, while opening it succeeds,
    // so the error has to come from the write.
    auto full = files.createFile("/dev/full");
    try {
        full->writeAt(std::vector<std::uint8_t>(16, 0), 0);
        ADD_FAILURE() << "writing to /dev/full succeeded";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_space_on_device);
    }
    EXPECT_THROW(files.createFile(tmp / "missing/out.wav"), fs::filesystem_error);
}

// Kernels and file systems that refuse a way of copying: the copy takes the next way from where it
// stood, with the same bytes, and keeps to the way that worked. A full disk or a short source is an
// error whatever the way.
TEST(PlatformTests, ARangeCopyFallsBackWhereTheKernelRefusesAndReportsAFullDisk) {
    using platform::RangeCopyCalls;
    const RangeCopyCalls system = RangeCopyCalls::system();
    const auto crossDevice = +[](int, off64_t*, int, off64_t*, std::size_t, unsigned) -> ssize_t {
        errno = EXDEV;
        return -1;
    };
    const auto noCopyRange = +[](int, off64_t*, int, off64_t*, std::size_t, unsigned) -> ssize_t {
        errno = ENOSYS;
        return -1;
    };
    const auto fullDisk = +[](int, off64_t*, int, off64_t*, std::size_t, unsigned) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    const auto noSendFile = +[](int, int, off_t*, std::size_t) -> ssize_t {
        errno = EINVAL;
        return -1;
    };
    const auto unsupportedSendFile = +[](int, int, off_t*, std::size_t) -> ssize_t {
        errno = EOPNOTSUPP;
        return -1;
    };
    struct Case {
        std::string name;
        RangeCopyCalls calls;
        int fallback; // the way that worked
    };
    // The ways are numbered in the order they are tried: 0 for copy_file_range, 1 for sendfile, 2
    // for read and write. The last two cases refuse both calls with different error codes, and
    // each of these must lead on to the next way.
    const std::vector<Case> cases{
        {"copy_file_range", system, 0},
        {"across file systems: sendfile", {crossDevice, system.sendFile}, 1},
        {"neither: read and write", {noCopyRange, noSendFile}, 2},
        {"across file systems without sendfile", {crossDevice, unsupportedSendFile}, 2},
    };

    TemporaryFolder tmp;
    std::vector<std::uint8_t> source(300000);
    for (std::size_t i = 0; i < source.size(); ++i) {
        // The product alone would repeat every 256 bytes. The second term shifts it: byte 0 is 0
        // but byte 256 is 1, so a copy taken from a wrong offset shows up.
        source[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    }
    writeBytes(tmp / "in", source);
    const FileManager files;
    const auto in = files.openForReading(tmp / "in");
    ASSERT_EQ(in->size(), source.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path outPath = tmp / "out";
        platform::FileDescriptor out(::open(outPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_GE(out.get(), 0);
        // pwrite leaves the descriptor's position at 0, so a copy that ignored the given offset of
        // 4 would overwrite these bytes.
        ASSERT_EQ(::pwrite(out.get(), "head", 4, 0), 4);
        int fallback = 0;
        // Takes bytes 1000 to 250999 of the source and puts them at offset 4, so the next piece
        // has to start at 250004. `fallback` is passed in and updated, which carries the way that
        // worked over to the second call.
        platform::copyRange(in->descriptor(), in->path(), 1000, 250000, out.get(), outPath, 4, fallback,
                            c.calls);
        EXPECT_EQ(fallback, c.fallback);
        // A second range from the end of the source, as a splice's last piece.
        platform::copyRange(in->descriptor(), in->path(), 299000, 1000, out.get(), outPath, 250004, fallback,
                            c.calls);
        std::vector<std::uint8_t> expected{'h', 'e', 'a', 'd'};
        expected.insert(expected.end(), source.begin() + 1000, source.begin() + 251000);
        expected.insert(expected.end(), source.end() - 1000, source.end());
        EXPECT_EQ(testing::readBytes(outPath), expected);

        // Asking for more than the source holds names the source.
        fallback = 0;
        try {
            // The source ends at 300000, so of the 2000 bytes asked for from 299000 only 1000
            // exist.
            platform::copyRange(in->descriptor(), in->path(), 299000, 2000, out.get(), outPath, 0, fallback,
                                c.calls);
            ADD_FAILURE() << "a copy past the end of the source succeeded";
        } catch (const fs::filesystem_error& error) {
            EXPECT_EQ(error.code(), std::errc::io_error);
            EXPECT_EQ(error.path1(), in->path());
        }
    }

    // A full disk is no reason to try another way.
    platform::FileDescriptor out(::open((tmp / "full").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    int fallback = 0;
    try {
        // Only the first way reports a full disk, and the real sendfile behind it would work. That
        // `fallback` stays 0 and the file stays empty shows that it was not tried.
        platform::copyRange(in->descriptor(), in->path(), 0, 100, out.get(), tmp / "full", 0, fallback,
                            {fullDisk, system.sendFile});
        ADD_FAILURE() << "the copy succeeded";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_space_on_device);
        EXPECT_EQ(platform::failureReason(error.code()), "the disk is full");
        EXPECT_EQ(error.path1(), tmp / "full");
    }
    EXPECT_EQ(fallback, 0);
    EXPECT_EQ(fs::file_size(tmp / "full"), 0u);

    // The device that is always full takes no copy_file_range: the fallback meets the full disk.
    auto full = files.createFile("/dev/full");
    try {
        full->copyFrom(*in, 0, 1000, 0);
        ADD_FAILURE() << "copying to /dev/full succeeded";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_space_on_device);
    }
}

// An opened file reads what is there, says its size and permissions, and refuses what is no file.
TEST(PlatformTests, AFileOpenedForReadingIsARegularFile) {
    TemporaryFolder tmp;
    writeBytes(tmp / "a.wav", {1, 2, 3, 4, 5});
    fs::permissions(tmp / "a.wav", fs::perms(0604));
    const FileManager files;
    const auto file = files.openForReading(tmp / "a.wav");
    EXPECT_EQ(file->size(), 5u);
    EXPECT_EQ(file->permissions(), fs::perms(0604));
    std::vector<std::uint8_t> bytes(4);
    // Three bytes precede the offset, so two of the five remain. The return value tells how much
    // of the four-byte buffer was filled.
    EXPECT_EQ(file->readAt(bytes, 3), 2u);
    EXPECT_EQ(bytes[0], 4);
    EXPECT_EQ(bytes[1], 5);
    fs::create_directories(tmp / "folder.wav");
    ASSERT_EQ(::mkfifo((tmp / "pipe.wav").c_str(), 0644), 0);
    // Each kind of refusal has its own code. Opening a FIFO for reading would normally wait for a
    // writer, so it too must be turned down without blocking.
    for (const auto& [name, error] :
         {std::pair{"folder.wav", EISDIR}, {"pipe.wav", EINVAL}, {"missing.wav", ENOENT}}) {
        try {
            files.openForReading(tmp / name);
            ADD_FAILURE() << name;
        } catch (const fs::filesystem_error& failure) {
            EXPECT_EQ(failure.code().value(), error) << name;
            EXPECT_EQ(failure.path1(), tmp / name);
        }
    }
}

TEST(PlatformTests, RenamesNeverReplaceAndExchangesSwapInOneStep) {
    TemporaryFolder tmp;
    FileManager files;
    writeBytes(tmp / "a/file.txt", "a");
    writeBytes(tmp / "b/file.txt", "b");
    // The target name is taken, so the rename is refused and both folders keep their contents.
    EXPECT_THROW(files.rename(tmp / "a", tmp / "b"), fs::filesystem_error);
    EXPECT_EQ(readText(tmp / "a/file.txt"), "a");
    EXPECT_EQ(readText(tmp / "b/file.txt"), "b");

    // A false result means that the file system lacks the operation; a missing side is reported by
    // an exception instead, as checked below.
    ASSERT_TRUE(files.exchange(tmp / "a", tmp / "b")) << "this file system cannot exchange";
    EXPECT_EQ(readText(tmp / "a/file.txt"), "b");
    EXPECT_EQ(readText(tmp / "b/file.txt"), "a");
    EXPECT_THROW(files.exchange(tmp / "a", tmp / "missing"), fs::filesystem_error);

    files.rename(tmp / "a", tmp / "c");
    // After the exchange, folder a held the text "b", and the rename carries that along.
    EXPECT_EQ(readText(tmp / "c/file.txt"), "b");
    EXPECT_FALSE(files.exists(tmp / "a"));

    const fs::path first = files.createUniqueDirectory(tmp.path(), ".x.staging-");
    const fs::path second = files.createUniqueDirectory(tmp.path(), ".x.staging-");
    EXPECT_NE(first, second);
    EXPECT_TRUE(first.filename().string().starts_with(".x.staging-"));
    // The endings of the two unique names are not known beforehand, so they are put in order here
    // to match the sorted listing. Their leading dot places them before "b".
    EXPECT_EQ(files.entryNames(tmp.path()),
              (std::vector<std::string>{std::min(first, second).filename().string(),
                                        std::max(first, second).filename().string(), "b", "c"}));
    EXPECT_THROW(files.entryNames(tmp / "missing"), fs::filesystem_error);
}

// A hard link is a second name of the same file; a link is linked itself, never followed, and an
// existing name is never replaced.
TEST(PlatformTests, AHardLinkNamesTheSameItemAndNeverReplaces) {
    TemporaryFolder tmp;
    FileManager files;
    writeBytes(tmp / "file.txt", "one");
    fs::create_symlink("file.txt", tmp / "link");
    writeBytes(tmp / "taken", "kept");

    files.hardLink(tmp / "file.txt", tmp / "second.txt");
    EXPECT_TRUE(fs::equivalent(tmp / "file.txt", tmp / "second.txt"));
    // Linking the link gives a second symbolic link with the same relative target, not a second
    // name for file.txt.
    files.hardLink(tmp / "link", tmp / "link2");
    EXPECT_TRUE(fs::is_symlink(tmp / "link2"));
    EXPECT_EQ(fs::read_symlink(tmp / "link2"), "file.txt");
    try {
        files.hardLink(tmp / "file.txt", tmp / "taken");
        ADD_FAILURE() << "an existing name was replaced";
    } catch (const fs::filesystem_error& failure) {
        EXPECT_EQ(failure.code(), std::errc::file_exists);
        // Both names are reported, the source first and the taken name second.
        EXPECT_EQ(failure.path1(), tmp / "file.txt");
        EXPECT_EQ(failure.path2(), tmp / "taken");
    }
    EXPECT_EQ(readText(tmp / "taken"), "kept");
}

TEST(PlatformTests, ALockKeepsASecondHolderOutUntilItIsReleasedAndLeavesNoFile) {
    TemporaryFolder tmp;
    FileManager files;
    const fs::path lockFile = tmp / ".lock";
    {
        // The inner block ends the life of `held`, which is what releases the lock.
        auto held = files.tryLock(lockFile);
        ASSERT_TRUE(held);
        // The lock also excludes a second attempt from the same process; being refused is an empty
        // result, not an exception.
        EXPECT_FALSE(files.tryLock(lockFile)) << "a second open of the lock file got the lock too";
    }
    EXPECT_FALSE(files.exists(lockFile));

    // A lock file left by a holder that died holds nobody out.
    writeBytes(lockFile, "");
    // The file's mere presence does not count as a lock, so a leftover from a crash needs no
    // cleaning up by hand.
    auto again = files.tryLock(lockFile);
    EXPECT_TRUE(again);
    // A lock file that cannot be created is an error, so it is not mistaken for a lock held by
    // someone else.
    EXPECT_THROW(files.tryLock(tmp / "missing" / ".lock"), fs::filesystem_error);

    files.syncFilesystem(tmp.path());
    EXPECT_THROW(files.syncFilesystem(tmp / "missing"), fs::filesystem_error);
}

TEST(PlatformTests, PathOperations) {
    // Dot parts and the trailing slash are removed from the text; these paths need not exist.
    EXPECT_EQ(platform::standardized("/a/./b/../c/"), fs::path("/a/c"));
    EXPECT_EQ(platform::standardized("/"), fs::path("/"));
    EXPECT_EQ(platform::pathExtension("/x/Kick.WAV"), "WAV");
    // What follows the last dot counts even when the name begins with it. std::filesystem's
    // extension() gives an empty result for such a name.
    EXPECT_EQ(platform::pathExtension("/x/.DS_Store"), "DS_Store");
    EXPECT_EQ(platform::pathExtension("/x/noext"), "");
    EXPECT_EQ(platform::deletingPathExtension("a.b.wav"), "a.b");

    TemporaryFolder tmp;
    writeBytes(tmp / "real/file.wav", "x");
    fs::create_directory_symlink(tmp / "real", tmp / "alias");
    // Walks the links from left to right: alias leads to real, its parent is the temporary folder,
    // and alias leads to real again.
    EXPECT_EQ(platform::resolvingSymlinks(tmp / "alias/../alias/file.wav"), tmp / "real/file.wav");
    // A last part that does not exist is kept as it is, after the folders before it were resolved.
    EXPECT_EQ(platform::resolvingSymlinks(tmp / "alias/missing.wav"), tmp / "real/missing.wav");

    EXPECT_TRUE(platform::isWithin("/x/ALM022/Bank 1", "/x/ALM022"));
    EXPECT_TRUE(platform::isWithin("/x/ALM022", "/x/ALM022"));
    // Whole path parts are compared, so ALM0221 does not lie within ALM022 although the text
    // begins the same. A path counts as lying within itself.
    EXPECT_FALSE(platform::isWithin("/x/ALM0221/a.wav", "/x/ALM022"));
    EXPECT_FALSE(platform::isWithin("/x", "/x/ALM022"));
    EXPECT_TRUE(platform::mayLieWithin(tmp / "alias/file.wav", tmp / "real"));
    // Either side may be given through a link, so both have to be resolved before comparing.
    EXPECT_TRUE(platform::mayLieWithin(tmp / "real/file.wav", tmp / "alias"));
    EXPECT_FALSE(platform::mayLieWithin(tmp / "realer/file.wav", tmp / "real"));
}

// Both spellings agree but on a link inside the folder that leads elsewhere: a write through it
// reaches the folder's name, a walk of the folder never meets what it leads to.
TEST(PlatformTests, AnExportRootWithinItsSourceIsFoundThroughLinksAndByWholeNames) {
    TemporaryFolder folder;
    fs::create_directories(folder / "Kit" / "Out");
    fs::create_directories(folder / "Kit2");
    fs::create_directory_symlink(folder / "Kit", folder / "Link");
    fs::create_directory_symlink(folder / "Kit2", folder / "Kit" / "Away");
    struct Case {
        fs::path root;
        fs::path source;
        // The expected answer when links are resolved first; the field below is the answer when
        // the path as spelled counts as well.
        bool within;
        bool withinByAnySpelling;
    };
    // The two answers differ in the last case alone: Kit/Away/ALM022 is spelled inside Kit, but
    // Away leads to Kit2, which is outside. The ALM022 folders do not exist, so the check has to
    // work for an export not yet written.
    const std::vector<Case> cases{
        {folder / "Kit", folder / "Kit", true, true},
        // The output folder beside the kit: its export lands in the kit.
        {folder / "Kit" / "ALM022", folder / "Kit", true, true},
        {folder / "Kit" / "Out" / "Kit" / "ALM022", folder / "Kit", true, true},
        {folder / "Link" / "Out" / "Kit" / "ALM022", folder / "Kit", true, true},
        {folder / "Kit" / "Out" / "Kit" / "ALM022", folder / "Link", true, true},
        {folder / "Kit" / ".." / "Kit2" / "ALM022", folder / "Kit", false, false},
        {folder / "Kit2" / "Kit" / "ALM022", folder / "Kit", false, false},
        {folder.path(), folder / "Kit", false, false},
        {folder / "Kit" / "Away" / "ALM022", folder / "Kit", false, true},
    };
    const FileManager files;
    for (const auto& c : cases) {
        EXPECT_EQ(platform::liesWithin(files, c.root, c.source, platform::Spellings::resolved), c.within)
            << c.root << " " << c.source;
        EXPECT_EQ(platform::liesWithin(files, c.root, c.source), c.withinByAnySpelling)
            << c.root << " " << c.source;
    }
}

TEST(PlatformTests, TextServices) {
    namespace text = platform::text;
    EXPECT_EQ(text::lowercased("ÜBER Kick"), "über kick");
    // Changing case can change the length: one letter becomes two.
    EXPECT_EQ(text::uppercased("ß"), "SS");
    // The stray byte becomes U+FFFD, three bytes in UTF-8. The literal is split because the b
    // would otherwise be read as a further hex digit.
    EXPECT_EQ(text::validUTF8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    // C3 opens a two-byte character that never comes, so a cut-off ending is replaced as well.
    EXPECT_EQ(text::lowercased("A\xC3"), "a\xEF\xBF\xBD");
    EXPECT_TRUE(text::isAlphanumeric(U'é'));
    EXPECT_TRUE(text::isAlphanumeric(U'\u0301')); // combining acute accent
    EXPECT_TRUE(text::isAlphanumeric(U'٣'));      // Arabic-Indic digit
    EXPECT_FALSE(text::isAlphanumeric(U'_'));
    EXPECT_FALSE(text::isAlphanumeric(U'–'));
    EXPECT_FALSE(text::isAlphanumeric(U'\U0001F941')); // drum emoji
    // The e and its combining accent form one visible character and must stay together.
    EXPECT_EQ(text::graphemeClusters("e\xCC\x81x"), (std::vector<std::string>{"e\xCC\x81", "x"}));
    EXPECT_LT(text::compareCanonically("B.wav", "a.wav"), 0);
    // Digits compare as characters, so "10" comes before "9"; there is no numeric ordering.
    EXPECT_LT(text::compareCanonically("10", "9"), 0);
    EXPECT_EQ(text::compareCanonically("caf\xC3\xA9", "cafe\xCC\x81"), 0);
    // The accented letter sorts by its composed form U+00E9, after z. Compared in decomposed form
    // it would begin with e and come before.
    EXPECT_GT(text::compareCanonically("\xC3\xA9", "z"), 0);
}

TEST(PlatformTests, SecureRandomStaysInRange) {
    std::set<std::uint64_t> seen;
    // With 200 draws, the chance of missing one of six equally likely values is around one in
    // 10^15, so the check for all six below does not fail by luck.
    for (int i = 0; i < 200; ++i) {
        std::uint64_t value = platform::SecureRandom::nextBelow(6);
        EXPECT_LT(value, 6u);
        seen.insert(value);
    }
    EXPECT_EQ(seen.size(), 6u);
    // A bound of 1 leaves 0 as the single possible value.
    EXPECT_EQ(platform::SecureRandom::nextBelow(1), 0u);
    EXPECT_NE(platform::SecureRandom::next(), platform::SecureRandom::next());
}

} // namespace
} // namespace kelpforge
