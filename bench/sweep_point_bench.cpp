// The analysis of one sweep point, side by side with the floor it is measured against: a
// plain sum of the same window's samples, which any detection has to read at least once.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "sweep/detection.h"
#include "sweep/plan.h"

namespace kalvex::sweep {
namespace {

// A point of a 100-point plan at 48000 Hz: 20 Hz (the longest window) or 1 kHz (25 ms).
const PlanPoint& pointAt(double hz) {
    static const SweepPlan plan = [] {
        PlanOptions o;
        o.freqs = {20.0, 1000.0};
        return MakePlan(o);
    }();
    return plan.points[hz < 100.0 ? 0 : 1];
}

const std::vector<int16_t>& samples() {
    static const std::vector<int16_t> s = [] {
        std::vector<int16_t> v(2 * 48000);
        std::mt19937 rng(1);
        std::uniform_int_distribution<int> full(-32768, 32767);
        for (auto& x : v) x = static_cast<int16_t>(full(rng));
        return v;
    }();
    return s;
}

[[gnu::noinline]] int64_t plainSum(const int16_t* data, int64_t count) {
    int64_t sum = 0;
    for (int64_t i = 0; i < count; ++i) sum += data[i];
    return sum;
}

// Items are frames of the point's window.
template <typename Work>
void runOnPoint(benchmark::State& state, Work work) {
    const PlanPoint& p = pointAt(static_cast<double>(state.range(0)));
    const int16_t* data = samples().data();
    for (auto _ : state) {
        benchmark::DoNotOptimize(data);
        auto result = work(data, p);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations() * p.windowFrames);
}

void BM_SweepPointDetection(benchmark::State& state) {
    runOnPoint(state, [](const int16_t* d, const PlanPoint& p) {
        return DetectPoint(d, p.tailFrames, p);
    });
}
BENCHMARK(BM_SweepPointDetection)->Arg(20)->Arg(1000);

void BM_SweepPointFloorPlainSum(benchmark::State& state) {
    runOnPoint(state, [](const int16_t* d, const PlanPoint& p) {
        return plainSum(d, 2 * p.windowFrames);
    });
}
BENCHMARK(BM_SweepPointFloorPlainSum)->Arg(20)->Arg(1000);

}  // namespace
}  // namespace kalvex::sweep
