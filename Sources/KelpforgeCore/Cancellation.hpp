// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <exception>
#include <stop_token>

namespace kelpforge {

// A request to stop long work. Scans, exports and metadata updates check it between files
// (conversions also between blocks) and then throw `CancelledError`, leaving on disk what a
// failure at the same point would leave.
using CancelToken = std::stop_token;

// Thrown by work that stopped because its token asked it to.
class CancelledError final : public std::exception {
public:
    const char* what() const noexcept override { return "Cancelled."; }
};

inline void throwIfCancelled(const CancelToken& cancel) {
    if (cancel.stop_requested()) {
        throw CancelledError();
    }
}

} // namespace kelpforge
