// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>
#include <vector>

namespace kelpforge::platform {

using Path = std::filesystem::path;

// What an item on disk is. Symbolic links are reported as such by the walk;
// `fileKind` follows them.
enum class FileKind { directory, regularFile, symlink, other };

struct WalkEntry {
    Path path;     // the root joined with the names below it
    FileKind kind; // of the entry itself, links not followed
    // A folder the walk could not list (no permission, say), so nothing below it was visited.
    bool unreadable = false;

    bool operator==(const WalkEntry&) const = default;
};

// Which item a path reaches on its file system: two paths reach the same item exactly when these
// agree, whatever their letters, links or mounts.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    bool operator==(const FileIdentity&) const = default;
};

struct WalkOptions {
    // Skip names beginning with "." and everything inside such folders.
    bool skipHidden = false;
};

// The item a write through a path reaches, and its type (`not_found` when nothing is there).
struct LinkTarget {
    Path path;
    std::filesystem::file_type type = std::filesystem::file_type::not_found;

    bool operator==(const LinkTarget&) const = default;
};

// Whether a written file must survive a power cut (fsync before the rename).
enum class Durability { normal, durable };

// A regular file opened for reading by `FileManager::openForReading`; its size and permissions are
// those it had when it was opened. Failures throw std::filesystem::filesystem_error carrying the
// errno of the call that failed.
class ReadableFile {
public:
    virtual ~ReadableFile() = default;

    virtual const Path& path() const = 0;
    virtual std::uint64_t size() const = 0;
    virtual std::filesystem::perms permissions() const = 0;

    // Fills `bytes` from `offset`; fewer bytes only where the file ends. Returns how many.
    virtual std::size_t readAt(std::span<std::uint8_t> bytes, std::uint64_t offset) const = 0;

    // The open descriptor, for copies the kernel makes between files.
    virtual int descriptor() const = 0;
};

// A file opened for writing by `FileManager::createFile`. Failures throw
// std::filesystem::filesystem_error carrying the errno of the call that failed.
class WritableFile {
public:
    // Closes the file without a check when `close` was not called.
    virtual ~WritableFile() = default;

    // Writes all of `bytes` at `offset`.
    virtual void writeAt(std::span<const std::uint8_t> bytes, std::uint64_t offset) = 0;

    // Copies `length` bytes of `source` from `sourceOffset` to `offset` here, in the kernel where the
    // file systems allow (copy_file_range, else sendfile, else read and write). A source that ends
    // early fails with EIO naming the source; other read failures name the source too.
    virtual void copyFrom(const ReadableFile& source, std::uint64_t sourceOffset, std::uint64_t length,
                          std::uint64_t offset) = 0;

    // Sets exactly these permissions, whatever the umask.
    virtual void setPermissions(std::filesystem::perms permissions) = 0;

    // A failing close can be the first report of a full disk.
    virtual void close() = 0;
};

// An advisory lock taken by `FileManager::tryLock`; destroying it removes the lock file and lets go.
class FileLock {
public:
    virtual ~FileLock() = default;
};

// The file-system services of the core. Every failure throws
// std::filesystem::filesystem_error carrying the platform's own text.
// Tests subclass it to inject faults; everything else uses `system()`.
class FileManager {
public:
    virtual ~FileManager() = default;

    // Pre-order walk below `root` (the root itself is not visited). Entries of each
    // folder come sorted by the bytes of their names. Links to folders are not
    // followed; a folder that cannot be read is visited, marked unreadable, but not entered.
    // Every folder is listed through `listFolder`. Throws when `root` itself cannot be opened
    // as a folder.
    virtual void walk(const Path& root, const WalkOptions& options,
                      const std::function<void(const WalkEntry&)>& visit) const;

    // The entries directly in `folder` as the walk lists them: sorted by the bytes of their names,
    // links not followed. Throws when `folder` cannot be opened as a folder.
    virtual std::vector<WalkEntry> listFolder(const Path& folder, const WalkOptions& options) const;

