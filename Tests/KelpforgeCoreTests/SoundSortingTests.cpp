// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/ParallelFor.hpp"
#include "KelpforgeCore/SampleScanner.hpp"
#include "KelpforgeCore/SoundClassifier.hpp"

#include "DrumFixtures.hpp"
#include "Platform/FileManager.hpp"
#include "TestSupport.hpp"

#include <gmock/gmock.h>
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

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

// Compares drum scans with and without sorting by sound, then tests the parallel loops on their
// own. The sorting tests write drum fixtures into a temporary folder, scan it, and check that
// names decide first and that sound places only files the names left over. The loop tests use
// counters and index lists to check order, which error wins, and what a stop request cuts off.
// Both halves repeat their work with several worker counts and expect the same result each time.
SampleScanner makeScanner() {
    return SampleScanner(std::make_shared<AVAudioFileInspector>(), AudioCompatibilityEvaluator{},
                         platform::FileManager::defaultManager());
}

// The path is relative to the scanned library, and the reason has to match the scanner's text
// exactly, since whole items are compared.
IgnoredItem unclassified(std::string path) {
    return IgnoredItem{std::move(path), "Unclassified sample"};
}

// Keeps the order of the bucket, so a test that uses ElementsAre on the result checks the order as
// well as the names.
std::vector<std::string> displayNames(const std::vector<SampleCandidate>& samples) {
    std::vector<std::string> names;
    for (const auto& sample : samples) {
        names.push_back(sample.displayName);
    }
    return names;
}

// Named files that sound like something else, unnamed ones of several kinds, a text file and
// a folder the drum template has no channel for.
Path makeMixedLibrary(const TemporaryFolder& folder) {
    const Path library = folder / "Kit";
    // This file and the next carry a name that contradicts their sound. If sound ever overruled a
    // name, they would change buckets.
    writeDrumFixture(library / "Kicks" / "BD 01.wav", DrumFixture::snare);
    writeDrumFixture(library / "Snare 1.wav", DrumFixture::kick);
    // Despite its name, the plain scan leaves this file unclassified, so it is sound that has to
    // place it.
    writeDrumFixture(library / "808Kick.wav", DrumFixture::kick);
    writeDrumFixture(library / "hit7.wav", DrumFixture::closedHat);
    writeDrumFixture(library / "wash.wav", DrumFixture::cymbal);
    writeDrumFixture(library / "quiet.wav", DrumFixture::silence);
    // Sounds like a kick but lies in a folder that is ignored as a whole, so it must not turn up
    // in the kick bucket.
    writeDrumFixture(library / "Crash" / "c1.wav", DrumFixture::kick);
    writeBytes(library / "notes.txt", "not audio");
    return library;
}

