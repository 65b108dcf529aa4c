#pragma once
// Synchronous detection of one capture buffer into eight 32-bit sums.

#include <cstdint>

#include "audio/audio_format.h"

namespace kalvex {

struct PhasorSums {
    int32_t highLeftRe = 0;
    int32_t highLeftIm = 0;
    int32_t highRightRe = 0;
    int32_t highRightIm = 0;
    int32_t lowLeftRe = 0;
    int32_t lowLeftIm = 0;
    int32_t lowRightRe = 0;
    int32_t lowRightIm = 0;

    friend bool operator==(const PhasorSums&, const PhasorSums&) = default;
};

// Demodulates kCaptureFrames interleaved stereo frames. One pass, integer additions and
// subtractions only, no allocation. Any thread; reentrant.
PhasorSums DetectBlock(const int16_t* interleaved);

// The straightforward definition (sum of sample times reference), for tests.
PhasorSums DetectBlockReference(const int16_t* interleaved);

}  // namespace kalvex
