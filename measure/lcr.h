#pragma once
// The parameter set of a bench LCR meter, computed from the calibrated impedance of one tone, and
// averaging over blocks. Pure C++: any thread, no state shared between calls.
//
// Sign convention. The measurement path holds Z1 and Z2 with the conjugate phasor convention (the
// imaginary part is positive for a capacitor). Everything here speaks the usual engineering
// convention instead: Z = R + jX with X = -Im(z), so a capacitor has negative reactance and a
// negative phase angle. With w = 2 pi f and the admittance Y = 1/Z = G + jB (B > 0 for a
// capacitor):
//
//   series:   Rs = R            Cs = -1 / (w X)      Ls = X / w
//             D  = R / |X|      Q  = |X| / R
//   parallel: G                 Rp = 1 / G
//             Cp = B / w        Lp = -1 / (w B)
//             D  = G / |B|      Q  = |B| / G
//   polar:    |Z|, theta = atan2(X, R);   |Y| = 1 / |Z|, theta(Y) = atan2(B, G) = -theta(Z)
//
// So C and L are positive for a part of the right kind and negative for one of the other kind; D
// and Q are positive for any part with positive loss, whatever its kind, and take the sign of the
// loss (a reading with a negative resistance gives a negative D and Q). D is the loss tangent in
// both forms, so the series and parallel D of one impedance are equal, and Q = 1 / D.
//
// Failures: a division by zero (Cs of X = 0, Q of R = 0, anything parallel of Z = 0), an invalid
// operation or an overflow throws ArithmeticError (core/arith.h); no infinity or NaN comes back.

#include <array>
#include <optional>
#include <string_view>

#include "audio/audio_format.h"
#include "core/complex.h"
#include "measure/measurement.h"

namespace kalvex {

enum class LcrFunction {
    CPD,
    CPQ,
    CPG,
    CPRP,
    CSD,
    CSQ,
    CSRS,
    LPD,
    LPQ,
    LPG,
    LPRP,
    LSD,
    LSQ,
    LSRS,
    RX,
    ZTD,
    ZTR,
    GB,
    YTD,
    YTR
};

// The two test tones: Low is ToneLow (Z2), High is ToneHigh (Z1).
enum class Tone { Low, High };
// kToneLowHz = 1102.5 and kToneHighHz = 11025 come from audio/audio_format.h.

double ToneFrequency(Tone tone);
// Exactly 1102.5 or 11025, else nullopt.
std::optional<Tone> ToneOfFrequency(double hz);
// The tone's impedance as the last pass left it in `state` (Z2 for Low, Z1 for High).
const Complex& ToneImpedance(const MeasurementState& state, Tone tone);

// One of a function's two parameters as every face shows it.
struct LcrParameter {
    std::string_view name;  // "Cs", "Rs", "|Z|", "theta"
    std::string_view unit;  // "F", "H", "ohm", "S", "deg", "rad"; "" for D and Q
    bool prefixed;          // takes SI prefixes (F, H, ohm and S do)
};

// A bench-meter function: its name and its two parameters, a (primary) and b (secondary).
struct LcrFunctionInfo {
    LcrFunction function;
    std::string_view name;  // "CSRS", as a bench meter spells it
    LcrParameter a;
    LcrParameter b;
};

// The one table of the functions, in the order of LcrFunction: the command line, the remote
// interface and any window read names, parameters and units from here.
const std::array<LcrFunctionInfo, 20>& LcrFunctionTable();
const LcrFunctionInfo& LcrFunctionInfoOf(LcrFunction f);

// Names as a bench meter spells them ("CPD", "LSRS", "ZTD", ...); parsing ignores case.
std::optional<LcrFunction> ParseLcrFunction(std::string_view name);
std::string_view LcrFunctionName(LcrFunction f);
const std::array<LcrFunction, 20>& AllLcrFunctions();

// The function's two values: a is the primary parameter (Cp, Cs, Lp, Ls, R, |Z|, G, |Y|), b the
// secondary one (D, Q, G, Rp, Rs, X, theta in degrees or radians, B). Units: F, H, ohm, S, degrees
// or radians.
struct LcrValue {
    double a = 0;
    double b = 0;
};

// z as the measurement path holds it (Z1 or Z2 of MeasurementState, double precision, before the
// read-outs' single-precision rounding). Throws ArithmeticError.
LcrValue ComputeLcr(LcrFunction f, const Complex& z, Tone tone);
// The same at any frequency (the sweep's tones).
LcrValue ComputeLcr(LcrFunction f, const Complex& z, double frequencyHz);

// Mean of N blocks' complex impedance and the standard uncertainty of that mean, per part: the
// sample standard deviation of the blocks divided by sqrt(N); zero for N = 1. Uses Welford's
// running sums, so long runs of nearly equal values keep their precision. Not thread-safe; one
// owner.
class ImpedanceAverage {
public:
    // Throws ArithmeticError on overflow (then the average is unchanged).
    void add(const Complex& z);
    int count() const { return count_; }
    // Precondition: count() > 0 (else std::logic_error).
    Complex mean() const;
    Complex standardUncertainty() const;

private:
    int count_ = 0;
    Complex mean_;
    Complex sumSquares_;  // per part: sum of squared deviations from the running mean
};

struct LcrResult {
    LcrValue value;
    LcrValue uncertainty;
};

// The function of the mean impedance. The uncertainty of a and b is carried through to first order
// from the mean's standard uncertainty, treating its real and imaginary parts as uncorrelated:
// u(a)^2 = (da/dR u(R))^2 + (da/dX u(X))^2, with the partial derivatives taken exactly at the mean
// (u(X) = u(Im z)). A part with zero uncertainty contributes nothing, so one block gives zero
// uncertainty. For theta the uncertainty is in the unit of theta. Throws ArithmeticError as the
// value does, and when the propagation itself is undefined (theta of a zero mean with a spread).
LcrResult ComputeLcr(LcrFunction f, const ImpedanceAverage& average, Tone tone);

}  // namespace kalvex
