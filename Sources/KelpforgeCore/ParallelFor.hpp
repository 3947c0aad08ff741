// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeCore/Cancellation.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace kelpforge {

// The worker count for `requested` workers: all cores when 0, never more than the items.
inline unsigned workerCount(unsigned requested, std::size_t items) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned wanted = requested == 0 ? cores : requested;
    return static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(wanted, items)));
}

// Calls body(i) for every i below `count` on up to `workers` threads (all cores when 0). Each
// index is handled exactly once and by one thread, so results written to slot i do not depend
// on timing. Stops taking new indices once `cancel` asks and then throws CancelledError; when
// bodies throw, the error of the lowest index is rethrown after all threads have ended.
template <typename Body>
void parallelFor(std::size_t count, unsigned workers, const CancelToken& cancel, const Body& body) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex errorLock;
    std::size_t errorIndex = count;
    std::exception_ptr error;

    auto work = [&] {
        while (!failed.load(std::memory_order_relaxed) && !cancel.stop_requested()) {
            const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
            if (index >= count) {
                return;
            }
            try {
                body(index);
            } catch (...) {
                const std::lock_guard lock(errorLock);
                if (index < errorIndex) {
                    errorIndex = index;
                    error = std::current_exception();
                }
                failed.store(true, std::memory_order_relaxed);
            }
        }
    };

    const unsigned threads = workerCount(workers, count);
    if (threads <= 1) {
        work();
    } else {
        std::vector<std::jthread> pool;
        pool.reserve(threads - 1);
        for (unsigned t = 1; t < threads; ++t) {
            pool.emplace_back(work);
        }
        work();
    }
    if (error) {
        std::rethrow_exception(error);
    }
    throwIfCancelled(cancel);
}

} // namespace kelpforge
