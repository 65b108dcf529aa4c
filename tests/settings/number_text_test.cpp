/*
 * Tests ParseNumberText, BeginsWithNumber and FormatNumberText. Parsing reads only a leading
 * decimal number after blanks and must round correctly at both ends of the double range. A missing
 * number reads as 0, and BeginsWithNumber tells that case apart from a real zero. Formatting
 * writes at most sixteen significant digits.
 */
#include "settings/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace kalvex {
namespace {

struct ParseCase {
    std::string text;
    double expected;
};

class ParseNumberTextTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseNumberTextTest, ReadsTheLeadingNumber) {
    const ParseCase& c = GetParam();
    const double value = ParseNumberText(c.text);
    EXPECT_EQ(value, c.expected) << '"' << c.text << '"';
    // EXPECT_EQ counts -0.0 and 0.0 as equal, so the sign bit is compared on its own; "-1e-400"
    // must give -0.0, not 0.0.
    EXPECT_EQ(std::signbit(value), std::signbit(c.expected)) << '"' << c.text << '"';
    // A text without a leading number must read exactly 0. The converse does not hold: "0x10"
    // begins with the number 0 and also reads 0.
    if (!BeginsWithNumber(c.text)) {
        EXPECT_EQ(value, 0.0) << '"' << c.text << '"';
    }
}

// What a note names as reading 0: no number at the start, not a number that is 0.
TEST(BeginsWithNumberTest, TellsMissingNumbersFromZeros) {
    for (const char* text : {"", " ", "ohm", "-", ".", "+.e1", "e5", "inf", "nan"}) {
        EXPECT_FALSE(BeginsWithNumber(text)) << '"' << text << '"';
    }
    // "+1e-400" counts as a number although it underflows to zero, and "100 ohm" only needs the
    // number at its start.
    for (const char* text : {"0", "0x10", " -.5", "+1e-400", "100 ohm", "\t7"}) {
        EXPECT_TRUE(BeginsWithNumber(text)) << '"' << text << '"';
    }
}

constexpr double kInf = std::numeric_limits<double>::infinity();

// Worked edges: "0.01e311" is 1e309, above the largest finite double, so it reads as infinity.
// "0.001e311" is 1e308 and stays finite. "100000e-330" is 1e-325, under half the smallest
// subnormal (about 4.94e-324), so it reads as 0. "3e-324" rounds up to that subnormal. "1,5" stops
// at the comma, and "1e" and "7e-x" drop an exponent that has no digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseNumberTextTest,
    testing::Values(ParseCase{"1.0", 1.0}, ParseCase{"0.1", 0.1}, ParseCase{"  150.5 ohm", 150.5},
                    ParseCase{"\t\n-2.5e3x", -2500.0}, ParseCase{"+.5", 0.5}, ParseCase{"5.", 5.0},
                    ParseCase{"2E-3", 0.002}, ParseCase{"1,5", 1.0}, ParseCase{"1e", 1.0},
                    ParseCase{"1e+", 1.0}, ParseCase{"7e-x", 7.0}, ParseCase{"", 0.0},
                    ParseCase{"ohm", 0.0}, ParseCase{"-", 0.0}, ParseCase{".", 0.0},
                    ParseCase{"+.e1", 0.0},
                    // The C library would read these; here they are not numbers.
                    ParseCase{"inf", 0.0}, ParseCase{"-infinity", 0.0}, ParseCase{"nan", 0.0},
                    ParseCase{"0x10", 0.0}, ParseCase{"1.5e1000000000000000000000", kInf},
                    // Correct rounding at the edges of the double range.
                    ParseCase{"1e400", kInf}, ParseCase{"-1e400", -kInf},
                    ParseCase{"1.7976931348623159e308", kInf}, ParseCase{"0.01e311", kInf},
                    ParseCase{"0.001e311", 1e308}, ParseCase{"1e-400", 0.0},
                    ParseCase{"-1e-400", -0.0}, ParseCase{"100000e-330", 0.0},
                    ParseCase{"3e-324", 4.9406564584124654e-324},
                    ParseCase{"0.3333333333333333", 0.3333333333333333}));

struct FormatCase {
    double value;
    const char* expected;
};

class FormatNumberTextTest : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatNumberTextTest, WritesSixteenSignificantDigits) {
    EXPECT_EQ(FormatNumberText(GetParam().value), GetParam().expected);
}

// The expected strings follow printf's %.16g form. 1e-05 takes an exponent because its exponent is
// below -4, while 0.0001 does not. 1e16 takes one because its exponent reaches the precision of
// sixteen, while 9999999999999998 fits in sixteen digits.
INSTANTIATE_TEST_SUITE_P(Cases, FormatNumberTextTest,
                         testing::Values(FormatCase{1.0, "1"}, FormatCase{100.0, "100"},
                                         FormatCase{0.5, "0.5"}, FormatCase{500000.0, "500000"},
                                         FormatCase{1.0 / 3.0, "0.3333333333333333"},
                                         FormatCase{-0.00000025, "-2.5e-07"},
                                         FormatCase{0.00001, "1e-05"}, FormatCase{0.0001, "0.0001"},
                                         FormatCase{1.5e20, "1.5e+20"}, FormatCase{1e16, "1e+16"},
                                         FormatCase{9999999999999998.0, "9999999999999998"},
                                         FormatCase{1e-300, "1e-300"}));

}  // namespace
}  // namespace kalvex
