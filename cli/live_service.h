#pragma once
// The waveform service behind the live commands.

#include <memory>
#include <string>

#include "audio/virtual_bench.h"
#include "audio/wave_service.h"
#include "cli/commands.h"

namespace kalvex::cli {

// The component on the virtual probes: "ref" is the standard resistor of "./Kalvex.ini"
// (CE_real), read only then; anything else is a component text. Throws what ParseProbes and
// LoadState throw.
Component ProbesOf(const std::string& text);

// The virtual bench (at `options.speed`) when `options.virtualComponent` is set, else the sound
// card (`options.device` or the default device). Throws CliError for bad bench or component
// text, and with status 3 for a device name that matches no device.
std::unique_ptr<WaveService> MakeLiveService(const LiveOptions& options);

// `message` (the sound card did not start), with what to try next when it was the sound card.
std::string WithDeviceHint(const LiveOptions& options, const std::string& message);

}  // namespace kalvex::cli
