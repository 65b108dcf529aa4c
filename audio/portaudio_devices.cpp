#include "audio/portaudio_devices.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <glob.h>
#include <jack/jack.h>
#include <pa_jack.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>

namespace kalvex::portaudio {

// ALSA, JACK and PortAudio report on standard error when a device or server is missing,
// which is not the user's business: the failure comes back as a result and a message.
QuietStderr::QuietStderr() {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, STDERR_FILENO);
        close(null);
    }
}
QuietStderr::~QuietStderr() {
    std::fflush(stderr);
    if (saved_ >= 0) {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }
}

namespace {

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

#if defined(__SANITIZE_ADDRESS__)
// LeakSanitizer counts what an unloaded library's globals still pointed to as leaked, and
// with the library gone no suppression can name it. ALSA loads and unloads its plugins while
// PortAudio lists the devices (the a52 encoder's codec libraries hold such memory), so
// sanitizer builds keep them loaded; their own leaks are then suppressed by name.
void KeepAlsaPluginsLoaded() {
    static const bool kept = [] {
        Dl_info alsa{};
        void* symbol = dlsym(RTLD_DEFAULT, "snd_lib_error_set_handler");
        if (symbol == nullptr || dladdr(symbol, &alsa) == 0 || alsa.dli_fname == nullptr) {
            return false;
        }
        const std::string library(alsa.dli_fname);
        const std::string pattern =
            library.substr(0, library.rfind('/') + 1) + "alsa-lib/libasound_module_*.so";
        glob_t found{};
        if (glob(pattern.c_str(), 0, nullptr, &found) == 0) {
            for (std::size_t i = 0; i < found.gl_pathc; ++i) {
                dlopen(found.gl_pathv[i], RTLD_LAZY | RTLD_NODELETE);
            }
        }
        globfree(&found);
        return true;
    }();
    (void)kept;
}
#else
void KeepAlsaPluginsLoaded() {}
#endif

}  // namespace

bool Initialize() {
    SilenceLibraries();
    KeepAlsaPluginsLoaded();
    QuietStderr quiet;
    PaJack_SetClientName("kalvex");
    return Pa_Initialize() == paNoError;
}

namespace {

std::string Lower(std::string_view text) {
    std::string s(text);
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

std::string DeviceText(PaDeviceIndex index) {
    const PaDeviceInfo* device = Pa_GetDeviceInfo(index);
    return std::string(Pa_GetHostApiInfo(device->hostApi)->name) + ": " + device->name;
}

DevicePair ChooseDevices(const std::string& name) {
    const std::string wanted = Lower(name);
    DevicePair pair;
    if (wanted.empty()) {
        pair = {Pa_GetDefaultOutputDevice(), Pa_GetDefaultInputDevice(), true};
    } else if (wanted == "jack") {
        // By type: ALSA's "jack" plugin device would also match the text.
        const PaHostApiIndex api = Pa_HostApiTypeIdToHostApiIndex(paJACK);
        if (api >= 0) {
            const PaHostApiInfo* info = Pa_GetHostApiInfo(api);
            pair = {info->defaultOutputDevice, info->defaultInputDevice, true};
        }
    } else {
        for (PaDeviceIndex i = 0; i < Pa_GetDeviceCount(); ++i) {
            if (Lower(DeviceText(i)).find(wanted) != std::string::npos) {
                const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
                pair.output = info->maxOutputChannels > 0 ? i : paNoDevice;
                pair.input = info->maxInputChannels > 0 ? i : paNoDevice;
                pair.matched = true;
                break;
            }
        }
    }
    return pair;
}

}  // namespace kalvex::portaudio
