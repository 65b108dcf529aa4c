#pragma once
// A waveform service that fails on purpose: the output open, the input open, the start of
// recording, or the Nth queue call on either side. Everything else goes to the wrapped
// service.

#include <atomic>

#include "audio/wave_service.h"

namespace kalvex {

struct FaultPlan {
    bool failOutputOpen = false;
    bool failInputOpen = false;
    bool failStart = false;     // startInput fails and does not reach the wrapped service
    int failOutputQueueAt = 0;  // the Nth writeOutput fails, counting from 1; 0: none
    int failInputQueueAt = 0;   // the Nth addInputBuffer fails, counting from 1; 0: none
};

// Queue calls are counted on whatever thread makes them. A failing call does not reach
// the wrapped service, so the buffer stays with the caller.
class FaultService : public WaveService {
public:
    FaultService(WaveService& inner, FaultPlan plan) : inner_(inner), plan_(plan) {}

    WaveResult openOutput(const AudioFormat& format, WaveCallback done) override;
    WaveResult prepareOutput(WaveHeader* header) override { return inner_.prepareOutput(header); }
    WaveResult writeOutput(WaveHeader* header) override;
    WaveResult resetOutput() override { return inner_.resetOutput(); }
    WaveResult closeOutput() override { return inner_.closeOutput(); }

    WaveResult openInput(const AudioFormat& format, WaveCallback done) override;
    WaveResult prepareInput(WaveHeader* header) override { return inner_.prepareInput(header); }
    WaveResult addInputBuffer(WaveHeader* header) override;
    WaveResult startInput() override { return plan_.failStart ? kWaveError : inner_.startInput(); }
    WaveResult stopInput() override { return inner_.stopInput(); }
    WaveResult resetInput() override { return inner_.resetInput(); }
    WaveResult closeInput() override { return inner_.closeInput(); }

    uint64_t gapFrames() const override { return inner_.gapFrames(); }

    int outputQueueCalls() const { return outputQueueCalls_.load(); }
    int inputQueueCalls() const { return inputQueueCalls_.load(); }

private:
    WaveService& inner_;
    const FaultPlan plan_;
    std::atomic<int> outputQueueCalls_{0};  // any thread that queues
    std::atomic<int> inputQueueCalls_{0};
};

}  // namespace kalvex
