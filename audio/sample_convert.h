#pragma once
// Recorded samples that a host hands over as float (hosts that mix in float: JACK here,
// others elsewhere) become our 16-bit samples here. Full scale is 32768, the same scale at
// which 16-bit samples turn into float, so every 16-bit value survives the round trip
// int16 -> float -> int16 unchanged. In between, a sample rounds to the nearest integer,
// halves away from zero: symmetric about zero, so a small tone is not shrunk toward it
// the way truncation does. Beyond full scale it clamps to [-32768, 32767]; NaN, which no
// sound card records, becomes silence. No allocation, no lock: safe on a real-time thread.

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace kalvex {

inline int16_t SampleFromFloat(float x) {
    // In double, x * 32768 and the rounding are exact for every float.
    const double scaled = static_cast<double>(x) * 32768.0;
    if (std::isnan(scaled)) return 0;
    if (scaled >= 32767.0) return 32767;
    if (scaled <= -32768.0) return -32768;
    return static_cast<int16_t>(std::lround(scaled));
}

inline void SamplesFromFloat(const float* in, int16_t* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) out[i] = SampleFromFloat(in[i]);
}

// The way 16-bit samples turn into float (PortAudio's int16 -> float conversion and ours).
inline float SampleToFloat(int16_t s) { return static_cast<float>(s) / 32768.0f; }

}  // namespace kalvex
