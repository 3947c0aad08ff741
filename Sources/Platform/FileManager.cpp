// SPDX-License-Identifier: GPL-3.0-or-later
#include "Platform/FileManager.hpp"

#include "Platform/FileDescriptor.hpp"
#include "Platform/SecureRandom.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <random>
#include <string>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kelpforge::platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throwErrno(const std::string& what, const Path& path, int error = errno) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

FileKind kindOf(fs::file_type type) {
    switch (type) {
    case fs::file_type::directory:
        return FileKind::directory;
    case fs::file_type::regular:
        return FileKind::regularFile;
    case fs::file_type::symlink:
        return FileKind::symlink;
    default:
        return FileKind::other;
    }
}

fs::file_type typeOf(mode_t mode) {
    switch (mode & S_IFMT) {
    case S_IFREG:
        return fs::file_type::regular;
    case S_IFDIR:
        return fs::file_type::directory;
    case S_IFLNK:
        return fs::file_type::symlink;
    case S_IFCHR:
        return fs::file_type::character;
    case S_IFBLK:
        return fs::file_type::block;
    case S_IFIFO:
        return fs::file_type::fifo;
    case S_IFSOCK:
        return fs::file_type::socket;
    default:
        return fs::file_type::unknown;
    }
}

void writeAll(int fd, std::span<const std::uint8_t> bytes, const Path& path) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwErrno("Unable to write the file", path);
        }
        written += static_cast<std::size_t>(n);
    }
}

// The path that failed comes first, so a caller can tell a source it could not read from a
// destination it could not write.
[[noreturn]] void throwCopyError(const Path& failing, const Path& other, int error = errno) {
    throw fs::filesystem_error("Unable to copy the file", failing, other,
                               std::error_code(error, std::generic_category()));
}

void closeChecked(FileDescriptor& fd, const Path& path) {
    // A failing close can be the first report of a full disk.
    if (::close(fd.release()) != 0) {
        throwErrno("Unable to write the file", path);
    }
}

void writeAllAt(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset, const Path& path) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::pwrite(fd, bytes.data() + written, bytes.size() - written,
                             static_cast<off_t>(offset + written));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwErrno("Unable to write the file", path);
        }
        written += static_cast<std::size_t>(n);
    }
}

class DescriptorFile final : public WritableFile {
public:
    DescriptorFile(int fd, Path path) : fd_(fd), path_(std::move(path)) {}

    void writeAt(std::span<const std::uint8_t> bytes, std::uint64_t offset) override {
        writeAllAt(fd_.get(), bytes, offset, path_);
    }
    void copyFrom(const ReadableFile& source, std::uint64_t sourceOffset, std::uint64_t length,
                  std::uint64_t offset) override {
        copyRange(source.descriptor(), source.path(), sourceOffset, length, fd_.get(), path_, offset,
                  fallback_);
    }
    void setPermissions(fs::perms permissions) override {
        if (::fchmod(fd_.get(), static_cast<mode_t>(permissions) & 07777) != 0) {
            throwErrno("Unable to write the file", path_);
        }
    }
    void close() override { closeChecked(fd_, path_); }

    int descriptor() const { return fd_.get(); }

private:
    FileDescriptor fd_;
    Path path_;
    int fallback_ = 0; // the copy method that worked last, kept for the next piece
};

class DescriptorReadable final : public ReadableFile {
public:
    DescriptorReadable(int fd, Path path, std::uint64_t size, fs::perms permissions)
        : fd_(fd), path_(std::move(path)), size_(size), permissions_(permissions) {}

    const Path& path() const override { return path_; }
    std::uint64_t size() const override { return size_; }
    fs::perms permissions() const override { return permissions_; }
    std::size_t readAt(std::span<std::uint8_t> bytes, std::uint64_t offset) const override {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::pread(fd_.get(), bytes.data() + done, bytes.size() - done,
                                      static_cast<off_t>(offset + done));
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throwErrno("Unable to read the file", path_);
            }
            if (n == 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        return done;
    }
    int descriptor() const override { return fd_.get(); }

private:
    FileDescriptor fd_;
    Path path_;
    std::uint64_t size_;
    fs::perms permissions_;
};

