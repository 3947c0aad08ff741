// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeCore/Audio/SoundProcessing.hpp"
#include "KelpforgeCore/Cancellation.hpp"
#include "KelpforgeCore/Models.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kelpforge::platform {
class FileManager;
class ReadableFile;
} // namespace kelpforge::platform

namespace kelpforge {

// A file the audio reader cannot open; `what()` is the reader's own text.
class AudioFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A sample the preparer could not put in place, and on which side. `what()` is the preparer's own
// message, with " (error N)" where a status exists; `reason()` says the same for a person, to
// follow "could not be read: " or "could not be written to …: ".
class SamplePreparationError : public Error {
public:
    enum class Side { source, destination };

    SamplePreparationError(Side side, std::string message, std::string reason)
        : Error(std::move(message)), side_(side), reason_(std::move(reason)) {}

    Side side() const { return side_; }
    const std::string& reason() const { return reason_; }

private:
    Side side_;
    std::string reason_;
};

// What a file's own bytes say about its container, whatever its name.
struct ContainerFacts {
    // RIFF/WAVE with a "fmt " chunk, and a "data" chunk that the chunk walk of the device and of the
    // metadata writer reaches within the file: the only container copied onto the device unchanged.
    bool isRIFFWAVE = false;
    // The frames the header promises, where it states them exactly (WAV, RF64, W64, AIFF).
    std::optional<std::int64_t> promisedFrames;

    bool operator==(const ContainerFacts&) const = default;
};

// The facts of a whole file's bytes.
ContainerFacts containerFacts(std::span<const std::uint8_t> file);
// The same, read from an opened file as far as its size when opened; only headers are read.
ContainerFacts containerFacts(const platform::ReadableFile& file);

// The stored format, and whether the same bytes are a RIFF/WAVE container.
struct AudioFileInspection {
    AudioFormatDetails details;
    bool isRIFFWAVE = false;
    // The header says exactly how long the audio is, and it holds no frame.
    bool isEmpty = false;
};

class AudioInspector {
public:
    virtual ~AudioInspector() = default;
    // The stored format of the file; throws when the reader cannot open it.
    virtual AudioFormatDetails inspectAudioFile(const std::filesystem::path& file) const = 0;

    // The same, with nothing instead of an error; a scan meets many files that are not
    // audio, and this spares it an exception for each.
    virtual std::optional<AudioFormatDetails> inspectIfReadable(const std::filesystem::path& file) const;

    // The format and the container, nothing when unreadable. This default reads the file's first
    // bytes itself after `inspectIfReadable`.
    virtual std::optional<AudioFileInspection> inspectSample(const std::filesystem::path& file) const;

    // The same for a file a folder listing has just shown to be a regular file, as a scan meets
    // them; an inspector may then skip its own check before opening. This default is `inspectSample`.
    virtual std::optional<AudioFileInspection> inspectListedFile(const std::filesystem::path& file) const;
};

// Reads the stored format with libsndfile; decodes no audio.
class HeaderInspector final : public AudioInspector {
public:
    AudioFormatDetails inspectAudioFile(const std::filesystem::path& file) const override;
    std::optional<AudioFormatDetails> inspectIfReadable(const std::filesystem::path& file) const override;
    // Reads the container from the bytes the format was read from.
    std::optional<AudioFileInspection> inspectSample(const std::filesystem::path& file) const override;
    // Opens the file without a stat first; what was opened is still checked on the descriptor.
    std::optional<AudioFileInspection> inspectListedFile(const std::filesystem::path& file) const override;
};

// What libsndfile reads from a whole file's bytes, and what the inspector's own WAV header reader
// reads from their first block, both as a file named .wav; none where either cannot read them.
// The inspector relies on the header reader only because, where it answers, the two agree.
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
    SampleCompatibility compatibility(const AudioFileInspection& inspection) const;
};

enum class SamplePreparationMode { copied, converted };

