#include "cli/live_service.h"

#include <stdexcept>

#include "audio/portaudio_service.h"
#include "audio/virtual_service.h"
#include "cli/recording.h"

namespace kalvex::cli {

std::unique_ptr<WaveService> MakeLiveService(const LiveOptions& options) {
    if (options.virtualComponent) {
        try {
            return std::make_unique<VirtualService>(ParseBench(options.bench),
                                                    ParseComponent(*options.virtualComponent),
                                                    options.speed);
        } catch (const std::invalid_argument& e) {
            throw CliError(e.what());
        }
    }
    return std::make_unique<PortAudioService>(options.device);
}

}  // namespace kalvex::cli
