// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeApp/Window/RememberedSettings.hpp"

#include "KelpforgeApp/Model/Dialogs.hpp"
#include "KelpforgeCore/Device/BusyChunkWriter.hpp"

#include <QEvent>
#include <QFileInfo>
#include <QLatin1Char>
#include <QStringList>
#include <QWidget>

#include <optional>
#include <string>

namespace kelpforge {

namespace {

// Carries the user's choices between a QSettings store and the live model, player and window. The
// constructor connects the change signals and the event filter, but the savers stay idle until
// restore() has applied the stored values and set restored_. From then on a change signal or a
// window event ends in store(), which compares the value with the last one written under that key
// and skips equal ones. The strings below are the names in the settings file, so renaming one
// loses what was stored under the old name.
const QString sourceKey = QStringLiteral("folders/source");
const QString outputKey = QStringLiteral("folders/output");
const QString modeKey = QStringLiteral("mode");
const QString bitsKey = QStringLiteral("metadata/bits");
const QString rateKey = QStringLiteral("metadata/rate");
const QString filterKey = QStringLiteral("metadata/filter");
const QString cvEnabledKey = QStringLiteral("metadata/cvEnabled");
const QString cvChannelsKey = QStringLiteral("metadata/cvChannels");
const QString monoKey = QStringLiteral("sound/mono");
const QString trimKey = QStringLiteral("sound/trimSilence");
const QString fadeKey = QStringLiteral("sound/fadeOutMilliseconds");
const QString normalizationKey = QStringLiteral("sound/normalization");
const QString volumeKey = QStringLiteral("preview/volume");
const QString geometryKey = QStringLiteral("window/geometry");

// An unset folder becomes an invalid QVariant, which store() turns into removal of the key.
QVariant folderValue(const std::optional<std::filesystem::path>& folder) {
    return folder ? QVariant(qStringFromPath(*folder)) : QVariant();
}

std::string text(const QVariant& value) {
    return value.toString().toStdString();
}

} // namespace

std::unique_ptr<QSettings> RememberedSettings::userSettings() {
    // On Linux the native format is an INI file named .conf.
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                       QStringLiteral("Kelpforge"), QStringLiteral("Kelpforge"));
}

// The window is the QObject parent and deletes this object at the latest with itself; the model
// and player are held by reference and must outlive it.
RememberedSettings::RememberedSettings(std::unique_ptr<QSettings> settings, AppModel& model,
                                       AuditionPlayer& player, QWidget& window)
    : QObject(&window), settings_(std::move(settings)), model_(model), player_(player), window_(window) {
    connect(&model_, &AppModel::changed, this, &RememberedSettings::saveModel);
    connect(&player_, &AuditionPlayer::volumeChanged, this, &RememberedSettings::saveVolume);
    window_.installEventFilter(this);
}

// This can run while the window is being destroyed as the parent, so it touches nothing but the
// settings.
RememberedSettings::~RememberedSettings() {
    settings_->sync();
}