    // The kind of the item at `path`, following links. A dangling link is `symlink`.
    // Throws when nothing can be learnt about the path.
    virtual FileKind fileKind(const Path& path) const;

    // What a write to `path` reaches: `path` itself, or the item its symbolic links lead to,
    // followed one at a time (a dangling link ends at the missing item it names). A link the kernel
    // follows to no named item (a pipe behind /proc/self/fd) gives the link's path with the
    // kernel's type, `unknown` for a file. Throws ELOOP, naming `path`, when the links go round in a
    // loop.
    virtual LinkTarget followLinks(const Path& path) const;

    // True when the path names a folder, following links; false on any error.
    virtual bool isDirectory(const Path& path) const;

    // True when any item exists at the path, a dangling link included.
    virtual bool exists(const Path& path) const;

    // The identity of the item at the path, links followed; none when nothing can be reached there.
    virtual std::optional<FileIdentity> identity(const Path& path) const;

    // Removes a file, a link, or a folder with all its content. Links inside
    // a removed folder are removed, never followed.
    virtual void remove(const Path& path) const;

    // Byte-for-byte copy of a regular file to a destination where nothing exists, with the
    // source's permissions. The error keeps the errno of the failing call (a full disk reads as
    // ENOSPC) and names the source first when reading failed, the destination first otherwise.
    virtual void copy(const Path& from, const Path& to) const;

    // Creates or truncates `path` for writing (permissions 0644 before the umask).
    virtual std::unique_ptr<WritableFile> createFile(const Path& path) const;

    // Opens an existing regular file for writing over its bytes: nothing created, nothing cut off.
    virtual std::unique_ptr<WritableFile> openForUpdating(const Path& path) const;

    // Opens a regular file for reading: a folder fails with EISDIR, anything else that is no
    // regular file with EINVAL, as `readWholeFile` does.
    virtual std::unique_ptr<ReadableFile> openForReading(const Path& path) const;

    // Renames an item; fails, changing nothing, when something exists at `to`.
    virtual void rename(const Path& from, const Path& to) const;

    // A second name `to` for the item at `from` (a link is linked itself, never followed); fails,
    // changing nothing, when something exists at `to`, and with EPERM, EXDEV, EMLINK or EOPNOTSUPP
    // where the file system has no hard links (FAT) or the item cannot take another.
    virtual void hardLink(const Path& from, const Path& to) const;

    // Swaps two items in one step, so that no moment sees either name missing. False, with nothing
    // changed, where the file system cannot (FAT before Linux 6.0, exFAT).
    virtual bool exchange(const Path& first, const Path& second) const;

    // Creates a new folder in `folder` named `prefix` followed by random letters; returns its path.
    virtual Path createUniqueDirectory(const Path& folder, std::string_view prefix) const;

    // The names of the items directly in a folder, sorted by their bytes.
    virtual std::vector<std::string> entryNames(const Path& folder) const;

    // An exclusive advisory lock (flock) on `lockFile`, created when missing; none, at once, while
    // another holder has it. Holders in this process and in others keep each other out alike.
    virtual std::unique_ptr<FileLock> tryLock(const Path& lockFile) const;

    // Writes everything written so far on the file system that holds `path` to its disk (syncfs),
    // and reports a write-back error met since. It waits for every other program's writes there too.
    virtual void syncFilesystem(const Path& path) const;

    // Starts writing a file's data to its disk and returns at once (sync_file_range), so that a later
    // `syncToDisk` of it has little left to wait for. Best effort: nothing is reported, a failure
    // shows at that sync.
    virtual void startWritingToDisk(const Path& file) const;

    // Writes one file's data (fdatasync), or one folder's entries (fsync), to its disk and reports a
    // write-back error met since. Waits for nothing that others wrote.
    virtual void syncToDisk(const Path& path) const;

