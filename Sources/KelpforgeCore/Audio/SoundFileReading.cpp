// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Audio/SoundFileReading.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <system_error>

namespace kelpforge::audio {

namespace {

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

} // namespace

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

} // namespace kelpforge::audio
