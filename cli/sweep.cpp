// sweep: impedance against frequency, on the sweep's virtual bench, with the open/short/load
// correction of "./KalvexSweep.cal".

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>

#include "cli/commands.h"
#include "cli/recording.h"
#include "cli/sweep_live.h"
#include "fit/fit.h"
#include "sweep/card.h"
#include "sweep/export.h"
#include "sweep/probes.h"
#include "sweep/run.h"
#include "sweep/session.h"
#include "sweep/time_bench.h"

namespace kalvex::cli {

namespace {

// Set by the SIGINT handler, read by the main thread between points.
std::atomic<bool> sweepInterrupted{false};

// This handler only stores to the atomic flag. The main thread reads the flag through the
// callbacks it passes to RecordSweepOnDevice and MeasureSweep.
extern "C" void onSweepInterrupt(int) { sweepInterrupted.store(true); }

// Formats with six significant digits in %g style, so 0.5 stays "0.5" and 1234567 becomes
// "1.23457e+06"; 32 bytes hold any such text.
std::string g(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}

// Prints one sweep's points to standard output as they arrive. Call begin() once and then row()
// for each point; flushing after every write lets a pipe see each point at once.
class SweepWriter {
public:
    // `correction` is said in the text table's first line; `token`, "raw" or
    // "open/short/load", in every CSV row and JSON object.
    SweepWriter(OutputFormat format, std::string correction, std::string token)
        : format_(format), correction_(std::move(correction)), token_(std::move(token)) {}

    // CSV gets the shared header and text gets a correction line plus column titles whose widths
    // match row(); JSON prints no header because each row is a complete object.
    void begin() {
        if (format_ == OutputFormat::Csv) {
            std::fputs(sweep::CsvHeader().c_str(), stdout);
        } else if (format_ == OutputFormat::Text) {
            std::printf("# %s\n", correction_.c_str());
            std::printf("%12s %12s %12s %12s %9s %14s %10s %10s %10s %8s\n", "f/Hz", "R/ohm",
                        "X/ohm", "|Z|/ohm", "theta/deg", "Ls/H or Cs/F", "u(R)", "u(X)", "u(|Z|)",
                        "u(theta)");
        }
        std::fflush(stdout);
    }

