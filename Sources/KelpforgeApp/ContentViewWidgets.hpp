#pragma once

// The pieces ContentView is built from; nothing outside the window uses them.

#include "KelpforgeApp/ReefTheme.hpp"
#include "KelpforgeCore/Models.hpp"

#include <QAbstractButton>
#include <QColor>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QList>
#include <QMargins>
#include <QSize>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QListWidget;
class QMimeData;
class QVBoxLayout;

namespace kelpforge::contentview_detail {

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

// The framed area that takes dropped folders; disabled, it refuses every drag.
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
    static bool carriesFileLocations(const QMimeData* data);

    bool targeted_ = false;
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

// A collapsible list of ignored items: "NONE" when empty, else a list at most 180 points high.
class DisclosureSection final : public QWidget {
public:
    std::function<void(bool)> onToggle;

    DisclosureSection(const QString& title, const QString& prefix, QWidget* parent = nullptr);

    void setExpanded(bool expanded);

    void setItems(const std::vector<IgnoredItem>& items);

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

} // namespace kelpforge::contentview_detail
