// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeApp/Audition/AuditionPlayer.hpp"
#include "KelpforgeApp/Model/AppModel.hpp"

#include <QObject>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <map>
#include <memory>

class QWidget;

namespace kelpforge {

// What the window remembers between launches: source and output folders, mode, device settings,
// sound options, preview volume and window geometry, in a QSettings (the user's config folder in
// the application; a file of its own in tests). `restore()` starts the model and window with
// them, dropping a folder that is gone; from then on every change is written as it happens.
class RememberedSettings final : public QObject {
    Q_OBJECT

public:
    // The user's own settings file: Kelpforge/Kelpforge.conf in XDG_CONFIG_HOME (~/.config).
    static std::unique_ptr<QSettings> userSettings();

    RememberedSettings(std::unique_ptr<QSettings> settings, AppModel& model, AuditionPlayer& player,
                       QWidget& window);
    // Flushes the file.
    ~RememberedSettings() override;

    // Applies what is remembered; a remembered folder that no longer exists is forgotten. The
    // mode and settings come first, so a remembered source is scanned once, with them.
    void restore();

    QSettings& settings() { return *settings_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void saveModel();
    void saveVolume();
    void saveGeometry();
    // Writes the value unless it is already stored; an invalid value removes the key.
    void store(const QString& key, const QVariant& value);

    std::unique_ptr<QSettings> settings_;
    AppModel& model_;
    AuditionPlayer& player_;
    QWidget& window_;
    // Writes wait until `restore()` has applied what was there.
    bool restored_ = false;
    std::map<QString, QVariant> written_;
};

} // namespace kelpforge
