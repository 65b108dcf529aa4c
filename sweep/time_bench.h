#pragma once
// The sweep's virtual bench: what a stereo sound card records while it plays a stream into the
// probe circuit, in the time domain, so that settling, transients and latency are real.
//
// The probe circuit is the meter bench's (BenchParams: rref, rout, rin, cin, stray, gains,
// delay, skew, noise), with any Network between the probes, and each input adds the card's
// own responses: AC coupling (a first-order high-pass, hp_l / hp_r Hz) and an anti-alias
// low-pass (fourth-order Butterworth at aa_l / aa_r times the rate), slightly different per
// channel.
//
// Method: the circuit's exact transfer to each input is evaluated at every bin of one FFT
// long enough for the whole stream plus a second of silence, and the stream is filtered by
// that transfer in one FFT convolution. The impulse responses so made are the circuit's
// (band-limited to the rate), with their transients; they decay long before the FFT's length,
// so the circular wrap is far below the 16-bit noise, and between bins the transfer is the
// circuit's to the same degree. Then noise, rounding to 16 bits and clipping.

#include <complex>
#include <cstdint>
#include <string_view>
#include <vector>

#include "audio/virtual_bench.h"
#include "sweep/network.h"
#include "sweep/plan.h"

namespace kalvex::sweep {

struct TimeBenchParams {
    BenchParams probe;
    double hpLeft = 3.0;  // Hz
    double hpRight = 3.3;
    double aaLeft = 0.45;  // of the rate
    double aaRight = 0.445;
};

// The meter bench's keys (ParseBench) plus hp_l, hp_r (0 to 20 Hz; 0: none) and aa_l, aa_r
// (0.3 to 0.5 of the rate; 0: none). Throws std::invalid_argument. Any thread.
TimeBenchParams ParseTimeBench(std::string_view text);

// The circuit's exact transfer from the output to each input at bins 0 to size / 2 of a
// transform of `size` (a power of two) at `rate`. Throws ArithmeticError. Any thread.
struct BenchTransfers {
    std::vector<std::complex<double>> left, right;
};
BenchTransfers TransfersOf(const TimeBenchParams& params, const Network& network, int rate,
                           std::size_t size);

// y = the transform of both inputs' recording, left in the real part and right in the
// imaginary, for x, the transform of the played (real) signal; x, y and the transfers' size
// agree. Pure: any thread, no allocation.
void ApplyTransfers(const BenchTransfers& transfers, const std::vector<std::complex<double>>& x,
                    std::vector<std::complex<double>>& y);

// The recording, interleaved stereo (left = node A, right = node B), of `played` (mono, one
// sample a frame) at `rate`, as long as `played`; play silence at the end for the circuit's
// and the latency's tail. Throws ArithmeticError when the circuit cannot be solved. Any thread.
std::vector<int16_t> RecordThroughBench(const TimeBenchParams& params, const Network& network,
                                        const std::vector<int16_t>& played, int rate);

// The recording of a sweep's whole stimulus with `network` between the probes: the stream and
// silence for the longest latency searched (RecordingFrames). Throws what RecordThroughBench
// throws. Any thread.
std::vector<int16_t> RecordSweep(const TimeBenchParams& params, const Network& network,
                                 const SweepPlan& plan);

}  // namespace kalvex::sweep
