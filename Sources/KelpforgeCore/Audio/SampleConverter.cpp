// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Audio/SampleConverter.hpp"
#include "KelpforgeCore/Audio/DecodingPipeline.hpp"
#include "KelpforgeCore/Audio/SoundFileReading.hpp"

#include "Platform/FileManager.hpp"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

namespace kelpforge {

using namespace audio;

namespace {

// Samples of one read whatever the channel count: a header may claim a thousand channels.
constexpr sf_count_t blockSamples = blockFrames * 8;
// Below this a conversion to 44100 Hz would write many times the source's size (44100 times for
// a header claiming 1 Hz), enough to fill a card from a small crafted file; no audio is that slow.
constexpr int lowestConvertibleRate = 1000;

// soxr reports failures as text only; this stands in for its status number.
constexpr int resamplerStatus = -1;

struct ResamplerDeleter {
    void operator()(soxr_t resampler) const { soxr_delete(resampler); }
};
using Resampler = std::unique_ptr<std::remove_pointer_t<soxr_t>, ResamplerDeleter>;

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
        if (!riff::isID(tail.data() + page, "OggS") || tail[page + 4] != 0) {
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
    if (file.readExactly(0, head) && riff::isID(head, "ID3")) {
        const std::uint64_t tagSize = (static_cast<std::uint64_t>(head[6] & 0x7F) << 21) |
                                      (static_cast<std::uint64_t>(head[7] & 0x7F) << 14) |
                                      (static_cast<std::uint64_t>(head[8] & 0x7F) << 7) | (head[9] & 0x7F);
        offset = 10 + tagSize + ((head[5] & 0x10) != 0 ? 10 : 0);
    }
    std::uint8_t frame[40];
    if (!file.readExactly(offset, frame) || frame[0] != 0xFF || (frame[1] & 0xE0) != 0xE0) {
        return false;
    }
    // The tag follows the side information, whose size depends on the MPEG version and on mono.
    const bool mpeg1 = (frame[1] & 0x18) == 0x18;
    const bool mono = (frame[3] & 0xC0) == 0xC0;
    const std::size_t tagOffset = 4 + (mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17));
    return riff::isID(frame + tagOffset, "Xing") || riff::isID(frame + tagOffset, "Info") ||
           riff::isID(frame + 36, "VBRI");
}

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

KELPFORGE_NO_COVERAGE void audio::PCM16Writer::rounded(const float* samples, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        pcm_[i] = roundedToPCM16(samples[i]);
    }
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

// Opens a source for decoding; fails with the preparer's message.
OpenedSource audio::openForConversion(const std::filesystem::path& sourcePath) {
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

namespace {

// A source that stopped before the frames its header promised.
[[noreturn]] void failEndingEarly(const OpenedSource& source, std::int64_t decoded) {
    const std::string reason =
        "it ends early (" + shortfall(decoded, *source.promise.frames, source.info.samplerate) + ")";
    failReading("Unable to read source audio data: " + reason + ".", reason);
}

} // namespace

// Decodes the source into 44100 Hz 16-bit mono until its end or until the sink is full: the one
// path of both the export's conversion and playback, so a preview sounds as the written file does.
// Returns how many source frames were decoded.
std::int64_t audio::convertToDevicePCM(OpenedSource& source, MonoFloatSink& sink, MonoSource from,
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
void audio::checkPromisedLength(const OpenedSource& source, std::int64_t decoded) {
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

namespace {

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

} // namespace

// The second pass over a signal the first one measured: shaped into `sink` from what the first
// pass kept, or from the source decoded again.
void audio::shapeSecondPass(const std::filesystem::path& sourcePath, const AnalysingSink& first,
                            MonoFloatSink& sink, const SampleSound& sound, const CancelToken& cancel) {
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
std::int64_t audio::convertShaped(const std::filesystem::path& sourcePath, OpenedSource& source,
                                  MonoFloatSink& sink, const SampleSound& sound, const CancelToken& cancel) {
    if (sound.options.isDefault()) {
        return convertToDevicePCM(source, sink, sound.options.mono, cancel);
    }
    AnalysingSink first(shapedInMemoryFrames);
    const std::int64_t decoded = convertToDevicePCM(source, first, sound.options.mono, cancel);
    first.finish();
    shapeSecondPass(sourcePath, first, sink, sound, cancel);
    return decoded;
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

} // namespace kelpforge
