// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace kelpforge::platform {
class ReadableFile;
} // namespace kelpforge::platform

namespace kelpforge {

// What a file's own bytes say about its container, whatever its name.
struct ContainerFacts {
    // RIFF/WAVE with a "fmt " chunk, and a "data" chunk that the chunk walk of the device and of the
    // metadata writer reaches within the file: the only container copied onto the device unchanged.
    bool isRIFFWAVE = false;
    // The frames the header promises, where it states them exactly (WAV, RF64, W64, AIFF).
    std::optional<std::int64_t> promisedFrames;

    bool operator==(const ContainerFacts&) const = default;
};

// The facts of a whole file's bytes.
ContainerFacts containerFacts(std::span<const std::uint8_t> file);
// The same, read from an opened file as far as its size when opened; only headers are read.
ContainerFacts containerFacts(const platform::ReadableFile& file);

} // namespace kelpforge
