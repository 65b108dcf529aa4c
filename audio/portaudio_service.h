#pragma once
// The sound card through PortAudio: one full-duplex stream, 44100 frames per second, 16-bit
// stereo both ways, so playback and recording share one clock. The output open checks the
// output device and opens the stream; the input open only confirms it (see deviceOpen for
// which side a failure is charged to). The stream starts with recording. Recorded samples
// arrive as float and are rounded to 16 bits by us (sample_convert.h).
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
    // ignored, for each direction it has channels for.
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
    // What the callback reaches the service through: emptied when a stalled stream is left
    // behind (see deviceStop), so a callback that comes after all finds nobody.
    struct CallbackGate {
        std::atomic<PortAudioService*> service;
        std::atomic<int> inside{0};  // callbacks between their look at `service` and return
    };

    static int Callback(const void* input, void* output, unsigned long frames,
                        const PaStreamCallbackTimeInfo* time, unsigned long flags, void* self);
    // Opens the full-duplex stream on the chosen devices; false when it does not open.
    bool openStream();
    // The stream did not stop in time: leaves it to its driver, unreachable from then on.
    void abandonStream();
    // The real-time part of the callback, through the gate.
    void process(const void* input, void* output, unsigned long frames, unsigned long flags);

    static constexpr std::size_t kScratchFrames = 4096;

    const std::string deviceName_;
    // Control threads only, under the stream lock (the device hooks' lock).
    bool initialized_ = false;
    PaStream* stream_ = nullptr;
    // A stream was left to a stalled driver: PortAudio is then never shut down, since that
    // would wait for the driver too, and the gate stays allocated for its late callbacks.
    bool abandoned_ = false;
    CallbackGate* gate_ = new CallbackGate{this};
    int outputDevice_ = -1;
    int inputDevice_ = -1;
    std::atomic<uint64_t> deviceXruns_{0};  // added to by the callback
    // The callback's converted input; sized here so that the callback never allocates.
    std::vector<int16_t> scratch_ = std::vector<int16_t>(kScratchFrames * kChannels);
};

// One line per host API and one per device with its "host API: device" text, input and
// output channel counts and the default devices marked, for listing. Main thread.
std::vector<std::string> ListAudioDevices();

// Whether a device name given as PortAudioService's deviceName picks any device at all
// (empty: the default devices, always). Main thread, without a service alive.
bool AudioDeviceExists(const std::string& name);

}  // namespace kalvex
