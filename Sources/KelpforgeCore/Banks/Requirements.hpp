// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What a run needs before it can deal a bank: the generator, the workflow and the edit session ask
// here, so they refuse the same libraries and templates with the same words.

#include "KelpforgeCore/Models.hpp"

#include <vector>

namespace kelpforge {

// What the buckets lack for the mode, in the order the generator tests it: Drums a kick, then 3
// percussion samples; Loops and Stabs 8 of their role. A Drums library can lack both at once.
// Empty when the buckets suffice.
std::vector<GenerationError> shortfalls(const RoleBuckets& buckets, GenerationMode mode);

// Throws the first shortfall.
void requireEnough(const RoleBuckets& buckets, GenerationMode mode);

// The template's slots in channel order; equal channels keep their template order.
std::vector<TemplateSlot> slotsByChannel(const GenerationTemplate& generationTemplate);

// Whether the mode deals a slot of this role: Loops and Stabs only their own, Drums any but those two.
bool slotFits(ChannelRole role, GenerationMode mode);

// The error for a slot that does not fit the mode.
GenerationError slotMismatch(ChannelRole role, GenerationMode mode);

} // namespace kelpforge
