// SPDX-License-Identifier: GPL-3.0-or-later
// The one main of the tests that need a Qt application: a QCoreApplication for the model's and the
// audition's; with KELPFORGE_TEST_WIDGETS a QApplication drawing offscreen, for the window's; with
// KELPFORGE_TEST_LOOK too, in the application's own style and palette, as users see the window.
// Whatever else a suite needs it sets up in a ::testing::Environment of its own.

#ifdef KELPFORGE_TEST_LOOK
#include "KelpforgeApp/Window/KelpforgeApp.hpp"
#endif

#ifdef KELPFORGE_TEST_WIDGETS
#include <QApplication>
#else
#include <QCoreApplication>
#endif
#include <QtGlobal>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
#ifdef KELPFORGE_TEST_WIDGETS
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
#else
    QCoreApplication application(argc, argv);
#endif
#ifdef KELPFORGE_TEST_LOOK
    kelpforge::applyApplicationLook();
#endif
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
