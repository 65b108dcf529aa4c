/*
 * Converts an impedance measured at one of two tones into the two values each LCR function
 * reports, and carries its standard uncertainty through to them. Evaluate computes both values as
 * Duals seeded by Seed, so each value comes with its partial derivatives by R and X. The
 * single-impedance ComputeLcr keeps only the values. The ImpedanceAverage overload takes the mean
 * and the per-part uncertainty of the mean from the Welford accumulator and passes them to
 * Propagate. kTable and kAll must follow LcrFunction's order, which is checked at compile time,
 * because lookups index them by the enumerator's value.
 */
#include "measure/lcr.h"

#include <cctype>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <utility>

#include "core/arith.h"

namespace kalvex {
namespace {

// Every function in enumerator order; ParseLcrFunction returns the entry at the index of the
// matching table row.
constexpr std::array<LcrFunction, 20> kAll = {
    LcrFunction::CPD,  LcrFunction::CPQ,  LcrFunction::CPG, LcrFunction::CPRP, LcrFunction::CSD,
    LcrFunction::CSQ,  LcrFunction::CSRS, LcrFunction::LPD, LcrFunction::LPQ,  LcrFunction::LPG,
    LcrFunction::LPRP, LcrFunction::LSD,  LcrFunction::LSQ, LcrFunction::LSRS, LcrFunction::RX,
    LcrFunction::ZTD,  LcrFunction::ZTR,  LcrFunction::GB,  LcrFunction::YTD,  LcrFunction::YTR};

constexpr LcrParameter kCp{"Cp", "F", true}, kCs{"Cs", "F", true}, kLp{"Lp", "H", true},
    kLs{"Ls", "H", true}, kD{"D", "", false}, kQ{"Q", "", false}, kG{"G", "S", true},
    kRp{"Rp", "ohm", true}, kRs{"Rs", "ohm", true}, kR{"R", "ohm", true}, kX{"X", "ohm", true},
    kZ{"|Z|", "ohm", true}, kY{"|Y|", "S", true}, kB{"B", "S", true},
    kThetaDeg{"theta", "deg", false}, kThetaRad{"theta", "rad", false};

// One row per function: its name and the parameters of its two values. LcrFunctionInfoOf indexes
// this by the enumerator's value, so rows must stay in enumerator order.
constexpr std::array<LcrFunctionInfo, 20> kTable = {{
    {LcrFunction::CPD, "CPD", kCp, kD},       {LcrFunction::CPQ, "CPQ", kCp, kQ},
    {LcrFunction::CPG, "CPG", kCp, kG},       {LcrFunction::CPRP, "CPRP", kCp, kRp},
    {LcrFunction::CSD, "CSD", kCs, kD},       {LcrFunction::CSQ, "CSQ", kCs, kQ},
    {LcrFunction::CSRS, "CSRS", kCs, kRs},    {LcrFunction::LPD, "LPD", kLp, kD},
    {LcrFunction::LPQ, "LPQ", kLp, kQ},       {LcrFunction::LPG, "LPG", kLp, kG},
    {LcrFunction::LPRP, "LPRP", kLp, kRp},    {LcrFunction::LSD, "LSD", kLs, kD},
    {LcrFunction::LSQ, "LSQ", kLs, kQ},       {LcrFunction::LSRS, "LSRS", kLs, kRs},
    {LcrFunction::RX, "RX", kR, kX},          {LcrFunction::ZTD, "ZTD", kZ, kThetaDeg},
    {LcrFunction::ZTR, "ZTR", kZ, kThetaRad}, {LcrFunction::GB, "GB", kG, kB},
    {LcrFunction::YTD, "YTD", kY, kThetaDeg}, {LcrFunction::YTR, "YTR", kY, kThetaRad},
}};

// Checks both that each row matches kAll and that each kAll entry's numeric value equals its
// position, so reordering or inserting an enumerator without updating both arrays fails to
// compile.
constexpr bool tableInOrder() {
    for (std::size_t i = 0; i < kTable.size(); ++i) {
        if (kTable[i].function != kAll[i] || static_cast<std::size_t>(kAll[i]) != i) return false;
    }
    return true;
}
static_assert(tableInOrder(), "the function table follows the order of LcrFunction");

// A value with its partial derivatives by R and by X (forward-mode differentiation). The value
// goes through the checked arithmetic of core/arith.h exactly as a plain double would; the
// derivatives are plain and only checked once they have become an uncertainty, so a derivative
// that misbehaves never costs a value its result.
struct Dual {
    double v = 0;
    double dR = 0;
    double dX = 0;
};

Dual operator+(Dual a, Dual b) { return {checked(a.v + b.v), a.dR + b.dR, a.dX + b.dX}; }
Dual operator-(Dual a) { return {-a.v, -a.dR, -a.dX}; }
Dual operator*(Dual a, Dual b) {
    return {checked(a.v * b.v), a.dR * b.v + a.v * b.dR, a.dX * b.v + a.v * b.dX};
}
Dual operator*(double k, Dual a) { return {checked(k * a.v), k * a.dR, k * a.dX}; }
// Quotient rule: d(a/b) = (da - (a/b) db) / b. The value goes through checkedDiv, so a zero
// divisor raises there; the derivatives divide by b.v unchecked.
Dual operator/(Dual a, Dual b) {
    const double v = checkedDiv(a.v, b.v);
    return {v, (a.dR - v * b.dR) / b.v, (a.dX - v * b.dX) / b.v};
}
Dual operator/(double k, Dual a) { return Dual{k, 0, 0} / a; }

// |a|; at 0 the slope of the positive side, which is what an uncertainty needs (it is squared).
Dual Abs(Dual a) {
    const double s = std::signbit(a.v) ? -1.0 : 1.0;
    return {std::fabs(a.v), s * a.dR, s * a.dX};
}

// The derivative of sqrt(x^2 + y^2) is (x dx + y dy) / v.
Dual Hypot(Dual x, Dual y) {
    const double v = checked(std::hypot(x.v, y.v));
    return {v, (x.v * x.dR + y.v * y.dR) / v, (x.v * x.dX + y.v * y.dX) / v};
}

// atan2(y, x), in radians.
Dual Atan2(Dual y, Dual x) {
    // The derivative of atan2(y, x) is (x dy - y dx) / (x^2 + y^2).
    const double v = checked(std::atan2(y.v, x.v));
    const double den = x.v * x.v + y.v * y.v;
    return {v, (x.v * y.dR - y.v * x.dR) / den, (x.v * y.dX - y.v * x.dX) / den};
}

constexpr double kDegreesPerRadian = 180.0 / std::numbers::pi;

// Returns the function's two values for the engineering R and X at angular frequency omega, each
// with its derivatives by R and X.
std::pair<Dual, Dual> Evaluate(LcrFunction f, Dual R, Dual X, double omega) {
    const Dual w{omega, 0, 0};
    // Admittance only where a function needs it: Z = 0 is fine for RX, ZTD and the series forms.
    const auto admittance = [&] {
        const Dual den = R * R + X * X;
        // 1 / Z of a short is a division by zero, as the complex quotient calls it.
        if (den.v == 0) throw ArithmeticError(ArithmeticError::Kind::DivisionByZero);
        return std::pair{R / den, -X / den};
    };
    // From X = -1/(wC), C = -1/(wX); for example, X = -1000 ohm at w = 1000 rad/s gives C = 1e-6
    // F. For the series inductance, X = wL gives L = X/w.
    const auto seriesC = [&] { return -(1.0 / (w * X)); };
    const auto seriesL = [&] { return X / w; };
    // From B = wC, C = B/w; from B = -1/(wL), L = -1/(wB).
    const auto parallelC = [&](Dual B) { return B / w; };
    const auto parallelL = [&](Dual B) { return -(1.0 / (w * B)); };
    switch (f) {
        case LcrFunction::CPD:
        case LcrFunction::CPQ:
        case LcrFunction::CPG:
        case LcrFunction::CPRP:
        case LcrFunction::LPD:
        case LcrFunction::LPQ:
        case LcrFunction::LPG:
        case LcrFunction::LPRP: {
            const auto [G, B] = admittance();
            const bool capacitance = f == LcrFunction::CPD || f == LcrFunction::CPQ ||
                                     f == LcrFunction::CPG || f == LcrFunction::CPRP;
            const Dual a = capacitance ? parallelC(B) : parallelL(B);
            switch (f) {
                case LcrFunction::CPD:
                case LcrFunction::LPD:
                    // D = G/|B| and Q is its reciprocal; taking |B| keeps both positive whether B
                    // is capacitive or inductive.
                    return {a, G / Abs(B)};
                case LcrFunction::CPQ:
                case LcrFunction::LPQ:
                    return {a, Abs(B) / G};
                case LcrFunction::CPG:
                case LcrFunction::LPG:
                    return {a, G};
                default:
                    return {a, 1.0 / G};
            }
        }
        case LcrFunction::CSD:
            return {seriesC(), R / Abs(X)};
        case LcrFunction::CSQ:
            return {seriesC(), Abs(X) / R};
        case LcrFunction::CSRS:
            return {seriesC(), R};
        case LcrFunction::LSD:
            return {seriesL(), R / Abs(X)};
        case LcrFunction::LSQ:
            return {seriesL(), Abs(X) / R};
        case LcrFunction::LSRS:
            return {seriesL(), R};
        case LcrFunction::RX:
            return {R, X};
        case LcrFunction::ZTD:
            return {Hypot(R, X), kDegreesPerRadian * Atan2(X, R)};
        case LcrFunction::ZTR:
            return {Hypot(R, X), Atan2(X, R)};
        case LcrFunction::GB:
            return admittance();
        case LcrFunction::YTD:
        case LcrFunction::YTR: {
            const auto [G, B] = admittance();
            const Dual theta = Atan2(B, G);
            return {Hypot(G, B), f == LcrFunction::YTD ? kDegreesPerRadian * theta : theta};
        }
    }
    // Reached only for a value outside the listed enumerators.
    throw std::invalid_argument("unknown LCR function");
}

// The engineering R and X of a conjugate-convention impedance, seeded for differentiation.
std::pair<Dual, Dual> Seed(const Complex& z) { return {Dual{z.re, 1, 0}, Dual{-z.im, 0, 1}}; }

double Omega(Tone tone) { return 2.0 * std::numbers::pi * ToneFrequency(tone); }

// First-order propagation with uncorrelated parts; a part without spread adds nothing.
double Propagate(const Dual& q, double uR, double uX) {
    double sum = 0;
    if (uR != 0) sum += checked(q.dR * uR) * checked(q.dR * uR);
    if (uX != 0) sum += checked(q.dX * uX) * checked(q.dX * uX);
    return checked(std::sqrt(checked(sum)));
}

// A zero result is +0: the reactance of a resistor reads "0", not "-0".
double Unsigned(double v) { return v + 0.0; }

}  // namespace

double ToneFrequency(Tone tone) { return tone == Tone::Low ? kToneLowHz : kToneHighHz; }

std::optional<Tone> ToneOfFrequency(double hz) {
    if (hz == kToneLowHz) return Tone::Low;
    if (hz == kToneHighHz) return Tone::High;
    return std::nullopt;
}

// ToneLow reads Z2 and ToneHigh reads Z1.
const Complex& ToneImpedance(const MeasurementState& state, Tone tone) {
    return tone == Tone::Low ? state.Z2 : state.Z1;
}

const std::array<LcrFunctionInfo, 20>& LcrFunctionTable() { return kTable; }

const LcrFunctionInfo& LcrFunctionInfoOf(LcrFunction f) {
    return kTable.at(static_cast<std::size_t>(f));
}

// Case-insensitive: each character of name is upper-cased and compared with the table names, which
// are stored in upper case, so "cpd" gives CPD. The lengths are compared first, so a prefix never
// matches.
std::optional<LcrFunction> ParseLcrFunction(std::string_view name) {
    for (std::size_t i = 0; i < kTable.size(); ++i) {
        const std::string_view candidate = kTable[i].name;
        if (candidate.size() != name.size()) continue;
        bool same = true;
        for (std::size_t k = 0; k < name.size() && same; ++k) {
            same = std::toupper(static_cast<unsigned char>(name[k])) == candidate[k];
        }
        if (same) return kAll[i];
    }
    return std::nullopt;
}

std::string_view LcrFunctionName(LcrFunction f) { return LcrFunctionInfoOf(f).name; }

const std::array<LcrFunction, 20>& AllLcrFunctions() { return kAll; }

LcrValue ComputeLcr(LcrFunction f, const Complex& z, Tone tone) {
    return ComputeLcr(f, z, ToneFrequency(tone));
}

LcrValue ComputeLcr(LcrFunction f, const Complex& z, double frequencyHz) {
    const auto [R, X] = Seed(z);
    const auto [a, b] = Evaluate(f, R, X, 2.0 * std::numbers::pi * frequencyHz);
    return {Unsigned(a.v), Unsigned(b.v)};
}

// For example, adding 2 and then 4: the first call gives n = 1, d = 2, mean 2 and sumSquares 0.
// The second gives d = 2, mean 3 and sumSquares 2 * (4 - 3) = 2. Real and imaginary parts are
// accumulated independently.
void ImpedanceAverage::add(const Complex& z) {
    // Welford: mean += d / n; sumSquares += d * (z - new mean), per part.
    const int n = count_ + 1;
    const Complex d = z - mean_;
    // The new mean must be formed before sumSquares, which uses z minus the updated mean; the
    // members are assigned only after every checked step succeeds, so a throw leaves the average
    // unchanged.
    const Complex mean{checked(mean_.re + d.re / n), checked(mean_.im + d.im / n)};
    const Complex sumSquares{checked(sumSquares_.re + checked(d.re * checked(z.re - mean.re))),
                             checked(sumSquares_.im + checked(d.im * checked(z.im - mean.im)))};
    count_ = n;
    mean_ = mean;
    sumSquares_ = sumSquares;
}

Complex ImpedanceAverage::mean() const {
    if (count_ == 0) throw std::logic_error("mean of no impedance");
    return mean_;
}

// Standard uncertainty of the mean per part, sqrt(s^2 / n) with s^2 = sumSquares / (n - 1). In the
// example above this is sqrt(2 / 1 / 2) = 1; a single sample gives zero spread.
Complex ImpedanceAverage::standardUncertainty() const {
    if (count_ == 0) throw std::logic_error("uncertainty of no impedance");
    if (count_ == 1) return {};
    const double n = count_;
    return {std::sqrt(sumSquares_.re / (n - 1) / n), std::sqrt(sumSquares_.im / (n - 1) / n)};
}

// u.im is the spread of the imaginary part, which equals that of X = -im, and Propagate squares
// it, so the sign flip does not matter.
LcrResult ComputeLcr(LcrFunction f, const ImpedanceAverage& average, Tone tone) {
    const Complex u = average.standardUncertainty();
    const auto [R, X] = Seed(average.mean());
    const auto [a, b] = Evaluate(f, R, X, Omega(tone));
    return {{Unsigned(a.v), Unsigned(b.v)}, {Propagate(a, u.re, u.im), Propagate(b, u.re, u.im)}};
}

}  // namespace kalvex
