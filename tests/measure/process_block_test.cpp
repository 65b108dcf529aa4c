#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <ostream>
#include <vector>

#include "audio/detection.h"
#include "measure/measurement.h"

namespace kalvex {
namespace {

// Right input: the current through the reference resistor; left input: the voltage across
// the resistor and the component in series. Both tones, with a component impedance per
// tone in the usual engineering sign convention.
PhasorSums detectCircuit(std::complex<double> zHigh, std::complex<double> zLow) {
    const double ref = 100.0;
    const double current = 60.0;
    std::vector<int16_t> frames(2 * kCaptureFrames);
    for (int n = 0; n < kCaptureFrames; ++n) {
        double left = 0, right = 0;
        for (const auto& [hz, z] : {std::pair{kToneHighHz, zHigh}, std::pair{kToneLowHz, zLow}}) {
            const std::complex<double> turn =
                std::polar(current, 2 * std::numbers::pi * hz * n / kSampleRate);
            right += (ref * turn).real();
            left += ((ref + z) * turn).real();
        }
        frames[2 * n] = static_cast<int16_t>(std::lround(left));
        frames[2 * n + 1] = static_cast<int16_t>(std::lround(right));
    }
    return DetectBlock(frames.data());
}

struct CircuitCase {
    const char* name;
    double resistance;   // ohm, in series
    double inductance;   // henry, 0 for none
    double capacitance;  // farad, 0 for none
};

void PrintTo(const CircuitCase& c, std::ostream* os) { *os << c.name; }

class CircuitTest : public testing::TestWithParam<CircuitCase> {};

// A capacitor reads as a positive reactance, an inductor as a negative one, at both tones.
TEST_P(CircuitTest, DetectedCircuitGivesItsImpedance) {
    const CircuitCase& c = GetParam();
    auto impedance = [&](double hz) {
        const double omega = 2 * std::numbers::pi * hz;
        std::complex<double> z{c.resistance, omega * c.inductance};
        if (c.capacitance != 0) z += 1.0 / std::complex<double>(0, omega * c.capacitance);
        return z;
    };
    const std::complex<double> zHigh = impedance(kToneHighHz), zLow = impedance(kToneLowHz);

    MeasurementState state;
    const PassResult result = ProcessBlock(state, detectCircuit(zHigh, zLow), MeasurementMode::R);

    ASSERT_FALSE(result.error) << *result.error;
    EXPECT_NEAR(state.R1, zHigh.real(), 0.5);
    EXPECT_NEAR(state.R2, zLow.real(), 0.5);
    EXPECT_NEAR((*result.impedance)[1], -zHigh.imag(), 0.02 * std::abs(zHigh.imag()));
    EXPECT_NEAR(state.X2, -zLow.imag(), 0.02 * std::abs(zLow.imag()));
}

INSTANTIATE_TEST_SUITE_P(Cases, CircuitTest,
                         testing::Values(CircuitCase{"Capacitor1uF", 5, 0, 1e-6},
                                         CircuitCase{"Inductor1mH", 2, 1e-3, 0}),
                         [](const auto& info) { return info.param.name; });

PhasorSums uniformSums(int32_t leftRe, int32_t leftIm, int32_t rightRe, int32_t rightIm) {
    return {leftRe, leftIm, rightRe, rightIm, leftRe, leftIm, rightRe, rightIm};
}

TEST(ProcessBlockTest, SilentInputsGiveZeroImpedance) {
    MeasurementState state;
    const PassResult result = ProcessBlock(state, PhasorSums{}, MeasurementMode::R);

    ASSERT_FALSE(result.error) << *result.error;
    EXPECT_EQ(state.U1, (Complex{0.1, 0.1}));
    EXPECT_EQ(state.V2, (Complex{0.1, 0.1}));
    EXPECT_EQ(*result.impedance, (std::array<float, 4>{0, 0, 0, 0}));
    EXPECT_EQ(*result.diagnostics,
              (std::array<std::string, 4>{"R= 0.000000 ohm", "LC= 0.000000 ohm", "RR= 0.000000 ohm",
                                          "LLC= 0.000000 ohm"}));
    // A reactance sum of exactly zero counts as an inductor.
    EXPECT_EQ(result.panel3->text.substr(0, 3), "L= ");
    EXPECT_EQ(*result.drawnNeedle, 0.0f);
    EXPECT_EQ(result.level->bar, 0);
    EXPECT_EQ(result.level->mark, 0);
}

TEST(ProcessBlockTest, LeftTwiceRightReadsTheReferenceResistance) {
    MeasurementState state;
    state.constants.CZ = state.constants.CCZ = {1e12, 0};
    const PassResult result =
        ProcessBlock(state, uniformSums(20000, 10000, 10000, 5000), MeasurementMode::R);

    ASSERT_FALSE(result.error) << *result.error;
    for (float r : {state.R1, state.R2}) EXPECT_NEAR(r, 100.0, 0.01);
    for (float x : {(*result.impedance)[1], state.X2}) EXPECT_NEAR(x, 0.0, 0.01);
}

TEST(ProcessBlockTest, ZeroBalanceStopsAtTheFirstQuotientKeepingThePhasors) {
    MeasurementState state;
    state.constants.CK = {0, 0};
    state.R1 = 7;
    const PassResult result =
        ProcessBlock(state, uniformSums(300, 400, 100, 200), MeasurementMode::R);

    EXPECT_EQ(result.error, "Floating point division by zero");
    EXPECT_EQ(state.U1, (Complex{300.1, 400.1}));
    EXPECT_EQ(state.V1, (Complex{100.1, 200.1}));
    EXPECT_EQ(state.P1, (Complex{0, 0}));
    // The other tone's phasors are this block's too, for a calibration right after.
    EXPECT_EQ(state.U2, (Complex{300.1, 400.1}));
    EXPECT_EQ(state.P2, (Complex{100.1, 200.1}));
    EXPECT_EQ(state.R1, 7);
    EXPECT_FALSE(result.impedance);
    EXPECT_FALSE(result.diagnostics);
    EXPECT_FALSE(result.counted);
}

struct ModeCase {
    MeasurementMode mode;
    uint32_t panel1Color;
    uint32_t panel3Color;
    const char* panel3Prefix;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << "mode " << static_cast<int>(c.mode); }

class ReadoutModeTest : public testing::TestWithParam<ModeCase> {};

// A capacitive reading of about 100 ohm reactance at both tones: ToneHigh alone in the
// capacitance blend, and ToneHigh alone in the inductance blend (positive X2).
TEST_P(ReadoutModeTest, PanelsTakeTheModesColours) {
    const ModeCase& c = GetParam();
    MeasurementState state;
    const PassResult result = ProcessBlock(state, uniformSums(10000, 10000, 10000, 0), c.mode);

    ASSERT_FALSE(result.error) << *result.error;
    ASSERT_GT(state.X2, 20);
    EXPECT_EQ(result.panel1->color, c.panel1Color);
    EXPECT_EQ(result.panel3->color, c.panel3Color);
    EXPECT_EQ(result.panel3->text.substr(0, std::string_view(c.panel3Prefix).size()),
              c.panel3Prefix);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadoutModeTest,
                         testing::Values(ModeCase{MeasurementMode::R, kYellow, kLime, "C= "},
                                         ModeCase{MeasurementMode::Ref, kYellow, kLime, "C= "},
                                         ModeCase{MeasurementMode::L, kLime, kYellow, ""},
                                         ModeCase{MeasurementMode::C, kLime, kLime, ""}));

TEST(ProcessBlockTest, MeterOverflowStopsAfterTheErase) {
    MeasurementState state;
    // A ToneHigh reactance near the float limit: an inductance that overflows once the
    // meter scales it by 100.
    state.constants.CK = {0.5, 0};
    state.constants.CR = {0, -3e38};
    state.constants.CZ = {1e100, 0};
    state.NeedlePosition = 2.5f;
    const PassResult result = ProcessBlock(state, PhasorSums{}, MeasurementMode::L);

    EXPECT_EQ(result.error, "Floating point overflow");
    ASSERT_TRUE(result.panel1);
    EXPECT_EQ(result.erasedNeedle, 2.5f);
    EXPECT_FALSE(result.drawnNeedle);
    EXPECT_EQ(state.NeedlePosition, 2.5f);
    EXPECT_FALSE(result.level);
    EXPECT_FALSE(result.counted);
    EXPECT_EQ(state.blockCounter, 0);
}

// A log line falls due on every second completed pass; a failed pass is not counted.
TEST(ProcessBlockTest, LogCounterSkipsFailedPasses) {
    struct Pass {
        bool fails;
        bool due;
    };
    MeasurementState state;
    int index = 0;
    for (const Pass& pass : {Pass{false, false}, Pass{false, true}, Pass{true, false},
                             Pass{false, false}, Pass{true, false}, Pass{false, true}}) {
        SCOPED_TRACE(index++);
        state.constants.CK = pass.fails ? Complex{0, 0} : Complex{1, 0};
        const PassResult result = ProcessBlock(state, PhasorSums{}, MeasurementMode::R);
        EXPECT_EQ(result.error.has_value(), pass.fails);
        EXPECT_EQ(result.counted, !pass.fails);
        EXPECT_EQ(result.logLineDue, pass.due);
    }
}

}  // namespace
}  // namespace kalvex
