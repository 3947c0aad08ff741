// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeCore/Audio/AudioErrors.hpp"
#include "KelpforgeCore/Models.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

namespace kelpforge {

// The stored format, and whether the same bytes are a RIFF/WAVE container.
struct AudioFileProbe {
    AudioFormatDetails details;
    bool isRIFFWAVE = false;
    // The header says exactly how long the audio is, and it holds no frame.
    bool isEmpty = false;
};

class AudioProber {
public:
    virtual ~AudioProber() = default;
    // The stored format of the file; throws when the reader cannot open it.
    virtual AudioFormatDetails probeAudioFile(const std::filesystem::path& file) const = 0;

    // The same, with nothing instead of an error; a scan meets many files that are not
    // audio, and this spares it an exception for each.
    virtual std::optional<AudioFormatDetails> probeIfReadable(const std::filesystem::path& file) const;

    // The format and the container, nothing when unreadable. This default reads the file's first
    // bytes itself after `probeIfReadable`.
    virtual std::optional<AudioFileProbe> probeSample(const std::filesystem::path& file) const;

    // The same for a file a folder listing has just shown to be a regular file, as a scan meets
    // them; an prober may then skip its own check before opening. This default is `probeSample`.
    virtual std::optional<AudioFileProbe> probeListedFile(const std::filesystem::path& file) const;
};

// Reads the stored format with libsndfile; decodes no audio.
class HeaderProber final : public AudioProber {
public:
    AudioFormatDetails probeAudioFile(const std::filesystem::path& file) const override;
    std::optional<AudioFormatDetails> probeIfReadable(const std::filesystem::path& file) const override;
    // Reads the container from the bytes the format was read from.
    std::optional<AudioFileProbe> probeSample(const std::filesystem::path& file) const override;
    // Opens the file without a stat first; what was opened is still checked on the descriptor.
    std::optional<AudioFileProbe> probeListedFile(const std::filesystem::path& file) const override;
};

// What libsndfile reads from a whole file's bytes, and what the prober's own WAV header reader
// reads from their first block, both as a file named .wav; none where either cannot read them.
// The prober relies on the header reader only because, where it answers, the two agree.
struct WAVHeaderReadings {
    std::optional<AudioFormatDetails> sndfile;
    std::optional<AudioFormatDetails> headerReader;
};
WAVHeaderReadings readWAVHeaderBothWays(std::span<const std::uint8_t> file);

// Whether a file can go onto the device unchanged: WAV, 44100 Hz, 16 or 24 bit linear PCM.
struct AudioCompatibilityEvaluator {
    // Judged by the name and the stored format.
    SampleCompatibility compatibility(const AudioFormatDetails& details) const;
    // The same, and a file named .wav that is no RIFF/WAVE container (AIFF, RF64, W64, a data chunk
    // longer than the file) fails the WAV test too.
    SampleCompatibility compatibility(const AudioFileProbe& probe) const;
};
} // namespace kelpforge
