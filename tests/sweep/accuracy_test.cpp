// The sweep end to end on the time-domain bench: stimulus, recording, latency, detection and
// the open/short/load correction, against the networks' own impedance.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>

#include "sweep/run.h"
#include "sweep/time_bench.h"

namespace kalvex::sweep {
namespace {

// One sweep's detected points together with the recording latency found for it.
struct Sweep {
    std::vector<PointResult> points;
    int64_t latency = 0;
};

SweepPlan planOf(int points) {
    PlanOptions o;
    o.points = points;
    return MakePlan(o);
}

// Records the plan through the bench and the network parsed from text, finds the latency once, and
// measures every point with it. A null correction gives uncorrected readings, as the calibration
// steps need.
Sweep runSweep(const SweepPlan& plan, const std::string& network, const Correction* correction,
               const std::string& bench = "") {
    const auto recording = RecordSweep(ParseTimeBench(bench), Network::Parse(network), plan);
    Sweep s;
    s.latency = FindLatency(plan, recording);
    for (std::size_t i = 0; i < plan.points.size(); ++i) {
        s.points.push_back(MeasurePoint(plan, i, recording, s.latency, 100.0, correction));
    }
    return s;
}

// Turns a sweep into one standard's step readings: the open's form when inverse is set, otherwise
// the short's form, which the load also uses.
std::vector<Complex> readings(const Sweep& s, bool inverse) {
    std::vector<Complex> q;
    for (const PointResult& p : s.points) {
        q.push_back(StepReading(inverse ? Standard::Open : Standard::Short, p));
    }
    return q;
}

// Builds the calibration step by step from an empty optional: short, open, then a 100 ohm resistor
// as the load, whose value is passed as the load standard. After all three steps the optional
// holds a value.
CalibrationData calibrate(const SweepPlan& plan, const std::string& bench = "") {
    std::optional<CalibrationData> cal;
    const Complex load{100.0, 0.0};
    cal = WithStep(cal, plan, Standard::Short,
                   readings(runSweep(plan, "short", nullptr, bench), false), load);
    cal = WithStep(cal, plan, Standard::Open,
                   readings(runSweep(plan, "open", nullptr, bench), true), load);
    cal = WithStep(cal, plan, Standard::Load,
                   readings(runSweep(plan, "R=100", nullptr, bench), false), load);
    return *cal;
}

struct Worst {
    double magnitude = 0.0;  // relative
    double theta = 0.0;      // degrees
    double at = 0.0;         // Hz, where |Z| is worst
};

// Worst deviation of a sweep from the network's exact impedance, skipping points above top.
// Magnitude is relative: a reading of 100.05 against 100 ohm gives 0.0005. Phase is the absolute
// difference in degrees.
Worst compare(const Sweep& s, const std::string& network, double top = 1e9) {
    const Network n = Network::Parse(network);
    Worst w;
    for (const PointResult& p : s.points) {
        if (p.frequency > top) continue;
        EXPECT_FALSE(p.error) << *p.error;
        // at() takes angular frequency, hence 2π times the point's frequency in Hz.
        const auto z = n.at(2.0 * std::numbers::pi * p.frequency).z;
        const double m = std::fabs(p.magnitude / std::abs(z) - 1.0);
        // at is set before the maximum is updated, so it keeps the frequency of the latest new
        // worst.
        if (m > w.magnitude) w.at = p.frequency;
        w.magnitude = std::max(w.magnitude, m);
        w.theta =
            std::max(w.theta, std::fabs(p.thetaDegrees - std::arg(z) * 180.0 / std::numbers::pi));
    }
    return w;
}

// 100 points from 20 Hz to 20 kHz: the densest common sweep, whose short steps and windows
// the plan's settling and window rules must still serve.
TEST(SweepAccuracy, CalibratedNetworksMatchTheirImpedance) {
    const SweepPlan plan = planOf(100);
    // Sweep length in seconds is total frames over the sample rate; with 100 points it must stay
    // within 5 s.
    const double seconds = static_cast<double>(plan.totalFrames) / plan.rate;
    std::printf("%zu points: %.3f s of audio\n", plan.points.size(), seconds);
    EXPECT_LE(seconds, 5.0);
    const CalibrationData cal = calibrate(plan);
    const Correction correction(cal, plan);
    // The same bounds for each network except R=100k, which is allowed five times the magnitude
    // error and six times the phase error.
    const struct {
        const char* network;
        double magnitude, theta;
    } kCases[] = {
        {"R=10", 0.001, 0.05},
        {"R=1k", 0.001, 0.05},
        {"C=4.7u+ESR=0.3+ESL=20n", 0.001, 0.05},
        {"L=4.7m+R=1.2", 0.001, 0.05},
        {"speaker(re=6.2,le=0.5m,fs=45,qms=4,qes=0.5)", 0.001, 0.05},
        {"R=100k", 0.005, 0.3},
    };
    for (const auto& c : kCases) {
        const Worst w = compare(runSweep(plan, c.network, &correction), c.network);
        std::printf("%-46s worst |Z| %.4f %%  theta %.4f deg\n", c.network, 100 * w.magnitude,
                    w.theta);
        EXPECT_LE(w.magnitude, c.magnitude) << c.network;
        EXPECT_LE(w.theta, c.theta) << c.network;
    }
}

// Between calibrated frequencies the correction interpolates its terms: closely where they
// are smooth, less so near the anti-alias corner, whose curvature 50 points do not follow
// (there a low impedance reads within about 1 %).
TEST(SweepAccuracy, InterpolatedBetweenCalibratedFrequencies) {
    // Calibrated at 50 points but measured at 100, so most measured frequencies fall between
    // calibrated ones and use interpolated terms.
    const SweepPlan calibratedPlan = planOf(50);
    const CalibrationData cal = calibrate(calibratedPlan);
    const SweepPlan plan = planOf(100);
    const Correction correction(cal, plan);
    for (const char* network : {"R=1k", "C=4.7u+ESR=0.3+ESL=20n"}) {
        const Sweep s = runSweep(plan, network, &correction);
        const Worst all = compare(s, network);
        const Worst below = compare(s, network, 10000.0);
        std::printf(
            "%-24s interpolated: worst |Z| %.4f %% (at %.0f Hz) theta %.4f deg; "
            "to 10 kHz %.4f %% %.4f deg\n",
            network, 100 * all.magnitude, all.at, all.theta, 100 * below.magnitude, below.theta);
        EXPECT_LE(below.magnitude, 0.0005) << network;
        EXPECT_LE(below.theta, 0.05) << network;
        EXPECT_LE(all.magnitude, 0.01) << network;
    }
}

}  // namespace
}  // namespace kalvex::sweep
