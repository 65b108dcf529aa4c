/*
 * Checks the meter drawing on an ImageCanvas sized like Image1, 256 by 106, with the resistance
 * scale shown: where the needle ends for a given position, that it is drawn red and erased to
 * black, that it is clipped at the surface edge, that drawing and erasing restore the scale
 * exactly, and that ApplyLevel changes widths only.
 */
#include "ui/meter.h"

#include <gtest/gtest.h>

#include <QImage>

#include "ui/qt_app.h"
#include "ui/widgets.h"

namespace kalvex {
namespace {

class MeterTest : public ::testing::Test {
protected:
    MeterTest() {
        QtApp();
        canvas_.resize(256, 106);
        canvas_.setPenWidth(2);
        scale_ = QImage(":/scales/resistance.png");
        ShowScale(canvas_, scale_);
    }
    ImageCanvas canvas_;
    QImage scale_;
};

struct EndPointCase {
    float position;
    QPoint end;
};

TEST_F(MeterTest, NeedleReachesItsEndPointInRed) {
    const EndPointCase cases[] = {
        {0.0f, {20, 67}},
        {4.5f, {128, 35}},
        {9.0f, {236, 67}},
        {-1.0f, {0, 82}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        DrawNeedle(canvas_, c.position);
        EXPECT_EQ(canvas_.pixel(c.end), QColor(Qt::red));
        // Two pixels further out the needle has ended.
        const QPointF out = QPointF(c.end - QPoint(128, 230)) / 195.0 * 2.0;
        const QPoint beyond = c.end + out.toPoint();
        if (canvas_.surface().rect().contains(beyond)) {
            EXPECT_NE(canvas_.pixel(beyond), QColor(Qt::red));
        }
        EraseNeedle(canvas_, c.position);
        EXPECT_EQ(canvas_.pixel(c.end), QColor(Qt::black));
    }
}

TEST_F(MeterTest, NeedleBeyondTheRightEdgeIsClipped) {
    // Position 10 ends at (256, 83), one column outside the surface.
    DrawNeedle(canvas_, 10.0f);
    EXPECT_EQ(canvas_.pixel({255, 83}), QColor(Qt::red));
}

TEST_F(MeterTest, DrawingAndErasingLeavesTheScaleIntact) {
    ASSERT_FALSE(scale_.isNull());
    const QImage before = canvas_.surface().copy();
    // Steps of 0.25 are exact in float, so the loop hits the 45 positions from -1 to 10 without
    // drift, past both ends of the scale.
    for (float position = -1.0f; position <= 10.0f; position += 0.25f) {
        DrawNeedle(canvas_, position);
        EraseNeedle(canvas_, position);
    }
    EXPECT_EQ(canvas_.surface(), before);
}

TEST_F(MeterTest, ScaleIsDrawnAtTheTopLeftOverBlack) {
    const QImage& surface = canvas_.surface();
    // Both sides are converted to RGB32 so that pixels, not image formats, are compared; the scale
    // fills the top 80 rows and the 26 rows below must stay black.
    EXPECT_EQ(surface.copy(0, 0, 256, 80).convertToFormat(QImage::Format_RGB32),
              scale_.convertToFormat(QImage::Format_RGB32));
    for (int y = 80; y < 106; ++y) {
        for (int x = 0; x < 256; ++x) ASSERT_EQ(surface.pixelColor(x, y), QColor(Qt::black));
    }
}

TEST(LevelTest, WidthsChangeAndHeightsStay) {
    QtApp();
    QWidget bar, mark;
    bar.resize(107, 2);
    mark.resize(2, 4);
    // The pair sets the bar's and the mark's widths, here 119 and 2; {0, 0} empties both, while
    // the heights 2 and 4 stay.
    ApplyLevel(bar, mark, {119, 2});
    EXPECT_EQ(bar.size(), QSize(119, 2));
    EXPECT_EQ(mark.size(), QSize(2, 4));
    ApplyLevel(bar, mark, {0, 0});
    EXPECT_EQ(bar.size(), QSize(0, 2));
    EXPECT_EQ(mark.size(), QSize(0, 4));
}

}  // namespace
}  // namespace kalvex
