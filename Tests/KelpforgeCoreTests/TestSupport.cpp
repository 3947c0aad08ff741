// SPDX-License-Identifier: GPL-3.0-or-later
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <numbers>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace kelpforge {

// GoogleTest finds PrintTo through the namespace of the argument's type, so this overload sits in
// kelpforge and not with the helpers in kelpforge::testing. Moved there, it would be passed over
// and failure messages would fall back to the library's generic output.
void PrintTo(const ProgressUpdate& update, std::ostream* out) {
    *out << "{" << update.completedBanks << "/" << update.totalBanks << " \"" << update.currentBankName
         << "\" " << displayName(update.stage) << "}";
}

} // namespace kelpforge

namespace kelpforge::testing {

TemporaryFolder::TemporaryFolder() {
    // mkdtemp replaces the six X characters in place, so it needs a writable, null-terminated
    // string of our own, and afterwards pattern holds the real folder name.
    std::string pattern = (std::filesystem::temp_directory_path() / "kelpforge-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    // Resolves links in the temporary path, such as a /tmp that is itself a link, so that paths
    // built from this folder compare equal to paths that code under test has resolved.
    path_ = std::filesystem::canonical(pattern);
}

// Cleans up through the error_code overloads alone, because an exception leaving a destructor
// would end the test program. A folder that cannot be removed is left behind without a message.
TemporaryFolder::~TemporaryFolder() {
    std::error_code error;
    // Folders a test made unreadable must be opened again to be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        // is_directory follows links, so the second test is what keeps a link to a folder outside
        // the tree from having its target's permissions changed. The iterator enters a folder only
        // on the next increment, after its permissions have been widened here.
        if (it->is_directory(error) && !it->is_symlink(error)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, error);
        }
    }
    // The iterator yields what is below path_ but never path_ itself, so the top folder needs its
    // own call before its entries can be removed.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 error);
    std::filesystem::remove_all(path_, error);
}