ssize_t systemCopyFileRange(int in, off64_t* inOffset, int out, off64_t* outOffset, std::size_t length,
                            unsigned flags) {
    return ::copy_file_range(in, inOffset, out, outOffset, length, flags);
}

ssize_t systemSendFile(int out, int in, off_t* inOffset, std::size_t length) {
    return ::sendfile(out, in, inOffset, length);
}

// What a kernel or file system says when it cannot make a copy this way, as opposed to a failing disk.
bool copyUnsupported(int error) {
    return error == EXDEV || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP || error == EINVAL ||
           error == EBADF || error == ETXTBSY || error == EPERM;
}

// Writes `temporary` through `write`, then renames it over `path`; errors name `path`.
void writeThroughTemporary(const Path& path, const std::function<void(WritableFile&)>& write,
                           Durability durability);

class FlockLock final : public FileLock {
public:
    FlockLock(int fd, Path path) : fd_(fd), path_(std::move(path)) {}
    // Removed while still held: whoever opened this file meanwhile finds, once it gets the lock,
    // that the name no longer leads to it, and starts again.
    ~FlockLock() override { ::unlink(path_.c_str()); }

private:
    FileDescriptor fd_;
    Path path_;
};

// Copies with read and write where copy_file_range cannot (across file systems, or a kernel or
// file system without it), from where that left off.
void copyByReading(int in, int out, const Path& from, const Path& to) {
    std::vector<std::uint8_t> buffer(1 << 17);
    while (true) {
        ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwCopyError(from, to);
        }
        if (n == 0) {
            return;
        }
        try {
            writeAll(out, std::span(buffer.data(), static_cast<std::size_t>(n)), to);
        } catch (const fs::filesystem_error& error) {
            throwCopyError(to, from, error.code().value());
        }
    }
}

std::string randomLetters(std::size_t count) {
    static constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string result;
    for (std::size_t i = 0; i < count; ++i) {
        result += letters[SecureRandom::nextBelow(letters.size())];
    }
    return result;
}

// Temporary files of `target` that a killed writer left: named for the target, by a process that
// no longer runs. A live writer's file, or one whose process id was taken again, stays.
void removeStaleTemporaries(const Path& folder, const Path& target) {
    // Appended piece by piece: GCC 12's -Wrestrict misreads "." + string in Release builds.
    std::string prefix = ".";
    prefix += target.filename().string();
    prefix += ".tmp-";
    std::error_code error;
    for (fs::directory_iterator it(folder, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        const std::string name = it->path().filename().native();
        if (!name.starts_with(prefix)) {
            continue;
        }
        const std::string rest = name.substr(prefix.size());
        const auto digits = rest.find_first_not_of("0123456789");
        if (digits == 0 || digits == std::string::npos || rest[digits] != '-') {
            continue;
        }
        const long pid = std::strtol(rest.substr(0, digits).c_str(), nullptr, 10);
        if (pid > 0 && pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            ::unlink(it->path().c_str());
        }
    }
}

std::string temporaryName(const Path& target) {
    static std::atomic<std::uint64_t> counter{0};
    thread_local std::mt19937_64 noise{std::random_device{}()};
    const std::string suffix = ".tmp-" + std::to_string(::getpid()) + "-" +
                               std::to_string(counter.fetch_add(1)) + "-" + std::to_string(noise() % 1000000);
    // One file name holds at most 255 bytes, so the target's name is cut to leave room for
    // the dot and the suffix, which alone keep temporary names apart.
    std::string name = target.filename().string();
    name.resize(std::min(name.size(), std::size_t{255} - 1 - suffix.size()));
    // Hidden, so a walk that skips hidden names never picks up a leftover.
    return "." + name + suffix;
}

// One folder's entries, sorted by the bytes of their names, each of the kind the listing gives.
std::vector<WalkEntry> listed(const Path& folder, const WalkOptions& options, std::error_code& error) {
    struct Named {
        std::string name;
        WalkEntry entry;
    };
    std::vector<Named> named;
    fs::directory_iterator it(folder, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        std::string name = it->path().filename().native();
        if (options.skipHidden && !name.empty() && name.front() == '.') {
            continue;
        }
        // These use the type the directory listing already gave, without a stat per entry.
        std::error_code typeError;
        FileKind kind = FileKind::other;
        if (it->is_symlink(typeError)) {
            kind = FileKind::symlink;
        } else if (it->is_directory(typeError)) {
            kind = FileKind::directory;
        } else if (it->is_regular_file(typeError)) {
            kind = FileKind::regularFile;
        }
        named.push_back({std::move(name), {it->path(), typeError ? FileKind::other : kind}});
    }
    std::sort(named.begin(), named.end(), [](const Named& a, const Named& b) { return a.name < b.name; });
    std::vector<WalkEntry> entries;
    entries.reserve(named.size());
    for (auto& item : named) {
        entries.push_back(std::move(item.entry));
    }
    return entries;
}

} // namespace

