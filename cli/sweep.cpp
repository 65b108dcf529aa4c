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
#include "sweep/run.h"
#include "sweep/time_bench.h"

namespace kalvex::cli {

namespace {

// Set by the SIGINT handler, read by the main thread between points.
std::atomic<bool> sweepInterrupted{false};

extern "C" void onSweepInterrupt(int) { sweepInterrupted.store(true); }

std::string g(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}

class SweepWriter {
public:
    // `correction` is said in the text table's first line; `token`, "raw" or
    // "open/short/load", in every CSV row and JSON object.
    SweepWriter(OutputFormat format, std::string correction, std::string token)
        : format_(format), correction_(std::move(correction)), token_(std::move(token)) {}

    void begin() {
        if (format_ == OutputFormat::Csv) {
            std::printf(
                "frequency_hz,r_ohm,x_ohm,z_ohm,theta_deg,ls_h,cs_f,u_r_ohm,u_x_ohm,u_z_ohm,"
                "u_theta_deg,u_ls_cs,correction,error\n");
        } else if (format_ == OutputFormat::Text) {
            std::printf("# %s\n", correction_.c_str());
            std::printf("%12s %12s %12s %12s %9s %14s %10s %10s %10s %8s\n", "f/Hz", "R/ohm",
                        "X/ohm", "|Z|/ohm", "theta/deg", "Ls/H or Cs/F", "u(R)", "u(X)", "u(|Z|)",
                        "u(theta)");
        }
        std::fflush(stdout);
    }

