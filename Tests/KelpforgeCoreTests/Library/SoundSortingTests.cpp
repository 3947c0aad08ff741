// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Library/SampleScanner.hpp"
#include "KelpforgeCore/Library/SoundClassifier.hpp"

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

// Scans small drum libraries on disk and checks what sorting by sound changes in the report. A
// library is written to a temporary folder, scanned through a scanner built here on the system's
// file manager, and scanned again with other options, so that the two reports can be compared
// field by field. The plain scan serves as the baseline: files it could not classify may move into
// a role's bucket, while what it sorted by name has to stay equal. Other tests swap in a model
// with a fixed verdict, vary the number of workers and pass a token that is already stopped.
SampleScanner makeScanner() {
    return SampleScanner(std::make_shared<HeaderProber>(), AudioCompatibilityEvaluator{},
                         platform::FileManager::system());
}

IgnoredItem unclassified(std::string path) {
    // The reason is part of the comparison, so this text must match the scanner's to the letter.
    return IgnoredItem{std::move(path), "Unclassified sample"};
}

std::vector<std::string> displayNames(const std::vector<SampleCandidate>& samples) {
    // The order of the bucket is kept, which lets ElementsAre check the place of a sample as well
    // as its presence.
    std::vector<std::string> names;
    for (const auto& sample : samples) {
        names.push_back(sample.displayName);
    }
    return names;
}

// The mixed drum library with a silent file too, which sounds like none of the roles.
Path makeMixedLibrary(const TemporaryFolder& folder) {
    const Path library = folder / "Kit";
    writeMixedDrumLibrary(library);
    writeDrumFixture(library / "quiet.wav", DrumFixture::silence);
    return library;
}

TEST(SoundSortingTests, OnlyUnclassifiedFilesMoveEachMarkedSoundAtItsPlaceInTheWalk) {
    TemporaryFolder folder;
    const Path library = makeMixedLibrary(folder);
    const SampleScanner scanner = makeScanner();
    // Both scans read the same unchanged folder and differ in `bySound` alone, so any difference
    // between the reports comes from the sound pass.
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
    EXPECT_EQ(sorted.buckets.snare, plain.buckets.snare);

    // The options name no classifier, so the built-in model's threshold is the floor for the
    // confidences checked below.
    const double threshold = SoundClassifier::builtIn().placementThreshold();
    for (ChannelRole role : allChannelRoles) {
        std::vector<SampleCandidate> named;
        for (const auto& sample : sorted.buckets.samples(role)) {
            // A sample sorted by sound carries a confidence, which may be dereferenced only on
            // this branch; the others are collected for the comparison with the plain scan.
            if (sample.sortedBySound()) {
                EXPECT_GE(*sample.soundConfidence, threshold);
                EXPECT_LE(*sample.soundConfidence, 1.0);
            } else {
                named.push_back(sample);
            }
        }
        // What the names sorted is untouched, marks included.
        EXPECT_EQ(named, plain.buckets.samples(role)) << storedName(role);
    }
    const auto bySound = sorted.soundSortedCountsByRole();
    EXPECT_EQ(bySound.at(ChannelRole::kick), 1);
    EXPECT_EQ(bySound.at(ChannelRole::closedHat), 1);
    // A role that got nothing by sound still has an entry with 0; at() would throw if it were left
    // out.
    EXPECT_EQ(bySound.at(ChannelRole::snare), 0);
    EXPECT_EQ(plain.unclassifiedCount(), 5);
    // Five files were unclassified and two found a bucket, 808Kick.wav and hit7.wav, which leaves
    // three.
    EXPECT_EQ(sorted.unclassifiedCount(), 3);
}

