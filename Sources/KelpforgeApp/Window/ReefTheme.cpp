// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeApp/Window/ReefTheme.hpp"

#include <QEasingCurve>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QPainter>
#include <QPen>
#include <QVariantAnimation>

#include <algorithm>
#include <utility>

namespace kelpforge {

// Palette and type

namespace ReefTheme {

// Supplies the colours, fonts and palette of the interface and paints its custom controls: a push
// button, a channel toggle and a sliding mode selector. For the two buttons, a style object turns
// the current state into a Look, and paintEvent draws fill, outline, focus ring and label from it.
// The mode selector splits its drawing: the parent paints the track and the moving indicator, and
// child segments paint the labels above them. A click there runs through choose and setSelection
// into an animation, which moves the indicator by updating its offset and asking for a repaint.
QColor withOpacity(const QColor& color, qreal opacity) {
    QColor result = color;
    // The opacity scales the alpha the colour already has: alpha 0.5 with opacity 0.5 gives 0.25.
    // The clamp keeps the result within the range setAlphaF accepts.
    result.setAlphaF(static_cast<float>(color.alphaF() * std::clamp(opacity, 0.0, 1.0)));
    return result;
}

// The strings must match the style names the font database reports for the family, because font()
// looks for them there; a different spelling would send that weight to the fallback font.
QString fontStyleName(FontWeight weight) {
    switch (weight) {
    case FontWeight::regular:
        return QStringLiteral("Regular");
    case FontWeight::medium:
        return QStringLiteral("Medium");
    case FontWeight::semiBold:
        return QStringLiteral("SemiBold");
    case FontWeight::bold:
        return QStringLiteral("Bold");
    }
    return QStringLiteral("Regular");
}

namespace {

QFont::Weight qtWeight(FontWeight weight) {
    switch (weight) {
    case FontWeight::regular:
        return QFont::Normal;
    case FontWeight::medium:
        return QFont::Medium;
    case FontWeight::semiBold:
        return QFont::DemiBold;
    case FontWeight::bold:
        return QFont::Bold;
    }
    return QFont::Normal;
}

} // namespace

// Falls back to the system's fixed-width font when the family lacks the requested style, even if
// it has other weights. Sizes are rounded to whole pixels and held at 1 or more, since Qt refuses
// a pixel size of 0: 12.5 becomes 13 and 0.3 becomes 1.
QFont font(FontWeight weight, qreal size, const QString& family) {
    // Asked on every call, so a face installed or removed while the program runs is noticed.
    const bool hasFace = QFontDatabase::styles(family).contains(fontStyleName(weight));
    QFont result = hasFace ? QFont(family) : QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (hasFace) {
        result.setStyleName(fontStyleName(weight));
    }
    result.setStyleHint(QFont::Monospace);
    // Qt may ignore the weight when a style name is set. The fallback font gets no style name
    // here, so the weight is what makes it bold or medium.
    result.setWeight(qtWeight(weight));
    // Points here are device-independent, which in Qt are logical pixels, not 1/72 inch.
    result.setPixelSize(std::max(1, qRound(size)));
    return result;
}

QPalette palette() {
    QPalette result;
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const bool disabled = group == QPalette::Disabled;
        // Disabled widgets differ from the others in this text colour alone, which feeds
        // WindowText, Text and ButtonText. The remaining roles are the same in all three groups,
        // so losing window focus changes no colour.
        const QColor text = disabled ? withOpacity(muted, 0.55) : ink;
        result.setColor(group, QPalette::Window, surface);
        result.setColor(group, QPalette::WindowText, text);
        result.setColor(group, QPalette::Base, panelRaised);
        result.setColor(group, QPalette::AlternateBase, panel);
        result.setColor(group, QPalette::Text, text);
        result.setColor(group, QPalette::Button, panelRaised);
        result.setColor(group, QPalette::ButtonText, text);
        result.setColor(group, QPalette::BrightText, ink);
        result.setColor(group, QPalette::Highlight, accent);
        result.setColor(group, QPalette::HighlightedText, surface);
        result.setColor(group, QPalette::ToolTipBase, panelRaised);
        result.setColor(group, QPalette::ToolTipText, ink);
        result.setColor(group, QPalette::PlaceholderText, muted);
        // The factors are percentages: lighter(130) is 30 percent brighter, and darker(130)
        // divides the brightness by 1.3.
        result.setColor(group, QPalette::Light, panelRaised.lighter(130));
        result.setColor(group, QPalette::Midlight, panelRaised.lighter(115));
        result.setColor(group, QPalette::Mid, panel);
        result.setColor(group, QPalette::Dark, surface.darker(130));
        result.setColor(group, QPalette::Shadow, QColor(0, 0, 0));
        result.setColor(group, QPalette::Link, accent);
    }
    return result;
}

// Caps the radius at half the shorter side, so a large radius gives a pill shape: a 100 by 20 rect
// asked for 14 gets 10. The shape is added to whatever the path already holds.
void addRoundedRect(QPainterPath& path, const QRectF& rect, qreal radius) {
    const qreal r = std::min(radius, std::min(rect.width(), rect.height()) / 2);
    path.addRoundedRect(rect, r, r);
}

} // namespace ReefTheme

