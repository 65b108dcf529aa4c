#pragma once
// The sweep's probe circuit in the time domain for a probe client of a sound server (JACK's
// or PulseAudio's): what kalvex plays goes through the sweep bench's circuit (any network,
// the card's AC coupling and anti-alias filters) at the server's rate and comes back as the
// recording of the left input (probe voltage) and the right input (reference voltage), with
// the bench's noise.
//
// The filter is an overlap-save convolution with the circuit's exact transfer on a grid of
// kSize bins, `block` frames at a time, on a worker thread: the server's callback only copies
// samples through two rings (process), and the output lags the input by a fixed `delay`
// frames, so the latency stays the same for as long as the stream runs (the sweep finds it
// from its chirp). Serve() speaks the probes' protocol on standard input and output: one
// network per line moves the probes, answered with "ok TEXT" once the worker filters with it,
// or "error MESSAGE"; the line "gaps" is answered with "gaps N": the server's lost audio so
// far plus the callbacks that found the worker late, both only while a signal passes through
// the probe (not while a client starts on silence), so that a test can tell a sweep the audio
// broke under from a wrong one. "ready" once the client is in place. SIGINT or SIGTERM ends it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sweep/time_bench.h"

namespace kalvex::test {

class SweepProbeFilter {
public:
    // The transform: the circuit's response dies well within. Both rings are indexed by
    // absolute frame mod kRing.
    static constexpr std::size_t kSize = 32768;
    static constexpr std::size_t kRing = 2 * kSize;

    // The circuit of `benchText` (ParseTimeBench) with `network` between the probes at `rate`;
    // `delay` must leave the worker time for a block and the callback's frames. Throws
    // std::invalid_argument or ArithmeticError with a message for the user. Main thread.
    SweepProbeFilter(const std::string& benchText, const std::string& network, int rate,
                     std::size_t block, int64_t delay);
    ~SweepProbeFilter();
    SweepProbeFilter(const SweepProbeFilter&) = delete;
    SweepProbeFilter& operator=(const SweepProbeFilter&) = delete;

    // The server's full-duplex callback: takes `frames` samples in(i) (16-bit units, full
    // scale 32768) and gives out(i, left, right) the probe's recording `delay` frames earlier,
    // zeros before the worker had them. No allocation, no lock.
    template <typename In, typename Out>
    void process(std::size_t frames, In in, Out out) {
        give(frames, out);
        take(frames, in);
    }

    // The same in two streams: the input's callback takes, the output's gives; the output
    // frame that follows anchor() plays the input frame taken last, `delay` frames later, and
    // so on (the two streams run on one clock, so the delay stays until audio is lost). Each
    // only on its stream's audio thread; no allocation, no lock.
    template <typename In>
    void take(std::size_t frames, In in) {
        const int64_t at = written_.load(std::memory_order_relaxed);  // only we write it
        for (std::size_t i = 0; i < frames; ++i) {
            const int64_t n = at + static_cast<int64_t>(i);
            const float x = in(i);
            in_[static_cast<std::size_t>(n) % kRing] = x;
            if (x != 0.0f) heard_.store(n + 1, std::memory_order_relaxed);
        }
        written_.store(at + static_cast<int64_t>(frames), std::memory_order_release);
    }
    void anchor() { offset_ = written_.load(std::memory_order_relaxed) - played_; }
    template <typename Out>
    void give(std::size_t frames, Out out) {
        // Lost audio in two streams moves one against the other: anchored again once the
        // probe is quiet, the delay is the same for the next signal.
        if (lost_.load(std::memory_order_relaxed) && !passing(played_ + offset_)) {
            lost_.store(false, std::memory_order_relaxed);
            anchor();
        }
        const int64_t at = played_ + offset_;  // the input frame that goes with the first
        const int64_t ready = filtered_.load(std::memory_order_acquire);
        if (at + static_cast<int64_t>(frames) > delay_ + ready && passing(at))
            gaps_.fetch_add(1, std::memory_order_relaxed);
        for (std::size_t i = 0; i < frames; ++i) {
            const int64_t source = at + static_cast<int64_t>(i) - delay_;  // a fixed delay
            if (source >= 0 && source < ready) {
                out(i, left_[static_cast<std::size_t>(source) % kRing],
                    right_[static_cast<std::size_t>(source) % kRing]);
            } else {
                out(i, 0.0f, 0.0f);
            }
        }
        played_ += static_cast<int64_t>(frames);
    }

    // The server lost audio (an xrun): counted while a signal passes. Any thread.
    void lostAudio() {
        if (passing(written_.load(std::memory_order_relaxed)))
            gaps_.fetch_add(1, std::memory_order_relaxed);
        lost_.store(true, std::memory_order_relaxed);
    }

    // Answers the protocol's lines until SIGINT or SIGTERM; `poll`, called every 20 ms on
    // this thread (to keep the client's links, say), is true when the client is in place: the
    // first time, "ready". Main thread.
    void serve(const std::function<bool()>& poll);

private:
    // Whether what the probe plays may still carry a signal taken in.
    bool passing(int64_t frame) const {
        return frame <
               heard_.load(std::memory_order_relaxed) + delay_ + static_cast<int64_t>(block_);
    }
    void work(uint64_t seed);
    void move(const std::string& network);

    const std::size_t block_;
    const int64_t delay_;
    const int rate_;
    sweep::TimeBenchParams params_;
    double noiseRms_;

    std::vector<float> in_ = std::vector<float>(kRing);
    std::vector<float> left_ = std::vector<float>(kRing);
    std::vector<float> right_ = std::vector<float>(kRing);
    // Frames written into in_ (by the callback) and filtered into left_/right_ (by the
    // worker): release by the writer, acquire by the reader, so the samples are there.
    std::atomic<int64_t> written_{0};
    std::atomic<int64_t> filtered_{0};
    // Main thread -> worker: the next transfers, under mutex_; used_ counts the networks the
    // worker has taken up.
    std::mutex mutex_;
    sweep::BenchTransfers next_;
    bool pending_ = false;
    std::atomic<int> used_{0};
    // Lost audio and callbacks that played zeros for want of filtered frames, while a signal
    // passes; added to by the server's threads, read by the main thread. heard_ is the frame
    // after the last one not silent, written by the callback. Relaxed: counts and a mark with
    // no data behind them.
    std::atomic<uint64_t> gaps_{0};
    std::atomic<int64_t> heard_;
    std::atomic<bool> lost_{false};  // lostAudio -> output thread, relaxed: a mark
    // The output's frames so far and their offset to the input's: the output thread's own.
    int64_t played_ = 0;
    int64_t offset_ = 0;
    std::atomic<bool> stop_{false};  // main thread -> worker
    std::thread worker_;
};

}  // namespace kalvex::test
