#pragma once
// The sweep window's measurement, off the window's thread: one SweepWorker lives on a thread
// of its own and runs one sweep at a time; everything it gives back reaches the window through
// queued signals, and the window reaches it only through queued calls and the stop flag.

#include <QObject>
#include <QString>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/sweep_stream.h"
#include "core/complex.h"
#include "sweep/correction.h"
#include "sweep/plan.h"
#include "sweep/run.h"

namespace kalvex::sweepui {

// What one sweep is to do, all of it copied to the worker.
struct SweepJob {
    sweep::PlanOptions plan;
    // Through the sound card `device` (empty: the default devices), else on the virtual bench.
    bool card = false;
    std::string device;
    std::string network;  // between the virtual probes
    std::string bench;    // the virtual bench's keys
    // A calibration step: the standard's readings go to `calibrationFile`.
    std::optional<sweep::Standard> calibrate;
    double referenceOhms = 100.0;  // CR of Kalvex.ini
    Complex load{100.0, 0.0};      // CE of Kalvex.ini, the load standard
    std::string calibrationFile = sweep::kCalibrationFile.string();
    // The virtual bench plays in real time (1), this many times faster, or 0: as fast as the
    // points are computed.
    double speed = 1.0;
};

// How a sweep ended.
struct SweepOutcome {
    bool complete = false;   // every point measured
    bool stopped = false;    // stopped by the user
    uint64_t xruns = 0;      // the sound card's gaps over the stimulus: nothing is saved
    std::string correction;  // what the points are: "raw (uncalibrated)", ...
    std::string token;       // "raw" or "open/short/load"
    std::string message;     // the calibration step's result, or the error that stopped it
    bool error = false;      // `message` is an error
    sweep::SweepPlan plan;   // as measured
};

class SweepWorker : public QObject {
    Q_OBJECT
public:
    // Window thread, before it hands over a job: a stop asked for from then on stops that job.
    void clearStop() { stop_.store(false); }
    // Any thread: the sweep that runs stops before its next point.
    void requestStop() { stop_.store(true); }

public slots:
    // Worker thread. Emits started, then (on a sound card) recorded while it records, then
    // pointMeasured per point, then finished, always.
    void run(const kalvex::sweepui::SweepJob& job);
    // Worker thread: asks the sound card `device` for the rate it runs at and emits cardRate
    // with it, or with 0 when it cannot say (no such device, no sweep rate).
    void askCardRate(const std::string& device);

signals:
    void cardRate(int rate);
    void started(const QString& correction, int points);
    // The share of the card's stream recorded so far, once per percent.
    void recorded(int percent);
    void pointMeasured(const kalvex::sweep::PointResult& point);
    void finished(const kalvex::sweepui::SweepOutcome& outcome);

private:
    // Plays the job's stimulus through its card into `recording`; returns the take.
    SweepTake recordOnCard(const SweepJob& job, const sweep::SweepPlan& plan,
                           std::vector<int16_t>& recording);

    // Set and cleared by the window's thread, read by the worker between points and while
    // the card's stream runs.
    std::atomic<bool> stop_{false};
};

}  // namespace kalvex::sweepui

Q_DECLARE_METATYPE(kalvex::sweepui::SweepJob)
Q_DECLARE_METATYPE(kalvex::sweepui::SweepOutcome)
Q_DECLARE_METATYPE(kalvex::sweep::PointResult)
