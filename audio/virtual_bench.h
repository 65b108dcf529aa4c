#pragma once
// The virtual bench: what a stereo sound card records while it plays a signal into a probe
// circuit. The output (resistance `rout`) drives node A; the component, in parallel with a
// stray capacitance, joins A to node B; the reference resistor joins B to ground. The left
// input reads A, the right input reads B, each loaded by `rin` in parallel with `cin`.
//
// The model is a filter on the played stream, usable from any audio path (the in-process
// virtual sound card, a JACK client): the test signal repeats every 40 frames, so the
// circuit's steady state is exactly a 40-tap circular FIR per channel, computed from the
// circuit's complex transfer at the 40 bins k * 44100 / 40 Hz, with the gain and the
// fractional part of the delay folded in and the whole frames of delay as a plain delay line.
// For other input the filter is a periodic approximation of the circuit. Noise, rounding to
// 16 bits and clipping follow.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "core/complex.h"

namespace kalvex {

// The component between the probes, as a series R-L-C. `open` means no connection; all zero
// (r = l = 0, c = 0) is a short. c = 0 means no capacitor in the series (not an open one).
struct Component {
    bool open = false;
    double r = 0.0;  // ohm
    double l = 0.0;  // henry
    double c = 0.0;  // farad; 0 = no capacitor
};

// "short", "open", or comma-separated series parts "R=1k", "L=4.7m", "C=4.7u" with "ESR=" a
// synonym of "R=" and multipliers p n u µ m k M (or Meg) G ("C=4.7u,ESR=0.3", "L=4.7m,R=1.2");
// a multiplier may stand for the decimal point ("R=4k7"), and a unit word may follow: F, H,
// ohm or Ω ("C=4.7uF", "L=4.7mH", "R=1Meg", "ESR=0.3ohm"). `m` is milli, `M` and `Meg` mega.
// Throws std::invalid_argument naming the wrong part. Any thread.
Component ParseComponent(std::string_view text);

// Where the virtual probes go: "ref", the standard resistor of `standardOhms()` (asked only
// then, as it reads the calibration constants), or what ParseComponent takes. Throws
// std::invalid_argument as ParseComponent does, and naming CE_real when the standard resistor
// is not a positive finite resistance. Any thread.
Component ParseProbes(std::string_view text, const std::function<double()>& standardOhms);

struct BenchParams {
    double rref = 100.0;    // reference resistor, ohm (> 0)
    double rout = 2.0;      // output resistance, ohm (0 = ideal source)
    double rin = 20e3;      // input resistance of each input, ohm (> 0)
    double cin = 100e-12;   // input capacitance of each input, farad
    double stray = 20e-12;  // capacitance across the probes, farad
    double gain_l = 0.70;   // left recording per volt at node A, relative to the played sample
    double gain_r = 0.72;   // right recording per volt at node B
    double delay = 13.37;   // frames from playing to recording, both channels (>= 0)
    double skew = 0.05;     // extra frames of delay on the right channel (delay + skew >= 0)
    // Gaussian noise on each recorded sample, in dBFS: 0 dBFS is an RMS of 32768.
    // -96 is about half a step of 16 bits; -400 is silent for any purpose.
    double noise = -96.0;
    uint64_t seed = 1;  // noise generator seed; same seed, same recording
};

// "rref=100,rout=2,rin=20k,cin=100p,stray=20p,gain_l=0.70,gain_r=0.72,delay=13.37,skew=0.05,
// noise=-96,seed=1": any subset, the rest default; values take the SI suffixes of
// ParseComponent (seed: a plain unsigned integer). Throws std::invalid_argument naming an
// unknown key, a bad number or a value out of range. Any thread.
BenchParams ParseBench(std::string_view text);

// A finite number with an optional SI suffix p n u µ m k M G, e.g. "4.7u", "20k", "-96";
// `part` and `what` name it in the std::invalid_argument thrown otherwise. Any thread.
double ParseQuantity(std::string_view value, std::string_view part, std::string_view what);

// Node voltages A and B per volt of the source at angular frequency `w` (rad/s), with the
// component's admittance `yComp` between the probes (nullopt: shorted probes). Throws
// ArithmeticError when the circuit cannot be solved. Any thread.
void SolveProbeNodes(const BenchParams& params, const std::optional<Complex>& yComp, double w,
                     Complex& va, Complex& vb);

// Two standard normal numbers from two uniform draws (Box-Muller), so that a seed gives the
// same noise whatever the standard library.
std::pair<double, double> GaussianPair(std::mt19937_64& rng);

inline constexpr int kBenchTaps = 40;

// One channel's filter: recorded[n] = sum over m of taps[m] * played[n - wholeDelay - m].
struct ChannelFilter {
    std::array<double, kBenchTaps> taps{};
    int wholeDelay = 0;
};

// Any load between the probes: its admittance (engineering sign) at an angular frequency
// w (rad/s), or nullopt for shorted probes. Must be callable from any thread.
using ProbeAdmittance = std::function<std::optional<Complex>(double w)>;

// The filters of both channels for a circuit, before noise and rounding. Throws
// kalvex::ArithmeticError if the circuit cannot be solved, std::invalid_argument naming the
// gain when a channel's recording would not be finite. Any thread.
std::array<ChannelFilter, 2> BenchFilters(const BenchParams& params, const Component& component);
std::array<ChannelFilter, 2> BenchFilters(const BenchParams& params, const ProbeAdmittance& load);

class VirtualBench {
public:
    // Throws std::invalid_argument for parameters out of range (see ParseBench) and what
    // BenchFilters throws.
    VirtualBench(const BenchParams& params, const Component& component);