    // Creates the folder and its missing parents; an existing folder is no error.
    virtual void createDirectories(const Path& path) const;

    virtual std::vector<std::uint8_t> readWholeFile(const Path& path) const;

    // Writes to a temporary file in the same folder and renames it over `path`,
    // so readers see the old or the new content, never part of the new.
    virtual void writeAtomically(const Path& path, std::span<const std::uint8_t> bytes,
                                 Durability durability = Durability::normal) const;

    // The same, with the content written by `write` into the temporary file (closed after it).
    virtual void writeAtomically(const Path& path, const std::function<void(WritableFile&)>& write,
                                 Durability durability = Durability::normal) const;

    // Creates or truncates `path` and writes the bytes.
    virtual void writeInPlace(const Path& path, std::span<const std::uint8_t> bytes) const;

    static std::shared_ptr<const FileManager> system();
};

// Absolute, lexically normal, without a trailing separator. No file-system access.
Path standardized(const Path& path);

// Resolves every symbolic link it can and standardises the result; a path
// that does not exist (or ends in a dangling link) is standardised only.
Path resolvingSymlinks(const Path& path);

// Whether `path` is `folder` or lies below it, comparing whole components ("/x/ALM0221" is not
// inside "/x/ALM022"). No file-system access; both paths are taken as written.
bool isWithin(const Path& path, const Path& folder);

// Whether `path` may reach into `folder` by any way of writing either: as written, through the real
// folder that holds it, or with every link resolved.
bool mayLieWithin(const Path& path, const Path& folder);

// The names under which `liesWithin` compares the two paths before it compares folders by identity.
enum class Spellings {
    // Every way of writing either (`mayLieWithin`): what a write through any of those names touches.
    any,
    // Both with every link resolved: what a walk of the folder, which enters no link, meets. A link
    // inside the folder that leads elsewhere does not bring its target within.
    resolved,
};

// Whether `path` is `folder` or lies below it: by the names `spellings` allows, or else by the file
// system's identity of folders: climbing from the nearest existing part of `path` through "..", some
// folder on the way is `folder`. A file system that ignores letter case is caught so, and a path that
// does not exist yet lies where the folder that would hold it lies.
bool liesWithin(const FileManager& files, const Path& path, const Path& folder,
                Spellings spellings = Spellings::any);

// The system calls a range copy is made of; tests replace them to play a kernel or file system
// that refuses one.
struct RangeCopyCalls {
    ssize_t (*copyFileRange)(int in, off64_t* inOffset, int out, off64_t* outOffset, std::size_t length,
                             unsigned flags);
    ssize_t (*sendFile)(int out, int in, off_t* inOffset, std::size_t length);

    static const RangeCopyCalls& system();
};

// Copies `length` bytes of `in` from `inOffset` to `out` at `outOffset`: copy_file_range, then
// sendfile where the kernel or file systems cannot (EXDEV across file systems, ENOSYS, EOPNOTSUPP,
// EINVAL and the like), then pread and pwrite. `fallback` (0 to 2) is where to begin and is left at
// the method that worked, so later copies between the same files skip what failed. Failures name
// `inPath` when reading failed or the source ended early (EIO), `outPath` otherwise.
void copyRange(int in, const Path& inPath, std::uint64_t inOffset, std::uint64_t length, int out,
               const Path& outPath, std::uint64_t outOffset, int& fallback,
               const RangeCopyCalls& calls = RangeCopyCalls::system());

// A failure's cause as it reads in a sentence for the user: "the disk is full" for ENOSPC, the
// platform's own text otherwise.
std::string failureReason(const std::error_code& code);

// The text after the last dot of the file name, without the dot; empty when none.
std::string pathExtension(const Path& path);

// The file name without its extension (as `pathExtension` defines it).
std::string deletingPathExtension(const std::string& fileName);

} // namespace kelpforge::platform
