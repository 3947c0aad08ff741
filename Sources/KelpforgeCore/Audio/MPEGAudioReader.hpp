// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace kelpforge::mpeg {

// Why libmpg123 could not open or decode a stream: its own text and error number.
struct Failure {
    std::string text;
    int status = 0;
};

// Bytes read one after another, as from a file descriptor; the decoder reads nothing else.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Up to `count` bytes; fewer at the end, negative on failure.
    virtual std::int64_t read(void* buffer, std::int64_t count) = 0;
    // As lseek; negative on failure.
    virtual std::int64_t seek(std::int64_t offset, int whence) = 0;
    // The bytes at `offset`, without moving the position; how many were read.
    virtual std::size_t readAt(std::uint64_t offset, std::uint8_t* out, std::size_t count) const = 0;
};

// Decodes MPEG audio (MP3, and layers I and II) with libmpg123 to interleaved float frames at the
// stored rate and channel count, the frames libsndfile gives for the same file, to the end of the
// stream: an info frame (Xing, Info) that counts fewer frames than follow it does not cut the
// decode short. libmpg123 prints nothing.
class AudioDecoder {
public:
    ~AudioDecoder();
    AudioDecoder(const AudioDecoder&) = delete;
    AudioDecoder& operator=(const AudioDecoder&) = delete;

    // Whether the stream begins with an MPEG audio frame header, after an ID3v2 tag if it has one.
    static bool mayOpen(const ByteStream& input);
    // Reads from `input`, which must outlive the decoder, from its start.
    static std::variant<std::unique_ptr<AudioDecoder>, Failure> open(ByteStream& input);

    int sampleRate() const { return sampleRate_; }
    int channels() const { return channels_; }
    int layer() const { return layer_; }
    // libmpg123's length in frames, after the encoder's delay and padding: the info frame's count
    // where there is one, else an estimate from the file's size. None when it has neither.
    std::optional<std::int64_t> statedFrames() const { return statedFrames_; }

    // Up to `frames` frames into `interleaved`; 0 at the end. A decoding error is returned.
    std::variant<std::int64_t, Failure> read(float* interleaved, std::int64_t frames);

private:
    struct State;
    explicit AudioDecoder(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
    int sampleRate_ = 0;
    int channels_ = 0;
    int layer_ = 3;
    std::optional<std::int64_t> statedFrames_;
};

} // namespace kelpforge::mpeg