TEST(SoundSortingTests, OnlyUnclassifiedFilesMoveEachMarkedSoundAtItsPlaceInTheWalk) {
    TemporaryFolder folder;
    const Path library = makeMixedLibrary(folder);
    const SampleScanner scanner = makeScanner();
    // The plain scan is the baseline: everything the sorted scan does not move is compared with
    // it.
    const ScanReport plain = scanner.scan(library, GenerationMode::drums);
    const ScanReport sorted = scanner.scan(library, GenerationMode::drums, ScanOptions{.bySound = true});

    EXPECT_FALSE(plain.sortedBySound);
    EXPECT_TRUE(sorted.sortedBySound);
    EXPECT_THAT(plain.ignoredFiles,
                ElementsAre(unclassified("808Kick.wav"), unclassified("hit7.wav"), unclassified("notes.txt"),
                            unclassified("quiet.wav"), unclassified("wash.wav")));
    // The cymbal, the silent file and the text file stay where they were.
    EXPECT_THAT(sorted.ignoredFiles,
                ElementsAre(unclassified("notes.txt"), unclassified("quiet.wav"), unclassified("wash.wav")));
    EXPECT_EQ(sorted.ignoredFolders, plain.ignoredFolders);

    // Walk order: 808Kick.wav comes before Kicks/BD 01.wav.
    EXPECT_THAT(displayNames(sorted.buckets.kick), ElementsAre("808Kick", "BD 01"));
    EXPECT_THAT(displayNames(sorted.buckets.closedHat), ElementsAre("hit7"));
    // "Snare 1.wav" holds a kick sound and "BD 01.wav" a snare sound, so an unchanged snare bucket
    // shows that neither was judged by ear.
    EXPECT_EQ(sorted.buckets.snare, plain.buckets.snare);

    const double threshold = SoundClassifier::builtIn().placementThreshold();
    // Taking the samples placed by sound out of each bucket has to leave exactly the plain bucket,
    // in the same order. The confidence is read only for those samples, because it is optional.
    for (ChannelRole role : allChannelRoles) {
        std::vector<SampleCandidate> named;
        for (const auto& sample : sorted.buckets.samples(role)) {
            if (sample.sortedBySound()) {
                EXPECT_GE(*sample.soundConfidence, threshold);
                EXPECT_LE(*sample.soundConfidence, 1.0);
            } else {
                named.push_back(sample);
            }
        }
        // What the names sorted is untouched, marks included.
        EXPECT_EQ(named, plain.buckets.samples(role)) << rawValue(role);
    }
    const auto bySound = sorted.soundSortedCountsByRole();
    // The kick bucket holds two samples, but only 808Kick came in by sound. Snare is expected as
    // an explicit 0, not as a missing entry.
    EXPECT_EQ(bySound.at(ChannelRole::kick), 1);
    EXPECT_EQ(bySound.at(ChannelRole::closedHat), 1);
    EXPECT_EQ(bySound.at(ChannelRole::snare), 0);
    // Five files were left over by name; two of them, 808Kick.wav and hit7.wav, found a channel,
    // which leaves three.
    EXPECT_EQ(plain.unclassifiedCount(), 5);
    EXPECT_EQ(sorted.unclassifiedCount(), 3);
}

TEST(SoundSortingTests, ThePassLeavesUnreadableFilesAndOtherModesAlone) {
    TemporaryFolder folder;
    const Path library = makeMixedLibrary(folder);
    // A model that is sure every sound is percussion.
    std::string text = "kelpforge-sound-model 1\nfeatures";
    for (std::string_view name : SoundFeatures::names()) {
        text += " " + std::string(name);
    }
    // One tree with a single leaf has nothing to split on, so it gives perc a probability of 1 for
    // any features.
    text += "\nclasses kick closedHat openHat snare clap perc cymbal other\nthreshold 0.5\n"
            "tree 1\nleaf 0 0 0 0 0 1 0 0\n";
    // The scan options hold only a pointer to this model, so it has to outlive the scan below.
    const SoundClassifier everythingPerc = SoundClassifier::parse(text);
    const SampleScanner scanner = makeScanner();

    const ScanReport sorted =
        scanner.scan(library, GenerationMode::drums,
                     ScanOptions{.bySound = true, .soundWorkers = 2, .classifier = &everythingPerc});
    // wash.wav is a cymbal, which the built-in model leaves unplaced. Finding it here shows that
    // the scan used the model it was given.
    EXPECT_THAT(displayNames(sorted.buckets.perc), ElementsAre("808Kick", "hit7", "wash"));
    for (const auto& sample : sorted.buckets.perc) {
        EXPECT_EQ(sample.soundConfidence, 1.0);
    }
    // Silence is never placed; the text file cannot be read; Crash/c1.wav is not heard.
    EXPECT_THAT(sorted.ignoredFiles, ElementsAre(unclassified("notes.txt"), unclassified("quiet.wav")));
    EXPECT_EQ(sorted.ignoredFolders, (std::vector<IgnoredItem>{{"Crash", "Ignored v1 folder"}}));

    // Loops mode ignores the request to sort by sound, so both reports have to agree and the flag
    // stays false.
    const ScanReport loops = scanner.scan(library, GenerationMode::loops, ScanOptions{.bySound = true});
    const ScanReport plainLoops = scanner.scan(library, GenerationMode::loops);
    EXPECT_FALSE(loops.sortedBySound);
    EXPECT_EQ(loops.buckets, plainLoops.buckets);
    EXPECT_EQ(loops.ignoredFiles, plainLoops.ignoredFiles);
}

