// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// libsndfile's reading of a regular file, shared within Audio/: the read-ahead file it reads
// through, the opening of a sound by whichever library reads it, and its frames.

#include "KelpforgeCore/Audio/ContainerSniffing.hpp"
#include "KelpforgeCore/Audio/FFmpegAudioReader.hpp"
#include "KelpforgeCore/Audio/MPEGAudioReader.hpp"
#include "KelpforgeCore/Audio/RIFFReader.hpp"

#include "Platform/FileDescriptor.hpp"

#include <sndfile.h>

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace kelpforge::audio {

constexpr double deviceSampleRate = 44100.0;
constexpr int deviceSampleRateHz = 44100;
constexpr sf_count_t blockFrames = 4096;

struct SoundFileCloser {
    void operator()(SNDFILE* handle) const { sf_close(handle); }
};
using SoundFile = std::unique_ptr<SNDFILE, SoundFileCloser>;

// A libsndfile open, and libsndfile's number and text for why it failed.
struct SoundFileOpening {
    SoundFile handle;
    int status = 0;
    std::string text;
};

// `io` must read the same bytes when opened again: it starts each open from its own position 0.
SoundFileOpening openSoundFile(SF_VIRTUAL_IO& io, int mode, SF_INFO& info, void* file);

// Serves libsndfile's many small header reads and seeks from one block read ahead,
// so probing a file costs a single read instead of a score of system calls; the container
// sniffing reads the same block through it.
class ReadAheadFile final : public mpeg::ByteStream, public riff::Source {
public:
    static constexpr std::size_t cacheSize = 64 * 1024;

    ReadAheadFile(int fd, sf_count_t length) : fd_(fd), length_(length) {}

    std::uint64_t length() const override { return static_cast<std::uint64_t>(length_); }

    // Bytes at `offset` from the block already read or from the file, without moving the position
    // libsndfile reads from. Returns how many were read.
    std::size_t readAt(std::uint64_t offset, std::uint8_t* out, std::size_t count) const override {
        const auto start = static_cast<sf_count_t>(offset);
        if (cache_ && start >= cacheStart_ &&
            start + static_cast<sf_count_t>(count) <= cacheStart_ + cacheLength_) {
            std::copy_n(cache_.get() + (start - cacheStart_), count, out);
            return count;
        }
        const ssize_t n = preadFully(reinterpret_cast<char*>(out), count, start);
        return n < 0 ? 0 : static_cast<std::size_t>(n);
    }
    std::size_t readAt(std::uint64_t offset, std::span<std::uint8_t> out) const override {
        return readAt(offset, out.data(), out.size());
    }

    // The file's first bytes, up to a block, read once; libsndfile's first reads are then served
    // from them. Empty when the file is, or when a read failed.
    std::span<const std::uint8_t> head() {
        if (!cache_ && length_ > 0) {
            const auto wanted = static_cast<std::size_t>(std::min<sf_count_t>(length_, cacheSize));
            cache_ = std::make_unique_for_overwrite<char[]>(wanted);
            const ssize_t n = preadFully(cache_.get(), wanted, 0);
            cacheStart_ = 0;
            cacheLength_ = n > 0 ? n : 0;
        }
        if (!cache_ || cacheStart_ != 0) {
            return {};
        }
        return {reinterpret_cast<const std::uint8_t*>(cache_.get()), static_cast<std::size_t>(cacheLength_)};
    }

    // The errno of a read that failed; libsndfile takes a short read for the end of the file.
    int readError() const { return readError_; }
    // Whether a reader has asked for bytes past the end since `watchForTheEnd`: a decoder that
    // fails then has met the end of the file inside its stream. Opening may read to the end.
    bool askedPastEnd() const { return askedPastEnd_; }
    void watchForTheEnd() { askedPastEnd_ = false; }

    std::int64_t read(void* buffer, std::int64_t count) override {
        return readSequential(static_cast<char*>(buffer), count);
    }
    std::int64_t seek(std::int64_t offset, int whence) override { return moveTo(offset, whence); }

    static SF_VIRTUAL_IO callbacks() {
        SF_VIRTUAL_IO io{};
        io.get_filelen = [](void* self) { return static_cast<ReadAheadFile*>(self)->length_; };
        io.seek = [](sf_count_t offset, int whence, void* self) {
            return static_cast<ReadAheadFile*>(self)->moveTo(offset, whence);
        };
        io.read = [](void* buffer, sf_count_t count, void* self) {
            return static_cast<ReadAheadFile*>(self)->readSequential(static_cast<char*>(buffer), count);
        };
        io.write = [](const void*, sf_count_t, void*) -> sf_count_t { return 0; };
        io.tell = [](void* self) { return static_cast<ReadAheadFile*>(self)->position_; };
        return io;
    }

private:
    sf_count_t moveTo(sf_count_t offset, int whence) {
        sf_count_t base = whence == SEEK_CUR ? position_ : (whence == SEEK_END ? length_ : 0);
        if (offset > 0 && base > std::numeric_limits<sf_count_t>::max() - offset) {
            return -1;
        }
        sf_count_t target = base + offset;
        if (target < 0) {
            return -1;
        }
        position_ = target;
        return position_;
    }

    sf_count_t readSequential(char* buffer, sf_count_t count) {
        if (count > 0 && (position_ >= length_ || count > length_ - position_)) {
            askedPastEnd_ = true;
        }
        sf_count_t done = 0;
        while (done < count) {
            if (position_ >= cacheStart_ && position_ < cacheStart_ + cacheLength_) {
                auto offset = static_cast<std::size_t>(position_ - cacheStart_);
                auto take = std::min(static_cast<std::size_t>(count - done),
                                     static_cast<std::size_t>(cacheLength_) - offset);
                std::copy_n(cache_.get() + offset, take, buffer + done);
                done += static_cast<sf_count_t>(take);
                position_ += static_cast<sf_count_t>(take);
                continue;
            }
            if (count - done >= static_cast<sf_count_t>(cacheSize)) {
                // Large audio reads bypass the cache.
                ssize_t n = preadFully(buffer + done, static_cast<std::size_t>(count - done), position_);
                if (n <= 0) {
                    break;
                }
                done += n;
                position_ += n;
                continue;
            }
            if (!cache_) {
                // No larger than the file: most samples are smaller than the block.
                cache_ = std::make_unique_for_overwrite<char[]>(
                    static_cast<std::size_t>(std::clamp<sf_count_t>(length_, 1, cacheSize)));
            }
            // Never ask past the end: a short file is read with one call.
            auto wanted = static_cast<std::size_t>(
                std::clamp<sf_count_t>(length_ - position_, 1, static_cast<sf_count_t>(cacheSize)));
            ssize_t n = preadFully(cache_.get(), wanted, position_);
            if (n <= 0) {
                break;
            }
            cacheStart_ = position_;
            cacheLength_ = n;
        }
        return done;
    }

    ssize_t preadFully(char* buffer, std::size_t count, sf_count_t offset) const {
        std::size_t filled = 0;
        while (filled < count) {
            ssize_t n = ::pread(fd_.get(), buffer + filled, count - filled,
                                static_cast<off_t>(offset) + static_cast<off_t>(filled));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                readError_ = errno;
                return filled > 0 ? static_cast<ssize_t>(filled) : -1;
            }
            if (n == 0) {
                break;
            }
            filled += static_cast<std::size_t>(n);
        }
        return static_cast<ssize_t>(filled);
    }

    platform::FileDescriptor fd_;
    sf_count_t length_;
    sf_count_t position_ = 0;
    std::unique_ptr<char[]> cache_;
    sf_count_t cacheStart_ = 0;
    sf_count_t cacheLength_ = 0;
    mutable int readError_ = 0;
    bool askedPastEnd_ = false;
};

