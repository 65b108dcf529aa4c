#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "audio/portaudio_devices.h"
#include "audio/sample_convert.h"
#include "audio/sweep_stream.h"

namespace kalvex {

namespace {

using portaudio::QuietStderr;

constexpr int kSweepRates[] = {44100, 48000, 96000};
constexpr auto kPoll = std::chrono::milliseconds(40);
// A stream that stops moving for this long is taken for a stalled device or server.
constexpr auto kStallWait = std::chrono::seconds(5);
// Silence played, and nothing recorded, before the stimulus: the stream's first moments may
// not reach the inputs yet (links a sound server is still making, a stream ramping up).
constexpr double kLeadSeconds = 0.25;

// What the callback works on, all sized before the stream starts.
struct Transfer {
    const int16_t* played = nullptr;
    int16_t* recorded = nullptr;
    int64_t frames = 0;  // of `played` and `recorded`
    int64_t lead = 0;    // frames of silence first
    // Frames of the stream so far, lead included. Written by the callback only, read by the
    // main thread: release/acquire, so the frames below it are in `recorded` when the main
    // thread sees it.
    std::atomic<int64_t> position{0};
    // Set by the main thread, read by the callback: relaxed, a flag with no data behind it.
    std::atomic<bool> stop{false};
};

// The real-time callback: copies samples, nothing else.
int Callback(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
             PaStreamCallbackFlags, void* data) {
    auto* t = static_cast<Transfer*>(data);
    const int64_t position = t->position.load(std::memory_order_relaxed);  // only we write it
    const int64_t count = static_cast<int64_t>(frames);
    // This call's frames [skip, skip + n) are the stimulus's [at, at + n).
    const int64_t skip = std::clamp<int64_t>(t->lead - position, 0, count);
    const int64_t at = position + skip - t->lead;
    const int64_t n = std::clamp<int64_t>(t->frames - at, 0, count - skip);
    auto* out = static_cast<int16_t*>(output);
    std::memset(out, 0, frames * 2 * sizeof(int16_t));
    for (int64_t i = skip; i < skip + n; ++i)
        out[2 * i] = out[2 * i + 1] = t->played[at - skip + i];
    if (input != nullptr) {
        SamplesFromFloat(static_cast<const float*>(input) + 2 * skip, t->recorded + 2 * at,
                         static_cast<std::size_t>(2 * n));
    }
    t->position.store(position + skip + n, std::memory_order_release);
    return at + n >= t->frames || t->stop.load(std::memory_order_relaxed) ? paComplete : paContinue;
}

// As the meter's stream: our 16-bit samples out (exact where the host is float), float in,
// rounded by us.
PaStreamParameters Parameters(PaDeviceIndex device, bool input) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    PaStreamParameters p{};
    p.device = device;
    p.channelCount = 2;
    p.sampleFormat = input ? paFloat32 : paInt16;
    p.suggestedLatency = input ? info->defaultHighInputLatency : info->defaultHighOutputLatency;
    return p;
}

std::string RatesText(const std::vector<int>& rates) {
    std::string text;
    for (std::size_t i = 0; i < rates.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == rates.size() ? " and " : ", ") + std::to_string(rates[i]);
    }
    return text;
}

class PortAudioSweepStream : public SweepStream {
public:
    explicit PortAudioSweepStream(const std::string& name) {
        if (!portaudio::Initialize()) {
            throw SweepStreamError("the audio did not start (PortAudio did not initialise)");
        }
        devices_ = portaudio::ChooseDevices(name);
    }
    ~PortAudioSweepStream() override { Pa_Terminate(); }
    PortAudioSweepStream(const PortAudioSweepStream&) = delete;
    PortAudioSweepStream& operator=(const PortAudioSweepStream&) = delete;

