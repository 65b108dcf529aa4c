/*
 * Simulates what a stereo card records while it plays a stream into the probe circuit. For each
 * FFT bin, TransfersOf solves the probe nodes for the network's admittance and multiplies in each
 * channel's gain, first-order high-pass, Butterworth low-pass and delay; ApplyTransfers then
 * filters one spectrum through both channels at once. RecordThroughBench runs forward FFT,
 * transfer and inverse FFT, keeps as many frames as were played, and adds seeded Gaussian noise
 * before rounding to 16 bits. ParseTimeBench takes its own four keys out of a key=value list and
 * hands the rest to ParseBench; RecordSweep pads a plan's stimulus to RecordingFrames and records
 * it.
 */
#include "sweep/time_bench.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "core/complex.h"
#include "sweep/fft.h"
#include "sweep/run.h"

namespace kalvex::sweep {

namespace {

using Cx = std::complex<double>;

// The low-pass has four poles.
constexpr int kLowPassOrder = 4;

// First-order high-pass at `corner` Hz; none at 0.
Cx highPass(double w, double corner) {
    // H = s / (s + 2 pi corner): its magnitude is 1/sqrt(2) at w = 2 pi corner and tends to 1 well
    // above it.
    if (corner == 0.0) return 1.0;
    const Cx s{0.0, w};
    return s / (s + 2.0 * std::numbers::pi * corner);
}

// Butterworth low-pass of kLowPassOrder at `corner` Hz; none at 0.
Cx lowPass(double w, double corner) {
    if (corner == 0.0) return 1.0;
    // s is normalised to the corner's angular frequency, so the poles lie on the unit circle.
    const Cx s{0.0, w / (2.0 * std::numbers::pi * corner)};
    Cx h = 1.0;
    for (int k = 1; k <= kLowPassOrder; ++k) {
        // Pole k at angle pi (2k + 3) / 8: 5pi/8, 7pi/8, 9pi/8 and 11pi/8, all in the left
        // half-plane in conjugate pairs, so h is exactly 1 at w = 0.
        const double angle =
            std::numbers::pi * (2.0 * k + kLowPassOrder - 1) / (2.0 * kLowPassOrder);
        h /= s - std::polar(1.0, angle);
    }
    return h;
}

Cx toStd(const Complex& c) { return {c.re, c.im}; }

}  // namespace

void ApplyTransfers(const BenchTransfers& t, const std::vector<std::complex<double>>& x,
                    std::vector<std::complex<double>>& y) {
    // Both channels in one inverse transform: left in the real part, right in the imaginary,
    // each from a transfer with the conjugate symmetry of a real filter.
    const std::size_t size = x.size();
    // Bins 0 to half inclusive carry the transfers; the mirror bins above half are filled from
    // them.
    const std::size_t half = size / 2;
    const Cx j{0.0, 1.0};
    for (std::size_t k = 0; k <= half; ++k) {
        // For a real input, x[size - k] is conj(x[k]); each product is then the spectrum of a real
        // signal, so after the inverse transform left lands in the real part and right, times j,
        // in the imaginary part.
        y[k] = x[k] * t.left[k] + j * x[k] * t.right[k];
        // Bin 0 and bin half have no separate mirror bin in an even-sized transform.
        if (k != 0 && k != half) {
            y[size - k] =
                x[size - k] * std::conj(t.left[k]) + j * x[size - k] * std::conj(t.right[k]);
        }
    }
}

TimeBenchParams ParseTimeBench(std::string_view text) {
    TimeBenchParams p;
    std::string rest;
    std::size_t start = 0;
    // `<=` also handles the part after the last comma (or the whole text when there is none);
    // start then moves past the end.
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        const std::string_view part = text.substr(start, comma - start);
        const std::size_t eq = part.find('=');
        // Without '=' the key is empty, matches none of the four, and the part is passed on as it
        // stands.
        std::string key(part.substr(0, eq == std::string_view::npos ? 0 : eq));
        // An all-blank key is cleared whole here, and the next erase then starts at 0, so it stays
        // empty.
        key.erase(0, key.find_first_not_of(" \t"));
        key.erase(key.find_last_not_of(" \t") + 1);
        // Keys match in any case, e.g. HP_L.
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        double* field = key == "hp_l"   ? &p.hpLeft
                        : key == "hp_r" ? &p.hpRight
                        : key == "aa_l" ? &p.aaLeft
                        : key == "aa_r" ? &p.aaRight
                                        : nullptr;
        if (field) {
            // eq is known here: only a part with '=' can yield one of the four keys.
            std::string_view value = part.substr(eq + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.remove_suffix(1);
            *field = ParseQuantity(value, part, "Bench");
            const bool hp = key[0] == 'h';
            // Written as negated ranges so that NaN fails too: hp 0 to 20 Hz, aa 0 or 0.3 to 0.5.
            if (hp ? !(*field >= 0.0 && *field <= 20.0)
                   : !(*field == 0.0 || (*field >= 0.3 && *field <= 0.5))) {
                throw std::invalid_argument(
                    "Bench: " + key +
                    (hp ? " must be between 0 and 20 Hz" : " must be 0 or between 0.3 and 0.5"));
            }
        } else if (!part.empty() || comma != text.size()) {
            rest += (rest.empty() ? "" : ",") + std::string(part);
        }
        start = comma + 1;
    }
    p.probe = ParseBench(rest);
    return p;
}

BenchTransfers TransfersOf(const TimeBenchParams& params, const Network& network, int rate,
                           std::size_t size) {
    const BenchParams& b = params.probe;
    BenchTransfers t;
    const std::size_t half = size / 2;
    t.left.resize(half + 1);
    t.right.resize(half + 1);
    for (std::size_t k = 0; k <= half; ++k) {
        // Bin k's angular frequency: with rate 48000 and size 65536, bin 1 is about 0.73 Hz and
        // bin half is the Nyquist, 24000 Hz.
        const double w = 2.0 * std::numbers::pi * static_cast<double>(k) * rate / size;
        // Zero admittance for an open network; left empty when z is exactly zero, where 1/z has no
        // value.
        std::optional<Complex> yComp;
        const Impedance z = network.at(w);
        if (z.open) {
            yComp = Complex{};
        } else if (z.z != Cx{}) {
            const Cx adm = 1.0 / z.z;
            yComp = Complex{adm.real(), adm.imag()};
        }
        Complex va, vb;
        SolveProbeNodes(b, yComp, w, va, vb);
        // The delay term's phase is -w * delay / rate, so delay and skew are counted in frames;
        // the right channel's delay adds the skew.
        Cx hl = b.gain_l * toStd(va) * highPass(w, params.hpLeft) *
                lowPass(w, params.aaLeft * rate) * std::polar(1.0, -w * b.delay / rate);
        Cx hr = b.gain_r * toStd(vb) * highPass(w, params.hpRight) *
                lowPass(w, params.aaRight * rate) * std::polar(1.0, -w * (b.delay + b.skew) / rate);
        if (k == 0 || k == half) {  // real filters have real DC and Nyquist bins
            hl = hl.real();
            hr = hr.real();
        }
        t.left[k] = hl;
        t.right[k] = hr;
    }
    return t;
}

std::vector<int16_t> RecordThroughBench(const TimeBenchParams& params, const Network& network,
                                        const std::vector<int16_t>& played, int rate) {
    const BenchParams& b = params.probe;
    // The stream, then silence for the longest impulse response to die away before it wraps.
    const std::size_t size = PowerOfTwoAtLeast(played.size() + static_cast<std::size_t>(rate) +
                                               static_cast<std::size_t>(b.delay + b.skew) + 64);
    std::vector<Cx> x(size);
    // The rest of x stays zero: the silence the impulse responses decay into.
    for (std::size_t i = 0; i < played.size(); ++i) x[i] = played[i];
    Fft(x, false);
    std::vector<Cx> y(size);
    ApplyTransfers(TransfersOf(params, network, rate, size), x, y);
    Fft(y, true);

    // Seeded, so the same params, network and stream give the same recording.
    std::mt19937_64 rng(b.seed);
    // Noise in dB of full scale: -90 gives 32768 x 10^-4.5, about 1.04 LSB RMS.
    const double noiseRms = 32768.0 * std::pow(10.0, b.noise / 20.0);
    // Only the first played.size() frames of the transform are kept; the padding's tail is
    // dropped.
    std::vector<int16_t> recorded(2 * played.size());
    auto toSample = [](double v) {
        return static_cast<int16_t>(std::clamp(std::round(v), -32768.0, 32767.0));
    };
    for (std::size_t i = 0; i < played.size(); ++i) {
        const auto [nl, nr] = GaussianPair(rng);
        recorded[2 * i] = toSample(std::clamp(y[i].real() + noiseRms * nl, -1e9, 1e9));
        recorded[2 * i + 1] = toSample(std::clamp(y[i].imag() + noiseRms * nr, -1e9, 1e9));
    }
    return recorded;
}

std::vector<int16_t> RecordSweep(const TimeBenchParams& params, const Network& network,
                                 const SweepPlan& plan) {
    // Padded with silence so the recording covers the latency search as well as the stream.
    std::vector<int16_t> played = Stimulus(plan);
    played.resize(static_cast<std::size_t>(RecordingFrames(plan)), 0);
    return RecordThroughBench(params, network, played, plan.rate);
}

}  // namespace kalvex::sweep
