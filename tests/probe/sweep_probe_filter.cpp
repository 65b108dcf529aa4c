/*
 * A worker thread filters each block of the input ring into the left and right rings with the
 * latest network's transfers. New transfers pass to it through next_ under mutex_. move() builds
 * transfers on the main thread and waits until the worker has taken them up. serve() reads lines
 * from standard input, then calls move() or reads the gap count. It writes one answer line per
 * request.
 */
#include "probe/sweep_probe_filter.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <exception>
#include <random>

#include "sweep/fft.h"
#include "sweep/network.h"

namespace kalvex::test {

namespace {

using Cx = std::complex<double>;

std::atomic<bool> quit{false};  // set by the signal handler, read by the main thread

void OnSignal(int) { quit.store(true); }

}  // namespace

// heard_ starts at -delay-block, so passing(f) reduces to f < 0. That is false for every frame, so
// no gap counts until a non-silent sample arrives.
SweepProbeFilter::SweepProbeFilter(const std::string& benchText, const std::string& network,
                                   int rate, std::size_t block, int64_t delay)
    : block_(block),
      delay_(delay),
      rate_(rate),
      params_(sweep::ParseTimeBench(benchText)),
      noiseRms_(32768.0 * std::pow(10.0, params_.probe.noise / 20.0)),
      heard_(-delay - static_cast<int64_t>(block)) {  // nothing heard yet
    sweep::BenchTransfers transfers =
        sweep::TransfersOf(params_, sweep::Network::Parse(network), rate_, kSize);
    {
        std::lock_guard lock(mutex_);
        // The first network is left pending, so the worker's first turn takes it up before it
        // filters anything.
        next_ = std::move(transfers);
        pending_ = true;
    }
    worker_ = std::thread([this] { work(params_.probe.seed); });
}

SweepProbeFilter::~SweepProbeFilter() {
    // The worker checks stop_ once per turn, so join waits at most one block or one 2 ms sleep.
    stop_.store(true);
    worker_.join();
}

// Filters each whole block the callback has written, with the latest network.
void SweepProbeFilter::work(uint64_t seed) {
    std::vector<Cx> x(kSize), y(kSize);
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> gauss;
    sweep::BenchTransfers transfers;
    const auto block = static_cast<int64_t>(block_);
    int64_t done = 0;
    while (!stop_.load()) {
        {
            std::lock_guard lock(mutex_);
            // A new network takes effect only between blocks. Counting used_ after the swap lets
            // move() return only once the worker holds it.
            if (pending_) {
                transfers = std::move(next_);
                pending_ = false;
                used_.fetch_add(1);
            }
        }
        // The acquire pairs with take()'s release, so all of in_ up to written_ is visible.
        if (written_.load(std::memory_order_acquire) < done + block) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        // The last kSize frames up to the block's end; the first kSize - block outputs wrap.
        const int64_t first = done + block - static_cast<int64_t>(kSize);
        for (std::size_t i = 0; i < kSize; ++i) {
            const int64_t n = first + static_cast<int64_t>(i);
            x[i] = n >= 0 && n > done + block - static_cast<int64_t>(kRing)
                       ? Cx(in_[static_cast<std::size_t>(n) % kRing])
                       : Cx();
        }
        // Transform, multiply by the transfer, and transform back; only the last `block` outputs
        // of y are kept.
        sweep::Fft(x, false);
        sweep::ApplyTransfers(transfers, x, y);
        sweep::Fft(y, true);
        for (std::size_t i = 0; i < block_; ++i) {
            const std::size_t at = (static_cast<std::size_t>(done) + i) % kRing;
            const Cx v = y[kSize - block_ + i];
            // The real part goes to the left (probe) channel and the imaginary part to the right
            // (reference). Each channel gets its own Gaussian noise.
            left_[at] = static_cast<float>(v.real() + noiseRms_ * gauss(rng));
            right_[at] = static_cast<float>(v.imag() + noiseRms_ * gauss(rng));
        }
        done += block;
        // The release lets give() read left_ and right_ up to done.
        filtered_.store(done, std::memory_order_release);
    }
}

void SweepProbeFilter::move(const std::string& network) {
    // A parse or transfer error throws here, before the lock, so the current network stays in use
    // and serve() answers "error".
    sweep::BenchTransfers t =
        sweep::TransfersOf(params_, sweep::Network::Parse(network), rate_, kSize);
    // used_ is read before publishing. Read after, the worker's increment could already have
    // happened, and the wait would never end.
    const int before = used_.load();
    {
        std::lock_guard lock(mutex_);
        next_ = std::move(t);
        pending_ = true;
    }
    while (used_.load() == before && !quit.load()) usleep(1000);
}

void SweepProbeFilter::serve(const std::function<bool()>& poll) {
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    bool ready = false, input = true;
    std::string pending;
    while (!quit.load()) {
        pollfd fd{STDIN_FILENO, POLLIN, 0};
        // After end of input or a read error, input stays false and the loop sleeps 20 ms instead
        // of polling standard input again.
        const int events = input ? ::poll(&fd, 1, 20) : (usleep(20000), 0);
        if (events > 0) {
            char chunk[256];
            const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
            input = n > 0;
            if (input) pending.append(chunk, static_cast<std::size_t>(n));
        }
        if (poll() && !ready) {
            ready = true;
            std::printf("ready\n");
            std::fflush(stdout);
        }
        std::size_t end;
        // Only complete lines are handled; a partial line waits in pending for the next read.
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string text = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (text.empty()) continue;
            if (text == "gaps") {
                std::printf("gaps %llu\n", static_cast<unsigned long long>(gaps_.load()));
            } else {
                try {
                    // move() blocks until the worker filters with the network, so "ok" follows
                    // only then.
                    move(text);
                    std::printf("ok %s\n", text.c_str());
                } catch (const std::exception& e) {
                    std::printf("error %s\n", e.what());
                }
            }
            std::fflush(stdout);
        }
    }
}

}  // namespace kalvex::test