namespace {

// The stroke of a 1-point outline sits inside the widget's rect.
QRectF strokeRect(const QRect& rect, qreal lineWidth) {
    // A pen is centred on its path, so half its width would fall outside the widget and be
    // clipped. For a 100 by 40 rect and a 1-point line, the path runs from 0.5 to 99.5 across and
    // from 0.5 to 39.5 down.
    const qreal inset = lineWidth / 2;
    return QRectF(rect).adjusted(inset, inset, -inset, -inset);
}

} // namespace

ReefButtonStyle::Look ReefButtonStyle::look(bool pressed) const {
    Look look;
    // The painter applies this to the whole button, on top of the separate opacities below. A
    // disabled prominent fill therefore ends at 0.38 * 0.65, about 0.25, and a disabled plain
    // label at 0.55 * 0.65, about 0.36.
    look.bodyOpacity = isEnabled ? 1.0 : 0.65;
    if (prominent) {
        look.label = ReefTheme::surface;
        look.fill = ReefTheme::accent;
        // Pressed matters just while the button is enabled; a disabled one looks the same either
        // way.
        look.fillOpacity = isEnabled ? (pressed ? 0.82 : 1.0) : 0.38;
        look.outline = ReefTheme::withOpacity(ReefTheme::accent, isEnabled ? 0.35 : 0.16);
    } else {
        look.label = ReefTheme::ink;
        look.labelOpacity = isEnabled ? 1.0 : 0.55;
        look.fill = ReefTheme::panelRaised;
        look.fillOpacity = isEnabled ? (pressed ? 0.75 : 1.0) : 0.7;
        look.outline = ReefTheme::line;
    }
    return look;
}

ReefButton::ReefButton(const QString& text, bool prominent, QWidget* parent)
    : QPushButton(text, parent), prominent_(prominent) {
    // Clicks do not take focus, so the focus ring shows only for keyboard users.
    setFocusPolicy(Qt::TabFocus);
    // Enter and Return press a focused button too, not only Space, as in a dialog.
    setAutoDefault(true);
    setCursor(Qt::PointingHandCursor);
    setFont(ReefButtonStyle::labelFont());
}

// Measures with the same font and text that paintEvent draws, so a change to one must be made in
// the other or labels will no longer fit their padding.
QSize ReefButton::sizeHint() const {
    const QFontMetrics metrics(ReefButtonStyle::labelFont());
    return {metrics.horizontalAdvance(text()) + 2 * ReefButtonStyle::horizontalPadding,
            metrics.height() + 2 * ReefButtonStyle::verticalPadding};
}

