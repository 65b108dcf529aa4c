#pragma once
// What the sound card's streams share: PortAudio's start-up with the libraries kept quiet, and
// the choice of devices by name. Main thread (control threads), never the audio callback.

#include <portaudio.h>

#include <string>

namespace kalvex::portaudio {

// Standard error goes to /dev/null while one lives: ALSA, JACK and PortAudio report there when
// a device or server is missing, which is not the user's business.
class QuietStderr {
public:
    QuietStderr();
    ~QuietStderr();
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    int saved_ = -1;
};

// Initialises PortAudio with our JACK client name, the libraries' messages silenced; false
// when it does not start. Each success is matched by a Pa_Terminate.
bool Initialize();

// "host API: device", the text a device name is matched against.
std::string DeviceText(PaDeviceIndex index);

// The devices `name` picks: empty, the default devices; "jack" (any case), the JACK server's;
// otherwise the first device whose DeviceText contains `name`, case ignored, for each direction
// it has channels for. paNoDevice for a direction it has none. PortAudio is initialised.
struct DevicePair {
    PaDeviceIndex output = paNoDevice;
    PaDeviceIndex input = paNoDevice;
    bool matched = false;  // the name matched something (always, for the default devices)
};
DevicePair ChooseDevices(const std::string& name);

}  // namespace kalvex::portaudio
