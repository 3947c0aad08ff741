// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeCore/Audio/AudioErrors.hpp"
#include "KelpforgeCore/Audio/SoundProcessing.hpp"
#include "KelpforgeCore/Cancellation.hpp"
#include "KelpforgeCore/Models.hpp"

#include <cstdint>
#include <vector>

namespace kelpforge {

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

} // namespace kelpforge
