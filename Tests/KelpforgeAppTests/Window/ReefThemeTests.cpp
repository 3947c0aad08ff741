// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeApp/Window/ReefTheme.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace kelpforge {
namespace {

using ReefTheme::FontWeight;

// The expected values are written out again as literals, so changing a palette colour means
// changing it here too.
TEST(ReefThemeTests, PaletteHoldsTheFixedSRGBColours) {
    struct Case {
        const char* name;
        QColor actual;
        QColor expected;
    };
    const Case cases[] = {
        {"surface", ReefTheme::surface, QColor(0x27, 0x28, 0x22)},
        {"panel", ReefTheme::panel, QColor(0x31, 0x33, 0x2B)},
        {"panelRaised", ReefTheme::panelRaised, QColor(0x3A, 0x3D, 0x33)},
        {"accent", ReefTheme::accent, QColor(0x99, 0x94, 0x7C)},
        {"ink", ReefTheme::ink, QColor(0xF8, 0xF8, 0xF2)},
        {"muted", ReefTheme::muted, QColor(0xB8, 0xB6, 0xA9)},
        {"success", ReefTheme::success, QColor(0x86, 0xB4, 0x2B)},
        {"danger", ReefTheme::danger, QColor(0xC4, 0x26, 0x5E)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.name;
    }
    // rgb() leaves out the alpha, so the white is compared here and the transparency on its own
    // below.
    EXPECT_EQ(ReefTheme::line.rgb(), QColor(Qt::white).rgb());
    // The tolerance allows for alpha held in steps of 1/255: 0.08 of 255 is 20.4, and both 20
    // (0.0784) and 21 (0.0824) pass.
    EXPECT_NEAR(ReefTheme::line.alphaF(), 0.08, 0.003);
}

constexpr FontWeight allWeights[] = {FontWeight::regular, FontWeight::medium, FontWeight::semiBold,
                                     FontWeight::bold};

// Gives the Qt weight each theme weight should map to, kept apart from the theme's own mapping so
// the tests do not compare that mapping with itself. There is no default case, so a compiler that
// warns about switches can point out a newly added weight.
QFont::Weight expectedWeight(FontWeight weight) {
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
    // Reached only by a value outside the four enumerators; the function has to return something
    // there.
    return QFont::Normal;
}

TEST(ReefThemeTests, FontUsesTheJetBrainsMonoFaceOfEachWeight) {
    // An empty style list means the family is not installed. The theme would then hand out its
    // fallback, and the face checks below would fail for a reason that has nothing to do with the
    // code.
    if (QFontDatabase::styles(ReefTheme::fontFamily).isEmpty()) {
        GTEST_SKIP() << "JetBrains Mono is not installed (fonts-jetbrains-mono)";
    }
    for (const auto weight : allWeights) {
        const QFont font = ReefTheme::font(weight, 14);
        // A QFont holds just the request, while QFontInfo reports the face Qt really matched.
        // Comparing the style name as well catches a weight that was imitated from another face.
        const QFontInfo resolved(font);
        EXPECT_EQ(resolved.family(), ReefTheme::fontFamily) << ReefTheme::fontStyleName(weight).toStdString();
        EXPECT_EQ(resolved.styleName(), ReefTheme::fontStyleName(weight));
        EXPECT_EQ(font.pixelSize(), 14);
        EXPECT_EQ(font.weight(), expectedWeight(weight));
    }
}

// Passing a family that does not exist forces the fallback even on machines where the real font is
// installed.
TEST(ReefThemeTests, MissingFacesFallBackToTheSystemMonospacedFontAtTheSameSizeAndWeight) {
    // Looked up at run time because the fixed-width font differs between systems.
    const QFont system = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    for (const auto weight : allWeights) {
        // Three sizes with four weights give twelve combinations, which shows that size and weight
        // come from the request and not from the system font.
        for (const int size : {12, 15, 32}) {
            const QFont font = ReefTheme::font(weight, size, QStringLiteral("No Such Mono Family"));
            EXPECT_EQ(font.family(), system.family());
            EXPECT_EQ(font.pixelSize(), size);
            EXPECT_EQ(font.weight(), expectedWeight(weight));
        }
    }
}

// Button styles

TEST(ReefButtonStyleTests, OpacitiesFollowProminenceEnablingAndPressing) {
    struct Case {
        bool prominent, enabled, pressed;
        qreal fill, label, body;
    };
    // All eight combinations of the three flags. Disabled wins over pressed: each pair of disabled
    // rows is identical, while an enabled press lowers just the fill, to 0.75 for a plain button
    // and 0.82 for a prominent one.
    const Case cases[] = {
        {false, true, false, 1.0, 1.0, 1.0},    {false, true, true, 0.75, 1.0, 1.0},
        {false, false, false, 0.7, 0.55, 0.65}, {false, false, true, 0.7, 0.55, 0.65},
        {true, true, false, 1.0, 1.0, 1.0},     {true, true, true, 0.82, 1.0, 1.0},
        {true, false, false, 0.38, 1.0, 0.65},  {true, false, true, 0.38, 1.0, 0.65},
    };
    for (const auto& c : cases) {
        const auto look = ReefButtonStyle{c.prominent, c.enabled}.look(c.pressed);
        SCOPED_TRACE(testing::Message()
                     << "prominent " << c.prominent << " enabled " << c.enabled << " pressed " << c.pressed);
        EXPECT_DOUBLE_EQ(look.fillOpacity, c.fill);
        EXPECT_DOUBLE_EQ(look.labelOpacity, c.label);
        EXPECT_DOUBLE_EQ(look.bodyOpacity, c.body);
        // The colours depend on prominence alone; enabling and pressing act through the opacities.
        EXPECT_EQ(look.fill, c.prominent ? ReefTheme::accent : ReefTheme::panelRaised);
        EXPECT_EQ(look.label, c.prominent ? ReefTheme::surface : ReefTheme::ink);
    }
    // A disabled prominent fill shows at about a quarter of its strength.
    const auto disabled = ReefButtonStyle{true, false}.look(false);
    // The two opacities multiply, because the body opacity applies on top of the fill: 0.38 * 0.65
    // = 0.247.
    EXPECT_NEAR(disabled.fillOpacity * disabled.bodyOpacity, 0.25, 0.01);
    // The extra parentheses keep the comma inside the braces from being read as a separator
    // between macro arguments.
    EXPECT_NEAR((ReefButtonStyle{true, true}.look(false).outline.alphaF()), 0.35, 0.01);
    EXPECT_NEAR(disabled.outline.alphaF(), 0.16, 0.01);
    EXPECT_EQ((ReefButtonStyle{false, true}.look(false).outline), ReefTheme::line);
}

// The colour of one pixel of a widget rendered over `surface`.
QColor renderedPixel(QWidget& widget, QPoint point) {
    // The image is as large as the widget, so a point in widget coordinates is also the pixel to
    // read.
    QImage image(widget.size(), QImage::Format_ARGB32);
    // Filled first, so that translucent paint mixes with a known colour.
    image.fill(ReefTheme::surface);
    // Passing DrawChildren alone leaves out the default DrawWindowBackground flag. With it, the
    // widget's window background would cover the surface colour and the blends would come out
    // wrong.
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image.pixelColor(point);
}

// Mixes each channel linearly, where opacity 0 gives `under` and 1 gives `over`. For accent over
// surface at 0.247, red runs from 39 towards 153: 39 + 114 * 0.247 = 67.2, rounded to 67.
QColor blend(const QColor& under, const QColor& over, qreal opacity) {
    const auto mix = [opacity](int a, int b) { return static_cast<int>(std::lround(a + (b - a) * opacity)); };
    return {mix(under.red(), over.red()), mix(under.green(), over.green()), mix(under.blue(), over.blue())};
}

// Allows 3 steps of 255 per channel, since painting in several translucent layers can round
// differently from the single calculation in blend.
void expectClose(const QColor& actual, const QColor& expected) {
    EXPECT_NEAR(actual.red(), expected.red(), 3)
        << actual.name().toStdString() << " vs " << expected.name().toStdString();
    EXPECT_NEAR(actual.green(), expected.green(), 3);
    EXPECT_NEAR(actual.blue(), expected.blue(), 3);
}

TEST(ReefButtonTests, PaintsItsFillAtTheStyleOpacities) {
    ReefButton prominent(QStringLiteral("GENERATE"), true);
    // No layout ever sizes this button, so it takes its hint before it is rendered and before its
    // height is used to place the sample point.
    prominent.resize(prominent.sizeHint());
    EXPECT_TRUE(prominent.isProminent());
    // The hint is the text's advance in the label font plus 28 pixels of horizontal padding in
    // total.
    EXPECT_EQ(prominent.sizeHint().width(),
              QFontMetrics(ReefButtonStyle::labelFont()).horizontalAdvance(QStringLiteral("GENERATE")) + 28);
    // Inside the left padding, clear of the corner and the label.
    const QPoint fillPoint(6, prominent.height() / 2);
    expectClose(renderedPixel(prominent, fillPoint), ReefTheme::accent);
    prominent.setEnabled(false);
    // Fill and body opacity fall on the same pixel, so one blend at their product describes the
    // result.
    expectClose(renderedPixel(prominent, fillPoint),
                blend(ReefTheme::surface, ReefTheme::accent, 0.38 * 0.65));

    ReefButton plain(QStringLiteral("CLEAR"));
    plain.resize(plain.sizeHint());
    plain.setEnabled(false);
    // A plain disabled fill keeps more strength than a prominent one: 0.7 * 0.65 = 0.455 against
    // 0.247.
    expectClose(renderedPixel(plain, fillPoint),
                blend(ReefTheme::surface, ReefTheme::panelRaised, 0.7 * 0.65));
}

TEST(ChannelToggleButtonStyleTests, LooksFollowSelectionEnablingAndPressing) {
    struct Case {
        bool selected, enabled, pressed;
        QColor fill;
        qreal fillOpacity;
        QColor label;
        qreal labelOpacity;
        QColor outline;
    };
    // Disabling replaces the fill with panelRaised even for a selected button, which leaves the
    // accent outline as the remaining sign of selection. Pressing while disabled is not in the
    // table; the loop after it covers that.
    const Case cases[] = {
        {true, true, true, ReefTheme::accent, 0.82, ReefTheme::surface, 1.0, ReefTheme::accent},
        {true, true, false, ReefTheme::accent, 1.0, ReefTheme::surface, 1.0, ReefTheme::accent},
        {false, true, true, ReefTheme::panelRaised, 0.82, ReefTheme::ink, 1.0, ReefTheme::line},
        {false, true, false, ReefTheme::panelRaised, 1.0, ReefTheme::ink, 1.0, ReefTheme::line},
        {true, false, false, ReefTheme::panelRaised, 0.45, ReefTheme::muted, 0.55, ReefTheme::accent},
        {false, false, false, ReefTheme::panelRaised, 0.45, ReefTheme::muted, 0.55, ReefTheme::line},
    };
    for (const auto& c : cases) {
        const auto look = ChannelToggleButtonStyle{c.selected, c.enabled}.look(c.pressed);
        SCOPED_TRACE(testing::Message()
                     << "selected " << c.selected << " enabled " << c.enabled << " pressed " << c.pressed);
        EXPECT_EQ(look.fill, c.fill);
        EXPECT_DOUBLE_EQ(look.fillOpacity, c.fillOpacity);
        EXPECT_EQ(look.label, c.label);
        EXPECT_DOUBLE_EQ(look.labelOpacity, c.labelOpacity);
        EXPECT_EQ(look.outline, c.outline);
    }
    // Pressing a disabled button changes nothing.
    for (const bool selected : {false, true}) {
        // Built disabled for both selection states, so that a press cannot show through in either
        // of them.
        const ChannelToggleButtonStyle style{selected, false};
        const auto pressed = style.look(true);
        const auto released = style.look(false);
        EXPECT_EQ(pressed.fill, released.fill);
        EXPECT_EQ(pressed.fillOpacity, released.fillOpacity);
        EXPECT_EQ(pressed.label, released.label);
        EXPECT_EQ(pressed.outline, released.outline);
    }
}

TEST(ChannelToggleButtonTests, IsFixedSizeAndKeepsItsSelectionWhileDisabled) {
    ChannelToggleButton button(QStringLiteral("CH3"));
    // The size is set on construction, so this button can be rendered below without a resize.
    EXPECT_EQ(button.size(), QSize(72, 28));
    // Selected first and disabled afterwards, to show that disabling does not clear the selection.
    button.setSelected(true);
    button.setEnabled(false);
    EXPECT_TRUE(button.isSelected());
    // The style is derived from the button's current state, so it must report both flags as they
    // now stand.
    EXPECT_EQ(button.buttonStyle().selected, true);
    EXPECT_EQ(button.buttonStyle().enabled, false);
    // Drawn dimmed, not with the selected fill.
    expectClose(renderedPixel(button, QPoint(5, 14)),
                blend(ReefTheme::surface, ReefTheme::panelRaised, 0.45));
}

// Mode toggle

const std::vector<GenerationMode> windowModes{GenerationMode::loops, GenerationMode::drums,
                                              GenerationMode::stabs};

// The offset is the index times the segment width plus 3, so with 82-pixel segments the three
// modes land at 3, 82 + 3 = 85 and 164 + 3 = 167.
TEST(ThreeWayModeToggleTests, IndicatorSitsThreePointsIntoTheSelectedSegment) {
    EXPECT_DOUBLE_EQ(ThreeWayModeToggle::indicatorOffset(windowModes, GenerationMode::loops, 82), 3);
    EXPECT_DOUBLE_EQ(ThreeWayModeToggle::indicatorOffset(windowModes, GenerationMode::drums, 82), 85);
    EXPECT_DOUBLE_EQ(ThreeWayModeToggle::indicatorOffset(windowModes, GenerationMode::stabs, 82), 167);
    // A selection missing from the list counts as the second position.
    EXPECT_DOUBLE_EQ(ThreeWayModeToggle::indicatorOffset({GenerationMode::loops, GenerationMode::stabs},
                                                         GenerationMode::drums, 82),
                     85);

    // Three segments of 82 pixels make the toggle 246 wide.
    ThreeWayModeToggle toggle(GenerationMode::drums, windowModes, 82, 34);
    EXPECT_EQ(toggle.size(), QSize(246, 34));
    // A new toggle starts with its indicator already in place; nothing slides in from the first
    // segment.
    EXPECT_DOUBLE_EQ(toggle.indicatorX(), 85);
    EXPECT_EQ(toggle.accessibleName(), QStringLiteral("Generation mode"));
}

TEST(ThreeWayModeToggleTests, PressingASegmentSelectsItsModeAndSlidesTheIndicator) {
    ThreeWayModeToggle toggle(GenerationMode::drums, windowModes, 82, 34);
    toggle.show();
    // The spy has to be attached before the click, or the signal would be missed.
    QSignalSpy chosen(&toggle, &ThreeWayModeToggle::selectionChanged);

    // Segments are looked up by an object name derived from their mode, so the test does not
    // depend on the order of the child widgets.
    auto* stabs =
        toggle.findChild<QAbstractButton*>(ThreeWayModeToggle::segmentObjectName(GenerationMode::stabs));
    ASSERT_NE(stabs, nullptr);
    EXPECT_EQ(stabs->text(), QStringLiteral("Stabs"));
    // Stabs is the third segment, so it starts at 2 * 82 = 164 and fills the full height.
    EXPECT_EQ(stabs->geometry(), QRect(164, 0, 82, 34));
    QTest::mouseClick(stabs, Qt::LeftButton, {}, QPoint(78, 30)); // a corner: the whole segment is clickable

    // Fatal on a mismatch, because the next line reads the first recorded signal.
    ASSERT_EQ(chosen.count(), 1);
    EXPECT_EQ(chosen.at(0).at(0).value<GenerationMode>(), GenerationMode::stabs);
    EXPECT_EQ(toggle.selection(), GenerationMode::stabs);
    // Checked straight after the click, before further events are processed: the selection has
    // already changed while the indicator is still on its way from 85 to 167.
    EXPECT_TRUE(toggle.isAnimating());
    EXPECT_LT(toggle.indicatorX(), 167);
    // The wait processes events so the animation can advance, for two seconds at most. The exact
    // position is compared only once the slide has ended.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !toggle.isAnimating(); }, 2000));
    EXPECT_DOUBLE_EQ(toggle.indicatorX(), 167);

    // The selected segment again: nothing to report.
    QTest::mouseClick(stabs, Qt::LeftButton);
    EXPECT_EQ(chosen.count(), 1);

    // A value set from outside moves the indicator without reporting a choice.
    toggle.setSelection(GenerationMode::loops);
    // This move slides too, so the position is read after the indicator has come to rest.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !toggle.isAnimating(); }, 2000));
    EXPECT_DOUBLE_EQ(toggle.indicatorX(), 3);
    EXPECT_EQ(chosen.count(), 1);
}

TEST(ThreeWayModeToggleTests, IsDrawnDimmedWhileDisabled) {
    ThreeWayModeToggle toggle(GenerationMode::drums, windowModes, 82, 34);
    // On the indicator, left of the segment's label.
    const QPoint indicatorPoint(92, 17);
    // The drums indicator starts at 85, so x = 92 lies 7 pixels inside it, at half of the 34-pixel
    // height. While enabled it shows plain ink.
    expectClose(renderedPixel(toggle, indicatorPoint), ReefTheme::ink);
    toggle.setEnabled(false);
    // Read from the class, so the expected colours follow if the constant changes.
    const qreal opacity = ThreeWayModeToggle::disabledOpacity;
    // Two layers are dimmed separately, so the blends nest: the track over the surface first, then
    // the ink indicator over that result. A single blend of ink over surface would ignore the
    // track showing through.
    expectClose(renderedPixel(toggle, indicatorPoint),
                blend(blend(ReefTheme::surface, ReefTheme::panelRaised, opacity), ReefTheme::ink, opacity));
}

} // namespace
} // namespace kelpforge
