// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Audio/AudioProber.hpp"
#include "KelpforgeCore/Audio/SoundFileReading.hpp"
#include "KelpforgeCore/Audio/WAVHeaderReader.hpp"

#include "Platform/FileManager.hpp"
#include "Platform/Text.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kelpforge {

using namespace audio;

namespace {

// Gives the rate as `judge` quotes it in a reason: 22050.5 becomes "22051".
std::string roundedRateText(double sampleRate) {
    double rounded = std::round(sampleRate); // halves away from zero
    // Negative zero compares equal to zero, so a rate of -0.3, which rounds to -0, is caught here
    // and loses its sign.
    if (rounded == 0) {
        rounded = 0; // no "-0"
    }
    // A whole number prints exactly with no decimals; non-finite rates print as "nan" or "inf".
    char buffer[400];
    // The largest finite double has 309 digits before the point, so with a sign and the terminator
    // the text still fits the buffer.
    std::snprintf(buffer, sizeof buffer, "%.0f", rounded);
    return buffer;
}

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
    // An FFmpeg source has only its rate and channels filled in `info`; its frame count stays 0,
    // and the default case below would call each such file empty.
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

// Tries the WAV header reader first and opens a decoder only when that gives no answer. Failure
// comes back as a value, so each caller decides whether to throw or to return nothing.
std::variant<AudioFileProbe, OpenFailure> probe(const std::filesystem::path& file,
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
        // A data chunk of 0 bytes with a block size of 2 promises 0 / 2 = 0 frames, which marks
        // the file as empty.
        return AudioFileProbe{
            formatDetails(*format, platform::text::lowercased(platform::pathExtension(file))),
            facts.isRIFFWAVE, facts.promisedFrames == 0};
    }
    // Ownership of the file moves into the opened source, so from here on it is reached through
    // `source.file`. Reading the head did not move the sequential position, so decoding still
    // starts at byte 0.
    auto opened = openSound(file, std::move(regularFile));
    if (auto* failure = std::get_if<OpenFailure>(&opened)) {
        return std::move(*failure);
    }
    const OpenedSource& source = std::get<OpenedSource>(opened);
    const SF_INFO& info = source.info;
    StoredEncoding encoding = storedEncoding(info.format);
    // `info.format` is 0 for an FFmpeg source, which `storedEncoding` maps to depth 0 and not PCM;
    // the decoder's own format has to replace that.
    if (source.decoder) {
        encoding = StoredEncoding{source.decoder->format().bitDepth, source.decoder->format().isLinearPCM};
    }
    return AudioFileProbe{AudioFormatDetails{platform::text::lowercased(platform::pathExtension(file)),
                                                  static_cast<double>(info.samplerate),
                                                  static_cast<std::int64_t>(info.channels), encoding.bitDepth,
                                                  encoding.isLinearPCM},
                               readContainerFacts(*source.file).isRIFFWAVE, holdsNoFrames(source)};
}

// Collects every failed test instead of stopping at the first, so the reason names them all in
// this order. A 48000 Hz 32-bit float WAV gives "sample rate 48000 Hz, bit depth 32"; float counts
// as linear PCM here.
SampleCompatibility judge(const AudioFormatDetails& details, bool isWAV) {
    std::vector<std::string> failed;
    if (!isWAV) {
        failed.emplace_back("non-WAV source");
    }
    // Written as a negated "less than" so that a NaN rate fails too, since any comparison with NaN
    // is false. 44100.4 passes and 44100.5 does not.
    if (!(std::fabs(details.sampleRate - deviceSampleRate) < 0.5)) {
        failed.push_back("sample rate " + roundedRateText(details.sampleRate) + " Hz");
    }
    // Compressed formats such as MP3 carry depth 0, so they fail both this test and the next.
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

} // namespace

std::optional<AudioFileProbe> AudioProber::probeSample(const std::filesystem::path& file) const {
    auto details = probeIfReadable(file);
    if (!details) {
        return std::nullopt;
    }
    // The file is opened a second time for its container, and one that can no longer be opened
    // counts as not RIFF/WAVE. `isEmpty` keeps its default of false, because this path has no
    // frame count.
    return AudioFileProbe{std::move(*details), readsAsRIFFWAVE(file).value_or(false)};
}

