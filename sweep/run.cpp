/*
 * Turns a recording into impedance readings. FindLatency cross-correlates the left input with the
 * plan's chirp through FFTs to find where the stimulus starts. MeasurePoint then reads each
 * point's window at measureStart plus that latency, averages the chunk phasors, converts each
 * chunk to an impedance through the correction or the reference resistance, and reports the mean
 * with its chunk-to-chunk standard uncertainty. RecordingFrames leaves room after the stream for
 * the largest latency searched.
 */
#include "sweep/run.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <numbers>

#include "sweep/detection.h"
#include "sweep/fft.h"

namespace kalvex::sweep {

namespace {

constexpr double kFoundCorrelation = 0.5;

struct Derived {
    double r, x, magnitude, theta, lsCs;
};

Derived derive(const Complex& z, double frequency, bool inductive) {
    const double w = 2.0 * std::numbers::pi * frequency;
    Derived d{z.re, z.im, checked(std::hypot(z.re, z.im)),
              std::atan2(z.im, z.re) * 180.0 / std::numbers::pi, 0.0};
    // Inductive readings give Ls = X/w, the others Cs = -1/(wX).
    d.lsCs = inductive ? z.im / w : checkedDiv(-1.0, w * z.im);
    return d;
}

double spread(const std::array<double, kChunks>& v) {
    double mean = 0.0;
    for (double x : v) mean += x;
    mean /= kChunks;
    double sum = 0.0;
    for (double x : v) sum += (x - mean) * (x - mean);
    // The standard uncertainty of the mean of kChunks values.
    return std::sqrt(sum / (kChunks - 1) / kChunks);
}

}  // namespace

int64_t RecordingFrames(const SweepPlan& plan) {
    return plan.totalFrames + std::llround(kMaxLatencySeconds * plan.rate);
}

int64_t FindLatency(const SweepPlan& plan, const std::vector<int16_t>& interleaved) {
    const std::vector<double> chirp = Chirp(plan);
    const std::size_t n = chirp.size();
    const std::size_t maxLag =
        static_cast<std::size_t>(std::llround(kMaxLatencySeconds * plan.rate));
    // The recording is interleaved stereo, so it holds size/2 frames with the left channel at even
    // indices.
    const std::size_t span = std::min(maxLag + n, interleaved.size() / 2);
    // Padding to at least span + n keeps the circular correlation from wrapping for every lag
    // tested below.
    const std::size_t size = PowerOfTwoAtLeast(span + n);
    std::vector<std::complex<double>> rec(size), ref(size);
    for (std::size_t i = 0; i < span; ++i) rec[i] = interleaved[2 * i];
    for (std::size_t i = 0; i < n; ++i) ref[i] = chirp[i];
    Fft(rec, false);
    Fft(ref, false);
    for (std::size_t k = 0; k < size; ++k) rec[k] *= std::conj(ref[k]);
    Fft(rec, true);  // rec[lag] = sum over i of recorded[lag + i] chirp[i]
    double chirpEnergy = 0.0;
    for (double c : chirp) chirpEnergy += c * c;

    std::size_t best = 0;
    double bestValue = -1.0;
    // Only lags where the whole chirp fits inside the span are scored.
    for (std::size_t lag = 0; lag + n <= span; ++lag) {
        const double v = std::fabs(rec[lag].real());
        if (v > bestValue) {
            bestValue = v;
            best = lag;
        }
    }
    double energy = 0.0;
    for (std::size_t i = 0; i < n && best + i < span; ++i) {
        const double x = interleaved[2 * (best + i)];
        energy += x * x;
    }
    // Normalized so that a scaled copy of the chirp scores 1 and its negation -1, whose absolute
    // value also counts.
    const double correlation = energy > 0.0 ? bestValue / std::sqrt(energy * chirpEnergy) : 0.0;
    // Negated, so a NaN correlation fails too.
    if (!(correlation >= kFoundCorrelation)) {
        char text[96];
        std::snprintf(text, sizeof text, " (best correlation %.2f within %.0f ms)", correlation,
                      kMaxLatencySeconds * 1000);
        throw StimulusNotFound(
            "the sweep's stimulus was not found in the left input's recording" + std::string(text) +
            ": check the wiring (output to the probes, left input across reference and "
            "component), the output and input volumes and the chosen input");
    }
    return static_cast<int64_t>(best);
}

Complex StepReading(Standard standard, const PointResult& point) {
    const Complex across = point.left - point.right;
    // For the Open standard the ratio is inverted: right over the voltage across, instead of
    // across over right.
    return standard == Standard::Open ? point.right / across : across / point.right;
}

PointResult MeasurePoint(const SweepPlan& plan, std::size_t index,
                         const std::vector<int16_t>& interleaved, int64_t latency,
                         double referenceOhms, const Correction* correction) {
    const PlanPoint& p = plan.points[index];
    PointResult r;
    r.asked = p.asked;
    r.frequency = p.frequency;
    try {
        const auto chunks = DetectPoint(interleaved.data(), p.measureStart() + latency, p);
        // Each chunk weighs 1/kChunks in the means.
        const Complex n{1.0 / kChunks, 0.0};
        for (const ChunkPhasors& c : chunks) {
            r.left = r.left + c.left * n;
            r.right = r.right + c.right * n;
        }
        std::array<Complex, kChunks> z;
        Complex sumZ;
        for (int i = 0; i < kChunks; ++i) {
            const Complex q = ReadingOf(chunks[static_cast<std::size_t>(i)]);
            z[static_cast<std::size_t>(i)] =
                correction ? correction->apply(p.frequency, q) : Complex{referenceOhms, 0.0} * q;
            sumZ = sumZ + z[static_cast<std::size_t>(i)];
        }
        r.z = sumZ * n;
        // The sign of the mean reactance chooses Ls or Cs, and every chunk is derived with that
        // same choice so their spreads compare one quantity.
        r.inductive = r.z.im >= 0.0;
        const Derived d = derive(r.z, p.frequency, r.inductive);
        r.magnitude = d.magnitude;
        r.thetaDegrees = d.theta;
        r.lsCs = d.lsCs;
        std::array<std::array<double, kChunks>, 5> per;
        for (int i = 0; i < kChunks; ++i) {
            const Derived c = derive(z[static_cast<std::size_t>(i)], p.frequency, r.inductive);
            const std::size_t k = static_cast<std::size_t>(i);
            per[0][k] = c.r;
            per[1][k] = c.x;
            per[2][k] = c.magnitude;
            per[3][k] = c.theta;
            per[4][k] = c.lsCs;
        }
        r.uR = spread(per[0]);
        r.uX = spread(per[1]);
        r.uMagnitude = spread(per[2]);
        r.uTheta = spread(per[3]);
        r.uLsCs = spread(per[4]);
    } catch (const ArithmeticError& e) {
        // An ArithmeticError ends the reading early: the point is returned with its message in
        // error and only the fields set before it.
        r.error = e.what();
    }
    return r;
}

}  // namespace kalvex::sweep
