// SPDX-License-Identifier: GPL-3.0-or-later
// The player end to end: a PulseAudio server of the test's own with a null sink, the real player,
// and what the sink's monitor records.

#include "KelpforgeApp/Audition/AuditionPlayer.hpp"
#include "PulseAudioServer.hpp"
#include "TestSupport.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/stat.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelpforge::testing {
namespace {

// parec on the null sink's monitor: 44100 Hz 16-bit mono, as the player sends it.
class Recording {
public:
    explicit Recording(const PulseAudioServer& server) : server_(server) {}

    // Starts recording and waits until the server has the stream, so nothing played after is missed.
    bool start() {
        endWithParent(recorder_);
        recorder_.setStandardOutputFile(qs(file_));
        recorder_.setStandardErrorFile(qs(folder_ / "parec.log"));
        recorder_.start(QStringLiteral("parec"),
                        {QStringLiteral("--device=") + sinkName + QStringLiteral(".monitor"),
                         QStringLiteral("--format=s16le"), QStringLiteral("--rate=44100"),
                         QStringLiteral("--channels=1"), QStringLiteral("--raw"),
                         QStringLiteral("--latency-msec=10")});
        if (!recorder_.waitForStarted(5000)) {
            return false;
        }
        return QTest::qWaitFor(
            [this] {
                const auto outputs = server_.pactl(
                    {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")});
                return outputs && !outputs->trimmed().isEmpty();
            },
            10000);
    }

    // Stops parec by its pid and returns what it recorded, scaled to -1...1.
    std::vector<double> stop() {
        // What the server still holds reaches parec within its 10 ms latency.
        QTest::qWait(300);
        recorder_.terminate();
        if (!recorder_.waitForFinished(5000)) {
            recorder_.kill();
            recorder_.waitForFinished(5000);
        }
        const auto bytes = readBytes(file_);
        std::vector<double> samples;
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
            samples.push_back(static_cast<std::int16_t>(bytes[i] | bytes[i + 1] << 8) / 32768.0);
        }
        return samples;
    }

    ~Recording() {
        if (recorder_.state() != QProcess::NotRunning) {
            recorder_.kill();
            recorder_.waitForFinished(5000);
        }
    }

private:
    const PulseAudioServer& server_;
    TemporaryFolder folder_;
    Path file_ = folder_ / "monitor.raw";
    QProcess recorder_;
};

constexpr std::size_t windowFrames = 882; // 20 ms

// A stretch of the recording holding one tone.
struct Tone {
    double frequency = 0; // the expected frequency it was matched to
    double seconds = 0;   // sounding time, gaps from late delivery left out
    double rms = 0;       // over its inner windows
};

// The tones of a recording in order: loud 20 ms windows grouped by which of `frequencies` their
// zero-crossing rate matches (within 8%); a stretch shorter than three windows is a transition.
std::vector<Tone> tonesIn(const std::vector<double>& samples, const std::vector<double>& frequencies) {
    struct Window {
        std::optional<std::size_t> tone;
        double meanSquare = 0;
    };
    std::vector<Window> windows;
    for (std::size_t start = 0; start + windowFrames <= samples.size(); start += windowFrames) {
        double sum = 0;
        int crossings = 0;
        for (std::size_t i = start; i < start + windowFrames; ++i) {
            sum += samples[i] * samples[i];
            if (i > start && (samples[i - 1] < 0) != (samples[i] < 0)) {
                ++crossings;
            }
        }
        Window window;
        window.meanSquare = sum / windowFrames;
        const double frequency = crossings / 2.0 / (static_cast<double>(windowFrames) / 44100.0);
        if (std::sqrt(window.meanSquare) > 0.02) {
            for (std::size_t f = 0; f < frequencies.size(); ++f) {
                if (std::fabs(frequency - frequencies[f]) < 0.08 * frequencies[f]) {
                    window.tone = f;
                }
            }
        }
        windows.push_back(window);
    }

    std::vector<Tone> tones;
    std::size_t i = 0;
    while (i < windows.size()) {
        if (!windows[i].tone) {
            ++i;
            continue;
        }
        // A run of one tone, bridging silent gaps of up to 200 ms where delivery fell behind.
        const std::size_t tone = *windows[i].tone;
        std::vector<double> meanSquares;
        std::size_t end = i;
        std::size_t silent = 0;
        for (std::size_t j = i; j < windows.size() && silent <= 10; ++j) {
            if (windows[j].tone == tone) {
                meanSquares.push_back(windows[j].meanSquare);
                end = j + 1;
                silent = 0;
            } else if (windows[j].tone) {
                break;
            } else {
                ++silent;
            }
        }
        i = end;
        if (meanSquares.size() < 3) {
            continue;
        }
        double inner = 0;
        for (std::size_t k = 1; k + 1 < meanSquares.size(); ++k) {
            inner += meanSquares[k];
        }
        tones.push_back(Tone{frequencies[tone],
                             static_cast<double>(meanSquares.size()) * windowFrames / 44100.0,
                             std::sqrt(inner / static_cast<double>(meanSquares.size() - 2))});
    }
    return tones;
}

class AuditionPlayerTests : public SoundServerTest {
protected:
    void SetUp() override {
        SoundServerTest::SetUp();
        if (cannotRun()) {
            return;
        }
        ASSERT_TRUE(player_.checkOutput()) << "the player finds no output on the test's server";
    }

