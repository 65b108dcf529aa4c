#include <gtest/gtest.h>

#include <ostream>

#include "core/arith.h"
#include "measure/measurement.h"

namespace kalvex {
namespace {

enum class Kind { Inductance, Capacitance };

struct BlendCase {
    Kind kind;
    float X1;
    float X2;
    float blendedX1;  // X1 after the blend
    int red;          // of the blend colour
};

void PrintTo(const BlendCase& c, std::ostream* os) {
    *os << (c.kind == Kind::Inductance ? "L" : "C") << ", X1 " << c.X1 << ", X2 " << c.X2;
}

MeasurementState stateWith(float X1, float X2) {
    MeasurementState state;
    state.X1 = X1;
    state.X2 = X2;
    return state;
}

constexpr double kOmega = 69272.1179325;

class BlendTest : public testing::TestWithParam<BlendCase> {};

// An inductance moves from ToneHigh to ToneLow as X2 falls from -500 to -1000 ohm; a
// capacitance from ToneHigh to ToneLow in ten steps as |X2| falls from 20 to 10 ohm.
TEST_P(BlendTest, ChoosesAndColoursTheTone) {
    const BlendCase& c = GetParam();
    MeasurementState state = stateWith(c.X1, c.X2);
    const bool inductance = c.kind == Kind::Inductance;
    const ToneBlend blend = inductance ? ComputeInductance(state) : ComputeCapacitance(state);

    EXPECT_FLOAT_EQ(state.X1, c.blendedX1);
    EXPECT_FLOAT_EQ(blend.value,
                    inductance ? -c.blendedX1 / kOmega : 1000000 / (kOmega * c.blendedX1));
    EXPECT_EQ(state.MeterValue, blend.value);
    EXPECT_EQ(blend.panel1Color, static_cast<uint32_t>(c.red) | 0x00FF00u);
    EXPECT_EQ(blend.panel3Color, inductance ? kYellow : kLime);
}

constexpr Kind L = Kind::Inductance;
constexpr Kind C = Kind::Capacitance;

INSTANTIATE_TEST_SUITE_P(
    Cases, BlendTest,
    testing::Values(BlendCase{L, -4000, -500, -4000, 0},                    // ToneHigh: lime
                    BlendCase{L, -4000, -1000, -10000, 255},                // ToneLow: yellow
                    BlendCase{L, -8000, -750, -7750, 128},                  // half and half
                    BlendCase{L, -8000, -2000, -20000, 255},                // clamped below
                    BlendCase{L, 300, 40, 300, 0},                          // capacitive: X1
                    BlendCase{C, 1.5f, 10.9f, 1.09f, 255},                  // ToneLow: yellow
                    BlendCase{C, -1.5f, -10.9f, -1.09f, 255},               // magnitude counts
                    BlendCase{C, 2, 11, 2 * 0.1f + 0.9f * 1.1f, 229},       // w = 0.9
                    BlendCase{C, 2, 19.99f, 0.9f * 2 + 0.1f * 1.999f, 25},  // w = 0.1
                    BlendCase{C, 2, 20, 2, 0},                              // ToneHigh: lime
                    BlendCase{C, 2, 3e38f, 2, 0}, BlendCase{C, 2, -3e38f, 2, 0}));

struct FailureCase {
    float X1;
    float X2;
    const char* error;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << "X1 " << c.X1 << ", X2 " << c.X2; }

class CapacitanceFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(CapacitanceFailureTest, RaisesAndLeavesMeterValue) {
    const FailureCase& c = GetParam();
    MeasurementState state = stateWith(c.X1, c.X2);
    state.MeterValue = 42;
    try {
        ComputeCapacitance(state);
        FAIL() << "no error";
    } catch (const ArithmeticError& e) {
        EXPECT_STREQ(e.what(), c.error);
    }
    EXPECT_EQ(state.MeterValue, 42);
}

INSTANTIATE_TEST_SUITE_P(Cases, CapacitanceFailureTest,
                         testing::Values(FailureCase{0, 50, "Floating point division by zero"},
                                         FailureCase{1e-44f, 50, "Floating point overflow"}));

TEST(InductanceFailureTest, ToneLowReactanceTimesTenOverflows) {
    MeasurementState state = stateWith(-1, -3e38f);
    EXPECT_THROW(ComputeInductance(state), ArithmeticError);
    EXPECT_EQ(state.X1, -1);
}

// The slopes the card check's prediction takes are those of the blend the reading takes: a
// small step in X1 or X2 moves the blend by slope times step, inside the bands (where the
// inductance's weight follows X2) and outside them.
TEST(ReactanceBlendTest, SlopesAreTheBlendsOwn) {
    struct Point {
        bool inductance;
        double X1, X2;
    };
    for (const Point p : {Point{true, -300, -60}, Point{true, -9000, -1200}, Point{true, 50, 400},
                          Point{false, 40, 3.5}, Point{false, 700, 1500}, Point{false, 2, 0.5}}) {
        SCOPED_TRACE(testing::Message()
                     << (p.inductance ? "L" : "C") << " " << p.X1 << " " << p.X2);
        const auto blend = [&](double x1, double x2) {
            return p.inductance ? BlendInductance(x1, x2) : BlendCapacitance(x1, x2);
        };
        const ReactanceBlend at = blend(p.X1, p.X2);
        // Steps small enough to stay on one step of the capacitance's weight, large enough
        // that the single-precision weight moves smoothly with the inductance's.
        const double h = 1e-3;
        const double dX1 = (blend(p.X1 + h, p.X2).value - blend(p.X1 - h, p.X2).value) / (2 * h);
        const double dX2 = (blend(p.X1, p.X2 + h).value - blend(p.X1, p.X2 - h).value) / (2 * h);
        EXPECT_NEAR(at.slopeX1, dX1, 1e-3 * std::fabs(dX1) + 1e-6);
        EXPECT_NEAR(at.slopeX2, dX2, 2e-2 * std::fabs(dX2) + 1e-3);
    }
}

}  // namespace
}  // namespace kalvex
