#pragma once
// The sound card through PortAudio: one full-duplex stream, 44100 frames per second, 16-bit
// stereo both ways, so playback and recording share one clock. The stream opens with the
// input (the output open only checks that the device can play) and starts with recording.
// Under JACK our client is "kalvex", with ports kalvex:out_0/out_1 and kalvex:in_0/in_1.

#include <atomic>
#include <string>
#include <vector>

#include "audio/stream_service.h"

typedef void PaStream;
struct PaStreamCallbackTimeInfo;

namespace kalvex {

class PortAudioService : public StreamService {
public:
    // deviceName empty: the default devices. "jack" (any case): the JACK server's devices.
    // Otherwise the first device whose "host API: device" text contains deviceName, case
    // ignored, for both directions.
    explicit PortAudioService(std::string deviceName = {});
    ~PortAudioService() override;

    // Callbacks the device flagged for an overrun or underrun of its own buffers (the
    // server's, not our queues'). Any thread.
    uint64_t deviceXruns() const { return deviceXruns_.load(std::memory_order_relaxed); }

protected:
    WaveResult deviceOpen(bool input) override;
    WaveResult deviceStart() override;
    void deviceStop() override;
    void deviceClose() override;

private:
    static int Callback(const void* input, void* output, unsigned long frames,
                        const PaStreamCallbackTimeInfo* time, unsigned long flags, void* self);
    bool chooseDevices();

    const std::string deviceName_;
    // Control threads only, under the stream lock (the device hooks' lock).
    bool initialized_ = false;
    PaStream* stream_ = nullptr;
    int outputDevice_ = -1;
    int inputDevice_ = -1;
    std::atomic<uint64_t> deviceXruns_{0};  // added to by the callback
};

// One line per host API and one per device with its "host API: device" text, input and
// output channel counts and the default devices marked, for listing. Main thread.
std::vector<std::string> ListAudioDevices();

}  // namespace kalvex
