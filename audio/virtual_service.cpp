#include "audio/virtual_service.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "audio/audio_format.h"

namespace kalvex {

namespace {

// Far longer than a notification thread takes to queue a buffer again, even on a loaded
// machine under a sanitizer. Waited once per dry spell; a side nobody feeds any more
// (after a failure elsewhere) holds the other up this long once.
constexpr auto kDryWait = std::chrono::seconds(1);
constexpr auto kDryPoll = std::chrono::microseconds(50);

}  // namespace

VirtualService::VirtualService(const BenchParams& params, const Component& component, double speed)
    : bench_(params, component), speed_(speed) {}

VirtualService::~VirtualService() { shutdown(); }

WaveResult VirtualService::deviceOpen(bool) { return kWaveOk; }

WaveResult VirtualService::deviceStart() {
    stopClock_.store(false);
    clock_ = std::thread([this] { clockLoop(); });
    return kWaveOk;
}

void VirtualService::deviceStop() {
    stopClock_.store(true);
    if (clock_.joinable()) clock_.join();
}

void VirtualService::clockLoop() {
    using Clock = std::chrono::steady_clock;
    std::array<int16_t, kStepFrames * kChannels> played{};
    std::array<int16_t, kStepFrames * kChannels> recorded{};
    const auto start = Clock::now();
    const std::chrono::duration<double> step(static_cast<double>(kStepFrames) / kSampleRate);
    uint64_t steps = 0;
    auto dryFrom = Clock::now();
    bool dry = false;
    auto heldFrom = Clock::now();
    bool held = false;
    while (!stopClock_.load()) {
        serviceRequests();
        std::size_t frames = kStepFrames;
        if (speed_ > 0) {
            std::this_thread::sleep_until(
                start + std::chrono::duration_cast<Clock::duration>(step * (steps / speed_)));
        } else {
            // Steps end where a buffer ends, so that no step runs past a buffer that the
            // notification thread has yet to queue again. A closed side is not waited for.
            if (outputActive()) frames = std::min(frames, outputRun());
            if (inputActive()) frames = std::min(frames, inputRun());
            if (frames == 0) {
                const auto now = Clock::now();
                if (!dry) dryFrom = now;
                dry = true;
                if (now - dryFrom < kDryWait) {
                    std::this_thread::sleep_for(kDryPoll);
                    continue;
                }
                frames = kStepFrames;
            } else {
                dry = false;
                // The step that would finish a capture buffer waits for the pacer; the
                // loop goes round meanwhile, so stop and reset requests still get through.
                if (pacer_ && inputActive() && frames == inputRun() && !pacer_()) {
                    const auto now = Clock::now();
                    if (!held) heldFrom = now;
                    held = true;
                    if (now - heldFrom < kDryWait) {
                        std::this_thread::sleep_for(kDryPoll);
                        continue;
                    }
                }
                held = false;
            }
        }
        render(played.data(), frames);
        bench_.process(played.data(), frames, recorded.data(), kChannels);
        capture(recorded.data(), frames);
        ++steps;
    }
}

}  // namespace kalvex
