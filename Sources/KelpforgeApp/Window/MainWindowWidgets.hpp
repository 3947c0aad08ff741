// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The pieces MainWindow is built from; nothing outside the window uses them.

#include "KelpforgeApp/Window/ReefTheme.hpp"
#include "KelpforgeCore/Models.hpp"

#include <QAbstractButton>
#include <QColor>
#include <QElapsedTimer>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QList>
#include <QMargins>
#include <QSize>
#include <QString>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QAbstractScrollArea;
class QListWidget;
class QMimeData;
class QVBoxLayout;

namespace kelpforge::mainwindow_detail {

// The ReefTheme font of `weight` at `size`, and `color` for the text in every state.
void styleText(QWidget* widget, ReefTheme::FontWeight weight, qreal size, const QColor& color);

// A label styled by `styleText`, carrying `objectName` when one is given.
QLabel* makeLabel(const QString& text, ReefTheme::FontWeight weight, qreal size, const QColor& color,
                  const QString& objectName = {}, QWidget* parent = nullptr);

// One line that steps its font down, to no less than `minimumScale` of its size, to fit.
class FittedLabel final : public QLabel {
public:
    FittedLabel(const QString& text, ReefTheme::FontWeight weight, int size, qreal minimumScale,
                const QColor& color, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return {0, sizeHint().height()}; }

    void setFittedText(const QString& text);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void fit();

    ReefTheme::FontWeight weight_;
    int size_;
    int minimumSize_;
};

// Read-only text that wraps at word boundaries and, where one word is longer than the line (a
// file name without spaces), inside it, so nothing is clipped. Selectable; copying gives the text
// exactly. Its height follows its width; the wheel is left to the page.
class WrappingText final : public QTextEdit {
public:
    explicit WrappingText(const QString& objectName, Qt::Alignment alignment = Qt::AlignLeft,
                          QWidget* parent = nullptr);

    QString text() const { return toPlainText(); }
    void setText(const QString& text);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    mutable std::optional<std::pair<int, int>> measured_; // width, height
};

// A card: `panel` fill, 22-point corners, a 1-point `line` outline, 18-point margins.
class Card final : public QFrame {
public:
    Card(const QString& objectName, int rowSpacing, QWidget* parent = nullptr);

    QVBoxLayout* rows() const { return rows_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QVBoxLayout* rows_;
};

// The strip under the scrolling cards, with a `line` rule along its top.
class Footer final : public QWidget {
public:
    explicit Footer(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
};

// Keeps a wheel gesture on the page it began on: for `holdMilliseconds` after the page last
// scrolled by the wheel, a wheel over a guarded inner list scrolls the page instead of the list.
class WheelLatch final : public QObject {
public:
    static constexpr int holdMilliseconds = 400;

    explicit WheelLatch(QAbstractScrollArea* page);
    void guard(QAbstractScrollArea* inner);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QAbstractScrollArea* page_;
    QElapsedTimer lastPageWheel_;
};

// Lets a control (a drop-down, a slider) take the wheel only while it has the keyboard focus;
// otherwise the wheel goes on to the page under it, so scrolling past a control never changes it.
class FocusedWheelOnly final : public QObject {
public:
    explicit FocusedWheelOnly(QObject* parent) : QObject(parent) {}
    // Also stops the wheel from giving the control the focus.
    void guard(QWidget* control);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// The framed area that takes dropped folders; disabled, it refuses every drag. It lights up only
// for a drag that holds a folder, and takes the drop as a copy (or a link), never as a move: the
// source must not delete the originals.
class DropZone final : public QFrame {
public:
    std::function<void(bool)> onHover;
    std::function<bool(const QList<QUrl>&)> onDrop;

    explicit DropZone(QWidget* parent = nullptr);

    void setTargeted(bool targeted);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent*) override;
    void dropEvent(QDropEvent* event) override;

    void paintEvent(QPaintEvent*) override;

private:
    static bool carriesFolder(const QMimeData* data);
    // Copy when the source offers it, else link; none for a drag that offers neither.
    static std::optional<Qt::DropAction> dropActionFor(Qt::DropActions possible);

    bool targeted_ = false;
    // Learnt once when a drag enters: the moves that follow ask again many times a second.
    bool dragCarriesFolder_ = false;
};

// A counter: its title over its count on a raised, outlined shape.
class CountCell final : public QFrame {
public:
    CountCell(const QString& title, int titleSize, int countSize, const QMargins& margins,
              qreal titleMinimumScale, QWidget* parent = nullptr);

    void setTitle(const QString& title) { title_->setFittedText(title); }
    void setCount(std::int64_t count) { count_->setText(QString::number(count)); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    FittedLabel* title_;
    QLabel* count_;
};

// The clickable header of an ignored-items section: chevron, title, space, count.
class DisclosureHeader final : public QAbstractButton {
public:
    DisclosureHeader(const QString& title, const QString& prefix, QWidget* parent);

    void setCount(std::int64_t count) { count_->setText(QString::number(count)); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    static constexpr int chevronWidth = 20;
    QLabel* count_;
};

// A collapsible list of ignored items: "NONE" when empty, else a list as high as its items, at most
// 180 points.
class DisclosureSection final : public QWidget {
public:
    std::function<void(bool)> onToggle;

    DisclosureSection(const QString& title, const QString& prefix, QWidget* parent = nullptr);

    void setExpanded(bool expanded);

    void setItems(const std::vector<IgnoredItem>& items);
    QListWidget* list() const { return list_; }

    static constexpr int maximumListHeight = 180;

private:
    DisclosureHeader* header_;
    QWidget* body_;
    QLabel* none_;
    QListWidget* list_;
    std::optional<std::vector<IgnoredItem>> shown_;
};

// An indeterminate spinner: twelve spokes fading around a turning lead.
class Spinner final : public QWidget {
public:
    explicit Spinner(const QString& objectName, QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent*) override { timer_.start(); }
    void hideEvent(QHideEvent*) override { timer_.stop(); }
    void paintEvent(QPaintEvent*) override;

private:
    static constexpr int spokes = 12;
    QTimer timer_;
    int lead_ = 0;
};

// The header logo: the image scaled to fit, or the text "PBWK"; a click opens the maker's site.
class LogoLink final : public QAbstractButton {
public:
    LogoLink(std::optional<QImage> image, QWidget* parent);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::optional<QImage> image_;
};

} // namespace kelpforge::mainwindow_detail
