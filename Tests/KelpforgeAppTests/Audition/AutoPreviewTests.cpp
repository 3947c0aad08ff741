// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeApp/Audition/AutoPreview.hpp"
#include "TestSupport.hpp"

#include <QCoreApplication>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelpforge::testing {
namespace {

// Runs AutoPreview on real time, with a callback that appends the display name of a played sample
// to a vector. Both cases shorten the delay to 40 ms, select samples made from bare names, then
// wait for a first play or let the delay run out. The vector is compared as a whole, so an extra,
// early or misordered play shows up as well as a missing one.
SampleCandidate named(const std::string& name) {
    return makeCandidate("/library/" + name + ".wav", ChannelRole::kick);
}

class AutoPreviewTests : public ::testing::Test {
protected:
    // Waits well past the delay, so whatever was going to play has played.
    void settle() { QTest::qWait(preview.delayMs() + 150); }

    std::vector<std::string> played;
    // Declared after played, so the vector its callback writes to is built before it and destroyed
    // after it.
    AutoPreview preview{[this](const SampleCandidate& sample) { played.push_back(sample.displayName); }};
};

TEST_F(AutoPreviewTests, IsOffUntilEnabledAndThenPlaysOnlyTheLastSelectionAfterTheDelay) {
    EXPECT_FALSE(preview.isEnabled());
    EXPECT_EQ(preview.delayMs(), AutoPreview::defaultDelayMs);
    preview.setDelayMs(40);
    preview.select(named("off"));
    EXPECT_FALSE(preview.isPending());
    settle();
    EXPECT_TRUE(played.empty());

    preview.setEnabled(true);
    preview.select(named("first"));
    preview.select(named("second"));
    preview.select(named("third"));
    EXPECT_TRUE(played.empty()); // never at once
    EXPECT_TRUE(preview.isPending());
    ASSERT_TRUE(QTest::qWaitFor([this] { return !played.empty(); }, 5000));
    settle();
    // Had the earlier selections kept timers of their own, "first" or "second" would be here too,
    // since settle waited another 190 ms.
    EXPECT_EQ(played, (std::vector<std::string>{"third"}));
    EXPECT_FALSE(preview.isPending());
}

TEST_F(AutoPreviewTests, CancellingOrTurningItOffDropsTheWaitingSelection) {
    preview.setDelayMs(40);
    preview.setEnabled(true);
    preview.select(named("cancelled"));
    preview.cancel();
    preview.select(named("switched off"));
    preview.setEnabled(false);
    settle();
    EXPECT_TRUE(played.empty());

    // Turning it on again must not revive what was dropped, or "cancelled" or "switched off" would
    // join "kept".
    preview.setEnabled(true);
    preview.select(named("kept"));
    ASSERT_TRUE(QTest::qWaitFor([this] { return !played.empty(); }, 5000));
    EXPECT_EQ(played, (std::vector<std::string>{"kept"}));
}

} // namespace
} // namespace kelpforge::testing
