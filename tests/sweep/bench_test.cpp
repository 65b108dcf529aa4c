// The sweep's time-domain bench against the meter's bench.

#include <gtest/gtest.h>

#include <cmath>

#include "audio/audio_format.h"
#include "audio/detection.h"
#include "audio/virtual_bench.h"
#include "sweep/run.h"
#include "sweep/time_bench.h"

namespace kalvex::sweep {
namespace {

// The meter's 40-tap bench and the sweep's bench read the same circuit alike at the meter's
// two tones (the sweep bench without the card's own filters, which the meter bench lacks).
TEST(SweepBench, AgreesWithTheMeterBenchAtItsTones) {
    PlanOptions o;
    o.freqs = {1102.5, 11025.0};
    o.rate = 44100;
    const SweepPlan plan = MakePlan(o);
    // The tolerance is the two benches' noise over the sweep's 25 ms window: the 100 kOhm
    // leaves the right input a few steps of 16 bits.
    const struct {
        const char* circuit;
        double tolerance;
    } kCases[] = {
        {"R=1k", 3e-4}, {"C=4.7u,ESR=0.3", 3e-4}, {"L=4.7m,R=1.2", 3e-4}, {"R=100k", 5e-3}};
    for (const auto& [circuit, tolerance] : kCases) {
        VirtualBench meter(BenchParams{}, ParseComponent(circuit));
        std::vector<int16_t> block(2 * kCaptureFrames);
        meter.recordTestSignal(block.data(), kCaptureFrames);
        meter.continueTestSignal(block.data(), kCaptureFrames);  // settled
        const PhasorSums sums = DetectBlock(block.data());
        // The meter's phasors are conjugates: the reading's conjugate is the engineering one.
        auto meterReading = [](int32_t lr, int32_t li, int32_t rr, int32_t ri) {
            const Complex u{double(lr), -double(li)}, v{double(rr), -double(ri)};
            return (u - v) / v;
        };
        const Complex meterQ[2] = {
            meterReading(sums.lowLeftRe, sums.lowLeftIm, sums.lowRightRe, sums.lowRightIm),
            meterReading(sums.highLeftRe, sums.highLeftIm, sums.highRightRe, sums.highRightIm)};

        const auto recording = RecordSweep(ParseTimeBench("hp_l=0,hp_r=0,aa_l=0,aa_r=0"),
                                           Network::Parse(circuit), plan);
        const int64_t latency = FindLatency(plan, recording);
        for (std::size_t i = 0; i < 2; ++i) {
            const Complex q = StepReading(
                Standard::Short, MeasurePoint(plan, i, recording, latency, 100.0, nullptr));
            const double size = std::hypot(meterQ[i].re, meterQ[i].im);
            EXPECT_NEAR(q.re, meterQ[i].re, tolerance * size) << circuit << " tone " << i;
            EXPECT_NEAR(q.im, meterQ[i].im, tolerance * size) << circuit << " tone " << i;
        }
    }
}

}  // namespace
}  // namespace kalvex::sweep
