#include "sweepui/sweep_worker.h"

#include <chrono>
#include <thread>

#include "sweep/network.h"
#include "sweep/session.h"
#include "sweep/time_bench.h"

namespace kalvex::sweepui {

void SweepWorker::run(const SweepJob& job) {
    SweepOutcome out;
    auto fail = [&](const std::string& message) {
        out.message = message;
        out.error = true;
        emit finished(out);
    };
    sweep::CorrectionState correction;
    std::vector<int16_t> recording;
    try {
        out.plan = sweep::MakePlan(job.plan);
        const sweep::Network network = sweep::Network::Parse(job.network);
        const sweep::TimeBenchParams bench = sweep::ParseTimeBench(job.bench);
        correction = sweep::PrepareCorrection(out.plan, job.calibrate, job.calibrationFile);
        out.correction = correction.text;
        out.token = correction.token();
        emit started(QString::fromStdString(correction.text),
                     static_cast<int>(out.plan.points.size()));
        recording = sweep::RecordSweep(bench, network, out.plan);
    } catch (const ArithmeticError& e) {
        return fail(job.network + ": the circuit cannot be solved (" + e.what() + ")");
    } catch (const std::exception& e) {
        return fail(e.what());
    }

    // The virtual bench hands each point over when a card would have played it.
    const auto begin = std::chrono::steady_clock::now();
    const sweep::SweepPlan& plan = out.plan;
    std::size_t next = 0;
    auto pace = [&](const sweep::PointResult& p) {
        emit pointMeasured(p);
        const sweep::PlanPoint& played = plan.points[next++];
        if (job.speed <= 0.0) return;
        const double seconds = static_cast<double>(played.measureStart() + played.measureFrames()) /
                               plan.rate / job.speed;
        // Short naps, so that a stop is seen at once.
        const auto due = begin + std::chrono::duration<double>(seconds);
        while (!stop_.load() && std::chrono::steady_clock::now() < due) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    sweep::MeasuredSweep measured;
    try {
        measured = sweep::MeasureSweep(plan, recording, job.referenceOhms,
                                       correction.correction ? &*correction.correction : nullptr,
                                       pace, [this] { return stop_.load(); });
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    out.complete = measured.points.size() == plan.points.size();
    out.stopped = !out.complete;
    if (job.calibrate) {
        if (!out.complete) {
            out.message = "stopped; the calibration file is unchanged";
        } else {
            try {
                out.message =
                    sweep::SaveCalibrationStep(correction.calibration, plan, *job.calibrate,
                                               measured.points, job.load, job.calibrationFile);
            } catch (const sweep::StepReadingError& e) {
                out.message = std::string(e.what()) + "; the calibration file is unchanged";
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