void FileManager::walk(const Path& root, const WalkOptions& options,
                       const std::function<void(const WalkEntry&)>& visit) const {
    struct Frame {
        std::vector<WalkEntry> entries;
        std::size_t next = 0;
    };

    std::vector<Frame> stack;
    stack.push_back({listFolder(root, options)});
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.entries.size()) {
            stack.pop_back();
            continue;
        }
        WalkEntry entry = std::move(top.entries[top.next++]);
        // Listed before it is visited, so the visit can say that a folder was not entered.
        std::optional<std::vector<WalkEntry>> children;
        if (entry.kind == FileKind::directory) {
            try {
                children = listFolder(entry.path, options);
            } catch (const fs::filesystem_error&) {
                entry.unreadable = true;
            }
        }
        visit(entry);
        if (children) {
            stack.push_back({std::move(*children)});
        }
    }
}

FileKind FileManager::fileKind(const Path& path) const {
    std::error_code error;
    auto status = fs::status(path, error);
    if (!error) {
        return kindOf(status.type());
    }
    std::error_code linkError;
    if (fs::symlink_status(path, linkError).type() == fs::file_type::symlink && !linkError) {
        return FileKind::symlink;
    }
    throw fs::filesystem_error("Unable to read the properties of the file", path, error);
}

LinkTarget FileManager::followLinks(const Path& path) const {
    // As many links as the kernel follows in one path.
    constexpr int mostLinks = 40;
    Path current = path;
    struct stat info {};
    for (int followed = 0;; ++followed) {
        if (::lstat(current.c_str(), &info) != 0) {
            // ENOTDIR: a file where a folder of the path should be, so nothing is there either.
            if (errno != ENOENT && errno != ENOTDIR) {
                throwErrno("Unable to read the properties of the file", path);
            }
            break;
        }
        if (!S_ISLNK(info.st_mode)) {
            return {current, typeOf(info.st_mode)};
        }
        if (followed == mostLinks) {
            throwErrno("Unable to follow the link", path, ELOOP);
        }
        std::error_code error;
        const Path target = fs::read_symlink(current, error);
        if (error) {
            throw fs::filesystem_error("Unable to follow the link", path, error);
        }
        // Not normalised: ".." in a link is the parent of the folder the link really lies in.
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    // Missing at the end of the names; the kernel may still reach something through a link of its
    // own making, such as /proc/self/fd/1 to a pipe.
    if (current != path && ::stat(path.c_str(), &info) == 0) {
        // A file reached so cannot be replaced by name.
        return {path, S_ISREG(info.st_mode) ? fs::file_type::unknown : typeOf(info.st_mode)};
    }
    return {current, fs::file_type::not_found};
}

bool FileManager::isDirectory(const Path& path) const {
    std::error_code error;
    return fs::is_directory(path, error);
}

bool FileManager::exists(const Path& path) const {
    std::error_code error;
    auto status = fs::symlink_status(path, error);
    return !error && status.type() != fs::file_type::not_found;
}

std::optional<FileIdentity> FileManager::identity(const Path& path) const {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

void FileManager::remove(const Path& path) const {
    // remove_all deletes links themselves and never follows them.
    fs::remove_all(path);
}

void FileManager::copy(const Path& from, const Path& to) const {
    // Non-blocking, so a FIFO in the source's place is refused below instead of waited on.
    FileDescriptor in(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (in.get() < 0) {
        throwCopyError(from, to);
    }
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) {
        throwCopyError(from, to);
    }
    if (!S_ISREG(info.st_mode)) {
        throwCopyError(from, to, S_ISDIR(info.st_mode) ? EISDIR : ENOTSUP);
    }
    // Created writable by its owner only, then given the source's permissions, as libstdc++'s copy_file does.
    FileDescriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IWUSR));
    if (out.get() < 0) {
        throwCopyError(to, from);
    }
    if (::fchmod(out.get(), info.st_mode & 07777) != 0) {
        throwCopyError(to, from);
    }
    while (true) {
        ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, std::size_t{1} << 30, 0);
        if (n > 0) {
            continue;
        }
        if (n == 0) {
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF) {
            copyByReading(in.get(), out.get(), from, to);
            break;
        }
        // copy_file_range does not say which side failed; a full or failing disk is the usual cause.
        throwCopyError(to, from);
    }
    if (::close(out.release()) != 0) {
        throwCopyError(to, from);
    }
}

