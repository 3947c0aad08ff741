// SPDX-License-Identifier: GPL-3.0-or-later
// The player where no sound server answers. Its own executable: Qt looks for the server once per
// process.

#include "KelpforgeApp/Audition/AuditionPlayer.hpp"
#include "PulseAudioServer.hpp"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <string>

namespace kelpforge::testing {
namespace {

[[maybe_unused]] const auto* const noSoundServer = ::testing::AddGlobalTestEnvironment(new NoSoundServer);

TEST(AuditionNoOutputTests, EveryCallIsHarmlessAndTheMissingOutputIsReportedOnce) {
    TemporaryFolder folder;
    const Path file = folder / "tone.wav";
    writeAudioFile(file);
    const SampleCandidate sample = makeCandidate(file, ChannelRole::kick);

    AuditionPlayer player;
    QSignalSpy unavailable(&player, &AuditionPlayer::outputUnavailable);
    QSignalSpy changes(&player, &AuditionPlayer::playbackChanged);
    QSignalSpy failures(&player, &AuditionPlayer::playbackFailed);
    EXPECT_TRUE(player.outputMessage().isEmpty()); // nothing is said before anyone asks

    player.play(sample);
    // Known at once, before the event loop runs.
    EXPECT_EQ(player.outputMessage(), AuditionPlayer::noOutputText);
    ASSERT_EQ(unavailable.count(), 1);
    EXPECT_EQ(unavailable[0][0].toString(), AuditionPlayer::noOutputText);
    EXPECT_FALSE(player.isActive());

    player.playSequence({sample, sample, sample});
    player.setVolume(0.3);
    player.stop();
    player.play(makeCandidate(folder / "missing.wav", ChannelRole::kick));
    EXPECT_FALSE(player.checkOutput());
    QTest::qWait(100);

    EXPECT_EQ(unavailable.count(), 1);
    EXPECT_EQ(changes.count(), 0);
    EXPECT_EQ(failures.count(), 0); // nothing was even decoded
    EXPECT_FALSE(player.isActive());
    EXPECT_EQ(player.current(), nullptr);
    EXPECT_DOUBLE_EQ(player.volume(), 0.3);
}

} // namespace
} // namespace kelpforge::testing