TEST(SoundSortingTests, VerdictsAndBucketsDoNotDependOnTheNumberOfWorkers) {
    TemporaryFolder folder;
    const Path library = folder / "Unnamed";
    int n = 0;
    for (int variant = 0; variant < 3; ++variant) {
        for (DrumFixture fixture :
             {DrumFixture::kick, DrumFixture::closedHat, DrumFixture::openHat, DrumFixture::snare,
              DrumFixture::clap, DrumFixture::perc, DrumFixture::cymbal}) {
            // Three variants of seven kinds make 21 files, "sample 0.wav" to "sample 20.wav". The
            // names say nothing about the sound, so the names alone place none of them.
            writeDrumFixture(library / ("sample " + std::to_string(n++) + ".wav"), fixture, variant);
        }
    }
    const SampleScanner scanner = makeScanner();
    const ScanReport one =
        scanner.scan(library, GenerationMode::drums, ScanOptions{.bySound = true, .soundWorkers = 1});
    // 0 is a valid worker count too and has to do the whole job. Both counts are compared with the
    // run on one worker.
    for (unsigned workers : {3u, 0u}) {
        const ScanReport many = scanner.scan(library, GenerationMode::drums,
                                             ScanOptions{.bySound = true, .soundWorkers = workers});
        EXPECT_EQ(many.buckets, one.buckets) << workers << " workers";
        EXPECT_EQ(many.ignoredFiles, one.ignoredFiles) << workers << " workers";
    }
    const auto counts = one.countsByRole();
    // Equal counts mean that every placed sample was placed by sound.
    EXPECT_EQ(one.soundSortedCountsByRole(), counts);
    // Every drum kind was heard as itself at least for its plainest variant.
    for (ChannelRole role : {ChannelRole::kick, ChannelRole::closedHat, ChannelRole::openHat,
                             ChannelRole::snare, ChannelRole::clap, ChannelRole::perc}) {
        EXPECT_GE(counts.at(role), 1) << rawValue(role);
    }
}

TEST(SoundSortingTests, AStoppedTokenStopsTheSortingScan) {
    TemporaryFolder folder;
    const Path library = makeMixedLibrary(folder);
    std::stop_source stop;
    // The stop is requested before the scan starts, so the outcome does not depend on timing: the
    // scan has to throw and may not return a partial report.
    stop.request_stop();
    EXPECT_THROW(
        makeScanner().scan(library, GenerationMode::drums, ScanOptions{.bySound = true}, stop.get_token()),
        CancelledError);
}

// MARK: The worker pool

TEST(ParallelForTests, EveryIndexRunsOnceIntoItsOwnSlot) {
    for (unsigned workers : {1u, 4u, 0u}) {
        std::vector<int> runs(1000, 0);
        // Adds instead of assigning, so a repeated index shows: index 10 should leave 10 % 7 + 1 =
        // 4, would leave 8 if run twice and 0 if skipped. Each call touches only its own element,
        // so no lock is needed.
        parallelFor(runs.size(), workers, {}, [&](std::size_t i) { runs[i] += static_cast<int>(i % 7) + 1; });
        for (std::size_t i = 0; i < runs.size(); ++i) {
            ASSERT_EQ(runs[i], static_cast<int>(i % 7) + 1) << i << " with " << workers << " workers";
        }
    }
    // With no items the call has to return without running the body.
    EXPECT_NO_THROW(parallelFor(0, 0, {}, [](std::size_t) { throw std::logic_error("never called"); }));
}