std::unique_ptr<WritableFile> FileManager::createFile(const Path& path) const {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        throwErrno("Unable to create the file", path);
    }
    return std::make_unique<DescriptorFile>(fd, path);
}

std::unique_ptr<WritableFile> FileManager::openForUpdating(const Path& path) const {
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        throwErrno("Unable to write the file", path);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        throwErrno("Unable to write the file", path);
    }
    if (!S_ISREG(info.st_mode)) {
        throwErrno("Unable to write the file", path, EINVAL);
    }
    return std::make_unique<DescriptorFile>(fd.release(), path);
}

namespace {

// Opens a regular file for reading: a folder fails with EISDIR, anything else that is no regular
// file with EINVAL. Non-blocking, so a FIFO in the file's place is refused instead of waited on.
FileDescriptor openRegularFile(const Path& path, struct stat& info) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        throwErrno("Unable to read the file", path);
    }
    if (::fstat(fd.get(), &info) != 0) {
        throwErrno("Unable to read the file", path);
    }
    if (S_ISDIR(info.st_mode)) {
        throwErrno("Unable to read the file", path, EISDIR);
    }
    if (!S_ISREG(info.st_mode)) {
        throwErrno("Unable to read the file", path, EINVAL);
    }
    return fd;
}

} // namespace

std::unique_ptr<ReadableFile> FileManager::openForReading(const Path& path) const {
    struct stat info {};
    FileDescriptor fd = openRegularFile(path, info);
    return std::make_unique<DescriptorReadable>(fd.release(), path, static_cast<std::uint64_t>(info.st_size),
                                                static_cast<fs::perms>(info.st_mode & 07777));
}

void FileManager::rename(const Path& from, const Path& to) const {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        throw fs::filesystem_error("Unable to rename", from, to,
                                   std::error_code(errno, std::generic_category()));
    }
    // A file system without RENAME_NOREPLACE; only this process writes here, under its lock.
    if (exists(to)) {
        throw fs::filesystem_error("Unable to rename", from, to,
                                   std::make_error_code(std::errc::file_exists));
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
        throw fs::filesystem_error("Unable to rename", from, to,
                                   std::error_code(errno, std::generic_category()));
    }
}

void FileManager::hardLink(const Path& from, const Path& to) const {
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) {
        throw fs::filesystem_error("Unable to link", from, to,
                                   std::error_code(errno, std::generic_category()));
    }
}

bool FileManager::exchange(const Path& first, const Path& second) const {
    if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) {
        return true;
    }
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
        return false;
    }
    throw fs::filesystem_error("Unable to exchange", first, second,
                               std::error_code(errno, std::generic_category()));
}

