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

[[gnu::noinline]] int32_t plainSum(const int16_t* data) {
    int32_t sum = 0;
    for (int i = 0; i < kSamples; ++i) sum += data[i];
    return sum;
}

// Items are frames, bytes those of the block's samples.
template <typename Work>
void runOnBlock(benchmark::State& state, Work work) {
    const int16_t* data = block().data();
    for (auto _ : state) {
        benchmark::DoNotOptimize(data);
        auto result = work(data);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations() * kCaptureFrames);
    state.SetBytesProcessed(state.iterations() * kSamples * int64_t{sizeof(int16_t)});
}

void BM_DetectionBlock(benchmark::State& state) { runOnBlock(state, DetectBlock); }
BENCHMARK(BM_DetectionBlock);

void BM_FloorPlainSum(benchmark::State& state) { runOnBlock(state, plainSum); }
BENCHMARK(BM_FloorPlainSum);

}  // namespace
}  // namespace kalvex
