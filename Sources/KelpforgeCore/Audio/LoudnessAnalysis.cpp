// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Audio/LoudnessAnalysis.hpp"
#include "KelpforgeCore/Audio/DecodingPipeline.hpp"

namespace kelpforge {

using namespace audio;

SoundAnalysis analyseSound(const SampleCandidate& sample, const SoundOptions& options,
                           const CancelToken& cancel) {
    throwIfCancelled(cancel);
    OpenedSource source = openForConversion(sample.source);
    const bool shortens = options.trimSilence || options.fadeOutMilliseconds > 0;
    AnalysingSink first(shortens ? shapedInMemoryFrames : 0);
    convertToDevicePCM(source, first, options.mono, cancel);
    if (!shortens) {
        return first.finish();
    }
    // Silence trimmed off or faded out is not written, so it must not count in the level: the
    // signal is measured again as it is written, at its own level.
    first.finish();
    SoundOptions unscaled = options;
    unscaled.normalization = Normalization::off;
    AnalysingSink written(0);
    shapeSecondPass(sample.source, first, written, SampleSound{unscaled, std::nullopt}, cancel);
    return written.finish();
}

} // namespace kelpforge