    void row(const sweep::PointResult& p) {
        const std::string lc = p.inductive ? "Ls " + g(p.lsCs) : "Cs " + g(p.lsCs);
        switch (format_) {
            case OutputFormat::Text:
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
                if (p.error) {
                    std::printf("%s,,,,,,,,,,,,%s,%s\n", NumberText(p.frequency).c_str(),
                                token_.c_str(), p.error->c_str());
                } else {
                    std::printf("%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,\n",
                                NumberText(p.frequency).c_str(), NumberText(p.z.re).c_str(),
                                NumberText(p.z.im).c_str(), NumberText(p.magnitude).c_str(),
                                NumberText(p.thetaDegrees).c_str(),
                                p.inductive ? NumberText(p.lsCs).c_str() : "",
                                p.inductive ? "" : NumberText(p.lsCs).c_str(),
                                NumberText(p.uR).c_str(), NumberText(p.uX).c_str(),
                                NumberText(p.uMagnitude).c_str(), NumberText(p.uTheta).c_str(),
                                NumberText(p.uLsCs).c_str(), token_.c_str());
                }
                break;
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

// "frequency |Z| phase-degrees", one line per point, as speaker-design programs import it.
void writeZma(const std::string& file, const std::vector<sweep::PointResult>& points,
              const std::string& correction) {
    std::ofstream out(file, std::ios::trunc);
    out << "* Kalvex impedance sweep, " << correction << "\n";
    char line[96];
    for (const sweep::PointResult& p : points) {
        if (p.error) continue;
        std::snprintf(line, sizeof line, "%.6f %.6f %.4f\n", p.frequency, p.magnitude,
                      p.thetaDegrees);
        out << line;
    }
    out.flush();
    if (!out) throw CliError(file + ": cannot be written");
}

// The model fitted to the measured points, after the table: text on standard output, a last
// JSON line, or text on standard error beside CSV.
void fitPoints(const std::vector<sweep::PointResult>& points, const fit::FitOptions& options,
               OutputFormat format) {
    std::vector<fit::CurvePoint> curve;
    for (const sweep::PointResult& p : points) {
        if (!p.error) curve.push_back({p.frequency, {p.z.re, p.z.im}, p.uR, p.uX});
    }
    try {
        const fit::FitResult r = fit::Fit(curve, options);
        PrintFit(format == OutputFormat::Csv ? stderr : stdout, r, format == OutputFormat::Json,
                 false);
    } catch (const fit::FitError& e) {
        throw CliError(std::string("--fit: ") + e.what());
    }
}

}  // namespace

int Sweep(const SweepOptions& o) {
    std::optional<fit::FitOptions> fitOptions;
    if (!o.fit.model.empty()) fitOptions = MakeFitOptions(o.fit);
    sweep::SweepPlan plan;
    std::optional<sweep::Network> network;
    sweep::TimeBenchParams bench;
    sweep::PlanOptions planOptions = o.plan;
    if (o.device && !o.rateGiven) planOptions.rate = SweepDeviceRate(*o.device);
    try {
        plan = sweep::MakePlan(planOptions);
        if (o.replay.empty() && !o.device) network = sweep::Network::Parse(o.virtualNetwork);
        bench = sweep::ParseTimeBench(o.bench);
    } catch (const std::invalid_argument& e) {
        throw CliError(e.what());
    }
    const MeasurementState state = LoadState();

    std::optional<sweep::CalibrationData> calibration;
    std::optional<sweep::Correction> correction;
    std::string correctionText = "raw (uncalibrated)";
    try {
        calibration = sweep::ReadCalibration(sweep::kCalibrationFile);
        if (o.calibrate) {
            // Refused before the sweep rather than after it.
            sweep::WithStep(calibration, plan, *o.calibrate, {}, {});
            correctionText =
                std::string("raw (calibrating ") + sweep::StandardName(*o.calibrate) + ")";
        } else if (calibration) {
            const std::string missing = sweep::MissingSteps(*calibration);
            if (missing.empty()) {
                correction.emplace(*calibration, plan);
                correctionText =
                    "corrected (open/short/load, " + sweep::kCalibrationFile.string() + ")";
            } else {
                correctionText = "raw (uncalibrated: " + missing + " not yet measured)";
            }
        }
    } catch (const sweep::CalibrationError& e) {
        throw CliError(e.what());
    }

    const auto wallStart = std::chrono::steady_clock::now();
    std::vector<int16_t> recording;
    int64_t frames = sweep::RecordingFrames(plan);
    uint64_t xruns = 0;  // the device's, over the stimulus
    sweepInterrupted.store(false);
    std::signal(SIGINT, onSweepInterrupt);
    ProgressBar bar("sweep");
    if (o.device) {
        const SweepTake take = RecordSweepOnDevice(*o.device, plan, recording, bar,
                                                   [] { return !sweepInterrupted.load(); });
        frames = take.frames;
        xruns = take.xruns;
        bar.end();
        // The points recorded whole are still measured; the missing ones say it was stopped.
        sweepInterrupted.store(false);
    } else if (!o.replay.empty()) {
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
    if (!o.record.empty()) RecordingWriter(o.record, plan.rate).write(recording.data(), frames);
    int64_t latency = 0;
    try {
        latency = sweep::FindLatency(plan, recording);
    } catch (const sweep::StimulusNotFound& e) {
        if (frames < sweep::RecordingFrames(plan)) {
            std::fprintf(stderr, "kalvex-cli: interrupted before the first point\n");
            return 130;
        }
        throw CliError(e.what(), 3);
    }

    SweepWriter writer(o.format, correctionText, correction ? "open/short/load" : "raw");
    writer.begin();
    std::vector<sweep::PointResult> points;
    const double reference = state.constants.CR.re;
    for (std::size_t i = 0; i < plan.points.size() && !sweepInterrupted.load(); ++i) {
        const sweep::PlanPoint& p = plan.points[i];
        // A stream stopped early keeps the points whose window it recorded whole.
        if (p.measureStart() + latency + p.measureFrames() > frames) break;
        points.push_back(sweep::MeasurePoint(plan, i, recording, latency, reference,
                                             correction ? &*correction : nullptr));
        writer.row(points.back());
        bar.show(static_cast<double>(i + 1) / static_cast<double>(plan.points.size()));
    }
    bar.end();
    std::signal(SIGINT, SIG_DFL);
    const bool interrupted = points.size() < plan.points.size();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    std::fprintf(stderr,
                 "kalvex-cli: note: %zu of %zu points, %.3f s of audio, %.3f s, latency %lld "
                 "frames\n",
                 points.size(), plan.points.size(),
                 static_cast<double>(plan.totalFrames) / plan.rate, wall,
                 static_cast<long long>(latency));
    if (!o.zma.empty()) writeZma(o.zma, points, correctionText);
    // The points are still given: most are likely right, and the user sees them beside the
    // warning. Neither a fit nor a calibration is made from them.
    if (xruns > 0) {
        std::fprintf(stderr,
                     "kalvex-cli: the audio had gaps during the sweep (%llu xruns): the points may "
                     "be wrong; run it again%s\n",
                     static_cast<unsigned long long>(xruns),
                     o.calibrate && !interrupted ? "; the calibration file is unchanged" : "");
    }
    if (interrupted) {
        std::fprintf(stderr, "kalvex-cli: interrupted%s\n",
                     o.calibrate ? "; the calibration file is unchanged" : "");
        return 130;
    }
    if (xruns > 0) return kSweepGapsStatus;
    if (!o.calibrate) {
        if (fitOptions) fitPoints(points, *fitOptions, o.format);
        return 0;
    }

    std::vector<Complex> readings;
    for (const sweep::PointResult& p : points) {
        try {
            readings.push_back(sweep::StepReading(*o.calibrate, p));
        } catch (const ArithmeticError& e) {
            std::fprintf(stderr, "kalvex-cli: %g Hz: %s; the calibration file is unchanged\n",
                         p.frequency, e.what());
            return 1;
        }
    }
    const Complex load = o.load ? Complex{*o.load, 0.0} : state.constants.CE;
    try {
        const sweep::CalibrationData updated =
            sweep::WithStep(calibration, plan, *o.calibrate, readings, load);
        sweep::WriteCalibration(updated, sweep::kCalibrationFile);
        const std::string missing = sweep::MissingSteps(updated);
        std::fprintf(
            stderr, "kalvex-cli: %s: %s step written at %zu points%s%s\n",
            sweep::kCalibrationFile.string().c_str(), sweep::StandardName(*o.calibrate),
            points.size(),
            missing.empty() ? "; calibration complete" : "; still to measure: ", missing.c_str());
    } catch (const sweep::CalibrationError& e) {
        throw CliError(e.what());
    }
    return 0;
}

}  // namespace kalvex::cli
