// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeApp/Audition/AuditionPlayer.hpp"

#include "KelpforgeCore/Cancellation.hpp"

#include <QAudioFormat>
#include <QAudioSink>
#include <QBuffer>
#include <QByteArray>
#include <QCoreApplication>
#include <QMediaDevices>
#include <QMetaObject>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <utility>

namespace kelpforge {

namespace {

// A quarter of a second, more than the output's buffer holds.
constexpr qsizetype silencePaddingBytes = PreparedAudio::sampleRate / 4 * 2;

QAudioFormat deviceFormat() {
    QAudioFormat format;
    format.setSampleRate(PreparedAudio::sampleRate);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Int16);
    return format;
}

} // namespace

AuditionPlayer::AuditionPlayer(QObject* parent) : QObject(parent) {
    // One decode for the sample asked for and one ahead of it; a cancelled one ends at its next block.
    decoders_.setMaxThreadCount(2);
    drain_.setInterval(drainPollMs);
    connect(&drain_, &QTimer::timeout, this, [this] {
        // Idle comes once the last frames are handed to the output, which still holds a buffer
        // of them; processedUSecs is what it has played. The bound keeps a stalled clock from
        // holding the play for ever.
        if (!sink_ || sink_->processedUSecs() >= soundUSecs_ || drainElapsed_.elapsed() > drainLimitMs) {
            finishCurrent();
        }
    });
}

AuditionPlayer::~AuditionPlayer() {
    stop_.request_stop();
    decoders_.waitForDone();
    // Results the decoders posted are for this player only; a child's destructor that runs the
    // event loop (an output closing its stream) must not deliver them to a half-destroyed object.
    QCoreApplication::removePostedEvents(this);
    releaseSink();
}

const SampleCandidate* AuditionPlayer::current() const {
    return position_ < queue_.size() ? &queue_[position_] : nullptr;
}

qint64 AuditionPlayer::playedUSecs() const {
    return sink_ ? std::min(sink_->processedUSecs(), soundUSecs_) : 0;
}

std::optional<std::size_t> AuditionPlayer::currentIndex() const {
    if (position_ < queue_.size()) {
        return position_;
    }
    return std::nullopt;
}

void AuditionPlayer::setVolume(double volume) {
    const double clamped = std::isnan(volume) ? 0.0 : std::clamp(volume, 0.0, 1.0);
    if (clamped == volume_) {
        return;
    }
    volume_ = clamped;
    if (sink_) {
        sink_->setVolume(volume_);
    }
    emit volumeChanged(volume_);
}

std::optional<SampleSound> AuditionPlayer::currentSound() const {
    return isActive() ? std::optional(queueSound_) : std::nullopt;
}

bool AuditionPlayer::checkOutput() {
    device_ = QMediaDevices::defaultAudioOutput();
    if (device_.isNull()) {
        reportNoOutput();
        return false;
    }
    outputMessage_.clear();
    return true;
}

void AuditionPlayer::reportNoOutput() {
    if (outputMessage_.isEmpty()) {
        outputMessage_ = noOutputText;
        emit outputUnavailable(outputMessage_);
    }
}

void AuditionPlayer::play(const SampleCandidate& sample, const QObject* requester) {
    start({sample}, sound_, requester);
}

void AuditionPlayer::playSequence(std::vector<SampleCandidate> samples, const QObject* requester) {
    start(std::move(samples), sound_, requester);
}

void AuditionPlayer::playSequence(std::vector<SampleCandidate> samples, SampleSound sound,
                                  const QObject* requester) {
    start(std::move(samples), std::move(sound), requester);
}

void AuditionPlayer::stop() {
    const bool wasActive = isActive();
    ++session_;
    stop_.request_stop();
    stop_ = std::stop_source();
    releaseSink();
    queue_.clear();
    ready_.clear();
    requester_ = nullptr;
    position_ = 0;
    if (wasActive) {
        emit playbackChanged();
    }
}

