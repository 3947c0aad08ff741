// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Audio/PreparedAudio.hpp"
#include "KelpforgeCore/Audio/DecodingPipeline.hpp"
#include "KelpforgeCore/Audio/SoundFileReading.hpp"
#include "KelpforgeCore/Library/SoundFeatures.hpp"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <variant>
#include <vector>

namespace kelpforge {

using namespace audio;

// Decodes samples into memory in two separate ways. preparedAudio runs the conversion's own path
// into a sink limited to a number of frames, giving 16-bit mono, and lets the conversion's
// exceptions through. SoundClip::decodeOpening has its own loop, which reads the start of a file,
// mixes it to mono float and resamples it to analysisRate; it returns nothing when the file cannot
// be opened or decoded, and an empty clip when it holds no frames.
PreparedAudio preparedAudio(const SampleCandidate& sample, const CancelToken& cancel,
                            std::int64_t maximumFrames) {
    return preparedAudio(sample, SampleSound{}, cancel, maximumFrames);
}

PreparedAudio preparedAudio(const SampleCandidate& sample, const SampleSound& sound,
                            const CancelToken& cancel, std::int64_t maximumFrames) {
    throwIfCancelled(cancel);
    OpenedSource source = openForConversion(sample.source);
    // A negative limit becomes 0, since the cast to an unsigned size would turn it into a huge
    // one.
    MemorySink sink(static_cast<std::size_t>(std::max<std::int64_t>(maximumFrames, 0)));
    PCM16Writer writer(sink);
    const std::int64_t decoded = convertShaped(sample.source, source, writer, sound, cancel);
    // A preview cut at its limit has not reached the end the header promises.
    if (!sink.isFull()) {
        checkPromisedLength(source, decoded);
    }
    return PreparedAudio{sink.takeFrames(), sink.isFull()};
}

std::optional<SoundClip> SoundClip::decodeOpening(const std::filesystem::path& file) {
    auto opened = openSource(file);
    auto* source = std::get_if<OpenedSource>(&opened);
    // Both values are divisors further down, the channels in the mix and the rate in the resampled
    // length.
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
        // The last request is cut to what is still missing, so mono never grows past wanted.
        const auto ask = static_cast<sf_count_t>(std::min<std::size_t>(blockFrames, wanted - mono.size()));
        int status = 0;
        const sf_count_t got = readFloatFrames(*source, interleaved.data(), ask, status);
        // An error drops what was decoded before it, while a file that merely ends early, below,
        // keeps its shorter clip.
        if (got < 0 || status != 0) {
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        for (std::size_t frame = 0; frame < static_cast<std::size_t>(got); ++frame) {
            // The mean of the channels: 0.5 and -0.25 give 0.125.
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
    // The output has room for the length scaled by the rates plus 16 samples: 1000 samples at
    // twice analysisRate get 516. soxr returns null on success.
    if (soxr_oneshot(rate, analysisRate, 1, mono.data(), mono.size(), nullptr, resampled.data(),
                     resampled.size(), &produced, &io, &quality, &runtime) != nullptr) {
        return std::nullopt;
    }
    // Cuts off the spare room, which would otherwise count as silence at the end.
    resampled.resize(produced);
    return SoundClip{std::move(resampled)};
}

} // namespace kelpforge
