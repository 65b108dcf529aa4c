#pragma once
// A sound card without hardware: the probe circuit of the virtual bench between the output
// and both inputs, driven by a clock thread of its own in steps of kStepFrames frames.

#include <atomic>
#include <functional>
#include <thread>

#include "audio/stream_service.h"
#include "audio/virtual_bench.h"

namespace kalvex {

class VirtualService : public StreamService {
public:
    static constexpr std::size_t kStepFrames = 512;

    // speed: 1 plays in real time, N plays N times faster, 0 as fast as possible. As fast as
    // possible, the clock waits a while (a second, once per dry spell) for a buffer on an
    // open side that has none, so a block never gets a gap only because the notification
    // thread was not scheduled; real-time speeds play silence or drop frames like a sound
    // card. Throws what VirtualBench throws for bad parameters.
    VirtualService(const BenchParams& params, const Component& component, double speed = 1.0);
    ~VirtualService() override;

    // Moves the probes: takes effect within a step. Any thread.
    void setComponent(const Component& component) { bench_.setComponent(component); }
    void setLoad(const ProbeAdmittance& load) { bench_.setLoad(load); }

    // As fast as possible (speed 0), the clock finishes a capture buffer only once `ready`
    // says the consumer has taken up what came before (waiting up to the same second as for
    // a buffer), so a consumer slower than the bench sets the pace instead of missing
    // blocks. Called on the clock thread; set before the service starts.
    void setPacer(std::function<bool()> ready) { pacer_ = std::move(ready); }

protected:
    WaveResult deviceOpen(bool input) override;
    WaveResult deviceStart() override;
    void deviceStop() override;
    void deviceClose() override {}

private:
    void clockLoop();

    VirtualBench bench_;  // process() on the clock thread; setComponent from any thread
    const double speed_;
    std::function<bool()> pacer_;         // set before start, then called by the clock only
    std::thread clock_;                   // control threads start and join it
    std::atomic<bool> stopClock_{false};  // control thread -> clock thread
};

}  // namespace kalvex
