#pragma once
// The instrument behind the remote interface: the audio engine on a sound card or the virtual
// bench, the processing pass on each block, and "./Kalvex.ini" as the window uses it. It is
// the command line's live measurement path with a queue of requests in front of it.
//
// Threads: the instrument thread (the one that calls start() and run(), the program's main
// thread) owns the engine and the MeasurementState; the connections' threads call the
// Instrument operations, which hand requests over under `mutex_` and wait on `changed_`.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine.h"
#include "audio/virtual_service.h"
#include "measure/lcr.h"
#include "measure/measurement.h"
#include "remote/instrument.h"
#include "sweep/network.h"
#include "sweep/time_bench.h"

namespace kalvex::remote {

// Passes every call to the wrapped service and counts the input buffers queued, so that the
// instrument knows which capture buffers were queued before a command and which after.
class QueueCountingService : public WaveService {
public:
    explicit QueueCountingService(WaveService& inner) : inner_(inner) {}

    WaveResult openOutput(const AudioFormat& f, WaveCallback done) override {
        return inner_.openOutput(f, std::move(done));
    }
    WaveResult prepareOutput(WaveHeader* h) override { return inner_.prepareOutput(h); }
    WaveResult writeOutput(WaveHeader* h) override { return inner_.writeOutput(h); }
    WaveResult resetOutput() override { return inner_.resetOutput(); }
    WaveResult closeOutput() override { return inner_.closeOutput(); }
    WaveResult openInput(const AudioFormat& f, WaveCallback done) override {
        return inner_.openInput(f, std::move(done));
    }
    WaveResult prepareInput(WaveHeader* h) override { return inner_.prepareInput(h); }
    WaveResult addInputBuffer(WaveHeader* h) override {
        const WaveResult r = inner_.addInputBuffer(h);
        // Release: a reader that sees the count also sees the block published before it.
        if (r == kWaveOk) queued_.fetch_add(1, std::memory_order_release);
        return r;
    }
    WaveResult startInput() override { return inner_.startInput(); }
    WaveResult stopInput() override { return inner_.stopInput(); }
    WaveResult resetInput() override { return inner_.resetInput(); }
    WaveResult closeInput() override { return inner_.closeInput(); }
    uint64_t gapFrames() const override { return inner_.gapFrames(); }

    // Input buffers queued so far. Any thread.
    uint64_t inputQueued() const { return queued_.load(std::memory_order_acquire); }

private:
    WaveService& inner_;
    std::atomic<uint64_t> queued_{0};  // the engine's queueing threads -> any reader
};

// The blocks of one measurement. A block whose pass stopped at an arithmetic error (or whose
// impedance would overflow the sums) is left out of the mean and counted, as analyze and
// measure --average leave it out of a row: one bad block, a probe that slipped, does not cost
// the good blocks around it, and the mean of the rest is still a mean of measured blocks. The
// values are not computed only when no block had an impedance. One owner.
struct BlockMean {
    ImpedanceAverage low, high;
    int blocks = 0;  // every block taken, left out or not
    int leftOut = 0;
    bool overload = false;  // the level's overload mark in some block

    // `low` and `high`: the block's impedance at each tone, or nullopt for none.
    void add(const std::optional<Complex>& low, const std::optional<Complex>& high,
             bool overloaded);
    // Status good or overload with the function's values, or arithmetic when there are none.
    Reading reading(LcrFunction function, Tone tone) const;
};

class LiveInstrument : public Instrument {
public:
    // `service` is the sound card or the virtual bench; `bench` is that same virtual service
    // when the probes are virtual, else null. `state` holds the constants as read at start;
    // calibrations write `settingsFile`, and the sweep's the calibration file beside it.
    LiveInstrument(WaveService& service, VirtualService* bench, const MeasurementState& state,
                   std::filesystem::path settingsFile = kSettingsFile);
    ~LiveInstrument() override;

    // Lets spot tones and list sweeps run on the sweep's time-domain bench with `probes`
    // between the probes, each taking its audio time divided by `speed` (0: no waiting).
    // Without it they are refused. Before start(); instrument thread.
    void enableSweep(const sweep::TimeBenchParams& bench, const sweep::Network& probes,
                     double speed);

    // Starts the audio; false with the engine's message when it did not start. Instrument
    // thread.
    bool start(std::string& message);
    // Takes and processes blocks until `stop` is set (true) or the audio fails (false, with
    // its message). Either way every waiting connection is then answered. Instrument thread.
    bool run(const std::atomic<bool>& stop, std::string& message);
    // Blocks the device finished that were replaced before run() took them. Any thread.
    uint64_t missedBlocks() const { return missed_.load(); }

