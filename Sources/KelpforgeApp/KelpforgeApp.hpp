#pragma once

#include "KelpforgeApp/AppModel.hpp"

#include <QMainWindow>
#include <QSize>
#include <QString>

#include <memory>

namespace kelpforge {

class Panels;
class QtPanels;

inline const QString applicationName = QStringLiteral("Kelpforge");
// The window's content never gets smaller than this.
inline constexpr QSize minimumContentSize{880, 760};

// The application's name, Fusion style and the theme's palette for the standard widgets, so
// the window looks the same on every desktop. Call once the QApplication exists.
void applyApplicationLook();

// The File menu ("Import JSON…", "Export JSON…", a separator, Quit) and the Help menu
// ("About Kelpforge"). "Import JSON…" is enabled only while no job runs and "Export JSON…" only
// while the model has a current document, both checked again on every `changed()`. The
// mapping-document commands have no shortcuts; Quit closes the window. Between File and Help,
// the Edit menu of the bank edits (addBankEditMenu).
void installMenus(QMainWindow& window, AppModel& model);

// The standard About panel with the application's name.
void showAboutPanel(QWidget* parent);

// The one window: titled "Kelpforge", a scrolling ContentView over the model, the menus.
// Closing it while a job runs asks `panels` whether to stop the job; stopping cancels it and
// waits (bounded) for it to end before the window closes, keeping it running refuses the close.
std::unique_ptr<QMainWindow> makeMainWindow(AppModel& model, std::shared_ptr<Panels> panels);

// The application object: one model for the life of the process and its one window.
// Needs a QApplication.
class KelpforgeApp {
public:
    KelpforgeApp();
    ~KelpforgeApp();
    KelpforgeApp(const KelpforgeApp&) = delete;
    KelpforgeApp& operator=(const KelpforgeApp&) = delete;

    // The production model, made the first time it is asked for.
    AppModel& model();
    // The main window, made (with the model) the first time it is asked for.
    QMainWindow& window();

private:
    std::shared_ptr<QtPanels> panels_;
    std::unique_ptr<AppModel> model_;
    // Last, so the window (which observes the model) goes first.
    std::unique_ptr<QMainWindow> window_;
};

} // namespace kelpforge
