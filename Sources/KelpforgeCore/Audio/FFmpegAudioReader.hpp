// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace kelpforge::ffmpeg {

// Why FFmpeg could not open or decode a file: its own text and error number.
struct Failure {
    std::string text;
    int status = 0;
    bool containerRecognised = false; // the file is of a container FFmpeg reads, but broken
    bool whileReading = false;        // the container's data could not be read, not decoded
};

struct StoredFormat {
    int sampleRate = 0;
    int channels = 0;
    std::int64_t bitDepth = 0; // 0 for compressed encodings
    bool isLinearPCM = false;
};

// Decodes the first audio stream of an MP4/M4A/MOV or ADTS AAC file to interleaved float frames
// at the stored rate and channel count, without the encoder's priming and padding where the file
// says how long it is (an MP4's edit list), and without the one packet of priming every AAC-LC
// encoder adds in raw ADTS. Only those demuxers and the file protocol are allowed, so a crafted
// file cannot make FFmpeg fetch a URL or parse a playlist.
class AudioDecoder {
public:
    ~AudioDecoder();
    AudioDecoder(const AudioDecoder&) = delete;
    AudioDecoder& operator=(const AudioDecoder&) = delete;

    // Whether a file whose first bytes these are may be opened: an MP4/MOV box at the start, an ADTS
    // frame, or an ID3 tag before one. Other files never reach FFmpeg's probe, which would read up to
    // a megabyte of every file a scan passes over.
    static bool mayOpen(std::span<const std::uint8_t> head);
    static std::variant<std::unique_ptr<AudioDecoder>, Failure> open(const std::filesystem::path& file);

    const StoredFormat& format() const { return format_; }
    // The frames the container states, when it does; `read` hands out no more.
    std::optional<std::int64_t> promisedFrames() const { return promisedFrames_; }

    // Up to `frames` frames into `interleaved`; 0 at the end. A read or decoding error is returned.
    std::variant<std::int64_t, Failure> read(float* interleaved, std::int64_t frames);

private:
    struct State;
    explicit AudioDecoder(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
    StoredFormat format_;
    std::optional<std::int64_t> promisedFrames_;
};

} // namespace kelpforge::ffmpeg
