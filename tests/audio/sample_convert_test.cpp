// Float samples from the host into 16-bit samples: nearest, halves away from zero, clamped.

#include "audio/sample_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kalvex {
namespace {

constexpr float kLsb = 1.0f / 32768.0f;

TEST(SampleFromFloat, RoundsToNearestAndClamps) {
    const struct {
        const char* what;
        float in;
        int16_t out;
    } cases[] = {
        {"zero", 0.0f, 0},
        {"negative zero", -0.0f, 0},
        {"just under half an LSB", 0.4999f * kLsb, 0},
        {"half an LSB, away from zero", 0.5f * kLsb, 1},
        {"minus half an LSB, away from zero", -0.5f * kLsb, -1},
        {"one and a half LSB", 1.5f * kLsb, 2},
        {"minus two and a half LSB", -2.5f * kLsb, -3},
        {"0.7 LSB, which truncation would drop", 0.7f * kLsb, 1},
        {"-0.7 LSB", -0.7f * kLsb, -1},
        {"100.7 LSB", 100.7f * kLsb, 101},
        {"-100.3 LSB", -100.3f * kLsb, -100},
        {"largest positive sample", 32767.0f * kLsb, 32767},
        {"32766.5 LSB rounds up to the largest", 32766.5f * kLsb, 32767},
        {"positive full scale", 1.0f, 32767},
        {"beyond positive full scale", 1.7f, 32767},
        {"positive infinity", std::numeric_limits<float>::infinity(), 32767},
        {"negative full scale", -1.0f, -32768},
        {"beyond negative full scale", -3.0f, -32768},
        {"negative infinity", -std::numeric_limits<float>::infinity(), -32768},
        {"NaN is silence", std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(SampleFromFloat(c.in), c.out) << c.what;
}

TEST(SampleFromFloat, EverySixteenBitSampleSurvivesTheRoundTrip) {
    for (int s = -32768; s <= 32767; ++s) {
        const auto sample = static_cast<int16_t>(s);
        ASSERT_EQ(SampleFromFloat(SampleToFloat(sample)), sample) << s;
        // PortAudio's own int16 -> float scales by the reciprocal, which must agree.
        ASSERT_EQ(SampleToFloat(sample), static_cast<float>(sample) * (1.0f / 32768.0f)) << s;
    }
}

TEST(SampleFromFloat, ASmallToneKeepsItsSizeWhereTruncationShrinksIt) {
    // A sine of 3 LSB amplitude, sampled off the integer grid: rounding leaves its mean
    // magnitude where the tone puts it, truncation toward zero takes about half an LSB off.
    double exact = 0;
    double rounded = 0;
    double truncated = 0;
    for (int n = 0; n < 4000; ++n) {
        const double v = 3.0 * std::sin(2 * M_PI * n / 40.0 + 0.3);
        const float f = static_cast<float>(v / 32768.0);
        exact += std::abs(v);
        rounded += std::abs(SampleFromFloat(f));
        truncated += std::abs(std::trunc(static_cast<double>(f) * 32767.0));
    }
    EXPECT_NEAR(rounded / exact, 1.0, 0.02);
    EXPECT_LT(truncated / exact, 0.9);
}

}  // namespace
}  // namespace kalvex
