#pragma once

#include "KelpforgeCore/Models.hpp"

#include <sndfile.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

struct AudioSpec {
    int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    int sampleRate = 44100;
    int channels = 1;
    std::int64_t frames = 4410;
    // Channel c carries a sine of frequency * (c + 1); 0 writes silence.
    double frequency = 440.0;
    double amplitude = 0.5;
};

// Writes a sine test signal with libsndfile; parent folders are created.
void writeAudioFile(const Path& file, const AudioSpec& fixture = {});

// Whether this libsndfile can write the format, rate and channel count of `fixture`
// (MP3 needs LAME when libsndfile is built).
bool canWriteAudioFile(const AudioSpec& fixture);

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

// Every regular file below `root` by its path relative to it, with its bytes; empty when
// `root` does not exist.
std::map<std::string, std::vector<std::uint8_t>> filesBelow(const Path& root);

// The payload of the first "busy" chunk of RIFF bytes, found by walking the chunks.
std::optional<std::vector<std::uint8_t>> busyPayload(const std::vector<std::uint8_t>& bytes);

// A "busy" chunk of the device's size and magic number is present.
bool hasValidBusyChunk(const std::vector<std::uint8_t>& bytes);

// A candidate as the scanner would make it, without touching the file.
SampleCandidate makeCandidate(const Path& file, ChannelRole role,
                              SampleCompatibility compatibility = SampleCompatibility::compatibleWav(),
                              AudioFormatDetails details = {"wav", 44100, 1, 16, true});

} // namespace kelpforge::testing
