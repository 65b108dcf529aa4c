// The embedded pictures: sizes, the needle's clearance, the tone colours along the arc and the
// level scale, pixel for pixel.

#include <gtest/gtest.h>

#include <QImage>
#include <QRect>
#include <QString>
#include <array>
#include <cmath>
#include <ostream>
#include <set>
#include <string>

#include "resources/palette.h"

namespace kalvex {
namespace {

using namespace palette;

// Rebuilds the pixel through qRgb, which always sets full alpha, so every comparison below goes by
// red, green and blue alone, whatever the stored transparency.
QRgb colourAt(const QImage& image, int x, int y) {
    const QRgb pixel = image.pixel(x, y);
    return qRgb(qRed(pixel), qGreen(pixel), qBlue(pixel));
}

TEST(Pictures, AreEmbeddedAtTheirSizes) {
    struct Picture {
        const char* path;
        QSize size;
    };
    for (const Picture& picture :
         {Picture{":/scales/resistance.png", {256, 80}},
          Picture{":/scales/inductance.png", {256, 80}},
          Picture{":/scales/capacitance.png", {256, 80}}, Picture{":/scales/level.png", {130, 12}},
          Picture{":/icons/kalvex.png", {32, 32}}}) {
        // Each failure message names the picture being checked.
        SCOPED_TRACE(picture.path);
        const QImage image(picture.path);
        // ASSERT returns from the whole test body, so a missing resource also skips the pictures
        // after it.
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), picture.size);
    }
}

// Tick colours at needle positions 0..9 and arc colours between neighbouring ticks.
struct ScaleCase {
    const char* name;
    const char* path;
    std::array<QRgb, 10> ticks;
    std::array<QRgb, 9> arc;
};

// One-letter aliases keep each row of the table below aligned as a strip of tones.
constexpr QRgb Y = kYellow;
constexpr QRgb G = kLime;
const ScaleCase kScales[] = {
    {"Resistance",
     ":/scales/resistance.png",
     {Y, Y, Y, Y, Y, Y, Y, Y, Y, Y},
     {Y, Y, Y, Y, Y, Y, Y, Y, Y}},
    {"Inductance",
     ":/scales/inductance.png",
     {G, G, G, G, G, G, G, G, Y, Y},
     {G, G, G, G, G, G, G, Y, Y}},
    {"Capacitance",
     ":/scales/capacitance.png",
     {Y, Y, Y, G, G, G, G, G, G, G},
     {Y, Y, Y, G, G, G, G, G, G}},
};

// Lets gtest show the case name instead of the struct's raw bytes when a parameter is printed.
void PrintTo(const ScaleCase& scale, std::ostream* out) { *out << scale.name; }

class ScaleTest : public ::testing::TestWithParam<ScaleCase> {
protected:
    // A fatal failure here makes gtest skip the test body, so no test reads a null image.
    void SetUp() override {
        image_ = QImage(GetParam().path);
        ASSERT_FALSE(image_.isNull());
    }

    // The non-black colours within a pixel of the point at distance r from the pivot in the
    // direction of needle position p.
    std::set<QRgb> coloursNear(double position, double r) const {
        // The angle in radians falls by 0.13 per needle position. For example, position 4.5 gives
        // a = 1.567; at r 200 that is cx = lround(128.76) = 129 and cy = 230 - 200 = 30.
        const double a = 2.152 - 0.13 * position;
        const int cx = static_cast<int>(std::lround(128 + r * std::cos(a)));
        // Image y grows downwards, so the sine is subtracted. The pivot lies below the 80-px-tall
        // picture.
        const int cy = static_cast<int>(std::lround(230 - r * std::sin(a)));
        std::set<QRgb> colours;
        // This scans a 3×3 block around the rounded point. The set drops repeats, so a caller
        // expecting exactly one colour also requires at least one non-black pixel there.
        for (int y = cy - 1; y <= cy + 1; ++y) {
            for (int x = cx - 1; x <= cx + 1; ++x) {
                if (colourAt(image_, x, y) != kBlack) colours.insert(colourAt(image_, x, y));
            }
        }
        return colours;
    }

    QImage image_;
};

// The needle (195 px from (128, 230), 2-px pen) is drawn and erased in the colour of pixel
// (0, 0); it may only ever meet black. The pictures are 16-colour art: no blended pixels.
TEST_P(ScaleTest, LeavesTheNeedleOnlyBlackAndUsesPureColours) {
    EXPECT_EQ(colourAt(image_, 0, 0), kBlack);
    for (int y = 0; y < image_.height(); ++y) {
        for (int x = 0; x < image_.width(); ++x) {
            const QRgb colour = colourAt(image_, x, y);
            if (colour == kBlack) continue;
            SCOPED_TRACE(testing::Message() << "pixel " << x << ", " << y);
            ASSERT_TRUE(colour == kYellow || colour == kLime || colour == kWhite) << colour;
            // Demands 3 px of clearance beyond the needle's 195-px reach.
            ASSERT_GE(std::hypot(x - 128.0, 230.0 - y), 198.0);
            // Coloured pixels are also held to the top 65 rows.
            ASSERT_LE(y, 64);
        }
    }
}

