/*
 * Checks the generated test signal. The sine table must be one period of 40 entries at amplitude
 * 15000, rounded to nearest. TestSignalSample must give the pinned values at sample frames.
 * FillTestSignal must write interleaved stereo with both channels equal, starting at any frame.
 */
#include "audio/signal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "audio/audio_format.h"

namespace kalvex {
namespace {

TEST(SineTable, IsOnePeriodOfToneLowRoundedToNearest) {
    for (int k = 0; k < 40; ++k) {
        const double exact = 15000.0 * std::sin(2.0 * std::numbers::pi * k / 40.0);
        // std::lround rounds to nearest with halves away from zero, so each entry is checked
        // against that rounding of the exact sine.
        EXPECT_EQ(SineTable[k], std::lround(exact)) << "k = " << k;
    }
    // 15000 · sin(2π/40) ≈ 2346.5, which rounds up to 2347.
    EXPECT_EQ(SineTable[1], 2347);  // truncation would give 2346
}

TEST(TestSignal, KnownFrames) {
    const struct {
        int64_t frame;
        int16_t sample;
    } cases[] = {{0, -15000},  {1, 2347},    {2, 19635}, {3, 6810},    {10, 30000},
                 {20, -15000}, {28, -29266}, {30, 0},    {32, -29266}, {8200, -15000}};
    for (const auto& c : cases) EXPECT_EQ(TestSignalSample(c.frame), c.sample) << c.frame;
}

TEST(TestSignal, PlaybackBuffersAreIdenticalStereoWithZeroMean) {
    std::vector<int16_t> frames(2 * 2 * kPlaybackFrames);
    FillTestSignal(frames.data(), 0, 2 * kPlaybackFrames);
    for (std::size_t i = 0; i < frames.size() / 2; ++i) {
        ASSERT_EQ(frames[2 * i], frames[2 * i + 1]) << "frame " << i;
        ASSERT_EQ(frames[2 * i], TestSignalSample(static_cast<int64_t>(i))) << "frame " << i;
    }
    // Equal halves mean the signal repeats after kPlaybackFrames frames.
    const std::vector<int16_t> first(frames.begin(), frames.begin() + 2 * kPlaybackFrames);
    const std::vector<int16_t> second(frames.begin() + 2 * kPlaybackFrames, frames.end());
    EXPECT_EQ(first, second);

    // Each 40-frame window from starts 0 to 79 must sum to exactly zero.
    for (int start = 0; start < 80; ++start) {
        int sum = 0;
        for (int i = start; i < start + 40; ++i) sum += TestSignalSample(i);
        EXPECT_EQ(sum, 0) << "40 frames from " << start;
    }
}

TEST(TestSignal, FillStartsAtAnyFrame) {
    std::vector<int16_t> frames(2 * 7);
    FillTestSignal(frames.data(), 37, 7);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(frames[2 * i + 1], TestSignalSample(37 + i));
}

}  // namespace
}  // namespace kalvex
