// kalvex-jack-sweep-probe: the sweep's probe circuit as a JACK client, in the time domain. It
// takes what kalvex plays on kalvex:out_0, filters it through the sweep bench's circuit (any
// network, the card's AC coupling and anti-alias filters) at the server's rate and feeds the
// result to kalvex:in_0 (left) and kalvex:in_1 (right), with the bench's noise.
//
//   kalvex-jack-sweep-probe NETWORK [--bench TEXT]
//
// The filter is an overlap-save convolution with the circuit's exact transfer on a grid of
// kSize bins, kBlock frames at a time, on a worker thread: the callback only copies samples
// through two rings, and the output lags the input by a fixed kDelay frames (the sweep finds
// its latency from its chirp). One network per line on standard input moves the probes;
// each line is answered with "ok TEXT" once the worker filters with it, or "error MESSAGE".
// The line "gaps" is answered with "gaps N": the server's xruns so far plus the callbacks
// that found the worker late, both only while a signal passes through the probe (not while
// a client starts on silence), so that a test can tell a sweep the audio broke under from a
// wrong one. "ready" when the links are first made. SIGINT or SIGTERM ends the probe.

#include <jack/jack.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <exception>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/sample_convert.h"
#include "jack_links.h"
#include "sweep/fft.h"
#include "sweep/time_bench.h"

namespace {

using Cx = std::complex<double>;
using kalvex::sweep::BenchTransfers;

constexpr std::size_t kSize = 32768;  // transform: the circuit's response dies well within
constexpr std::size_t kBlock = 4096;  // frames filtered at a time
constexpr int64_t kDelay = 5 * kBlock;
constexpr std::size_t kRing = 16 * kBlock;  // both rings, indexed by absolute frame mod kRing

std::atomic<bool> quit{false};

void OnSignal(int) { quit.store(true); }

struct Shared {
    jack_port_t* fromOut = nullptr;
    jack_port_t* toLeft = nullptr;
    jack_port_t* toRight = nullptr;
    std::vector<float> in = std::vector<float>(kRing);
    std::vector<float> left = std::vector<float>(kRing);
    std::vector<float> right = std::vector<float>(kRing);
    // Frames written into `in` (by the callback) and filtered into left/right (by the
    // worker): release by the writer, acquire by the reader, so the samples below are there.
    std::atomic<int64_t> written{0};
    std::atomic<int64_t> filtered{0};
    // Main thread -> worker: the next transfers, under `mutex`; `used` counts the networks the
    // worker has taken up.
    std::mutex mutex;
    BenchTransfers next;
    bool pending = false;
    std::atomic<int> used{0};
    double noiseRms = 0.0;
    // Server xruns and callbacks that played zeros for want of filtered frames, while a
    // signal passes; added to by JACK's threads, read by the main thread. `heard` is the frame
    // after the last one not silent, written by the callback. Relaxed: counts and a mark
    // with no data behind them.
    std::atomic<uint64_t> gaps{0};
    std::atomic<int64_t> heard{-kDelay - static_cast<int64_t>(kBlock)};  // nothing heard yet