Path FileManager::createUniqueDirectory(const Path& folder, std::string_view prefix) const {
    for (int attempt = 0;; ++attempt) {
        Path candidate = folder / (std::string(prefix) + randomLetters(10));
        if (::mkdir(candidate.c_str(), 0777) == 0) {
            return candidate;
        }
        if (errno != EEXIST || attempt == 100) {
            throwErrno("Unable to create the folder", candidate);
        }
    }
}

std::vector<WalkEntry> FileManager::listFolder(const Path& folder, const WalkOptions& options) const {
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        throw fs::filesystem_error("Unable to open the folder", folder,
                                   error ? error : std::make_error_code(std::errc::not_a_directory));
    }
    std::vector<WalkEntry> entries = listed(folder, options, error);
    if (error) {
        throw fs::filesystem_error("Unable to open the folder", folder, error);
    }
    return entries;
}

std::vector<std::string> FileManager::entryNames(const Path& folder) const {
    std::vector<std::string> names;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        names.push_back(it->path().filename().native());
    }
    if (error) {
        throw fs::filesystem_error("Unable to read the folder", folder, error);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::unique_ptr<FileLock> FileManager::tryLock(const Path& lockFile) const {
    while (true) {
        FileDescriptor fd(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        if (fd.get() < 0) {
            throwErrno("Unable to lock", lockFile);
        }
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EWOULDBLOCK) {
                return nullptr;
            }
            throwErrno("Unable to lock", lockFile);
        }
        // The holder before may have removed the file as it let go: a lock on a removed file
        // keeps nobody out, so take the one the name leads to now.
        struct stat held {};
        struct stat named {};
        if (::fstat(fd.get(), &held) != 0) {
            throwErrno("Unable to lock", lockFile);
        }
        if (::stat(lockFile.c_str(), &named) != 0 || named.st_ino != held.st_ino ||
            named.st_dev != held.st_dev) {
            continue;
        }
        return std::make_unique<FlockLock>(fd.release(), lockFile);
    }
}

void FileManager::syncFilesystem(const Path& path) const {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        throwErrno("Unable to write to the disk", path);
    }
    if (::syncfs(fd.get()) != 0) {
        throwErrno("Unable to write to the disk", path);
    }
}

void FileManager::startWritingToDisk(const Path& file) const {
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0) {
        (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    }
}

void FileManager::syncToDisk(const Path& path) const {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        throwErrno("Unable to write to the disk", path);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        throwErrno("Unable to write to the disk", path);
    }
    // A file's size is part of its data; a folder's entries are what a folder holds.
    const int synced = S_ISDIR(info.st_mode) ? ::fsync(fd.get()) : ::fdatasync(fd.get());
    if (synced != 0) {
        throwErrno("Unable to write to the disk", path);
    }
}

void FileManager::createDirectories(const Path& path) const {
    std::error_code error;
    fs::create_directories(path, error);
    if (error) {
        throw fs::filesystem_error("Unable to create the folder", path, error);
    }
    if (!fs::is_directory(path, error)) {
        throw fs::filesystem_error("Unable to create the folder", path,
                                   std::make_error_code(std::errc::not_a_directory));
    }
}

std::vector<std::uint8_t> FileManager::readWholeFile(const Path& path) const {
    struct stat info {};
    FileDescriptor fd = openRegularFile(path, info);
    // Callers often add a little (a metadata chunk) before writing back; the spare room
    // keeps that from copying the whole file again, and reading to the size fstat gave
    // keeps a large file from doubling its buffer.
    const auto expected = static_cast<std::size_t>(info.st_size);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(expected + 4096);
    bytes.resize(expected);
    std::size_t filled = 0;
    auto readInto = [&](std::uint8_t* target, std::size_t count) -> std::size_t {
        while (true) {
            ssize_t n = ::read(fd.get(), target, count);
            if (n >= 0) {
                return static_cast<std::size_t>(n);
            }
            if (errno != EINTR) {
                throwErrno("Unable to read the file", path);
            }
        }
    };
    while (filled < expected) {
        std::size_t n = readInto(bytes.data() + filled, expected - filled);
        if (n == 0) {
            break;
        }
        filled += n;
    }
    bytes.resize(filled);
    // The file may have grown since fstat.
    std::uint8_t more[16384];
    for (std::size_t n = filled == expected ? readInto(more, sizeof more) : 0; n > 0;
         n = readInto(more, sizeof more)) {
        bytes.insert(bytes.end(), more, more + n);
    }
    return bytes;
}

