// kalvex-cli serve: the live instrument behind the remote interface's socket server. Only
// the wiring lives here; the commands, the instrument and the server are in remote/.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "cli/commands.h"
#include "cli/live_service.h"
#include "cli/recording.h"
#include "cli/stop_signals.h"
#include "remote/live_instrument.h"
#include "remote/server.h"
#include "sweep/probes.h"
#include "sweep/time_bench.h"

namespace kalvex::cli {

namespace {

// Set by SIGINT, SIGTERM and SIGHUP, read by the instrument's loop on the main thread.
std::atomic<bool> stopServing{false};

}  // namespace

int Serve(const LiveOptions& live, const std::string& address, int port, int idleSeconds) {
    if (live.speed != 1.0 && !live.virtualComponent) {
        throw CliError("--speed is for the virtual bench (--virtual)");
    }
    const MeasurementState state = LoadState();
    const std::unique_ptr<WaveService> service = MakeLiveService(live);
    auto* bench = dynamic_cast<VirtualService*>(service.get());
    remote::LiveInstrument instrument(*service, bench, state);
    if (bench != nullptr) {
        // Spot tones and list sweeps run on the sweep's bench with the same probes.
        try {
            instrument.enableSweep(
                sweep::ParseTimeBench(live.bench),
                sweep::ParseVirtualProbes(*live.virtualComponent,
                                          [&state] { return state.constants.CE.re; })
                    .network,
                live.speed);
        } catch (const std::invalid_argument& e) {
            throw CliError(e.what());
        }
    }
    // Bound before the audio starts, so that a port in use fails at once.
    std::optional<remote::Server> server;
    try {
        remote::ServerOptions options;
        options.address = address;
        options.port = port;
        options.idleTimeout = std::chrono::seconds(idleSeconds);
        server.emplace(instrument, options);
    } catch (const remote::ServerError& e) {
        throw CliError(e.what());
    }
    std::string message;
    if (!instrument.start(message)) throw CliError(WithDeviceHint(live, message), 3);
    const StopSignals stopSignals({SIGINT, SIGTERM, SIGHUP}, stopServing);
    server->start();
    std::printf("kalvex-cli: listening on %s\n", server->where().c_str());
    std::fflush(stdout);
    const bool ok = instrument.run(stopServing, message);
    server->stop();
    if (const uint64_t missed = instrument.missedBlocks(); missed > 0) {
        std::fprintf(stderr, "kalvex-cli: %llu blocks missed\n",
                     static_cast<unsigned long long>(missed));
    }
    if (!ok) throw CliError(message, 3);
    return 0;
}

}  // namespace kalvex::cli
