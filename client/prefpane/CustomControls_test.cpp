/*
 * Checks the title fitting with a made-up width function, then the button and the label fade with
 * real widgets. The fitting test needs no font, which keeps its expected sizes exact. The widget
 * tests run no event loop: sizes are queried directly and animations are pushed to their end by
 * hand, so nothing depends on timing.
 */
#include "client/prefpane/CustomControls.h"

#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QLabel>
#include <QPropertyAnimation>

#include "client/common/ui/testing/UiTestApp.h"

namespace velko::prefpane {
namespace {

TEST(CustomButtonFit, ShrinksInStepsOfTwoTenthsUntilTheTitleFits) {
    struct SCase {
        double start;
        double available;
        double expected;
    };
    // A title 10 units wide per point.
    for (const SCase& c : std::vector<SCase>{{22, 500, 22}, {22, 220, 22}, {22, 219.9, 21.8}, {22, 150, 15},
                                             {22, 151, 15}, {22, 0, 0.2}, {22, -20, 0.2}}) {
        std::vector<double> tried;
        const double size = FitTitleFontSize(c.start, c.available, [&](double s) {
            tried.push_back(s);
            return 10 * s;
        });
        EXPECT_NEAR(size, c.expected, 1e-9) << c.available;
        // Every size tried lies on the 0.2 grid below the start, one after another.
        for (size_t i = 0; i < tried.size(); ++i) EXPECT_NEAR(tried[i], c.start - 0.2 * double(i), 1e-9);
    }
}

TEST(CustomButton, DefaultsAndATitleWiderThanTheButtonShrinksToFit) {
    ui::testing::UiTestApp();
    CCustomButton button(QStringLiteral("Choose the folders to back up now"));
    EXPECT_DOUBLE_EQ(button.cornerRadius(), 4.0);
    EXPECT_EQ(button.backgroundColor(), QColor::fromRgbF(0.344f, 0.77f, 0.945f));
    EXPECT_EQ(button.pressedColor(), QColor::fromRgbF(0.2f, 0.641f, 0.902f));
    // Qt holds back the resize event of a widget that is not shown, so this relies on
    // titleFontSize doing the fit itself.
    button.resize(1000, 60);
    EXPECT_DOUBLE_EQ(button.titleFontSize(), CCustomButton::kDefaultFontSize);
    button.resize(160, 60);
    const double size = button.titleFontSize();
    EXPECT_LT(size, CCustomButton::kDefaultFontSize);
    auto width = [&](double s) {
        QFont font = button.font();
        font.setBold(true);
        font.setPointSizeF(s);
        return QFontMetricsF(font).horizontalAdvance(button.text());
    };
    EXPECT_LE(width(size), 160 - CCustomButton::kTitleMargin);
    // One step larger must overflow the 140 units left, which proves the result is the largest
    // fitting size and not just a small one.
    EXPECT_GT(width(size + 0.2), 160 - CCustomButton::kTitleMargin);
    // A new title is fitted again; wider again, the full size comes back.
    button.setText(QStringLiteral("OK"));
    button.resize(161, 60);
    EXPECT_DOUBLE_EQ(button.titleFontSize(), CCustomButton::kDefaultFontSize);
    // The body leaves the shadow's room: 6 to the right, 6 below.
    EXPECT_EQ(button.bodyRect(), QRectF(0, 0, 155, 54));
    button.setShadowOffsetSize(QSizeF(-4, 3));
    // A negative width throws the shadow left and a positive height throws it up, so the body
    // moves to (4, 3) and shrinks from 161 by 60 to 157 by 57.
    EXPECT_EQ(button.bodyRect(), QRectF(4, 3, 157, 57));
}

TEST(AnimatedText, AnEqualStringStartsNothingAndANewOneFadesOutThenIn) {
    ui::testing::UiTestApp();
    QLabel label(QStringLiteral("Connected"));
    EXPECT_FALSE(SetAnimatedText(&label, QStringLiteral("Connected")));
    EXPECT_EQ(RunningTextFade(&label), nullptr);
    EXPECT_EQ(label.graphicsEffect(), nullptr);

    ASSERT_TRUE(SetAnimatedText(&label, QStringLiteral("Paused")));
    QPropertyAnimation* out = RunningTextFade(&label);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->duration(), 200);
    EXPECT_EQ(out->endValue().toDouble(), 0.0);
    EXPECT_EQ(label.text(), QStringLiteral("Connected"));  // the old text while it fades out
    EXPECT_FALSE(SetAnimatedText(&label, QStringLiteral("Paused")));  // already on its way
    EXPECT_FALSE(SetAnimatedText(&label, QStringLiteral("Offline")));  // the fade ends with it
    // Reaching the end emits finished synchronously, so the text is swapped and the fade-in is
    // running when this call returns.
    out->setCurrentTime(out->duration());
    EXPECT_EQ(label.text(), QStringLiteral("Offline"));
    QPropertyAnimation* in = RunningTextFade(&label);
    ASSERT_NE(in, nullptr);
    // The first animation is deleted later, through the event loop, so its address is still taken
    // and the two pointers must differ.
    EXPECT_NE(in, out);
    EXPECT_EQ(in->duration(), 200);
    EXPECT_EQ(in->endValue().toDouble(), 1.0);
    in->setCurrentTime(in->duration());
    // Holds although the fade object itself still awaits its deferred deletion, because it has
    // given up its name. The next fade below starts beside it for the same reason.
    EXPECT_EQ(RunningTextFade(&label), nullptr);
    EXPECT_EQ(label.graphicsEffect(), nullptr);

    // Other durations.
    ASSERT_TRUE(SetAnimatedText(&label, QStringLiteral("Again"), 0.5, 1.0));
    EXPECT_EQ(RunningTextFade(&label)->duration(), 500);
}

}  // namespace
}  // namespace velko::prefpane