void FileManager::writeAtomically(const Path& path, std::span<const std::uint8_t> bytes,
                                  Durability durability) const {
    writeThroughTemporary(
        path, [&](WritableFile& file) { file.writeAt(bytes, 0); }, durability);
}

void FileManager::writeAtomically(const Path& path, const std::function<void(WritableFile&)>& write,
                                  Durability durability) const {
    writeThroughTemporary(path, write, durability);
}

namespace {

void writeThroughTemporary(const Path& path, const std::function<void(WritableFile&)>& write,
                           Durability durability) {
    Path folder = path.has_parent_path() ? path.parent_path() : Path(".");
    Path temporary = folder / temporaryName(path);

    // Keep the permissions of the file being replaced.
    mode_t mode = 0666;
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0) {
        if (S_ISDIR(existing.st_mode)) {
            throwErrno("Unable to write the file", path, EISDIR);
        }
        mode = existing.st_mode & 07777;
    }

    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        throwErrno("Unable to write the file", path);
    }
    DescriptorFile file(fd, path);
    try {
        write(file);
        if (durability == Durability::durable && ::fsync(file.descriptor()) != 0) {
            throwErrno("Unable to write the file", path);
        }
        file.close();
        if (::rename(temporary.c_str(), path.c_str()) != 0) {
            throwErrno("Unable to write the file", path);
        }
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    if (durability == Durability::durable) {
        FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() >= 0) {
            ::fsync(dir.get());
        }
        removeStaleTemporaries(folder, path);
    }
}

} // namespace

void FileManager::writeInPlace(const Path& path, std::span<const std::uint8_t> bytes) const {
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
        throwErrno("Unable to write the file", path);
    }
    writeAll(fd.get(), bytes, path);
    closeChecked(fd, path);
}

std::shared_ptr<const FileManager> FileManager::system() {
    static const auto manager = std::make_shared<const FileManager>();
    return manager;
}

Path standardized(const Path& path) {
    Path result = (path.is_absolute() ? path : fs::absolute(path)).lexically_normal();
    if (!result.has_filename() && result != result.root_path()) {
        result = result.parent_path();
    }
    return result;
}

Path resolvingSymlinks(const Path& path) {
    std::error_code error;
    Path resolved = fs::weakly_canonical(standardized(path), error);
    return error ? standardized(path) : standardized(resolved);
}

bool isWithin(const Path& path, const Path& folder) {
    auto pathPart = path.begin();
    for (auto folderPart = folder.begin(); folderPart != folder.end(); ++folderPart, ++pathPart) {
        if (pathPart == path.end() || *pathPart != *folderPart) {
            return false;
        }
    }
    return true;
}

namespace {

// Every spelling under which a location may be reached: as written, through the real folder
// that holds it, and with every link resolved.
std::vector<Path> locationForms(const Path& path) {
    Path written = standardized(path);
    std::vector<Path> forms{written};
    if (written.has_parent_path() && written != written.root_path()) {
        forms.push_back(resolvingSymlinks(written.parent_path()) / written.filename());
    }
    forms.push_back(resolvingSymlinks(written));
    return forms;
}

} // namespace

bool mayLieWithin(const Path& path, const Path& folder) {
    const auto folderForms = locationForms(folder);
    for (const auto& pathForm : locationForms(path)) {
        for (const auto& folderForm : folderForms) {
            if (isWithin(pathForm, folderForm)) {
                return true;
            }
        }
    }
    return false;
}

