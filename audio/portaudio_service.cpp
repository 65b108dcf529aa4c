#include "audio/portaudio_service.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <jack/jack.h>
#include <pa_jack.h>
#include <portaudio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>

#include "audio/audio_format.h"

namespace kalvex {

namespace {

// ALSA, JACK and PortAudio report on standard error when a device or server is missing,
// which is not the user's business: the failure comes back as a result and a message.
class QuietStderr {
public:
    QuietStderr() {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDERR_FILENO);
            close(null);
        }
    }
    ~QuietStderr() {
        std::fflush(stderr);
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            close(saved_);
        }
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    int saved_ = -1;
};

void SilentJack(const char*) {}
extern "C" void SilentAlsa(const char*, int, const char*, int, const char*, ...) {}

// Also after start-up: a server that goes away or an xrun must not print either. ALSA is
// reached through PortAudio, so its handler is looked up rather than linked.
void SilenceLibraries() {
    jack_set_error_function(SilentJack);
    jack_set_info_function(SilentJack);
    using AlsaHandler = void (*)(const char*, int, const char*, int, const char*, ...);
    using SetAlsaHandler = int (*)(AlsaHandler);
    if (void* set = dlsym(RTLD_DEFAULT, "snd_lib_error_set_handler")) {
        reinterpret_cast<SetAlsaHandler>(set)(SilentAlsa);
    }
}

bool Initialize() {
    SilenceLibraries();
    QuietStderr quiet;
    PaJack_SetClientName("kalvex");
    return Pa_Initialize() == paNoError;
}

std::string Lower(std::string_view text) {
    std::string s(text);
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string DeviceText(PaDeviceIndex index) {
    const PaDeviceInfo* device = Pa_GetDeviceInfo(index);
    return std::string(Pa_GetHostApiInfo(device->hostApi)->name) + ": " + device->name;
}

PaStreamParameters Parameters(PaDeviceIndex device, bool input) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    PaStreamParameters p{};
    p.device = device;
    p.channelCount = kChannels;
    p.sampleFormat = paInt16;
    // Our buffers hold far more than any device latency; the roomier setting rides out a
    // busy machine.
    p.suggestedLatency = input ? info->defaultHighInputLatency : info->defaultHighOutputLatency;
    return p;
}

}  // namespace

PortAudioService::PortAudioService(std::string deviceName) : deviceName_(std::move(deviceName)) {}

PortAudioService::~PortAudioService() {
    shutdown();
    if (initialized_) Pa_Terminate();
}

bool PortAudioService::chooseDevices() {
    const std::string wanted = Lower(deviceName_);
    if (wanted.empty()) {
        outputDevice_ = Pa_GetDefaultOutputDevice();
        inputDevice_ = Pa_GetDefaultInputDevice();
    } else if (wanted == "jack") {
        // By type: ALSA's "jack" plugin device would also match the text.
        const PaHostApiIndex api = Pa_HostApiTypeIdToHostApiIndex(paJACK);
        if (api < 0) return false;
        outputDevice_ = Pa_GetHostApiInfo(api)->defaultOutputDevice;
        inputDevice_ = Pa_GetHostApiInfo(api)->defaultInputDevice;
    } else {
        outputDevice_ = inputDevice_ = paNoDevice;
        for (PaDeviceIndex i = 0; i < Pa_GetDeviceCount(); ++i) {
            if (Lower(DeviceText(i)).find(wanted) != std::string::npos) {
                outputDevice_ = inputDevice_ = i;
                break;
            }
        }
    }
    return outputDevice_ != paNoDevice && inputDevice_ != paNoDevice;
}

WaveResult PortAudioService::deviceOpen(bool input) {
    if (!initialized_) {
        if (!Initialize()) return kWaveError;
        initialized_ = true;
    }
    QuietStderr quiet;
    if (!input) {
        if (!chooseDevices()) return kWaveError;
        const PaStreamParameters out = Parameters(outputDevice_, false);
        return Pa_IsFormatSupported(nullptr, &out, kSampleRate) == paFormatIsSupported ? kWaveOk
                                                                                       : kWaveError;
    }
    if (stream_ != nullptr || outputDevice_ == paNoDevice) return kWaveError;
    const PaStreamParameters in = Parameters(inputDevice_, true);
    const PaStreamParameters out = Parameters(outputDevice_, false);
    const PaError error = Pa_OpenStream(&stream_, &in, &out, kSampleRate,
                                        paFramesPerBufferUnspecified, paDitherOff, Callback, this);
    if (error != paNoError) {
        stream_ = nullptr;
        return kWaveError;
    }
    return kWaveOk;
}

WaveResult PortAudioService::deviceStart() {
    if (stream_ == nullptr) return kWaveError;
    QuietStderr quiet;
    return Pa_StartStream(stream_) == paNoError ? kWaveOk : kWaveError;
}

void PortAudioService::deviceStop() {
    // Abort, not stop: no need to play out what the device holds, and it returns even when
    // the device has stalled.
    if (stream_ != nullptr) Pa_AbortStream(stream_);
}

void PortAudioService::deviceClose() {
    if (stream_ != nullptr) Pa_CloseStream(stream_);
    stream_ = nullptr;
}

// The real-time thread: copies samples and moves buffer descriptors, nothing else.
int PortAudioService::Callback(const void* input, void* output, unsigned long frames,
                               const PaStreamCallbackTimeInfo*, unsigned long flags, void* self) {
    auto* service = static_cast<PortAudioService*>(self);
    if ((flags & (paInputOverflow | paInputUnderflow | paOutputUnderflow | paOutputOverflow)) !=
        0) {
        service->deviceXruns_.fetch_add(1, std::memory_order_relaxed);
    }
    service->serviceRequests();
    service->render(static_cast<int16_t*>(output), frames);
    if (input != nullptr) service->capture(static_cast<const int16_t*>(input), frames);
    return paContinue;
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