    // A WAV of one tone at 48 kHz, so playback goes through the conversion's resampling.
    SampleCandidate tone(const std::string& name, double frequency, double seconds) {
        const Path file = folder_ / (name + ".wav");
        writeAudioFile(file, AudioFixture{SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1,
                                       static_cast<std::int64_t>(seconds * 48000), frequency, 0.5});
        return makeCandidate(file, ChannelRole::kick,
                             SampleCompatibility::requiresConversion("sample rate 48000 Hz"),
                             {"wav", 48000, 1, 16, true});
    }

    // Records while `play` runs and until the player is done again.
    std::vector<double> record(const std::function<void()>& play) {
        Recording recording(server());
        EXPECT_TRUE(recording.start()) << "parec did not start";
        play();
        EXPECT_TRUE(QTest::qWaitFor([this] { return !player_.isActive(); }, 20000)) << "still playing";
        return recording.stop();
    }

    // Waits until the output has played that much of the sample; the null sink can take a
    // second or two to start.
    bool heardFor(int ms) {
        return QTest::qWaitFor([this, ms] { return player_.playedUSecs() >= qint64{ms} * 1000; }, 10000);
    }

    TemporaryFolder folder_;
    AuditionPlayer player_;
};


TEST_F(AuditionPlayerTests, PlaysAToneAtItsLevelTimesTheVolumeForItsWholeLength) {
    struct Case {
        double seconds;
        double volume;
    };
    // 0.1 s is less than the output buffers before it starts to play.
    for (const Case& play : {Case{0.8, 1.0}, Case{0.8, 0.5}, Case{0.1, 1.0}}) {
        SCOPED_TRACE(std::to_string(play.seconds) + " s at volume " + std::to_string(play.volume));
        const double volume = play.volume;
        const SampleCandidate a440 = tone("a440", 440, play.seconds);
        player_.setVolume(volume);
        QSignalSpy changes(&player_, &AuditionPlayer::playbackChanged);
        const auto samples = record([&] { player_.play(a440); });

        const auto tones = tonesIn(samples, {440});
        ASSERT_EQ(tones.size(), 1u);
        EXPECT_NEAR(tones[0].seconds, play.seconds, 0.045);
        // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2).
        EXPECT_NEAR(tones[0].rms, volume * 0.5 / std::sqrt(2.0), 0.03 * volume);
        EXPECT_GE(changes.count(), 2); // started, then stopped
        EXPECT_FALSE(player_.isSounding());
    }
}

TEST_F(AuditionPlayerTests, ASequencePlaysInOrderAndPassesOverASampleThatCannotBeRead) {
    // Unreadable first, while nothing plays yet, and again while another plays (decoded ahead).
    const std::vector<SampleCandidate> bank{tone("missing", 550, 0.3), tone("a", 440, 0.3),
                                            tone("missing2", 550, 0.3), tone("b", 660, 0.3),
                                            tone("c", 880, 0.3)};
    std::filesystem::remove(bank[0].source);
    std::filesystem::remove(bank[2].source);
    QSignalSpy failures(&player_, &AuditionPlayer::playbackFailed);
    std::vector<std::size_t> positions;
    QObject::connect(&player_, &AuditionPlayer::playbackChanged, [&] {
        if (player_.currentIndex() && (positions.empty() || positions.back() != *player_.currentIndex())) {
            positions.push_back(*player_.currentIndex());
        }
    });

    const auto samples = record([&] { player_.playSequence(bank); });

    const auto tones = tonesIn(samples, {440, 550, 660, 880});
    ASSERT_EQ(tones.size(), 3u);
    EXPECT_EQ(tones[0].frequency, 440);
    EXPECT_EQ(tones[1].frequency, 660);
    EXPECT_EQ(tones[2].frequency, 880);
    for (const Tone& played : tones) {
        EXPECT_NEAR(played.seconds, 0.3, 0.045) << played.frequency;
    }
    ASSERT_EQ(failures.count(), 2);
    EXPECT_TRUE(
        failures[0][0].toString().startsWith(QStringLiteral("Unable to open source audio file missing.wav.")))
        << failures[0][0].toString().toStdString();
    EXPECT_EQ(positions, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

TEST_F(AuditionPlayerTests, ANewPlayStopsThePreviousOne) {
    const SampleCandidate longTone = tone("long", 440, 3.0);
    const SampleCandidate shortTone = tone("short", 880, 0.4);

    const auto samples = record([&] {
        player_.play(longTone);
        ASSERT_TRUE(heardFor(300));
        player_.play(shortTone);
    });

    const auto tones = tonesIn(samples, {440, 880});
    ASSERT_EQ(tones.size(), 2u);
    EXPECT_EQ(tones[0].frequency, 440);
    EXPECT_LT(tones[0].seconds, 2.0); // cut off, not played out
    EXPECT_EQ(tones[1].frequency, 880);
    EXPECT_NEAR(tones[1].seconds, 0.4, 0.045);
}

TEST_F(AuditionPlayerTests, StopSilencesAtOnceAndVolumeChangesWhatPlays) {
    const SampleCandidate longTone = tone("long", 440, 3.0);
    const auto samples = record([&] {
        player_.setVolume(1.0);
        player_.play(longTone);
        ASSERT_TRUE(heardFor(400));
        player_.setVolume(0.25);
        ASSERT_TRUE(heardFor(800));
        player_.stop();
        EXPECT_FALSE(player_.isActive());
        EXPECT_EQ(player_.current(), nullptr);
    });

    // Loud windows only, then the same tone a quarter as loud, and nothing after the stop.
    std::vector<double> levels;
    for (std::size_t start = 0; start + windowFrames <= samples.size(); start += windowFrames) {
        double sum = 0;
        for (std::size_t i = start; i < start + windowFrames; ++i) {
            sum += samples[i] * samples[i];
        }
        if (const double rms = std::sqrt(sum / windowFrames); rms > 0.02) {
            levels.push_back(rms);
        }
    }
    ASSERT_GE(levels.size(), 20u);
    const double full = 0.5 / std::sqrt(2.0);
    EXPECT_NEAR(levels[3], full, 0.03);
    EXPECT_NEAR(levels[levels.size() - 4], full / 4, 0.01);
    double sounding = static_cast<double>(levels.size()) * windowFrames / 44100.0;
    // The 0.8 s heard before the stop, not the three seconds of the sample.
    EXPECT_LT(sounding, 1.0);
}

} // namespace
} // namespace kelpforge::testing
