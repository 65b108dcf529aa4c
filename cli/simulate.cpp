// simulate: what the virtual bench records, as a WAV file.

#include <stdexcept>
#include <vector>

#include "audio/audio_format.h"
#include "audio/virtual_bench.h"
#include "cli/commands.h"
#include "cli/recording.h"

namespace kalvex::cli {

int Simulate(const std::string& component, const std::string& out, int blocks,
             const std::string& bench) {
    std::vector<int16_t> frames(static_cast<std::size_t>(blocks) * kCaptureFrames * kChannels);
    try {
        VirtualBench virtualBench(ParseBench(bench), ParseComponent(component));
        virtualBench.recordTestSignal(frames.data(), frames.size() / kChannels);
    } catch (const std::invalid_argument& e) {
        throw CliError(e.what());
    } catch (const ArithmeticError& e) {
        throw CliError(component + ": the circuit cannot be solved (" + e.what() + ")");
    }
    RecordingWriter(out).write(frames.data(), static_cast<int64_t>(frames.size() / kChannels));
    return 0;
}

}  // namespace kalvex::cli
