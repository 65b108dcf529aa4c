#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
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
// A stalled JACK server holds an abort or close up for as long as it stalls; the stream is
// left to it after this long.
constexpr auto kCloseWait = std::chrono::seconds(3);
constexpr PaStreamCallbackFlags kXrunFlags =
    paInputOverflow | paInputUnderflow | paOutputUnderflow | paOutputOverflow;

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
    // Added to by the callback, read by the main thread once the stream has ended: relaxed.
    std::atomic<uint64_t> xruns{0};
    // The stream was left to a stalled driver: set by the main thread, which then waits
    // until no callback is `inside`; a callback that comes later touches nothing but its
    // output. Sequentially consistent, as the meter's gate: either the callback sees the
    // flag, or the main thread sees the callback inside.
    std::atomic<bool> abandoned{false};
    std::atomic<int> inside{0};
};

// The callback's work while the stream is ours: copies samples, nothing else.
int Copy(Transfer* t, const void* input, void* output, unsigned long frames,
         PaStreamCallbackFlags flags) {
    const int64_t position = t->position.load(std::memory_order_relaxed);  // only we write it
    const int64_t count = static_cast<int64_t>(frames);
    // A flag tells of frames lost or repeated just before this call's. Those of the lead-in
    // (a stream still starting) only move the latency the sweep finds from its chirp.
    if ((flags & kXrunFlags) != 0 && position + count > t->lead)
        t->xruns.fetch_add(1, std::memory_order_relaxed);
    // This call's frames [skip, skip + n) are the stimulus's [at, at + n).
    const int64_t skip = std::clamp<int64_t>(t->lead - position, 0, count);
    const int64_t at = position + skip - t->lead;
    const int64_t n = std::clamp<int64_t>(t->frames - at, 0, count - skip);
    auto* out = static_cast<int16_t*>(output);
    for (int64_t i = skip; i < skip + n; ++i)
        out[2 * i] = out[2 * i + 1] = t->played[at - skip + i];
    if (input != nullptr) {
        SamplesFromFloat(static_cast<const float*>(input) + 2 * skip, t->recorded + 2 * at,
                         static_cast<std::size_t>(2 * n));
    }
    t->position.store(position + skip + n, std::memory_order_release);
    return at + n >= t->frames || t->stop.load(std::memory_order_relaxed) ? paComplete : paContinue;
}

// The real-time callback, through the gate of a stream that may have been left behind.
int Callback(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
             PaStreamCallbackFlags flags, void* data) {
    auto* t = static_cast<Transfer*>(data);
    std::memset(output, 0, frames * 2 * sizeof(int16_t));
    t->inside.fetch_add(1);
    const int result = t->abandoned.load() ? paAbort : Copy(t, input, output, frames, flags);
    t->inside.fetch_sub(1);
    return result;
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
    // PortAudio is not shut down after a stream was left to a stalled driver: that would wait
    // for the driver too.
    ~PortAudioSweepStream() override {
        if (!abandoned_) Pa_Terminate();
    }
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

    SweepTake playAndRecord(const std::vector<int16_t>& played, int rate,
                            std::vector<int16_t>& recording,
                            const std::function<bool(int64_t)>& progress) override {
        const std::vector<int> taken = rates();
        if (taken.empty()) throw SweepStreamError(noRateMessage());
        if (std::find(taken.begin(), taken.end(), rate) == taken.end()) {
            throw SweepStreamError("the sound card does not take --rate " + std::to_string(rate) +
                                   "; it takes " + RatesText(taken) + " Hz");
        }
        recording.assign(2 * played.size(), 0);
        // On the heap: a stream left to a stalled driver keeps it.
        auto t = std::make_unique<Transfer>();
        t->played = played.data();
        t->recorded = recording.data();
        t->frames = static_cast<int64_t>(played.size());
        t->lead = std::llround(kLeadSeconds * rate);
        PaStream* stream = nullptr;
        {
            QuietStderr quiet;
            const PaStreamParameters in = Parameters(devices_.input, true);
            const PaStreamParameters out = Parameters(devices_.output, false);
            if (Pa_OpenStream(&stream, &in, &out, rate, paFramesPerBufferUnspecified, paDitherOff,
                              Callback, t.get()) != paNoError) {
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
            const int64_t at = t->position.load(std::memory_order_acquire);  // lead included
            const auto now = std::chrono::steady_clock::now();
            if (at != seen) {
                seen = at;
                lastMove = now;
            } else if (now - lastMove > kStallWait) {
                stalled = true;
                break;
            }
            if (!progress(std::max<int64_t>(0, at - t->lead)))
                t->stop.store(true, std::memory_order_relaxed);
        }
        const bool closed = closeInTime(stream);
        if (!closed) {
            // Sequentially consistent with the callback's gate: once no callback is inside,
            // none touches `t` or the caller's buffers again.
            t->abandoned.store(true);
            while (t->inside.load() != 0) std::this_thread::yield();
            abandoned_ = true;
        }
        SweepTake take;
        take.frames = std::max<int64_t>(0, t->position.load(std::memory_order_acquire) - t->lead);
        take.xruns = t->xruns.load(std::memory_order_relaxed);
        // A stream the device ended before the stimulus did, not stopped by the caller: the
        // host reported an error (a broken ALSA poll, a server gone). Not a stop, not a sweep.
        const int64_t stimulus = t->frames;
        const bool endedEarly =
            !stalled && !t->stop.load(std::memory_order_relaxed) && take.frames < stimulus;
        // The driver of a stream left behind may still call in: it keeps `t`, held here for
        // the rest of the process.
        if (!closed) leftBehind_->push_back(std::move(t));
        if (stalled) {
            throw SweepStreamError("no audio arrived from the device in 5 seconds (after " +
                                   std::to_string(take.frames) + " frames)");
        }
        if (endedEarly) {
            throw SweepStreamError("the audio stopped after " + std::to_string(take.frames) +
                                   " of the sweep's " + std::to_string(stimulus) +
                                   " frames: the device ended the stream; run it again");
        }
        return take;
    }

private:
    std::string noRateMessage() const {
        return devices_.output == paNoDevice || devices_.input == paNoDevice
                   ? "the audio did not start (the device has no stereo input and output)"
                   : "the audio did not start (the sound card takes none of 44100, 48000 and "
                     "96000 Hz)";
    }

    // Aborts and closes `stream` on a thread of its own (abort, not stop: nothing needs
    // playing out). False when that did not end within kCloseWait: a stalled JACK server
    // holds both up for as long as it stalls, and the thread is left to it.
    static bool closeInTime(PaStream* stream) {
        struct Done {
            std::mutex mutex;
            std::condition_variable cv;
            bool finished = false;  // under mutex
        };
        auto done = std::make_shared<Done>();
        QuietStderr quiet;
        std::thread([stream, done] {
            Pa_AbortStream(stream);
            Pa_CloseStream(stream);
            std::lock_guard lock(done->mutex);
            done->finished = true;
            done->cv.notify_all();
        }).detach();
        std::unique_lock lock(done->mutex);
        return done->cv.wait_for(lock, kCloseWait, [&] { return done->finished; });
    }

    portaudio::DevicePair devices_;
    bool abandoned_ = false;  // main thread
    // Main thread; never freed, as the streams they serve may call in until the process ends.
    static inline std::vector<std::unique_ptr<Transfer>>* leftBehind_ =
        new std::vector<std::unique_ptr<Transfer>>;
};

}  // namespace

std::unique_ptr<SweepStream> MakePortAudioSweepStream(const std::string& deviceName) {
    return std::make_unique<PortAudioSweepStream>(deviceName);
}

}  // namespace kalvex