TEST(ParallelForTests, TheLowestFailingIndexIsRethrownAfterEveryThreadEnded) {
    std::atomic<int> running{0};
    try {
        parallelFor(200, 4, {}, [&](std::size_t i) {
            ++running;
            // With four threads either of the two may fail first. The lower index has to win, so
            // that the caller sees the same error on every run.
            if (i == 37 || i == 120) {
                // The throw skips the decrement at the end, so the count has to be taken back here
                // first.
                --running;
                throw std::runtime_error("item " + std::to_string(i));
            }
            --running;
        });
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "item 37");
    }
    // A thread still at work after the call could leave this above 0, and it would be using a
    // local variable by reference.
    EXPECT_EQ(running.load(), 0);
}

TEST(ParallelForTests, AStopRequestEndsTheWorkWithCancelledError) {
    std::stop_source stop;
    // The body runs on several threads and std::set is not safe for concurrent inserts.
    std::mutex lock;
    std::set<std::size_t> done;
    // The stop comes from inside item 10 while other workers may be busy, so the exact number of
    // finished items varies. The bound of 100 out of 10000 leaves room for that and still fails if
    // the work runs on.
    EXPECT_THROW(parallelFor(10000, 4, stop.get_token(),
                             [&](std::size_t i) {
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
        // Sized once and never grown, because atomics can be neither copied nor moved.
        std::vector<std::atomic<bool>> finished(300);
        std::vector<std::size_t> committed;
        const auto caller = std::this_thread::get_id();
        // The first callback does the work and may run on any worker; the second commits and runs
        // on the calling thread alone, so `committed` needs no lock.
        orderedParallelFor(
            finished.size(), workers, {},
            [&](std::size_t i, const auto& waitFor) {
                // Every third item depends on the one before it, as two recipes of one bank do.
                if (i % 3 == 2) {
                    // Item 2 waits for 1, item 5 for 4, and so on. The item waited for never waits
                    // itself, so the waits cannot form a chain. A true result promises that the
                    // earlier item has finished, which the next line checks.
                    ASSERT_TRUE(waitFor(i - 1));
                    ASSERT_TRUE(finished[i - 1].load());
                }
                finished[i].store(true);
            },
            [&](std::size_t i) {
                ASSERT_EQ(std::this_thread::get_id(), caller);
                ASSERT_TRUE(finished[i].load());
                committed.push_back(i);
            });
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
                    // Decided before the decrement, so that the counter is balanced whether the
                    // item throws or not.
                    const bool fails = i == 37 || i == 120;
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
        // Items 0 to 36 make 37 commits. Later items may well have finished their work, but none
        // of them may be committed past the failure.
        ASSERT_EQ(committed.size(), 37u);
        EXPECT_EQ(committed.back(), 36u);
    }
}

TEST(ParallelForTests, OrderedWorkStopsPromptlyOnAStopRequestFromACommit) {
    for (unsigned workers : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        std::stop_source stop;
        std::atomic<std::size_t> started{0};
        // A plain counter is enough, since commits run on the calling thread; `started` is raised
        // by the workers and has to be atomic.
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
                             // Item 5 is the last one that returns without waiting, so the stop
                             // has to come from its commit; otherwise the later items would spin
                             // forever.
                             if (i == 5) {
                                 stop.request_stop();
                             }
                         }),
                     CancelledError);
        // Commits 0 to 5 make six, and the stop requested inside the last one allows no further
        // commit. On top of these six items each worker may hold one more, so at most 7 start with
        // one worker and 10 with four.
        EXPECT_EQ(commits, 6u);
        // Workers finish the item in hand and take no more.
        EXPECT_LE(started.load(), 6u + workers);
    }
}

} // namespace
} // namespace kelpforge::testing
