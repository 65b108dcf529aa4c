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
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/engine.h"
#include "audio/virtual_service.h"
#include "measure/lcr.h"
#include "measure/measurement.h"
#include "remote/instrument.h"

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
    // calibrations write `settingsFile`.
    LiveInstrument(WaveService& service, VirtualService* bench, const MeasurementState& state,
                   std::filesystem::path settingsFile = kSettingsFile);
    ~LiveInstrument() override;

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
    struct Measurement {
        Measurement(uint64_t number, uint64_t first) : id(number), firstBlock(first) {}
        uint64_t id = 0;
        uint64_t firstBlock = 0;  // blocks before it began before the request
        BlockMean mean;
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
};

}  // namespace kalvex::remote
