#pragma once
// The sub-commands of kalvex-cli. Each returns the process's exit status: 0 done, 1 a
// calibration stopped at an arithmetic error, 130 a live calibration interrupted; a file or
// option the user must fix throws CliError with status 2, a failed audio device with 3.
// All run on the main thread.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/lcr_rows.h"
#include "cli/output.h"
#include "fit/fit.h"
#include "measure/measurement.h"
#include "sweep/correction.h"
#include "sweep/plan.h"

namespace kalvex::cli {

enum class CalibrationKind { Short, Open, Ref };

// Where live commands get their blocks: the sound card (first device whose name contains
// `device`, or the default one), or the virtual bench with `component` on `bench`.
struct LiveOptions {
    std::string device;
    std::optional<std::string> virtualComponent;
    std::string bench;
    int settle = 1;  // captured blocks dropped before the first one used
    // The virtual bench's speed: 1 real time, N times faster, 0 as fast as the blocks are
    // taken.
    double speed = 1.0;
};

// Constants from "./Kalvex.ini" into a fresh state, as the instrument reads them at start.
// Throws CliError when the file exists but cannot be read.
MeasurementState LoadState();

// Runs Cal.0, Cal.^ or Cal.R on the last pass in `state` and prints the keys written; on an
// arithmetic error prints its text on standard error and returns 1, the file untouched.
// Throws CliError when the keys did not reach the file.
int ApplyCalibration(MeasurementState& state, CalibrationKind kind);

// With `lcr`, rows carry the function columns (see RowMaker).
int Analyze(const std::string& file, MeasurementMode mode, OutputFormat format,
            const std::optional<LcrOptions>& lcr = std::nullopt);
int CalibrateFile(CalibrationKind kind, const std::string& file);
int Simulate(const std::string& component, const std::string& out, int blocks,
             const std::string& bench);

// `blocks` 0: until Ctrl-C.
int Measure(const LiveOptions& live, MeasurementMode mode, int blocks, OutputFormat format,
            const std::optional<LcrOptions>& lcr = std::nullopt);
int CalibrateLive(const LiveOptions& live, CalibrationKind kind);
int Record(const LiveOptions& live, const std::string& out, int blocks);
// The card check with the probes shorted, over `blocks` blocks; a table, or JSON.
int Check(const LiveOptions& live, int blocks, bool json);
int Devices();

struct FitCliOptions {
    std::string file;   // ZMA or the sweep's CSV
    std::string model;  // speaker, capacitor, inductor or resistor
    std::optional<double> re;
    std::string voiceCoil;           // "" or "L2R2"
    std::vector<std::string> fixed;  // NAME=VALUE
    bool json = false;
    // The loudspeaker swept a second time, loaded by a mass on its cone or a closed box: its
    // Mms, Cms, Vas and Bl from the two fits (Sd for what needs the piston area).
    std::string second;
    std::optional<double> addedMassGrams;
    std::optional<double> boxLitres;
    std::optional<double> sdCm2;
};

// Throws CliError for a model, option or value the user must fix.
fit::FitOptions MakeFitOptions(const FitCliOptions& options);
// The fit as a table of parameters with uncertainties and units, or one JSON object.
// `reGiven`: Re came from --re, said so in place of "fixed".
void PrintFit(std::FILE* out, const fit::FitResult& result, bool json, bool reGiven);
// A model fitted to a curve file, with `second` the loudspeaker's mechanical side from both
// curves; status 0, or CliError (status 2) for a bad file, option or fit. With `plot`, the
// (first) curve and its model drawn into that SVG or PNG file.
int FitCurve(const FitCliOptions& options, const std::string& plot = "");

// Throws CliError (status 2) unless `path` ends in .svg or .png: checked before the work.
void CheckPlotPath(const std::string& path);
// `curve` drawn into `path` (SVG or PNG), and with `options` and `result` the fitted model over
// the measured range. Starts Qt without a display on first use. Throws CliError (status 2)
// naming the path when it cannot be written.
void WritePlot(const std::string& path, const std::string& title,
               const std::vector<fit::CurvePoint>& curve, const fit::FitOptions* options,
               const fit::FitResult* result);

struct SweepOptions {
    std::string virtualNetwork;         // or:
    std::string replay;                 // a recording made with `record` of the same plan, or:
    std::optional<std::string> device;  // the sound card (empty: the default device)
    bool rateGiven = false;             // else a sound card sweeps at its own rate
    std::string record;                 // also keep the recording here
    std::string bench;
    sweep::PlanOptions plan;
    OutputFormat format = OutputFormat::Text;
    std::string zma;  // also write this ZMA file
    std::optional<sweep::Standard> calibrate;
    std::optional<double> load;  // the load standard (ohm) instead of CE of Kalvex.ini
    // Also fit this model to the points (--fit); model empty: no fit.
    FitCliOptions fit;
    std::string plot;  // also draw the points (and the fit) into this SVG or PNG file
};

// Impedance against frequency on the sweep's virtual bench or a sound card: a row per point; with
// `calibrate`, that step's readings into "./KalvexSweep.cal" (status 1 and the file unchanged
// when a point fails). Status 130 after Ctrl-C with the points so far; 3 when the stimulus is
// not found in the recording; kSweepGapsStatus when the device's audio had gaps during the
// stimulus (its points given, nothing fitted or calibrated).
constexpr int kSweepGapsStatus = 4;
int Sweep(const SweepOptions& options);

// Serves the remote interface on `address`:`port` until SIGINT or SIGTERM (status 0), or
// until the audio fails (CliError with status 3).
// A connection idle for `idleSeconds` is closed (0: never).
int Serve(const LiveOptions& live, const std::string& address, int port, int idleSeconds);

}  // namespace kalvex::cli