TEST_P(ScaleTest, MarksTheNeedlePositionsInTheToneColours) {
    for (int p = 0; p < 10; ++p) {
        // Ticks are probed at radius 204. Arc segments are probed at radius 200, halfway between
        // neighbouring positions.
        EXPECT_EQ(coloursNear(p, 204), std::set<QRgb>{GetParam().ticks[p]}) << "tick " << p;
    }
    for (int p = 0; p < 9; ++p) {
        EXPECT_EQ(coloursNear(p + 0.5, 200), std::set<QRgb>{GetParam().arc[p]})
            << "arc after tick " << p;
    }
}

// The generator uses each case's name, so test names end in Resistance, Inductance or Capacitance
// rather than an index.
INSTANTIATE_TEST_SUITE_P(Scales, ScaleTest, ::testing::ValuesIn(kScales),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Pictures, LevelScaleIsABarWithTickPairsEveryTwelveColumns) {
    const QImage image(":/scales/level.png");
    ASSERT_EQ(image.size(), QSize(130, 12));
    for (int y = 0; y < 12; ++y) {
        for (int x = 0; x < 130; ++x) {
            // Columns 1 to 121 carry the scale. (x - 1) % 12 == 0 selects 11 tick columns (1, 13,
            // …, 121). Every other pixel, including columns 0 and 122 to 129, must be silver.
            const bool inRange = x >= 1 && x <= 121;
            const bool bar = inRange && y >= 4 && y <= 7;
            const bool tick =
                inRange && (x - 1) % 12 == 0 && (y == 1 || y == 2 || y == 9 || y == 10);
            ASSERT_EQ(colourAt(image, x, y), bar || tick ? kBlack : kSilver) << x << ", " << y;
        }
    }
}

TEST(Pictures, IconIsLimeLetteringOnBlack) {
    const QImage image(":/icons/kalvex.png");
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) colours.insert(colourAt(image, x, y));
    }
    // Set equality means both colours must occur and no third one may.
    EXPECT_EQ(colours, (std::set<QRgb>{kBlack, kLime}));
}

// The installed icon at each theme size is the window's icon drawn larger or smaller: the
// same lime blocks, each a whole number of pixels (3/32 of the width), centred on black.
TEST(Pictures, ThemeIconsAreTheIconAtEachSize) {
    const QImage window(":/icons/kalvex.png");
    int windowLime = 0;
    for (int y = 0; y < window.height(); ++y) {
        for (int x = 0; x < window.width(); ++x) windowLime += colourAt(window, x, y) == kLime;
    }
    // At 32 px a block is 32·3/32 = 3 px square, so each block holds 9 lime pixels. The division
    // gives the block count, which must be at least one.
    const int blocks = windowLime / 9;
    ASSERT_GT(blocks, 0);
    for (const int size : {16, 32, 48, 64, 128, 256}) {
        SCOPED_TRACE(size);
        const QImage image(
            QStringLiteral(KALVEX_ICON_THEME_DIR "/%1x%1/apps/kalvex.png").arg(size));
        ASSERT_EQ(image.size(), QSize(size, size));
        // At 32 px the theme icon must match the window icon pixel for pixel.
        if (size == 32) {
            for (int y = 0; y < size; ++y) {
                for (int x = 0; x < size; ++x) {
                    ASSERT_EQ(colourAt(image, x, y), colourAt(window, x, y)) << x << ", " << y;
                }
            }
        }
        int lime = 0;
        QRect box;
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                const QRgb c = colourAt(image, x, y);
                ASSERT_TRUE(c == kLime || c == kBlack) << x << ", " << y;
                if (c == kLime) {
                    ++lime;
                    // Uniting unit rectangles grows the lime bounding box, starting from a null
                    // rect.
                    box |= QRect(x, y, 1, 1);
                }
            }
        }
        // Integer division truncates. 16 gives 1, 48 gives 4 (not 4.5), 64 gives 6 and 256 gives
        // 24.
        const int block = size * 3 / 32;
        EXPECT_EQ(lime, blocks * block * block);
        EXPECT_EQ(box.size(), QSize(10 * block, 7 * block));
        // With block 4 at 48 px the box is 40×28, so left = 4 and top = 10. An odd leftover puts
        // the extra pixel on the right or at the bottom.
        EXPECT_EQ(box.left(), (size - box.width()) / 2);
        EXPECT_EQ(box.top(), (size - box.height()) / 2);
    }
}

}  // namespace
}  // namespace kalvex
