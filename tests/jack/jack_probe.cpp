// kalvex-jack-probe: the probe circuit as a JACK client. It takes what kalvex plays on
// kalvex:out_0, runs it through the virtual bench's circuit and feeds the recording to
// kalvex:in_0 (left, across reference resistor and component) and kalvex:in_1 (right,
// across the reference resistor).
//
//   kalvex-jack-probe COMPONENT [--bench TEXT]
//
// The server is JACK's default one (JACK_DEFAULT_SERVER). The probe keeps the links in place
// for as long as it runs, so kalvex may start, stop and start again: it links its own ports
// as soon as kalvex's exist and removes any other link into kalvex:in_0/in_1 (PortAudio
// links the system capture ports there when its stream starts).
//
// Moving the probes while it runs: one component per line on standard input ("short",
// "open", "R=100", "C=4.7u,ESR=0.3"); each line is answered on standard output with
// "ok TEXT" once the new circuit is handed to the audio thread (it plays from the next
// period on), or "error MESSAGE". Standard output also gets
// "ready" when the links are first made. End of input leaves the circuit as it is; SIGINT or
// SIGTERM ends the probe.

#include <jack/jack.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "audio/sample_convert.h"
#include "audio/virtual_bench.h"
#include "jack_links.h"

namespace {

using kalvex::VirtualBench;

constexpr std::size_t kMaxFrames = 8192;

std::atomic<bool> quit{false};

void OnSignal(int) { quit.store(true); }

struct Probe {
    explicit Probe(VirtualBench& b) : bench(b) {}

    VirtualBench& bench;
    jack_port_t* fromOut = nullptr;
    jack_port_t* toLeft = nullptr;
    jack_port_t* toRight = nullptr;
    // Real-time scratch, sized once: no allocation in the process callback.
    std::vector<int16_t> played = std::vector<int16_t>(kMaxFrames);
    std::vector<int16_t> recorded = std::vector<int16_t>(2 * kMaxFrames);
};

// JACK carries samples as float with full scale 1.0; 16-bit samples map to sample / 32768
// both ways, as every client that plays 16-bit audio through JACK does, so every sample
// crosses the server exact when the other side rounds correctly.
int16_t FromJack(float f) { return kalvex::SampleFromFloat(f); }

float ToJack(int16_t s) { return kalvex::SampleToFloat(s); }

int Process(jack_nframes_t frames, void* arg) {
    auto* probe = static_cast<Probe*>(arg);
    auto* in = static_cast<const float*>(jack_port_get_buffer(probe->fromOut, frames));
    auto* left = static_cast<float*>(jack_port_get_buffer(probe->toLeft, frames));
    auto* right = static_cast<float*>(jack_port_get_buffer(probe->toRight, frames));
    if (frames > kMaxFrames) {
        std::fill(left, left + frames, 0.0f);
        std::fill(right, right + frames, 0.0f);
        return 0;
    }
    for (jack_nframes_t i = 0; i < frames; ++i) probe->played[i] = FromJack(in[i]);
    probe->bench.process(probe->played.data(), frames, probe->recorded.data());
    for (jack_nframes_t i = 0; i < frames; ++i) {
        left[i] = ToJack(probe->recorded[2 * i]);
        right[i] = ToJack(probe->recorded[2 * i + 1]);
    }
    return 0;
}

// Appends what standard input has to `pending`; false at end of input.
bool ReadInput(std::string& pending) {
    char chunk[256];
    const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) return false;
    pending.append(chunk, static_cast<std::size_t>(n));
    return true;
}

void RunCommands(std::string& pending, VirtualBench& bench) {
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
        std::string text = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.empty()) continue;
        try {
            bench.setComponent(kalvex::ParseComponent(text));
            std::printf("ok %s\n", text.c_str());
        } catch (const std::exception& e) {
            std::printf("error %s\n", e.what());
        }
        std::fflush(stdout);
    }
}

int Usage() {
    std::fprintf(stderr, "usage: kalvex-jack-probe COMPONENT [--bench TEXT]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string componentText;
    std::string benchText;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--bench" && i + 1 < argc) {
            benchText = argv[++i];
        } else if (componentText.empty() && arg.rfind("--", 0) != 0) {
            componentText = arg;
        } else {
            return Usage();
        }
    }
    if (componentText.empty()) return Usage();

    std::unique_ptr<VirtualBench> bench;
    try {
        bench = std::make_unique<VirtualBench>(kalvex::ParseBench(benchText),
                                               kalvex::ParseComponent(componentText));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kalvex-jack-probe: %s\n", e.what());
        return 2;
    }

    jack_status_t status;
    jack_client_t* client = jack_client_open("probe", JackNoStartServer, &status);
    if (client == nullptr) {
        std::fprintf(stderr, "kalvex-jack-probe: no JACK server (status 0x%x)\n", status);
        return 1;
    }
    Probe probe(*bench);
    probe.fromOut =
        jack_port_register(client, "from_out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    probe.toLeft =
        jack_port_register(client, "to_left", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    probe.toRight =
        jack_port_register(client, "to_right", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    if (probe.fromOut == nullptr || probe.toLeft == nullptr || probe.toRight == nullptr ||
        jack_set_process_callback(client, Process, &probe) != 0 || jack_activate(client) != 0) {
        std::fprintf(stderr, "kalvex-jack-probe: cannot set up the JACK client\n");
        jack_client_close(client);
        return 1;
    }
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    bool ready = false;
    bool input = true;
    std::string pending;
    while (!quit.load()) {
        // The wait doubles as the period of looking after the links.
        pollfd fd{STDIN_FILENO, POLLIN, 0};
        const int events = input ? poll(&fd, 1, 20) : (usleep(20000), 0);
        if (events > 0) {
            input = ReadInput(pending);
            RunCommands(pending, *bench);
        }
        if (kalvex::test::KeepLinks(client, "probe") && !ready) {
            ready = true;
            std::printf("ready\n");
            std::fflush(stdout);
        }
    }
    jack_deactivate(client);
    jack_client_close(client);
    return 0;
}