void AuditionPlayer::start(std::vector<SampleCandidate> samples, SampleSound sound,
                           const QObject* requester) {
    stop();
    if (samples.empty() || !checkOutput()) {
        return;
    }
    queue_ = std::move(samples);
    queueSound_ = std::move(sound);
    requester_ = requester;
    decode(0);
    emit playbackChanged();
}

void AuditionPlayer::decode(std::size_t index) {
    decoders_.start([this, session = session_, index, sample = queue_[index], sound = queueSound_,
                     cancel = stop_.get_token()] {
        try {
            PreparedAudio audio = preparedAudio(sample, sound, cancel);
            QMetaObject::invokeMethod(
                this,
                [this, session, index, audio = std::move(audio)]() mutable {
                    decoded(session, index, std::move(audio));
                },
                Qt::QueuedConnection);
        } catch (const CancelledError&) {
            // Nobody waits for it any more.
        } catch (const std::exception& error) {
            QMetaObject::invokeMethod(
                this,
                [this, session, index, message = QString::fromUtf8(error.what())] {
                    failed(session, index, message);
                },
                Qt::QueuedConnection);
        }
    });
}

void AuditionPlayer::decoded(std::uint64_t session, std::size_t index, PreparedAudio audio) {
    if (session != session_) {
        return;
    }
    ready_[index] = std::move(audio);
    if (index == position_ && !sink_) {
        sound(index);
    }
}

void AuditionPlayer::failed(std::uint64_t session, std::size_t index, const QString& message) {
    if (session != session_) {
        return;
    }
    emit playbackFailed(message);
    // Nothing to hear: its turn passes at once.
    decoded(session, index, PreparedAudio{});
}

void AuditionPlayer::sound(std::size_t index) {
    PreparedAudio audio = std::move(ready_[index]);
    ready_.erase(index);
    if (index + 1 < queue_.size()) {
        decode(index + 1);
    }
    if (audio.frames.empty()) {
        finishCurrent();
        return;
    }
    // Trailing silence: the output starts playing only once it holds a buffer's worth, which a
    // short hit alone may not fill. The play ends with the sample itself (see drain_).
    const auto soundBytes = static_cast<qsizetype>(audio.frames.size() * sizeof(std::int16_t));
    QByteArray bytes(soundBytes + silencePaddingBytes, '\0');
    std::memcpy(bytes.data(), audio.frames.data(), static_cast<std::size_t>(soundBytes));
    buffer_ = new QBuffer(this);
    buffer_->setData(bytes);
    buffer_->open(QIODevice::ReadOnly);
    soundUSecs_ = static_cast<qint64>(audio.frames.size()) * 1000000 / PreparedAudio::sampleRate;
    QAudioSink* sink = new QAudioSink(device_, deviceFormat(), this);
    sink_ = sink;
    sink->setVolume(volume_);
    connect(sink, &QAudioSink::stateChanged, this, [this, sink](QAudio::State state) {
        if (sink != sink_) {
            return;
        }
        if (state == QAudio::IdleState) {
            drainElapsed_.start();
            drain_.start();
        } else if (state == QAudio::StoppedState) {
            endOnError(sink->error());
        }
    });
    sink->start(buffer_);
    if (sink == sink_ && sink->state() == QAudio::StoppedState && sink->error() != QAudio::NoError) {
        endOnError(sink->error());
        return;
    }
    emit playbackChanged();
}

void AuditionPlayer::endOnError(QAudio::Error error) {
    if (error == QAudio::OpenError || error == QAudio::FatalError) {
        reportNoOutput();
        stop();
    } else {
        finishCurrent();
    }
}

void AuditionPlayer::finishCurrent() {
    releaseSink();
    ++position_;
    if (position_ >= queue_.size()) {
        stop();
        return;
    }
    emit playbackChanged();
    if (ready_.count(position_) > 0) {
        sound(position_);
    }
}

void AuditionPlayer::releaseSink() {
    drain_.stop();
    if (sink_) {
        QAudioSink* sink = sink_;
        sink_ = nullptr;
        sink->disconnect(this);
        sink->stop();
        sink->deleteLater();
    }
    if (buffer_) {
        buffer_->close();
        buffer_->deleteLater();
        buffer_ = nullptr;
    }
}

} // namespace kelpforge
