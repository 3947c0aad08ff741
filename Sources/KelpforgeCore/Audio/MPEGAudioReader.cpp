// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Audio/MPEGAudioReader.hpp"

#include <mpg123.h>

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace kelpforge::mpeg {

namespace {

// Decodes MPEG audio through libmpg123, which pulls its bytes from a ByteStream by way of two C
// callbacks. A caller can first test the opening bytes with mayOpen; open then builds a handle
// limited to float output, attaches the stream and fixes the rate and channel count that later
// reads are held to. read fills the caller's buffer until it is full or the stream ends. Failures
// come back as values with a text and a number, not as exceptions.
struct HandleCloser {
    void operator()(mpg123_handle* handle) const { mpg123_delete(handle); }
};

mpg123_ssize_t readCallback(void* self, void* buffer, size_t count) {
    return static_cast<mpg123_ssize_t>(
        static_cast<ByteStream*>(self)->read(buffer, static_cast<std::int64_t>(count)));
}

off_t seekCallback(void* self, off_t offset, int whence) {
    return static_cast<off_t>(static_cast<ByteStream*>(self)->seek(offset, whence));
}

// A frame header as libmpg123 takes one: sync, a version and layer that exist, a bit rate that is
// not "bad" and a sample rate that is not reserved.
bool isFrameHeader(const std::uint8_t* p) {
    return p[0] == 0xFF && (p[1] & 0xE0) == 0xE0 && (p[1] & 0x18) != 0x08 && (p[1] & 0x06) != 0 &&
           (p[2] & 0xF0) != 0xF0 && (p[2] & 0x0C) != 0x0C;
}

} // namespace

struct AudioDecoder::State {
    std::unique_ptr<mpg123_handle, HandleCloser> handle;
    std::vector<unsigned char> bytes; // one read's decoded float bytes
    bool ended = false;
};

AudioDecoder::AudioDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete: the unique_ptr to it cannot be destroyed from the
// header alone.
AudioDecoder::~AudioDecoder() = default;

bool AudioDecoder::mayOpen(const ByteStream& input) {
    std::array<std::uint8_t, 10> head{};
    // Four bytes are the least a frame header takes. A stream shorter than the ten bytes of an
    // ID3v2 header still goes on.
    if (input.readAt(0, head.data(), head.size()) < 4) {
        return false;
    }
    std::uint64_t offset = 0;
    if (head[0] == 'I' && head[1] == 'D' && head[2] == '3') {
        // The tag's size has seven bits to a byte: 00 00 02 01 gives 2 * 128 + 1 = 257, so the
        // frame is looked for at 267, or at 277 when the flag for a ten-byte footer is set.
        const std::uint64_t tagSize = (static_cast<std::uint64_t>(head[6] & 0x7F) << 21) |
                                      (static_cast<std::uint64_t>(head[7] & 0x7F) << 14) |
                                      (static_cast<std::uint64_t>(head[8] & 0x7F) << 7) | (head[9] & 0x7FU);
        offset = 10 + tagSize + ((head[5] & 0x10) != 0 ? 10 : 0);
    }
    std::array<std::uint8_t, 4> frame{};
    // A tag that claims to run past the end leaves fewer than four bytes to read, so the answer is
    // false.
    return input.readAt(offset, frame.data(), frame.size()) == frame.size() && isFrameHeader(frame.data());
}

std::variant<std::unique_ptr<AudioDecoder>, Failure> AudioDecoder::open(ByteStream& input) {
    int status = MPG123_OK;
    auto state = std::make_unique<State>();
    state->handle.reset(mpg123_new(nullptr, &status));
    mpg123_handle* handle = state->handle.get();
    if (handle == nullptr) {
        return Failure{mpg123_plain_strerror(status), status};
    }
    // MPG123_ERR only says that the handle holds the real error, so text and number are then taken
    // from it. Failure copies the text before the returning function lets go of the handle.
    const auto failed = [handle](int code) {
        return Failure{code == MPG123_ERR ? mpg123_strerror(handle) : mpg123_plain_strerror(code),
                       code == MPG123_ERR ? mpg123_errcode(handle) : code};
    };
    // Float at the stored rate and channels, as libsndfile has libmpg123 decode; never resampled.
    const long* rates = nullptr;
    std::size_t rateCount = 0;
    mpg123_rates(&rates, &rateCount);
    // Clearing all output formats first makes the list built below the only one libmpg123 may
    // choose from.
    if ((status = mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_QUIET, 0)) != MPG123_OK ||
        (status = mpg123_param(handle, MPG123_REMOVE_FLAGS, MPG123_AUTO_RESAMPLE, 0)) != MPG123_OK ||
        (status = mpg123_format_none(handle)) != MPG123_OK) {
        return failed(status);
    }
    for (std::size_t i = 0; i < rateCount; ++i) {
        if ((status = mpg123_format(handle, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32)) !=
            MPG123_OK) {
            return failed(status);
        }
    }
    if (input.seek(0, SEEK_SET) != 0) {
        return Failure{"the stream cannot be read from its start", MPG123_NO_SEEK};
    }
    // The callbacks must be in place before the handle is opened on the stream. The null cleanup
    // callback leaves the stream to its owner.
    if ((status = mpg123_replace_reader_handle(handle, readCallback, seekCallback, nullptr)) != MPG123_OK ||
        (status = mpg123_open_handle(handle, &input)) != MPG123_OK) {
        return failed(status);
    }
    long rate = 0;
    int channels = 0;
    int encoding = 0;
    if ((status = mpg123_getformat(handle, &rate, &channels, &encoding)) != MPG123_OK) {
        return failed(status);
    }
    if (encoding != MPG123_ENC_FLOAT_32 || rate <= 0 || channels < 1 || channels > 2) {
        return Failure{mpg123_plain_strerror(MPG123_BAD_OUTFORMAT), MPG123_BAD_OUTFORMAT};
    }
    mpg123_frameinfo2 info{};
    const bool known = mpg123_info2(handle, &info) == MPG123_OK;
    const off_t length = mpg123_length(handle);

    // The raw handle stays valid through the move, since only ownership changes hands. The
    // constructor is private, so make_unique cannot call it.
    auto decoder = std::unique_ptr<AudioDecoder>(new AudioDecoder(std::move(state)));
    decoder->sampleRate_ = static_cast<int>(rate);
    decoder->channels_ = channels;
    decoder->layer_ = known ? info.layer : 3;
    // A negative length is libmpg123's error code, so it leaves statedFrames_ empty, as zero does.
    if (length > 0) {
        decoder->statedFrames_ = static_cast<std::int64_t>(length);
    }
    return decoder;
}

