// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/ParallelFor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace kelpforge::testing {
namespace {

// Checks the two ways of spreading indexed work over threads. parallelFor runs a body once per
// index, and orderedParallelFor adds a commit step that runs on the calling thread in index order.
// For both, the tests cover normal runs, failures, where the lowest failing index decides the
// error, and stop requests, which end in CancelledError. Plain variables are read after the call
// without a lock, which relies on the worker threads having ended by the time it returns or
// throws.
TEST(ParallelForTests, EveryIndexRunsOnceIntoItsOwnSlot) {
    for (unsigned workers : {1u, 4u, 0u}) {
        // Plain integers need no lock, as each index writes its own element. The added value is at
        // least 1, so a skipped slot stays 0 and a repeated one doubles: index 9 must hold 3, not
        // 0 or 6.
        std::vector<int> runs(1000, 0);
        parallelFor(runs.size(), workers, {}, [&](std::size_t i) { runs[i] += static_cast<int>(i % 7) + 1; });
        for (std::size_t i = 0; i < runs.size(); ++i) {
            ASSERT_EQ(runs[i], static_cast<int>(i % 7) + 1) << i << " with " << workers << " workers";
        }
    }
    // With no items the body is not called, even when the worker count is 0 too; a call would
    // throw and fail the check.
    EXPECT_NO_THROW(parallelFor(0, 0, {}, [](std::size_t) { throw std::logic_error("never called"); }));
}

TEST(ParallelForTests, TheLowestFailingIndexIsRethrownAfterEveryThreadEnded) {
    std::atomic<int> running{0};
    try {
        parallelFor(200, 4, {}, [&](std::size_t i) {
            ++running;
            if (i == 37 || i == 120) {
                // The counter has to drop before the throw leaves the body; otherwise it would end
                // above 0 with all threads finished.
                --running;
                throw std::runtime_error("item " + std::to_string(i));
            }
            --running;
        });
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        // Items 37 and 120 may fail on different threads in any order, yet the caller must see the
        // error of the lower index.
        EXPECT_STREQ(error.what(), "item 37");
    }
    EXPECT_EQ(running.load(), 0);
}

TEST(ParallelForTests, AStopRequestEndsTheWorkWithCancelledError) {
    std::stop_source stop;
    std::mutex lock;
    std::set<std::size_t> done;
    EXPECT_THROW(parallelFor(10000, 4, stop.get_token(),
                             [&](std::size_t i) {
                                 // Four workers insert into one set, so the insertions are
                                 // serialised.
                                 const std::lock_guard guard(lock);
                                 done.insert(i);
                                 if (i == 10) {
                                     stop.request_stop();
                                 }
                             }),
                 CancelledError);
    // Workers finish the item in hand and take no more.
    EXPECT_LT(done.size(), 100u);
}

TEST(ParallelForTests, OrderedWorkCommitsOnTheCallingThreadInIndexOrder) {
    for (unsigned workers : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        // The flags are created at their final size, since atomics cannot be moved by a growing
        // vector. They are written by workers and read by the commit step.
        std::vector<std::atomic<bool>> finished(300);
        std::vector<std::size_t> committed;
        const auto caller = std::this_thread::get_id();
        orderedParallelFor(
            finished.size(), workers, {},
            [&](std::size_t i, const auto& waitFor) {
                // Every third item depends on the one before it, as two recipes of one bank do.
                if (i % 3 == 2) {
                    // Item 5, for example, waits for item 4. With a single worker the earlier item
                    // must already be done, or the wait would have no end.
                    ASSERT_TRUE(waitFor(i - 1));
                    ASSERT_TRUE(finished[i - 1].load());
                }
                finished[i].store(true);
            },
            [&](std::size_t i) {
                ASSERT_EQ(std::this_thread::get_id(), caller);
                // A commit must come after the work of its own index, not merely after that of
                // earlier ones.
                ASSERT_TRUE(finished[i].load());
                committed.push_back(i);
            });
        // A failed ASSERT inside the lambdas leaves just that lambda, so the number of commits is
        // checked here as well.
        ASSERT_EQ(committed.size(), finished.size());
        for (std::size_t i = 0; i < committed.size(); ++i) {
            ASSERT_EQ(committed[i], i);
        }
    }
}

TEST(ParallelForTests, OrderedWorkCommitsWhatCameBeforeTheLowestFailureThenRethrowsIt) {
    for (unsigned workers : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        std::vector<std::size_t> committed;
        std::atomic<int> running{0};
        try {
            orderedParallelFor(
                200, workers, {},
                [&](std::size_t i, const auto&) {
                    ++running;
                    const bool fails = i == 37 || i == 120;
                    // The decrement comes before the throw so that failing and succeeding items
                    // both leave the counter balanced.
                    --running;
                    if (fails) {
                        throw std::runtime_error("item " + std::to_string(i));
                    }
                },
                [&](std::size_t i) { committed.push_back(i); });
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "item 37");
        }
        EXPECT_EQ(running.load(), 0);
        // Items 0 to 36 make 37 commits. Later items may have finished their work, but nothing
        // from 37 on is committed.
        ASSERT_EQ(committed.size(), 37u);
        EXPECT_EQ(committed.back(), 36u);
    }
}

TEST(ParallelForTests, OrderedWorkStopsPromptlyOnAStopRequestFromACommit) {
    for (unsigned workers : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        std::stop_source stop;
        // Workers count their starts, so this is atomic; `commits` is a plain number because
        // commits run on the calling thread.
        std::atomic<std::size_t> started{0};
        std::size_t commits = 0;
        EXPECT_THROW(orderedParallelFor(
                         100000, workers, stop.get_token(),
                         [&](std::size_t i, const auto&) {
                             ++started;
                             // Later items last until the stop, so none finishes unasked.
                             while (i > 5 && !stop.stop_requested()) {
                                 std::this_thread::yield();
                             }
                         },
                         [&](std::size_t i) {
                             ++commits;
                             if (i == 5) {
                                 stop.request_stop();
                             }
                         }),
                     CancelledError);
        EXPECT_EQ(commits, 6u);
        // Workers finish the item in hand and take no more.
        EXPECT_LE(started.load(), 6u + workers);
    }
}

} // namespace
} // namespace kelpforge::testing