std::optional<AudioFormatDetails> AudioProber::probeIfReadable(const std::filesystem::path& file) const {
    try {
        return probeAudioFile(file);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Only the failure's text goes into the exception; its status and reason are dropped.
AudioFormatDetails HeaderProber::probeAudioFile(const std::filesystem::path& file) const {
    auto result = probe(file);
    if (auto* failure = std::get_if<OpenFailure>(&result)) {
        throw AudioFileError(failure->text);
    }
    return std::get<AudioFileProbe>(std::move(result)).details;
}

std::optional<AudioFormatDetails>
HeaderProber::probeIfReadable(const std::filesystem::path& file) const {
    auto result = probe(file);
    // Inside this block the pointer hides the function of the same name.
    if (auto* probe = std::get_if<AudioFileProbe>(&result)) {
        return std::move(probe->details);
    }
    return std::nullopt;
}

// One open yields format, container and emptiness together, where the base version opens the file
// again and leaves emptiness unset.
std::optional<AudioFileProbe> HeaderProber::probeSample(const std::filesystem::path& file) const {
    auto result = probe(file);
    if (auto* probe = std::get_if<AudioFileProbe>(&result)) {
        return std::move(*probe);
    }
    return std::nullopt;
}

std::optional<AudioFileProbe>
AudioProber::probeListedFile(const std::filesystem::path& file) const {
    // A virtual call, so a prober that overrides only `probeSample` has its version used for
    // listed files as well.
    return probeSample(file);
}

std::optional<AudioFileProbe>
HeaderProber::probeListedFile(const std::filesystem::path& file) const {
    // Pass this value only for a path fresh from a listing: without the earlier stat, a FIFO or
    // device would be opened before it is refused.
    auto result = probe(file, Listed::regularFile);
    if (auto* probe = std::get_if<AudioFileProbe>(&result)) {
        return std::move(*probe);
    }
    return std::nullopt;
}

WAVHeaderReadings readWAVHeaderBothWays(std::span<const std::uint8_t> file) {
    WAVHeaderReadings readings;
    // The same limit as `ReadAheadFile::head`, so the header reader sees what it would see in
    // `probe`: at most 65536 bytes, with the full length given separately.
    const std::size_t headSize = std::min<std::size_t>(file.size(), ReadAheadFile::cacheSize);
    if (auto format = readWAVHeader(file.first(headSize), file.size())) {
        readings.headerReader = formatDetails(*format, "wav");
    }

    // The callbacks are plain C function pointers that can capture nothing, so the bytes and the
    // position travel through the `void*` argument.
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
        // The overflow test must come before the addition, as signed overflow is undefined. A
        // position past the end is accepted, and reads there return 0.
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
        // The check above keeps the remainder positive. With 100 bytes, position 90 and a request
        // for 64, this gives 10.
        const sf_count_t n = std::min(count, length - m.position);
        std::copy_n(m.bytes.begin() + static_cast<std::ptrdiff_t>(m.position), n,
                    static_cast<std::uint8_t*>(buffer));
        m.position += n;
        return n;
    };
    io.write = [](const void*, sf_count_t, void*) -> sf_count_t { return 0; };
    io.tell = [](void* self) { return static_cast<Memory*>(self)->position; };
    SF_INFO info{};
    // As the prober opens it: bytes libsndfile would never finish reading are refused first.
    const SoundFile handle = holdsRunawayListEntry(riff::MemorySource(file))
                                 ? nullptr
                                 : openSoundFile(io, SFM_READ, info, &memory).handle;
    // A null handle, whether the bytes were refused or the open failed, leaves `readings.sndfile`
    // unset. The handle is declared after `memory`, so it closes while the bytes it reads are
    // still reachable.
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

SampleCompatibility AudioCompatibilityEvaluator::compatibility(const AudioFileProbe& probe) const {
    // Both conditions must hold: RIFF/WAVE bytes under another extension are still reported as a
    // "non-WAV source".
    return judge(probe.details, probe.isRIFFWAVE && platform::text::lowercased(
                                                                  probe.details.fileExtension) == "wav");
}

} // namespace kelpforge