// Creates missing parent folders and replaces existing content, so a test can write a nested file
// in one call. A bare file name has no parent path, and create_directories is skipped for it.
void writeBytes(const Path& file, std::string_view bytes) {
    if (file.has_parent_path()) {
        std::filesystem::create_directories(file.parent_path());
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in its failed state and the write does not clear that, so
    // this one test also covers a file that could not be opened.
    if (!out) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

void writeBytes(const Path& file, const std::vector<std::uint8_t>& bytes) {
    // The view carries an explicit length, so zero bytes inside the data are written like the
    // others and do not end it.
    writeBytes(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::vector<std::uint8_t> readBytes(const Path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + file.string());
    }
    // The stream yields char, which may be signed, and conversion to uint8_t keeps the bit
    // pattern: a char of -1 becomes 255. An empty file gives an empty vector.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string readText(const Path& file) {
    auto bytes = readBytes(file);
    return {bytes.begin(), bytes.end()};
}

// Writes a sine tone in which channel c, counted from zero, has c + 1 times the fixture's
// frequency, so swapped or merged channels can be told apart. At 110 Hz with two channels, the
// first carries 110 Hz and the second 220 Hz. With zero frames the loop is skipped and the file
// holds no audio.
void writeAudioFile(const Path& file, const AudioFixture& fixture) {
    if (file.has_parent_path()) {
        std::filesystem::create_directories(file.parent_path());
    }
    SF_INFO info{};
    info.samplerate = fixture.sampleRate;
    info.channels = fixture.channels;
    info.format = fixture.format;
    SNDFILE* handle = sf_open(file.c_str(), SFM_WRITE, &info);
    if (handle == nullptr) {
        // No handle exists after a failed open, and libsndfile reports that error when it is asked
        // with a null handle.
        throw std::runtime_error("cannot create audio file " + file.string() + ": " + sf_strerror(nullptr));
    }
    std::vector<double> frame(static_cast<std::size_t>(fixture.channels));
    for (std::int64_t i = 0; i < fixture.frames; ++i) {
        for (int c = 0; c < fixture.channels; ++c) {
            double phase = 2.0 * std::numbers::pi * fixture.frequency * (c + 1) * static_cast<double>(i) /
                           static_cast<double>(fixture.sampleRate);
            frame[static_cast<std::size_t>(c)] = fixture.amplitude * std::sin(phase);
        }
        // Counts in frames, not samples: one frame is a value for each channel, which is why the
        // buffer holds exactly fixture.channels doubles.
        if (sf_writef_double(handle, frame.data(), 1) != 1) {
            // The message is copied into a string before sf_close, because the handle it is read
            // from is gone afterwards.
            std::string message = sf_strerror(handle);
            sf_close(handle);
            throw std::runtime_error("cannot write audio to " + file.string() + ": " + message);
        }
    }
    sf_close(handle);
}

// Writes loop1.wav to loop8.wav as stereo files at 48000 Hz that differ in name but hold the same
// audio. With seconds at 2, each has 96000 frames.
void writeConvertingLoopLibrary(const Path& folder, std::int64_t seconds) {
    AudioFixture loop;
    loop.sampleRate = 48000;
    loop.channels = 2;
    loop.frames = 48000 * seconds;
    for (int i = 1; i <= 8; ++i) {
        writeAudioFile(folder / ("loop" + std::to_string(i) + ".wav"), loop);
    }
}

// Writes eleven short files, "loop 0" to "loop 10", of which only number 9 is an AIFF. The numbers
// have no leading zeros, so plain text order puts "loop 10" before "loop 2" while numeric order
// does not.
void writeLoopsWithAnAIFF(const Path& folder) {
    for (int i = 0; i <= 10; ++i) {
        const std::string name = "loop " + std::to_string(i);
        if (i == 9) {
            writeAudioFile(folder / (name + ".aiff"),
                           {.format = SF_FORMAT_AIFF | SF_FORMAT_PCM_16, .frames = 64});
        } else {
            // Gives each WAV file its own pitch, from 110 Hz for "loop 0" to 1210 Hz for "loop
            // 10", so that their contents differ as well as their names.
            writeAudioFile(folder / (name + ".wav"), {.frames = 64, .frequency = 110.0 * (i + 1)});
        }
    }
}

// Asks libsndfile whether it accepts this mix of format, rate and channel count, without creating
// a file. Tests can call it before writeAudioFile for formats that depend on how the library was
// built.
bool canWriteAudioFile(const AudioFixture& fixture) {
    SF_INFO info{};
    info.format = fixture.format;
    info.samplerate = fixture.sampleRate;
    info.channels = fixture.channels;
    return sf_format_check(&info) == SF_TRUE;
}

// Decodes the whole file into interleaved doubles, with the channels of one frame side by side.
// Samples are appended as they arrive, so the result follows what could be decoded and not the
// frame count in the header.
DecodedAudio readAudioFile(const Path& file) {
    SF_INFO info{};
    SNDFILE* handle = sf_open(file.c_str(), SFM_READ, &info);
    if (handle == nullptr) {
        throw std::runtime_error("cannot open audio file " + file.string() + ": " + sf_strerror(nullptr));
    }
    DecodedAudio audio;
    audio.format = info.format;
    audio.sampleRate = info.samplerate;
    audio.channels = info.channels;
    std::vector<double> block(4096 * static_cast<std::size_t>(info.channels));
    while (true) {
        sf_count_t got = sf_readf_double(handle, block.data(), 4096);
        if (got <= 0) {
            break;
        }
        // Only the frames just read are appended, since the rest of the block still holds older
        // data. A stereo file of 5000 frames adds 4096 * 2 = 8192 values, then 904 * 2 = 1808, and
        // the next read returns 0 and ends the loop.
        audio.samples.insert(audio.samples.end(), block.begin(), block.begin() + got * info.channels);
    }
    sf_close(handle);
    return audio;
}

// POSIX gives open the lowest free number, so two calls return the same value if the descriptors
// in use did not change between them. A test can compare the two to notice one left open. The
// returned number is already closed and is only for comparing; other threads opening files
// meanwhile can shift it.
int nextFileDescriptor(const Path& existing) {
    int fd = ::open(existing.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("cannot open " + existing.string());
    }
    ::close(fd);
    return fd;
}

void PrintTo(const FileStamp& stamp, std::ostream* out) {
    *out << "inode " << stamp.inode << " written at " << stamp.seconds << "." << stamp.nanoseconds;
}

// Describes an item by kind and by the detail that goes with it. File contents are left out, so a
// failed comparison of two trees prints sizes and not whole files.
void PrintTo(const TreeItem& item, std::ostream* out) {
    switch (item.kind) {
    case platform::FileKind::directory:
        *out << "folder";
        break;
    case platform::FileKind::regularFile:
        *out << "file of " << item.size << " bytes";
        break;
    case platform::FileKind::symlink:
        *out << "link to " << item.linkTarget;
        break;
    case platform::FileKind::other:
        *out << "special file";
        break;
    }
    if (item.stamp) {
        *out << ", ";
        PrintTo(*item.stamp, out);
    }
}

// Takes a snapshot keyed by path relative to root, so trees in different folders can be compared
// directly. Root itself has no entry. Links are listed but not entered, which is the iterator's
// default, and contents and stamps are filled in only when the options ask for them.
Tree treeBelow(const Path& root, TreeOptions options) {
    Tree items;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        TreeItem item;
        // symlink_status looks at the entry itself. With status, a link would be reported as
        // whatever it points to and the symlink case could not be reached.
        switch (entry.symlink_status().type()) {
        case std::filesystem::file_type::directory:
            item.kind = platform::FileKind::directory;
            break;
        case std::filesystem::file_type::regular:
            item.kind = platform::FileKind::regularFile;
            item.size = entry.file_size();
            if (options.bytes) {
                item.bytes = readBytes(entry.path());
            }
            break;
        case std::filesystem::file_type::symlink:
            item.kind = platform::FileKind::symlink;
            item.linkTarget = std::filesystem::read_symlink(entry.path());
            break;
        // Sockets, pipes and the like keep the kind a new TreeItem starts with.
        default:
            break;
        }
        if (options.stamps) {
            struct stat status {};
            // lstat reads the link's own inode and time, in line with symlink_status above, and
            // also works for a link whose target is missing.
            if (::lstat(entry.path().c_str(), &status) != 0) {
                throw std::runtime_error("cannot stat " + entry.path().string());
            }
            item.stamp = FileStamp{status.st_ino, status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
        }
        // lexically_relative compares path text without touching the disk, so links are not
        // resolved: below /t, the entry /t/a/b.wav gets the key "a/b.wav".
        items[entry.path().lexically_relative(root).string()] = std::move(item);
    }
    return items;
}

std::map<std::string, std::vector<std::uint8_t>> filesBelow(const Path& root) {
    std::map<std::string, std::vector<std::uint8_t>> files;
    // A root that does not exist counts as having no files. Without this check the iterator in
    // treeBelow would throw.
    if (!std::filesystem::exists(root)) {
        return files;
    }
    // The loop owns the temporary tree, so the bytes can be moved out of its items instead of
    // copied.
    for (auto& [path, item] : treeBelow(root)) {
        if (item.kind == platform::FileKind::regularFile) {
            files.emplace(path, std::move(item.bytes));
        }
    }
    return files;
}

// Looks at one level only and includes the names of subfolders, without their contents.
std::set<std::string> namesIn(const Path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Counts entries of every kind, subfolders included. EXPECT_EQ records a failure but lets the
// function go on, so the caller still gets a path: an empty one for an empty folder, or the first
// entry listed when there are several.
Path onlyFileIn(const Path& folder) {
    std::vector<Path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        files.push_back(entry.path());
    }
    EXPECT_EQ(files.size(), 1u) << folder;
    return files.empty() ? Path() : files.front();
}

// Marks the gate as reached, then blocks until open is called. The wait releases the mutex, which
// lets reached and open run while a thread is held here. Nothing sets open_ back to false, so once
// the gate is open later calls return at once.
void Gate::pass() {
    std::unique_lock lock(mutex_);
    reached_ = true;
    opened_.wait(lock, [this] { return open_; });
}

// Changes open_ under the mutex so the change cannot fall between a waiter's check of the flag and
// its going to sleep, which would lose the wakeup. The lock is dropped before notifying so that
// woken threads can take it straight away, and all are woken because several may be held.
void Gate::open() {
    {
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    opened_.notify_all();
}

// Turns true when the first thread arrives at pass and stays true. It does not tell whether that
// thread has gone through yet.
bool Gate::reached() const {
    std::lock_guard lock(mutex_);
    return reached_;
}

// Keeps a set, so a thread that calls many times is listed once.
void ThreadRecorder::record() {
    std::lock_guard lock(mutex_);
    threads_.insert(std::this_thread::get_id());
}

// Returns a copy, so the caller can go through it without the lock while other threads keep
// recording.
std::set<std::thread::id> ThreadRecorder::threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

bool ThreadRecorder::ranOn(std::thread::id thread) const {
    // Goes through threads(), which does the locking, so no lock is taken here.
    return threads().count(thread) > 0;
}

// Notes the thread and the file, holds the call at the gate if the file is below heldFolder, then
// lets HeaderProber do the real probing. Recording comes before the gate, so a test can see a held
// file in files() while its probe is still blocked.
AudioFormatDetails RecordingProber::probeAudioFile(const Path& file) const {
    threads.record();
    {
        // The lock ends with this block. If it were kept while waiting at the gate, other probes
        // and files() would block too.
        std::lock_guard lock(filesMutex_);
        files_.push_back(file);
    }
    // rfind with position 0 tests only for a prefix. The added slash keeps siblings out: with /a/b
    // held, /a/b/x.wav waits and /a/bc/x.wav does not.
    if (heldFolder && file.string().rfind(heldFolder->string() + "/", 0) == 0) {
        gate.pass();
    }
    return HeaderProber().probeAudioFile(file);
}

// Lists files in the order their probes were recorded, and a file probed twice appears twice.
std::vector<Path> RecordingProber::files() const {
    std::lock_guard lock(filesMutex_);
    return files_;
}

// Reduces the list to bare names, so repeated probes and files of the same name in different
// folders merge into one entry.
std::set<std::string> RecordingProber::fileNames() const {
    std::set<std::string> names;
    for (const Path& file : files()) {
        names.insert(file.filename().string());
    }
    return names;
}

// Pairs each bank with each channel: banks {1, 2} and channels {3, 4} give (1,3), (1,4), (2,3) and
// (2,4). If either set is empty, so is the result.
std::set<Placement> crossing(const std::set<std::int64_t>& banks, const std::set<std::int64_t>& channels) {
    std::set<Placement> result;
    for (std::int64_t bank : banks) {
        for (std::int64_t channel : channels) {
            result.insert({bank, channel});
        }
    }
    return result;
}

// Walks the banks and channels of before and reports those whose sample differs in after. After
// must have each of these banks and channels, because at() throws std::out_of_range for one that
// is absent.
std::set<Placement> changedPlacements(const BankMappingDocument& before, const BankMappingDocument& after) {
    std::set<Placement> changed;
    for (const BankRecipe& recipe : before.recipes) {
        // Bank indexes start at 1 and vector positions at 0, so bank 3 is looked up at position 2.
        // This relies on after.recipes being stored in bank order without gaps.
        const BankRecipe& other = after.recipes.at(static_cast<std::size_t>(recipe.bankIndex - 1));
        for (const auto& [channel, sample] : recipe.channels) {
            if (other.channels.at(channel) != sample) {
                changed.insert({recipe.bankIndex, channel});
            }
        }
    }
    return changed;
}

// Walks the chunks of a RIFF file and returns the payload of the first one with this id, without
// its header or padding. Returns nullopt if the id does not occur or if a chunk on the way claims
// to reach past the end of the data.
std::optional<std::vector<std::uint8_t>> chunkPayload(const std::vector<std::uint8_t>& bytes,
                                                      std::string_view id) {
    // Reads a little-endian number; the caller must make sure that four bytes are there. Each byte
    // is widened to an unsigned 32-bit value first, because shifting a promoted int by 24 could
    // run into its sign bit.
    auto uint32At = [&](std::size_t offset) {
        return static_cast<std::uint32_t>(bytes[offset]) |
               static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
               static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
               static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
    };
    // Skips the RIFF id, the file size and the form type, four bytes each.
    std::size_t offset = 12;
    // A chunk header takes eight bytes, a four-byte id and a four-byte size. Data too short to
    // hold one more header ends the search, which also covers an empty vector.
    while (offset + 8 <= bytes.size()) {
        const std::size_t size = uint32At(offset + 4);
        const std::size_t end = offset + 8 + size;
        if (end > bytes.size()) {
            return std::nullopt;
        }
        if (std::equal(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                       bytes.begin() + static_cast<std::ptrdiff_t>(offset + 4), id.begin(), id.end())) {
            return std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(offset + 8),
                                             bytes.begin() + static_cast<std::ptrdiff_t>(end));
        }
        // RIFF pads odd payloads with one byte that the size leaves out. A chunk at 12 with size 5
        // ends at 12 + 8 + 5 = 25, so the next one starts at 26.
        offset = end + size % 2;
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> busyPayload(const std::vector<std::uint8_t>& bytes) {
    return chunkPayload(bytes, "busy");
}

bool hasValidBusyChunk(const std::vector<std::uint8_t>& bytes) {
    const auto payload = busyPayload(bytes);
    // The size is tested before any byte is read, so a short payload is never indexed. Only the
    // length and the first four bytes are checked.
    return payload && payload->size() == 1936 && (*payload)[0] == 0x77 && (*payload)[1] == 0x56 &&
           (*payload)[2] == 0x34 && (*payload)[3] == 0x12;
}

SampleCandidate makeCandidate(const Path& file, ChannelRole role, SampleCompatibility compatibility,
                              AudioFormatDetails details) {
    std::string name = file.filename().string();
    // Cuts at the last dot only, so "kick.low.wav" becomes "kick.low", and a name without a dot is
    // kept whole.
    auto dot = name.rfind('.');
    return SampleCandidate{file, role, dot == std::string::npos ? name : name.substr(0, dot),
                           std::move(compatibility), std::move(details)};
}

std::string_view storedName(FileOperation operation) {
    // There is no default case, which lets compilers warn when an operation is added without a
    // name. The return after the switch covers values that match no enumerator.
    switch (operation) {
    case FileOperation::walk:
        return "walk";
    case FileOperation::fileKind:
        return "fileKind";
    case FileOperation::isDirectory:
        return "isDirectory";
    case FileOperation::exists:
        return "exists";
    case FileOperation::remove:
        return "remove";
    case FileOperation::copy:
        return "copy";
    case FileOperation::createDirectories:
        return "createDirectories";
    case FileOperation::readWholeFile:
        return "readWholeFile";
    case FileOperation::writeAtomically:
        return "writeAtomically";
    case FileOperation::writeInPlace:
        return "writeInPlace";
    case FileOperation::createFile:
        return "createFile";
    case FileOperation::openForUpdating:
        return "openForUpdating";
    case FileOperation::writeAt:
        return "writeAt";
    case FileOperation::copyRange:
        return "copyRange";
    case FileOperation::setPermissions:
        return "setPermissions";
    case FileOperation::openForReading:
        return "openForReading";
    case FileOperation::readAt:
        return "readAt";
    case FileOperation::close:
        return "close";
    case FileOperation::rename:
        return "rename";
    case FileOperation::hardLink:
        return "hardLink";
    case FileOperation::exchange:
        return "exchange";
    case FileOperation::createUniqueDirectory:
        return "createUniqueDirectory";
    case FileOperation::entryNames:
        return "entryNames";
    case FileOperation::tryLock:
        return "tryLock";
    case FileOperation::syncFilesystem:
        return "syncFilesystem";
    case FileOperation::listFolder:
        return "listFolder";
    case FileOperation::followLinks:
        return "followLinks";
    case FileOperation::startWritingToDisk:
        return "startWritingToDisk";
    case FileOperation::syncToDisk:
        return "syncToDisk";
    case FileOperation::identity:
        return "identity";
    }
    return "unknown";
}

void PrintTo(FileOperation operation, std::ostream* out) {
    *out << storedName(operation);
}

void PrintTo(const FileCall& call, std::ostream* out) {
    *out << storedName(call.operation) << " " << call.path;
    if (!call.from.empty()) {
        *out << " from " << call.from;
    }
    // Only these three operations work on a byte range, so offset and size are left out for the
    // others.
    if (call.operation == FileOperation::writeAt || call.operation == FileOperation::copyRange ||
        call.operation == FileOperation::readAt) {
        *out << " " << call.size << " bytes at " << call.offset;
    }
}

// Builds the exception for a simulated failure. When first is given the exception carries both
// paths, first and then path; otherwise it carries path alone.
std::filesystem::filesystem_error injectedError(FileOperation operation, const Path& path, int error,
                                                const Path& first) {
    // The texts the platform, or the standard library beneath it, gives these failures.
    const char* what = "Unable to write the file";
    switch (operation) {
    case FileOperation::walk:
    case FileOperation::listFolder:
        what = "Unable to open the folder";
        break;
    case FileOperation::fileKind:
    case FileOperation::isDirectory:
    case FileOperation::exists:
    case FileOperation::followLinks:
    case FileOperation::identity:
        what = "Unable to read the properties of the file";
        break;
    case FileOperation::remove:
        what = "cannot remove all";
        break;
    case FileOperation::copy:
        what = "cannot copy file";
        break;
    case FileOperation::createDirectories:
    case FileOperation::createUniqueDirectory:
        what = "Unable to create the folder";
        break;
    case FileOperation::readWholeFile:
    case FileOperation::openForReading:
    case FileOperation::readAt:
        what = "Unable to read the file";
        break;
    case FileOperation::createFile:
        what = "Unable to create the file";
        break;
    case FileOperation::rename:
        what = "Unable to rename";
        break;
    case FileOperation::hardLink:
        what = "Unable to link";
        break;
    case FileOperation::exchange:
        what = "Unable to exchange";
        break;
    case FileOperation::entryNames:
        what = "Unable to read the folder";
        break;
    case FileOperation::tryLock:
        what = "Unable to lock";
        break;
    case FileOperation::syncFilesystem:
    case FileOperation::startWritingToDisk:
    case FileOperation::syncToDisk:
        what = "Unable to write to the disk";
        break;
    // These operations keep the text that what starts with.
    case FileOperation::writeAtomically:
    case FileOperation::writeInPlace:
    case FileOperation::openForUpdating:
    case FileOperation::writeAt:
    case FileOperation::copyRange:
    case FileOperation::setPermissions:
    case FileOperation::close:
        break;
    }
    // The generic category takes errno values, so code that compares the error with std::errc sees
    // the same match as for a real failure.
    const std::error_code code(error, std::generic_category());
    if (!first.empty()) {
        return std::filesystem::filesystem_error(what, first, path, code);
    }
    return std::filesystem::filesystem_error(what, path, code);
}

// Adds the fault behind earlier ones, and that order matters: when several apply to the same call,
// the earliest supplies the error. Each entry also keeps its own count of matched calls.
void FaultyFileManager::inject(Fault fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back({std::move(fault)});
}

// The filter is run by failure while the mutex is held, so it must not call back into this
// manager.
void FaultyFileManager::failWhere(FileOperation operation, std::function<bool(const Path&)> matches,
                                  int error) {
    inject({.operation = operation, .error = error, .matches = std::move(matches)});
}

// The match counts go with the faults. Recorded calls and the observer stay.
void FaultyFileManager::clearFaults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

// There is one observer at a time, so a new one replaces the old, and an empty function turns
// observing off.
void FaultyFileManager::observe(std::function<void(const FileCall&)> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

std::vector<FileCall> FaultyFileManager::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<FileCall> FaultyFileManager::calls(FileOperation operation) const {
    std::vector<FileCall> result;
    // calls() returned a copy, so matching entries can be moved out of it without touching the
    // record.
    for (auto& call : calls()) {
        if (call.operation == operation) {
            result.push_back(std::move(call));
        }
    }
    return result;
}

// For operations with two paths, such as copy and rename, this gives the destination; the source
// is in the call's from field.
std::vector<Path> FaultyFileManager::paths(FileOperation operation) const {
    std::vector<Path> result;
    for (auto& call : calls(operation)) {
        result.push_back(std::move(call.path));
    }
    return result;
}

// Gives one value for each writeAtomically call, in call order and for both overloads.
std::vector<platform::Durability> FaultyFileManager::durabilities() const {
    std::vector<platform::Durability> result;
    for (const auto& call : calls(FileOperation::writeAtomically)) {
        result.push_back(call.durability.value_or(platform::Durability::normal));
    }
    return result;
}

// Leaves the faults and their counts alone. A fault set for the third match that has already seen
// two will fail the next one, even though the record is now empty.
void FaultyFileManager::clearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

// Every operation of this manager comes through here, directly or through enter. It records the
// call, matches it against the faults and returns the error to raise, or nullopt to go ahead.
// Failing calls are recorded too. How the failure shows, as an exception, false or nothing at all,
// is left to the caller.
std::optional<int> FaultyFileManager::failure(FileCall call) const {
    call.thread = std::this_thread::get_id();
    std::function<void(const FileCall&)> observer;
    std::function<void(const FileCall&)> first;
    std::optional<int> error;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        // Copied under the lock so that it can run after the lock is released, even if observe
        // replaces it meanwhile.
        observer = observer_;
        // Every fault counts the calls it matches, whether or not an earlier one fails the call.
        for (auto& active : faults_) {
            const Fault& fault = active.fault;
            if (fault.operation != call.operation || (fault.matches && !fault.matches(call.path)) ||
                (fault.fromByte && call.offset + call.size <= *fault.fromByte)) {
                continue;
            }
            ++active.matched;
            // An nth of 0 fails every match. With nth at 2, the first match passes, the second
            // fails and the third passes again.
            if (!error && (fault.nth == 0 || active.matched == fault.nth)) {
                error = fault.error;
                first = fault.first;
            }
        }
    }
    // Outside the lock: these may use the file system, this manager included.
    if (observer) {
        observer(call);
    }
    // Runs only when a fault fails the call, after the observer and before the caller sees the
    // error, so a test can change things at the moment of failure.
    if (first) {
        first(call);
    }
    return error;
}

// Turns an injected error into an exception. Operations call it before the real work, so a failure
// raised here leaves the disk as it was.
void FaultyFileManager::enter(FileCall call) const {
    // Copies what the error needs, because call is moved into failure before the error is built.
    const Path path = call.path;
    const Path from = call.from;
    const FileOperation operation = call.operation;
    if (const auto error = failure(std::move(call))) {
        const bool namesBoth = operation == FileOperation::rename || operation == FileOperation::exchange ||
                               operation == FileOperation::hardLink;
        throw injectedError(operation, path, *error, namesBoth ? from : Path());
    }
}

// Passes a written file's calls through the manager's recording and faults; owns the file it
// wraps when given one.
class FaultyFileManager::File final : public platform::WritableFile {
public:
    // Reads *owned_ and not the parameter, which is already empty by the time inner_ is bound.
    File(std::unique_ptr<platform::WritableFile> inner, const FaultyFileManager& owner, Path path)
        : owned_(std::move(inner)), inner_(*owned_), owner_(owner), path_(std::move(path)) {}
    // Only borrows the file and leaves owned_ null, so inner must outlive this wrapper.
    File(platform::WritableFile& inner, const FaultyFileManager& owner, Path path)
        : inner_(inner), owner_(owner), path_(std::move(path)) {}

    void writeAt(std::span<const std::uint8_t> bytes, std::uint64_t offset) override {
        owner_.enter(
            {.operation = FileOperation::writeAt, .path = path_, .offset = offset, .size = bytes.size()});
        inner_.writeAt(bytes, offset);
    }

    void copyFrom(const platform::ReadableFile& source, std::uint64_t sourceOffset, std::uint64_t length,
                  std::uint64_t offset) override {
        // The recorded offset and size describe the range written in this file. The offset in the
        // source is passed on but not recorded.
        owner_.enter({.operation = FileOperation::copyRange,
                      .path = path_,
                      .from = source.path(),
                      .offset = offset,
                      .size = length});
        inner_.copyFrom(source, sourceOffset, length, offset);
    }

    void setPermissions(std::filesystem::perms permissions) override {
        owner_.enter({.operation = FileOperation::setPermissions, .path = path_});
        inner_.setPermissions(permissions);
    }

    // Asks for the error first but closes the real file before throwing, so an injected failure
    // does not leave it open. Calling enter here would throw before the close.
    void close() override {
        const auto error = owner_.failure({.operation = FileOperation::close, .path = path_});
        inner_.close();
        if (error) {
            throw injectedError(FileOperation::close, path_, *error);
        }
    }

private:
    // Must stay declared before inner_: members are initialized in declaration order, and the
    // owning constructor binds inner_ to *owned_.
    std::unique_ptr<platform::WritableFile> owned_;
    platform::WritableFile& inner_;
    // The wrapper refers back to its manager, so the manager must outlive the files it hands out.
    const FaultyFileManager& owner_;
    Path path_;
};

// Passes an opened file's reads through the manager's recording and faults.
class FaultyFileManager::Readable final : public platform::ReadableFile {
public:
    Readable(std::unique_ptr<platform::ReadableFile> inner, const FaultyFileManager& owner)
        : inner_(std::move(inner)), owner_(owner) {}

    const Path& path() const override { return inner_->path(); }
    std::uint64_t size() const override { return inner_->size(); }
    std::filesystem::perms permissions() const override { return inner_->permissions(); }
    std::size_t readAt(std::span<std::uint8_t> bytes, std::uint64_t offset) const override {
        owner_.enter(
            {.operation = FileOperation::readAt, .path = path(), .offset = offset, .size = bytes.size()});
        return inner_->readAt(bytes, offset);
    }
    // Hands out the real descriptor, so reads made on it directly skip the recording and the
    // faults in readAt.
    int descriptor() const override { return inner_->descriptor(); }

private:
    std::unique_ptr<platform::ReadableFile> inner_;
    const FaultyFileManager& owner_;
};

void FaultyFileManager::walk(const Path& root, const platform::WalkOptions& options,
                             const std::function<void(const platform::WalkEntry&)>& visit) const {
    enter({.operation = FileOperation::walk, .path = root});
    // The qualified name calls the base version without virtual dispatch. A plain walk would come
    // back to this override and recurse without end. The other operations below follow the same
    // pattern.
    FileManager::walk(root, options, visit);
}

platform::FileKind FaultyFileManager::fileKind(const Path& path) const {
    enter({.operation = FileOperation::fileKind, .path = path});
    return FileManager::fileKind(path);
}

bool FaultyFileManager::isDirectory(const Path& path) const {
    // An injected fault makes the answer false instead of throwing, and the disk is then not
    // asked.
    return !failure({.operation = FileOperation::isDirectory, .path = path}) &&
           FileManager::isDirectory(path);
}

bool FaultyFileManager::exists(const Path& path) const {
    return !failure({.operation = FileOperation::exists, .path = path}) && FileManager::exists(path);
}

void FaultyFileManager::remove(const Path& path) const {
    enter({.operation = FileOperation::remove, .path = path});
    FileManager::remove(path);
}

void FaultyFileManager::copy(const Path& from, const Path& to) const {
    // Operations with two paths record the destination as path, so fault filters are matched
    // against it and not against the source.
    enter({.operation = FileOperation::copy, .path = to, .from = from});
    FileManager::copy(from, to);
}

void FaultyFileManager::createDirectories(const Path& path) const {
    enter({.operation = FileOperation::createDirectories, .path = path});
    FileManager::createDirectories(path);
}

std::vector<std::uint8_t> FaultyFileManager::readWholeFile(const Path& path) const {
    enter({.operation = FileOperation::readWholeFile, .path = path});
    return FileManager::readWholeFile(path);
}

void FaultyFileManager::writeAtomically(const Path& path, std::span<const std::uint8_t> bytes,
                                        platform::Durability durability) const {
    enter({.operation = FileOperation::writeAtomically, .path = path, .durability = durability});
    FileManager::writeAtomically(path, bytes, durability);
}

void FaultyFileManager::writeAtomically(const Path& path,
                                        const std::function<void(platform::WritableFile&)>& write,
                                        platform::Durability durability) const {
    enter({.operation = FileOperation::writeAtomically, .path = path, .durability = durability});
    FileManager::writeAtomically(
        path,
        [&](platform::WritableFile& file) {
            // Wraps the base manager's file without owning it. Calls on it are recorded under the
            // path the caller asked for, whatever file the base manager is really writing to.
            File recorded(file, *this, path);
            write(recorded);
            // The manager closes the file itself; a failing close fails it as the close would.
            if (const auto error = failure({.operation = FileOperation::close, .path = path})) {
                throw injectedError(FileOperation::close, path, *error);
            }
        },
        durability);
}

std::unique_ptr<platform::ReadableFile> FaultyFileManager::openForReading(const Path& path) const {
    enter({.operation = FileOperation::openForReading, .path = path});
    // The fault check comes first, so a failed open never reaches the disk. The wrapper then owns
    // the opened file and reports its reads to this manager.
    return std::make_unique<Readable>(FileManager::openForReading(path), *this);
}

void FaultyFileManager::writeInPlace(const Path& path, std::span<const std::uint8_t> bytes) const {
    enter({.operation = FileOperation::writeInPlace, .path = path});
    FileManager::writeInPlace(path, bytes);
}

std::unique_ptr<platform::WritableFile> FaultyFileManager::createFile(const Path& path) const {
    enter({.operation = FileOperation::createFile, .path = path});
    // Uses the owning constructor, since the caller keeps the file after this method returns,
    // unlike the borrowed one in writeAtomically.
    return std::make_unique<File>(FileManager::createFile(path), *this, path);
}

std::unique_ptr<platform::WritableFile> FaultyFileManager::openForUpdating(const Path& path) const {
    enter({.operation = FileOperation::openForUpdating, .path = path});
    return std::make_unique<File>(FileManager::openForUpdating(path), *this, path);
}

void FaultyFileManager::rename(const Path& from, const Path& to) const {
    enter({.operation = FileOperation::rename, .path = to, .from = from});
    FileManager::rename(from, to);
}

void FaultyFileManager::hardLink(const Path& from, const Path& to) const {
    enter({.operation = FileOperation::hardLink, .path = to, .from = from});
    FileManager::hardLink(from, to);
}

bool FaultyFileManager::exchange(const Path& first, const Path& second) const {
    // Both paths change in an exchange; second takes the role of path, and an injected error names
    // first and then second.
    enter({.operation = FileOperation::exchange, .path = second, .from = first});
    return FileManager::exchange(first, second);
}

Path FaultyFileManager::createUniqueDirectory(const Path& folder, std::string_view prefix) const {
    // Records the parent folder, because the name of the new directory is not known until the base
    // manager has made it.
    enter({.operation = FileOperation::createUniqueDirectory, .path = folder});
    return FileManager::createUniqueDirectory(folder, prefix);
}

std::vector<std::string> FaultyFileManager::entryNames(const Path& folder) const {
    enter({.operation = FileOperation::entryNames, .path = folder});
    return FileManager::entryNames(folder);
}

std::unique_ptr<platform::FileLock> FaultyFileManager::tryLock(const Path& lockFile) const {
    enter({.operation = FileOperation::tryLock, .path = lockFile});
    return FileManager::tryLock(lockFile);
}

void FaultyFileManager::syncFilesystem(const Path& path) const {
    enter({.operation = FileOperation::syncFilesystem, .path = path});
    FileManager::syncFilesystem(path);
}

std::optional<platform::FileIdentity> FaultyFileManager::identity(const Path& path) const {
    // An injected fault gives an empty result and does not throw, so the chosen error number is
    // not seen by the caller.
    if (failure({.operation = FileOperation::identity, .path = path})) {
        return std::nullopt;
    }
    return FileManager::identity(path);
}

std::vector<platform::WalkEntry> FaultyFileManager::listFolder(const Path& folder,
                                                               const platform::WalkOptions& options) const {
    enter({.operation = FileOperation::listFolder, .path = folder});
    return FileManager::listFolder(folder, options);
}

platform::LinkTarget FaultyFileManager::followLinks(const Path& path) const {
    enter({.operation = FileOperation::followLinks, .path = path});
    return FileManager::followLinks(path);
}

void FaultyFileManager::startWritingToDisk(const Path& file) const {
    // An injected fault only skips the request, and the caller is not told. A test can still find
    // the attempt in calls(). In contrast, syncToDisk reports its faults by throwing.
    if (!failure({.operation = FileOperation::startWritingToDisk, .path = file})) {
        FileManager::startWritingToDisk(file);
    }
}

void FaultyFileManager::syncToDisk(const Path& path) const {
    enter({.operation = FileOperation::syncToDisk, .path = path});
    FileManager::syncToDisk(path);
}

} // namespace kelpforge::testing
