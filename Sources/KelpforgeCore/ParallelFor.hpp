// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeCore/Cancellation.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <sched.h>

namespace kelpforge {

// The cores this process may run on, as nproc counts them: fewer than the machine has under
// taskset or a container's CPU set.
inline unsigned availableCores() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (::sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&cores));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// The worker count for `requested` workers: all cores when 0, never more than the items.
inline unsigned workerCount(unsigned requested, std::size_t items) {
    const unsigned cores = availableCores();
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

// Calls body(i) for every i below `count` on up to `workers` threads (all cores when 0), and
// commit(i) on the calling thread in index order, each once body(i) and every earlier commit are
// done, so what commit reports does not depend on timing. body(i) may wait for an earlier index
// to be done with waitFor(j), j < i (false when j failed and i should give up). Stops taking new
// indices once `cancel` asks or a body or commit throws; then it waits for the running bodies,
// commits the indices before the first failure and rethrows the error of the lowest index, or
// throws CancelledError. With one worker everything runs on the calling thread, index by index.
template <typename Body, typename Commit>
void orderedParallelFor(std::size_t count, unsigned workers, const CancelToken& cancel, const Body& body,
                        const Commit& commit) {
    enum class State { pending, done, failed };
    std::mutex lock;
    std::condition_variable changed;
    std::vector<State> states(count, State::pending);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopping{false};
    std::size_t errorIndex = count;
    std::exception_ptr error;

    const auto record = [&](std::size_t index, std::exception_ptr failure) {
        const std::lock_guard guard(lock);
        states[index] = failure ? State::failed : State::done;
        if (failure) {
            stopping.store(true, std::memory_order_relaxed);
            if (index < errorIndex) {
                errorIndex = index;
                error = failure;
            }
        }
        changed.notify_all();
    };
    const auto run = [&](std::size_t index) {
        try {
            body(index, [&](std::size_t earlier) {
                std::unique_lock guard(lock);
                changed.wait(guard, [&] { return states[earlier] != State::pending; });
                return states[earlier] == State::done;
            });
            record(index, nullptr);
        } catch (...) {
            record(index, std::current_exception());
        }
    };

    const unsigned threads = workerCount(workers, count);
    if (threads <= 1) {
        for (std::size_t index = 0; index < count; ++index) {
            throwIfCancelled(cancel);
            body(index, [](std::size_t) { return true; });
            commit(index);
        }
        return;
    }

    std::size_t running = threads;
    {
        // Wakes the committing thread when a cancel leaves indices that no worker will take.
        const std::stop_callback wake(cancel, [&] {
            const std::lock_guard guard(lock);
            changed.notify_all();
        });
        std::vector<std::jthread> pool;
        pool.reserve(threads);
        for (unsigned t = 0; t < threads; ++t) {
            pool.emplace_back([&] {
                while (!stopping.load(std::memory_order_relaxed) && !cancel.stop_requested()) {
                    const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
                    if (index >= count) {
                        break;
                    }
                    run(index);
                }
                const std::lock_guard guard(lock);
                --running;
                changed.notify_all();
            });
        }
        try {
            for (std::size_t index = 0; index < count; ++index) {
                {
                    std::unique_lock guard(lock);
                    changed.wait(guard, [&] { return states[index] != State::pending || running == 0; });
                    if (states[index] != State::done || cancel.stop_requested()) {
                        break;
                    }
                }
                commit(index);
            }
        } catch (...) {
            const std::lock_guard guard(lock);
            stopping.store(true, std::memory_order_relaxed);
            throw;
        }
        // The pool ends here, before any error leaves: nothing writes once the caller cleans up.
    }
    if (error) {
        std::rethrow_exception(error);
    }
    throwIfCancelled(cancel);
}

// Maps items handed in one by one, while the caller is still finding them, to results on up to
// `workers` threads (all cores when 0); `finish` gives the results in the order the items came.
// With one worker, `add` runs the body at once on the calling thread and lets its error through,
// just as a plain loop would. Otherwise an error stays with its item, and `finish` rethrows the
// one of the earliest item that failed, so the outcome does not depend on timing either way.
template <typename Item, typename Result, typename Body> class FeedingPool {
public:
    FeedingPool(unsigned workers, const CancelToken& cancel, Body body)
        : cancel_(cancel), body_(std::move(body)), wake_(cancel, [this] {
              const std::lock_guard guard(lock_);
              changed_.notify_all();
          }) {
        const unsigned threads = workers == 0 ? availableCores() : workers;
        if (threads > 1) {
            pool_.reserve(threads);
            for (unsigned t = 0; t < threads; ++t) {
                pool_.emplace_back([this] { work(); });
            }
        }
    }

    FeedingPool(const FeedingPool&) = delete;
    FeedingPool& operator=(const FeedingPool&) = delete;

    // Nothing is left running, whatever ends the caller's loop: items not yet taken are dropped.
    ~FeedingPool() {
        failed_.store(true, std::memory_order_relaxed);
        stop();
    }

    void add(Item item) {
        if (pool_.empty()) {
            Result result = body_(item);
            slots_.push_back({std::move(item), std::move(result), nullptr});
            return;
        }
        waiting_.push_back(std::move(item));
        if (waiting_.size() == batch) {
            publish();
        }
    }

    // True once an item failed: what comes after it cannot change the outcome.
    bool failed() const { return failed_.load(std::memory_order_relaxed); }

    // Waits for every item, then rethrows the error of the earliest one that failed, or throws
    // CancelledError when a cancel left items undone; otherwise the results in order.
    std::vector<Result> finish() {
        publish();
        stop();
        std::vector<Result> results;
        results.reserve(slots_.size());
        for (Slot& slot : slots_) {
            if (slot.error) {
                std::rethrow_exception(slot.error);
            }
            if (!slot.result) {
                // Workers only leave items undone after a failure, met above, or a cancel.
                throwIfCancelled(cancel_);
                slot.result.emplace(body_(slot.item));
            }
            results.push_back(std::move(*slot.result));
        }
        return results;
    }

private:
    struct Slot {
        Item item;
        std::optional<Result> result;
        std::exception_ptr error;
    };

    // Items are handed over and taken in batches: one lock and at most one wake-up per batch,
    // where one per item made the threads queue on the lock for longer than an item takes.
    static constexpr std::size_t batch = 16;

    void publish() {
        if (waiting_.empty()) {
            return;
        }
        {
            const std::lock_guard guard(lock_);
            for (Item& item : waiting_) {
                slots_.push_back({std::move(item), std::nullopt, nullptr});
            }
        }
        waiting_.clear();
        changed_.notify_one();
    }

    void work() {
        std::vector<Slot*> taken;
        taken.reserve(batch);
        std::unique_lock guard(lock_);
        while (true) {
            changed_.wait(guard, [&] {
                return next_ < slots_.size() || closed_ || failed() || cancel_.stop_requested();
            });
            if (failed() || cancel_.stop_requested() || next_ == slots_.size()) {
                return;
            }
            // A deque keeps its elements in place as more are added.
            taken.clear();
            while (taken.size() < batch && next_ < slots_.size()) {
                taken.push_back(&slots_[next_++]);
            }
            if (next_ < slots_.size()) {
                changed_.notify_one();
            }
            guard.unlock();
            for (Slot* slot : taken) {
                if (failed() || cancel_.stop_requested()) {
                    break;
                }
                try {
                    slot->result.emplace(body_(slot->item));
                } catch (...) {
                    slot->error = std::current_exception();
                    failed_.store(true, std::memory_order_relaxed);
                }
            }
            guard.lock();
            if (failed()) {
                changed_.notify_all();
            }
        }
    }

    void stop() {
        {
            const std::lock_guard guard(lock_);
            closed_ = true;
        }
        changed_.notify_all();
        pool_.clear();
    }

    CancelToken cancel_;
    Body body_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Slot> slots_;
    std::size_t next_ = 0;
    // Added by the caller and not yet handed over; only the caller's thread touches them.
    std::vector<Item> waiting_;
    bool closed_ = false;
    std::atomic<bool> failed_{false};
    std::stop_callback<std::function<void()>> wake_;
    // Last, so the threads end before anything they use.
    std::vector<std::jthread> pool_;
};

} // namespace kelpforge
