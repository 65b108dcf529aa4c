// simulate: what the virtual bench records, as a WAV file.

#include <optional>
#include <stdexcept>
#include <vector>

#include "audio/audio_format.h"
#include "audio/virtual_bench.h"
#include "cli/commands.h"
#include "cli/live_service.h"
#include "cli/recording.h"

namespace kalvex::cli {

int Simulate(const std::string& component, const std::string& out, int blocks,
             const std::string& bench) {
    std::optional<VirtualBench> virtualBench;
    try {
        virtualBench.emplace(ParseBench(bench), ProbesOf(component));
    } catch (const std::invalid_argument& e) {
        throw CliError(e.what());
    } catch (const ArithmeticError& e) {
        throw CliError(component + ": the circuit cannot be solved (" + e.what() + ")");
    }
    // Block by block, so that a long recording needs no more memory than a short one.
    RecordingWriter writer(out);
    std::vector<int16_t> block(std::size_t{kCaptureFrames} * kChannels);
    for (int i = 0; i < blocks; ++i) {
        if (i == 0) {
            virtualBench->recordTestSignal(block.data(), kCaptureFrames);
        } else {
            virtualBench->continueTestSignal(block.data(), kCaptureFrames);
        }
        writer.write(block.data(), kCaptureFrames);
    }
    return 0;
}

}  // namespace kalvex::cli
