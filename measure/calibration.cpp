// Calibration procedures on the last pass's phasors.
//
// Every new constant is computed into a local first and the constants are replaced only
// when all of a procedure's arithmetic succeeded: a failing step (a zero divisor) leaves
// the constants exactly as they were, never half changed, and nothing is written.

#include <array>
#include <cstddef>

#include "measure/measurement.h"
#include "settings/number_text.h"

namespace kalvex {
namespace {

struct NamedConstant {
    const char* realKey;
    const char* imagKey;
    Complex value;
};

// Writes each constant's two keys in the order given and returns them with their texts.
template <std::size_t N>
std::array<WrittenKey, 2 * N> save(const std::array<NamedConstant, N>& constants,
                                   const std::filesystem::path& file) {
    std::array<WrittenKey, 2 * N> written;
    for (std::size_t i = 0; i < N; ++i) {
        const NamedConstant& c = constants[i];
        SaveConstant(c.realKey, c.imagKey, c.value, file);
        written[2 * i] = {c.realKey, FormatNumberText(c.value.re)};
        written[2 * i + 1] = {c.imagKey, FormatNumberText(c.value.im)};
    }
    return written;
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

    s.constants.CZ = CZ;
    s.constants.CCZ = CCZ;
    s.constants.CR = CR;
    s.constants.CCR = CCR;
    return save(
        std::array{NamedConstant{"CZ_real", "CZ_imag", CZ}, NamedConstant{"CR_real", "CR_imag", CR},
                   NamedConstant{"CCZ_real", "CCZ_imag", CCZ},
                   NamedConstant{"CCR_real", "CCR_imag", CCR}},
        file);
}

}  // namespace

std::array<WrittenKey, 4> Button1Click(MeasurementState& s, const std::filesystem::path& file) {
    const Complex CK = s.U1 / s.V1;
    const Complex CCK = s.U2 / s.V2;

    s.constants.CK = CK;
    s.constants.CCK = CCK;
    return save(std::array{NamedConstant{"CK_real", "CK_imag", CK},
                           NamedConstant{"CCK_real", "CCK_imag", CCK}},
                file);
}

std::array<WrittenKey, 8> Button6Click(MeasurementState& s, const std::filesystem::path& file) {
    const CalibrationConstants& c = s.constants;
    const Complex Qo1 = probeRatio(s.U1, s.P1);
    const Complex Qo2 = probeRatio(s.U2, s.P2);
    const Complex Qe1 = (c.CR * (c.CE + c.CZ)) / (c.CE * c.CZ);
    const Complex Qe2 = (c.CCR * (c.CE + c.CCZ)) / (c.CE * c.CCZ);
    return applyRatios(s, Qo1, Qo2, Qe1, Qe2, file);
}

std::array<WrittenKey, 8> Button2Click(MeasurementState& s, const std::filesystem::path& file) {
    const CalibrationConstants& c = s.constants;
    const Complex Qo1 = c.CR / c.CZ;
    const Complex Qo2 = c.CCR / c.CCZ;
    const Complex Qe1 = probeRatio(s.U1, s.P1);
    const Complex Qe2 = probeRatio(s.U2, s.P2);
    return applyRatios(s, Qo1, Qo2, Qe1, Qe2, file);
}

}  // namespace kalvex
