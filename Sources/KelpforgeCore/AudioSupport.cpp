#include "KelpforgeCore/AudioSupport.hpp"
#include "KelpforgeCore/SoundFeatures.hpp"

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

namespace {

constexpr double deviceSampleRate = 44100.0;
constexpr int deviceSampleRateHz = 44100;
constexpr sf_count_t blockFrames = 4096;

// soxr reports failures as text only; this stands in for its status number.
constexpr int resamplerStatus = -1;

struct SoundFileCloser {
    void operator()(SNDFILE* handle) const { sf_close(handle); }
};
using SoundFile = std::unique_ptr<SNDFILE, SoundFileCloser>;

struct ResamplerDeleter {
    void operator()(soxr_t resampler) const { soxr_delete(resampler); }
};
using Resampler = std::unique_ptr<std::remove_pointer_t<soxr_t>, ResamplerDeleter>;

// Serves libsndfile's many small header reads and seeks from one block read ahead,
// so inspecting a file costs a single read instead of a score of system calls.
class ReadAheadFile {
public:
    static constexpr std::size_t cacheSize = 64 * 1024;

    ReadAheadFile(int fd, sf_count_t length) : fd_(fd), length_(length) {}

    static SF_VIRTUAL_IO callbacks() {
        SF_VIRTUAL_IO io{};
        io.get_filelen = [](void* self) { return static_cast<ReadAheadFile*>(self)->length_; };
        io.seek = [](sf_count_t offset, int whence, void* self) {
            return static_cast<ReadAheadFile*>(self)->seek(offset, whence);
        };
        io.read = [](void* buffer, sf_count_t count, void* self) {
            return static_cast<ReadAheadFile*>(self)->read(static_cast<char*>(buffer), count);
        };
        io.write = [](const void*, sf_count_t, void*) -> sf_count_t { return 0; };
        io.tell = [](void* self) { return static_cast<ReadAheadFile*>(self)->position_; };
        return io;
    }

private:
    sf_count_t seek(sf_count_t offset, int whence) {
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

    sf_count_t read(char* buffer, sf_count_t count) {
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
                cache_ = std::make_unique_for_overwrite<char[]>(cacheSize);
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
};

// A source opened for reading. The handle is declared last so it closes before its file.
struct OpenedSource {
    SF_INFO info{};
    std::unique_ptr<ReadAheadFile> file;
    SoundFile handle;
};

struct OpenFailure {
    std::string text; // libsndfile's own words, or ours in its form
    int status = 0;   // libsndfile's error number; 0 when it reported none
};

OpenFailure systemFailure(const std::string& reason) {
    // The form libsndfile itself gives a failed system call.
    return {"System error : " + reason + ".", SF_ERR_SYSTEM};
}

OpenFailure notRegularFailure(mode_t mode) {
    return systemFailure(S_ISDIR(mode) ? std::generic_category().message(EISDIR) : "Not a regular file");
}

// Opens only regular files: a FIFO or device is refused before it is opened, and the
// non-blocking open keeps one that replaces the file in the meantime from blocking;
// fstat on the open descriptor then settles what was opened.
std::variant<OpenedSource, OpenFailure> openSource(const std::filesystem::path& file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) {
        return systemFailure(std::generic_category().message(errno));
    }
    if (!S_ISREG(status.st_mode)) {
        return notRegularFailure(status.st_mode);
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
    OpenedSource source;
    source.file =
        std::make_unique<ReadAheadFile>(descriptor.release(), static_cast<sf_count_t>(status.st_size));
    SF_VIRTUAL_IO io = ReadAheadFile::callbacks();
    source.handle.reset(sf_open_virtual(&io, SFM_READ, &source.info, source.file.get()));
    if (!source.handle) {
        return OpenFailure{sf_strerror(nullptr), sf_error(nullptr)};
    }
    return source;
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

[[noreturn]] void fail(const std::string& message) {
    throw GenerationError::exportFailed(message);
}

// The number is libsndfile's or soxr's, kept for a bug report; the sentence before it is what a
// person reads.
[[noreturn]] void failWithStatus(const std::string& message, int status) {
    fail(message + " (error " + std::to_string(status) + ")");
}

std::int16_t toPCM16(float sample) {
    if (std::isnan(sample)) {
        return 0;
    }
    // The scale libsndfile reads 16-bit data with, so 16-bit sources come back unchanged.
    double scaled = std::round(static_cast<double>(sample) * 32768.0);
    if (scaled > 32767.0) {
        return 32767;
    }
    if (scaled < -32768.0) {
        return -32768;
    }
    return static_cast<std::int16_t>(scaled);
}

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
    explicit WAVFileSink(SNDFILE* destination) : destination_(destination) {}

    void write(const std::int16_t* frames, std::size_t count) override {
        auto wanted = static_cast<sf_count_t>(count);
        if (sf_writef_short(destination_, frames, wanted) != wanted) {
            int status = sf_error(destination_);
            // A short write with no error recorded is still a failed system write.
            failWithStatus("Unable to write converted audio data.", status != 0 ? status : SF_ERR_SYSTEM);
        }
    }

private:
    SNDFILE* destination_;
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

// Rounds mono float frames to 16 bit and passes them on.
class PCM16Writer {
public:
    explicit PCM16Writer(PCM16Sink& sink) : sink_(sink), pcm_(blockFrames) {}

    void write(const float* samples, std::size_t count) {
        while (count > 0) {
            std::size_t chunk = std::min(count, pcm_.size());
            for (std::size_t i = 0; i < chunk; ++i) {
                pcm_[i] = toPCM16(samples[i]);
            }
            sink_.write(pcm_.data(), chunk);
            samples += chunk;
            count -= chunk;
        }
    }

private:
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
            failWithStatus("Unable to configure source audio conversion.", resamplerStatus);
        }
    }

    void process(const float* input, std::size_t count, PCM16Writer& writer) {
        while (count > 0) {
            std::size_t consumed = 0;
            std::size_t produced = 0;
            // With a place for `consumed`, soxr takes only the input that fits the output buffer.
            if (soxr_process(resampler_.get(), input, count, &consumed, output_.data(), output_.size(),
                             &produced) != nullptr) {
                failWithStatus("Unable to read source audio data.", resamplerStatus);
            }
            writer.write(output_.data(), produced);
            input += consumed;
            count -= consumed;
        }
    }

    // Drains what the filter still holds once the input has ended.
    void flush(PCM16Writer& writer) {
        while (true) {
            std::size_t produced = 0;
            if (soxr_process(resampler_.get(), nullptr, 0, nullptr, output_.data(), output_.size(),
                             &produced) != nullptr) {
                failWithStatus("Unable to read source audio data.", resamplerStatus);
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

// MARK: Inspection

namespace {

std::variant<AudioFormatDetails, OpenFailure> inspect(const std::filesystem::path& file) {
    auto opened = openSource(file);
    if (auto* failure = std::get_if<OpenFailure>(&opened)) {
        return std::move(*failure);
    }
    const SF_INFO& info = std::get<OpenedSource>(opened).info;
    StoredEncoding encoding = storedEncoding(info.format);
    return AudioFormatDetails{platform::text::lowercased(platform::pathExtension(file)),
                              static_cast<double>(info.samplerate), static_cast<std::int64_t>(info.channels),
                              encoding.bitDepth, encoding.isLinearPCM};
}

} // namespace

std::optional<AudioFormatDetails>
AudioFileInspecting::inspectIfReadable(const std::filesystem::path& file) const {
    try {
        return inspectAudioFile(file);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

AudioFormatDetails AVAudioFileInspector::inspectAudioFile(const std::filesystem::path& file) const {
    auto result = inspect(file);
    if (auto* failure = std::get_if<OpenFailure>(&result)) {
        throw AudioFileError(failure->text);
    }
    return std::get<AudioFormatDetails>(std::move(result));
}

std::optional<AudioFormatDetails>
AVAudioFileInspector::inspectIfReadable(const std::filesystem::path& file) const {
    auto result = inspect(file);
    if (auto* details = std::get_if<AudioFormatDetails>(&result)) {
        return std::move(*details);
    }
    return std::nullopt;
}

SampleCompatibility AudioCompatibilityEvaluator::compatibility(const AudioFormatDetails& details) const {
    std::vector<std::string> failed;
    if (platform::text::lowercased(details.fileExtension) != "wav") {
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

// MARK: Preparation

AVAudioSamplePreparer::AVAudioSamplePreparer(std::shared_ptr<const platform::FileManager> fileManager)
    : fileManager_(std::move(fileManager)) {
    if (!fileManager_) {
        throw std::invalid_argument("AVAudioSamplePreparer needs a file manager");
    }
}

SamplePreparationMode AudioFilePreparing::prepare(const SampleCandidate& sample,
                                                  const std::filesystem::path& destinationURL,
                                                  const CancelToken& cancel) const {
    throwIfCancelled(cancel);
    return prepare(sample, destinationURL);
}

SamplePreparationMode AVAudioSamplePreparer::prepare(const SampleCandidate& sample,
                                                     const std::filesystem::path& destinationURL) const {
    return prepare(sample, destinationURL, CancelToken());
}

SamplePreparationMode AVAudioSamplePreparer::prepare(const SampleCandidate& sample,
                                                     const std::filesystem::path& destinationURL,
                                                     const CancelToken& cancel) const {
    throwIfCancelled(cancel);
    if (!sample.compatibility.isCompatibleWav()) {
        convert(sample.sourceURL, destinationURL, cancel);
        return SamplePreparationMode::converted;
    }
    if (fileManager_->exists(destinationURL)) {
        fileManager_->remove(destinationURL);
    }
    fileManager_->copy(sample.sourceURL, destinationURL);
    return SamplePreparationMode::copied;
}

namespace {

// Opens a source for decoding; fails with the preparer's message.
OpenedSource openForConversion(const std::filesystem::path& sourceURL) {
    auto opened = openSource(sourceURL);
    if (auto* failure = std::get_if<OpenFailure>(&opened)) {
        std::string message = "Unable to open source audio file " + sourceURL.filename().string() + ".";
        if (failure->status == 0) {
            fail(message);
        }
        failWithStatus(message, failure->status);
    }
    return std::get<OpenedSource>(std::move(opened));
}

// Decodes the whole source into 44100 Hz 16-bit mono, or until the sink is full: the one path
// of both the export's conversion and playback, so a preview sounds as the written file does.
void convertToDevicePCM(OpenedSource& source, PCM16Sink& sink, const CancelToken& cancel) {
    const auto channels = static_cast<std::size_t>(source.info.channels);
    std::optional<MonoResampler> resampler;
    if (source.info.samplerate != deviceSampleRateHz) {
        resampler.emplace(static_cast<double>(source.info.samplerate));
    }
    PCM16Writer writer(sink);
    std::vector<float> interleaved(static_cast<std::size_t>(blockFrames) * channels);
    std::vector<float> mono(static_cast<std::size_t>(blockFrames));

    // The frame count in the header can be wrong (MP3), so the end is the first empty read.
    while (!sink.isFull()) {
        throwIfCancelled(cancel);
        sf_count_t got = sf_readf_float(source.handle.get(), interleaved.data(), blockFrames);
        int status = sf_error(source.handle.get());
        if (status != 0 || got < 0) {
            failWithStatus("Unable to read source audio data.", status != 0 ? status : SF_ERR_SYSTEM);
        }
        if (got == 0) {
            break;
        }
        const auto frames = static_cast<std::size_t>(got);
        for (std::size_t frame = 0; frame < frames; ++frame) {
            double sum = 0;
            for (std::size_t channel = 0; channel < channels; ++channel) {
                sum += interleaved[frame * channels + channel];
            }
            mono[frame] = static_cast<float>(sum / static_cast<double>(channels));
        }
        if (resampler) {
            resampler->process(mono.data(), frames, writer);
        } else {
            writer.write(mono.data(), frames);
        }
    }
    if (resampler && !sink.isFull()) {
        resampler->flush(writer);
    }
}

} // namespace

void AVAudioSamplePreparer::convert(const std::filesystem::path& sourceURL,
                                    const std::filesystem::path& destinationURL,
                                    const CancelToken& cancel) const {
    if (fileManager_->exists(destinationURL)) {
        fileManager_->remove(destinationURL);
    }

    OpenedSource source = openForConversion(sourceURL);

    SF_INFO targetInfo{};
    targetInfo.samplerate = deviceSampleRateHz;
    targetInfo.channels = 1;
    targetInfo.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SoundFile destination(sf_open(destinationURL.c_str(), SFM_WRITE, &targetInfo));
    if (!destination) {
        int status = sf_error(nullptr);
        std::string message =
            "Unable to create destination WAV file " + destinationURL.filename().string() + ".";
        if (status == 0) {
            fail(message);
        }
        failWithStatus(message, status);
    }

    WAVFileSink sink(destination.get());
    convertToDevicePCM(source, sink, cancel);
    // Closing the destination completes its header; the statuses of closing are not reported.
    destination.reset();
}

// MARK: Playback

PreparedAudio preparedAudio(const SampleCandidate& sample, const CancelToken& cancel,
                            std::int64_t maximumFrames) {
    throwIfCancelled(cancel);
    OpenedSource source = openForConversion(sample.sourceURL);
    MemorySink sink(static_cast<std::size_t>(std::max<std::int64_t>(maximumFrames, 0)));
    convertToDevicePCM(source, sink, cancel);
    return PreparedAudio{sink.takeFrames(), sink.isFull()};
}

} // namespace kelpforge

// MARK: Decoding for the sound pass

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
        const sf_count_t got = sf_readf_float(source->handle.get(), interleaved.data(), ask);
        if (got < 0 || sf_error(source->handle.get()) != 0) {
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
    if (soxr_oneshot(rate, analysisRate, 1, mono.data(), mono.size(), nullptr, resampled.data(), resampled.size(),
                     &produced, &io, &quality, &runtime) != nullptr) {
        return std::nullopt;
    }
    resampled.resize(produced);
    return SoundClip{std::move(resampled)};
}

} // namespace kelpforge
