#include "remote/live_instrument.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "settings/profile.h"
#include "sweep/correction.h"
#include "sweep/probes.h"

namespace kalvex::remote {

namespace {

constexpr auto kPoll = std::chrono::milliseconds(2);
// A block takes 0.46 s in real time: this many seconds without one is a device that stopped.
constexpr auto kBlockTimeout = std::chrono::seconds(5);

// Capture buffers: the engine keeps two queued, and each completion handler publishes its
// block and then queues its buffer again. So when n buffers have been queued, the buffers
// up to number n + 2 (numbering the two pre-filled ones of the start-up 1 and 2, and the
// n-th queue call's buffer n + 2) are with the device: one is filling, and the other may
// already have begun too, when the first has just finished and its hand-back is still on
// the way to the notification thread. Buffer n + 3 is queued only after this moment, so it
// is the first block that certainly begins after it: a request drops the two in flight.
constexpr uint64_t kInFlight = 2;
// Moving the virtual probes takes effect at the next step of the bench's clock, but a step
// computed just before the move may still be written into a buffer queued just after it:
// one block more.
constexpr uint64_t kProbeSettle = 1;

}  // namespace

void BlockMean::add(const std::optional<Complex>& lowZ, const std::optional<Complex>& highZ,
                    bool overloaded) {
    ++blocks;
    overload = overload || overloaded;
    if (!lowZ || !highZ) {
        ++leftOut;
        return;
    }
    // Both tones or neither: a block that would overflow one sum is left out of both.
    ImpedanceAverage l = low, h = high;
    try {
        l.add(*lowZ);
        h.add(*highZ);
    } catch (const ArithmeticError&) {
        ++leftOut;
        return;
    }
    low = l;
    high = h;
}

Reading BlockMean::reading(LcrFunction function, Tone tone) const {
    Reading r;
    r.status = overload ? kStatusOverload : kStatusGood;
    const ImpedanceAverage& average = tone == Tone::Low ? low : high;
    if (average.count() == 0) {
        r.status = kStatusArithmetic;
        return r;
    }
    try {
        r.value = ComputeLcr(function, average, tone).value;
    } catch (const ArithmeticError&) {
        r.status = kStatusArithmetic;
    }
    return r;
}

LiveInstrument::LiveInstrument(WaveService& service, VirtualService* bench,
                               const MeasurementState& state, std::filesystem::path settingsFile)
    : state_(state),
      settingsFile_(std::move(settingsFile)),
      standardOhms_(state_.constants.CE.re),
      bench_(bench),
      counting_(service),
      engine_(counting_,
              [this](const std::string& text) {
                  std::lock_guard lock(messagesMutex_);
                  messages_ += (messages_.empty() ? "" : "; ") + text;
              }),
      sweepCalibrationFile_(settingsFile_.parent_path() / sweep::kCalibrationFile.filename()),
      referenceOhms_(state_.constants.CR.re),
      standard_(state_.constants.CE) {
    // As fast as the blocks are taken (the bench at speed 0): the bench finishes a block only
    // when this instrument has taken the one before, so none is dropped unseen. At other
    // speeds the bench keeps its own time and never asks.
    if (bench_ != nullptr) {
        bench_->setPacer([this] { return engine_.blocksPublished() <= taken_.load(); });
    }
}

LiveInstrument::~LiveInstrument() {
    end("the instrument stopped");
    if (sweeper_.joinable()) sweeper_.join();
    engine_.FormClose();
}

bool LiveInstrument::start(std::string& message) {
    if (!engine_.start()) {
        std::lock_guard lock(messagesMutex_);
        message = messages_.empty() ? "the audio did not start" : messages_;
        return false;
    }
    if (sweepBench_) sweeper_ = std::thread([this] { sweepLoop(); });
    std::lock_guard lock(mutex_);
    // Start-up queued blocks 3 and 4, the first two recorded; the first of them settles the
    // stream and the circuit, as the command line's --settle 1 drops it.
    restartLocked(counting_.inputQueued() + kInFlight);
    return true;
}

bool LiveInstrument::run(const std::atomic<bool>& stop, std::string& message) {
    PhasorSums sums;
    uint64_t serial = 0;
    // Start-up has just published the block made from the capture pre-fill: drop it. The
    // blocks are numbered as the comment on kInFlight says.
    if (engine_.takeBlock(sums, &serial)) taken_.store(serial);
    uint64_t lastTaken = 2;
    auto lastBlock = std::chrono::steady_clock::now();
    while (!stop.load()) {
        // Every handler that has queued its buffer again has published its block first, so
        // the block taken now is at least that one; a block one newer may be published with
        // its buffer not yet queued, and then this number is one short, which only delays.
        const uint64_t queued = counting_.inputQueued();
        const uint64_t previous = taken_.load();
        if (engine_.takeBlock(sums, &serial)) {
            if (serial > previous + 1) missed_.fetch_add(serial - previous - 1);
            taken_.store(serial);
            lastTaken = std::max(queued, lastTaken + 1);
            lastBlock = std::chrono::steady_clock::now();
            onBlock(lastTaken, sums);
            continue;
        }
        const bool running = engine_.audioRunning();
        if (!running || std::chrono::steady_clock::now() - lastBlock > kBlockTimeout) {
            {
                std::lock_guard lock(messagesMutex_);
                message = !messages_.empty() ? messages_
                          : running          ? "no audio arrived from the device in 5 seconds"
                                             : "the audio stopped";
            }
            end(message);
            return false;
        }
        std::this_thread::sleep_for(kPoll);
    }
    end("the instrument stopped");
    return true;
}

void LiveInstrument::end(const std::string& why) {
    {
        std::lock_guard lock(mutex_);
        if (ended_) return;
        ended_ = true;
        endReason_ = why;
    }
    changed_.notify_all();
}

uint64_t LiveInstrument::firstBlockFromNow() const {
    return counting_.inputQueued() + kInFlight + 1;
}

void LiveInstrument::onBlock(uint64_t sequence, const PhasorSums& sums) {
    const PassResult pass = ProcessBlock(state_, sums, MeasurementMode::R, ".");
    // A block without the test signal on the left input (nothing plays, or nothing comes back)
    // holds no measurement, only noise divided by noise: it is left out like a failed pass. A
    // silent right input alone is what open probes give.
    const bool valid = pass.impedance.has_value() && SignalOf(state_).left;
    bool overload = pass.level && pass.level->mark > 0;
    if (valid && !pass.level) {
        try {
            overload = UpdateLevel(state_).mark > 0;
        } catch (const ArithmeticError&) {
            overload = true;
        }
    }

    std::shared_ptr<Correction> job;
    {
        std::unique_lock lock(mutex_);
        if (sequence < probeBlock_) return;
        if (!corrections_.empty() && sequence >= corrections_.front()->firstBlock) {
            job = corrections_.front();
            corrections_.pop_front();
        }
    }
    if (job) {
        // The pass above left this block's phasors in state_, as a button press finds them.
        const Outcome outcome = runCorrection(job->step);
        {
            std::lock_guard lock(mutex_);
            job->done = true;
            job->outcome = outcome;
            // New constants: what was averaged so far is of no use.
            if (outcome.ok()) restartLocked(sequence + 1);
        }
        changed_.notify_all();
        return;
    }

    bool completed = false;
    {
        std::lock_guard lock(mutex_);
        if (!active_ || active_->sweep || sequence < active_->firstBlock) return;
        Measurement& m = *active_;
        if (valid) {
            m.mean.add(ToneImpedance(state_, Tone::Low), ToneImpedance(state_, Tone::High),
                       overload);
        } else {
            m.mean.add(std::nullopt, std::nullopt, overload);
        }
        if (m.mean.blocks == settings_.blocks) {
            latest_ = m;
            active_.reset();
            settleLocked(latest_->id);
            completed = true;
            if (settings_.source == TriggerSource::Internal) {
                active_ = measurementLocked(++nextId_, sequence + 1);
            }
        }
    }
    if (completed) changed_.notify_all();
}

Outcome LiveInstrument::runCorrection(CorrectionStep step) {
    // The procedures do not report a failed write, as the buttons do not; a remote client
    // cannot see the file, so it is read back.
    const auto written = [this](const auto& keys) -> Outcome {
        for (const WrittenKey& k : keys) {
            if (GetProfileString(settingsFile_, kSettingsSection, k.key, "") != k.text) {
                return {ScpiError::MassStorage,
                        "could not write " + k.key + " to " + settingsFile_.string()};
            }
        }
        return {};
    };
    try {
        switch (step) {
            case CorrectionStep::Short:
                return written(Button1Click(state_, settingsFile_));
            case CorrectionStep::Open:
                return written(Button6Click(state_, settingsFile_));
            case CorrectionStep::Load:
                return written(Button2Click(state_, settingsFile_));
        }
    } catch (const ArithmeticError& e) {
        return {ScpiError::Execution, e.what()};
    } catch (const CalibrationRefused& e) {
        // No signal: the block holds no data to calibrate with. A standard resistor or a
        // result that cannot be right conflicts with the instrument's settings.
        return {e.reason() == CalibrationRefused::Reason::NoSignal ? ScpiError::DataStale
                                                                   : ScpiError::SettingsConflict,
                e.what()};
    } catch (const SettingsWriteError& e) {
        return {ScpiError::MassStorage, e.what()};
    }
    return {};
}

void LiveInstrument::restartLocked(uint64_t firstBlock) {
    firstBlock = std::max(firstBlock, probeBlock_);
    if (settings_.source == TriggerSource::Internal) {
        if (active_) settleLocked(active_->id);
        active_ = measurementLocked(++nextId_, firstBlock);
        validFrom_ = active_->id;
    } else if (active_) {
        // The measurement a trigger started keeps its number: whoever waits for it gets it,
        // measured on blocks of the new setting.
        active_ = measurementLocked(active_->id, firstBlock);
    }
}

void LiveInstrument::settleLocked(uint64_t id) { settled_ = std::max(settled_, id); }

Reading LiveInstrument::readingLocked(const Measurement& m) const {
    if (!m.sweep) return m.mean.reading(settings_.function, settings_.tone);
    Reading all;
    for (const SweepPoint& p : m.points) {
        Reading r;
        r.status = p.status;
        if (p.status != kStatusArithmetic) {
            try {
                // The meter's functions take the conjugate convention.
                r.value = ComputeLcr(settings_.function, Complex{p.z.re, -p.z.im}, p.frequency);
            } catch (const ArithmeticError&) {
                r.status = kStatusArithmetic;
            }
        }
        all.points.push_back(r);
    }
    if (m.list || all.points.empty()) return all;
    return all.points.front();
}

InstrumentSettings LiveInstrument::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

void LiveInstrument::setFunction(LcrFunction function) {
    std::lock_guard lock(mutex_);
    settings_.function = function;
}

void LiveInstrument::setTone(Tone tone) {
    {
        std::lock_guard lock(mutex_);
        settings_.tone = tone;
        if (settings_.spot == 0.0) return;
        settings_.spot = 0.0;
        restartLocked(firstBlockFromNow());
    }
    changed_.notify_all();
}

void LiveInstrument::setAperture(Aperture aperture, int blocks) {
    std::lock_guard lock(mutex_);
    settings_.aperture = aperture;
    if (settings_.blocks == blocks) return;
    settings_.blocks = blocks;
    restartLocked(firstBlockFromNow());
}

void LiveInstrument::setTriggerSource(TriggerSource source) {
    {
        std::lock_guard lock(mutex_);
        if (settings_.source == source) return;
        settings_.source = source;
        if (active_) settleLocked(active_->id);
        active_.reset();
        triggered_ = 0;
        if (source == TriggerSource::Internal) restartLocked(firstBlockFromNow());
    }
    changed_.notify_all();
}

void LiveInstrument::reset() {
    {
        std::lock_guard lock(mutex_);
        settings_ = InstrumentSettings{};
        stepPoint_ = 0;
        if (active_) settleLocked(active_->id);
        active_.reset();
        triggered_ = 0;
        restartLocked(firstBlockFromNow());
    }
    changed_.notify_all();
}

uint64_t LiveInstrument::initiate() {
    std::lock_guard lock(mutex_);
    if (settings_.source != TriggerSource::Internal) return 0;
    restartLocked(firstBlockFromNow());
    return active_->id;
}

Outcome LiveInstrument::trigger(bool bus, uint64_t& id) {
    std::lock_guard lock(mutex_);
    const TriggerSource source = settings_.source;
    if (bus && source != TriggerSource::Bus) {
        return {ScpiError::TriggerIgnored, "*TRG needs the BUS trigger source"};
    }
    if (source == TriggerSource::Internal) {
        restartLocked(firstBlockFromNow());
        id = active_->id;
        return {};
    }
    if (active_) return {ScpiError::TriggerIgnored, "a triggered measurement is running"};
    active_ = measurementLocked(++nextId_, std::max(firstBlockFromNow(), probeBlock_));
    triggered_ = active_->id;
    id = triggered_;
    return {};
}

Outcome LiveInstrument::waitMeasurement(uint64_t id) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ended_ || settled_ >= id; });
    if (settled_ >= id) return {};
    return {ScpiError::Hardware, endReason_};
}

