#include "client/common/ui/SupportImages.h"

#include <QImage>
#include <gtest/gtest.h>

#include "client/common/ui/testing/UiTestApp.h"

namespace velko::ui {
namespace {

// The ink of a drawn picture: the colour of its most opaque pixel, and how many pixels show.
struct SInk {
    QColor colour;
    int shown = 0;
};
SInk InkOf(const QPixmap& pixmap) {
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    SInk ink;
    int best = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() > 0) ++ink.shown;
            if (c.alpha() > best) best = c.alpha(), ink.colour = c;
        }
    return ink;
}

// Every name: a picture of the asked size, drawn (not blank, not filled), white ink for the dark
// appearance and dark ink for the light one.
TEST(SupportImages, EachNameIsDrawnInTheInkOfItsAppearance) {
    testing::UiTestApp();
    const QStringList names = SupportImageNames();
    ASSERT_EQ(names.size(), 12);
    for (const QString& name : names) {
        const QPixmap picture = SupportImage(name, 20, 2.0);
        ASSERT_FALSE(picture.isNull()) << name.toStdString();
        EXPECT_EQ(picture.size(), QSize(40, 40)) << name.toStdString();
        const SInk ink = InkOf(picture);
        EXPECT_GT(ink.shown, 40) << name.toStdString();
        EXPECT_LT(ink.shown, 40 * 40 / 2) << name.toStdString() << ": an outline, not a filled square";
        if (name.endsWith("_w")) {
            EXPECT_GT(ink.colour.lightness(), 200) << name.toStdString();
        } else {
            EXPECT_LT(ink.colour.lightness(), 80) << name.toStdString();
        }
    }
    // Each picture differs from the others of its ink.
    for (int i = 0; i < names.size(); i += 2)
        for (int j = i + 2; j < names.size(); j += 2)
            EXPECT_NE(SupportImage(names[i]).toImage(), SupportImage(names[j]).toImage())
                << names[i].toStdString() << " " << names[j].toStdString();
}

TEST(SupportImages, UnknownNamesAndSizesGiveNothing) {
    testing::UiTestApp();
    for (const char* name : {"3048_phone", "3048_phone_x", "", "../3048_phone_w", "3048_PHONE_W"})
        EXPECT_TRUE(SupportImage(QString::fromLatin1(name)).isNull()) << name;
    EXPECT_TRUE(SupportImage("3048_phone_w", 0).isNull());
    EXPECT_TRUE(SupportImage("3048_phone_w", 20, 0).isNull());
}

}  // namespace
}  // namespace velko::ui