    // Replaces the component (throws what BenchFilters throws, keeping the old one); the audio
    // thread picks it up at the start of a later process() call, normally the next one (never in
    // the middle of one). Any thread, also while another runs process(); computes the filters here,
    // taking some microseconds.
    void setComponent(const Component& component);
    // The same for any load (a parallel network, a loudspeaker).
    void setLoad(const ProbeAdmittance& load);

    // Feeds `frames` played samples (the output channel, one sample every `playedStride`
    // int16 values: 2 takes the left channel of interleaved stereo) and writes as many
    // recorded interleaved stereo frames (left = node A, right = node B). The played stream
    // continues from the previous call; before the first frame the output was silent.
    // Allocation-free and lock-free (a try-lock at most), so it may run in a real-time
    // callback. One thread at a time.
    void process(const int16_t* played, std::size_t frames, int16_t* recordedInterleaved,
                 std::size_t playedStride = 1);

    // The recording of the test signal, played from frame 0, for `frames` frames, on a fresh
    // stream (the history of earlier calls is cleared first). Same thread rules as process().
    void recordTestSignal(int16_t* recordedInterleaved, std::size_t frames);
    // The next `frames` frames of that recording: the stream goes on, the test signal from the
    // frame after the last one fed, so a long recording can be made piece by piece.
    void continueTestSignal(int16_t* recordedInterleaved, std::size_t frames);

private:
    void takePendingFilters();

    BenchParams params_;
    double noiseRms_;

    // Audio-thread state: the filters in use, the played history and the noise generator.
    std::array<ChannelFilter, 2> active_;
    std::vector<double> history_;  // ring of played samples, power-of-two size
    std::size_t historyMask_;
    std::size_t written_ = 0;  // frames fed so far
    std::mt19937_64 rng_;

    // Hand-over from setComponent to the audio thread: the writer fills `pending_` under
    // `pendingMutex_` and raises `pendingReady_`; the audio thread only try-locks, so it never
    // waits, and keeps its active filters when the writer holds the lock.
    std::mutex pendingMutex_;
    std::array<ChannelFilter, 2> pending_;  // guarded by pendingMutex_
    // Release by the writer after filling pending_, acquire by the audio thread before it
    // takes the lock: a cheap check that spares the try-lock on nearly every call.
    std::atomic<bool> pendingReady_{false};
};

}  // namespace kalvex