void RememberedSettings::restore() {
    // A folder that is gone is forgotten rather than shown as if it were there; so is a path that
    // is not absolute, which would depend on where the program was started.
    const auto folder = [this](const QString& key) -> std::optional<std::filesystem::path> {
        const QString path = settings_->value(key).toString();
        // A key that is absent reads as an empty path, so there is nothing to remove.
        if (path.isEmpty()) {
            return std::nullopt;
        }
        if (!QFileInfo(path).isAbsolute() || !QFileInfo(path).isDir()) {
            settings_->remove(key);
            return std::nullopt;
        }
        return pathFromQString(path);
    };

    // A missing or unknown name leaves the model's present mode in place.
    if (const auto mode = generationModeFromStoredName(text(settings_->value(modeKey)))) {
        model_.setGenerationMode(*mode);
    }

    // Starting from a copy of the model's settings keeps the present value for each key that is
    // missing or unreadable.
    DeviceSettings options = model_.deviceSettings();
    bool ok = false;
    if (const qlonglong bits = settings_->value(bitsKey).toLongLong(&ok); ok) {
        options.bits = bits;
    }
    // A missing key converts to 0 with ok set to false, so testing ok stops that 0 from being
    // taken for a stored rate.
    if (const auto rate = playbackRateFromStoredValue(settings_->value(rateKey).toLongLong(&ok));
        ok && rate) {
        options.rate = *rate;
    }
    if (const auto filter = filterTypeFromStoredValue(settings_->value(filterKey).toLongLong(&ok));
        ok && filter) {
        options.filterType = *filter;
    }
    // A missing key would read as false and switch the option off, hence the test for its
    // presence.
    if (settings_->contains(cvEnabledKey)) {
        options.cvAssignmentsEnabled = settings_->value(cvEnabledKey).toBool();
    }
    // Presence tells a stored empty set from one never stored. The text "2,7" gives channels 2 and
    // 7; an empty text splits into one empty part, which fails to convert and leaves the set
    // empty.
    if (settings_->contains(cvChannelsKey)) {
        options.cvAssignedChannels.clear();
        for (const QString& channel : settings_->value(cvChannelsKey).toString().split(QLatin1Char(','))) {
            if (const qlonglong number = channel.toLongLong(&ok); ok) {
                options.cvAssignedChannels.insert(number);
            }
        }
    }
    model_.setDeviceSettings(options);

    SoundOptions sound = model_.soundOptions();
    if (const auto mono = monoSourceFromStoredName(text(settings_->value(monoKey)))) {
        sound.mono = *mono;
    }
    if (settings_->contains(trimKey)) {
        sound.trimSilence = settings_->value(trimKey).toBool();
    }
    if (const qlonglong fade = settings_->value(fadeKey).toLongLong(&ok); ok) {
        sound.fadeOutMilliseconds = fade;
    }
    if (const auto normalization = normalizationFromStoredName(text(settings_->value(normalizationKey)))) {
        sound.normalization = *normalization;
    }
    model_.setSoundOptions(sound);

    if (const double volume = settings_->value(volumeKey).toDouble(&ok); ok) {
        player_.setVolume(volume);
    }
    if (const QByteArray geometry = settings_->value(geometryKey).toByteArray(); !geometry.isEmpty()) {
        window_.restoreGeometry(geometry);
    }

    const auto output = folder(outputKey);
    const auto source = folder(sourceKey);
    if (output) {
        model_.setExportFolder(*output);
    }
    if (source) {
        model_.setSourceFolder(*source);
    }
    // Set only after the last value is applied: saveModel() writes the whole model, so a save
    // halfway through would replace stored values not yet read, such as removing the source
    // folder's key while the model has none.
    restored_ = true;
    // These first saves fill written_ and replace stored values that were rejected above with the
    // ones now in use.
    saveModel();
    saveVolume();
}

bool RememberedSettings::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (watched == &window_ && restored_ &&
        (type == QEvent::Resize || type == QEvent::Move || type == QEvent::Hide)) {
        saveGeometry();
    }
    // The base filter returns false, so the window still receives the event.
    return QObject::eventFilter(watched, event);
}

void RememberedSettings::store(const QString& key, const QVariant& value) {
    // Compared with what this object wrote, not with what the file reads back as (text).
    const auto known = written_.find(key);
    if (known != written_.end() && known->second == value) {
        return;
    }
    // Removals are recorded too, as an invalid value, so a folder that stays unset does not touch
    // the file again.
    written_[key] = value;
    if (value.isValid()) {
        settings_->setValue(key, value);
    } else {
        settings_->remove(key);
    }
}

// The model's one change signal does not say what changed, so the whole state is offered and
// store() drops what is the same.
void RememberedSettings::saveModel() {
    if (!restored_) {
        return;
    }
    store(sourceKey, folderValue(model_.sourceFolder()));
    store(outputKey, folderValue(model_.exportFolder()));
    store(modeKey, QString::fromUtf8(storedName(model_.generationMode())));
    const DeviceSettings& options = model_.deviceSettings();
    // The cast fixes the variant's type, so the comparison in store() is between like types and
    // restore() can read the number with toLongLong().
    store(bitsKey, static_cast<qlonglong>(options.bits));
    store(rateKey, static_cast<qlonglong>(storedValue(options.rate)));
    store(filterKey, static_cast<qlonglong>(storedValue(options.filterType)));
    store(cvEnabledKey, options.cvAssignmentsEnabled);
    // "2,7": readable in the file, and an empty set stays an empty text.
    QStringList channels;
    for (const std::int64_t channel : options.cvAssignedChannels) {
        channels.push_back(QString::number(channel));
    }
    store(cvChannelsKey, channels.join(QLatin1Char(',')));
    const SoundOptions& sound = model_.soundOptions();
    store(monoKey, QString::fromUtf8(storedName(sound.mono)));
    store(trimKey, sound.trimSilence);
    store(fadeKey, static_cast<qlonglong>(sound.fadeOutMilliseconds));
    store(normalizationKey, QString::fromUtf8(storedName(sound.normalization)));
}

void RememberedSettings::saveVolume() {
    if (restored_) {
        store(volumeKey, player_.volume());
    }
}

void RememberedSettings::saveGeometry() {
    store(geometryKey, window_.saveGeometry());
}

} // namespace kelpforge
