#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace kelpforge::platform {

using Path = std::filesystem::path;

// What an item on disk is. Symbolic links are reported as such by the walk;
// `fileKind` follows them.
enum class FileKind { directory, regularFile, symlink, other };

struct WalkEntry {
    Path path;     // the root joined with the names below it
    FileKind kind; // of the entry itself, links not followed

    bool operator==(const WalkEntry&) const = default;
};

struct WalkOptions {
    // Skip names beginning with "." and everything inside such folders.
    bool skipHidden = false;
};

// Whether a written file must survive a power cut (fsync before the rename).
enum class Durability { normal, durable };

// The file-system services of the core. Every failure throws
// std::filesystem::filesystem_error carrying the platform's own text.
// Tests subclass it to inject faults; everything else uses `defaultManager()`.
class FileManager {
public:
    virtual ~FileManager() = default;

    // Pre-order walk below `root` (the root itself is not visited). Entries of each
    // folder come sorted by the bytes of their names. Links to folders are not
    // followed; a folder that cannot be read is visited but not entered.
    // Throws when `root` itself cannot be opened as a folder.
    virtual void walk(const Path& root, const WalkOptions& options,
                      const std::function<void(const WalkEntry&)>& visit) const;

    // The kind of the item at `path`, following links. A dangling link is `symlink`.
    // Throws when nothing can be learnt about the path.
    virtual FileKind fileKind(const Path& path) const;

    // True when the path names a folder, following links; false on any error.
    virtual bool isDirectory(const Path& path) const;

    // True when any item exists at the path, a dangling link included.
    virtual bool exists(const Path& path) const;

    // Removes a file, a link, or a folder with all its content. Links inside
    // a removed folder are removed, never followed.
    virtual void remove(const Path& path) const;

    // Byte-for-byte copy to a destination where nothing exists.
    virtual void copy(const Path& from, const Path& to) const;

    // Creates the folder and its missing parents; an existing folder is no error.
    virtual void createDirectories(const Path& path) const;

    virtual std::vector<std::uint8_t> readWholeFile(const Path& path) const;

    // Writes to a temporary file in the same folder and renames it over `path`,
    // so readers see the old or the new content, never part of the new.
    virtual void writeAtomically(const Path& path, std::span<const std::uint8_t> bytes,
                                 Durability durability = Durability::normal) const;

    // Creates or truncates `path` and writes the bytes.
    virtual void writeInPlace(const Path& path, std::span<const std::uint8_t> bytes) const;

    static std::shared_ptr<const FileManager> defaultManager();
};

// Absolute, lexically normal, without a trailing separator. No file-system access.
Path standardized(const Path& path);

// Resolves every symbolic link it can and standardises the result; a path
// that does not exist (or ends in a dangling link) is standardised only.
Path resolvingSymlinks(const Path& path);

// The text after the last dot of the file name, without the dot; empty when none.
std::string pathExtension(const Path& path);

// The file name without its extension (as `pathExtension` defines it).
std::string deletingPathExtension(const std::string& fileName);

} // namespace kelpforge::platform
