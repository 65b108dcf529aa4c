/*
 * Builds the waveform service that the live commands run on. When a virtual component is given, it
 * makes a VirtualService from the bench text, the probe text and the speed; otherwise it makes a
 * PortAudioService for the named or default device. Parse failures and unknown device names come
 * back as CliError, so callers print one line.
 */
#include "cli/live_service.h"

#include <cmath>
#include <stdexcept>

#include "audio/portaudio_service.h"
#include "audio/virtual_service.h"
#include "cli/commands.h"
#include "cli/recording.h"
#include "sweep/probes.h"

namespace kalvex::cli {

Component ProbesOf(const std::string& text) {
    return ParseProbes(text, [] { return LoadState().constants.CE.re; });
}

std::unique_ptr<WaveService> MakeLiveService(const LiveOptions& options) {
    if (options.virtualComponent) {
        // The same rule as the --speed validator of main, checked again for options built without
        // it: 0, or a finite value of at least 1. NaN fails `>= 1`, so 0.5, NaN and infinity are
        // all refused.
        if (options.speed != 0 && !(options.speed >= 1 && std::isfinite(options.speed))) {
            throw CliError("--speed must be 0 (as fast as possible) or at least 1 (real time)");
        }
        try {
            // A component of the meter bench, or any network of the sweep's grammar.
            const sweep::VirtualProbes probes = sweep::ParseVirtualProbes(
                *options.virtualComponent, [] { return LoadState().constants.CE.re; });
            // A single component goes straight onto the probes. For a network, the probes start
            // open, and the network's admittance is set as the load on the next line.
            auto service = std::make_unique<VirtualService>(
                ParseBench(options.bench), probes.component.value_or(Component{.open = true}),
                options.speed);
            if (!probes.component) service->setLoad(sweep::AdmittanceOf(probes.network));
            return service;
        } catch (const std::invalid_argument& e) {
            throw CliError(e.what());
        }
    }
    // Said plainly here: the instrument itself only knows that its output did not open.
    if (!options.device.empty() && !AudioDeviceExists(options.device)) {
        // Status 3 sets a missing device apart from the other CLI errors.
        throw CliError(
            "no audio device matches \"" + options.device + "\" (kalvex-cli devices lists them)",
            3);
    }
    return std::make_unique<PortAudioService>(options.device);
}

std::string WithDeviceHint(const LiveOptions& options, const std::string& message) {
    // The virtual bench has no sound card, so the device hint would only mislead.
    if (options.virtualComponent) return message;
    return message +
           " (kalvex-cli devices lists the devices for --device; --virtual COMPONENT runs on the "
           "virtual bench without a sound card)";
}

}  // namespace kalvex::cli