// The length a decode must reach, with the shortfall it may have without counting as cut.
struct PromisedLength {
    std::optional<std::int64_t> frames;
    std::int64_t tolerance = 0;
    bool needsStreamEnd = false;
};

// A source opened for reading. The handle is declared last so it closes before its file.
struct OpenedSource {
    SF_INFO info{};
    std::unique_ptr<ReadAheadFile> file;
    SoundFile handle;
    // Instead of `handle`, for what libsndfile cannot open; `info` then holds its rate and channels.
    std::unique_ptr<ffmpeg::AudioDecoder> decoder;
    // Instead of `handle`, for MPEG audio, read from `file`; `info` holds what libsndfile would say.
    std::unique_ptr<mpeg::AudioDecoder> mpeg;
    // What a conversion must reach; set when opened for one.
    PromisedLength promise;
};

// Reads frames from either reader; a negative count or a non-zero status is a failure.
sf_count_t readFloatFrames(OpenedSource& source, float* interleaved, sf_count_t frames, int& status);

struct OpenFailure {
    std::string text;   // libsndfile's own words, or ours in its form
    int status = 0;     // libsndfile's error number; 0 when it reported none
    std::string reason; // for a person, after "could not be read: "
};

// Whether a folder listing has just shown the path to be a regular file.
enum class Listed { unknown, regularFile };

// Opens only regular files (see the definition for how a swap in between is kept harmless).
std::variant<std::unique_ptr<ReadAheadFile>, OpenFailure> openRegularFile(const std::filesystem::path& file,
                                                                          Listed listed);
// Opens the sound in a regular file with libsndfile, or with FFmpeg where libsndfile cannot.
std::variant<OpenedSource, OpenFailure> openSound(const std::filesystem::path& file,
                                                  std::unique_ptr<ReadAheadFile> opened);
std::variant<OpenedSource, OpenFailure> openSource(const std::filesystem::path& file);

struct StoredEncoding {
    std::int64_t bitDepth = 0;
    bool isLinearPCM = false;
};

StoredEncoding storedEncoding(int format);

// What the container sniffing reads from a source's bytes.
ContainerFacts readContainerFacts(const riff::Source& source);
// libsndfile never ends reading a LIST entry of negative size; such a file is refused first.
bool holdsRunawayListEntry(const riff::Source& source);
// The container of a file by its bytes alone; none when it cannot be opened as a regular file.
std::optional<bool> readsAsRIFFWAVE(const std::filesystem::path& file);

} // namespace kelpforge::audio
