// SPDX-License-Identifier: GPL-3.0-or-later
#include "Platform/SecureRandom.hpp"

#include <cerrno>
#include <sys/random.h>
#include <system_error>

namespace kelpforge::platform {

// Draws 64-bit values from getrandom, asking again for the remaining bytes after a short read and
// retrying after a signal; other errors throw. nextBelow redraws from next until the remainder is
// unbiased.
std::uint64_t SecureRandom::next() {
    std::uint64_t value = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    std::size_t filled = 0;
    while (filled < sizeof value) {
        ssize_t n = ::getrandom(bytes + filled, sizeof value - filled, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "Unable to read the secure random source");
        }
        filled += static_cast<std::size_t>(n);
    }
    return value;
}

std::uint64_t SecureRandom::nextBelow(std::uint64_t bound) {
    // Values below the threshold would make the low residues more likely.
    const std::uint64_t threshold = (0 - bound) % bound;
    while (true) {
        std::uint64_t value = next();
        // For bound 10 the threshold is 2^64 mod 10 = 6: values 0 to 5 are redrawn, leaving a
        // count divisible by 10.
        if (value >= threshold) {
            return value % bound;
        }
    }
}

} // namespace kelpforge::platform
