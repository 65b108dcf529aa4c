#pragma once
// What every face of the sweep does around the measurement itself: find the correction a sweep
// will use (and say it), and store a calibration step's readings.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/complex.h"
#include "sweep/correction.h"
#include "sweep/plan.h"
#include "sweep/run.h"

namespace kalvex::sweep {

struct CorrectionState {
    std::optional<CalibrationData> calibration;  // the file as read; nullopt when absent
    std::optional<Correction> correction;        // set when the sweep reads corrected
    // "raw (uncalibrated)", "raw (uncalibrated: open, load not yet measured)", "raw
    // (calibrating short)" or "corrected (open/short/load, ./KalvexSweep.cal)": said in every
    // output.
    std::string text;
    // "raw" or "open/short/load", the CSV's and JSON's correction column.
    std::string token() const { return correction ? "open/short/load" : "raw"; }
};

// The correction of `file` for `plan`; with `calibrating`, raw, after checking that the step
// fits the file (refused before the sweep rather than after it). Throws CalibrationError. Any
// thread.
CorrectionState PrepareCorrection(const SweepPlan& plan, std::optional<Standard> calibrating,
                                  const std::filesystem::path& file = kCalibrationFile);

struct MeasuredSweep {
    int64_t latency = 0;  // frames
    std::vector<PointResult> points;
};

// The latency, then the points of `recording` (RecordingFrames(plan) frames) one after the
// other, each handed to `onPoint` as it is measured, until all are, `stopped` says so (asked
// before each point) or a point's window reaches past the first `recordedFrames` frames (a
// stream stopped early keeps the points it recorded whole). Throws StimulusNotFound. Runs on
// the caller's thread.
MeasuredSweep MeasureSweep(const SweepPlan& plan, const std::vector<int16_t>& recording,
                           double referenceOhms, const Correction* correction,
                           const std::function<void(const PointResult&)>& onPoint,
                           const std::function<bool()>& stopped,
                           int64_t recordedFrames = std::numeric_limits<int64_t>::max());

// A point whose reading cannot be stored: "1000 Hz: Floating point division by zero".
class StepReadingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// `step`'s readings of all `points` put into `existing` and written to `file`; returns what was
// done, e.g. "./KalvexSweep.cal: short step written at 50 points; still to measure: open,
// load". Throws StepReadingError (nothing written) or CalibrationError. Any thread.
std::string SaveCalibrationStep(const std::optional<CalibrationData>& existing,
                                const SweepPlan& plan, Standard step,
                                const std::vector<PointResult>& points, const Complex& load,
                                const std::filesystem::path& file = kCalibrationFile);

}  // namespace kalvex::sweep
