// The virtual bench's cost per capture buffer: it bounds how fast the virtual sound card
// can run the measurement path when it is not paced in real time.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "audio/audio_format.h"
#include "audio/signal.h"
#include "audio/virtual_bench.h"

namespace kalvex {
namespace {

void BM_VirtualBenchBlock(benchmark::State& state) {
    VirtualBench bench(BenchParams{}, ParseComponent("C=4.7u,ESR=0.3"));
    std::vector<int16_t> played(kCaptureFrames);
    for (int i = 0; i < kCaptureFrames; ++i) played[i] = TestSignalSample(i);
    std::vector<int16_t> recorded(2 * kCaptureFrames);
    for (auto _ : state) {
        bench.process(played.data(), kCaptureFrames, recorded.data());
        benchmark::DoNotOptimize(recorded.data());
    }
    state.SetItemsProcessed(state.iterations() * kCaptureFrames);
}
BENCHMARK(BM_VirtualBenchBlock);

}  // namespace
}  // namespace kalvex
