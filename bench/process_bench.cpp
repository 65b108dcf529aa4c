// One whole processing pass on a typical block: a capacitor in mode R, so the pass runs
// the blend, three formatters, the meter and the level bar.

#include <benchmark/benchmark.h>

#include "measure/measurement.h"

namespace kalvex {
namespace {

void BM_ProcessBlock(benchmark::State& run) {
    MeasurementState state;
    // 5 ohm in series with 1 uF: 14.4 ohm reactance at ToneHigh, 144 ohm at ToneLow.
    const PhasorSums sums{63000000, 8640000, 60000000, 0, 63000000, 86400000, 60000000, 0};
    for (auto _ : run) {
        PassResult result = ProcessBlock(state, sums, MeasurementMode::R);
        if (result.error) {
            run.SkipWithError(result.error->c_str());
            break;
        }
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_ProcessBlock);

}  // namespace
}  // namespace kalvex