    // Whether what the probe plays may still carry a signal taken in.
    bool passing(int64_t frame) const {
        return frame <
               heard.load(std::memory_order_relaxed) + kDelay + static_cast<int64_t>(kBlock);
    }
};

int OnXrun(void* arg) {
    auto* s = static_cast<Shared*>(arg);
    if (s->passing(s->written.load(std::memory_order_relaxed)))
        s->gaps.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int Process(jack_nframes_t frames, void* arg) {
    auto* s = static_cast<Shared*>(arg);
    auto* in = static_cast<const float*>(jack_port_get_buffer(s->fromOut, frames));
    auto* left = static_cast<float*>(jack_port_get_buffer(s->toLeft, frames));
    auto* right = static_cast<float*>(jack_port_get_buffer(s->toRight, frames));
    const int64_t at = s->written.load(std::memory_order_relaxed);  // only we write it
    const int64_t ready = s->filtered.load(std::memory_order_acquire);
    if (at + frames > kDelay + ready && s->passing(at))
        s->gaps.fetch_add(1, std::memory_order_relaxed);
    for (jack_nframes_t i = 0; i < frames; ++i) {
        const int64_t n = at + i;
        s->in[static_cast<std::size_t>(n) % kRing] = in[i];
        if (in[i] != 0.0f) s->heard.store(n + 1, std::memory_order_relaxed);
        const int64_t source = n - kDelay;  // the output lags by a fixed delay
        const bool have = source >= 0 && source < ready;
        left[i] = have ? s->left[static_cast<std::size_t>(source) % kRing] : 0.0f;
        right[i] = have ? s->right[static_cast<std::size_t>(source) % kRing] : 0.0f;
    }
    s->written.store(at + frames, std::memory_order_release);
    return 0;
}

// Filters each whole block the callback has written, with the latest network.
void Worker(Shared* s, BenchTransfers transfers, uint64_t seed) {
    std::vector<Cx> x(kSize), y(kSize);
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> gauss;
    int64_t done = 0;
    while (!quit.load()) {
        {
            std::lock_guard lock(s->mutex);
            if (s->pending) {
                transfers = std::move(s->next);
                s->pending = false;
                s->used.fetch_add(1);
            }
        }
        if (s->written.load(std::memory_order_acquire) < done + static_cast<int64_t>(kBlock)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        // The last kSize frames up to the block's end; the first kSize - kBlock outputs wrap.
        const int64_t first = done + static_cast<int64_t>(kBlock) - static_cast<int64_t>(kSize);
        for (std::size_t i = 0; i < kSize; ++i) {
            const int64_t n = first + static_cast<int64_t>(i);
            x[i] =
                n >= 0 && n > done + static_cast<int64_t>(kBlock) - static_cast<int64_t>(kRing)
                    ? Cx(static_cast<double>(s->in[static_cast<std::size_t>(n) % kRing]) * 32768.0)
                    : Cx();
        }
        kalvex::sweep::Fft(x, false);
        kalvex::sweep::ApplyTransfers(transfers, x, y);
        kalvex::sweep::Fft(y, true);
        for (std::size_t i = 0; i < kBlock; ++i) {
            const std::size_t at = static_cast<std::size_t>(done) % kRing + i;
            const Cx v = y[kSize - kBlock + i];
            s->left[at % kRing] =
                static_cast<float>((v.real() + s->noiseRms * gauss(rng)) / 32768.0);
            s->right[at % kRing] =
                static_cast<float>((v.imag() + s->noiseRms * gauss(rng)) / 32768.0);
        }
        done += static_cast<int64_t>(kBlock);
        s->filtered.store(done, std::memory_order_release);
    }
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
    const int rate = static_cast<int>(jack_get_sample_rate(client));
    kalvex::sweep::TimeBenchParams params;
    BenchTransfers transfers;
    try {
        params = kalvex::sweep::ParseTimeBench(benchText);
        transfers = kalvex::sweep::TransfersOf(params, kalvex::sweep::Network::Parse(networkText),
                                               rate, kSize);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kalvex-jack-sweep-probe: %s\n", e.what());
        jack_client_close(client);
        return 2;
    }
    Shared shared;
    shared.noiseRms = 32768.0 * std::pow(10.0, params.probe.noise / 20.0);
    shared.fromOut =
        jack_port_register(client, "from_out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    shared.toLeft =
        jack_port_register(client, "to_left", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    shared.toRight =
        jack_port_register(client, "to_right", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    std::thread worker(Worker, &shared, std::move(transfers), params.probe.seed);
    if (shared.fromOut == nullptr || shared.toLeft == nullptr || shared.toRight == nullptr ||
        jack_set_process_callback(client, Process, &shared) != 0 ||
        jack_set_xrun_callback(client, OnXrun, &shared) != 0 || jack_activate(client) != 0) {
        std::fprintf(stderr, "kalvex-jack-sweep-probe: cannot set up the JACK client\n");
        quit.store(true);
        worker.join();
        jack_client_close(client);
        return 1;
    }
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    bool ready = false, input = true;
    std::string pending;
    while (!quit.load()) {
        pollfd fd{STDIN_FILENO, POLLIN, 0};
        const int events = input ? poll(&fd, 1, 20) : (usleep(20000), 0);
        if (events > 0) {
            char chunk[256];
            const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
            input = n > 0;
            if (input) pending.append(chunk, static_cast<std::size_t>(n));
        }
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string text = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (text.empty()) continue;
            if (text == "gaps") {
                std::printf("gaps %llu\n", static_cast<unsigned long long>(shared.gaps.load()));
                std::fflush(stdout);
                continue;
            }
            try {
                BenchTransfers t = kalvex::sweep::TransfersOf(
                    params, kalvex::sweep::Network::Parse(text), rate, kSize);
                const int before = shared.used.load();
                {
                    std::lock_guard lock(shared.mutex);
                    shared.next = std::move(t);
                    shared.pending = true;
                }
                while (shared.used.load() == before && !quit.load()) usleep(1000);
                std::printf("ok %s\n", text.c_str());
            } catch (const std::exception& e) {
                std::printf("error %s\n", e.what());
            }
            std::fflush(stdout);
        }
        if (kalvex::test::KeepLinks(client, "sweepprobe") && !ready) {
            ready = true;
            std::printf("ready\n");
            std::fflush(stdout);
        }
    }
    jack_deactivate(client);
    jack_client_close(client);
    worker.join();
    return 0;
}
