/*
 * Runs one sweep off the window's thread: it builds the plan, prepares the correction, records the
 * stimulus through the sound card or on the virtual bench, then measures the points and, for a
 * calibration step, saves the standard's readings. Each path through run emits finished exactly
 * once, whether on an error, a stop before the first point or a normal end. Points reach the
 * window one by one through pointMeasured, from the pace callback that MeasureSweep calls. The
 * stop flag is read while the card records, between the bench's points and while pacing.
 */
#include "sweepui/sweep_worker.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "sweep/card.h"
#include "sweep/network.h"
#include "sweep/probes.h"
#include "sweep/session.h"
#include "sweep/time_bench.h"

namespace kalvex::sweepui {

SweepTake SweepWorker::recordOnCard(const SweepJob& job, const sweep::SweepPlan& plan,
                                    std::vector<int16_t>& recording) {
    // Starting at -1 makes the first callback emit even at 0 percent; after that, recorded fires
    // only when the whole percent changes. The callback returns false once a stop is asked for.
    int shown = -1;
    return sweep::RecordOnCard(job.device, plan, recording, [&](double fraction) {
        const int percent = static_cast<int>(std::floor(100.0 * fraction));
        if (percent != shown) {
            shown = percent;
            emit recorded(percent);
        }
        return !stop_.load();
    });
}

void SweepWorker::askCardRate(const std::string& device) {
    // Stays 0 when the query throws, so the window hears 0: the card did not say.
    int rate = 0;
    try {
        rate = sweep::CardRate(device);
    } catch (const std::exception&) {
        // Said when a sweep starts: the window keeps its default rate until then.
    }
    emit cardRate(rate);
}

void SweepWorker::run(const SweepJob& job) {
    SweepOutcome out;
    auto fail = [&](const std::string& message) {
        out.message = message;
        out.error = true;
        emit finished(out);
    };
    sweep::CorrectionState correction;
    std::vector<int16_t> recording;
    // Holds the full recording's length; a card's take replaces it with the frames it actually
    // recorded, which a stop can make fewer. It is handed to MeasureSweep and checked when no
    // stimulus is found.
    int64_t frames = 0;  // recorded whole
    try {
        out.plan = sweep::MakePlan(job.plan);
        frames = sweep::RecordingFrames(out.plan);
        std::optional<sweep::Network> network;
        sweep::TimeBenchParams bench;
        // Only the virtual bench needs the network and the bench keys; the probe parser gets the
        // load standard's resistance through a lambda.
        if (!job.card) {
            network = sweep::ParseSweepProbes(job.network, [&job] { return job.load.re; });
            bench = sweep::ParseTimeBench(job.bench);
        }
        correction = sweep::PrepareCorrection(out.plan, job.calibrate, job.calibrationFile);
        out.correction = correction.text;
        out.token = correction.token();
        emit started(QString::fromStdString(correction.text),
                     static_cast<int>(out.plan.points.size()));
        if (job.card) {
            const SweepTake take = recordOnCard(job, out.plan, recording);
            frames = take.frames;
            out.xruns = take.xruns;
        } else {
            recording = sweep::RecordSweep(bench, *network, out.plan);
        }
    } catch (const ArithmeticError& e) {
        // Caught before std::exception so that an unsolvable circuit's message names the network.
        return fail(job.network + ": the circuit cannot be solved (" + e.what() + ")");
    } catch (const std::exception& e) {
        return fail(e.what());
    }

    // The virtual bench hands each point over when a card would have played it; a card's
    // points were all recorded by now.
    const auto begin = std::chrono::steady_clock::now();
    const sweep::SweepPlan& plan = out.plan;
    std::size_t next = 0;
    auto pace = [&](const sweep::PointResult& p) {
        emit pointMeasured(p);
        const sweep::PlanPoint& played = plan.points[next++];
        // Example: a point whose measurement ends at frame 96000, at rate 48000 and speed 2, is
        // due 1 s after begin.
        if (job.card || job.speed <= 0.0) return;
        const double seconds = static_cast<double>(played.measureStart() + played.measureFrames()) /
                               plan.rate / job.speed;
        // Short naps, so that a stop is seen at once.
        const auto due = begin + std::chrono::duration<double>(seconds);
        while (!stop_.load() && std::chrono::steady_clock::now() < due) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    // A stop during a card's stream ended the stream: the points it recorded whole are still
    // measured.
    auto stopped = [this, &job] { return !job.card && stop_.load(); };
    const std::string unchanged = "the calibration file is unchanged";
    sweep::MeasuredSweep measured;
    try {
        measured = sweep::MeasureSweep(plan, recording, job.referenceOhms,
                                       correction.correction ? &*correction.correction : nullptr,
                                       pace, stopped, frames);
    } catch (const sweep::StimulusNotFound& e) {
        // With the recording whole, a missing stimulus is an error; with it cut short, a stop came
        // before the first point, which is reported as stopped rather than failed.
        if (frames >= sweep::RecordingFrames(plan)) return fail(e.what());
        out.stopped = true;
        out.message = "stopped before the first point";
        if (job.calibrate) out.message += "; " + unchanged;
        emit finished(out);
        return;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    // Any sweep with fewer points than planned counts as stopped.
    out.complete = measured.points.size() == plan.points.size();
    out.stopped = !out.complete;
    // The points of a sweep with gaps are still shown: most are likely right, and the user
    // sees them beside the warning. No calibration is made from them.
    if (out.xruns > 0) {
        out.message = sweep::GapsText(out.xruns);
        out.error = true;
    }
    // Appends after the gaps message, if one was set, with "; " between them.
    auto note = [&](const std::string& text) {
        out.message += (out.message.empty() ? "" : "; ") + text;
    };
    if (job.calibrate) {
        if (!out.complete) {
            note("stopped; " + unchanged);
        } else if (out.xruns > 0) {
            note(unchanged);
        } else {
            try {
                // Reached only for a complete, gap-free step, so out.message is still empty here
                // and the save's own message becomes the result.
                out.message =
                    sweep::SaveCalibrationStep(correction.calibration, plan, *job.calibrate,
                                               measured.points, job.load, job.calibrationFile);
            } catch (const sweep::StepReadingError& e) {
                out.message = std::string(e.what()) + "; " + unchanged;
                out.error = true;
            } catch (const std::exception& e) {
                out.message = e.what();
                out.error = true;
            }
        }
    }
    emit finished(out);
}

}  // namespace kalvex::sweepui
