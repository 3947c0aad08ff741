// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeCore/Models.hpp"

#include <QObject>
#include <QTimer>

#include <functional>
#include <optional>

namespace kelpforge {

// Plays what the user selects after a short delay, so stepping through a list with the arrow
// keys plays only where it rests. Off until enabled; a newer selection, `cancel` or disabling
// drops the one waiting.
class AutoPreview final : public QObject {
    Q_OBJECT

public:
    using Play = std::function<void(const SampleCandidate&)>;

    static constexpr int defaultDelayMs = 300;

    // `play` is called on this object's thread, usually `AuditionPlayer::play`.
    explicit AutoPreview(Play play, QObject* parent = nullptr);

    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled);

    int delayMs() const { return timer_.interval(); }
    void setDelayMs(int delayMs);

    // A new selection: played after the delay unless something else comes first. Nothing when off.
    void select(const SampleCandidate& sample);
    void cancel();
    // A selection is waiting for its delay to pass.
    bool isPending() const { return timer_.isActive(); }

private:
    Play play_;
    bool enabled_ = false;
    std::optional<SampleCandidate> pending_;
    QTimer timer_;
};

} // namespace kelpforge
