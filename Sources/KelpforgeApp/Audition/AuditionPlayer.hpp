// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeCore/Audio/PreparedAudio.hpp"
#include "KelpforgeCore/Models.hpp"

#include <QAudio>
#include <QAudioDevice>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QTimer>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <vector>

class QAudioSink;
class QBuffer;

namespace kelpforge {

// Plays samples as the device will receive them (`preparedAudio`: 44100 Hz, 16-bit, mono, at
// most the first 30 s) through Qt Multimedia's default output. Lives on the UI thread and never
// blocks it: decoding runs on the player's own threads, and every call returns at once.
//
// One thing plays at a time: `play` and `playSequence` stop what came before, and decoding that
// is no longer wanted is cancelled. With no audio output every call is harmless and does nothing;
// the player then publishes `outputMessage()` and says so once with `outputUnavailable`.
class AuditionPlayer final : public QObject {
    Q_OBJECT

public:
    // The preview level a new player starts at: below full scale, so a loud sample never startles.
    static constexpr double defaultVolume = 0.7;
    inline static const QString noOutputText =
        QStringLiteral("No audio output: samples cannot be heard on this computer.");

    explicit AuditionPlayer(QObject* parent = nullptr);
    // Stops playing, cancels decoding and waits for it.
    ~AuditionPlayer() override;

    // Stops what plays and plays the sample once decoded, shaped by `sound()`. `requester` (the
    // card that asked) is kept as `requester()` while it plays.
    void play(const SampleCandidate& sample, const QObject* requester = nullptr);
    // Stops what plays and plays the samples one after another (a bank's channels in order). A
    // sample that cannot be decoded is reported and skipped. Each is decoded while the one before
    // it plays.
    void playSequence(std::vector<SampleCandidate> samples, const QObject* requester = nullptr);
    // The same with a sound of its own instead of `sound()`: what an export already written holds.
    void playSequence(std::vector<SampleCandidate> samples, SampleSound sound,
                      const QObject* requester = nullptr);
    void stop();

    // Linear gain from 0 (silent) to 1 (the samples' own level); values outside are clamped. It
    // applies at once to what plays.
    double volume() const { return volume_; }
    // Emits `volumeChanged` when the level changes.
    void setVolume(double volume);

    // How samples decoded from now on are shaped: as the export shapes them.
    const SampleSound& sound() const { return sound_; }
    void setSound(SampleSound sound) { sound_ = std::move(sound); }

    // Looks for an output now (play does so itself); false, with `outputMessage()` set, when
    // there is none.
    bool checkOutput();
    // `noOutputText` once a look found no audio output; empty otherwise.
    const QString& outputMessage() const { return outputMessage_; }

    // From a play until its last sample ends or is stopped, decoding included.
    bool isActive() const { return !queue_.empty(); }
    // The current sample is decoded and handed to the output (which may take a moment to start).
    bool isSounding() const { return sink_ != nullptr; }
    // How much of the sounding sample the output has played so far, in microseconds; 0 while
    // nothing sounds. It starts late by the output's latency.
    qint64 playedUSecs() const;
    // The sample being played or decoded to play next; none when idle.
    const SampleCandidate* current() const;
    // Its position in the sequence (0 for a single play).
    std::optional<std::size_t> currentIndex() const;
    // Who asked for the current play; nullptr when idle or when nobody said.
    const QObject* requester() const { return isActive() ? requester_ : nullptr; }
    // How the current play is shaped; none when idle.
    std::optional<SampleSound> currentSound() const;

signals:
    // A play started or stopped, or moved on to the next sample of a sequence.
    void playbackChanged();
    // The first time a look finds no audio output (again only after output came back), with
    // `noOutputText`.
    void outputUnavailable(const QString& message);
    // A sample could not be decoded; the text is the conversion's message. `requester()` is still
    // the one who asked for it.
    void playbackFailed(const QString& message);
    // `setVolume` changed the level.
    void volumeChanged(double volume);

private:
    void start(std::vector<SampleCandidate> samples, SampleSound sound, const QObject* requester);
    void decode(std::size_t index);
    void decoded(std::uint64_t session, std::size_t index, PreparedAudio audio);
    void failed(std::uint64_t session, std::size_t index, const QString& message);
    void sound(std::size_t index);
    void finishCurrent();
    // The output stopped by itself: the play ends when the output is gone, else this sample does.
    void endOnError(QAudio::Error error);
    void releaseSink();
    void reportNoOutput();

    SampleSound sound_;
    double volume_ = defaultVolume;
    QString outputMessage_;
    QAudioDevice device_;

    // The samples of the current play, where it is, and what is decoded ahead of it.
    std::vector<SampleCandidate> queue_;
    SampleSound queueSound_;
    const QObject* requester_ = nullptr;
    std::size_t position_ = 0;
    std::map<std::size_t, PreparedAudio> ready_;
    // Bumped by every play and stop; results of an older session are dropped.
    std::uint64_t session_ = 0;
    std::stop_source stop_;

    QBuffer* buffer_ = nullptr;
    QAudioSink* sink_ = nullptr;
    // Length of what `sink_` plays, and the wait for the output to play out its buffer at the end.
    qint64 soundUSecs_ = 0;
    QTimer drain_;
    QElapsedTimer drainElapsed_;
    static constexpr int drainPollMs = 10;
    static constexpr qint64 drainLimitMs = 2000;

    // Last, so it is destroyed (and waited for) first.
    QThreadPool decoders_;
};

} // namespace kelpforge
