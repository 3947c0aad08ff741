// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeApp/Audition/AutoPreview.hpp"

#include <algorithm>
#include <utility>

namespace kelpforge {

AutoPreview::AutoPreview(Play play, QObject* parent) : QObject(parent), play_(std::move(play)) {
    timer_.setSingleShot(true);
    timer_.setInterval(defaultDelayMs);
    connect(&timer_, &QTimer::timeout, this, [this] {
        if (pending_ && play_) {
            // Moving the sample out and clearing pending_ before the callback means a select()
            // made inside play_ keeps the sample it stores.
            const SampleCandidate sample = std::move(*pending_);
            pending_.reset();
            play_(sample);
        }
    });
}

void AutoPreview::setEnabled(bool enabled) {
    enabled_ = enabled;
    if (!enabled) {
        cancel();
    }
}

void AutoPreview::setDelayMs(int delayMs) {
    timer_.setInterval(std::max(delayMs, 0));
}

void AutoPreview::select(const SampleCandidate& sample) {
    if (!enabled_) {
        return;
    }
    pending_ = sample;
    // Starting a running timer begins its delay again: with 300 ms and selections at 0, 200 and
    // 400 ms, only the last plays, at about 700 ms.
    timer_.start();
}

void AutoPreview::cancel() {
    timer_.stop();
    pending_.reset();
}

} // namespace kelpforge
