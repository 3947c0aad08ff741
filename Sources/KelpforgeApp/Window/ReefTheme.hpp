// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeCore/Models.hpp"

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QPainterPath>
#include <QPalette>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <vector>

class QVariantAnimation;

namespace kelpforge {

// The window's one dark look. Sizes are device-independent points, which are Qt's logical pixels.
namespace ReefTheme {

inline const QColor surface{39, 40, 34};
inline const QColor panel{49, 51, 43};
inline const QColor panelRaised{58, 61, 51};
inline const QColor accent{153, 148, 124};
inline const QColor ink{248, 248, 242};
inline const QColor muted{184, 182, 169};
inline const QColor line{255, 255, 255, 20}; // white at 8%
inline const QColor success{134, 180, 43};
inline const QColor danger{196, 38, 94};

// `color` with its alpha multiplied by `opacity`.
QColor withOpacity(const QColor& color, qreal opacity);

enum class FontWeight { regular, medium, semiBold, bold };

inline const QString fontFamily = QStringLiteral("JetBrains Mono");

// The family's style name of a weight: "Regular", "Medium", "SemiBold", "Bold".
QString fontStyleName(FontWeight weight);

// The JetBrains Mono face of the weight at `size` points; the system's monospaced font at the
// same size and weight whenever that face is not installed. `family` is for tests.
QFont font(FontWeight weight, qreal size, const QString& family = fontFamily);

// The palette of the window's standard widgets (pickers, checkbox, tooltips, scroll bars).
QPalette palette();

// A rounded rectangle whose corners stay within half the shorter side.
void addRoundedRect(QPainterPath& path, const QRectF& rect, qreal radius);

} // namespace ReefTheme

// How a ReefButton draws in a given state; `isEnabled` comes from the widget.
struct ReefButtonStyle {
    bool prominent = false;
    bool isEnabled = true;

    struct Look {
        QColor label;
        QColor fill;
        QColor outline;
        qreal fillOpacity = 1.0;
        qreal labelOpacity = 1.0;
        qreal bodyOpacity = 1.0; // the whole button
    };
    Look look(bool pressed) const;

    static constexpr int horizontalPadding = 14;
    static constexpr int verticalPadding = 10;
    static constexpr qreal cornerRadius = 10;
    static QFont labelFont() { return ReefTheme::font(ReefTheme::FontWeight::semiBold, 14); }
};

// A text button painted by ReefButtonStyle: prominent for the one primary action, plain otherwise.
class ReefButton final : public QPushButton {
    Q_OBJECT

public:
    explicit ReefButton(const QString& text, bool prominent = false, QWidget* parent = nullptr);

    bool isProminent() const { return prominent_; }
    ReefButtonStyle buttonStyle() const { return {prominent_, isEnabled()}; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool prominent_;
};

// How a CV channel button draws; a disabled one ignores the pressed state.
struct ChannelToggleButtonStyle {
    bool selected = false;
    bool enabled = true;

    struct Look {
        QColor label;
        QColor fill;
        QColor outline;
        qreal labelOpacity = 1.0;
        qreal fillOpacity = 1.0;
    };
    Look look(bool pressed) const;

    static constexpr int width = 72;
    static constexpr int height = 28;
    static constexpr qreal cornerRadius = 8;
    static QFont labelFont() { return ReefTheme::font(ReefTheme::FontWeight::semiBold, 13); }
};

// A fixed-size CV channel button; `selected` shows membership in the channel set and is kept
// while the button is disabled.
class ChannelToggleButton final : public QAbstractButton {
    Q_OBJECT

public:
    explicit ChannelToggleButton(const QString& text, QWidget* parent = nullptr);

    bool isSelected() const { return selected_; }
    void setSelected(bool selected);
    ChannelToggleButtonStyle buttonStyle() const { return {selected_, isEnabled()}; }

    QSize sizeHint() const override {
        return {ChannelToggleButtonStyle::width, ChannelToggleButtonStyle::height};
    }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool selected_ = false;
};

// A capsule switch with one segment per mode and a light indicator under the selected one.
// Pressing a segment selects its mode and emits `selectionChanged`; `setSelection` follows a
// value set elsewhere. The indicator slides to a new selection in 0.16 s, easing in and out.
// Disabled, it is drawn at `disabledOpacity`, as a disabled ReefButton is.
class ThreeWayModeToggle final : public QWidget {
    Q_OBJECT

public:
    ThreeWayModeToggle(GenerationMode selection, std::vector<GenerationMode> modes, int segmentWidth,
                       int height, QWidget* parent = nullptr);
    ~ThreeWayModeToggle() override;

    GenerationMode selection() const { return selection_; }
    void setSelection(GenerationMode mode);
    const std::vector<GenerationMode>& modes() const { return modes_; }
    int segmentWidth() const { return segmentWidth_; }

    // The indicator's left edge for a selection: segmentWidth × its index + 3, with index 1 for
    // a mode that is not in `modes`.
    static qreal indicatorOffset(const std::vector<GenerationMode>& modes, GenerationMode selection,
                                 int segmentWidth);
    // Where the indicator is drawn now (mid-animation, between the two offsets).
    qreal indicatorX() const { return indicatorX_; }
    bool isAnimating() const;

    static constexpr int animationMilliseconds = 160;
    static constexpr qreal disabledOpacity = 0.65;
    static QString segmentLabel(GenerationMode mode);
    // The objectName of a mode's segment button, e.g. "modeSegment_drums".
    static QString segmentObjectName(GenerationMode mode);

    QSize sizeHint() const override;

signals:
    // The user pressed the segment of a mode other than the selected one.
    void selectionChanged(GenerationMode mode);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void choose(GenerationMode mode);
    void updateSegments();

    GenerationMode selection_;
    std::vector<GenerationMode> modes_;
    int segmentWidth_;
    int height_;
    qreal indicatorX_ = 0;
    QVariantAnimation* animation_;
    std::vector<QAbstractButton*> segments_;
};

} // namespace kelpforge
