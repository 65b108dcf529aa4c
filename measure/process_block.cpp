// The processing pass: impedance at both tones, diagnostics, read-outs, then the meter,
// the level bar and the log counter.
//
// Precision: complex arithmetic is double throughout, and so are the real intermediates:
// what leaves the pass is single precision, and double keeps ample guard digits for the
// rounding to it. A value is rounded to single precision, with an overflow check, exactly
// where it is stored as a float.

#include <cmath>

#include "core/arith.h"
#include "measure/measurement.h"

namespace kalvex {
namespace {

constexpr double kToneHighOmegaInverse = 1.4435822519161576e-5;  // kToneHighOmega's reciprocal

// Components in the 0x00BBGGRR form: green is always full, only red varies.
uint32_t blendColor(int red) { return static_cast<uint32_t>(red) | 0x00FF00u; }

Complex phasor(int32_t re, int32_t im) {
    return {static_cast<double>(re) + 0.1, static_cast<double>(im) + 0.1};
}

// The quotient-free part of one tone: U, V, P and D.
void computeVoltages(int32_t leftRe, int32_t leftIm, int32_t rightRe, int32_t rightIm,
                     const Complex& K, Complex& U, Complex& V, Complex& P, Complex& D) {
    U = phasor(leftRe, leftIm);
    V = phasor(rightRe, rightIm);
    P = K * V;
    D = U - P;
}

// The rest of one tone: removes the parallel impedance Zp from the raw quotient.
void computeZ(const Complex& D, const Complex& P, const Complex& R, const Complex& Zp, Complex& Z) {
    const Complex Zm = (D * R) / P;
    Z = (Zm * Zp) / (Zp - Zm);
}

// Both tones' U, V, P and D come before the first quotient, so that a calibration after a
// failed pass still works on this block's phasors of both tones.
void ComputeImpedance(MeasurementState& s, const PhasorSums& sums) {
    const CalibrationConstants& c = s.constants;
    computeVoltages(sums.highLeftRe, sums.highLeftIm, sums.highRightRe, sums.highRightIm, c.CK,
                    s.U1, s.V1, s.P1, s.D1);
    computeVoltages(sums.lowLeftRe, sums.lowLeftIm, sums.lowRightRe, sums.lowRightIm, c.CCK, s.U2,
                    s.V2, s.P2, s.D2);
    computeZ(s.D1, s.P1, c.CR, c.CZ, s.Z1);
    computeZ(s.D2, s.P2, c.CCR, c.CCZ, s.Z2);
}

std::string diagnosticLine(const char* label, float value, std::string_view sep) {
    return std::string(label) + FormatFixed(value, 6, sep) + " ohm";
}

void ShowReadouts(MeasurementState& s, MeasurementMode mode, std::string_view sep,
                  PassResult& result) {
    switch (mode) {
        case MeasurementMode::R:
        case MeasurementMode::Ref: {
            // Decided on this block's reactances before either computation rewrites X1.
            const bool capacitor = (static_cast<double>(s.X1) + s.X2) * 0.5 > 0;
            Readout lower;
            if (capacitor) {
                const ToneBlend c = ComputeCapacitance(s);
                lower = {"C= " + FormatCapacitance(s.levels, c.value, sep), c.panel1Color};
            } else {
                const ToneBlend l = ComputeInductance(s);
                lower = {"L= " + FormatInductance(s.levels, l.value, sep), l.panel1Color};
            }
            s.MeterValue = s.R2;
            result.panel1 = Readout{FormatResistance(s.levels, s.R2, sep), kYellow};
            result.panel3 = lower;
            break;
        }
        case MeasurementMode::L: {
            const ToneBlend l = ComputeInductance(s);
            s.MeterValue = toSingle(static_cast<double>(l.value) * 1000);  // mH for the meter
            result.panel1 = Readout{FormatInductance(s.levels, l.value, sep), l.panel1Color};
            result.panel3 = Readout{FormatResistance(s.levels, s.R2, sep), l.panel3Color};
            break;
        }
        case MeasurementMode::C: {
            const ToneBlend c = ComputeCapacitance(s);
            result.panel1 = Readout{FormatCapacitance(s.levels, c.value, sep), c.panel1Color};
            result.panel3 = Readout{FormatResistance(s.levels, s.R1, sep), c.panel3Color};
            break;
        }
    }
}

void countForLog(MeasurementState& s, PassResult& result) {
    result.counted = true;
    s.blockCounter += 1;
    if (s.blockCounter < 2) return;
    s.blockCounter = 0;
    result.logLineDue = true;
}

}  // namespace

ReactanceBlend BlendInductance(double X1, double X2) {
    const double raw = (X2 + 1000) * 0.002;
    float w = toSingle(raw);  // share of ToneHigh
    if (w < 0) w = 0;
    if (w > 1) w = 1;
    const double wd = w;
    // Inside the band the weight follows X2 with the slope 0.002.
    const double weightSlope = raw > 0 && raw < 1 ? 0.002 : 0;
    return {wd * X1 + (1 - wd) * X2 * 10, w, wd, 10 * (1 - wd) + weightSlope * (X1 - 10 * X2)};
}

ReactanceBlend BlendCapacitance(double X1, double X2) {
    // Any magnitude of 20 ohm or more gives the same w of 0, so clamping there keeps a
    // huge X2 from overflowing the integer conversion without changing the result.
    const double magnitude = std::fabs(std::trunc(X2));
    const int m = magnitude >= 20 ? 20 : static_cast<int>(magnitude);
    float w = toSingle((20 - m) * 0.1);  // share of ToneLow
    if (w < 0) w = 0;
    if (w > 1) w = 1;
    const double wd = w;
    return {(1 - wd) * X1 + wd * X2 * 0.1, w, 1 - wd, 0.1 * wd};
}

ToneBlend ComputeInductance(MeasurementState& s) {
    const ReactanceBlend blend = BlendInductance(s.X1, s.X2);
    s.X1 = toSingle(blend.value);
    const float L = toSingle(-static_cast<double>(s.X1) * kToneHighOmegaInverse);
    s.MeterValue = L;
    const int red = 255 - static_cast<int>(std::trunc(255 * static_cast<double>(blend.weight)));
    return {L, blendColor(red), kYellow};
}

ToneBlend ComputeCapacitance(MeasurementState& s) {
    const ReactanceBlend blend = BlendCapacitance(s.X1, s.X2);
    s.X1 = toSingle(blend.value);
    const float C = toSingle(checkedDiv(1000000, kToneHighOmega * s.X1));
    s.MeterValue = C;
    const int red = static_cast<int>(std::trunc(255 * static_cast<double>(blend.weight)));
    return {C, blendColor(red), kLime};
}

PassResult ProcessBlock(MeasurementState& s, const PhasorSums& sums, MeasurementMode mode,
                        std::string_view decimalSeparator) {
    PassResult result;
    try {
        ComputeImpedance(s, sums);
        s.R1 = toSingle(s.Z1.re);
        s.X1 = toSingle(s.Z1.im);
        s.R2 = toSingle(s.Z2.re);
        s.X2 = toSingle(s.Z2.im);
        result.impedance = {s.R1, s.X1, s.R2, s.X2};

        // The level factors depend on the block length alone and are fixed in UpdateLevel.

        result.diagnostics = {diagnosticLine("R= ", s.R1, decimalSeparator),
                              diagnosticLine("LC= ", s.X1, decimalSeparator),
                              diagnosticLine("RR= ", s.R2, decimalSeparator),
                              diagnosticLine("LLC= ", s.X2, decimalSeparator)};

        ShowReadouts(s, mode, decimalSeparator, result);
        UpdateMeter(s, mode, result);
        result.level = UpdateLevel(s);
        countForLog(s, result);
    } catch (const ArithmeticError& e) {
        result.error = e.what();
    }
    return result;
}

}  // namespace kalvex
