// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeCore/Audio/AudioErrors.hpp"
#include "KelpforgeCore/Audio/SoundProcessing.hpp"
#include "KelpforgeCore/Cancellation.hpp"
#include "KelpforgeCore/Models.hpp"

namespace kelpforge {

// The sample's signal as an export with `options` writes it (trimmed and faded, before any gain),
// measured for loudness matching. Memory stays bounded; a long source is decoded twice when trimmed
// or faded.
SoundAnalysis analyseSound(const SampleCandidate& sample, const SoundOptions& options,
                           const CancelToken& cancel);

} // namespace kelpforge
