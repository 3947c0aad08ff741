// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Audio/AudioSupport.hpp"
#include "KelpforgeCore/Audio/FFmpegAudioReader.hpp"
#include "KelpforgeCore/Audio/MPEGAudioReader.hpp"
#include "KelpforgeCore/Audio/WAVHeaderReader.hpp"
#include "KelpforgeCore/Library/SoundFeatures.hpp"

#include "Platform/FileDescriptor.hpp"
#include "Platform/FileManager.hpp"
#include "Platform/Text.hpp"

#include <sndfile.h>
#include <soxr.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

namespace kelpforge {

namespace {

constexpr double deviceSampleRate = 44100.0;
constexpr int deviceSampleRateHz = 44100;
constexpr sf_count_t blockFrames = 4096;
// Samples of one read whatever the channel count: a header may claim a thousand channels.
constexpr sf_count_t blockSamples = blockFrames * 8;
// Below this a conversion to 44100 Hz would write many times the source's size (44100 times for
// a header claiming 1 Hz), enough to fill a card from a small crafted file; no audio is that slow.
constexpr int lowestConvertibleRate = 1000;

// soxr reports failures as text only; this stands in for its status number.
constexpr int resamplerStatus = -1;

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

// libsndfile keeps the error of a failed open in one process-wide place, which every open on any
// thread overwrites (a successful one with "No Error."). Opens run side by side; one that fails is
// made again while no other open runs, and its error is read before the next may start. Failures
// are cheap and the same bytes fail the same way, so a scan of compressed files stays parallel.
// Reads and writes keep their errors in their own handle.
class OpenGate {
public:
    void enterShared() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !exclusive_ && waitingExclusive_ == 0; });
        ++opens_;
    }
    void leaveShared() {
        const std::lock_guard lock(mutex_);
        if (--opens_ == 0) {
            changed_.notify_all();
        }
    }
    // Waits for the opens under way and keeps new ones out, first come first.
    void enterExclusive() {
        std::unique_lock lock(mutex_);
        ++waitingExclusive_;
        changed_.wait(lock, [&] { return !exclusive_ && opens_ == 0; });
        --waitingExclusive_;
        exclusive_ = true;
    }
    void leaveExclusive() {
        const std::lock_guard lock(mutex_);
        exclusive_ = false;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int opens_ = 0;
    int waitingExclusive_ = 0;
    bool exclusive_ = false;
};

OpenGate& openGate() {
    static OpenGate gate;
    return gate;
}

// `io` must read the same bytes when opened again: it starts each open from its own position 0.
SoundFileOpening openSoundFile(SF_VIRTUAL_IO& io, int mode, SF_INFO& info, void* file) {
    SoundFileOpening opening;
    OpenGate& gate = openGate();
    const SF_INFO asked = info;
    if (mode == SFM_READ) {
        gate.enterShared();
        opening.handle.reset(sf_open_virtual(&io, mode, &info, file));
        gate.leaveShared();
        if (opening.handle) {
            return opening;
        }
        info = asked;
        io.seek(0, SEEK_SET, file);
    }
    // A destination is opened once, alone: a second open would write its header again.
    gate.enterExclusive();
    opening.handle.reset(sf_open_virtual(&io, mode, &info, file));
    if (!opening.handle) {
        opening.status = sf_error(nullptr);
        opening.text = sf_strerror(nullptr);
    }
    gate.leaveExclusive();
    return opening;
}

struct ResamplerDeleter {
    void operator()(soxr_t resampler) const { soxr_delete(resampler); }
};
using Resampler = std::unique_ptr<std::remove_pointer_t<soxr_t>, ResamplerDeleter>;

// Serves libsndfile's many small header reads and seeks from one block read ahead,
// so inspecting a file costs a single read instead of a score of system calls.
class ReadAheadFile final : public mpeg::ByteStream {
public:
    static constexpr std::size_t cacheSize = 64 * 1024;

    ReadAheadFile(int fd, sf_count_t length) : fd_(fd), length_(length) {}

    std::uint64_t length() const { return static_cast<std::uint64_t>(length_); }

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

// Bytes held in memory, read the way a ReadAheadFile is.
class ByteSource {
public:
    explicit ByteSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t length() const { return bytes_.size(); }
    std::size_t readAt(std::uint64_t offset, std::uint8_t* out, std::size_t count) const {
        if (offset >= bytes_.size()) {
            return 0;
        }
        const std::size_t n = std::min<std::size_t>(count, bytes_.size() - offset);
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), n, out);
        return n;
    }

private:
    std::span<const std::uint8_t> bytes_;
};

template <typename Source>
bool readExactly(const Source& source, std::uint64_t offset, std::uint8_t* out, std::size_t count) {
    return offset <= source.length() && count <= source.length() - offset &&
           source.readAt(offset, out, count) == count;
}

std::uint16_t littleEndian16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t littleEndian32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t littleEndian64(const std::uint8_t* p) {
    return littleEndian32(p) | (static_cast<std::uint64_t>(littleEndian32(p + 4)) << 32);
}
std::uint32_t bigEndian32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

