/*
 * Tests FormatFixed and three unit formatters. FormatFixed rounds on the exact value to the asked
 * decimals with a given separator, switching to a general E form beyond ten integer digits. The
 * unit formatters pick a unit from a switching level kept in FormatterLevels. Each call updates
 * that level, so the next value near the same boundary stays in the unit just shown. Because of
 * that carried state, each sequence's steps must run in their listed order.
 */
#include "format/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/arith.h"

namespace kalvex {
namespace {

struct FixedCase {
    long double value;
    int decimals;
    const char* separator;
    const char* expected;
};

// Each FixedCase instance is one independent call, with no state between them.
class FormatFixedTest : public testing::TestWithParam<FixedCase> {};

TEST_P(FormatFixedTest, WritesExpectedText) {
    const FixedCase& c = GetParam();
    EXPECT_EQ(FormatFixed(c.value, c.decimals, c.separator), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatFixedTest,
    testing::Values(FixedCase{123.456L, 2, ".", "123.46"},
                    // Halves go away from zero on the exact value, not to even.
                    FixedCase{2.5L, 0, ".", "3"}, FixedCase{-2.5L, 0, ".", "-3"},
                    FixedCase{0.125L, 2, ".", "0.13"}, FixedCase{0.5L, 0, ".", "1"},
                    // 2.675 as a double lies just below the half: the exact digits decide.
                    FixedCase{2.675, 2, ".", "2.67"},
                    // The float 0.95 is 0.94999998..., four places round it up.
                    FixedCase{0.95f, 4, ".", "0.9500"}, FixedCase{0.95f, 8, ".", "0.94999999"},
                    FixedCase{0.5L, 1, ",", "0,5"},
                    FixedCase{1.25L, 2, "\xd9\xab",
                              "1\xd9\xab"
                              "25"},
                    FixedCase{7.0L, 0, ",", "7"}, FixedCase{9.96L, 1, ".", "10.0"},
                    FixedCase{0.0L, 4, ".", "0.0000"}, FixedCase{-0.0L, 2, ".", "0.00"},
                    FixedCase{-0.00003L, 4, ".", "-0.0000"},
                    FixedCase{-0.000003L, 4, ".", "0.0000"},
                    FixedCase{-0.000015L, 4, ".", "-0.0000"}, FixedCase{-0.4L, 0, ".", "-0"},
                    FixedCase{-0.04L, 0, ".", "0"}, FixedCase{1e-4000L, 3, ".", "0.000"},
                    // Ten significant digits at most, then padded to the asked places.
                    FixedCase{123456789.123L, 2, ".", "123456789.10"},
                    FixedCase{1234567890.6L, 3, ".", "1234567891.000"},
                    FixedCase{-5.0L, 4, ".", "-5.0000"},
                    // Beyond ten integer digits: general form.
                    FixedCase{15000000000000000000.0L, 4, ".", "1.5E19"},
                    FixedCase{-15000000000000000000.0L, 0, ".", "-1.5E19"},
                    FixedCase{12345678901.0L, 1, ",", "1,23456789E10"},
                    FixedCase{12345678915.0L, 0, ".", "1.234567892E10"},
                    FixedCase{99999999999.0L, 2, ".", "1E11"},
                    // Rounding that adds an integer digit beyond ten also takes the general form.
                    FixedCase{9999999999.5L, 0, ".", "1E10"}, FixedCase{1e300L, 2, ".", "1E300"}));

TEST(FormatFixedTest, RefusesNonFiniteValues) {
    // Infinity and NaN must throw ArithmeticError, never produce text.
    EXPECT_THROW(FormatFixed(INFINITY, 2), ArithmeticError);
    EXPECT_THROW(FormatFixed(NAN, 2), ArithmeticError);
}

// One formatter call: the level before it (0 keeps the one the previous step left), the
// value, the text and the level after it.
struct Step {
    float levelBefore;
    float value;
    const char* expected;
    float levelAfter;
};

using Formatter = std::string (*)(FormatterLevels&, float, std::string_view);

// level is a pointer to the FormatterLevels member that this formatter reads and rewrites.
struct Sequence {
    const char* name;
    Formatter format;
    float FormatterLevels::*level;
    std::vector<Step> steps;
};

class UnitFormatterTest : public testing::TestWithParam<Sequence> {};

TEST_P(UnitFormatterTest, FollowsTheSwitchingLevel) {
    const Sequence& s = GetParam();
    // One FormatterLevels lives across all of a sequence's steps. A non-zero levelBefore
    // overwrites it first.
    FormatterLevels levels;
    for (const Step& step : s.steps) {
        if (step.levelBefore != 0.0f) levels.*s.level = step.levelBefore;
        EXPECT_EQ(s.format(levels, step.value, "."), step.expected) << step.value;
        EXPECT_EQ(levels.*s.level, step.levelAfter) << step.value;
    }
}

// Names each instantiation after its sequence in the test output.
std::string sequenceName(const testing::TestParamInfo<Sequence>& info) { return info.param.name; }

// kStart, being 0, sets no level, so the step uses the level the previous step left.
const float kStart = 0.0f;

// Hysteresis trace: at level 1100, 1000 ohm is not above it and stays in ohms. Then 1200 exceeds
// it, is shown as 1.2000 Kom, and lowers the level to 900. Then 950 is above 900 and stays in Kom.
// Then 850 drops to ohms and the level returns to 1100. The first inductance step shows 4.7 mH as
// "0.005 H" only because of its preset level.
INSTANTIATE_TEST_SUITE_P(
    Sequences, UnitFormatterTest,
    testing::Values(Sequence{"ResistanceZeroAndSmall",
                             FormatResistance,
                             &FormatterLevels::resistanceThreshold,
                             {{900.0f, 0.0f, "0.0000 om", 1100.0f},
                              {kStart, 12.34f, "12.340 om", 1100.0f},
                              {kStart, -5.0f, "-5.0000 om", 1100.0f},
                              {kStart, -0.00003f, "-0.0000 om", 1100.0f},
                              {kStart, -0.000003f, "0.0000 om", 1100.0f}}},
                    Sequence{"ResistanceHysteresis",
                             FormatResistance,
                             &FormatterLevels::resistanceThreshold,
                             {{1100.0f, 1000.0f, "1000.0 om", 1100.0f},
                              {kStart, 1200.0f, "1.2000 Kom", 900.0f},
                              {kStart, 950.0f, "0.9500 Kom", 900.0f},
                              {kStart, 850.0f, "850.00 om", 1100.0f}}},
                    Sequence{"ResistanceLargerUnits",
                             FormatResistance,
                             &FormatterLevels::resistanceThreshold,
                             {{1100.0f, 47000.0f, "47.000 Kom", 1100.0f},
                              {kStart, 2500000.0f, "2.5000 Mom", 900.0f},
                              {kStart, 5000.0f, "5.0000 Kom", 900.0f},
                              {kStart, 950000.0f, "0.9500 Mom", 900.0f},
                              {kStart, 4.7e9f, "4.7000 Gom", 900.0f},
                              // The float nearest 1.5e28, scaled three times at single precision.
                              {kStart, 1.5e28f, "1.499999942E19 Gom", 900.0f}}},
                    Sequence{"Inductance",
                             FormatInductance,
                             &FormatterLevels::inductanceThreshold,
                             {{0.0009f, 0.0047f, "0.005 H", 0.9f},
                              {kStart, 0.0047f, "4.700 mH", 0.9f},
                              {kStart, 0.0f, "0 nH", 1.1f},
                              {kStart, 0.00000001f, "10 nH", 1.1f},
                              {0.9f, 2.0f, "2.000 H", 0.9f},
                              {kStart, 0.05f, "50.00 mH", 1.1f},
                              {kStart, 0.9f, "900.0 mH", 1.1f},
                              {kStart, 0.00002f, "20.00 uH", 0.9f},
                              // Equal to the level: strictly not above it, so the smaller unit.
                              {kStart, 0.0009f, "900.0 uH", 1.1f},
                              // Each rescaling is stored as a float: 0.0001 ends just below 100 uH.
                              {kStart, -0.0001f, "-100.00 uH", 1.1f}}},
                    Sequence{"Capacitance",
                             FormatCapacitance,
                             &FormatterLevels::capacitanceThreshold,
                             {{0.009f, 0.0f, "0.0 pF", 0.011f},
                              {kStart, 0.0001f, "100.0 pF", 0.011f},
                              {kStart, 0.0047f, "4700 pF", 0.011f},
                              {0.011f, 0.01f, "10000 pF", 0.011f},
                              {0.009f, 0.01f, "0.01000 uF", 0.009f},
                              {kStart, 0.1f, "0.1000 uF", 0.009f},
                              {kStart, 999.0f, "999.0 uF", 0.009f},
                              {kStart, 1000.0f, "1000 uF", 0.009f},
                              {kStart, -2.2f, "-2.200 uF", 0.009f},
                              {kStart, 0.009f, "9000 pF", 0.011f}}}),
    sequenceName);

// The unit formatters put the given separator where "." would be, here with default levels.
TEST(UnitFormatterTest, UsesTheGivenSeparator) {
    FormatterLevels levels;
    EXPECT_EQ(FormatResistance(levels, 12.34f, ","), "12,340 om");
    EXPECT_EQ(FormatCapacitance(levels, 0.0001f, ","), "100,0 pF");
}

}  // namespace
}  // namespace kalvex