    void row(const sweep::PointResult& p) {
        // Labels the reactance as Ls or Cs by p.inductive. It is built for every point, even when
        // the row is an error or the format is not text.
        const std::string lc = p.inductive ? "Ls " + g(p.lsCs) : "Cs " + g(p.lsCs);
        switch (format_) {
            case OutputFormat::Text:
                // A failed point keeps its frequency column and prints its error text in place of
                // the values.
                if (p.error) {
                    std::printf("%12s  %s\n", g(p.frequency).c_str(), p.error->c_str());
                } else {
                    std::printf("%12s %12s %12s %12s %9.4f %14s %10s %10s %10s %8.4f\n",
                                g(p.frequency).c_str(), g(p.z.re).c_str(), g(p.z.im).c_str(),
                                g(p.magnitude).c_str(), p.thetaDegrees, lc.c_str(), g(p.uR).c_str(),
                                g(p.uX).c_str(), g(p.uMagnitude).c_str(), p.uTheta);
                }
                break;
            case OutputFormat::Csv:
                std::fputs(sweep::CsvRow(p, token_).c_str(), stdout);
                break;
            // Each point is one JSON object per line. Both frequencies are always present,
            // followed by either the error or every value; of ls_h and cs_f, only the one matching
            // p.inductive carries a number and the other is null.
            case OutputFormat::Json: {
                std::string line = "{\"frequency_hz\":" + NumberText(p.frequency) +
                                   ",\"asked_hz\":" + NumberText(p.asked);
                if (p.error) {
                    line += ",\"error\":" + JsonString(*p.error);
                } else {
                    line +=
                        ",\"r_ohm\":" + NumberText(p.z.re) + ",\"x_ohm\":" + NumberText(p.z.im) +
                        ",\"z_ohm\":" + NumberText(p.magnitude) +
                        ",\"theta_deg\":" + NumberText(p.thetaDegrees) +
                        ",\"ls_h\":" + (p.inductive ? NumberText(p.lsCs) : "null") +
                        ",\"cs_f\":" + (p.inductive ? "null" : NumberText(p.lsCs)) +
                        ",\"u_r_ohm\":" + NumberText(p.uR) + ",\"u_x_ohm\":" + NumberText(p.uX) +
                        ",\"u_z_ohm\":" + NumberText(p.uMagnitude) +
                        ",\"u_theta_deg\":" + NumberText(p.uTheta) +
                        ",\"u_ls_cs\":" + NumberText(p.uLsCs);
                }
                // The brace closes here so that the error and value branches both end with the
                // same correction field.
                std::printf("%s,\"correction\":%s}\n", line.c_str(), JsonString(token_).c_str());
                break;
            }
        }
        std::fflush(stdout);
    }

private:
    OutputFormat format_;
    std::string correction_;
    std::string token_;
};

// The points measured, those that failed left out.
std::vector<fit::CurvePoint> curveOf(const std::vector<sweep::PointResult>& points) {
    std::vector<fit::CurvePoint> curve;
    for (const sweep::PointResult& p : points) {
        // The curve point takes the corrected impedance and its uncertainties u(R) and u(X)
        // unchanged.
        if (!p.error) curve.push_back({p.frequency, {p.z.re, p.z.im}, p.uR, p.uX});
    }
    return curve;
}

// The model fitted to the measured points, after the table: text on standard output, a last
// JSON line, or text on standard error beside CSV.
fit::FitResult fitPoints(const std::vector<fit::CurvePoint>& curve, const fit::FitOptions& options,
                         OutputFormat format, bool reGiven) {
    // With CSV on standard output the fit goes to standard error, so the table stays one parseable
    // CSV stream. A FitError becomes a CliError with status 2, prefixed by --fit.
    try {
        fit::FitResult r = fit::Fit(curve, options);
        PrintFit(format == OutputFormat::Csv ? stderr : stdout, r, format == OutputFormat::Json,
                 reGiven);
        return r;
    } catch (const fit::FitError& e) {
        throw CliError(std::string("--fit: ") + e.what());
    }
}

}  // namespace

// Runs in a fixed order. It checks options, builds the plan and prepares the correction; it then
// takes the recording from a device, a replay file or the virtual bench and measures it while rows
// print. Exports, the fit, the plot and a calibration step come last. Returns 130 when
// interrupted, kSweepGapsStatus after xruns, 1 for a refused calibration reading, and 0 otherwise.
int Sweep(const SweepOptions& o) {
    std::optional<fit::FitOptions> fitOptions;
    // Fit options and the plot path are checked before anything is recorded, so a bad option fails
    // without running a sweep.
    if (!o.fit.model.empty()) fitOptions = MakeFitOptions(o.fit);
    if (!o.plot.empty()) CheckPlotPath(o.plot);
    sweep::SweepPlan plan;
    std::optional<sweep::Network> network;
    sweep::TimeBenchParams bench;
    sweep::PlanOptions planOptions = o.plan;
    // A device without an explicit --rate sweeps at the device's own rate, and the plan is built
    // for that rate.
    if (o.device && !o.rateGiven) planOptions.rate = SweepDeviceRate(*o.device);
    try {
        plan = sweep::MakePlan(planOptions);
        bench = sweep::ParseTimeBench(o.bench);
    } catch (const std::invalid_argument& e) {
        throw CliError(e.what());
    }
    const MeasurementState state = LoadState();
    try {
        // The virtual network is parsed only when neither a replay nor a device supplies the
        // recording.
        if (o.replay.empty() && !o.device) {
            network = sweep::ParseSweepProbes(o.virtualNetwork,
                                              [&state] { return state.constants.CE.re; });
        }
    } catch (const std::invalid_argument& e) {
        throw CliError(e.what());
    }

    sweep::CorrectionState correction;
    try {
        // The correction is prepared before recording, so a CalibrationError stops the command
        // before the user waits through a sweep.
        correction = sweep::PrepareCorrection(plan, o.calibrate);
    } catch (const sweep::CalibrationError& e) {
        throw CliError(e.what());
    }

    const auto wallStart = std::chrono::steady_clock::now();
    std::vector<int16_t> recording;
    // This is the full length the plan needs. A device take may come back shorter, which later
    // shows up as an interruption.
    int64_t frames = sweep::RecordingFrames(plan);
    uint64_t xruns = 0;  // the device's, over the stimulus
    // Cleared before the handler is installed, so a stale value cannot stop this sweep.
    sweepInterrupted.store(false);
    std::signal(SIGINT, onSweepInterrupt);
    ProgressBar bar("sweep");
    if (o.device) {
        const SweepTake take = RecordSweepOnDevice(*o.device, plan, recording, bar,
                                                   [] { return !sweepInterrupted.load(); });
        // frames can be fewer than RecordingFrames(plan) when keepGoing returned false part way.
        frames = take.frames;
        xruns = take.xruns;
        bar.end();
        // The points recorded whole are still measured; the missing ones say it was stopped.
        sweepInterrupted.store(false);
    } else if (!o.replay.empty()) {
        // The replay must have the plan's rate and at least the plan's frame count; the reader
        // throws CliError for a wrong rate, format or unreadable file.
        RecordingReader reader(o.replay, plan.rate);
        if (!reader.readFrames(recording, frames)) {
            throw CliError(o.replay + ": " + std::to_string(reader.frames()) +
                           " frames, fewer than this plan's " + std::to_string(frames) +
                           " (replay with the options it was recorded with)");
        }
    } else {
        try {
            recording = sweep::RecordSweep(bench, *network, plan);
        } catch (const ArithmeticError& e) {
            throw CliError(o.virtualNetwork + ": the circuit cannot be solved (" + e.what() + ")");
        }
    }
    // Written in a single write at the plan's rate before measuring; for a device take, only the
    // frames actually recorded are written.
    if (!o.record.empty()) RecordingWriter(o.record, plan.rate).write(recording.data(), frames);
    SweepWriter writer(o.format, correction.text, correction.token());
    writer.begin();
    sweep::MeasuredSweep measured;
    std::size_t done = 0;
    try {
        // MeasureSweep calls the row callback for each point as it is measured, and asks the stop
        // callback between points; it uses only the first frames of the recording.
        measured = sweep::MeasureSweep(
            plan, recording, state.constants.CR.re,
            correction.correction ? &*correction.correction : nullptr,
            [&](const sweep::PointResult& p) {
                writer.row(p);
                // For example, 25 of 100 points puts the bar at 25 %.
                bar.show(static_cast<double>(++done) / static_cast<double>(plan.points.size()));
            },
            [] { return sweepInterrupted.load(); }, frames);
    } catch (const sweep::StimulusNotFound& e) {
        std::signal(SIGINT, SIG_DFL);
        // If no stimulus is found in a shortened device take, the user stopped before the first
        // point, which exits with 130 like any interruption. A full-length recording without the
        // stimulus is a measurement failure with status 3.
        if (frames < sweep::RecordingFrames(plan)) {
            std::fprintf(stderr, "kalvex-cli: interrupted before the first point\n");
            return 130;
        }
        throw CliError(e.what(), 3);
    }
    bar.end();
    // The default SIGINT action is restored once measuring ends, so Ctrl-C during export, the fit
    // or the plot ends the process.
    std::signal(SIGINT, SIG_DFL);
    const std::vector<sweep::PointResult>& points = measured.points;
    const int64_t latency = measured.latency;
    // Any sweep with fewer points than the plan counts as interrupted, whether it was stopped
    // during the take or between points.
    const bool interrupted = points.size() < plan.points.size();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    // The audio time is the plan's stimulus length, e.g. 441000 frames at 44100 Hz gives 10.000 s;
    // the wall time runs from just before recording.
    std::fprintf(stderr,
                 "kalvex-cli: note: %zu of %zu points, %.3f s of audio, %.3f s, latency %lld "
                 "frames\n",
                 points.size(), plan.points.size(),
                 static_cast<double>(plan.totalFrames) / plan.rate, wall,
                 static_cast<long long>(latency));
    // The ZMA export gets every point measured, including those of an interrupted sweep or one
    // with gaps.
    if (!o.zma.empty()) {
        try {
            sweep::WriteZma(o.zma, points, correction.text);
        } catch (const sweep::ExportError& e) {
            throw CliError(e.what());
        }
    }
    // The points are still given: most are likely right, and the user sees them beside the
    // warning. Neither a fit nor a calibration is made from them.
    if (xruns > 0) {
        std::fprintf(stderr, "kalvex-cli: %s%s\n", sweep::GapsText(xruns).c_str(),
                     o.calibrate && !interrupted ? "; the calibration file is unchanged" : "");
    }
    const std::vector<fit::CurvePoint> curve = curveOf(points);
    std::optional<fit::FitResult> fitted;
    std::optional<CliError> fitFailure;  // after the plot: the points are worth seeing then
    // A fit is made only from a complete sweep without gaps that is not a calibration step.
    if (fitOptions && !interrupted && !o.calibrate && xruns == 0) {
        try {
            fitted = fitPoints(curve, *fitOptions, o.format, o.fit.re.has_value());
        } catch (const CliError& e) {
            fitFailure = e;
        }
    }
    if (!o.plot.empty()) {
        const std::string source =
            o.device ? "the sound card" : (o.replay.empty() ? o.virtualNetwork : o.replay);
        // The plot draws the model only when the fit succeeded; otherwise it shows the points
        // alone.
        WritePlot(o.plot, source + ", " + correction.token(), curve,
                  fitted ? &*fitOptions : nullptr, fitted ? &*fitted : nullptr);
    }
    if (fitFailure) throw *fitFailure;
    if (interrupted) {
        std::fprintf(stderr, "kalvex-cli: interrupted%s\n",
                     o.calibrate ? "; the calibration file is unchanged" : "");
        return 130;
    }
    // Interruption is checked before gaps, and gaps before calibration, so no calibration step is
    // ever saved from a partial sweep or one with gaps.
    if (xruns > 0) return kSweepGapsStatus;
    if (!o.calibrate) return 0;

    // The load standard is --load as a pure resistance when given, and the state's CE constant
    // otherwise.
    const Complex load = o.load ? Complex{*o.load, 0.0} : state.constants.CE;
    try {
        const std::string done =
            sweep::SaveCalibrationStep(correction.calibration, plan, *o.calibrate, points, load);
        std::fprintf(stderr, "kalvex-cli: %s\n", done.c_str());
    } catch (const sweep::StepReadingError& e) {
        std::fprintf(stderr, "kalvex-cli: %s; the calibration file is unchanged\n", e.what());
        return 1;
    } catch (const sweep::CalibrationError& e) {
        throw CliError(e.what());
    }
    return 0;
}

}  // namespace kalvex::cli
