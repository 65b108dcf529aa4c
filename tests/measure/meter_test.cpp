/*
 * Checks the analogue meter and status read-outs. NeedleEndPoint maps a scale position to exact
 * pixel coordinates, and UpdateMeter turns the state's MeterValue into a clamped needle position
 * per mode, recording the erased and drawn needles in a PassResult. UpdateLevel gives the input
 * level bar and mark widths. LoadText and ReferenceText format the processing load and the
 * standard resistor with a chosen decimal separator.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "core/arith.h"
#include "measure/measurement.h"

namespace kalvex {
namespace {

struct EndPointCase {
    float position;
    Point expected;
};

void PrintTo(const EndPointCase& c, std::ostream* os) { *os << "position " << c.position; }

class NeedleEndPointTest : public testing::TestWithParam<EndPointCase> {};

// Integer equality, so the end point's rounding is part of what is checked. Positions 0 and 9 sit
// mirror-wise around x = 128, where position 4.5 is the top of the arc.
TEST_P(NeedleEndPointTest, MatchesTheScale) {
    const EndPointCase& c = GetParam();
    const Point p = NeedleEndPoint(c.position);
    EXPECT_EQ(p.x, c.expected.x);
    EXPECT_EQ(p.y, c.expected.y);
}

INSTANTIATE_TEST_SUITE_P(Cases, NeedleEndPointTest,
                         testing::Values(EndPointCase{0, {20, 67}}, EndPointCase{4.5f, {128, 35}},
                                         EndPointCase{9, {236, 67}}, EndPointCase{10, {256, 83}},
                                         EndPointCase{-1, {0, 82}}));

struct PositionCase {
    MeasurementMode mode;
    float meterValue;  // ohm, mH or uF, as the read-outs leave it
    float position;
};

void PrintTo(const PositionCase& c, std::ostream* os) {
    *os << "mode " << static_cast<int>(c.mode) << ", value " << c.meterValue;
}

class NeedlePositionTest : public testing::TestWithParam<PositionCase> {};

// The old needle position is reported as erased before the new one is computed, and the drawn
// needle equals the position stored back into the state.
TEST_P(NeedlePositionTest, ErasesTheOldNeedleAndDrawsTheNew) {
    const PositionCase& c = GetParam();
    MeasurementState state;
    state.NeedlePosition = 6.5f;
    state.MeterValue = c.meterValue;
    PassResult result;
    UpdateMeter(state, c.mode, result);

    EXPECT_EQ(result.erasedNeedle, 6.5f);
    EXPECT_NEAR(state.NeedlePosition, c.position, 1e-5);
    EXPECT_EQ(result.drawnNeedle, state.NeedlePosition);
}

// The cases fit one scale position per decade. In R, 0.01 gives 1 and 1 gives 3; in C the scale
// runs the other way, with 1 uF at 4 and 1e-4 at 8. Values past the ends clamp to within -1 and
// 10, and a zero lands at a fixed end (0 for R and L, 9 for C).
INSTANTIATE_TEST_SUITE_P(Cases, NeedlePositionTest,
                         testing::Values(PositionCase{MeasurementMode::R, 0, 0},
                                         PositionCase{MeasurementMode::R, 0.01f, 1},
                                         PositionCase{MeasurementMode::R, 1, 3},
                                         PositionCase{MeasurementMode::Ref, 1e6f, 9},
                                         PositionCase{MeasurementMode::R, 2e7f, 10},  // clamped
                                         PositionCase{MeasurementMode::R, -5,
                                                      -0.99999998f},  // clamped
                                         PositionCase{MeasurementMode::C, 1, 4},
                                         PositionCase{MeasurementMode::C, 0.0001f, 8},
                                         PositionCase{MeasurementMode::C, 0, 9},
                                         PositionCase{MeasurementMode::C, -0.001f, 9.9999998f},
                                         PositionCase{MeasurementMode::C, 100000, -1},
                                         PositionCase{MeasurementMode::L, 1000, 8},     // 1 H
                                         PositionCase{MeasurementMode::L, 0.0001f, 1},  // 100 nH
                                         PositionCase{MeasurementMode::L, 0, 0}));

// When scaling overflows, the erase has already been recorded but nothing is drawn. The state
// keeps its old position, so the needle stays off the screen.
TEST(NeedlePositionTest, ScalingOverflowLeavesTheNeedleErased) {
    MeasurementState state;
    state.NeedlePosition = 3;
    state.MeterValue = 1e37f;
    PassResult result;
    EXPECT_THROW(UpdateMeter(state, MeasurementMode::C, result), ArithmeticError);
    EXPECT_EQ(result.erasedNeedle, 3.0f);
    EXPECT_FALSE(result.drawnNeedle);
    EXPECT_EQ(state.NeedlePosition, 3.0f);
}

struct LevelCase {
    const char* name;
    Complex U1;
    Complex U2;
    LevelWidths expected;
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class LevelTest : public testing::TestWithParam<LevelCase> {};

// The cases set the left-input phasors U1 and U2. ToneLowHalf shows that U2 alone sets the bar,
// and widths saturate at 119 with mark 2 from full scale on.
TEST_P(LevelTest, BarFollowsTheLeftInput) {
    const LevelCase& c = GetParam();
    MeasurementState state;
    state.U1 = c.U1;
    state.U2 = c.U2;
    const LevelWidths widths = UpdateLevel(state);
    EXPECT_EQ(widths.bar, c.expected.bar);
    EXPECT_EQ(widths.mark, c.expected.mark);
}

// A ToneHigh sine of amplitude A detects to a magnitude of 10200 A; the half steps keep
// the level's fraction well away from the truncation.
INSTANTIATE_TEST_SUITE_P(
    Cases, LevelTest,
    testing::Values(LevelCase{"Silent", {0.1, 0.1}, {0.1, 0.1}, {0, 0}},
                    LevelCase{"JustBelowFullScale", {32767.5 * 10200, 0}, {}, {118, 0}},
                    LevelCase{"FullScale", {0, 32768.5 * 10200}, {}, {119, 2}},
                    LevelCase{"BeyondFullScale", {3e9, 3e9}, {3e9, 3e9}, {119, 2}},
                    LevelCase{"ToneLowHalf", {}, {16384.5 * 20400 / 1.57402646463163, 0}, {59, 0}}),
    [](const auto& info) { return info.param.name; });

// Load is (detection + processing) ticks as a share of one block at the given tick frequency. For
// example, 20000 + 400 = 20400 of 2040000 ticks gives 1.0%. A zero frequency gives 0.0% rather
// than a division by zero.
struct LoadCase {
    int64_t detection;
    int64_t processing;
    int64_t frequency;
    const char* separator;
    const char* expected;
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.expected; }

class LoadTextTest : public testing::TestWithParam<LoadCase> {};

TEST_P(LoadTextTest, ShowsShareOfOneBlock) {
    const LoadCase& c = GetParam();
    EXPECT_EQ(LoadText(c.detection, c.processing, c.frequency, c.separator), c.expected);
}

// With 4410000 ticks per second one block lasts 2040000 ticks.
INSTANTIATE_TEST_SUITE_P(Cases, LoadTextTest,
                         testing::Values(LoadCase{0, 0, 4410000, ".", "CPU: 0.0% load"},
                                         LoadCase{20000, 400, 4410000, ".", "CPU: 1.0% load"},
                                         LoadCase{70584, 0, 4410000, ",", "CPU: 3,5% load"},
                                         LoadCase{2040000, 2040000, 4410000, ".",
                                                  "CPU: 200.0% load"},
                                         LoadCase{123, 456, 0, ".", "CPU: 0.0% load"}));

// Only the real part of CE is shown, with two decimals and the given separator. Its imaginary part
// of 3 does not appear.
TEST(ReferenceTextTest, ShowsTheStandardResistor) {
    CalibrationConstants constants;
    EXPECT_EQ(ReferenceText(constants), "<100.00 om>");
    constants.CE = {47.5, 3};
    EXPECT_EQ(ReferenceText(constants, ","), "<47,50 om>");
}

}  // namespace
}  // namespace kalvex