bool bytesAre(const std::uint8_t* p, std::string_view text) {
    return std::equal(text.begin(), text.end(), p,
                      [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

// Encodings whose data holds one block of `blockAlign` bytes per frame.
bool framesAreBlocks(std::uint16_t formatTag) {
    return formatTag == 1 || formatTag == 3 || formatTag == 6 || formatTag == 7 || formatTag == 0xFFFE;
}

// The chunk walk of RIFF/WAVE (and RF64, whose sizes may be in its "ds64" chunk): the same walk as
// the metadata writer's, which stops at the first "data" chunk and refuses one running past the end.
template <typename Source> ContainerFacts riffFacts(const Source& source, bool rf64) {
    const std::uint64_t length = source.length();
    std::optional<std::uint16_t> formatTag;
    std::uint16_t blockAlign = 0;
    std::optional<std::uint64_t> ds64DataSize;
    std::optional<std::uint32_t> dataSize;
    bool dataWithinFile = false;
    // Every step moves forward by at least 8 bytes, so the walk ends.
    for (std::uint64_t offset = 12; offset + 8 <= length;) {
        std::uint8_t header[8];
        if (!readExactly(source, offset, header, sizeof header)) {
            break;
        }
        const std::uint32_t size = littleEndian32(header + 4);
        const std::uint64_t end = offset + 8 + size;
        if (bytesAre(header, "fmt ") && !formatTag) {
            std::uint8_t format[14];
            formatTag = size >= sizeof format && readExactly(source, offset + 8, format, sizeof format)
                            ? littleEndian16(format)
                            : 0;
            blockAlign = *formatTag != 0 ? littleEndian16(format + 12) : 0;
        } else if (rf64 && bytesAre(header, "ds64") && !ds64DataSize) {
            std::uint8_t sizes[16];
            if (size >= sizeof sizes && readExactly(source, offset + 8, sizes, sizeof sizes)) {
                ds64DataSize = littleEndian64(sizes + 8);
            }
        } else if (bytesAre(header, "data") && !dataSize) {
            dataSize = size;
            dataWithinFile = end <= length;
        }
        if (end > length || (dataSize && formatTag)) {
            break;
        }
        offset = end + size % 2;
    }

    ContainerFacts facts;
    if (!dataSize) {
        return facts;
    }
    facts.isRIFFWAVE = !rf64 && formatTag && *formatTag != 0 && dataWithinFile;
    std::optional<std::uint64_t> bytes = *dataSize;
    if (*dataSize == 0xFFFFFFFF) {
        // RF64 keeps the size in "ds64"; a plain RIFF file written to a pipe never learnt it.
        bytes = rf64 ? ds64DataSize : std::nullopt;
    }
    if (bytes && formatTag && framesAreBlocks(*formatTag) && blockAlign > 0) {
        facts.promisedFrames = static_cast<std::int64_t>(std::min<std::uint64_t>(
            *bytes / blockAlign, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    }
    return facts;
}

// Sony Wave64: 16-byte GUIDs, 64-bit sizes that count the 24-byte header, chunks 8-byte aligned.
template <typename Source> ContainerFacts wave64Facts(const Source& source) {
    static constexpr std::uint8_t guidTail[12] = {0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1,
                                                  0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
    const std::uint64_t length = source.length();
    std::uint16_t blockAlign = 0;
    std::optional<std::uint16_t> formatTag;
    ContainerFacts facts;
    for (std::uint64_t offset = 40; offset + 24 <= length;) {
        std::uint8_t header[24];
        if (!readExactly(source, offset, header, sizeof header)) {
            break;
        }
        const std::uint64_t size = littleEndian64(header + 16);
        if (size < 24 || !std::equal(std::begin(guidTail), std::end(guidTail), header + 4)) {
            break;
        }
        if (bytesAre(header, "fmt ") && !formatTag) {
            std::uint8_t format[14];
            formatTag = size >= 24 + sizeof format && readExactly(source, offset + 24, format, sizeof format)
                            ? littleEndian16(format)
                            : 0;
            blockAlign = *formatTag != 0 ? littleEndian16(format + 12) : 0;
        } else if (bytesAre(header, "data")) {
            if (formatTag && framesAreBlocks(*formatTag) && blockAlign > 0) {
                facts.promisedFrames = static_cast<std::int64_t>(std::min<std::uint64_t>(
                    (size - 24) / blockAlign,
                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
            }
            break;
        }
        if (size > length - offset) {
            break;
        }
        offset += (size + 7) & ~std::uint64_t{7};
    }
    return facts;
}

// AIFF and AIFC, big-endian: the "COMM" chunk counts the sample frames.
template <typename Source> ContainerFacts aiffFacts(const Source& source, bool compressedForm) {
    const std::uint64_t length = source.length();
    ContainerFacts facts;
    for (std::uint64_t offset = 12; offset + 8 <= length;) {
        std::uint8_t header[8];
        if (!readExactly(source, offset, header, sizeof header)) {
            break;
        }
        const std::uint32_t size = bigEndian32(header + 4);
        if (bytesAre(header, "COMM")) {
            std::uint8_t common[22]{};
            const std::size_t wanted = compressedForm ? 22 : 18;
            if (size < wanted || !readExactly(source, offset + 8, common, wanted)) {
                break;
            }
            // Only encodings with one stored frame per sample frame; IMA ADPCM and others count packets.
            bool countsFrames = !compressedForm;
            for (std::string_view type : {"NONE", "sowt", "twos", "fl32", "FL32", "fl64", "FL64"}) {
                countsFrames = countsFrames || bytesAre(common + 18, type);
            }
            if (countsFrames) {
                facts.promisedFrames = bigEndian32(common + 2);
            }
            break;
        }
        offset += 8 + static_cast<std::uint64_t>(size) + size % 2;
    }
    return facts;
}

// libsndfile 1.2 loops for ever, reading nothing, on an entry of a LIST (or a bare INFO) chunk
// whose size is negative as a signed 32-bit number. No real file holds one, so such a file is
// refused before libsndfile sees it.
template <typename Source> bool holdsRunawayListEntry(const Source& source) {
    std::uint8_t header[12];
    if (!readExactly(source, 0, header, 12) || !bytesAre(header, "RIFF") || !bytesAre(header + 8, "WAVE")) {
        return false;
    }
    const std::uint64_t length = source.length();
    for (std::uint64_t offset = 12; readExactly(source, offset, header, 8);) {
        const std::uint32_t size = littleEndian32(header + 4);
        const bool list = bytesAre(header, "LIST");
        if (list || bytesAre(header, "INFO")) {
            const std::uint64_t end = std::min<std::uint64_t>(offset + 8 + size, length);
            std::uint8_t entry[8];
            for (std::uint64_t at = offset + (list ? 12 : 8);
                 at + 8 <= end && readExactly(source, at, entry, 8);) {
                const std::uint32_t entrySize = littleEndian32(entry + 4);
                if (entrySize >= 0x80000000u) {
                    return true;
                }
                at += 8 + static_cast<std::uint64_t>(entrySize) + entrySize % 2;
            }
        }
        offset += 8 + static_cast<std::uint64_t>(size) + size % 2;
    }
    return false;
}

template <typename Source> ContainerFacts readContainerFacts(const Source& source) {
    std::uint8_t head[40];
    if (!readExactly(source, 0, head, 12)) {
        return {};
    }
    if (bytesAre(head + 8, "WAVE") && bytesAre(head, "RIFF")) {
        return riffFacts(source, false);
    }
    if (bytesAre(head + 8, "WAVE") && (bytesAre(head, "RF64") || bytesAre(head, "BW64"))) {
        return riffFacts(source, true);
    }
    if (bytesAre(head, "FORM") && (bytesAre(head + 8, "AIFF") || bytesAre(head + 8, "AIFC"))) {
        return aiffFacts(source, bytesAre(head + 8, "AIFC"));
    }
    static constexpr std::uint8_t wave64[16] = {'r',  'i',  'f',  'f',  0x2E, 0x91, 0xCF, 0x11,
                                                0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
    if (readExactly(source, 0, head, sizeof head) && std::equal(std::begin(wave64), std::end(wave64), head) &&
        bytesAre(head + 24, "wave")) {
        return wave64Facts(source);
    }
    return {};
}

// Whether the last complete Ogg page carries the end-of-stream flag: a stream cut anywhere, even
// right after its header pages, lacks it.
bool oggStreamEnds(const ReadAheadFile& file) {
    constexpr std::uint64_t longestPage = 27 + 255 + 255 * 255;
    const std::uint64_t start = file.length() > longestPage ? file.length() - longestPage : 0;
    std::vector<std::uint8_t> tail(static_cast<std::size_t>(file.length() - start));
    if (file.readAt(start, tail.data(), tail.size()) != tail.size()) {
        return false;
    }
    for (std::size_t page = tail.size() >= 27 ? tail.size() - 27 + 1 : 0; page-- > 0;) {
        if (!bytesAre(tail.data() + page, "OggS") || tail[page + 4] != 0) {
            continue;
        }
        const std::size_t segments = tail[page + 26];
        if (page + 27 + segments > tail.size()) {
            continue;
        }
        std::size_t body = 0;
        for (std::size_t i = 0; i < segments; ++i) {
            body += tail[page + 27 + i];
        }
        if (page + 27 + segments + body <= tail.size()) {
            return (tail[page + 5] & 0x04) != 0;
        }
    }
    return false;
}

// Whether an MP3 states its length in a Xing, Info or VBRI frame; without one, libsndfile guesses
// the length from the file size.
bool mp3StatesItsLength(const ReadAheadFile& file) {
    std::uint8_t head[10];
    std::uint64_t offset = 0;
    if (readExactly(file, 0, head, sizeof head) && bytesAre(head, "ID3")) {
        const std::uint64_t tagSize = (static_cast<std::uint64_t>(head[6] & 0x7F) << 21) |
                                      (static_cast<std::uint64_t>(head[7] & 0x7F) << 14) |
                                      (static_cast<std::uint64_t>(head[8] & 0x7F) << 7) | (head[9] & 0x7F);
        offset = 10 + tagSize + ((head[5] & 0x10) != 0 ? 10 : 0);
    }
    std::uint8_t frame[40];
    if (!readExactly(file, offset, frame, sizeof frame) || frame[0] != 0xFF || (frame[1] & 0xE0) != 0xE0) {
        return false;
    }
    // The tag follows the side information, whose size depends on the MPEG version and on mono.
    const bool mpeg1 = (frame[1] & 0x18) == 0x18;
    const bool mono = (frame[3] & 0xC0) == 0xC0;
    const std::size_t tagOffset = 4 + (mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17));
    return bytesAre(frame + tagOffset, "Xing") || bytesAre(frame + tagOffset, "Info") ||
           bytesAre(frame + 36, "VBRI");
}

// The length a decode must reach, with the shortfall it may have without counting as cut.
struct PromisedLength {
    std::optional<std::int64_t> frames;
    std::int64_t tolerance = 0;
    bool needsStreamEnd = false;
};

PromisedLength promisedLength(const ContainerFacts& facts, const ReadAheadFile& file, const SF_INFO& info,
                              const ffmpeg::AudioDecoder* decoder = nullptr) {
    if (decoder != nullptr) {
        // The decoder hands out exactly the frames the container states, priming and padding cut.
        return PromisedLength{decoder->promisedFrames(), 0, false};
    }
    PromisedLength promise;
    const bool known = info.frames > 0 && info.frames < SF_COUNT_MAX;
    switch (info.format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_FLAC:
        promise.frames = known ? std::optional(info.frames) : std::nullopt;
        break;
    case SF_FORMAT_OGG:
        promise.frames = known ? std::optional(info.frames) : std::nullopt;
        promise.needsStreamEnd = true;
        break;
    case SF_FORMAT_MPEG:
        if (known && mp3StatesItsLength(file)) {
            promise.frames = info.frames;
            promise.tolerance = 1152; // one MPEG frame, whatever the decoder trims at the edges
        }
        break;
    default:
        promise.frames = facts.promisedFrames;
        promise.tolerance = 1; // a last frame cut part-way, as some writers leave it
        break;
    }
    return promise;
}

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
sf_count_t readFloatFrames(OpenedSource& source, float* interleaved, sf_count_t frames, int& status) {
    if (source.mpeg) {
        auto got = source.mpeg->read(interleaved, frames);
        if (auto* failure = std::get_if<mpeg::Failure>(&got)) {
            status = failure->status != 0 ? failure->status : SF_ERR_SYSTEM;
            return -1;
        }
        status = 0;
        return static_cast<sf_count_t>(std::get<std::int64_t>(got));
    }
    if (source.decoder) {
        auto got = source.decoder->read(interleaved, frames);
        if (auto* failure = std::get_if<ffmpeg::Failure>(&got)) {
            // An index that points past a cut-off end: the length check then says it ends early.
            if (failure->whileReading && source.decoder->promisedFrames()) {
                status = 0;
                return 0;
            }
            status = failure->status != 0 ? failure->status : SF_ERR_SYSTEM;
            return -1;
        }
        status = 0;
        return static_cast<sf_count_t>(std::get<std::int64_t>(got));
    }
    const sf_count_t got = sf_readf_float(source.handle.get(), interleaved, frames);
    status = sf_error(source.handle.get());
    return got;
}

struct OpenFailure {
    std::string text;   // libsndfile's own words, or ours in its form
    int status = 0;     // libsndfile's error number; 0 when it reported none
    std::string reason; // for a person, after "could not be read: "
};

OpenFailure systemFailure(const std::string& reason) {
    // The form libsndfile itself gives a failed system call.
    return {"System error : " + reason + ".", SF_ERR_SYSTEM, reason};
}

OpenFailure notRegularFailure(mode_t mode) {
    if (S_ISDIR(mode)) {
        return systemFailure(std::generic_category().message(EISDIR));
    }
    // As a sample that is copied says it.
    OpenFailure failure = systemFailure("Not a regular file");
    failure.reason = "it is not a regular file";
    return failure;
}

OpenFailure runawayListFailure() {
    const std::string text = "Error in WAV file. A LIST chunk holds an entry of impossible size.";
    return {text, 0, "it is not audio that can be read (" + text + ")"};
}

// Whether a folder listing has just shown the path to be a regular file.
enum class Listed { unknown, regularFile };

// Opens only regular files: a FIFO or device is refused before it is opened, unless a listing
// has just shown a regular file there, and the non-blocking open keeps one that replaces the file
// in the meantime from blocking; fstat on the open descriptor then settles what was opened.
std::variant<std::unique_ptr<ReadAheadFile>, OpenFailure> openRegularFile(const std::filesystem::path& file,
                                                                          Listed listed) {
    struct stat status {};
    if (listed != Listed::regularFile) {
        if (::stat(file.c_str(), &status) != 0) {
            return systemFailure(std::generic_category().message(errno));
        }
        if (!S_ISREG(status.st_mode)) {
            return notRegularFailure(status.st_mode);
        }
    }
    platform::FileDescriptor descriptor(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (descriptor.get() < 0) {
        return systemFailure(std::generic_category().message(errno));
    }
    if (::fstat(descriptor.get(), &status) != 0) {
        return systemFailure(std::generic_category().message(errno));
    }
    if (!S_ISREG(status.st_mode)) {
        return notRegularFailure(status.st_mode);
    }
    // O_NONBLOCK has no effect on reads of a regular file.
    return std::make_unique<ReadAheadFile>(descriptor.release(), static_cast<sf_count_t>(status.st_size));
}

// Opens the sound in a regular file with libsndfile, or with FFmpeg where libsndfile cannot.
std::variant<OpenedSource, OpenFailure> openSound(const std::filesystem::path& file,
                                                  std::unique_ptr<ReadAheadFile> opened) {
    OpenedSource source;
    source.file = std::move(opened);
    if (holdsRunawayListEntry(*source.file)) {
        return runawayListFailure();
    }
    // libsndfile would stop an MP3 where its info frame says, however much follows, and let
    // libmpg123 print to standard error; what it cannot open it still tries below.
    if (mpeg::AudioDecoder::mayOpen(*source.file)) {
        auto decoded = mpeg::AudioDecoder::open(*source.file);
        if (auto* decoder = std::get_if<std::unique_ptr<mpeg::AudioDecoder>>(&decoded)) {
            static constexpr int layers[] = {SF_FORMAT_MPEG_LAYER_I, SF_FORMAT_MPEG_LAYER_II,
                                             SF_FORMAT_MPEG_LAYER_III};
            source.info.samplerate = (*decoder)->sampleRate();
            source.info.channels = (*decoder)->channels();
            source.info.format = SF_FORMAT_MPEG | layers[std::clamp((*decoder)->layer(), 1, 3) - 1];
            source.info.frames = (*decoder)->statedFrames().value_or(0);
            source.mpeg = std::move(*decoder);
            return source;
        }
        source.file->seek(0, SEEK_SET);
    }
    SF_VIRTUAL_IO io = ReadAheadFile::callbacks();
    SoundFileOpening opening = openSoundFile(io, SFM_READ, source.info, source.file.get());
    source.handle = std::move(opening.handle);
    if (!source.handle) {
        const std::string& text = opening.text;
        const int sndfileStatus = opening.status;
        // Most files libsndfile cannot read are no audio at all; their first bytes, already read,
        // spare them a second open.
        std::uint8_t head[12];
        const std::size_t headLength = source.file->readAt(0, head, sizeof head);
        if (!ffmpeg::AudioDecoder::mayOpen(std::span(head, headLength))) {
            return OpenFailure{text, sndfileStatus, "it is not audio that can be read (" + text + ")"};
        }
        // FFmpeg reads the path again: the checks above stand for it too, bar a swap in between.
        auto decoded = ffmpeg::AudioDecoder::open(file);
        if (auto* decoder = std::get_if<std::unique_ptr<ffmpeg::AudioDecoder>>(&decoded)) {
            source.info = SF_INFO{};
            source.info.samplerate = (*decoder)->format().sampleRate;
            source.info.channels = (*decoder)->format().channels;
            source.decoder = std::move(*decoder);
            return source;
        }
        const auto& failure = std::get<ffmpeg::Failure>(decoded);
        if (failure.containerRecognised) {
            return OpenFailure{failure.text, failure.status,
                               "it is not audio that can be read (" + failure.text + ")"};
        }
        return OpenFailure{text, sndfileStatus, "it is not audio that can be read (" + text + ")"};
    }
    return source;
}

std::variant<OpenedSource, OpenFailure> openSource(const std::filesystem::path& file) {
    auto opened = openRegularFile(file, Listed::unknown);
    if (auto* failure = std::get_if<OpenFailure>(&opened)) {
        return std::move(*failure);
    }
    return openSound(file, std::get<std::unique_ptr<ReadAheadFile>>(std::move(opened)));
}

struct StoredEncoding {
    std::int64_t bitDepth = 0;
    bool isLinearPCM = false;
};

StoredEncoding storedEncoding(int format) {
    switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_FLAC:
    case SF_FORMAT_OGG:
    case SF_FORMAT_MPEG:
        // libsndfile names the decoded width of these with PCM subtypes; the stored data is compressed.
        return {};
    default:
        break;
    }
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
        return {8, true};
    case SF_FORMAT_PCM_16:
        return {16, true};
    case SF_FORMAT_PCM_24:
        return {24, true};
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
        return {32, true};
    case SF_FORMAT_DOUBLE:
        return {64, true};
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
        return {8, false};
    default:
        return {};
    }
}

std::string roundedRateText(double sampleRate) {
    double rounded = std::round(sampleRate); // halves away from zero
    if (rounded == 0) {
        rounded = 0; // no "-0"
    }
    // A whole number prints exactly with no decimals; non-finite rates print as "nan" or "inf".
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.0f", rounded);
    return buffer;
}

// The number is libsndfile's or soxr's, kept for a bug report; the sentence before it is what a
// person reads.
std::string statusSuffix(int status) {
    return " (error " + std::to_string(status) + ")";
}

using Side = SamplePreparationError::Side;

[[noreturn]] void failReading(const std::string& message, const std::string& reason) {
    throw SamplePreparationError(Side::source, message, reason);
}

[[noreturn]] void failWriting(const std::string& message, const std::string& reason) {
    throw SamplePreparationError(Side::destination, message, reason);
}

[[noreturn]] void failWritingWithStatus(const std::string& message, int status, const std::string& reason) {
    failWriting(message + statusSuffix(status), reason + statusSuffix(status));
}

[[noreturn]] void failWritingFile(const std::string& message, const std::error_code& error) {
    failWriting(message + statusSuffix(error.value()), platform::failureReason(error));
}

[[noreturn]] void failResampling(const std::string& message) {
    failReading(message + statusSuffix(resamplerStatus),
                "its sample rate cannot be converted" + statusSuffix(resamplerStatus));
}

// The destination of a conversion for libsndfile, written through the file manager's file, so that
// a failing write keeps its errno. libsndfile is C: no exception may leave a callback, so the
// first failure is kept here and every later write is refused.
class DestinationFile {
public:
    explicit DestinationFile(platform::WritableFile& file) : file_(file) {}

    static SF_VIRTUAL_IO callbacks() {
        SF_VIRTUAL_IO io{};
        io.get_filelen = [](void* self) { return static_cast<DestinationFile*>(self)->length_; };
        io.seek = [](sf_count_t offset, int whence, void* self) {
            return static_cast<DestinationFile*>(self)->seek(offset, whence);
        };
        io.read = [](void*, sf_count_t, void*) -> sf_count_t { return 0; };
        io.write = [](const void* buffer, sf_count_t count, void* self) {
            return static_cast<DestinationFile*>(self)->write(static_cast<const std::uint8_t*>(buffer),
                                                              count);
        };
        io.tell = [](void* self) { return static_cast<DestinationFile*>(self)->position_; };
        return io;
    }

    const std::optional<std::error_code>& failure() const { return failure_; }

private:
    sf_count_t seek(sf_count_t offset, int whence) {
        const sf_count_t base = whence == SEEK_CUR ? position_ : (whence == SEEK_END ? length_ : 0);
        if ((offset > 0 && base > std::numeric_limits<sf_count_t>::max() - offset) || base + offset < 0) {
            return -1;
        }
        position_ = base + offset;
        return position_;
    }

    sf_count_t write(const std::uint8_t* buffer, sf_count_t count) {
        if (failure_ || count <= 0) {
            return 0;
        }
        try {
            file_.writeAt(std::span(buffer, static_cast<std::size_t>(count)),
                          static_cast<std::uint64_t>(position_));
        } catch (const std::filesystem::filesystem_error& error) {
            failure_ = error.code();
            return 0;
        } catch (...) {
            failure_ = std::make_error_code(std::errc::io_error);
            return 0;
        }
        position_ += count;
        length_ = std::max(length_, position_);
        return count;
    }

    platform::WritableFile& file_;
    sf_count_t position_ = 0;
    sf_count_t length_ = 0;
    std::optional<std::error_code> failure_;
};

// The per-sample loops hold no branch worth a fuzzer's attention, and instrumenting every
// comparison in them made fuzzing conversions several times slower. Not inlined, since
// instrumentation sees the code where it was inlined to.
#if defined(__clang__)
#define KELPFORGE_NO_COVERAGE __attribute__((no_sanitize("coverage"), noinline))
#else
#define KELPFORGE_NO_COVERAGE
#endif

} // namespace

std::int16_t roundedToPCM16(float sample) {
    // The scale libsndfile reads 16-bit data with, so 16-bit sources come back unchanged. The
    // product is exact, and clamping before rounding gives what clipping after it gives.
    double scaled = static_cast<double>(sample) * 32768.0;
    scaled = scaled > 32767.0 ? 32767.0 : scaled;
    scaled = scaled < -32768.0 ? -32768.0 : scaled;
    scaled = scaled == scaled ? scaled : 0.0;
    // Halves away from zero like std::round: a float times 2^15 has at most 24 significant bits, so
    // adding the half is exact wherever it could change the integer part.
    return static_cast<std::int16_t>(static_cast<std::int32_t>(scaled + std::copysign(0.5, scaled)));
}

namespace {

// Where converted 16-bit mono frames go: the destination WAV, or memory for playback.
class PCM16Sink {
public:
    virtual ~PCM16Sink() = default;
    virtual void write(const std::int16_t* frames, std::size_t count) = 0;
    // True once the sink has turned frames away, so reading the source can stop.
    virtual bool isFull() const { return false; }
};

class WAVFileSink final : public PCM16Sink {
public:
    WAVFileSink(SNDFILE* destination, const DestinationFile& file) : destination_(destination), file_(file) {}

    void write(const std::int16_t* frames, std::size_t count) override {
        auto wanted = static_cast<sf_count_t>(count);
        if (sf_writef_short(destination_, frames, wanted) != wanted) {
            if (file_.failure()) {
                failWritingFile("Unable to write converted audio data.", *file_.failure());
            }
            int status = sf_error(destination_);
            // A short write with no error recorded is still a failed system write.
            failWritingWithStatus("Unable to write converted audio data.",
                                  status != 0 ? status : SF_ERR_SYSTEM,
                                  "its converted audio could not be written");
        }
    }

private:
    SNDFILE* destination_;
    const DestinationFile& file_;
};

// Keeps the first `limit` frames.
class MemorySink final : public PCM16Sink {
public:
    explicit MemorySink(std::size_t limit) : limit_(limit) {}

    void write(const std::int16_t* frames, std::size_t count) override {
        std::size_t take = std::min(count, limit_ - frames_.size());
        frames_.insert(frames_.end(), frames, frames + take);
        full_ = full_ || take < count;
    }
    bool isFull() const override { return full_; }

    std::vector<std::int16_t> takeFrames() { return std::move(frames_); }

private:
    std::size_t limit_;
    std::vector<std::int16_t> frames_;
    bool full_ = false;
};

// Where decoded 44100 Hz mono float frames go.
class MonoFloatSink {
public:
    virtual ~MonoFloatSink() = default;
    virtual void write(const float* samples, std::size_t count) = 0;
    virtual bool isFull() const = 0;
};

// Rounds mono float frames to 16 bit and passes them on.
class PCM16Writer final : public MonoFloatSink {
public:
    explicit PCM16Writer(PCM16Sink& sink) : sink_(sink), pcm_(blockFrames) {}

    bool isFull() const override { return sink_.isFull(); }

    void write(const float* samples, std::size_t count) override {
        while (count > 0) {
            std::size_t chunk = std::min(count, pcm_.size());
            rounded(samples, chunk);
            sink_.write(pcm_.data(), chunk);
            samples += chunk;
            count -= chunk;
        }
    }

private:
    KELPFORGE_NO_COVERAGE void rounded(const float* samples, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            pcm_[i] = roundedToPCM16(samples[i]);
        }
    }

    PCM16Sink& sink_;
    std::vector<std::int16_t> pcm_;
};

// Resamples mono float to 44100 Hz through a fixed output buffer, so memory stays
// bounded whatever the rate ratio.
class MonoResampler {
public:
    explicit MonoResampler(double inputRate) : output_(blockFrames) {
        soxr_error_t error = nullptr;
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        io.flags |= SOXR_NO_DITHER;
        soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        // One thread: the same source must always give the same bytes.
        soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        resampler_.reset(soxr_create(inputRate, deviceSampleRate, 1, &error, &io, &quality, &runtime));
        if (error != nullptr || !resampler_) {
            failResampling("Unable to configure source audio conversion.");
        }
    }

    void process(const float* input, std::size_t count, MonoFloatSink& writer) {
        while (count > 0) {
            std::size_t consumed = 0;
            std::size_t produced = 0;
            // With a place for `consumed`, soxr takes only the input that fits the output buffer.
            if (soxr_process(resampler_.get(), input, count, &consumed, output_.data(), output_.size(),
                             &produced) != nullptr) {
                failResampling("Unable to read source audio data.");
            }
            writer.write(output_.data(), produced);
            input += consumed;
            count -= consumed;
        }
    }

    // Drains what the filter still holds once the input has ended.
    void flush(MonoFloatSink& writer) {
        while (true) {
            std::size_t produced = 0;
            if (soxr_process(resampler_.get(), nullptr, 0, nullptr, output_.data(), output_.size(),
                             &produced) != nullptr) {
                failResampling("Unable to read source audio data.");
            }
            if (produced == 0) {
                return;
            }
            writer.write(output_.data(), produced);
        }
    }

private:
    Resampler resampler_;
    std::vector<float> output_;
};

} // namespace

namespace {

AudioFormatDetails formatDetails(const WAVHeaderFormat& format, std::string extension) {
    // As storedEncoding gives libsndfile's PCM_U8, PCM_16, PCM_24, PCM_32 and FLOAT.
    return AudioFormatDetails{std::move(extension), static_cast<double>(format.sampleRate),
                              static_cast<std::int64_t>(format.channels),
                              static_cast<std::int64_t>(format.bitDepth), true};
}

// Whether the opened source is known to decode to nothing. FLAC writes 0 for a length it did not
// know, an Ogg's length comes from its last page, which a cut file lacks, and an MP3's is guessed
// from its size where no info frame states it; their emptiness is not known here.
// FFmpeg finds no stream at all in an MP4 without a packet, so those are unreadable already.
bool holdsNoFrames(const OpenedSource& source) {
    if (source.decoder) {
        return false;
    }
    switch (source.info.format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_FLAC:
    case SF_FORMAT_OGG:
    case SF_FORMAT_MPEG:
        return false;
    default:
        return source.info.frames == 0;
    }
}

std::variant<AudioFileInspection, OpenFailure> inspect(const std::filesystem::path& file,
                                                       Listed listed = Listed::unknown) {
    auto readable = openRegularFile(file, listed);
    if (auto* failure = std::get_if<OpenFailure>(&readable)) {
        return std::move(*failure);
    }
    auto& regularFile = std::get<std::unique_ptr<ReadAheadFile>>(readable);
    // Most samples are plain WAV files, read here from the same block libsndfile would read first.
    if (auto format = readWAVHeader(regularFile->head(), regularFile->length())) {
        // The header reader answers only where its sizes are consistent, so the data chunk's
        // frames are the frames libsndfile would read.
        const ContainerFacts facts = readContainerFacts(*regularFile);
        return AudioFileInspection{
            formatDetails(*format, platform::text::lowercased(platform::pathExtension(file))),
            facts.isRIFFWAVE, facts.promisedFrames == 0};
    }
    auto opened = openSound(file, std::move(regularFile));
    if (auto* failure = std::get_if<OpenFailure>(&opened)) {
        return std::move(*failure);
    }
    const OpenedSource& source = std::get<OpenedSource>(opened);
    const SF_INFO& info = source.info;
    StoredEncoding encoding = storedEncoding(info.format);
    if (source.decoder) {
        encoding = StoredEncoding{source.decoder->format().bitDepth, source.decoder->format().isLinearPCM};
    }
    return AudioFileInspection{AudioFormatDetails{platform::text::lowercased(platform::pathExtension(file)),
                                                  static_cast<double>(info.samplerate),
                                                  static_cast<std::int64_t>(info.channels), encoding.bitDepth,
                                                  encoding.isLinearPCM},
                               readContainerFacts(*source.file).isRIFFWAVE, holdsNoFrames(source)};
}

// The container of a file by its bytes alone; none when it cannot be opened as a regular file.
std::optional<bool> readsAsRIFFWAVE(const std::filesystem::path& file) {
    platform::FileDescriptor descriptor(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (descriptor.get() < 0 || ::fstat(descriptor.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    const ReadAheadFile reader(descriptor.release(), static_cast<sf_count_t>(status.st_size));
    return readContainerFacts(reader).isRIFFWAVE;
}

SampleCompatibility judge(const AudioFormatDetails& details, bool isWAV) {
    std::vector<std::string> failed;
    if (!isWAV) {
        failed.emplace_back("non-WAV source");
    }
    if (!(std::fabs(details.sampleRate - deviceSampleRate) < 0.5)) {
        failed.push_back("sample rate " + roundedRateText(details.sampleRate) + " Hz");
    }
    if (details.bitDepth != 16 && details.bitDepth != 24) {
        failed.push_back("bit depth " + std::to_string(details.bitDepth));
    }
    if (!details.isLinearPCM) {
        failed.emplace_back("non-PCM encoding");
    }
    if (failed.empty()) {
        return SampleCompatibility::compatibleWav();
    }
    std::string reason = failed.front();
    for (std::size_t i = 1; i < failed.size(); ++i) {
        reason += ", " + failed[i];
    }
    return SampleCompatibility::requiresConversion(std::move(reason));
}

// Non-finite values are made finite before they are mixed or resampled, where one would spread.
KELPFORGE_NO_COVERAGE void mixDown(const float* interleaved, std::size_t frames, std::size_t channels,
                                   MonoSource from, float* mono) {
    if (from != MonoSource::sum) {
        // A mono source has its one channel on both sides.
        const std::size_t channel = from == MonoSource::right && channels > 1 ? 1 : 0;
        for (std::size_t frame = 0; frame < frames; ++frame) {
            mono[frame] = finiteSample(interleaved[frame * channels + channel]);
        }
        return;
    }
    for (std::size_t frame = 0; frame < frames; ++frame) {
        double sum = 0;
        for (std::size_t channel = 0; channel < channels; ++channel) {
            sum += finiteSample(interleaved[frame * channels + channel]);
        }
        mono[frame] = static_cast<float>(sum / static_cast<double>(channels));
    }
}

std::string seconds(std::int64_t frames, int rate) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f s", static_cast<double>(frames) / std::max(rate, 1));
    return buffer;
}

// "0.61 s of 1.75 s", or frames where the seconds would read alike.
std::string shortfall(std::int64_t decoded, std::int64_t promised, int rate) {
    const std::string got = seconds(decoded, rate);
    const std::string expected = seconds(promised, rate);
    if (got == expected) {
        return std::to_string(decoded) + " of " + std::to_string(promised) + " frames";
    }
    return got + " of " + expected;
}

} // namespace

ContainerFacts containerFacts(std::span<const std::uint8_t> file) {
    return readContainerFacts(ByteSource(file));
}

namespace {

// An opened file read the way a ReadAheadFile is, up to its size when opened.
class OpenedFileSource {
public:
    explicit OpenedFileSource(const platform::ReadableFile& file) : file_(file) {}
    std::uint64_t length() const { return file_.size(); }
    std::size_t readAt(std::uint64_t offset, std::uint8_t* out, std::size_t count) const {
        return file_.readAt(std::span(out, count), offset);
    }

private:
    const platform::ReadableFile& file_;
};

} // namespace

ContainerFacts containerFacts(const platform::ReadableFile& file) {
    return readContainerFacts(OpenedFileSource(file));
}

std::optional<AudioFileInspection> AudioInspector::inspectSample(const std::filesystem::path& file) const {
    auto details = inspectIfReadable(file);
    if (!details) {
        return std::nullopt;
    }
    return AudioFileInspection{std::move(*details), readsAsRIFFWAVE(file).value_or(false)};
}

std::optional<AudioFormatDetails> AudioInspector::inspectIfReadable(const std::filesystem::path& file) const {
    try {
        return inspectAudioFile(file);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

AudioFormatDetails HeaderInspector::inspectAudioFile(const std::filesystem::path& file) const {
    auto result = inspect(file);
    if (auto* failure = std::get_if<OpenFailure>(&result)) {
        throw AudioFileError(failure->text);
    }
    return std::get<AudioFileInspection>(std::move(result)).details;
}

std::optional<AudioFormatDetails>
HeaderInspector::inspectIfReadable(const std::filesystem::path& file) const {
    auto result = inspect(file);
    if (auto* inspection = std::get_if<AudioFileInspection>(&result)) {
        return std::move(inspection->details);
    }
    return std::nullopt;
}

std::optional<AudioFileInspection> HeaderInspector::inspectSample(const std::filesystem::path& file) const {
    auto result = inspect(file);
    if (auto* inspection = std::get_if<AudioFileInspection>(&result)) {
        return std::move(*inspection);
    }
    return std::nullopt;
}

std::optional<AudioFileInspection>
AudioInspector::inspectListedFile(const std::filesystem::path& file) const {
    return inspectSample(file);
}

std::optional<AudioFileInspection>
HeaderInspector::inspectListedFile(const std::filesystem::path& file) const {
    auto result = inspect(file, Listed::regularFile);
    if (auto* inspection = std::get_if<AudioFileInspection>(&result)) {
        return std::move(*inspection);
    }
    return std::nullopt;
}

WAVHeaderReadings readWAVHeaderBothWays(std::span<const std::uint8_t> file) {
    WAVHeaderReadings readings;
    const std::size_t headSize = std::min<std::size_t>(file.size(), ReadAheadFile::cacheSize);
    if (auto format = readWAVHeader(file.first(headSize), file.size())) {
        readings.headerReader = formatDetails(*format, "wav");
    }

    struct Memory {
        std::span<const std::uint8_t> bytes;
        sf_count_t position = 0;
    } memory{file};
    SF_VIRTUAL_IO io{};
    io.get_filelen = [](void* self) {
        return static_cast<sf_count_t>(static_cast<Memory*>(self)->bytes.size());
    };
    io.seek = [](sf_count_t offset, int whence, void* self) -> sf_count_t {
        auto& m = *static_cast<Memory*>(self);
        const auto length = static_cast<sf_count_t>(m.bytes.size());
        const sf_count_t base = whence == SEEK_CUR ? m.position : (whence == SEEK_END ? length : 0);
        if ((offset > 0 && base > std::numeric_limits<sf_count_t>::max() - offset) || base + offset < 0) {
            return -1;
        }
        m.position = base + offset;
        return m.position;
    };
    io.read = [](void* buffer, sf_count_t count, void* self) -> sf_count_t {
        auto& m = *static_cast<Memory*>(self);
        const auto length = static_cast<sf_count_t>(m.bytes.size());
        if (count <= 0 || m.position >= length) {
            return 0;
        }
        const sf_count_t n = std::min(count, length - m.position);
        std::copy_n(m.bytes.begin() + static_cast<std::ptrdiff_t>(m.position), n,
                    static_cast<std::uint8_t*>(buffer));
        m.position += n;
        return n;
    };
    io.write = [](const void*, sf_count_t, void*) -> sf_count_t { return 0; };
    io.tell = [](void* self) { return static_cast<Memory*>(self)->position; };
    SF_INFO info{};
    // As the inspector opens it: bytes libsndfile would never finish reading are refused first.
    const SoundFile handle =
        holdsRunawayListEntry(ByteSource(file)) ? nullptr : openSoundFile(io, SFM_READ, info, &memory).handle;
    if (handle) {
        const StoredEncoding encoding = storedEncoding(info.format);
        readings.sndfile = AudioFormatDetails{"wav", static_cast<double>(info.samplerate),
                                              static_cast<std::int64_t>(info.channels), encoding.bitDepth,
                                              encoding.isLinearPCM};
    }
    return readings;
}

SampleCompatibility AudioCompatibilityEvaluator::compatibility(const AudioFormatDetails& details) const {
    return judge(details, platform::text::lowercased(details.fileExtension) == "wav");
}

SampleCompatibility AudioCompatibilityEvaluator::compatibility(const AudioFileInspection& inspection) const {
    return judge(inspection.details, inspection.isRIFFWAVE && platform::text::lowercased(
                                                                  inspection.details.fileExtension) == "wav");
}

SampleConverter::SampleConverter(std::shared_ptr<const platform::FileManager> fileManager)
    : fileManager_(std::move(fileManager)) {
    if (!fileManager_) {
        throw std::invalid_argument("SampleConverter needs a file manager");
    }
}

SamplePreparationMode SamplePreparer::prepare(const SampleCandidate& sample,
                                              const std::filesystem::path& destinationPath,
                                              const CancelToken& cancel) const {
    throwIfCancelled(cancel);
    return prepare(sample, destinationPath);
}

SamplePreparationMode SampleConverter::prepare(const SampleCandidate& sample,
                                               const std::filesystem::path& destinationPath) const {
    return prepare(sample, destinationPath, CancelToken());
}

SamplePreparationMode SamplePreparer::prepare(const SampleCandidate& sample,
                                              const std::filesystem::path& destinationPath,
                                              const SampleSound& sound, const CancelToken& cancel) const {
    if (!sound.options.isDefault()) {
        throw Error("This preparer cannot apply sound options.");
    }
    return prepare(sample, destinationPath, cancel);
}

SamplePreparationMode SampleConverter::prepare(const SampleCandidate& sample,
                                               const std::filesystem::path& destinationPath,
                                               const CancelToken& cancel) const {
    return prepare(sample, destinationPath, SampleSound{}, cancel);
}

SamplePreparationMode SampleConverter::prepare(const SampleCandidate& sample,
                                               const std::filesystem::path& destinationPath,
                                               const SampleSound& sound, const CancelToken& cancel) const {
    throwIfCancelled(cancel);
    // Shaping changes the sound, so no sample is copied unchanged.
    if (!sound.options.isDefault()) {
        convert(sample.source, destinationPath, sound, cancel);
        return SamplePreparationMode::converted;
    }
    // A sample called device-ready (by a scan of a file since replaced, or by a mapping document
    // anyone can write) is copied only when its bytes are what the device reads.
    if (!sample.compatibility.isCompatibleWav() || readsAsRIFFWAVE(sample.source) == false) {
        convert(sample.source, destinationPath, sound, cancel);
        return SamplePreparationMode::converted;
    }
    if (fileManager_->exists(destinationPath)) {
        fileManager_->remove(destinationPath);
    }
    fileManager_->copy(sample.source, destinationPath);
    return SamplePreparationMode::copied;
}

std::unique_ptr<platform::ReadableFile> SamplePreparer::copiedSource(const SampleCandidate&) const {
    return nullptr;
}

std::unique_ptr<platform::ReadableFile> SampleConverter::copiedSource(const SampleCandidate& sample) const {
    if (!sample.compatibility.isCompatibleWav()) {
        return nullptr;
    }
    // Opened once and judged by its own header: the bytes judged are the bytes copied.
    try {
        std::unique_ptr<platform::ReadableFile> file = fileManager_->openForReading(sample.source);
        if (!containerFacts(*file).isRIFFWAVE) {
            return nullptr;
        }
        return file;
    } catch (const std::filesystem::filesystem_error&) {
        return nullptr; // `prepare` says what happened
    }
}

namespace {

// Opens a source for decoding; fails with the preparer's message.
OpenedSource openForConversion(const std::filesystem::path& sourcePath) {
    auto opened = openSource(sourcePath);
    if (auto* failure = std::get_if<OpenFailure>(&opened)) {
        const std::string message =
            "Unable to open source audio file " + sourcePath.filename().string() + ".";
        const std::string suffix = failure->status == 0 ? std::string() : statusSuffix(failure->status);
        // libsndfile's number for a failed system call says only that; the system's words say what.
        failReading(message + suffix, failure->reason + (failure->status == SF_ERR_SYSTEM ? "" : suffix));
    }
    OpenedSource source = std::get<OpenedSource>(std::move(opened));
    source.promise =
        promisedLength(readContainerFacts(*source.file), *source.file, source.info, source.decoder.get());
    if (source.info.samplerate < lowestConvertibleRate) {
        const std::string reason =
            "its sample rate of " + std::to_string(source.info.samplerate) + " Hz is too low to convert";
        failReading("Unable to configure source audio conversion: " + reason + ".", reason);
    }
    return source;
}

// A source that stopped before the frames its header promised.
[[noreturn]] void failEndingEarly(const OpenedSource& source, std::int64_t decoded) {
    const std::string reason =
        "it ends early (" + shortfall(decoded, *source.promise.frames, source.info.samplerate) + ")";
    failReading("Unable to read source audio data: " + reason + ".", reason);
}

// Decodes the source into 44100 Hz 16-bit mono until its end or until the sink is full: the one
// path of both the export's conversion and playback, so a preview sounds as the written file does.
// Returns how many source frames were decoded.
std::int64_t convertToDevicePCM(OpenedSource& source, MonoFloatSink& sink, MonoSource from,
                                const CancelToken& cancel) {
    const auto channels = static_cast<std::size_t>(source.info.channels);
    std::optional<MonoResampler> resampler;
    if (source.info.samplerate != deviceSampleRateHz) {
        resampler.emplace(static_cast<double>(source.info.samplerate));
    }
    MonoFloatSink& writer = sink;
    const sf_count_t framesPerRead =
        std::clamp<sf_count_t>(blockSamples / static_cast<sf_count_t>(channels), 1, blockFrames);
    std::vector<float> interleaved(static_cast<std::size_t>(framesPerRead) * channels);
    std::vector<float> mono(static_cast<std::size_t>(framesPerRead));
    source.file->watchForTheEnd();

    auto failIfUnreadable = [&] {
        if (source.file->readError() != 0) {
            const std::error_code error(source.file->readError(), std::generic_category());
            failReading("Unable to read source audio data." + statusSuffix(error.value()), error.message());
        }
    };

    // The frame count in the header can be wrong (MP3), so the end is the first empty read; what
    // the header promises exactly is checked once it has come.
    std::int64_t decoded = 0;
    while (!sink.isFull()) {
        throwIfCancelled(cancel);
        int status = 0;
        sf_count_t got = readFloatFrames(source, interleaved.data(), framesPerRead, status);
        if (status != 0 || got < 0) {
            failIfUnreadable();
            // A decoder that fails where the file ends, before the length promised, met a cut.
            if (source.file->askedPastEnd() && source.promise.frames && decoded < *source.promise.frames) {
                failEndingEarly(source, decoded);
            }
            status = status != 0 ? status : SF_ERR_SYSTEM;
            failReading("Unable to read source audio data." + statusSuffix(status),
                        "its audio data cannot be decoded" + statusSuffix(status));
        }
        if (got == 0) {
            break;
        }
        decoded += got;
        const auto frames = static_cast<std::size_t>(got);
        mixDown(interleaved.data(), frames, channels, from, mono.data());
        if (resampler) {
            resampler->process(mono.data(), frames, writer);
        } else {
            writer.write(mono.data(), frames);
        }
    }
    failIfUnreadable();
    if (resampler && !sink.isFull()) {
        resampler->flush(writer);
    }
    return decoded;
}

// A source read to its end must have held what its header promised.
void checkPromisedLength(const OpenedSource& source, std::int64_t decoded) {
    const PromisedLength& promise = source.promise;
    const int rate = source.info.samplerate;
    if (promise.frames && decoded + promise.tolerance < *promise.frames) {
        failEndingEarly(source, decoded);
    }
    if (promise.needsStreamEnd && !oggStreamEnds(*source.file)) {
        const std::string reason =
            "it ends early (after " + seconds(decoded, rate) + ", without the end of its stream)";
        failReading("Unable to read source audio data: " + reason + ".", reason);
    }
}

// The first pass of a shaped conversion: measures the signal and keeps it while it is short.
class AnalysingSink final : public MonoFloatSink {
public:
    explicit AnalysingSink(std::size_t keepLimit) : keepLimit_(keepLimit) {}

    void write(const float* samples, std::size_t count) override {
        analyzer_.add(samples, count);
        if (kept_ && kept_->size() + count <= keepLimit_) {
            kept_->insert(kept_->end(), samples, samples + count);
        } else {
            kept_.reset();
        }
    }
    bool isFull() const override { return false; }

    const SoundAnalysis& finish() {
        analysis_ = analyzer_.finish();
        return analysis_;
    }
    // What `finish` found.
    const SoundAnalysis& analysis() const { return analysis_; }
    // The whole signal, unless it outgrew the limit.
    const std::optional<std::vector<float>>& kept() const { return kept_; }

private:
    SoundAnalyzer analyzer_;
    SoundAnalysis analysis_;
    std::size_t keepLimit_;
    std::optional<std::vector<float>> kept_{std::in_place};
};

class ShapingSink final : public MonoFloatSink {
public:
    ShapingSink(const SampleSound& sound, const SoundAnalysis& analysis, MonoFloatSink& next)
        : shaper_(sound, analysis), next_(next), shaped_(blockFrames) {}

    void write(const float* samples, std::size_t count) override {
        while (count > 0) {
            const std::size_t chunk = std::min(count, shaped_.size());
            next_.write(shaped_.data(), shaper_.shape(samples, chunk, shaped_.data()));
            samples += chunk;
            count -= chunk;
        }
    }
    // Reading goes on to the end, so an early end is still found.
    bool isFull() const override { return next_.isFull(); }

private:
    SoundShaper shaper_;
    MonoFloatSink& next_;
    std::vector<float> shaped_;
};

// Sources up to this long are decoded once and shaped from memory (5.3 MB); longer ones twice.
constexpr std::size_t shapedInMemoryFrames = static_cast<std::size_t>(previewFrameLimit);

// The second pass over a signal the first one measured: shaped into `sink` from what the first
// pass kept, or from the source decoded again.
void shapeSecondPass(const std::filesystem::path& sourcePath, const AnalysingSink& first, MonoFloatSink& sink,
                     const SampleSound& sound, const CancelToken& cancel) {
    ShapingSink shaping(sound, first.analysis(), sink);
    if (first.kept()) {
        const std::vector<float>& signal = *first.kept();
        shaping.write(signal.data(), signal.size());
    } else {
        OpenedSource again = openForConversion(sourcePath);
        convertToDevicePCM(again, shaping, sound.options.mono, cancel);
    }
}

// Decodes the source into `sink` as the sound options shape it. Returns the source frames decoded.
std::int64_t convertShaped(const std::filesystem::path& sourcePath, OpenedSource& source, MonoFloatSink& sink,
                           const SampleSound& sound, const CancelToken& cancel) {
    if (sound.options.isDefault()) {
        return convertToDevicePCM(source, sink, sound.options.mono, cancel);
    }
    AnalysingSink first(shapedInMemoryFrames);
    const std::int64_t decoded = convertToDevicePCM(source, first, sound.options.mono, cancel);
    first.finish();
    shapeSecondPass(sourcePath, first, sink, sound, cancel);
    return decoded;
}

} // namespace

SoundAnalysis analyseSound(const SampleCandidate& sample, const SoundOptions& options,
                           const CancelToken& cancel) {
    throwIfCancelled(cancel);
    OpenedSource source = openForConversion(sample.source);
    const bool shortens = options.trimSilence || options.fadeOutMilliseconds > 0;
    AnalysingSink first(shortens ? shapedInMemoryFrames : 0);
    convertToDevicePCM(source, first, options.mono, cancel);
    if (!shortens) {
        return first.finish();
    }
    // Silence trimmed off or faded out is not written, so it must not count in the level: the
    // signal is measured again as it is written, at its own level.
    first.finish();
    SoundOptions unscaled = options;
    unscaled.normalization = Normalization::off;
    AnalysingSink written(0);
    shapeSecondPass(sample.source, first, written, SampleSound{unscaled, std::nullopt}, cancel);
    return written.finish();
}

void SampleConverter::convert(const std::filesystem::path& sourcePath,
                              const std::filesystem::path& destinationPath, const SampleSound& sound,
                              const CancelToken& cancel) const {
    if (fileManager_->exists(destinationPath)) {
        fileManager_->remove(destinationPath);
    }

    OpenedSource source = openForConversion(sourcePath);

    const std::string createMessage =
        "Unable to create destination WAV file " + destinationPath.filename().string() + ".";
    std::unique_ptr<platform::WritableFile> file;
    try {
        file = fileManager_->createFile(destinationPath);
    } catch (const std::filesystem::filesystem_error& error) {
        failWritingFile(createMessage, error.code());
    }
    DestinationFile output(*file);
    SF_INFO targetInfo{};
    targetInfo.samplerate = deviceSampleRateHz;
    targetInfo.channels = 1;
    targetInfo.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SF_VIRTUAL_IO io = DestinationFile::callbacks();
    SoundFileOpening opening = openSoundFile(io, SFM_WRITE, targetInfo, &output);
    SoundFile destination = std::move(opening.handle);
    if (!destination) {
        if (output.failure()) {
            failWritingFile(createMessage, *output.failure());
        }
        const int status = opening.status;
        failWritingWithStatus(createMessage, status != 0 ? status : SF_ERR_SYSTEM,
                              "its WAV file could not be started");
    }

    WAVFileSink sink(destination.get(), output);
    PCM16Writer writer(sink);
    const std::int64_t decoded = convertShaped(sourcePath, source, writer, sound, cancel);

    // Closing completes the header, with writes that can fail like any other.
    const int closeStatus = sf_close(destination.release());
    if (output.failure()) {
        failWritingFile("Unable to write converted audio data.", *output.failure());
    }
    if (closeStatus != 0) {
        failWritingWithStatus("Unable to write converted audio data.", closeStatus,
                              "its WAV header could not be completed");
    }
    try {
        file->close();
    } catch (const std::filesystem::filesystem_error& error) {
        failWritingFile("Unable to write converted audio data.", error.code());
    }
    checkPromisedLength(source, decoded);
}

PreparedAudio preparedAudio(const SampleCandidate& sample, const CancelToken& cancel,
                            std::int64_t maximumFrames) {
    return preparedAudio(sample, SampleSound{}, cancel, maximumFrames);
}

PreparedAudio preparedAudio(const SampleCandidate& sample, const SampleSound& sound,
                            const CancelToken& cancel, std::int64_t maximumFrames) {
    throwIfCancelled(cancel);
    OpenedSource source = openForConversion(sample.source);
    MemorySink sink(static_cast<std::size_t>(std::max<std::int64_t>(maximumFrames, 0)));
    PCM16Writer writer(sink);
    const std::int64_t decoded = convertShaped(sample.source, source, writer, sound, cancel);
    // A preview cut at its limit has not reached the end the header promises.
    if (!sink.isFull()) {
        checkPromisedLength(source, decoded);
    }
    return PreparedAudio{sink.takeFrames(), sink.isFull()};
}

} // namespace kelpforge

namespace kelpforge {

std::optional<SoundClip> SoundClip::decodeOpening(const std::filesystem::path& file) {
    auto opened = openSource(file);
    auto* source = std::get_if<OpenedSource>(&opened);
    if (source == nullptr || source->info.channels <= 0 || source->info.samplerate <= 0) {
        return std::nullopt;
    }
    const auto channels = static_cast<std::size_t>(source->info.channels);
    const double rate = static_cast<double>(source->info.samplerate);
    const auto wanted = static_cast<std::size_t>(std::ceil(openingSeconds * rate));

    std::vector<float> mono;
    mono.reserve(wanted);
    std::vector<float> interleaved(static_cast<std::size_t>(blockFrames) * channels);
    while (mono.size() < wanted) {
        const auto ask = static_cast<sf_count_t>(std::min<std::size_t>(blockFrames, wanted - mono.size()));
        int status = 0;
        const sf_count_t got = readFloatFrames(*source, interleaved.data(), ask, status);
        if (got < 0 || status != 0) {
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        for (std::size_t frame = 0; frame < static_cast<std::size_t>(got); ++frame) {
            double sum = 0;
            for (std::size_t channel = 0; channel < channels; ++channel) {
                const float value = interleaved[frame * channels + channel];
                // Damaged files can decode to NaN or huge values; they must not poison the features.
                sum += std::isfinite(value) ? std::clamp(value, -8.0f, 8.0f) : 0.0f;
            }
            mono.push_back(static_cast<float>(sum / static_cast<double>(channels)));
        }
    }
    if (mono.empty()) {
        return SoundClip{};
    }
    if (source->info.samplerate == static_cast<int>(analysisRate)) {
        return SoundClip{std::move(mono)};
    }

    // One call, one thread, no dither: the same file always gives the same samples.
    std::vector<float> resampled(
        static_cast<std::size_t>(std::ceil(static_cast<double>(mono.size()) * analysisRate / rate)) + 16);
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    io.flags |= SOXR_NO_DITHER;
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    std::size_t produced = 0;
    if (soxr_oneshot(rate, analysisRate, 1, mono.data(), mono.size(), nullptr, resampled.data(),
                     resampled.size(), &produced, &io, &quality, &runtime) != nullptr) {
        return std::nullopt;
    }
    resampled.resize(produced);
    return SoundClip{std::move(resampled)};
}

} // namespace kelpforge