// Draws everything itself without calling QPushButton's painting, so the platform style adds no
// frame or focus mark of its own.
void ReefButton::paintEvent(QPaintEvent*) {
    const auto look = buttonStyle().look(isDown());
    QPainter painter(this);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(look.bodyOpacity);

    QPainterPath shape;
    ReefTheme::addRoundedRect(shape, strokeRect(rect(), 1), ReefButtonStyle::cornerRadius);
    painter.fillPath(shape, ReefTheme::withOpacity(look.fill, look.fillOpacity));
    painter.setPen(QPen(look.outline, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(shape);
    // The ring's path lies 1.75 inside the widget, so its 1.5-point stroke covers 1.0 to 2.5 and
    // starts just where the 1-point outline ends. The radius is one less so the corners follow the
    // outline.
    if (hasFocus()) {
        QPainterPath ring;
        ReefTheme::addRoundedRect(ring, strokeRect(rect(), 1.5).adjusted(1, 1, -1, -1),
                                  ReefButtonStyle::cornerRadius - 1);
        painter.setPen(QPen(ReefTheme::withOpacity(ReefTheme::ink, 0.6), 1.5));
        painter.drawPath(ring);
    }

    painter.setFont(ReefButtonStyle::labelFont());
    painter.setPen(ReefTheme::withOpacity(look.label, look.labelOpacity));
    painter.drawText(rect(), Qt::AlignCenter, text());
    painter.restore();
}

ChannelToggleButtonStyle::Look ChannelToggleButtonStyle::look(bool pressed) const {
    Look look;
    if (!enabled) {
        look.label = ReefTheme::muted;
        look.labelOpacity = 0.55;
        look.fill = ReefTheme::panelRaised;
        look.fillOpacity = 0.45;
    } else {
        look.label = selected ? ReefTheme::surface : ReefTheme::ink;
        look.fill = selected ? ReefTheme::accent : ReefTheme::panelRaised;
        look.fillOpacity = pressed ? 0.82 : 1.0;
    }
    // Set outside the branches, so a disabled toggle that is selected keeps its accent outline,
    // the one sign of selection left once label and fill are dimmed.
    look.outline = selected ? ReefTheme::accent : ReefTheme::line;
    return look;
}

ChannelToggleButton::ChannelToggleButton(const QString& text, QWidget* parent) : QAbstractButton(parent) {
    setText(text);
    setFixedSize(ChannelToggleButtonStyle::width, ChannelToggleButtonStyle::height);
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setFont(ChannelToggleButtonStyle::labelFont());
}

// Repaints on a real change, so setting the same value repeatedly costs nothing.
void ChannelToggleButton::setSelected(bool selected) {
    if (selected_ != selected) {
        selected_ = selected;
        update();
    }
}

// Works like ReefButton's painting but without an overall opacity: the Look dims label and fill
// for the disabled state, while the outline stays at full strength.
void ChannelToggleButton::paintEvent(QPaintEvent*) {
    const auto look = buttonStyle().look(isDown());
    QPainter painter(this);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);

    QPainterPath shape;
    ReefTheme::addRoundedRect(shape, strokeRect(rect(), 1), ChannelToggleButtonStyle::cornerRadius);
    painter.fillPath(shape, ReefTheme::withOpacity(look.fill, look.fillOpacity));
    painter.setPen(QPen(look.outline, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(shape);
    if (hasFocus()) {
        painter.setPen(QPen(ReefTheme::withOpacity(ReefTheme::ink, 0.6), 1.5));
        QPainterPath ring;
        ReefTheme::addRoundedRect(ring, strokeRect(rect(), 1.5).adjusted(1, 1, -1, -1),
                                  ChannelToggleButtonStyle::cornerRadius - 1);
        painter.drawPath(ring);
    }

    painter.setFont(ChannelToggleButtonStyle::labelFont());
    painter.setPen(ReefTheme::withOpacity(look.label, look.labelOpacity));
    painter.drawText(rect(), Qt::AlignCenter, text());
    painter.restore();
}

namespace {

// A borderless segment: only its label is drawn; the toggle paints the track and indicator.
class ModeSegment final : public QAbstractButton {
public:
    ModeSegment(GenerationMode mode, QWidget* parent) : QAbstractButton(parent), mode_(mode) {
        setText(ThreeWayModeToggle::segmentLabel(mode));
        setObjectName(ThreeWayModeToggle::segmentObjectName(mode));
        setAccessibleName(text());
        setFocusPolicy(Qt::TabFocus);
        setCursor(Qt::PointingHandCursor);
    }

    GenerationMode mode() const { return mode_; }
    // Changes the label's colour and nothing else; which mode is selected is decided by the
    // toggle, which calls this on its segments.
    void setSelectedLook(bool selected) {
        if (selected_ != selected) {
            selected_ = selected;
            update();
        }
    }

protected:
    // Leaves the background unpainted so the parent's track and indicator show through. Painter
    // opacity does not pass from parent to child, so the disabled opacity has to be applied here
    // as well as in the toggle.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setOpacity(isEnabled() ? 1.0 : ThreeWayModeToggle::disabledOpacity);
        painter.setFont(ReefTheme::font(ReefTheme::FontWeight::semiBold, 15));
        painter.setPen(selected_ ? ReefTheme::surface : ReefTheme::muted);
        painter.drawText(rect(), Qt::AlignCenter, text());
        if (hasFocus()) {
            painter.setPen(QPen(ReefTheme::withOpacity(ReefTheme::accent, 0.8), 1.5));
            painter.setBrush(Qt::NoBrush);
            // Inset by 4 plus half the stroke, the ring stays inside the indicator, which starts 3
            // from the segment's edges.
            painter.drawRoundedRect(strokeRect(rect(), 1.5).adjusted(4, 4, -4, -4), 12, 12);
        }
        painter.restore();
    }

private:
    GenerationMode mode_;
    bool selected_ = false;
};

} // namespace

ThreeWayModeToggle::ThreeWayModeToggle(GenerationMode selection, std::vector<GenerationMode> modes,
                                       int segmentWidth, int height, QWidget* parent)
    : QWidget(parent), selection_(selection), modes_(std::move(modes)), segmentWidth_(segmentWidth),
      height_(height), animation_(new QVariantAnimation(this)) {
    setAccessibleName(QStringLiteral("Generation mode"));
    setFixedSize(sizeHint());
    // Placed straight at the selected segment, so the first display shows no slide.
    indicatorX_ = indicatorOffset(modes_, selection_, segmentWidth_);

    animation_->setDuration(animationMilliseconds);
    animation_->setEasingCurve(QEasingCurve::InOutQuad);
    // Each animation step stores the new offset and schedules a repaint; paintEvent reads
    // indicatorX_ and never asks the animation.
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        indicatorX_ = value.toReal();
        update();
    });

    int x = 0;
    for (const GenerationMode mode : modes_) {
        // The toggle is the parent and deletes the segments; segments_ merely points at them. They
        // are placed by hand, at 0, 100 and 200 for three segments 100 wide, which works because
        // the toggle's size is fixed.
        auto* segment = new ModeSegment(mode, this);
        segment->setGeometry(x, 0, segmentWidth_, height_);
        connect(segment, &QAbstractButton::clicked, this, [this, mode] { choose(mode); });
        segments_.push_back(segment);
        x += segmentWidth_;
    }
    updateSegments();
}

