// The live instrument's sweep path: spot tones and list sweeps on the sweep's time-domain
// bench, measured by a thread of their own (the sweeper) so that the connections stay
// responsive, and the sweep's open/short/load steps at a list's frequencies.

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "remote/live_instrument.h"
#include "sweep/correction.h"
#include "sweep/plan.h"
#include "sweep/run.h"

namespace kalvex::remote {

namespace {

// Measures spot tones and list sweeps on the sweep's time-domain bench from the sweeper thread,
// and records the sweep's open, short and load steps at the list's frequencies. The setters check
// frequencies through exactTones, store the plan's exact tones in settings_ under mutex_ and
// restart the measurement; measurementLocked gives every start a new generation. sweepLoop, woken
// by changed_ or every kSweepPoll, copies a job under mutex_, measures and paces without it, and
// publishes the points only if that generation is still active. correctList holds
// sweepCalibration_ through its whole read, measure and write of the calibration file.
constexpr auto kSweepPoll = std::chrono::milliseconds(10);

// Every sweep is planned at 48000 frames per second, the rate pace() divides by to turn a plan's
// totalFrames into seconds.
sweep::SweepPlan planOf(const std::vector<double>& frequencies) {
    sweep::PlanOptions options;
    options.freqs = frequencies;
    options.rate = 48000;
    return sweep::MakePlan(options);
}

// The exact tones the sweep path plays for `hz`; SettingsConflict without its bench.
Outcome exactTones(bool enabled, const std::vector<double>& hz, std::vector<double>& exact) {
    // setList passes enabled when its list is empty, so a list can be cleared without the bench;
    // correctList passes false only to get this conflict.
    if (!enabled) {
        return {ScpiError::SettingsConflict,
                "frequencies other than 1102.5 and 11025 Hz are measured on the virtual bench "
                "only"};
    }
    exact.clear();
    if (hz.empty()) return {};
    try {
        // The settings keep these planned frequencies rather than the requested ones, so
        // setSpotFrequency's equality test compares planned tones.
        for (const sweep::PlanPoint& p : planOf(hz).points) exact.push_back(p.frequency);
    } catch (const sweep::PlanError& e) {
        return {ScpiError::DataOutOfRange, e.what()};
    }
    return {};
}

// Whether the recording clips in the point's window, either input.
bool clipped(const sweep::PlanPoint& p, const std::vector<int16_t>& recording, int64_t latency) {
    // The recording interleaves the two inputs, so frame f sits at indices 2f and 2f+1: with
    // measureStart 1000, latency 50 and measureFrames 200 the scan covers indices 2100 to 2499,
    // cut short at the recording's end. A sample at either int16 limit counts as clipped.
    const int64_t first = 2 * (p.measureStart() + latency);
    const int64_t last =
        std::min<int64_t>(first + 2 * p.measureFrames(), static_cast<int64_t>(recording.size()));
    for (int64_t i = first; i < last; ++i) {
        const int16_t v = recording[static_cast<std::size_t>(i)];
        if (v == INT16_MAX || v == INT16_MIN) return true;
    }
    return false;
}

}  // namespace

void LiveInstrument::enableSweep(const sweep::TimeBenchParams& bench, const sweep::Network& probes,
                                 double speed) {
    // A set sweepBench_ is what exactTones and correctList test before they allow the sweep path.
    std::lock_guard lock(mutex_);
    sweepBench_ = bench;
    sweepProbes_ = probes;
    sweepSpeed_ = speed;
}

LiveInstrument::Measurement LiveInstrument::measurementLocked(uint64_t id, uint64_t firstBlock) {
    // A nonempty list makes a list sweep, else a nonzero spot tone a spot sweep, else a block
    // measurement; block measurements also take a new generation, so sweepLoop sees any restart as
    // a different job.
    Measurement m(id, firstBlock);
    m.list = !settings_.list.empty();
    m.sweep = m.list || settings_.spot != 0.0;
    m.generation = ++generation_;
    return m;
}

Outcome LiveInstrument::setSpotFrequency(double hz) {
    std::vector<double> exact;
    {
        std::lock_guard lock(mutex_);
        Outcome o = exactTones(sweepBench_.has_value(), {hz}, exact);
        if (!o.ok()) return o;
        // The same planned tone again keeps the measurement under way instead of restarting it.
        if (settings_.spot == exact.front()) return {};
        settings_.spot = exact.front();
        restartLocked(firstBlockFromNow());
    }
    // Notified after the lock is released, for the sweeper and any connection waiting on the
    // measurement.
    changed_.notify_all();
    return {};
}

Outcome LiveInstrument::setList(const std::vector<double>& hz) {
    std::vector<double> exact;
    {
        std::lock_guard lock(mutex_);
        Outcome o = exactTones(sweepBench_.has_value() || hz.empty(), hz, exact);
        if (!o.ok()) return o;
        // Unlike the spot tone, a new list always restarts the measurement, and STEP mode goes
        // back to its first point.
        settings_.list = exact;
        stepPoint_ = 0;
        restartLocked(firstBlockFromNow());
    }
    changed_.notify_all();
    return {};
}

void LiveInstrument::setListMode(ListMode mode) {
    std::lock_guard lock(mutex_);
    settings_.listMode = mode;
    stepPoint_ = 0;
}

void LiveInstrument::setContinuous(bool on) {
    std::lock_guard lock(mutex_);
    settings_.continuous = on;
}

void LiveInstrument::setListPage(bool list) {
    std::lock_guard lock(mutex_);
    settings_.listPage = list;
}

void LiveInstrument::pace(int64_t frames, const std::function<bool()>& gone) {
    std::unique_lock lock(mutex_);
    // At speed 0 nothing waits. Otherwise the wait is frames / 48000 / speed seconds: 96000 frames
    // at speed 2 wait 1 s. The predicate runs with mutex_ held and ends the wait early when the
    // instrument ends or `gone` reports the job stale.
    if (sweepSpeed_ == 0.0) return;
    const auto until =
        std::chrono::steady_clock::now() +
        std::chrono::duration<double>(static_cast<double>(frames) / 48000.0 / sweepSpeed_);
    changed_.wait_until(lock, until, [&] { return ended_ || gone(); });
}

std::vector<LiveInstrument::SweepPoint> LiveInstrument::measureSweep(
    const std::vector<double>& frequencies, const sweep::Network& probes) {
    std::vector<SweepPoint> points;
    sweep::SweepPlan plan;
    sweep::TimeBenchParams bench;
    {
        std::lock_guard lock(mutex_);
        // Only the bench is copied under the lock; the recording below runs without it, so
        // connections are not held up.
        bench = *sweepBench_;
    }
    plan = planOf(frequencies);
    // The sweep's correction when a complete calibration covers the plan, else raw.
    std::optional<sweep::Correction> correction;
    // The calibration file is read afresh for each sweep, so a step correctList has just written
    // applies to the next measurement; an unreadable or incomplete file leaves the points raw.
    try {
        const std::optional<sweep::CalibrationData> data =
            sweep::ReadCalibration(sweepCalibrationFile_);
        if (data && sweep::MissingSteps(*data).empty()) correction.emplace(*data, plan);
    } catch (const sweep::CalibrationError&) {
        correction.reset();
    }
    std::vector<int16_t> recording;
    int64_t latency = 0;
    try {
        recording = sweep::RecordSweep(bench, probes, plan);
        latency = sweep::FindLatency(plan, recording);
    } catch (const std::exception&) {
        // A failed recording or latency search marks every planned point arithmetic, with a
        // default impedance.
        for (const sweep::PlanPoint& p : plan.points) {
            points.push_back({p.frequency, {}, kStatusArithmetic});
        }
        return points;
    }
    for (std::size_t i = 0; i < plan.points.size(); ++i) {
        const sweep::PointResult r = sweep::MeasurePoint(
            plan, i, recording, latency, referenceOhms_, correction ? &*correction : nullptr);
        // Precedence: the point's own error, then clipping, then good when corrected, else raw.
        const int status = r.error                                       ? kStatusArithmetic
                           : clipped(plan.points[i], recording, latency) ? kStatusOverload
                           : correction                                  ? kStatusGood
                                                                         : kStatusRaw;
        points.push_back({r.frequency, r.z, status});
    }
    return points;
}

void LiveInstrument::sweepLoop() {
    uint64_t done = 0;  // the generation last measured
    while (true) {
        SweepJob job;
        {
            // The wait wakes on changed_ and also every kSweepPoll, then re-checks for an ended
            // instrument or an active sweep measurement of a generation not yet measured.
            std::unique_lock lock(mutex_);
            const auto pending = [&] {
                return active_ && active_->sweep && active_->generation != done;
            };
            while (!ended_ && !pending()) changed_.wait_for(lock, kSweepPoll);
            if (ended_) return;
            job.id = active_->id;
            job.generation = active_->generation;
            job.probes = sweepProbes_;
            if (!active_->list) {
                job.frequencies = {settings_.spot};
            } else if (settings_.listMode == ListMode::Step) {
                // STEP mode measures one point per measurement, cycling by the modulo: a
                // three-point list at stepPoint_ 4 measures point 1.
                job.frequencies = {settings_.list[stepPoint_ % settings_.list.size()]};
            } else {
                job.frequencies = settings_.list;
            }
        }
        // Recorded before measuring, so a job whose result is dropped below is not taken again
        // unless a new generation replaces it.
        done = job.generation;
        const std::vector<SweepPoint> points = measureSweep(job.frequencies, *job.probes);
        // Reads active_ without locking; it is called only with mutex_ held, inside pace's wait
        // and at the publish below.
        const auto gone = [&] { return !active_ || active_->generation != job.generation; };
        pace(planOf(job.frequencies).totalFrames, gone);
        {
            std::lock_guard lock(mutex_);
            if (gone()) continue;
            // The result becomes latest_ and the measurement is settled; STEP advances only after
            // a list measurement, and with the internal trigger the next measurement starts at
            // once under a new id and generation.
            Measurement m = *active_;
            m.points = points;
            latest_ = std::move(m);
            active_.reset();
            settleLocked(job.id);
            if (settings_.listMode == ListMode::Step && latest_->list) ++stepPoint_;
            if (settings_.source == TriggerSource::Internal) {
                active_ = measurementLocked(++nextId_, firstBlockFromNow());
            }
        }
        changed_.notify_all();
    }
}

Outcome LiveInstrument::correctList(CorrectionStep step) {
    // Held to the end, so two connections' steps cannot interleave the read, update and write of
    // the calibration file.
    const std::lock_guard one(sweepCalibration_);
    std::vector<double> frequencies;
    sweep::Network probes;
    {
        std::lock_guard lock(mutex_);
        // Without the bench this returns exactTones' settings conflict.
        if (!sweepBench_) return exactTones(false, {}, frequencies);
        frequencies = settings_.list;
        probes = *sweepProbes_;
    }
    const sweep::SweepPlan plan = planOf(frequencies);
    // Any step other than Short or Open is taken as the load standard.
    const auto standard = step == CorrectionStep::Short  ? sweep::Standard::Short
                          : step == CorrectionStep::Open ? sweep::Standard::Open
                                                         : sweep::Standard::Load;
    std::vector<Complex> readings;
    try {
        sweep::TimeBenchParams bench;
        {
            std::lock_guard lock(mutex_);
            bench = *sweepBench_;
        }
        const std::vector<int16_t> recording = sweep::RecordSweep(bench, probes, plan);
        const int64_t latency = sweep::FindLatency(plan, recording);
        for (std::size_t i = 0; i < plan.points.size(); ++i) {
            const sweep::PointResult r =
                sweep::MeasurePoint(plan, i, recording, latency, referenceOhms_, nullptr);
            if (r.error) return {ScpiError::Execution, *r.error};
            readings.push_back(sweep::StepReading(standard, r));
        }
    } catch (const sweep::StimulusNotFound& e) {
        return {ScpiError::DataStale, e.what()};
    } catch (const ArithmeticError& e) {
        return {ScpiError::Execution, e.what()};
    }
    // Waits the sweep's full audio time; only the instrument's end cuts it short.
    pace(plan.totalFrames, [] { return false; });
    try {
        std::optional<sweep::CalibrationData> existing =
            sweep::ReadCalibration(sweepCalibrationFile_);
        sweep::CalibrationData updated;
        try {
            updated = sweep::WithStep(existing, plan, standard, readings, standard_);
        } catch (const sweep::CalibrationError&) {
            // Another list's calibration: a remote client cannot remove the file, so the
            // first step at this list starts a fresh one in its place.
            updated = sweep::WithStep(std::nullopt, plan, standard, readings, standard_);
        }
        sweep::WriteCalibration(updated, sweepCalibrationFile_);
    } catch (const sweep::CalibrationError& e) {
        return {ScpiError::MassStorage, e.what()};
    }
    {
        std::lock_guard lock(mutex_);
        // New correction: the measurement under way is of no use.
        restartLocked(firstBlockFromNow());
    }
    changed_.notify_all();
    return {};
}

}  // namespace kalvex::remote