    std::vector<int> rates() override {
        std::vector<int> taken;
        if (devices_.output == paNoDevice || devices_.input == paNoDevice) return taken;
        QuietStderr quiet;
        const PaStreamParameters in = Parameters(devices_.input, true);
        const PaStreamParameters out = Parameters(devices_.output, false);
        for (int rate : kSweepRates) {
            if (Pa_IsFormatSupported(&in, &out, rate) == paFormatIsSupported) {
                taken.push_back(rate);
            }
        }
        return taken;
    }

    int nativeRate() override {
        const std::vector<int> taken = rates();
        if (taken.empty()) throw SweepStreamError(noRateMessage());
        const int own = static_cast<int>(Pa_GetDeviceInfo(devices_.output)->defaultSampleRate);
        for (int rate : {own, 48000, 44100, 96000}) {
            if (std::find(taken.begin(), taken.end(), rate) != taken.end()) return rate;
        }
        return taken.front();
    }

    int64_t playAndRecord(const std::vector<int16_t>& played, int rate,
                          std::vector<int16_t>& recording,
                          const std::function<bool(int64_t)>& progress) override {
        const std::vector<int> taken = rates();
        if (taken.empty()) throw SweepStreamError(noRateMessage());
        if (std::find(taken.begin(), taken.end(), rate) == taken.end()) {
            throw SweepStreamError("the sound card does not take --rate " + std::to_string(rate) +
                                   "; it takes " + RatesText(taken) + " Hz");
        }
        recording.assign(2 * played.size(), 0);
        Transfer t;
        t.played = played.data();
        t.recorded = recording.data();
        t.frames = static_cast<int64_t>(played.size());
        t.lead = std::llround(kLeadSeconds * rate);
        PaStream* stream = nullptr;
        {
            QuietStderr quiet;
            const PaStreamParameters in = Parameters(devices_.input, true);
            const PaStreamParameters out = Parameters(devices_.output, false);
            if (Pa_OpenStream(&stream, &in, &out, rate, paFramesPerBufferUnspecified, paDitherOff,
                              Callback, &t) != paNoError) {
                throw SweepStreamError("the audio did not start (the sound card did not open at " +
                                       std::to_string(rate) + " Hz)");
            }
            if (Pa_StartStream(stream) != paNoError) {
                Pa_CloseStream(stream);
                throw SweepStreamError("the audio did not start");
            }
        }
        int64_t seen = 0;
        auto lastMove = std::chrono::steady_clock::now();
        bool stalled = false;
        while (Pa_IsStreamActive(stream) == 1) {
            std::this_thread::sleep_for(kPoll);
            const int64_t at = t.position.load(std::memory_order_acquire);  // lead included
            const auto now = std::chrono::steady_clock::now();
            if (at != seen) {
                seen = at;
                lastMove = now;
            } else if (now - lastMove > kStallWait) {
                stalled = true;
                break;
            }
            if (!progress(std::max<int64_t>(0, at - t.lead)))
                t.stop.store(true, std::memory_order_relaxed);
        }
        {
            QuietStderr quiet;
            Pa_AbortStream(stream);
            Pa_CloseStream(stream);
        }
        const int64_t recorded =
            std::max<int64_t>(0, t.position.load(std::memory_order_acquire) - t.lead);
        if (stalled) {
            throw SweepStreamError("no audio arrived from the device in 5 seconds (after " +
                                   std::to_string(recorded) + " frames)");
        }
        return recorded;
    }

private:
    std::string noRateMessage() const {
        return devices_.output == paNoDevice || devices_.input == paNoDevice
                   ? "the audio did not start (the device has no stereo input and output)"
                   : "the audio did not start (the sound card takes none of 44100, 48000 and "
                     "96000 Hz)";
    }

    portaudio::DevicePair devices_;
};

}  // namespace

std::unique_ptr<SweepStream> MakePortAudioSweepStream(const std::string& deviceName) {
    return std::make_unique<PortAudioSweepStream>(deviceName);
}

}  // namespace kalvex