ThreeWayModeToggle::~ThreeWayModeToggle() = default;

qreal ThreeWayModeToggle::indicatorOffset(const std::vector<GenerationMode>& modes, GenerationMode selection,
                                          int segmentWidth) {
    const auto found = std::find(modes.begin(), modes.end(), selection);
    // A selection that is not among the modes is shown at index 1. With segments 100 wide, the
    // third mode gives 2 * 100 + 3 = 203 and an unlisted one gives 103; the 3 is the gap to the
    // segment's left edge.
    const auto index = found == modes.end() ? 1 : found - modes.begin();
    return static_cast<qreal>(segmentWidth) * static_cast<qreal>(index) + 3;
}

bool ThreeWayModeToggle::isAnimating() const {
    return animation_->state() == QAbstractAnimation::Running;
}

QString ThreeWayModeToggle::segmentLabel(GenerationMode mode) {
    switch (mode) {
    case GenerationMode::drums:
        return QStringLiteral("Drums");
    case GenerationMode::loops:
        return QStringLiteral("Loops");
    case GenerationMode::stabs:
        return QStringLiteral("Stabs");
    }
    return {};
}

// Built from storedName rather than the visible label, so rewording a label leaves the object name
// alone. The length is passed explicitly, so the text need not end in a null character.
QString ThreeWayModeToggle::segmentObjectName(GenerationMode mode) {
    return QStringLiteral("modeSegment_") +
           QString::fromUtf8(storedName(mode).data(), storedName(mode).size());
}

QSize ThreeWayModeToggle::sizeHint() const {
    return {segmentWidth_ * static_cast<int>(modes_.size()), height_};
}

// Moves the selection without emitting selectionChanged, so code can set the mode without
// triggering its own handler; choose adds the signal for user clicks.
void ThreeWayModeToggle::setSelection(GenerationMode mode) {
    if (mode == selection_) {
        return;
    }
    selection_ = mode;
    // start() has no effect on a running animation, so an unfinished slide is stopped first. The
    // new one begins at the current offset: interrupted at 120 on its way to 203, the indicator
    // turns back from 120 without a jump.
    animation_->stop();
    animation_->setStartValue(indicatorX_);
    animation_->setEndValue(indicatorOffset(modes_, selection_, segmentWidth_));
    animation_->start();
    // The labels switch colour at once, while the indicator is still on its way.
    updateSegments();
}

// Handles clicks from the segments. Clicking the selected one does nothing, and the signal goes
// out after the selection is stored, so handlers already see the new state.
void ThreeWayModeToggle::choose(GenerationMode mode) {
    if (mode == selection_) {
        return;
    }
    setSelection(mode);
    emit selectionChanged(mode);
}

void ThreeWayModeToggle::updateSegments() {
    for (auto* button : segments_) {
        // The cast relies on the constructor filling segments_ with ModeSegment objects; any other
        // button type in that list would make it undefined behaviour.
        auto* segment = static_cast<ModeSegment*>(button);
        segment->setSelectedLook(segment->mode() == selection_);
    }
}

// Runs before the child segments paint, which puts the track and indicator under the labels.
void ThreeWayModeToggle::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(isEnabled() ? 1.0 : disabledOpacity);

    const QRectF track = strokeRect(rect(), 1);
    QPainterPath trackShape;
    ReefTheme::addRoundedRect(trackShape, track, track.height() / 2);
    painter.fillPath(trackShape, ReefTheme::panelRaised);
    painter.setPen(QPen(ReefTheme::line, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(trackShape);

    // The offset already includes the 3-point gap on the left, so taking 6 off the width leaves 3
    // on the right too: in a 100-wide second segment it spans 103 to 197.
    const QRectF indicator(indicatorX_, 3, segmentWidth_ - 6, height_ - 6);
    QPainterPath indicatorShape;
    ReefTheme::addRoundedRect(indicatorShape, indicator, indicator.height() / 2);
    painter.fillPath(indicatorShape, ReefTheme::ink);
    painter.restore();
}

} // namespace kelpforge