bool LiveInstrument::measurementDone(uint64_t id) const {
    std::lock_guard lock(mutex_);
    return ended_ || settled_ >= id;
}

bool LiveInstrument::running() const {
    std::lock_guard lock(mutex_);
    return !ended_ && engine_.audioRunning();
}

Reading LiveInstrument::fetch() {
    std::unique_lock lock(mutex_);
    Reading stale;
    stale.outcome = {ScpiError::DataStale, "no measurement was triggered"};
    while (true) {
        if (ended_) {
            Reading r;
            r.outcome = {ScpiError::Hardware, endReason_};
            return r;
        }
        if (settings_.source == TriggerSource::Internal) {
            if (latest_ && latest_->id >= validFrom_) return readingLocked(*latest_);
        } else {
            if (triggered_ == 0) return stale;
            if (latest_ && latest_->id == triggered_) return readingLocked(*latest_);
            if (settled_ >= triggered_) return stale;
        }
        changed_.wait(lock);
    }
}

Outcome LiveInstrument::correct(CorrectionStep step) {
    if (!settings().list.empty()) return correctList(step);
    auto job = std::make_shared<Correction>();
    job->step = step;
    std::unique_lock lock(mutex_);
    job->firstBlock = std::max(firstBlockFromNow(), probeBlock_);
    corrections_.push_back(job);
    changed_.wait(lock, [&] { return ended_ || job->done; });
    if (job->done) return job->outcome;
    return {ScpiError::Hardware, endReason_};
}

Outcome LiveInstrument::moveProbes(std::string_view text) {
    if (bench_ == nullptr) {
        return {ScpiError::SettingsConflict, "the probes of a sound card are moved by hand"};
    }
    try {
        const sweep::VirtualProbes probes =
            sweep::ParseVirtualProbes(text, [this] { return standardOhms_; });
        if (probes.component) {
            bench_->setComponent(*probes.component);
        } else {
            bench_->setLoad(sweep::AdmittanceOf(probes.network));
        }
        std::lock_guard lock(mutex_);
        if (sweepBench_) sweepProbes_ = probes.network;
    } catch (const std::exception& e) {
        return {ScpiError::IllegalParameterValue, e.what()};
    }
    {
        std::lock_guard lock(mutex_);
        probeBlock_ = std::max(probeBlock_, firstBlockFromNow() + kProbeSettle);
        restartLocked(probeBlock_);
    }
    changed_.notify_all();
    return {};
}

}  // namespace kalvex::remote
