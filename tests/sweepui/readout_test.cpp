// The sweep window's value texts and its cursor's choice of point.

#include "sweepui/readout.h"

#include <gtest/gtest.h>

namespace kalvex::sweepui {
namespace {

TEST(Engineering, PrefixesDigitsAndRounding) {
    const struct {
        double value;
        const char* unit;
        int digits;
        const char* text;
    } kCases[] = {
        {4.7e-6, "F", 5, "4.7 \u00b5F"},
        {1000.0, "Hz", 6, "1 kHz"},
        {-2.5e-3, "H", 5, "-2.5 mH"},
        {999.9996, "\u03a9", 4, "1 k\u03a9"},  // rounds up into the next prefix
        {999.4, "\u03a9", 4, "999.4 \u03a9"},
        {3.3e-13, "F", 3, "0.33 pF"},  // below pico stays pico
        {0.0, "\u03a9", 5, "0 \u03a9"},
        {4.123456, "", 3, "4.12"},           // a ratio has no prefix
        {3.04e-4, "Hz", 2, "300 \u00b5Hz"},  // no exponent where digits run out
        {6.2, "ohm", 5, "6.2 \u03a9"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(Engineering(c.value, c.unit, c.digits), c.text) << c.value;
    }
}

TEST(CursorText, ReadsEveryQuantityOfThePoint) {
    sweep::PointResult inductive;
    inductive.frequency = 1000.0;
    inductive.z = {8.0, 1.75};
    inductive.magnitude = 8.189;
    inductive.thetaDegrees = 12.339;
    inductive.inductive = true;
    inductive.lsCs = 278.5e-6;
    EXPECT_EQ(CursorText(inductive),
              "f = 1 kHz   |Z| = 8.189 \u03a9   \u03b8 = 12.339\u00b0   R = 8 \u03a9   "
              "X = 1.75 \u03a9   Ls = 278.5 \u00b5H");

    sweep::PointResult capacitive = inductive;
    capacitive.z = {0.3, -33.86};
    capacitive.inductive = false;
    capacitive.lsCs = 4.7e-6;
    EXPECT_NE(CursorText(capacitive).find("X = -33.86 \u03a9   Cs = 4.7 \u00b5F"),
              std::string::npos);

    sweep::PointResult failed;
    failed.frequency = 20.0;
    failed.error = "Floating point division by zero";
    EXPECT_EQ(CursorText(failed), "f = 20 Hz   Floating point division by zero");
}

TEST(NearestPoint, NearestOnALogScaleAmongTheMeasuredPoints) {
    std::vector<sweep::PointResult> points(4);
    const double f[] = {100.0, 1000.0, 2000.0, 10000.0};
    for (int i = 0; i < 4; ++i) points[static_cast<std::size_t>(i)].frequency = f[i];
    points[2].error = "failed";
    // 1500 Hz is nearer 2000 Hz on any scale, but that point failed.
    EXPECT_EQ(NearestPoint(points, 1500.0), 1u);
    // 350 Hz: 3.5 times 100 Hz, 2.86 times below 1 kHz.
    EXPECT_EQ(NearestPoint(points, 350.0), 1u);
    EXPECT_EQ(NearestPoint(points, 300.0), 0u);
    EXPECT_EQ(NearestPoint(points, 1e6), 3u);
    EXPECT_FALSE(NearestPoint(points, 0.0));
    EXPECT_FALSE(NearestPoint({}, 1000.0));
}

}  // namespace
}  // namespace kalvex::sweepui
