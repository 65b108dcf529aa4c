#pragma once
// One sweep over a recording of its stimulus: the latency, then each point's impedance.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/complex.h"
#include "sweep/correction.h"
#include "sweep/plan.h"

namespace kalvex::sweep {

// The longest round trip searched for, in seconds: sound servers add 10 to 100 ms.
inline constexpr double kMaxLatencySeconds = 1.0;

// The chirp was not found in the left input's recording.
class StimulusNotFound : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Frames a recording must hold for `plan`: the stream plus the longest latency searched.
int64_t RecordingFrames(const SweepPlan& plan);

// The round trip in frames: where the chirp's correlation with the left input peaks. Throws
// StimulusNotFound when the peak's normalised correlation is below 0.5 (no stimulus, or
// only noise). `interleaved` holds RecordingFrames(plan) frames. Pure: any thread.
int64_t FindLatency(const SweepPlan& plan, const std::vector<int16_t>& interleaved);

struct PointResult {
    double asked = 0.0;
    double frequency = 0.0;
    Complex left, right;  // the inputs' phasors U and V, mean over the chunks
    Complex z;            // ohm, engineering sign: R + jX
    double magnitude = 0.0;
    double thetaDegrees = 0.0;
    bool inductive = true;  // Ls (henry) when X >= 0, else Cs (farad)
    double lsCs = 0.0;
    // Standard uncertainties from the spread of the chunks' values.
    double uR = 0.0, uX = 0.0, uMagnitude = 0.0, uTheta = 0.0, uLsCs = 0.0;
    std::optional<std::string> error;  // the arithmetic error that stopped this point
};

// What a calibration step stores from a point: q = (U - V) / V for short and load, its
// inverse V / (U - V) for open (near 0 there, where q is near infinite). Throws
// ArithmeticError. Pure.
Complex StepReading(Standard standard, const PointResult& point);

// Point `index` of `plan` from the recording: raw (referenceOhms * q) without `correction`.
// Never throws an arithmetic error: it is kept in `error`. Pure: any thread.
PointResult MeasurePoint(const SweepPlan& plan, std::size_t index,
                         const std::vector<int16_t>& interleaved, int64_t latency,
                         double referenceOhms, const Correction* correction);

}  // namespace kalvex::sweep
