#pragma once
// The sweep's open/short/load correction per frequency and its file.
//
// A reading is the ratio q = (U - V) / V of the two inputs' phasors. For any linear probe
// circuit and card, q is a bilinear function of the component's impedance, so three
// standards fix it at each frequency: shorted probes (qs), open probes (qo) and a load of
// known impedance Zl (ql). With go = 1 / qo (open readings are near infinite, their inverse
// near 0) and G = Zl (1 - ql go) / (ql - qs):
//     Z = G (q - qs) / (1 - q go).
// Between calibrated frequencies qs, go and G are interpolated by the cubic through the four
// nearest calibrated frequencies in log frequency, each real and imaginary part; outside
// them the correction refuses.
//
// The file ("./KalvexSweep.cal", beside "./Kalvex.ini") is plain text:
//     # comments
//     kalvex-sweep-calibration 1
//     rate 48000
//     level -6
//     load 100 0                      the load standard's R and X (ohm), once measured
//     point FREQUENCY SHORT OPEN LOAD  one line per exact frequency, in increasing order
// where each of SHORT, OPEN and LOAD is a reading's real and imaginary part (q for short and
// load, go for open), or "- -" while that step is not yet measured.

#include <array>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/complex.h"
#include "sweep/plan.h"

namespace kalvex::sweep {

inline const std::filesystem::path kCalibrationFile = "./KalvexSweep.cal";

enum class Standard { Short, Open, Load };
const char* StandardName(Standard s);

// A calibration file that cannot be used or written, or a plan that does not fit it; the
// message says what to do.
class CalibrationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct CalibrationData {
    int rate = 0;
    double levelDbfs = 0.0;
    std::optional<Complex> loadStandard;  // ohm
    std::vector<double> frequencies;      // Hz, increasing
    // Per standard, per frequency; empty until that step is measured.
    std::array<std::vector<Complex>, 3> readings;
};

// nullopt when the file does not exist; throws CalibrationError when it cannot be read or is
// not a well-formed calibration. Any thread.
std::optional<CalibrationData> ReadCalibration(const std::filesystem::path& file);

// Writes the whole file through a temporary beside it and a rename, so that a failure leaves
// the old file as it was. Throws CalibrationError. Any thread.
void WriteCalibration(const CalibrationData& data, const std::filesystem::path& file);

// `existing` with one step's readings (q, or go for Standard::Open) put in: a fresh
// calibration when there is none. Throws CalibrationError when `existing` belongs to another
// plan (rate, level or frequencies). Pure.
CalibrationData WithStep(const std::optional<CalibrationData>& existing, const SweepPlan& plan,
                         Standard standard, const std::vector<Complex>& readings,
                         const Complex& loadStandard);

// The steps not yet measured, e.g. "open, load"; empty when complete. Pure.
std::string MissingSteps(const CalibrationData& data);

class Correction {
public:
    // Throws CalibrationError when a step is missing, the plan's rate or level differ, or a
    // frequency of the plan lies outside the calibrated ones.
    Correction(const CalibrationData& data, const SweepPlan& plan);
    // The corrected impedance at `frequency` (within the calibrated range) from a reading q.
    // Throws ArithmeticError. Pure.
    Complex apply(double frequency, const Complex& q) const;

private:
    struct Terms {
        Complex qs, go, g;
    };
    Terms termsAt(double frequency) const;
    std::vector<double> frequencies_;
    std::vector<Terms> terms_;
};

}  // namespace kalvex::sweep
