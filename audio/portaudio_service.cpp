#include "audio/portaudio_service.h"

#include <portaudio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "audio/audio_format.h"
#include "audio/portaudio_devices.h"
#include "audio/sample_convert.h"

namespace kalvex {

using portaudio::ChooseDevices;
using portaudio::DevicePair;
using portaudio::DeviceText;
using portaudio::Initialize;
using portaudio::QuietStderr;

namespace {

// How long a stream's abort is waited for before the stream is taken for stalled: a healthy
// one ends within a device period or two.
constexpr auto kAbortWait = std::chrono::milliseconds(500);

// The output plays our 16-bit samples as they are: where the host works in float, PortAudio
// scales them by 1/32768, which is exact. The input is taken as float and rounded by us
// (sample_convert.h): PortAudio's own float -> int16 truncates, which shrinks small tones.
// A host that records 16-bit samples hands them over as sample / 32768, which comes back
// exact.
PaStreamParameters Parameters(PaDeviceIndex device, bool input) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    PaStreamParameters p{};
    p.device = device;
    p.channelCount = kChannels;
    p.sampleFormat = input ? paFloat32 : paInt16;
    // Our buffers hold far more than any device latency; the roomier setting rides out a
    // busy machine.
    p.suggestedLatency = input ? info->defaultHighInputLatency : info->defaultHighOutputLatency;
    return p;
}

bool Supported(PaDeviceIndex device, bool input) {
    if (device == paNoDevice) return false;
    const PaStreamParameters p = Parameters(device, input);
    return Pa_IsFormatSupported(input ? &p : nullptr, input ? nullptr : &p, kSampleRate) ==
           paFormatIsSupported;
}

// Whether the output device opens on its own, as a stream that is closed again at once.
bool OutputOpensAlone(PaDeviceIndex device) {
    const PaStreamParameters out = Parameters(device, false);
    PaStream* stream = nullptr;
    if (Pa_OpenStream(&stream, nullptr, &out, kSampleRate, paFramesPerBufferUnspecified,
                      paDitherOff, nullptr, nullptr) != paNoError) {
        return false;
    }
    Pa_CloseStream(stream);
    return true;
}

}  // namespace

PortAudioService::PortAudioService(std::string deviceName) : deviceName_(std::move(deviceName)) {}

PortAudioService::~PortAudioService() {
    shutdown();
    if (abandoned_) return;
    if (initialized_) Pa_Terminate();
    delete gate_;
}

// Each side's open answers for that side alone. The output open checks the output device on
// its own and then opens the full-duplex stream if the input looks usable; when that stream
// fails, an output that cannot open on its own is the output's failure, anything else is
// left to the input open, which then fails. So a busy output is reported as the output and
// a missing input as the input.
WaveResult PortAudioService::deviceOpen(bool input) {
    if (!initialized_) {
        if (!Initialize()) return kWaveError;
        initialized_ = true;
    }
    QuietStderr quiet;
    if (input) return stream_ != nullptr || openStream() ? kWaveOk : kWaveError;
    const DevicePair devices = ChooseDevices(deviceName_);
    outputDevice_ = devices.output;
    inputDevice_ = devices.input;
    if (!Supported(outputDevice_, false)) return kWaveError;
    if (stream_ != nullptr || !Supported(inputDevice_, true) || openStream()) return kWaveOk;
    return OutputOpensAlone(outputDevice_) ? kWaveOk : kWaveError;
}

bool PortAudioService::openStream() {
    if (outputDevice_ == paNoDevice || inputDevice_ == paNoDevice) return false;
    const PaStreamParameters in = Parameters(inputDevice_, true);
    const PaStreamParameters out = Parameters(outputDevice_, false);
    if (Pa_OpenStream(&stream_, &in, &out, kSampleRate, paFramesPerBufferUnspecified, paDitherOff,
                      Callback, gate_) != paNoError) {
        stream_ = nullptr;
        return false;
    }
    return true;
}

WaveResult PortAudioService::deviceStart() {
    if (stream_ == nullptr) return kWaveError;
    QuietStderr quiet;
    return Pa_StartStream(stream_) == paNoError ? kWaveOk : kWaveError;
}

