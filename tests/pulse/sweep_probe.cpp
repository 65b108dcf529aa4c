// kalvex-pulse-sweep-probe: the sweep's probe circuit as a client of a PulseAudio server (or
// PipeWire's), in the time domain. Through ALSA's "pulse" device it records the left channel
// of the source PULSE_SOURCE names (the monitor of the sink kalvex plays into), filters it
// through the sweep bench's circuit at 48000 Hz (probe/sweep_probe_filter.h) and plays the
// result, left input and right input, into the sink PULSE_SINK names (whose monitor kalvex
// records), 3 blocks of 4096 frames later.
//
//   PULSE_SOURCE=SOURCE PULSE_SINK=SINK kalvex-pulse-sweep-probe NETWORK [--bench TEXT]
//
// Two streams, one each way, not one full-duplex stream: ALSA's pulse plugin keeps recording
// while a full-duplex stream starts, and what it kept then (a second or more) stays as latency
// for as long as the stream runs, since each callback takes only as many frames as it gives.
// A recording stream of its own reads that backlog at once; once both streams have run a
// while, the output is anchored to the input's last frame, and as both run on the server's
// clock the delay through the probe stays the same from then on. The samples pass as 16-bit
// integers, which the server's null sinks keep unchanged. Standard input and output speak the
// probes' protocol (SweepProbeFilter::serve); "ready" once anchored.

#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "probe/sweep_probe_filter.h"

namespace {

using kalvex::test::SweepProbeFilter;

constexpr int kRate = 48000;
constexpr std::size_t kBlock = 4096;  // frames filtered at a time
constexpr int64_t kDelay = 3 * kBlock;
constexpr double kLatency = 0.05;                         // asked of each direction, seconds
constexpr auto kSettle = std::chrono::milliseconds(500);  // before anchoring

struct Shared {
    std::unique_ptr<SweepProbeFilter> filter;
    // Main thread -> output thread: anchor the output (1), anchored (2).
    std::atomic<int> anchor{0};
};

constexpr PaStreamCallbackFlags kLost =
    paInputOverflow | paInputUnderflow | paOutputUnderflow | paOutputOverflow;

int Record(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
           PaStreamCallbackFlags flags, void* arg) {
    auto* s = static_cast<Shared*>(arg);
    if ((flags & kLost) != 0) s->filter->lostAudio();
    const auto* in = static_cast<const int16_t* const*>(input);
    s->filter->take(frames, [in](std::size_t i) { return static_cast<float>(in[0][i]); });
    return paContinue;
}

int16_t ToSample(float v) {
    return static_cast<int16_t>(std::clamp(std::round(static_cast<double>(v)), -32768.0, 32767.0));
}

int Play(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
         PaStreamCallbackFlags flags, void* arg) {
    auto* s = static_cast<Shared*>(arg);
    if ((flags & kLost) != 0) s->filter->lostAudio();
    if (s->anchor.load(std::memory_order_acquire) == 1) {
        s->filter->anchor();
        s->anchor.store(2, std::memory_order_release);
    }
    auto* out = static_cast<int16_t**>(output);
    s->filter->give(frames, [out](std::size_t i, float l, float r) {
        out[0][i] = ToSample(l);
        out[1][i] = ToSample(r);
    });
    return paContinue;
}

int Usage() {
    std::fprintf(stderr, "usage: kalvex-pulse-sweep-probe NETWORK [--bench TEXT]\n");
    return 2;
}

// ALSA's "pulse" device, or paNoDevice.
PaDeviceIndex PulseDevice() {
    const PaHostApiIndex alsa = Pa_HostApiTypeIdToHostApiIndex(paALSA);
    for (PaDeviceIndex d = 0; d < Pa_GetDeviceCount(); ++d) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(d);
        if (info != nullptr && info->hostApi == alsa && std::strcmp(info->name, "pulse") == 0)
            return d;
    }
    return paNoDevice;
}

// One direction of ALSA's pulse device, started; nullptr with a message when it fails.
PaStream* Open(bool input, Shared& shared) {
    const PaDeviceIndex device = PulseDevice();
    PaStream* stream = nullptr;
    PaError error = paDeviceUnavailable;
    if (device != paNoDevice) {
        const PaStreamParameters p{device, 2, paInt16 | paNonInterleaved, kLatency, nullptr};
        error = Pa_OpenStream(&stream, input ? &p : nullptr, input ? nullptr : &p, kRate,
                              paFramesPerBufferUnspecified, paDitherOff | paClipOff,
                              input ? Record : Play, &shared);
        if (error == paNoError) error = Pa_StartStream(stream);
    }
    if (error != paNoError) {
        std::fprintf(stderr, "kalvex-pulse-sweep-probe: cannot %s ALSA's pulse device: %s\n",
                     input ? "record from" : "play to", Pa_GetErrorText(error));
        if (stream != nullptr) Pa_CloseStream(stream);
        return nullptr;
    }
    return stream;
}

}  // namespace

int main(int argc, char** argv) {
    std::string networkText, benchText;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--bench" && i + 1 < argc) {
            benchText = argv[++i];
        } else if (networkText.empty() && arg.rfind("--", 0) != 0) {
            networkText = arg;
        } else {
            return Usage();
        }
    }
    if (networkText.empty()) return Usage();

    Shared shared;
    try {
        shared.filter =
            std::make_unique<SweepProbeFilter>(benchText, networkText, kRate, kBlock, kDelay);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kalvex-pulse-sweep-probe: %s\n", e.what());
        return 2;
    }
    if (Pa_Initialize() != paNoError) {
        std::fprintf(stderr, "kalvex-pulse-sweep-probe: PortAudio did not start\n");
        return 1;
    }
    PaStream* recording = Open(true, shared);
    PaStream* playing = recording != nullptr ? Open(false, shared) : nullptr;
    if (playing == nullptr) {
        if (recording != nullptr) Pa_CloseStream(recording);
        Pa_Terminate();
        return 1;
    }
    // Moves and sweeps wait until the output is anchored.
    std::this_thread::sleep_for(kSettle);
    shared.anchor.store(1, std::memory_order_release);
    for (int i = 0; i < 1000 && shared.anchor.load(std::memory_order_acquire) != 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (shared.anchor.load(std::memory_order_acquire) == 2) {
        shared.filter->serve([] { return true; });
    } else {
        std::fprintf(stderr, "kalvex-pulse-sweep-probe: the output stream does not run\n");
    }
    Pa_AbortStream(playing);
    Pa_AbortStream(recording);
    Pa_CloseStream(playing);
    Pa_CloseStream(recording);
    Pa_Terminate();
    return 0;
}
