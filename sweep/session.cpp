/*
 * Decides how a sweep's readings will be corrected, measures a sweep's points from one recording,
 * and stores a calibration step. PrepareCorrection reads the calibration file and reports whether
 * the next sweep reads raw, calibrating or corrected; its Correction, when set, is what
 * MeasureSweep's correction pointer can point at. MeasureSweep finds the latency once, then
 * measures the plan's points in order against that latency. SaveCalibrationStep turns a
 * calibrating sweep's points into readings and writes them, with the existing calibration, back to
 * the file.
 */
#include "sweep/session.h"

#include <cstdio>

namespace kalvex::sweep {

CorrectionState PrepareCorrection(const SweepPlan& plan, std::optional<Standard> calibrating,
                                  const std::filesystem::path& file) {
    CorrectionState s;
    s.text = "raw (uncalibrated)";
    s.calibration = ReadCalibration(file);
    if (calibrating) {
        // The result is discarded: WithStep is called with no readings only so that a step that
        // does not fit the file throws CalibrationError before any sweep is run.
        WithStep(s.calibration, plan, *calibrating, {}, {});
        s.text = std::string("raw (calibrating ") + StandardName(*calibrating) + ")";
    } else if (s.calibration) {
        // When steps are missing, correction stays empty, so the sweep reads raw and the text
        // names the steps still to measure.
        const std::string missing = MissingSteps(*s.calibration);
        if (missing.empty()) {
            s.correction.emplace(*s.calibration, plan);
            s.text = "corrected (open/short/load, " + file.string() + ")";
        } else {
            s.text = "raw (uncalibrated: " + missing + " not yet measured)";
        }
    }
    return s;
}

MeasuredSweep MeasureSweep(const SweepPlan& plan, const std::vector<int16_t>& recording,
                           double referenceOhms, const Correction* correction,
                           const std::function<void(const PointResult&)>& onPoint,
                           const std::function<bool()>& stopped, int64_t recordedFrames) {
    MeasuredSweep m;
    // Found once for the whole recording; when it throws StimulusNotFound, no point is measured
    // and nothing is returned.
    m.latency = FindLatency(plan, recording);
    m.points.reserve(plan.points.size());
    // `stopped` is asked before each point, so a stop request takes effect after the point being
    // measured.
    for (std::size_t i = 0; i < plan.points.size() && !stopped(); ++i) {
        const PlanPoint& p = plan.points[i];
        // The first point whose latency-shifted window ends past the recorded frames ends the
        // loop; the points after it are not tried.
        if (p.measureStart() + m.latency + p.measureFrames() > recordedFrames) break;
        m.points.push_back(MeasurePoint(plan, i, recording, m.latency, referenceOhms, correction));
        // Called with the element already stored in m.points.
        onPoint(m.points.back());
    }
    return m;
}

std::string SaveCalibrationStep(const std::optional<CalibrationData>& existing,
                                const SweepPlan& plan, Standard step,
                                const std::vector<PointResult>& points, const Complex& load,
                                const std::filesystem::path& file) {
    std::vector<Complex> readings;
    readings.reserve(points.size());
    for (const PointResult& p : points) {
        // WriteCalibration runs only after this loop, so a point that fails here leaves the file
        // as it was.
        try {
            readings.push_back(StepReading(step, p));
        } catch (const ArithmeticError& e) {
            char frequency[32];
            // %g gives the prefix of the message, e.g. "1000 Hz: " for a 1000 Hz point.
            std::snprintf(frequency, sizeof frequency, "%g Hz: ", p.frequency);
            throw StepReadingError(frequency + std::string(e.what()));
        }
    }
    const CalibrationData updated = WithStep(existing, plan, step, readings, load);
    WriteCalibration(updated, file);
    // Empty once all steps are stored, which picks the "calibration complete" ending.
    const std::string missing = MissingSteps(updated);
    return file.string() + ": " + StandardName(step) + " step written at " +
           std::to_string(points.size()) + " points" +
           (missing.empty() ? "; calibration complete" : "; still to measure: " + missing);
}

}  // namespace kalvex::sweep
