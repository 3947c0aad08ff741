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

    // The parts every card's listening controls share: the AUTO-PREVIEW box, the VOLUME title,
    // the preview volume slider (0 to 100) and the text of its value.
    static QCheckBox* makeAutoPreviewCheckBox(const QString& objectName, const QString& toolTip);
    static QLabel* makeVolumeTitle();
    static QSlider* makeVolumeSlider(const QString& objectName);
    static QString volumeText(int percent);
    // The player's volume as the slider shows it.
    static int volumePercent(const AuditionPlayer& player);
    // What the player has to say on a card's message line: that there is no sound output, else
    // `failure`, why the card's last sample could not be played; hidden when neither.
    static void showPlayerMessage(QLabel* label, const AuditionPlayer& player, const QString& failure);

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
