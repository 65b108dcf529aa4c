#pragma once
// The card check: with the probes shorted, what the sound card and its volume settings
// allow. Level, clipping and noise floor of each input, the balance of the right input
// against the left at both tones, and the predicted scatter of one block's reading for each
// range, with a verdict in plain words. Plain C++ without I/O: the command line feeds it
// recorded blocks and prints the result.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/detection.h"
#include "core/complex.h"
#include "measure/measurement.h"
#include "settings/calibration_constants.h"

namespace kalvex {

// One input over one block, fitted by least squares with DC and both tones.
struct InputFit {
    // Tone phasors in sample units, in the engineering convention: the fitted tone is
    // Re(phasor * e^(j w n)) at frame n, so |phasor| is its amplitude.
    Complex low;
    Complex high;
    // Root of the summed squared amplitudes of ToneLow's odd harmonics (3rd to 19th), sample
    // units: the input's distortion, fitted apart from its noise.
    double harmonics = 0;
    double residualRms = 0;  // RMS of what the fit leaves, sample units
    int clipped = 0;         // samples at -32768 or +32767
};

struct BlockFit {
    std::array<InputFit, 2> inputs;  // left, right
    PhasorSums sums;                 // the instrument's detection of the same block
    // The audio service counted lost frames or a device xrun while this block was captured.
    bool lossCounted = false;
};

// Fits one block of kCaptureFrames interleaved stereo frames: DC, both tones and ToneLow's
// odd harmonics. Pure: any thread.
BlockFit FitBlock(const int16_t* interleaved);

// Right input against the left at one tone.
struct Balance {
    double gainDb = 0;
    double phaseDeg = 0;  // positive: the right input leads
};

// A range the check predicts: a pure component read in its mode.
struct RangeComponent {
    const char* name;  // "R=10k", as --virtual takes it
    MeasurementMode mode;
    double value;  // ohm, henry or farad
};

// R = 1 to 1M ohm (mode R), C = 100p to 1m F (mode C), L = 10u to 10 H (mode L).
const std::vector<RangeComponent>& CheckedRanges();

struct RangePrediction {
    RangeComponent range;
    std::optional<double> sigmaPercent;  // none when the reading cannot be formed
    // The same from the blocks' own scatter: each block's phasors against the mean of its run
    // of unbroken blocks, through the same model. None below two blocks in a run.
    std::optional<double> measuredPercent;
    // Blocks to average for a standard uncertainty of 0.1 %: (sigma / 0.1)^2 rounded up.
    std::optional<int64_t> blocksForTenthPercent;
};

// What the shorted probes show at one tone, for the prediction: the left input's phasor as
// the detection sums give it (only its magnitude matters), and the noise variance of each
// real part of the sums of both inputs (each part is a +-1-weighted sum of the samples, so it
// is the count of weighted samples times the per-sample noise variance).
struct ToneNoise {
    Complex left;
    double leftVariance = 0;
    double rightVariance = 0;
};

// Standard deviation of one block's reading of `range`, in percent of the reading, from
// the shorted phasors and their noise ([0] ToneLow, [1] ToneHigh) and the constants the
// reading is made with. None when the model has no finite answer (silent inputs, a zero
// constant). Pure: any thread.
std::optional<double> PredictSigmaPercent(const std::array<ToneNoise, 2>& tones,
                                          const CalibrationConstants& constants,
                                          const RangeComponent& range);

struct CardCheck {
    int blocks = 0;            // in the figures
    std::vector<int> leftOut;  // blocks (from 0) left out for a discontinuity
    uint64_t gapFrames = 0;    // lost or played as silence because a queue ran dry
    uint64_t deviceXruns = 0;  // overruns and underruns the device itself reported
    // Level: the peak of both tones together (the sum of their amplitudes, as the window's
    // level bar takes it) against 32768, so a full-scale sine is 0 dBFS. -inf when silent.
    std::array<double, 2> levelDbfs{};
    std::array<int64_t, 2> clipped{};
    // Noise floor: RMS of the residual against an RMS of 32768, never below the rounding to
    // whole samples (-101.1 dBFS) that any change to the tones brings. -inf when silent.
    std::array<double, 2> noiseDbfs{};
    // ToneLow's odd harmonics against ToneLow itself (total harmonic distortion), less what
    // the noise puts into them. -inf when nothing stands above the noise, NaN when silent.
    std::array<double, 2> thdDb{};
    std::array<Balance, 2> balance{};        // [0] ToneLow, [1] ToneHigh; mean over blocks
    std::array<Balance, 2> balanceSpread{};  // block-to-block standard deviation
    // Whether each input carried both tones at kSignalFloor or more (mean amplitude).
    InputSignal signal;
    std::vector<RangePrediction> predicted;
    std::string verdict;
};

// Sums up the fitted blocks with the constants in force, the gap frames the audio service
// counted and the xruns the device reported while they were captured. A block that holds a
// discontinuity (its loss counted, or a residual far above the other blocks') is left out of
// the figures and listed; when every block holds one, all are used. Pure: any thread.
CardCheck SummariseCardCheck(const std::vector<BlockFit>& blocks,
                             const CalibrationConstants& constants, uint64_t gapFrames,
                             uint64_t deviceXruns = 0);

}  // namespace kalvex
