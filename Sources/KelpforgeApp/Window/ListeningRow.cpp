// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeApp/Window/ListeningRow.hpp"

#include "KelpforgeApp/Audition/AuditionPlayer.hpp"
#include "KelpforgeApp/Window/MainWindowWidgets.hpp"
#include "KelpforgeApp/Window/ReefTheme.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QSlider>

#include <cmath>

namespace kelpforge {

using mainwindow_detail::makeLabel;
using mainwindow_detail::styleText;
using ReefTheme::FontWeight;

// The row keeps a reference to `player`, so the player must outlive it. The controls are made
// without a parent; adding them to the row's layout hands them to this widget, which deletes them
// with itself.
ListeningRow::ListeningRow(AuditionPlayer& player, const QString& prefix, QWidget* parent)
    : QWidget(parent), player_(player) {
    setObjectName(prefix + QStringLiteral("ListeningRow"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(14);

    stopButton_ = new ReefButton(QStringLiteral("STOP"));
    stopButton_->setObjectName(prefix + QStringLiteral("StopButton"));
    stopButton_->setToolTip(QStringLiteral("Stop the preview (Esc)"));
    connect(stopButton_, &QAbstractButton::clicked, this, [this] { player_.stop(); });
    row->addWidget(stopButton_);

    autoPreview_ = makeAutoPreviewCheckBox(prefix + QStringLiteral("AutoPreviewCheckBox"),
                                           QStringLiteral("Play a sample when the arrow keys rest on it"));
    connect(autoPreview_, &QCheckBox::toggled, this, &ListeningRow::autoPreviewToggled);
    row->addWidget(autoPreview_);
    row->addSpacing(6);

    row->addWidget(makeVolumeTitle());
    volume_ = makeVolumeSlider(prefix + QStringLiteral("VolumeSlider"));
    // The slider's 0 to 100 becomes the player's fraction: 35 sends 0.35. The percentage text is
    // not set here; it follows when the player reports `volumeChanged` and `refresh` reads the
    // volume back.
    connect(volume_, &QSlider::valueChanged, this, [this](int value) { player_.setVolume(value / 100.0); });
    row->addWidget(volume_);
    volumeValue_ = makeLabel({}, FontWeight::regular, 13, ReefTheme::muted);
    row->addWidget(volumeValue_);
    row->addStretch(1);

    connect(&player_, &AuditionPlayer::playbackChanged, this, &ListeningRow::refresh);
    connect(&player_, &AuditionPlayer::volumeChanged, this, &ListeningRow::refresh);
    // The two signals above report later changes, so the player's present state has to be read
    // once by hand.
    refresh();
}

bool ListeningRow::autoPreviewEnabled() const {
    return autoPreview_->isChecked();
}

void ListeningRow::setAutoPreviewEnabled(bool enabled) {
    // Blocking the box's `toggled` also stops the `autoPreviewToggled` it is forwarded to, so a
    // value set from code is not announced as the user's choice.
    const QSignalBlocker block(autoPreview_);
    autoPreview_->setChecked(enabled);
}

QCheckBox* ListeningRow::makeAutoPreviewCheckBox(const QString& objectName, const QString& toolTip) {
    auto* checkBox = new QCheckBox(QStringLiteral("AUTO-PREVIEW"));
    checkBox->setObjectName(objectName);
    checkBox->setToolTip(toolTip);
    checkBox->setCursor(Qt::PointingHandCursor);
    styleText(checkBox, FontWeight::semiBold, 13, ReefTheme::ink);
    return checkBox;
}

QLabel* ListeningRow::makeVolumeTitle() {
    return makeLabel(QStringLiteral("VOLUME"), FontWeight::semiBold, 13, ReefTheme::accent);
}

QSlider* ListeningRow::makeVolumeSlider(const QString& objectName) {
    auto* slider = new QSlider(Qt::Horizontal);
    slider->setObjectName(objectName);
    slider->setAccessibleName(QStringLiteral("Preview volume"));
    slider->setRange(0, 100);
    slider->setFixedWidth(140);
    slider->setCursor(Qt::PointingHandCursor);
    slider->setStyleSheet(
        QStringLiteral("QSlider::groove:horizontal { height: 4px; background: %1; border-radius: 2px; }"
                       "QSlider::sub-page:horizontal { background: %2; border-radius: 2px; }"
                       "QSlider::handle:horizontal { background: %3; width: 12px; height: 12px;"
                       " margin: -4px 0; border-radius: 6px; }")
            .arg(ReefTheme::panelRaised.name(), ReefTheme::accent.name(), ReefTheme::ink.name()));
    return slider;
}

QString ListeningRow::volumeText(int percent) {
    return QString::number(percent) + QStringLiteral("%");
}

// Rounds rather than truncates: in binary floating point 0.29 * 100 comes out just below 29, and a
// plain cast would show 28 for a slider set to 29.
int ListeningRow::volumePercent(const AuditionPlayer& player) {
    return static_cast<int>(std::lround(player.volume() * 100));
}

// The player's output message takes the place of `failure` and is muted, while a failed sample is
// in the danger colour. With both empty the label ends up with no text and is hidden, so it takes
// no room in its layout.
void ListeningRow::showPlayerMessage(QLabel* label, const AuditionPlayer& player, const QString& failure) {
    // No output at all says more than one sample that failed.
    const bool noOutput = !player.outputMessage().isEmpty();
    styleText(label, FontWeight::regular, 13, noOutput ? ReefTheme::muted : ReefTheme::danger);
    label->setText(noOutput ? player.outputMessage() : failure);
    label->setVisible(!label->text().isEmpty());
}

void ListeningRow::refresh() {
    stopButton_->setEnabled(player_.isActive());
    const int percent = volumePercent(player_);
    {
        // Without the blocker, `setValue` would emit `valueChanged` and write the rounded
        // percentage back to the player: a volume of 0.333 would turn into 0.33 merely by being
        // shown.
        const QSignalBlocker block(volume_);
        volume_->setValue(percent);
    }
    volumeValue_->setText(volumeText(percent));
}

} // namespace kelpforge
