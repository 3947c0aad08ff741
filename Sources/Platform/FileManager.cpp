#include "Platform/FileManager.hpp"

#include "Platform/FileDescriptor.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <random>
#include <string>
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

void closeChecked(FileDescriptor& fd, const Path& path) {
    // A failing close can be the first report of a full disk.
    if (::close(fd.release()) != 0) {
        throwErrno("Unable to write the file", path);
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

} // namespace

void FileManager::walk(const Path& root, const WalkOptions& options,
                       const std::function<void(const WalkEntry&)>& visit) const {
    struct Frame {
        std::vector<WalkEntry> entries;
        std::size_t next = 0;
    };

    auto list = [&](const Path& folder, std::error_code& error) {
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
    };

    std::error_code error;
    if (!fs::is_directory(root, error)) {
        throw fs::filesystem_error("Unable to open the folder", root,
                                   error ? error : std::make_error_code(std::errc::not_a_directory));
    }
    std::vector<Frame> stack;
    stack.push_back({list(root, error)});
    if (error) {
        throw fs::filesystem_error("Unable to open the folder", root, error);
    }
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.entries.size()) {
            stack.pop_back();
            continue;
        }
        WalkEntry entry = std::move(top.entries[top.next++]);
        visit(entry);
        if (entry.kind == FileKind::directory) {
            std::error_code listError;
            auto children = list(entry.path, listError);
            // A folder that cannot be read is passed over; its entries are not reached.
            if (!listError) {
                stack.push_back({std::move(children)});
            }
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

bool FileManager::isDirectory(const Path& path) const {
    std::error_code error;
    return fs::is_directory(path, error);
}

bool FileManager::exists(const Path& path) const {
    std::error_code error;
    auto status = fs::symlink_status(path, error);
    return !error && status.type() != fs::file_type::not_found;
}

void FileManager::remove(const Path& path) const {
    // remove_all deletes links themselves and never follows them.
    fs::remove_all(path);
}

void FileManager::copy(const Path& from, const Path& to) const {
    fs::copy_file(from, to, fs::copy_options::none);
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
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        throwErrno("Unable to read the file", path);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        throwErrno("Unable to read the file", path);
    }
    if (S_ISDIR(info.st_mode)) {
        throwErrno("Unable to read the file", path, EISDIR);
    }
    if (!S_ISREG(info.st_mode)) {
        throwErrno("Unable to read the file", path, EINVAL);
    }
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

    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.get() < 0) {
        throwErrno("Unable to write the file", path);
    }
    try {
        writeAll(fd.get(), bytes, path);
        if (durability == Durability::durable && ::fsync(fd.get()) != 0) {
            throwErrno("Unable to write the file", path);
        }
        closeChecked(fd, path);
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
    }
}

void FileManager::writeInPlace(const Path& path, std::span<const std::uint8_t> bytes) const {
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
        throwErrno("Unable to write the file", path);
    }
    writeAll(fd.get(), bytes, path);
    closeChecked(fd, path);
}

std::shared_ptr<const FileManager> FileManager::defaultManager() {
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
