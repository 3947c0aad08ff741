// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeApp/Model/AppModel.hpp"

#include <QMainWindow>
#include <QRect>
#include <QSettings>
#include <QSize>
#include <QString>

#include <memory>

namespace kelpforge {

class Dialogs;
class QtDialogs;

inline const QString applicationName = QStringLiteral("Kelpforge");
// The project's version, from the build.
inline const QString applicationVersion = QStringLiteral(KELPFORGE_VERSION);
inline const QString licenceText =
    QStringLiteral("GNU General Public License, version 3 or later (GPL-3.0-or-later).");
// The window's content never gets smaller than this: small enough for a 1024×600 screen, where
// the page scrolls above the footer.
inline constexpr QSize minimumContentSize{880, 460};

// The application's name, Fusion style and the theme's palette for the standard widgets, so
// the window looks the same on every desktop. Call once the QApplication exists.
void applyApplicationLook();

// The File menu ("Import JSON…", "Export JSON…", a separator, Quit) and the Help menu
// ("About Kelpforge"), each with a mnemonic; F10 opens the File menu. "Import JSON…" is enabled only while no
// job runs and "Export JSON…" only while the model has a savable document and is not writing one,
// both checked again on every `changed()`. The mapping-document commands have no shortcuts; Quit closes the
// window. Between File and Help, the Edit menu of the bank edits (addBankEditMenu).
void installMenus(QMainWindow& window, AppModel& model);

// The About dialog's text: name, version, licence and the Qt version.
QString aboutText();

// The standard About dialog with `aboutText()`.
void showAboutDialog(QWidget* parent);

// The size a window opens at: what its content wants, within the screen's available area (less
// room for a title bar), and never below the minimum.
QSize openingWindowSize(const QSize& wanted, const QSize& minimum, const QRect& available);

// The one window: titled "Kelpforge", a MainWindow over the model as its content, the menus. It opens as
// large as the content wants, as far as the screen allows.
// Closing it while a job runs asks `dialogs` whether to stop the job; stopping cancels it and
// waits (bounded) for it to end before the window closes, keeping it running refuses the close.
std::unique_ptr<QMainWindow> makeShellWindow(AppModel& model, std::shared_ptr<Dialogs> dialogs);

// The application object: one model for the life of the process and its one window.
// Needs a QApplication.
class KelpforgeApp {
public:
    // With `settings`, the window starts with what they remember and keeps them up to date
    // (RememberedSettings); without, everything starts from the defaults and nothing is kept.
    explicit KelpforgeApp(std::unique_ptr<QSettings> settings = nullptr);
    ~KelpforgeApp();
    KelpforgeApp(const KelpforgeApp&) = delete;
    KelpforgeApp& operator=(const KelpforgeApp&) = delete;

    // The production model, made the first time it is asked for.
    AppModel& model();
    // The main window, made (with the model) the first time it is asked for.
    QMainWindow& window();

private:
    std::shared_ptr<QtDialogs> dialogs_;
    std::unique_ptr<QSettings> settings_;
    std::unique_ptr<AppModel> model_;
    // Last, so the window (which observes the model) goes first.
    std::unique_ptr<QMainWindow> window_;
};

} // namespace kelpforge