TEST(SoundSortingTests, ThePassLeavesUnreadableFilesAndOtherModesAlone) {
    TemporaryFolder folder;
    const Path library = makeMixedLibrary(folder);
    // A model that is sure every sound is percussion.
    std::string text = "kelpforge-sound-model 1\nfeatures";
    // The header is built from the current feature names, so the model text keeps matching when
    // features are added or renamed.
    for (std::string_view name : SoundFeatures::names()) {
        text += " " + std::string(name);
    }
    // One tree with a single leaf gives the same answer for any input. Its eight numbers follow
    // the order of the eight classes, so the 1 in sixth place is perc, well above the threshold of
    // 0.5.
    text += "\nclasses kick closedHat openHat snare clap perc cymbal other\nthreshold 0.5\n"
            "tree 1\nleaf 0 0 0 0 0 1 0 0\n";
    const SoundClassifier everythingPerc = SoundClassifier::parse(text);
    const SampleScanner scanner = makeScanner();

    // The options hold a pointer to the classifier, so it has to live until the scan returns.
    const ScanReport sorted =
        scanner.scan(library, GenerationMode::drums,
                     ScanOptions{.bySound = true, .soundWorkers = 2, .classifier = &everythingPerc});
    // The cymbal moves too this time, because this model calls it perc. BD 01 was sorted by its
    // name and does not show up here.
    EXPECT_THAT(displayNames(sorted.buckets.perc), ElementsAre("808Kick", "hit7", "wash"));
    for (const auto& sample : sorted.buckets.perc) {
        EXPECT_EQ(sample.soundConfidence, 1.0);
    }
    // Silence is never placed; the text file cannot be read; Crash/c1.wav is not heard.
    EXPECT_THAT(sorted.ignoredFiles, ElementsAre(unclassified("notes.txt"), unclassified("quiet.wav")));
    EXPECT_EQ(sorted.ignoredFolders, (std::vector<IgnoredItem>{{"Crash", "Ignored v1 folder"}}));

    const ScanReport loops = scanner.scan(library, GenerationMode::loops, ScanOptions{.bySound = true});
    const ScanReport plainLoops = scanner.scan(library, GenerationMode::loops);
    // Asking for the sound pass in loops mode is no error: the report says that it did not run,
    // and the results equal those of a plain scan.
    EXPECT_FALSE(loops.sortedBySound);
    EXPECT_EQ(loops.buckets, plainLoops.buckets);
    EXPECT_EQ(loops.ignoredFiles, plainLoops.ignoredFiles);
}

TEST(SoundSortingTests, VerdictsAndBucketsDoNotDependOnTheNumberOfWorkers) {
    TemporaryFolder folder;
    // Neither the folder nor the file names tell a role, so placement rests on sound alone. Three
    // variants of seven fixtures make 21 files, numbered 0 to 20.
    const Path library = folder / "Unnamed";
    int n = 0;
    for (int variant = 0; variant < 3; ++variant) {
        for (DrumFixture fixture :
             {DrumFixture::kick, DrumFixture::closedHat, DrumFixture::openHat, DrumFixture::snare,
              DrumFixture::clap, DrumFixture::perc, DrumFixture::cymbal}) {
            writeDrumFixture(library / ("sample " + std::to_string(n++) + ".wav"), fixture, variant);
        }
    }
    const SampleScanner scanner = makeScanner();
    const ScanReport one =
        scanner.scan(library, GenerationMode::drums, ScanOptions{.bySound = true, .soundWorkers = 1});
    // The run with one worker is the reference. A count of 0 is valid input as well and has to
    // give the same buckets in the same order.
    for (unsigned workers : {3u, 0u}) {
        const ScanReport many = scanner.scan(library, GenerationMode::drums,
                                             ScanOptions{.bySound = true, .soundWorkers = workers});
        EXPECT_EQ(many.buckets, one.buckets) << workers << " workers";
        EXPECT_EQ(many.ignoredFiles, one.ignoredFiles) << workers << " workers";
    }
    const auto counts = one.countsByRole();
    // Equal counts show that no file reached a bucket by its name, which would make the check
    // below meaningless.
    EXPECT_EQ(one.soundSortedCountsByRole(), counts);
    // Every drum kind was heard as itself at least for its plainest variant.
    for (ChannelRole role : {ChannelRole::kick, ChannelRole::closedHat, ChannelRole::openHat,
                             ChannelRole::snare, ChannelRole::clap, ChannelRole::perc}) {
        EXPECT_GE(counts.at(role), 1) << storedName(role);
    }
}

TEST(SoundSortingTests, AStoppedTokenStopsTheSortingScan) {
    TemporaryFolder folder;
    const Path library = makeMixedLibrary(folder);
    std::stop_source stop;
    // The stop is requested before the scan begins, so the outcome does not depend on timing.
    stop.request_stop();
    EXPECT_THROW(
        makeScanner().scan(library, GenerationMode::drums, ScanOptions{.bySound = true}, stop.get_token()),
        CancelledError);
}

} // namespace
} // namespace kelpforge::testing