std::variant<std::int64_t, Failure> AudioDecoder::read(float* interleaved, std::int64_t frames) {
    State& state = *state_;
    if (state.ended || frames <= 0) {
        return std::int64_t{0};
    }
    const std::size_t frameBytes = sizeof(float) * static_cast<std::size_t>(channels_);
    // In bytes, as mpg123_read counts: 1152 stereo frames are 1152 * 8 = 9216. The caller's buffer
    // must hold that many.
    const std::size_t wanted = static_cast<std::size_t>(frames) * frameBytes;
    std::size_t filled = 0;
    auto* out = reinterpret_cast<unsigned char*>(interleaved);
    while (filled < wanted) {
        std::size_t done = 0;
        const int status = mpg123_read(state.handle.get(), out + filled, wanted - filled, &done);
        // Counted before the status is looked at, because decoded bytes can arrive together with a
        // status other than MPG123_OK.
        filled += done;
        if (status == MPG123_DONE) {
            state.ended = true;
            break;
        }
        // A format notice, not an error: when rate and channels are unchanged, decoding simply
        // goes on.
        if (status == MPG123_NEW_FORMAT) {
            long rate = 0;
            int channels = 0;
            int encoding = 0;
            mpg123_getformat(state.handle.get(), &rate, &channels, &encoding);
            if (rate != sampleRate_ || channels != channels_) {
                // Files of another rate or channel count stitched on: one WAV cannot hold both.
                return Failure{mpg123_plain_strerror(MPG123_BAD_OUTFORMAT), MPG123_BAD_OUTFORMAT};
            }
            continue;
        }
        if (status == MPG123_ERR) {
            return Failure{mpg123_strerror(state.handle.get()), mpg123_errcode(state.handle.get())};
        }
        if (status != MPG123_OK) {
            return Failure{mpg123_plain_strerror(status), status};
        }
        // No progress without an error ends this call instead of looping forever; ended stays
        // false, so a later call tries again.
        if (done == 0) {
            break;
        }
    }
    // Whole frames only: libmpg123 hands out whole frames of float, so nothing is left over.
    return static_cast<std::int64_t>(filled / frameBytes);
}

} // namespace kelpforge::mpeg
