// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeApp/KelpforgeApp.hpp"
#include "KelpforgeApp/RememberedSettings.hpp"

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
