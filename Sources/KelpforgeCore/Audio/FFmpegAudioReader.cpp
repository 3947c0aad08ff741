// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Audio/FFmpegAudioReader.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

namespace kelpforge::ffmpeg {

namespace {

// Decodes the audio of MP4-family and raw ADTS files through FFmpeg into interleaved float frames.
// Opening first checks the leading bytes, then probes the container, sets up a decoder and works
// out how many frames to drop at the start and where to stop. That state is then held for the
// whole life of the decoder object, and successive reads pull packets, decoded frames and
// converted samples through it on demand. Converted frames wait in a pending buffer between reads,
// so callers may ask for a different number each time. Errors come back as values carrying
// FFmpeg's text and status.
std::string errorText(int status) {
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(status, buffer, sizeof buffer);
    return buffer;
}

Failure failure(int status) {
    return Failure{errorText(status), status};
}

// FFmpeg's free functions take the address of a pointer so they can null it. Each closer passes
// its own parameter copy, which is enough because the unique_ptr gives up its pointer itself.
struct FormatCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecCloser {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct ResamplerCloser {
    void operator()(SwrContext* context) const { swr_free(&context); }
};
struct PacketCloser {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameCloser {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

// The frames of one AAC-LC packet.
constexpr int aacFrameSize = 1024;

// The name prefix alone would also admit the A-law and mu-law codecs, which FFmpeg names "pcm_"
// but describes as lossy. Requiring the lossless property leaves those with a bit depth of 0, like
// other compressed encodings.
bool isPCM(AVCodecID codec) {
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(codec);
    return descriptor != nullptr && descriptor->name != nullptr &&
           std::strncmp(descriptor->name, "pcm_", 4) == 0 &&
           (descriptor->props & AV_CODEC_PROP_LOSSLESS) != 0;
}

// Only the bytes really read are passed on. A file that is short or cannot be opened gives a short
// or empty span, which is turned down for having fewer than 8 bytes.
bool mayBeMP4OrADTS(const std::filesystem::path& file) {
    std::array<std::uint8_t, 12> head{};
    std::ifstream stream(file, std::ios::binary);
    stream.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
    return AudioDecoder::mayOpen(std::span(head.data(), static_cast<std::size_t>(stream.gcount())));
}

} // namespace

struct AudioDecoder::State {
    std::unique_ptr<AVFormatContext, FormatCloser> format;
    std::unique_ptr<AVCodecContext, CodecCloser> codec;
    std::unique_ptr<SwrContext, ResamplerCloser> resampler;
    std::unique_ptr<AVPacket, PacketCloser> packet{av_packet_alloc()};
    std::unique_ptr<AVFrame, FrameCloser> frame{av_frame_alloc()};
    int stream = -1;
    // The number of floats per frame in `pending` and in the caller's buffer; it stays fixed once
    // the file is open.
    int channels = 0;
    // Frames of encoder priming still to drop from the decoder's output.
    std::int64_t primingLeft = 0;
    // Frames handed out, and the most there are, when the container says.
    std::int64_t handedOut = 0;
    // Counted after priming is dropped, in the same units as `handedOut`. Empty means reading goes
    // on until the decoder runs dry.
    std::optional<std::int64_t> lastFrame;
    bool inputEnded = false;
    bool decoderDrained = false;
    std::vector<float> pending; // converted frames not yet handed out
    // Counted in floats, not frames, so it moves by whole multiples of `channels`.
    std::size_t pendingOffset = 0;
};

AudioDecoder::AudioDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
AudioDecoder::~AudioDecoder() = default;

bool AudioDecoder::mayOpen(std::span<const std::uint8_t> head) {
    if (head.size() < 8) {
        return false;
    }
    // An MP4 box begins with a 4-byte size followed by its 4-byte type, so the type is at offset
    // 4.
    const std::string_view box(reinterpret_cast<const char*>(head.data()) + 4, 4);
    for (const std::string_view type : {"ftyp", "moov", "mdat", "free", "skip", "wide"}) {
        if (box == type) {
            return true;
        }
    }
    // The mask checks the rest of the 12-bit sync word and the two layer bits, which are zero in
    // ADTS, and ignores the MPEG version and checksum bits. A second byte of 0xF1 gives 0xF0 and
    // matches; 0xFB, as in an MP3 frame, gives 0xF2 and does not.
    const bool adts = head[0] == 0xFF && (head[1] & 0xF6) == 0xF0;
    const bool id3 = head[0] == 'I' && head[1] == 'D' && head[2] == '3';
    return adts || id3;
}

std::variant<std::unique_ptr<AudioDecoder>, Failure> AudioDecoder::open(const std::filesystem::path& file) {
    if (!mayBeMP4OrADTS(file)) {
        return failure(AVERROR_INVALIDDATA);
    }
    // This setting is global to libavutil, so it silences FFmpeg's log for the whole process.
    av_log_set_level(AV_LOG_QUIET);
    auto state = std::make_unique<State>();
    if (!state->packet || !state->frame) {
        return failure(AVERROR(ENOMEM));
    }
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", "mov,aac", 0);
    AVFormatContext* context = nullptr;
    // The "file:" prefix keeps a name with a colon from being read as another protocol.
    int status = avformat_open_input(&context, ("file:" + file.string()).c_str(), nullptr, &options);
    // Opening replaces the dictionary with the entries it did not use, so it has to be freed on
    // success and on failure alike.
    av_dict_free(&options);
    if (status < 0) {
        return failure(status);
    }
    // Ownership is taken only after success, because a failed open has already freed the context.
    state->format.reset(context);
    // From here on the demuxer has accepted the file, so errors in its content are marked as a
    // recognised but broken container. Running out of memory says nothing about the file and stays
    // a plain failure.
    const auto broken = [](int code) {
        Failure result = failure(code);
        result.containerRecognised = true;
        return result;
    };
    if ((status = avformat_find_stream_info(context, nullptr)) < 0) {
        return broken(status);
    }
    const AVCodec* decoder = nullptr;
    state->stream = av_find_best_stream(context, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (state->stream < 0 || decoder == nullptr) {
        return broken(state->stream < 0 ? state->stream : AVERROR_DECODER_NOT_FOUND);
    }
    const AVStream* stream = context->streams[state->stream];
    const AVCodecParameters* parameters = stream->codecpar;
    // `read` divides by the channel count, and the duration is rescaled by the sample rate, so
    // neither may be zero.
    if (parameters->sample_rate <= 0 || parameters->ch_layout.nb_channels <= 0) {
        return broken(AVERROR_INVALIDDATA);
    }
    state->codec.reset(avcodec_alloc_context3(decoder));
    if (!state->codec) {
        return failure(AVERROR(ENOMEM));
    }
    if ((status = avcodec_parameters_to_context(state->codec.get(), parameters)) < 0 ||
        (status = avcodec_open2(state->codec.get(), decoder, nullptr)) < 0) {
        return broken(status);
    }
    state->channels = parameters->ch_layout.nb_channels;

    StoredFormat format;
    format.sampleRate = parameters->sample_rate;
    format.channels = state->channels;
    format.isLinearPCM = isPCM(parameters->codec_id);
    format.bitDepth = format.isLinearPCM ? av_get_bits_per_sample(parameters->codec_id) : 0;

    std::optional<std::int64_t> promised;
    // An ADTS stream's duration is guessed from its bit rate; only a stated one is a promise. In an
    // MP4 it is the edit list's: the frames between the encoder's priming, which the demuxer marks
    // for the decoder to drop, and its padding, which is cut off here.
    if (context->duration_estimation_method == AVFMT_DURATION_FROM_STREAM &&
        stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
        // Converts from the stream's time base to sample frames: a duration of 2000 in units of
        // 1/1000 s at 44100 Hz becomes 88200 frames.
        promised = av_rescale_q(stream->duration, stream->time_base, AVRational{1, parameters->sample_rate});
        state->lastFrame = promised;
    }
    // Raw ADTS states neither priming nor length. Every AAC-LC encoder primes at least the one
    // frame of 1024 that the transform's overlap needs (FFmpeg's encoder exactly that), so that
    // much is dropped; priming beyond it and the padding at the end are not in the stream.
    if (std::string_view(context->iformat->name) == "aac" && parameters->codec_id == AV_CODEC_ID_AAC &&
        parameters->profile == FF_PROFILE_AAC_LOW && parameters->frame_size == aacFrameSize) {
        state->primingLeft = aacFrameSize;
    }
    // `state` is empty after this move, so everything that fills it has to come earlier.
    auto decoderObject = std::unique_ptr<AudioDecoder>(new AudioDecoder(std::move(state)));
    decoderObject->format_ = format;
    decoderObject->promisedFrames_ = promised;
    return decoderObject;
}

// Each turn of the loop either hands out pending frames or moves the decoder one step on, until
// the request is met, the stated length is reached or the decoder is drained. An error is returned
// in place of the count, even if frames were already copied during this call.
std::variant<std::int64_t, Failure> AudioDecoder::read(float* interleaved, std::int64_t frames) {
    State& state = *state_;
    const auto channels = static_cast<std::size_t>(state.channels);
    std::int64_t written = 0;
    while (written < frames) {
        if (state.lastFrame && state.handedOut >= *state.lastFrame) {
            break;
        }
        std::size_t available = (state.pending.size() - state.pendingOffset) / channels;
        // Priming can span several decoded blocks. With 1024 frames left to drop and 1024
        // available, nothing remains to hand out and control falls through to decode the next
        // block.
        if (available > 0 && state.primingLeft > 0) {
            const auto dropped =
                std::min<std::size_t>(available, static_cast<std::size_t>(state.primingLeft));
            state.pendingOffset += dropped * channels;
            state.primingLeft -= static_cast<std::int64_t>(dropped);
            available -= dropped;
        }
        if (available > 0) {
            auto take = std::min<std::size_t>(available, static_cast<std::size_t>(frames - written));
            // Cuts the encoder's padding off the last block: with a stated length of 88200 and
            // 88064 frames handed out, only 136 of 1024 available frames are taken.
            if (state.lastFrame) {
                take =
                    std::min<std::size_t>(take, static_cast<std::size_t>(*state.lastFrame - state.handedOut));
            }
            state.handedOut += static_cast<std::int64_t>(take);
            std::copy_n(state.pending.begin() + static_cast<std::ptrdiff_t>(state.pendingOffset),
                        take * channels, interleaved + static_cast<std::size_t>(written) * channels);
            state.pendingOffset += take * channels;
            written += static_cast<std::int64_t>(take);
            continue;
        }
        if (state.decoderDrained) {
            break;
        }
        // The decoder is asked for output before it gets more input, since one packet may yield
        // several frames or none. EAGAIN means it needs another packet.
        int status = avcodec_receive_frame(state.codec.get(), state.frame.get());
        if (status == AVERROR_EOF) {
            state.decoderDrained = true;
            continue;
        }
        if (status == AVERROR(EAGAIN)) {
            // Nothing is left to feed, so a decoder still asking for input counts as drained;
            // otherwise the loop would never end.
            if (state.inputEnded) {
                state.decoderDrained = true;
                continue;
            }
            status = av_read_frame(state.format.get(), state.packet.get());
            if (status == AVERROR_EOF) {
                state.inputEnded = true;
                // A null packet puts the decoder into draining mode, so it gives up the frames it
                // still holds before reporting the end.
                avcodec_send_packet(state.codec.get(), nullptr);
                continue;
            }
            if (status < 0) {
                Failure unreadable = failure(status);
                unreadable.whileReading = true;
                return unreadable;
            }
            // The demuxer hands out the part of a packet a cut-off file still holds, marked corrupt.
            const bool cutOff = (state.packet->flags & AV_PKT_FLAG_CORRUPT) != 0;
            // Packets of other streams are passed over; `status` then still holds the successful
            // result of the read.
            if (state.packet->stream_index == state.stream) {
                status = cutOff ? AVERROR_EOF : avcodec_send_packet(state.codec.get(), state.packet.get());
            }
            // The packet is reused for each read, so its data is released before the status is
            // looked at, on success and failure alike.
            av_packet_unref(state.packet.get());
            if (status < 0) {
                Failure unreadable = failure(status);
                unreadable.whileReading = cutOff;
                return unreadable;
            }
            continue;
        }
        if (status < 0) {
            return failure(status);
        }
        AVFrame& frame = *state.frame;
        // Offsets and the caller's buffer are laid out for the channel count found at opening, so
        // a stream that changes it midway is refused.
        if (frame.ch_layout.nb_channels != state.channels) {
            av_frame_unref(&frame);
            return failure(AVERROR_INVALIDDATA);
        }
        // Built from the first decoded frame, which carries the actual sample format and layout,
        // and reused for later ones.
        if (!state.resampler) {
            SwrContext* resampler = nullptr;
            // Format conversion only: the same rate and layout, to interleaved float.
            status = swr_alloc_set_opts2(&resampler, &frame.ch_layout, AV_SAMPLE_FMT_FLT, frame.sample_rate,
                                         &frame.ch_layout, static_cast<AVSampleFormat>(frame.format),
                                         frame.sample_rate, 0, nullptr);
            if (status < 0 || (status = swr_init(resampler)) < 0) {
                swr_free(&resampler);
                av_frame_unref(&frame);
                return failure(status);
            }
            state.resampler.reset(resampler);
        }
        // Overwriting the buffer loses nothing, because this point is reached only when no pending
        // frames are left. Input and output rates are equal, so room for `nb_samples` frames is
        // enough.
        state.pending.resize(static_cast<std::size_t>(frame.nb_samples) * channels);
        auto* out = reinterpret_cast<std::uint8_t*>(state.pending.data());
        const int converted =
            swr_convert(state.resampler.get(), &out, frame.nb_samples,
                        const_cast<const std::uint8_t**>(frame.extended_data), frame.nb_samples);
        av_frame_unref(&frame);
        if (converted < 0) {
            return failure(converted);
        }
        // Trims the buffer to what was really converted, so that leftover zeros are not handed out
        // as audio.
        state.pending.resize(static_cast<std::size_t>(converted) * channels);
        state.pendingOffset = 0;
    }
    return written;
}

} // namespace kelpforge::ffmpeg
