// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeApp/Window/KelpforgeApp.hpp"
#include "KelpforgeApp/Window/RememberedSettings.hpp"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    // Lets Wayland docks match the window to its desktop entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("example.pebblewick.Kelpforge"));
    kelpforge::applyApplicationLook();
    kelpforge::KelpforgeApp app(kelpforge::RememberedSettings::userSettings());
    app.window().show();
    return QApplication::exec();
}
