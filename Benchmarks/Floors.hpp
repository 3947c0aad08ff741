// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeCore/Audio/SampleConverter.hpp"
#include "KelpforgeCore/Models.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

// The least work each measured operation cannot avoid, done with plain system calls,
// so that a measurement reads as a multiple of what the machine needs anyway.
namespace kelpforge::bench {

// Walks the folder with the core's file manager, opens each file and reads its first 64 bytes.
// Returns the number of files read.
std::int64_t readFileHeads(const std::filesystem::path& root);

// Copies the source of every placement of the banks (bank file and pool file) into a fresh
// tree of bank, channel and pool folders. Returns the files written.
std::vector<std::filesystem::path> copyPlacements(const std::vector<BankRecipe>& recipes,
                                                  const std::filesystem::path& root);

// As `copyPlacements`, but a sample that needs conversion is converted once, by the given
// preparer, at its first placement and copied from there to the others.
std::vector<std::filesystem::path> convertDistinctThenCopy(const std::vector<BankRecipe>& recipes,
                                                           const std::filesystem::path& root,
                                                           const SamplePreparer& preparer);

// Reads each file whole and replaces it atomically (temporary file and rename) with the same bytes.
void rewriteEach(const std::vector<std::filesystem::path>& files);

// Decodes the first two seconds of each file, as the sound pass reads them, on `workers` threads
// (all cores when 0). Returns the files decoded.
std::int64_t decodeOpenings(const std::vector<std::filesystem::path>& files, unsigned workers);

// Every non-hidden *.wav below the folder, by the core's file manager walk.
std::vector<std::filesystem::path> wavFilesByWalk(const std::filesystem::path& root);

} // namespace kelpforge::bench
