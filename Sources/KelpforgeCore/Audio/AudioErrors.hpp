// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeCore/Error.hpp"

#include <stdexcept>
#include <string>
#include <utility>

namespace kelpforge {

// A file the audio reader cannot open; `what()` is the reader's own text.
class AudioFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A sample the preparer could not put in place, and on which side. `what()` is the preparer's own
// message, with " (error N)" where a status exists; `reason()` says the same for a person, to
// follow "could not be read: " or "could not be written to …: ".
class SamplePreparationError : public Error {
public:
    enum class Side { source, destination };

    SamplePreparationError(Side side, std::string message, std::string reason)
        : Error(std::move(message)), side_(side), reason_(std::move(reason)) {}

    Side side() const { return side_; }
    const std::string& reason() const { return reason_; }

private:
    Side side_;
    std::string reason_;
};
} // namespace kelpforge
