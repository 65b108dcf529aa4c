#pragma once
// The test signal (both tones summed, identical on both channels) and the capture
// pre-fill pattern.

#include <array>
#include <cstddef>
#include <cstdint>

namespace kalvex {

// One period of ToneLow: round(15000 sin(2 pi k / 40)), k = 0..39.
extern const std::array<int16_t, 40> SineTable;

// Sample of frame i of the test signal (same on left and right).
int16_t TestSignalSample(int64_t frame);

// Writes `frames` interleaved stereo frames of the test signal starting at frame `first`.
void FillTestSignal(int16_t* interleaved, int64_t first, std::size_t frames);

// Writes `frames` interleaved stereo frames of the capture pre-fill starting at frame
// `first`: -777 where i mod 4 is 0 or 1, +777 where it is 2 or 3, equal channels.
void FillCapturePrefill(int16_t* interleaved, int64_t first, std::size_t frames);

}  // namespace kalvex
