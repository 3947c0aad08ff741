// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace kelpforge {

// The stored format of a plain RIFF/WAVE file, as libsndfile reports it.
struct WAVHeaderFormat {
    int sampleRate = 0;
    int channels = 0;
    int bitDepth = 0;     // 8, 16, 24 or 32
    bool isFloat = false; // IEEE float rather than integer PCM

    bool operator==(const WAVHeaderFormat&) const = default;
};

// Reads the format from the first bytes of a file `fileLength` bytes long, without libsndfile, for
// the layouts libsndfile is sure to read the same way: integer or float PCM (plain or extensible),
// consistent sizes, and only chunks whose handling is known. Anything else gives none, and the file
// is left to libsndfile. `head` is the start of the file; what lies beyond it is never guessed at.
std::optional<WAVHeaderFormat> readWAVHeader(std::span<const std::uint8_t> head, std::uint64_t fileLength);

} // namespace kelpforge