class SamplePreparer {
public:
    virtual ~SamplePreparer() = default;
    // Puts the sample at the destination (replacing what is there), copied or converted.
    virtual SamplePreparationMode prepare(const SampleCandidate& sample,
                                          const std::filesystem::path& destination) const = 0;
    // The same, stopping with CancelledError once `cancel` asks for it. Preparers that cannot
    // stop part-way keep this default, which prepares the whole file.
    virtual SamplePreparationMode prepare(const SampleCandidate& sample,
                                          const std::filesystem::path& destination,
                                          const CancelToken& cancel) const;
    // The same, shaped by `sound`. Preparers that cannot shape keep this default, which refuses any
    // sound but the default one.
    virtual SamplePreparationMode prepare(const SampleCandidate& sample,
                                          const std::filesystem::path& destination, const SampleSound& sound,
                                          const CancelToken& cancel) const;

    // A sample that `prepare` would copy, opened once: the file whose container was judged, so a
    // caller can write each copy with changes of its own in one pass from the bytes judged. None
    // when it would be converted, or when only `prepare` can say (an unreadable source, and
    // preparers that keep this default).
    virtual std::unique_ptr<platform::ReadableFile> copiedSource(const SampleCandidate& sample) const;
};

// Copies device-ready samples; converts every other one to a 44100 Hz 16-bit mono WAV. A sample said
// to be device-ready whose bytes are no RIFF/WAVE container is converted, never copied. A conversion
// fails with SamplePreparationError when the source ends before the length its header promises, or
// when any read, write, header update or close fails.
class SampleConverter final : public SamplePreparer {
public:
    explicit SampleConverter(std::shared_ptr<const platform::FileManager> fileManager);

    SamplePreparationMode prepare(const SampleCandidate& sample,
                                  const std::filesystem::path& destination) const override;
    // Conversions check `cancel` between blocks.
    SamplePreparationMode prepare(const SampleCandidate& sample, const std::filesystem::path& destination,
                                  const CancelToken& cancel) const override;
    // Any sound but the default converts every sample, device-ready ones too.
    SamplePreparationMode prepare(const SampleCandidate& sample, const std::filesystem::path& destination,
                                  const SampleSound& sound, const CancelToken& cancel) const override;
    std::unique_ptr<platform::ReadableFile> copiedSource(const SampleCandidate& sample) const override;

private:
    void convert(const std::filesystem::path& source, const std::filesystem::path& destination,
                 const SampleSound& sound, const CancelToken& cancel) const;

    std::shared_ptr<const platform::FileManager> fileManager_;
};

// A float sample as a conversion stores it: scaled by 32768, rounded half away from zero, clipped
// to 16 bits; NaN gives 0.
std::int16_t roundedToPCM16(float sample);

// A sample as the device plays it: 44100 Hz, 16-bit, mono.
struct PreparedAudio {
    static constexpr int sampleRate = 44100;

    std::vector<std::int16_t> frames;
    bool truncated = false; // the sample goes on past `frames`

    bool operator==(const PreparedAudio&) const = default;
};

// 30 seconds: enough to judge any sample by, and at most 2.6 MB in memory.
inline constexpr std::int64_t previewFrameLimit = 30 * PreparedAudio::sampleRate;

// The first `maximumFrames` frames of the sample as an export puts it on the device, decoded by
// the conversion itself: a converted sample's frames equal the data the conversion writes. A
// device-ready WAV is copied unchanged, so a 16-bit mono one is heard as its own frames; a stereo
// or 24-bit one is mixed down and rounded to 16 bits as the conversion would. Fails with the
// conversion's messages, or CancelledError once `cancel` asks (checked between blocks).
PreparedAudio preparedAudio(const SampleCandidate& sample, const CancelToken& cancel,
                            std::int64_t maximumFrames = previewFrameLimit);
// The same, shaped as an export with `sound` shapes it. Trimming and normalising look at the whole
// sample, so the whole source is decoded, in bounded memory.
PreparedAudio preparedAudio(const SampleCandidate& sample, const SampleSound& sound,
                            const CancelToken& cancel, std::int64_t maximumFrames = previewFrameLimit);

// The sample's signal as an export with `options` writes it (trimmed and faded, before any gain),
// measured for loudness matching. Memory stays bounded; a long source is decoded twice when trimmed
// or faded.
SoundAnalysis analyseSound(const SampleCandidate& sample, const SoundOptions& options,
                           const CancelToken& cancel);

} // namespace kelpforge