void PortAudioService::deviceStop() {
    if (stream_ == nullptr) return;
    // Abort, not stop: no need to play out what the device holds. A stalled JACK server
    // holds an abort up for as long as it stalls (its client library waits for the server's
    // answer), so the abort runs on a thread of its own and is waited for a while only.
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool finished = false;  // under mutex
    };
    auto done = std::make_shared<Done>();
    std::thread([stream = stream_, done] {
        Pa_AbortStream(stream);
        std::lock_guard lock(done->mutex);
        done->finished = true;
        done->cv.notify_all();
    }).detach();
    std::unique_lock lock(done->mutex);
    if (!done->cv.wait_for(lock, kAbortWait, [&] { return done->finished; })) abandonStream();
}

void PortAudioService::abandonStream() {
    // Sequentially consistent, as the callback's two steps: either a callback sees the
    // service gone, or this sees the callback inside and waits the few microseconds it
    // takes (a callback never blocks).
    gate_->service.store(nullptr);
    while (gate_->inside.load() != 0) std::this_thread::yield();
    stream_ = nullptr;
    abandoned_ = true;
}

void PortAudioService::deviceClose() {
    if (stream_ != nullptr) Pa_CloseStream(stream_);
    stream_ = nullptr;
}

int PortAudioService::Callback(const void* input, void* output, unsigned long frames,
                               const PaStreamCallbackTimeInfo*, unsigned long flags, void* self) {
    auto* gate = static_cast<CallbackGate*>(self);
    gate->inside.fetch_add(1);
    PortAudioService* service = gate->service.load();
    if (service != nullptr) {
        service->process(input, output, frames, flags);
    } else if (output != nullptr) {
        std::memset(output, 0, frames * kBytesPerFrame);
    }
    gate->inside.fetch_sub(1);
    return service != nullptr ? paContinue : paAbort;
}

// The real-time thread: copies samples and moves buffer descriptors, nothing else.
void PortAudioService::process(const void* input, void* output, unsigned long frames,
                               unsigned long flags) {
    if ((flags & (paInputOverflow | paInputUnderflow | paOutputUnderflow | paOutputOverflow)) !=
        0) {
        deviceXruns_.fetch_add(1, std::memory_order_relaxed);
    }
    serviceRequests();
    render(static_cast<int16_t*>(output), frames);
    if (input == nullptr) return;
    // Converted in pieces into the scratch that was sized at construction.
    const auto* samples = static_cast<const float*>(input);
    for (unsigned long done = 0; done < frames;) {
        const std::size_t n = std::min<std::size_t>(frames - done, kScratchFrames);
        SamplesFromFloat(samples + done * kChannels, scratch_.data(), n * kChannels);
        capture(scratch_.data(), n);
        done += n;
    }
}

bool AudioDeviceExists(const std::string& name) {
    if (!Initialize()) return false;
    const DevicePair devices = ChooseDevices(name);
    Pa_Terminate();
    return devices.matched;
}

std::vector<std::string> ListAudioDevices() {
    std::vector<std::string> lines;
    if (!Initialize()) return lines;
    const PaDeviceIndex defaultIn = Pa_GetDefaultInputDevice();
    const PaDeviceIndex defaultOut = Pa_GetDefaultOutputDevice();
    const PaHostApiIndex defaultApi = Pa_GetDefaultHostApi();
    for (PaHostApiIndex api = 0; api < Pa_GetHostApiCount(); ++api) {
        const PaHostApiInfo* info = Pa_GetHostApiInfo(api);
        lines.push_back(std::string(info->name) + (api == defaultApi ? " (default)" : ""));
        for (int d = 0; d < info->deviceCount; ++d) {
            const PaDeviceIndex index = Pa_HostApiDeviceIndexToDeviceIndex(api, d);
            const PaDeviceInfo* device = Pa_GetDeviceInfo(index);
            std::string line = "  " + DeviceText(index) + " (" +
                               std::to_string(device->maxInputChannels) + " in, " +
                               std::to_string(device->maxOutputChannels) + " out)";
            if (index == defaultIn) line += " [default input]";
            if (index == defaultOut) line += " [default output]";
            lines.push_back(line);
        }
    }
    Pa_Terminate();
    return lines;
}

}  // namespace kalvex
