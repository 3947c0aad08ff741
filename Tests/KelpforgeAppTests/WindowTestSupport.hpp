// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the window tests ask of a shown window.

#include <QMainWindow>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QWidget>
#include <gtest/gtest.h>

namespace kelpforge::testing {

// Whether the window shows all of `widget`: its rectangle clipped by every parent and the window.
inline ::testing::AssertionResult shownWhole(const QMainWindow& window, const char* name) {
    const auto* widget = window.findChild<QWidget*>(QString::fromUtf8(name));
    if (!widget || !widget->isVisible()) {
        return ::testing::AssertionFailure() << name << " is not shown";
    }
    const auto inWindow = [&window](const QWidget* w) {
        return QRect(w->mapTo(&window, QPoint()), w->size());
    };
    QRect visible = inWindow(widget) & window.rect();
    for (const QWidget* parent = widget->parentWidget(); parent && parent != &window;
         parent = parent->parentWidget()) {
        visible &= inWindow(parent);
    }
    if (visible != inWindow(widget)) {
        return ::testing::AssertionFailure()
               << name << " shows " << visible.width() << "x" << visible.height() << " of " << widget->width()
               << "x" << widget->height();
    }
    return ::testing::AssertionSuccess();
}

} // namespace kelpforge::testing
