// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeApp/Audition/AuditionPlayer.hpp"

#include <QString>
#include <QWidget>

class QCheckBox;
class QLabel;
class QSlider;

namespace kelpforge {

class ReefButton;

// STOP, AUTO-PREVIEW and VOLUME for a card that plays samples. STOP is enabled while the player
// plays anything; the volume follows the player, whoever changes it.
class ListeningRow final : public QWidget {
    Q_OBJECT

public:
    // The controls' objectNames start with `prefix`: "<prefix>StopButton", "<prefix>AutoPreviewCheckBox",
    // "<prefix>VolumeSlider".
    ListeningRow(AuditionPlayer& player, const QString& prefix, QWidget* parent = nullptr);

    bool autoPreviewEnabled() const;
    // Without emitting `autoPreviewToggled`.
    void setAutoPreviewEnabled(bool enabled);

    // The look of the preview volume sliders.
    static void styleVolumeSlider(QSlider* slider);

signals:
    void autoPreviewToggled(bool enabled);

private:
    void refresh();

    AuditionPlayer& player_;
    ReefButton* stopButton_ = nullptr;
    QCheckBox* autoPreview_ = nullptr;
    QSlider* volume_ = nullptr;
    QLabel* volumeValue_ = nullptr;
};

} // namespace kelpforge
