// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>

namespace kelpforge::platform {

// Uniform values from the kernel's cryptographically secure source (getrandom).
class SecureRandom {
public:
    static std::uint64_t next();

    // Uniform in [0, bound); bound must be at least 1. Rejection keeps it unbiased.
    static std::uint64_t nextBelow(std::uint64_t bound);
};

} // namespace kelpforge::platform
