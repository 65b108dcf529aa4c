// kalvex-jack-sweep-probe: the sweep's probe circuit as a JACK client, in the time domain. It
// takes what kalvex plays on kalvex:out_0, filters it through the sweep bench's circuit at the
// server's rate (probe/sweep_probe_filter.h) and feeds the result to kalvex:in_0 (left) and
// kalvex:in_1 (right), 5 blocks of 4096 frames later.
//
//   kalvex-jack-sweep-probe NETWORK [--bench TEXT]
//
// Standard input and output speak the probes' protocol (SweepProbeFilter::serve); "ready"
// when the links are first made.

#include <jack/jack.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "jack_links.h"
#include "probe/sweep_probe_filter.h"

namespace {

using kalvex::test::SweepProbeFilter;

constexpr std::size_t kBlock = 4096;  // frames filtered at a time
constexpr int64_t kDelay = 5 * kBlock;

struct Shared {
    jack_port_t* fromOut = nullptr;
    jack_port_t* toLeft = nullptr;
    jack_port_t* toRight = nullptr;
    std::unique_ptr<SweepProbeFilter> filter;
};

int OnXrun(void* arg) {
    static_cast<Shared*>(arg)->filter->lostAudio();
    return 0;
}

int Process(jack_nframes_t frames, void* arg) {
    auto* s = static_cast<Shared*>(arg);
    auto* in = static_cast<const float*>(jack_port_get_buffer(s->fromOut, frames));
    auto* left = static_cast<float*>(jack_port_get_buffer(s->toLeft, frames));
    auto* right = static_cast<float*>(jack_port_get_buffer(s->toRight, frames));
    s->filter->process(
        frames, [in](std::size_t i) { return in[i] * 32768.0f; },
        [left, right](std::size_t i, float l, float r) {
            left[i] = l / 32768.0f;
            right[i] = r / 32768.0f;
        });
    return 0;
}

int Usage() {
    std::fprintf(stderr, "usage: kalvex-jack-sweep-probe NETWORK [--bench TEXT]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string networkText, benchText;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--bench" && i + 1 < argc) {
            benchText = argv[++i];
        } else if (networkText.empty() && arg.rfind("--", 0) != 0) {
            networkText = arg;
        } else {
            return Usage();
        }
    }
    if (networkText.empty()) return Usage();

    jack_status_t status;
    jack_client_t* client = jack_client_open("sweepprobe", JackNoStartServer, &status);
    if (client == nullptr) {
        std::fprintf(stderr, "kalvex-jack-sweep-probe: no JACK server (status 0x%x)\n", status);
        return 1;
    }
    Shared shared;
    try {
        shared.filter = std::make_unique<SweepProbeFilter>(
            benchText, networkText, static_cast<int>(jack_get_sample_rate(client)), kBlock, kDelay);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kalvex-jack-sweep-probe: %s\n", e.what());
        jack_client_close(client);
        return 2;
    }
    shared.fromOut =
        jack_port_register(client, "from_out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    shared.toLeft =
        jack_port_register(client, "to_left", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    shared.toRight =
        jack_port_register(client, "to_right", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    if (shared.fromOut == nullptr || shared.toLeft == nullptr || shared.toRight == nullptr ||
        jack_set_process_callback(client, Process, &shared) != 0 ||
        jack_set_xrun_callback(client, OnXrun, &shared) != 0 || jack_activate(client) != 0) {
        std::fprintf(stderr, "kalvex-jack-sweep-probe: cannot set up the JACK client\n");
        jack_client_close(client);
        return 1;
    }
    shared.filter->serve([client] { return kalvex::test::KeepLinks(client, "sweepprobe"); });
    jack_deactivate(client);
    jack_client_close(client);
    return 0;
}
