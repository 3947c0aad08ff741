// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The one path from an opened source to 44100 Hz mono, shared by the conversion, the preview and
// the loudness analysis, so that each hears what the others write.

#include "KelpforgeCore/Audio/PreparedAudio.hpp"
#include "KelpforgeCore/Audio/SoundFileReading.hpp"
#include "KelpforgeCore/Audio/SoundProcessing.hpp"
#include "KelpforgeCore/Cancellation.hpp"
#include "KelpforgeCore/Models.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace kelpforge::audio {

// Where converted 16-bit mono frames go: the destination WAV, or memory for playback.
class PCM16Sink {
public:
    virtual ~PCM16Sink() = default;
    virtual void write(const std::int16_t* frames, std::size_t count) = 0;
    // True once the sink has turned frames away, so reading the source can stop.
    virtual bool isFull() const { return false; }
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

// Where decoded 44100 Hz mono float frames go.
class MonoFloatSink {
public:
    virtual ~MonoFloatSink() = default;
    virtual void write(const float* samples, std::size_t count) = 0;
    virtual bool isFull() const = 0;
};

// Rounds mono float frames to 16 bit and passes them on.
class PCM16Writer final : public MonoFloatSink {
public:
    explicit PCM16Writer(PCM16Sink& sink) : sink_(sink), pcm_(blockFrames) {}

    bool isFull() const override { return sink_.isFull(); }

    void write(const float* samples, std::size_t count) override {
        while (count > 0) {
            std::size_t chunk = std::min(count, pcm_.size());
            rounded(samples, chunk);
            sink_.write(pcm_.data(), chunk);
            samples += chunk;
            count -= chunk;
        }
    }

private:
    void rounded(const float* samples, std::size_t count);

    PCM16Sink& sink_;
    std::vector<std::int16_t> pcm_;
};

// The first pass of a shaped conversion: measures the signal and keeps it while it is short.
class AnalysingSink final : public MonoFloatSink {
public:
    explicit AnalysingSink(std::size_t keepLimit) : keepLimit_(keepLimit) {}

    void write(const float* samples, std::size_t count) override {
        analyzer_.add(samples, count);
        if (kept_ && kept_->size() + count <= keepLimit_) {
            kept_->insert(kept_->end(), samples, samples + count);
        } else {
            kept_.reset();
        }
    }
    bool isFull() const override { return false; }

    const SoundAnalysis& finish() {
        analysis_ = analyzer_.finish();
        return analysis_;
    }
    // What `finish` found.
    const SoundAnalysis& analysis() const { return analysis_; }
    // The whole signal, unless it outgrew the limit.
    const std::optional<std::vector<float>>& kept() const { return kept_; }

private:
    SoundAnalyzer analyzer_;
    SoundAnalysis analysis_;
    std::size_t keepLimit_;
    std::optional<std::vector<float>> kept_{std::in_place};
};

// Sources up to this long are decoded once and shaped from memory (5.3 MB); longer ones twice.
inline constexpr std::size_t shapedInMemoryFrames = static_cast<std::size_t>(previewFrameLimit);

// Opens a source for decoding; fails with the preparer's message.
OpenedSource openForConversion(const std::filesystem::path& sourcePath);
// Decodes the source into 44100 Hz mono until its end or until the sink is full; returns how many
// source frames were decoded.
std::int64_t convertToDevicePCM(OpenedSource& source, MonoFloatSink& sink, MonoSource from,
                                const CancelToken& cancel);
// A source read to its end must have held what its header promised.
void checkPromisedLength(const OpenedSource& source, std::int64_t decoded);
// The second pass over a signal the first one measured, into `sink`.
void shapeSecondPass(const std::filesystem::path& sourcePath, const AnalysingSink& first, MonoFloatSink& sink,
                     const SampleSound& sound, const CancelToken& cancel);
// Decodes the source into `sink` as the sound options shape it. Returns the source frames decoded.
std::int64_t convertShaped(const std::filesystem::path& sourcePath, OpenedSource& source, MonoFloatSink& sink,
                           const SampleSound& sound, const CancelToken& cancel);

} // namespace kelpforge::audio