bool liesWithin(const FileManager& files, const Path& path, const Path& folder, Spellings spellings) {
    const bool byName = spellings == Spellings::any
                            ? mayLieWithin(path, folder)
                            : isWithin(resolvingSymlinks(path), resolvingSymlinks(folder));
    if (byName) {
        return true;
    }
    const std::optional<FileIdentity> target = files.identity(folder);
    if (!target) {
        return false;
    }
    Path climbing = standardized(path);
    if (files.identity(climbing) == target) {
        return true;
    }
    // From the folder that holds it; parts that do not exist yet would be made inside whatever
    // holds them.
    climbing = climbing.parent_path();
    std::optional<FileIdentity> current = files.identity(climbing);
    while (!current && climbing.has_relative_path()) {
        climbing = climbing.parent_path();
        current = files.identity(climbing);
    }
    // ".." of a folder is its real parent, whatever name or link led to it; it stops at "/".
    while (current) {
        if (*current == *target) {
            return true;
        }
        climbing /= "..";
        const std::optional<FileIdentity> parent = files.identity(climbing);
        if (parent == current) {
            return false;
        }
        current = parent;
    }
    return false;
}

const RangeCopyCalls& RangeCopyCalls::system() {
    static const RangeCopyCalls calls{systemCopyFileRange, systemSendFile};
    return calls;
}

void copyRange(int in, const Path& inPath, std::uint64_t inOffset, std::uint64_t length, int out,
               const Path& outPath, std::uint64_t outOffset, int& fallback, const RangeCopyCalls& calls) {
    constexpr std::uint64_t largestStep = std::uint64_t{1} << 30;
    const auto advance = [&](ssize_t n) {
        inOffset += static_cast<std::uint64_t>(n);
        outOffset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::uint64_t>(n);
    };
    const auto sourceEnded = [&] { throwErrno("Unable to read the file", inPath, EIO); };
    // What a copy in the kernel gave: bytes, the source's end, or a refusal that moves on to the
    // next way.
    const auto settle = [&](ssize_t n) {
        if (n > 0) {
            advance(n);
        } else if (n == 0) {
            sourceEnded();
        } else if (errno != EINTR) {
            if (!copyUnsupported(errno)) {
                // Neither call says which side failed; a full or failing disk is the usual cause.
                throwErrno("Unable to write the file", outPath);
            }
            ++fallback;
        }
    };
    std::vector<std::uint8_t> buffer;
    while (length > 0) {
        const auto step = static_cast<std::size_t>(std::min(length, largestStep));
        if (fallback == 0) {
            auto from = static_cast<off64_t>(inOffset);
            auto to = static_cast<off64_t>(outOffset);
            settle(calls.copyFileRange(in, &from, out, &to, step, 0));
            continue;
        }
        if (fallback == 1) {
            if (::lseek(out, static_cast<off_t>(outOffset), SEEK_SET) < 0) {
                throwErrno("Unable to write the file", outPath);
            }
            auto from = static_cast<off_t>(inOffset);
            settle(calls.sendFile(out, in, &from, step));
            continue;
        }
        buffer.resize(std::min<std::size_t>(step, std::size_t{1} << 17));
        const ssize_t n = ::pread(in, buffer.data(), buffer.size(), static_cast<off_t>(inOffset));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwErrno("Unable to read the file", inPath);
        }
        if (n == 0) {
            sourceEnded();
        }
        writeAllAt(out, std::span(buffer.data(), static_cast<std::size_t>(n)), outOffset, outPath);
        advance(n);
    }
}

std::string failureReason(const std::error_code& code) {
    if (code == std::errc::no_space_on_device) {
        return "the disk is full";
    }
    if (code.default_error_condition() == std::error_condition(EDQUOT, std::generic_category())) {
        return "the disk quota is used up";
    }
    return code.message();
}

std::string pathExtension(const Path& path) {
    std::string name = path.filename().string();
    auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::string deletingPathExtension(const std::string& fileName) {
    auto dot = fileName.rfind('.');
    return dot == std::string::npos ? fileName : fileName.substr(0, dot);
}

} // namespace kelpforge::platform
