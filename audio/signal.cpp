#include "audio/signal.h"

#include "audio/audio_format.h"

namespace kalvex {

namespace {

constexpr int16_t kToneAmplitude = 15000;
constexpr int16_t kPrefillLevel = 777;

// The first quarter of the period, 15000 sin(2 pi k / 40) rounded to nearest (k = 0..10);
// the rest follows by symmetry, so every entry carries exactly one rounding.
constexpr std::array<int16_t, 11> kQuarter = {0,     2347,  4635,  6810,  8817, 10607,
                                              12135, 13365, 14266, 14815, 15000};

constexpr std::array<int16_t, kToneLowPeriod> makeSineTable() {
    std::array<int16_t, kToneLowPeriod> table{};
    for (int k = 0; k <= 10; ++k) {
        table[k] = kQuarter[k];
        table[20 - k] = kQuarter[k];
    }
    for (int k = 0; k < 20; ++k) table[k + 20] = static_cast<int16_t>(-table[k]);
    return table;
}

// Position of a frame within a period, also for frames before 0.
constexpr int phase(int64_t frame, int period) {
    const int r = static_cast<int>(frame % period);
    return r < 0 ? r + period : r;
}

}  // namespace

// Constant-initialised, so it is ready before any other static initialiser runs.
constinit const std::array<int16_t, 40> SineTable = makeSineTable();

int16_t TestSignalSample(int64_t frame) {
    const int low = SineTable[phase(frame, kToneLowPeriod)];
    // -15000 cos(2 pi i / 4): the exact samples of ToneHigh at four frames per period.
    static constexpr int kHigh[kToneHighPeriod] = {-kToneAmplitude, 0, kToneAmplitude, 0};
    return static_cast<int16_t>(low + kHigh[phase(frame, kToneHighPeriod)]);
}

void FillTestSignal(int16_t* interleaved, int64_t first, std::size_t frames) {
    for (std::size_t i = 0; i < frames; ++i) {
        const int16_t s = TestSignalSample(first + static_cast<int64_t>(i));
        interleaved[2 * i] = s;
        interleaved[2 * i + 1] = s;
    }
}

void FillCapturePrefill(int16_t* interleaved, int64_t first, std::size_t frames) {
    for (std::size_t i = 0; i < frames; ++i) {
        const int16_t s =
            phase(first + static_cast<int64_t>(i), 4) < 2 ? -kPrefillLevel : kPrefillLevel;
        interleaved[2 * i] = s;
        interleaved[2 * i + 1] = s;
    }
}

}  // namespace kalvex
