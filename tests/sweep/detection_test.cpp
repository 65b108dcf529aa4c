// Detection of one point against a synthetic recording whose steady tone is known.

#include "sweep/detection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace kalvex::sweep {
namespace {

struct Ring {
    double hz = 0.0;
    double tau = 0.0;        // s
    double amplitude = 0.0;  // of the left input's; the right one rings at half of it
};

// The second point of a two-point plan (a short settling, as in a sweep) recorded as the
// tone, a resonance ringing from the point's start, the card's AC-coupling drift and noise.
// Returns how far the mean of the chunks is from the tone, relative, worst of both inputs.
double detectionError(double toneHz, const Ring& ring) {
    constexpr int kRate = 48000;
    PlanOptions o;
    o.freqs = {toneHz * 0.93, toneHz};
    const SweepPlan plan = MakePlan(o);
    const PlanPoint& p = plan.points[1];
    const Complex tone[2] = {{9000.0, -3000.0}, {4000.0, 2500.0}};
    const double ringPhase[2] = {0.3, 2.1}, ringScale[2] = {1.0, 0.5};
    const int64_t frames = p.settleFrames + p.windowFrames;
    std::vector<int16_t> rec(static_cast<std::size_t>(2 * frames));
    std::mt19937_64 rng(7);
    std::normal_distribution<double> noise(0.0, 2.0);
    for (int64_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        // The tone's phase counts from the window's first frame.
        const double phase =
            2.0 * std::numbers::pi * p.frequency * static_cast<double>(i - p.settleFrames) / kRate;
        for (int ch = 0; ch < 2; ++ch) {
            const double x = tone[ch].re * std::cos(phase) - tone[ch].im * std::sin(phase) +
                             ring.amplitude * ringScale[ch] * std::exp(-t / ring.tau) *
                                 std::cos(2.0 * std::numbers::pi * ring.hz * t + ringPhase[ch]) +
                             40.0 * std::exp(-t / 0.05) + noise(rng);
            rec[static_cast<std::size_t>(2 * i + ch)] = static_cast<int16_t>(std::lround(x));
        }
    }
    const auto chunks = DetectPoint(rec.data(), p.settleFrames, p);
    Complex mean[2];
    for (const ChunkPhasors& c : chunks) {
        mean[0] = mean[0] + c.left * Complex{1.0 / kChunks, 0.0};
        mean[1] = mean[1] + c.right * Complex{1.0 / kChunks, 0.0};
    }
    double worst = 0.0;
    for (int ch = 0; ch < 2; ++ch) {
        const Complex d = mean[ch] - tone[ch];
        worst = std::max(worst, std::hypot(d.re, d.im) / std::hypot(tone[ch].re, tone[ch].im));
    }
    return worst;
}

// A resonance rings through the short settling into the window: below, at and above the
// tone's frequency, slow and fast. Detection takes it out; the tone is read as if it had
// settled (the noise alone allows some 1e-5).
TEST(SweepDetection, TakesOutWhatStillRingsFromTheStep) {
    const struct {
        double toneHz;
        Ring ring;
    } kCases[] = {
        {25.0, {45.0, 0.028, 800.0}},   {48.0, {45.0, 0.028, 800.0}},
        {120.0, {45.0, 0.028, 800.0}},  {60.0, {60.0, 0.010, 1500.0}},
        {250.0, {140.0, 0.006, 600.0}}, {80.0, {45.0, 0.028, 0.0}},
    };
    for (const auto& c : kCases) {
        EXPECT_LE(detectionError(c.toneHz, c.ring), 1e-4)
            << c.toneHz << " Hz, ringing at " << c.ring.hz << " Hz";
    }
}

}  // namespace
}  // namespace kalvex::sweep
