/*
 * Checks MakePlan and Stimulus. Each point of a plan is a tone with a whole number of cycles in
 * its window, close to the asked frequency, and it settles for whole periods. The points lie end
 * to end, each starting where the previous one's settle and measure frames end, and totalFrames
 * ends with the last. Frequency lists come from perOctave, from a point count or from an explicit
 * list, and options out of range throw PlanError. The stimulus joins point to point without a
 * jump.
 */
#include "sweep/plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace kalvex::sweep {
namespace {

TEST(SweepPlan, EveryPointIsAnExactToneNearTheAskedOneAndSettlesWholePeriods) {
    for (int rate : {44100, 48000, 96000}) {
        PlanOptions o;
        o.rate = rate;
        o.points = 100;
        // The highest top a rate allows: 0.45 × 48000 = 21600 is taken, while 21601 is refused
        // below.
        o.to = 0.45 * rate;
        const SweepPlan plan = MakePlan(o);
        ASSERT_EQ(plan.points.size(), 100u);
        int64_t next = plan.points.front().start;
        for (const PlanPoint& p : plan.points) {
            EXPECT_EQ(p.frequency, static_cast<double>(p.cycles) * rate / p.windowFrames);
            EXPECT_LE(std::fabs(p.frequency - p.asked) / p.asked, 0.5 / p.windowFrames);
            // The minus one frame lets the minimum window in seconds round down to a whole frame.
            EXPECT_GE(p.windowFrames, kMinWindowSeconds * rate - 1);
            EXPECT_GE(p.cycles, kMinWindowPeriods);
            const double settlePeriods = p.settleFrames * p.frequency / rate;
            // One frame lasts frequency / rate periods, so the settle is a whole number of periods
            // to within one frame's rounding; at 1 kHz and 48000 Hz that is 0.021 of a period.
            EXPECT_NEAR(settlePeriods, std::round(settlePeriods), p.frequency / rate);
            EXPECT_GE(settlePeriods, o.settlePeriods - p.frequency / rate);
            EXPECT_GE(p.tailFrames, 0);  // what detection reads of the settling
            EXPECT_LE(p.tailFrames, std::min(p.settleFrames, p.windowFrames));
            EXPECT_EQ(p.start, next);  // one point right after the other
            next = p.start + p.settleFrames + p.measureFrames();
        }
        EXPECT_EQ(plan.totalFrames, next);
        EXPECT_GE(plan.points.front().settleFrames, kFirstSettleSeconds * rate - 1);
    }
}

TEST(SweepPlan, FrequencyLists) {
    PlanOptions o;
    o.perOctave = 3;  // 20 Hz to 20 kHz is 9.97 octaves
    EXPECT_EQ(MakePlan(o).points.size(), 30u);
    o = {};
    EXPECT_EQ(MakePlan(o).points.size(), 50u);
    o.rate = 44100;  // the default range ends at 0.45 x 44100 = 19845 Hz
    EXPECT_EQ(MakePlan(o).points.back().asked, 19845.0);
    o = {};
    // An explicit list keeps its given order (100 Hz stays second), and 21600 Hz, the default
    // rate's top, is still taken.
    o.freqs = {1000.0, 100.0, 21600.0};
    const SweepPlan plan = MakePlan(o);
    ASSERT_EQ(plan.points.size(), 3u);
    EXPECT_EQ(plan.points[1].frequency, 100.0);
}

TEST(SweepPlan, OutOfRangeIsRefused) {
    // Each case below starts from the default options and breaks just one of them.
    auto refused = [](const PlanOptions& o) { EXPECT_THROW(MakePlan(o), PlanError); };
    PlanOptions o;
    o.from = 9.9;
    refused(o);
    o = {};
    o.to = 21601.0;  // 0.45 x 48000 = 21600
    refused(o);
    o = {};
    o.from = 2000;
    o.to = 1000;
    refused(o);
    o = {};
    o.rate = 22050;
    refused(o);
    o = {};
    o.levelDbfs = 1.0;
    refused(o);
    o = {};
    o.freqs = {100.0, std::nan("")};
    refused(o);
}

TEST(SweepStimulus, ContinuousFromPointToPointAtTheLevel) {
    PlanOptions o;
    o.to = 1000.0;
    o.points = 30;
    const SweepPlan plan = MakePlan(o);
    const std::vector<int16_t> s = Stimulus(plan);
    ASSERT_EQ(s.size(), static_cast<std::size_t>(plan.totalFrames));
    const double a = plan.amplitude();
    EXPECT_NEAR(a, 32767.0 * 0.501187, 0.1);
    for (std::size_t i = 1; i < plan.points.size(); ++i) {
        const std::size_t at = static_cast<std::size_t>(plan.points[i].start);
        // No larger step than the faster tone makes from sample to sample.
        const double slope = a * 2.0 * std::numbers::pi * plan.points[i].frequency / plan.rate;
        // a · 2π f / rate is the largest change a cosine of amplitude a makes in one sample; the
        // extra 1 allows for rounding to int16.
        EXPECT_LE(std::abs(s[at] - s[at - 1]), slope + 1.0) << plan.points[i].frequency;
        EXPECT_NEAR(s[at], a, 1.0);  // each point starts at the cosine's peak
    }
}

}  // namespace
}  // namespace kalvex::sweep
