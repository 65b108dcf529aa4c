/*
 * Checks the LCR read-out functions against hand-computed values from fixed impedances at the two
 * test tones. The checks cover the arithmetic errors raised where a value would be infinite or
 * NaN, case-insensitive name parsing, exact tone lookup, and the block average with its
 * first-order uncertainty propagation. Each function's propagated uncertainty is compared with
 * central differences of its single-impedance values.
 */
#include "measure/lcr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/arith.h"

namespace kalvex {
namespace {

// Impedances as the measurement path holds them (conjugate convention: a capacitor's imaginary
// part is positive), computed from the part's model at the tone.
constexpr Complex kCapLow{0.3, 30.71451596311967};     // C = 4.7 uF, ESR 0.3 ohm, 1102.5 Hz
// The reactance is exactly a tenth of kCapLow's, since a capacitor's reactance falls as 1/f and
// the tone is ten times higher.
constexpr Complex kCapHigh{0.3, 3.0714515963119671};   // the same at 11025 Hz
// The inductor's reactance grows with frequency, so kIndLow below is this value divided by ten.
constexpr Complex kIndHigh{1.2, -325.57895465477822};  // L = 4.7 mH, R 1.2 ohm, 11025 Hz
constexpr Complex kIndLow{1.2, -32.55789546547782};    // the same at 1102.5 Hz
constexpr Complex kRes{1000, 0};                       // R = 1 kohm
// The real part is large because the 10 Mohm leak, seen in series form, adds about 2083 ohm at
// this tone.
constexpr Complex kLeaky{2083.4955274611334,
                         144328.1480550429};  // 1 nF parallel 10 Mohm, 1102.5 Hz

// a and b are the two numbers ComputeLcr returns for function f, in the order its name lists them,
// e.g. Cs then Rs for CSRS.
struct LcrCase {
    Complex z;
    Tone tone;
    LcrFunction f;
    double a;
    double b;
};

// Lets gtest name a failing parameter readably. The '+' is printed only for a non-negative
// imaginary part, because a negative one carries its own minus sign.
void PrintTo(const LcrCase& c, std::ostream* os) {
    *os << LcrFunctionName(c.f) << " of " << c.z.re << (c.z.im < 0 ? "" : "+") << c.z.im << "j at "
        << ToneFrequency(c.tone) << " Hz";
}

// The tolerance is relative to the expected value. The 1e-15 floor keeps an expected 0 from
// demanding an exact zero.
void ExpectClose(double actual, double expected, const char* what) {
    EXPECT_NEAR(actual, expected, 1e-9 * std::fabs(expected) + 1e-15) << what;
}

class LcrValueTest : public testing::TestWithParam<LcrCase> {};

// Hand-computed from the engineering Z = R - j Im(z) with w = 2 pi f: series Cs = -1/(wX),
// Ls = X/w, D = R/|X|, Q = |X|/R; parallel from Y = 1/Z = G + jB: Cp = B/w, Lp = -1/(wB), Rp = 1/G,
// D = G/|B|, Q = |B|/G; theta = atan2(X, R).
TEST_P(LcrValueTest, MatchesHandComputedValues) {
    const LcrCase& c = GetParam();
    // The expected values follow from the formulas above. For CSD of kCapLow, D = R/|X| = 0.3 /
    // 30.7145 = 0.0097674, and Q = 30.7145 / 0.3 = 102.38.
    const LcrValue v = ComputeLcr(c.f, c.z, c.tone);
    ExpectClose(v.a, c.a, "a");
    ExpectClose(v.b, c.b, "b");
}

// Functions of the wrong kind still give a value with a sign rather than failing. LSRS of kCapLow
// gives Ls = X/w = -30.7145 / (2 pi * 1102.5 = 6927.2) = -0.0044339 H. A pure resistor gives Q = 0
// and zero reactive parts.
INSTANTIATE_TEST_SUITE_P(
    Cases, LcrValueTest,
    testing::ValuesIn(std::vector<LcrCase>{
        // C=4.7u,ESR=0.3 @1102.5
        {kCapLow, Tone::Low, LcrFunction::CSRS, 4.7e-06, 0.3},
        {kCapLow, Tone::Low, LcrFunction::CSD, 4.7e-06, 0.00976736863964},
        {kCapLow, Tone::Low, LcrFunction::CSQ, 4.7e-06, 102.381719877},
        {kCapLow, Tone::Low, LcrFunction::CPD, 4.69955165577e-06, 0.00976736863964},
        {kCapLow, Tone::Low, LcrFunction::CPQ, 4.69955165577e-06, 102.381719877},
        {kCapLow, Tone::Low, LcrFunction::CPG, 4.69955165577e-06, 0.000317974631889},
        {kCapLow, Tone::Low, LcrFunction::CPRP, 4.69955165577e-06, 3144.9049695},
        {kCapLow, Tone::Low, LcrFunction::LSRS, -0.00443389300699, 0.3},
        {kCapLow, Tone::Low, LcrFunction::LPRP, -0.00443431600699, 3144.9049695},
        {kCapLow, Tone::Low, LcrFunction::RX, 0.3, -30.7145159631},
        {kCapLow, Tone::Low, LcrFunction::ZTD, 30.7159810335, -89.4403887955},
        {kCapLow, Tone::Low, LcrFunction::ZTR, 30.7159810335, -1.56102926874},
        {kCapLow, Tone::Low, LcrFunction::GB, 0.000317974631889, 0.03255478969},
        {kCapLow, Tone::Low, LcrFunction::YTD, 0.0325563425407, 89.4403887955},
        {kCapLow, Tone::Low, LcrFunction::YTR, 0.0325563425407, 1.56102926874},
        // C=4.7u,ESR=0.3 @11025
        {kCapHigh, Tone::High, LcrFunction::CSRS, 4.7e-06, 0.3},
        {kCapHigh, Tone::High, LcrFunction::CSD, 4.7e-06, 0.0976736863964},
        {kCapHigh, Tone::High, LcrFunction::CPD, 4.65558502511e-06, 0.0976736863964},
        {kCapHigh, Tone::High, LcrFunction::CPRP, 4.65558502511e-06, 31.746049695},
        {kCapHigh, Tone::High, LcrFunction::ZTD, 3.08606787166, -84.4214053006},
        {kCapHigh, Tone::High, LcrFunction::YTD, 0.324036943317, 84.4214053006},
        // L=4.7m,R=1.2 @11025
        {kIndHigh, Tone::High, LcrFunction::LSRS, 0.0047, 1.2},
        {kIndHigh, Tone::High, LcrFunction::LSD, 0.0047, 0.00368574191557},
        {kIndHigh, Tone::High, LcrFunction::LSQ, 0.0047, 271.315795546},
        {kIndHigh, Tone::High, LcrFunction::LPD, 0.00470006384806, 0.00368574191557},
        {kIndHigh, Tone::High, LcrFunction::LPQ, 0.00470006384806, 271.315795546},
        {kIndHigh, Tone::High, LcrFunction::LPG, 0.00470006384806, 1.13204241057e-05},
        {kIndHigh, Tone::High, LcrFunction::LPRP, 0.00470006384806, 88335.9130951},
        {kIndHigh, Tone::High, LcrFunction::CSRS, -4.43389300699e-08, 1.2},
        {kIndHigh, Tone::High, LcrFunction::CPD, -4.43383277473e-08, 0.00368574191557},
        {kIndHigh, Tone::High, LcrFunction::RX, 1.2, 325.578954655},
        {kIndHigh, Tone::High, LcrFunction::ZTD, 325.581166092, 89.7888235001},
        {kIndHigh, Tone::High, LcrFunction::ZTR, 325.581166092, 1.56711060157},
        {kIndHigh, Tone::High, LcrFunction::GB, 1.13204241057e-05, -0.00307140987215},
        {kIndHigh, Tone::High, LcrFunction::YTD, 0.00307143073416, -89.7888235001},
        {kIndHigh, Tone::High, LcrFunction::YTR, 0.00307143073416, -1.56711060157},
        // L=4.7m,R=1.2 @1102.5
        {kIndLow, Tone::Low, LcrFunction::LSRS, 0.0047, 1.2},
        {kIndLow, Tone::Low, LcrFunction::LSQ, 0.0047, 27.1315795546},
        {kIndLow, Tone::Low, LcrFunction::LPRP, 0.00470638480593, 884.547130951},
        {kIndLow, Tone::Low, LcrFunction::ZTD, 32.5800024116, 87.8891809203},
        // R=1k
        {kRes, Tone::Low, LcrFunction::LSRS, 0, 1000},
        {kRes, Tone::Low, LcrFunction::LSQ, 0, 0},
        {kRes, Tone::Low, LcrFunction::CPQ, 0, 0},
        {kRes, Tone::Low, LcrFunction::CPG, 0, 0.001},
        {kRes, Tone::Low, LcrFunction::CPRP, 0, 1000},
        {kRes, Tone::Low, LcrFunction::RX, 1000, 0},
        {kRes, Tone::Low, LcrFunction::ZTD, 1000, 0},
        {kRes, Tone::Low, LcrFunction::ZTR, 1000, 0},
        {kRes, Tone::Low, LcrFunction::GB, 0.001, 0},
        {kRes, Tone::Low, LcrFunction::YTD, 0.001, 0},
        {kRes, Tone::Low, LcrFunction::YTR, 0.001, 0},
        // C=1n||R=10M @1102.5
        {kLeaky, Tone::Low, LcrFunction::CPG, 1e-09, 1e-07},
        {kLeaky, Tone::Low, LcrFunction::CPRP, 1e-09, 10000000},
        {kLeaky, Tone::Low, LcrFunction::CPD, 1e-09, 0.0144358225027},
        {kLeaky, Tone::Low, LcrFunction::CSRS, 1.00020839297e-09, 2083.49552746},
        {kLeaky, Tone::Low, LcrFunction::CSD, 1.00020839297e-09, 0.0144358225027},
    }));

// Pairs an impedance and function with the ArithmeticError kind expected from them.
struct ErrorCase {
    Complex z;
    LcrFunction f;
    ArithmeticError::Kind kind;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << LcrFunctionName(c.f) << " of " << c.z.re << ", " << c.z.im;
}

class LcrErrorTest : public testing::TestWithParam<ErrorCase> {};

// A result where an exception was expected is reported with its values. An exception of another
// type is not caught and fails the test through gtest.
TEST_P(LcrErrorTest, ThrowsInsteadOfReturningInfinityOrNaN) {
    const ErrorCase& c = GetParam();
    try {
        // The tone is fixed to Low, because these cases fail at any frequency.
        const LcrValue v = ComputeLcr(c.f, c.z, Tone::Low);
        ADD_FAILURE() << "no error, got " << v.a << ", " << v.b;
    } catch (const ArithmeticError& e) {
        EXPECT_EQ(e.kind(), c.kind) << e.what();
    }
}

constexpr Complex kZero{0, 0};
// kCapLow's reactance with no loss, so every quantity divided by R or G is undefined.
constexpr Complex kLossless{0, 30.71451596311967};
using K = ArithmeticError::Kind;
// The last two cases overflow instead of dividing by zero. A subnormal reactance of 1e-320 gives
// Cs = 1/(6927 * 1e-320), about 1.4e316, beyond double range.
INSTANTIATE_TEST_SUITE_P(
    Cases, LcrErrorTest,
    testing::Values(ErrorCase{kRes, LcrFunction::CSRS, K::DivisionByZero},       // X = 0
                    ErrorCase{kRes, LcrFunction::LSD, K::DivisionByZero},        // R / |0|
                    ErrorCase{kRes, LcrFunction::LPRP, K::DivisionByZero},       // B = 0
                    ErrorCase{kRes, LcrFunction::CPD, K::DivisionByZero},        // G / |0|
                    ErrorCase{kLossless, LcrFunction::CSQ, K::DivisionByZero},   // |X| / 0
                    ErrorCase{kLossless, LcrFunction::CPRP, K::DivisionByZero},  // 1 / G, G = 0
                    ErrorCase{kZero, LcrFunction::GB, K::DivisionByZero},        // Y of a short
                    ErrorCase{kZero, LcrFunction::YTD, K::DivisionByZero},
                    ErrorCase{Complex{1e300, 1e300}, LcrFunction::GB, K::Overflow},
                    ErrorCase{Complex{0, 1e-320}, LcrFunction::CSRS, K::Overflow}));

// A short circuit has zero series values and a zero phase. The signbit checks are needed because
// EXPECT_EQ treats -0.0 as equal to 0.0.
TEST(LcrValue, SeriesFormsAndPolarOfAShortAreDefined) {
    for (LcrFunction f : {LcrFunction::RX, LcrFunction::ZTD, LcrFunction::ZTR, LcrFunction::LSRS}) {
        const LcrValue v = ComputeLcr(f, kZero, Tone::High);
        EXPECT_EQ(v.a, 0.0) << LcrFunctionName(f);
        EXPECT_EQ(v.b, 0.0) << LcrFunctionName(f);
        EXPECT_FALSE(std::signbit(v.a) || std::signbit(v.b)) << LcrFunctionName(f);
    }
    // Nor does a resistor's zero susceptance come out as -0.
    EXPECT_FALSE(std::signbit(ComputeLcr(LcrFunction::GB, kRes, Tone::Low).b));
}

// Every name must parse back to its own function, and its all-lowercase form must parse too.
TEST(LcrNames, RoundTripAndIgnoreCase) {
    for (LcrFunction f : AllLcrFunctions()) {
        const std::string name(LcrFunctionName(f));
        EXPECT_EQ(ParseLcrFunction(name), f) << name;
        std::string lower = name;
        // The cast to unsigned char keeps tolower defined for bytes above 127.
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(ParseLcrFunction(lower), f) << lower;
    }
    EXPECT_EQ(ParseLcrFunction("CsRs"), LcrFunction::CSRS);
    // Pins both ends of the enumeration order that AllLcrFunctions returns.
    EXPECT_EQ(AllLcrFunctions().front(), LcrFunction::CPD);
    EXPECT_EQ(AllLcrFunctions().back(), LcrFunction::YTR);
    // Parsing accepts only a whole name. Prefixes, trailing characters, surrounding spaces and
    // bare single-part names such as "R" or "ZT" give nullopt.
    for (const char* bad : {"", "CS", "CSRSX", " CSRS", "CSRS ", "C-S", "R", "ZT"}) {
        EXPECT_EQ(ParseLcrFunction(bad), std::nullopt) << '"' << bad << '"';
    }
}

// A tone is found only from its exact frequency. 1102.5000001 is rejected, so there is no
// tolerance band.
TEST(LcrTones, OnlyTheTwoTestFrequencies) {
    EXPECT_EQ(ToneFrequency(Tone::Low), 1102.5);
    EXPECT_EQ(ToneFrequency(Tone::High), 11025.0);
    EXPECT_EQ(ToneOfFrequency(1102.5), Tone::Low);
    EXPECT_EQ(ToneOfFrequency(11025), Tone::High);
    for (double hz : {0.0, 1102.0, 1102.5000001, 11025.01, 1000.0, -1102.5}) {
        EXPECT_EQ(ToneOfFrequency(hz), std::nullopt) << hz;
    }
    MeasurementState state;
    state.Z1 = kIndHigh;
    state.Z2 = kIndLow;
    // ToneImpedance takes Z1 for the high tone and Z2 for the low tone.
    EXPECT_EQ(ToneImpedance(state, Tone::High), kIndHigh);
    EXPECT_EQ(ToneImpedance(state, Tone::Low), kIndLow);
}

struct AverageCase {
    const char* name;
    std::vector<Complex> blocks;
    Complex mean;
    Complex uncertainty;
};

// The uncertainty is the sample standard deviation (n - 1 divisor) divided by sqrt(n), per part.
// For the two blocks 1 and 3, the deviations are ±1, so sd = sqrt(2) and u = sqrt(2)/sqrt(2) = 1.
TEST(ImpedanceAverageTest, MeanAndStandardUncertaintyOfTheMean) {
    const double third = std::sqrt(1.0 / 3.0);
    const std::vector<AverageCase> cases = {
        {"one block", {{5, -7}}, {5, -7}, {0, 0}},
        {"two blocks", {{1, 10}, {3, 10}}, {2, 10}, {1, 0}},
        // sample std dev 2 in both parts, divided by sqrt(3)
        {"three blocks", {{1, 2}, {3, 6}, {5, 4}}, {3, 4}, {2 * third, 2 * third}},
        // a large common part must not swallow the spread
        {"offset",
         {{1e9 + 1, -1e9 - 2}, {1e9 + 2, -1e9 - 4}, {1e9 + 3, -1e9 - 6}},
         {1e9 + 2, -1e9 - 4},
         {third, 2 * third}},
    };
    for (const AverageCase& c : cases) {
        ImpedanceAverage average;
        for (const Complex& z : c.blocks) average.add(z);
        EXPECT_EQ(average.count(), static_cast<int>(c.blocks.size())) << c.name;
        EXPECT_NEAR(average.mean().re, c.mean.re, 1e-12 * std::fabs(c.mean.re)) << c.name;
        EXPECT_NEAR(average.mean().im, c.mean.im, 1e-12 * std::fabs(c.mean.im)) << c.name;
        EXPECT_NEAR(average.standardUncertainty().re, c.uncertainty.re, 1e-9) << c.name;
        EXPECT_NEAR(average.standardUncertainty().im, c.uncertainty.im, 1e-9) << c.name;
    }
    const ImpedanceAverage empty;
    EXPECT_EQ(empty.count(), 0);
    // An empty average has no mean, and asking for it is a logic_error rather than a NaN.
    EXPECT_THROW((void)empty.mean(), std::logic_error);
}

// Two blocks at m - d and m + d average to m with a standard uncertainty of exactly d per part.
ImpedanceAverage AverageAround(Complex m, Complex d) {
    ImpedanceAverage average;
    average.add(m - d);
    average.add(m + d);
    return average;
}

// The averaged overload must reproduce the single-impedance value bit for bit, with exactly zero
// uncertainty when there is nothing to propagate.
TEST(ImpedanceAverageTest, OneBlockGivesItsOwnValueAndNoUncertainty) {
    for (LcrFunction f : AllLcrFunctions()) {
        ImpedanceAverage average;
        average.add(kCapLow);
        const LcrResult r = ComputeLcr(f, average, Tone::Low);
        const LcrValue single = ComputeLcr(f, kCapLow, Tone::Low);
        EXPECT_EQ(r.value.a, single.a) << LcrFunctionName(f);
        EXPECT_EQ(r.value.b, single.b) << LcrFunctionName(f);
        EXPECT_EQ(r.uncertainty.a, 0.0) << LcrFunctionName(f);
        EXPECT_EQ(r.uncertainty.b, 0.0) << LcrFunctionName(f);
    }
}

// Cs = -1/(wX), so |dCs/dX| = 1/(w X^2) = Cs/|X|. Here u(Cs) = 4.7e-6 * 0.05 / 30.7145, about
// 7.65e-9.
TEST(ImpedanceAverageTest, SeriesCapacitanceUncertaintyByHand) {
    // u(Rs) = u(R); u(Cs) = |dCs/dX| u(X) = Cs u(X) / |X|.
    const LcrResult r =
        ComputeLcr(LcrFunction::CSRS, AverageAround(kCapLow, {0.01, 0.05}), Tone::Low);
    ExpectClose(r.value.a, 4.7e-6, "Cs");
    ExpectClose(r.uncertainty.a, 4.7e-6 * 0.05 / kCapLow.im, "u(Cs)");
    ExpectClose(r.uncertainty.b, 0.01, "u(Rs)");
}

// Every function's propagated uncertainty agrees with central differences of its values.
TEST(ImpedanceAverageTest, PropagationMatchesNumericalDerivatives) {
    const Complex u{0.003, 0.02};
    for (const auto& [z, tone] : {std::pair{kCapLow, Tone::Low}, std::pair{kIndHigh, Tone::High},
                                  std::pair{kLeaky, Tone::Low}}) {
        for (LcrFunction f : AllLcrFunctions()) {
            const LcrResult r = ComputeLcr(f, AverageAround(z, u), tone);
            const double hR = 1e-6 * std::fabs(z.re);
            const double hX = 1e-6 * std::fabs(z.im);
            const LcrValue rPlus = ComputeLcr(f, {z.re + hR, z.im}, tone);
            const LcrValue rMinus = ComputeLcr(f, {z.re - hR, z.im}, tone);
            const LcrValue xPlus = ComputeLcr(f, {z.re, z.im + hX}, tone);
            const LcrValue xMinus = ComputeLcr(f, {z.re, z.im - hX}, tone);
            const auto expected = [&](double plusR, double minusR, double plusX, double minusX) {
                return std::hypot((plusR - minusR) / (2 * hR) * u.re,
                                  (plusX - minusX) / (2 * hX) * u.im);
            };
            const std::string what =
                std::string(LcrFunctionName(f)) + " at " + std::to_string(ToneFrequency(tone));
            const double ua = expected(rPlus.a, rMinus.a, xPlus.a, xMinus.a);
            const double ub = expected(rPlus.b, rMinus.b, xPlus.b, xMinus.b);
            // The relative 1e-5 allows for the difference error. The 1e-300 floor lets an expected
            // zero pass.
            EXPECT_NEAR(r.uncertainty.a, ua, 1e-5 * ua + 1e-300) << what;
            EXPECT_NEAR(r.uncertainty.b, ub, 1e-5 * ub + 1e-300) << what;
            // Only the first value is required to carry a nonzero uncertainty at these three
            // impedances.
            EXPECT_GT(r.uncertainty.a, 0.0) << what;
        }
    }
}

// atan2 has no derivative at the origin. A spread around a zero mean must therefore throw rather
// than propagate a NaN.
TEST(ImpedanceAverageTest, UndefinedPropagationIsAnError) {
    // The phase of a zero mean impedance with a spread around it has no derivative.
    EXPECT_THROW(ComputeLcr(LcrFunction::ZTD, AverageAround(kZero, {1, 1}), Tone::Low),
                 ArithmeticError);
    // Without a spread it is simply zero.
    ImpedanceAverage still;
    still.add(kZero);
    still.add(kZero);
    const LcrResult r = ComputeLcr(LcrFunction::ZTD, still, Tone::Low);
    EXPECT_EQ(r.value.b, 0.0);
    EXPECT_EQ(r.uncertainty.b, 0.0);
}

}  // namespace
}  // namespace kalvex
