// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeCore/Audio/AudioProber.hpp"
#include "KelpforgeCore/Banks/BankEditing.hpp"
#include "KelpforgeCore/Export/ExportJob.hpp"
#include "KelpforgeCore/Models.hpp"
#include "Platform/FileManager.hpp"

#include <sndfile.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kelpforge {

// Found by gtest through the type's namespace.
void PrintTo(const ProgressUpdate& update, std::ostream* out);

} // namespace kelpforge

namespace kelpforge::testing {

using Path = std::filesystem::path;

// A fresh folder under the system's temporary folder, removed with its content at the end.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    // The folder, with links resolved so it equals what the scanner reports.
    const Path& path() const { return path_; }
    Path operator/(const Path& relative) const { return path_ / relative; }

private:
    Path path_;
};

// Creates parent folders as needed.
void writeBytes(const Path& file, std::string_view bytes);
void writeBytes(const Path& file, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> readBytes(const Path& file);
std::string readText(const Path& file);

struct AudioFixture {
    int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    int sampleRate = 44100;
    int channels = 1;
    std::int64_t frames = 4410;
    // Channel c carries a sine of frequency * (c + 1); 0 writes silence.
    double frequency = 440.0;
    double amplitude = 0.5;
};

// Writes a sine test signal with libsndfile; parent folders are created.
void writeAudioFile(const Path& file, const AudioFixture& fixture = {});

// loop1..8.wav of `seconds` each at 48 kHz stereo: every placement of a Loops export is
// converted, so the export runs long enough to be stopped part-way.
void writeConvertingLoopLibrary(const Path& folder, std::int64_t seconds);

// "loop 0".."loop 10" of 64 frames each, every one a WAV the device takes but "loop 9", an AIFF
// that is converted.
void writeLoopsWithAnAIFF(const Path& folder);

// Whether this libsndfile can write the format, rate and channel count of `fixture`
// (MP3 needs LAME when libsndfile is built).
bool canWriteAudioFile(const AudioFixture& fixture);

struct DecodedAudio {
    int format = 0;
    int sampleRate = 0;
    int channels = 0;
    std::vector<double> samples; // interleaved, read until the reader returns nothing
    std::int64_t frames() const { return channels == 0 ? 0 : static_cast<std::int64_t>(samples.size()) / channels; }
};

DecodedAudio readAudioFile(const Path& file);

// The descriptor number the next open would get (the lowest free one), found by opening
// `existing`; equal numbers before and after some work mean it left no file open.
int nextFileDescriptor(const Path& existing);

// What `treeBelow` records of each item beyond its kind, a link's target and a file's size.
struct TreeOptions {
    // A regular file's bytes; without them a tree too large to read again and again is cheap.
    bool bytes = true;
    // Each item's inode and time of last write: a file written again, or put in place anew,
    // differs though its bytes are the same.
    bool stamps = false;
};

// Which item stands at a path and when it was last written.
struct FileStamp {
    std::uint64_t inode = 0;
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;

    bool operator==(const FileStamp&) const = default;
};

void PrintTo(const FileStamp& stamp, std::ostream* out);

// One item of a folder tree, as `treeBelow` found it.
struct TreeItem {
    platform::FileKind kind = platform::FileKind::other; // of the item itself, links not followed
    std::vector<std::uint8_t> bytes = {};                // a regular file's content
    std::uintmax_t size = 0;                             // a regular file's size
    Path linkTarget = {};                                // a link's target as stored in the link
    std::optional<FileStamp> stamp = {};                 // with TreeOptions::stamps

    bool operator==(const TreeItem&) const = default;
};

void PrintTo(const TreeItem& item, std::ostream* out);

using Tree = std::map<std::string, TreeItem>;

// Every item below `root` by its path relative to it: files with their bytes, folders, and links
// with their targets, never followed. Throws when `root` cannot be read as a folder.
Tree treeBelow(const Path& root, TreeOptions options = {});

// The regular files of `treeBelow(root)` with their bytes; empty when `root` does not exist.
std::map<std::string, std::vector<std::uint8_t>> filesBelow(const Path& root);

// The names of the items right in `folder`.
std::set<std::string> namesIn(const Path& folder);

// The one item in `folder`; a failure of the test, and an empty path, when there is not one.
Path onlyFileIn(const Path& folder);

// Every placement of the banks on the channels.
std::set<Placement> crossing(const std::set<std::int64_t>& banks, const std::set<std::int64_t>& channels);

// The placements whose sample differs between two documents of the same banks.
std::set<Placement> changedPlacements(const BankMappingDocument& before, const BankMappingDocument& after);

// The payload of the first chunk with the four-character `id` in RIFF bytes, found by walking the chunks.
std::optional<std::vector<std::uint8_t>> chunkPayload(const std::vector<std::uint8_t>& bytes,
                                                      std::string_view id);

// The payload of the first "busy" chunk of RIFF bytes.
std::optional<std::vector<std::uint8_t>> busyPayload(const std::vector<std::uint8_t>& bytes);

// A "busy" chunk of the device's size and magic number is present.
bool hasValidBusyChunk(const std::vector<std::uint8_t>& bytes);

// A candidate as the scanner would make it, without touching the file.
SampleCandidate makeCandidate(const Path& file, ChannelRole role,
                              SampleCompatibility compatibility = SampleCompatibility::compatibleWav(),
                              AudioFormatDetails details = {"wav", 44100, 1, 16, true});

// Holds work on another thread until opened; remembers whether anyone is waiting.
class Gate {
public:
    void pass();
    void open();
    bool reached() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
    bool reached_ = false;
};

// The threads some work ran on.
class ThreadRecorder {
public:
    void record();
    std::set<std::thread::id> threads() const;
    bool ranOn(std::thread::id thread) const;

private:
    mutable std::mutex mutex_;
    std::set<std::thread::id> threads_;
};

// The real prober, remembering each file it is asked about and the threads it runs on; files
// below `heldFolder` wait at `gate` until it opens.
class RecordingProber final : public AudioProber {
public:
    mutable ThreadRecorder threads;
    std::optional<Path> heldFolder; // set before the scan starts
    mutable Gate gate;

    AudioFormatDetails probeAudioFile(const Path& file) const override;

    // Every file probed so far, in order.
    std::vector<Path> files() const;
    // Their names.
    std::set<std::string> fileNames() const;

private:
    mutable std::mutex filesMutex_;
    mutable std::vector<Path> files_;
};

// The operations of a file manager, as FaultyFileManager records and fails them.
enum class FileOperation {
    walk,
    fileKind,
    isDirectory,
    exists,
    remove,
    copy,
    createDirectories,
    readWholeFile,
    writeAtomically,
    writeInPlace,
    createFile,
    openForUpdating,
    // Calls on a file that createFile or openForUpdating returned, or that an atomic write writes through.
    writeAt,
    copyRange,
    setPermissions,
    close,
    openForReading,
    // Calls on a file that openForReading returned.
    readAt,
    rename,
    hardLink,
    exchange,
    createUniqueDirectory,
    entryNames,
    tryLock,
    syncFilesystem,
    // Each folder a walk lists, its root included.
    listFolder,
    followLinks,
    // A failing one starts nothing and reports nothing, as the platform's.
    startWritingToDisk,
    syncToDisk,
    // A failing one answers none, as the platform's does when it cannot reach the item.
    identity
};

std::string_view storedName(FileOperation operation);
void PrintTo(FileOperation operation, std::ostream* out);

// One call a FaultyFileManager saw.
struct FileCall {
    FileOperation operation = FileOperation::walk;
    // The item asked about, created, read, written, locked or removed; the root of a walk; the
    // destination of a copy, rename or hard link; the second item of an exchange; the folder a unique one is
    // made in or whose names are read; the file written or closed.
    Path path = {};
    Path from = {}; // a copy's, rename's or hard link's source; an exchange's first
    std::optional<platform::Durability> durability = {}; // of an atomic write
    std::uint64_t offset = 0;                            // where a writeAt, copyRange or readAt begins
    std::uint64_t size = 0;                              // how many bytes it writes, copies or reads
    std::thread::id thread = {};                         // the thread that made the call

    bool operator==(const FileCall&) const = default;
};

void PrintTo(const FileCall& call, std::ostream* out);

// What an injected fault throws: the platform's wording for the operation, the path (after
// `first`, when given, as a rename or exchange names both), and `error` as a generic errno.
std::filesystem::filesystem_error injectedError(FileOperation operation, const Path& path, int error,
                                                const Path& first = {});

// The default file manager with faults injected: any operation can fail its nth call, or the calls
// whose path matches, with a chosen errno. It records every call it sees. Faults may be changed and
// calls read while other threads use it.
class FaultyFileManager : public platform::FileManager {
public:
    struct Fault {
        FileOperation operation = FileOperation::walk;
        // The errno of the failure. isDirectory and exists cannot report one: like the platform
        // when it cannot tell, a failing call answers false. A failing close still closes the
        // file, as the system's close does.
        int error = EIO;
        // Only the nth of the matching calls fails, counted from 1 since the fault was added;
        // 0 fails each of them.
        std::int64_t nth = 0;
        // The calls of the operation the fault applies to; all of them when empty. Runs under
        // the manager's lock, so it must not call the manager.
        std::function<bool(const Path&)> matches = {};
        // For writeAt and copyRange: only the writes that reach this byte of the file or one after
        // it, as on a disk that fills there; the others neither fail nor count.
        std::optional<std::uint64_t> fromByte = {};
        // Runs on the failing call's thread just before it fails: it may check the call, do part
        // of the operation first, or throw an error of its own instead.
        std::function<void(const FileCall&)> first = {};
    };

    void inject(Fault fault);
    void failWhere(FileOperation operation, std::function<bool(const Path&)> matches, int error);
    void clearFaults();

    // Runs on every call, on the calling thread, before any fault; none when empty.
    void observe(std::function<void(const FileCall&)> observer);

    std::vector<FileCall> calls() const;
    // The calls of one operation in the order they came, or only the path of each.
    std::vector<FileCall> calls(FileOperation operation) const;
    std::vector<Path> paths(FileOperation operation) const;
    // Of each atomic write, in order.
    std::vector<platform::Durability> durabilities() const;
    void clearCalls();

    void walk(const Path& root, const platform::WalkOptions& options,
              const std::function<void(const platform::WalkEntry&)>& visit) const override;
    platform::FileKind fileKind(const Path& path) const override;
    bool isDirectory(const Path& path) const override;
    bool exists(const Path& path) const override;
    void remove(const Path& path) const override;
    void copy(const Path& from, const Path& to) const override;
    void createDirectories(const Path& path) const override;
    std::vector<std::uint8_t> readWholeFile(const Path& path) const override;
    void writeAtomically(const Path& path, std::span<const std::uint8_t> bytes,
                         platform::Durability durability = platform::Durability::normal) const override;
    void writeAtomically(const Path& path, const std::function<void(platform::WritableFile&)>& write,
                         platform::Durability durability = platform::Durability::normal) const override;
    void writeInPlace(const Path& path, std::span<const std::uint8_t> bytes) const override;
    std::unique_ptr<platform::WritableFile> createFile(const Path& path) const override;
    std::unique_ptr<platform::WritableFile> openForUpdating(const Path& path) const override;
    std::unique_ptr<platform::ReadableFile> openForReading(const Path& path) const override;
    void rename(const Path& from, const Path& to) const override;
    void hardLink(const Path& from, const Path& to) const override;
    bool exchange(const Path& first, const Path& second) const override;
    Path createUniqueDirectory(const Path& folder, std::string_view prefix) const override;
    std::vector<std::string> entryNames(const Path& folder) const override;
    std::unique_ptr<platform::FileLock> tryLock(const Path& lockFile) const override;
    void syncFilesystem(const Path& path) const override;
    std::optional<platform::FileIdentity> identity(const Path& path) const override;
    std::vector<platform::WalkEntry> listFolder(const Path& folder,
                                                const platform::WalkOptions& options) const override;
    platform::LinkTarget followLinks(const Path& path) const override;
    void startWritingToDisk(const Path& file) const override;
    void syncToDisk(const Path& path) const override;

private:
    class File;
    class Readable;

    struct ActiveFault {
        Fault fault;
        std::int64_t matched = 0;
    };

    // Records the call and returns the errno of the fault that fails it, if any.
    std::optional<int> failure(FileCall call) const;
    // Records the call and throws when a fault fails it.
    void enter(FileCall call) const;

    mutable std::mutex mutex_;
    mutable std::vector<FileCall> calls_;
    mutable std::vector<ActiveFault> faults_;
    std::function<void(const FileCall&)> observer_;
};

} // namespace kelpforge::testing
