#pragma once
// The one audio format of both directions and the fixed buffer sizes.

#include <cstdint>

namespace kalvex {

inline constexpr int kSampleRate = 44100;
inline constexpr int kChannels = 2;
inline constexpr int kBytesPerFrame = 4;
inline constexpr int kToneLowPeriod = 40;  // ToneLow, 1102.5 Hz
inline constexpr int kToneHighPeriod = 4;  // ToneHigh, 11025 Hz
inline constexpr double kToneLowHz = 1102.5;
inline constexpr double kToneHighHz = 11025.0;

// Frames per capture buffer (one measurement block) and per playback buffer.
inline constexpr int kCaptureFrames = 20400;
inline constexpr int kPlaybackFrames = 8200;
// Both capture buffers, then both playback buffers, back to back.
inline constexpr int kSampleBufferBytes = 2 * kBytesPerFrame * (kCaptureFrames + kPlaybackFrames);
static_assert(kSampleBufferBytes == 228800);

// PCM stereo 16-bit at 44100 frames per second, little-endian, left then right.
struct AudioFormat {
    uint16_t formatTag = 1;
    uint16_t channels = kChannels;
    uint32_t samplesPerSec = kSampleRate;
    uint32_t avgBytesPerSec = kBytesPerFrame * kSampleRate;
    uint16_t blockAlign = kBytesPerFrame;
    uint16_t bitsPerSample = 16;
    uint16_t extraBytes = 0;
};

}  // namespace kalvex
