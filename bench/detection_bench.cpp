// Detection of one capture buffer, side by side with the floor it is measured against: a
// plain sum of the same 40800 samples, which any demodulation has to read at least once.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "audio/audio_format.h"
#include "audio/detection.h"

namespace kalvex {
namespace {

constexpr int kSamples = kChannels * kCaptureFrames;

const std::vector<int16_t>& block() {
    static const std::vector<int16_t> samples = [] {
        std::vector<int16_t> s(kSamples);
        std::mt19937 rng(1);
        std::uniform_int_distribution<int> full(-32768, 32767);
        for (auto& v : s) v = static_cast<int16_t>(full(rng));
        return s;
    }();
    return samples;
}

void setCounters(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * kCaptureFrames);
    state.SetBytesProcessed(state.iterations() * kSamples * int64_t{sizeof(int16_t)});
}

// Frames per second in items, bytes of the block in bytes.
void BM_DetectionBlock(benchmark::State& state) {
    const int16_t* data = block().data();
    for (auto _ : state) {
        benchmark::DoNotOptimize(data);
        PhasorSums sums = DetectBlock(data);
        benchmark::DoNotOptimize(sums);
    }
    setCounters(state);
}
BENCHMARK(BM_DetectionBlock);

[[gnu::noinline]] int32_t plainSum(const int16_t* data) {
    int32_t sum = 0;
    for (int i = 0; i < kSamples; ++i) sum += data[i];
    return sum;
}

void BM_FloorPlainSum(benchmark::State& state) {
    const int16_t* data = block().data();
    for (auto _ : state) {
        benchmark::DoNotOptimize(data);
        int32_t sum = plainSum(data);
        benchmark::DoNotOptimize(sum);
    }
    setCounters(state);
}
BENCHMARK(BM_FloorPlainSum);

}  // namespace
}  // namespace kalvex