    InstrumentSettings settings() const override;
    void setFunction(LcrFunction function) override;
    void setTone(Tone tone) override;
    Outcome setSpotFrequency(double hz) override;
    Outcome setList(const std::vector<double>& hz) override;
    void setListMode(ListMode mode) override;
    void setContinuous(bool on) override;
    void setListPage(bool list) override;
    void setAperture(Aperture aperture, int blocks) override;
    void setTriggerSource(TriggerSource source) override;
    void reset() override;
    uint64_t initiate() override;
    Outcome trigger(bool bus, uint64_t& id) override;
    Outcome waitMeasurement(uint64_t id) override;
    bool measurementDone(uint64_t id) const override;
    bool running() const override;
    Reading fetch() override;
    Outcome correct(CorrectionStep step) override;
    Outcome moveProbes(std::string_view text) override;

private:
    // A point of the sweep path: its exact tone, impedance (engineering sign) and status.
    struct SweepPoint {
        double frequency = 0.0;
        Complex z;
        int status = kStatusGood;
    };
    struct Measurement {
        Measurement(uint64_t number, uint64_t first) : id(number), firstBlock(first) {}
        uint64_t id = 0;
        uint64_t firstBlock = 0;  // blocks before it began before the request
        BlockMean mean;
        // Measured by the sweep path (a spot tone or the list) rather than from blocks; a
        // new generation for every start, so that a sweep started on old settings is dropped.
        bool sweep = false;
        bool list = false;
        uint64_t generation = 0;
        std::vector<SweepPoint> points;
    };
    // A sweep measurement's frequencies and probes, taken under mutex_.
    struct SweepJob {
        uint64_t id = 0;
        uint64_t generation = 0;
        std::vector<double> frequencies;
        std::optional<sweep::Network> probes;
    };
    struct Correction {
        CorrectionStep step;
        uint64_t firstBlock = 0;
        bool done = false;
        Outcome outcome;
    };

    uint64_t firstBlockFromNow() const;
    void onBlock(uint64_t sequence, const PhasorSums& sums);
    Outcome runCorrection(CorrectionStep step);
    // Under mutex_: starts the measurement afresh on blocks from `firstBlock` after a change
    // that makes the blocks so far useless.
    void restartLocked(uint64_t firstBlock);
    // Under mutex_: a measurement of the kind the settings ask for (blocks or sweep path).
    Measurement measurementLocked(uint64_t id, uint64_t firstBlock);
    void sweepLoop();
    // The sweep path's points at `frequencies` on `probes`, corrected where the sweep's
    // calibration covers them. Any thread.
    std::vector<SweepPoint> measureSweep(const std::vector<double>& frequencies,
                                         const sweep::Network& probes);
    // Waits the audio time of a sweep of `frames` at the bench's speed, or until `gone` or
    // the end. Takes mutex_.
    void pace(int64_t frames, const std::function<bool()>& gone);
    Outcome correctList(CorrectionStep step);
    void settleLocked(uint64_t id);
    Reading readingLocked(const Measurement& m) const;
    void end(const std::string& why);

    MeasurementState state_;  // instrument thread
    const std::filesystem::path settingsFile_;
    const double standardOhms_;  // CE_real, for "ref"
    VirtualService* const bench_;
    QueueCountingService counting_;

    // The newest block the instrument thread has taken, for the bench's pacer at speed 0:
    // instrument thread -> the bench's clock thread.
    std::atomic<uint64_t> taken_{0};
    std::atomic<uint64_t> missed_{0};  // instrument thread -> missedBlocks()

    std::mutex messagesMutex_;
    std::string messages_;  // under messagesMutex_: the engine's texts, any thread
    AudioEngine engine_;    // instrument thread

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // Under mutex_:
    InstrumentSettings settings_;
    std::optional<Measurement> active_;
    std::optional<Measurement> latest_;  // the newest completed measurement
    uint64_t nextId_ = 0;
    uint64_t settled_ = 0;     // every measurement up to this id is complete or cancelled
    uint64_t validFrom_ = 0;   // internal trigger: the oldest measurement a fetch may return
    uint64_t triggered_ = 0;   // the measurement the last trigger started
    uint64_t probeBlock_ = 0;  // no block before this is used for anything
    std::deque<std::shared_ptr<Correction>> corrections_;
    bool ended_ = false;
    std::string endReason_;
    // The sweep path (under mutex_ after start): its bench, speed and probes, the generation
    // of the newest sweep measurement and the list's next point in STEP mode.
    std::optional<sweep::TimeBenchParams> sweepBench_;
    double sweepSpeed_ = 1.0;
    std::optional<sweep::Network> sweepProbes_;
    uint64_t generation_ = 0;
    std::size_t stepPoint_ = 0;
    const std::filesystem::path sweepCalibrationFile_;  // beside the settings file
    const double referenceOhms_;                        // CR_real, for raw sweep points
    const Complex standard_;                            // CE, the sweep's load standard
    std::mutex sweepCalibration_;  // one sweep calibration at a time, any connection
    std::thread sweeper_;          // started by start(), joined by the destructor
};

}  // namespace kalvex::remote
