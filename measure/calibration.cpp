// Calibration procedures on the last pass's phasors.
//
// Every new constant is computed into a local first and the constants are replaced only
// when all of a procedure's arithmetic succeeded and the new constants can be used: a
// failing step (a zero divisor), a block without the test signal, an unusable standard
// resistor or a new constant of zero leaves the constants exactly as they were, never half
// changed, and nothing is written. A procedure's constants are written in one replacement of
// the file, all or none.

#include <array>
#include <cmath>
#include <cstddef>
#include <string>

#include "measure/measurement.h"
#include "settings/number_text.h"

namespace kalvex {
namespace {

// Writes the constants in one replacement of the file and returns their keys with their
// texts, in write order.
template <std::size_t N>
std::array<WrittenKey, 2 * N> save(const std::array<NamedConstant, N>& constants,
                                   const std::filesystem::path& file) {
    SaveCalibration(constants, file);
    std::array<WrittenKey, 2 * N> written;
    for (std::size_t i = 0; i < N; ++i) {
        const NamedConstant& c = constants[i];
        written[2 * i] = {std::string(c.name) + "_real", FormatNumberText(c.value.re)};
        written[2 * i + 1] = {std::string(c.name) + "_imag", FormatNumberText(c.value.im)};
    }
    return written;
}

// Refuses a block that did not carry the test signal on the inputs the procedure reads:
// silence computes as a plausible constant (the phasors' 0.1 offset keeps it finite).
void requireSignal(const MeasurementState& s, bool rightToo) {
    const InputSignal signal = SignalOf(s);
    if (signal.left && (signal.right || !rightToo)) return;
    throw CalibrationRefused(CalibrationRefused::Reason::NoSignal, NoSignalText(signal));
}

// The standard resistor must be a positive finite resistance: CE = 0 makes Cal.^ divide by
// zero and Cal.R write zeros for every constant, and a negative CE turns the sign of every
// later reading.
void requireStandard(const Complex& CE, const std::filesystem::path& file) {
    const bool realBad = !(std::isfinite(CE.re) && CE.re > 0);
    if (!realBad && std::isfinite(CE.im)) return;
    const std::string key = realBad ? "CE_real" : "CE_imag";
    throw CalibrationRefused(CalibrationRefused::Reason::BadConstant,
                             "the standard resistor is not a positive finite resistance (" + key +
                                 " = " + FormatNumberText(realBad ? CE.re : CE.im) + "): set " +
                                 key + " in " + file.string() + " to its value in ohms");
}

// A zero constant makes every later pass an arithmetic error (CK, CCK: a zero divisor)
// or a reading of zero that no calibration can mend (CR, CCR, CZ, CCZ).
template <std::size_t N>
void requireNonZero(const std::array<NamedConstant, N>& constants) {
    for (const NamedConstant& c : constants) {
        if (c.value.re != 0 || c.value.im != 0) continue;
        std::string text = "the new ";
        text.append(c.name).append(" (").append(c.name).append("_real, ").append(c.name);
        text +=
            "_imag) would be 0, which no measurement can use: check the probes and the "
            "standard resistor";
        throw CalibrationRefused(CalibrationRefused::Reason::BadConstant, text);
    }
}

// The ratio P / D of one tone, D = U - P being the voltage across the probes.
Complex probeRatio(const Complex& U, const Complex& P) { return P / (U - P); }

// From the open-probe ratios Qo and the standard-resistor ratios Qe of both tones: the new
// CZ, CR, CCZ, CCR, assigned together and written in that order.
std::array<WrittenKey, 8> applyRatios(MeasurementState& s, const Complex& Qo1, const Complex& Qo2,
                                      const Complex& Qe1, const Complex& Qe2,
                                      const std::filesystem::path& file) {
    const Complex CE = s.constants.CE;
    const Complex CZ = CE * minusReal(Qe1 / Qo1, 1);
    const Complex CCZ = CE * minusReal(Qe2 / Qo2, 1);
    const Complex CR = CE * (Qe1 - Qo1);
    const Complex CCR = CE * (Qe2 - Qo2);
    const std::array named{NamedConstant{"CZ", CZ}, NamedConstant{"CR", CR},
                           NamedConstant{"CCZ", CCZ}, NamedConstant{"CCR", CCR}};
    requireNonZero(named);

    s.constants.CZ = CZ;
    s.constants.CCZ = CCZ;
    s.constants.CR = CR;
    s.constants.CCR = CCR;
    return save(named, file);
}

}  // namespace

std::array<WrittenKey, 4> Button1Click(MeasurementState& s, const std::filesystem::path& file) {
    requireSignal(s, true);
    const Complex CK = s.U1 / s.V1;
    const Complex CCK = s.U2 / s.V2;
    const std::array named{NamedConstant{"CK", CK}, NamedConstant{"CCK", CCK}};
    requireNonZero(named);

    s.constants.CK = CK;
    s.constants.CCK = CCK;
    return save(named, file);
}

std::array<WrittenKey, 8> Button6Click(MeasurementState& s, const std::filesystem::path& file) {
    // With open probes the right input carries only what the parallel impedance lets
    // through, often below the floor: only the left input is asked for the signal.
    requireSignal(s, false);
    requireStandard(s.constants.CE, file);
    const CalibrationConstants& c = s.constants;
    const Complex Qo1 = probeRatio(s.U1, s.P1);
    const Complex Qo2 = probeRatio(s.U2, s.P2);
    const Complex Qe1 = (c.CR * (c.CE + c.CZ)) / (c.CE * c.CZ);
    const Complex Qe2 = (c.CCR * (c.CE + c.CCZ)) / (c.CE * c.CCZ);
    return applyRatios(s, Qo1, Qo2, Qe1, Qe2, file);
}

std::array<WrittenKey, 8> Button2Click(MeasurementState& s, const std::filesystem::path& file) {
    requireSignal(s, true);
    requireStandard(s.constants.CE, file);
    const CalibrationConstants& c = s.constants;
    const Complex Qo1 = c.CR / c.CZ;
    const Complex Qo2 = c.CCR / c.CCZ;
    const Complex Qe1 = probeRatio(s.U1, s.P1);
    const Complex Qe2 = probeRatio(s.U2, s.P2);
    return applyRatios(s, Qo1, Qo2, Qe1, Qe2, file);
}

}  // namespace kalvex
