#pragma once
// The waveform service behind the live commands.

#include <memory>

#include "audio/wave_service.h"
#include "cli/commands.h"

namespace kalvex::cli {

// The virtual bench (at `options.speed`) when `options.virtualComponent` is set, else the sound
// card
// (`options.device` or the default device). Throws CliError for bad bench or component text.
std::unique_ptr<WaveService> MakeLiveService(const LiveOptions& options);

}  // namespace kalvex::cli
