#include "audio/detection.h"

#include <cstring>

namespace kalvex {

namespace {

// The work is laid out on vectors of four 32-bit lanes, which the compiler maps to one SIMD
// instruction each on any target (SSE2 on x86-64), without a host-specific instruction set.
// One 16-byte load holds one ToneHigh period, four stereo frames; it widens to two halves:
// `a` = frames 0 and 1 (left, right, left, right), `b` = frames 2 and 3. The ToneHigh
// references are +1 on `a` and -1 on `b`, lane for lane: lanes 0/1 meet the in-phase
// reference, lanes 2/3 the quadrature one. A ToneLow quarter is 10 frames, five halves, so
// every half lies within one quarter and the quarter sums need no masking.
typedef int16_t Samples __attribute__((vector_size(16)));
typedef int32_t Lanes __attribute__((vector_size(16)));

struct Group {
    Lanes a;  // frames 0, 1 of the group: L, R, L, R
    Lanes b;  // frames 2, 3
};

// Sign extension by duplicating each sample into both halves of a lane and shifting
// arithmetically: two instructions per half, and independent of byte order.
inline Group loadGroup(const int16_t* frames) {
    Samples s;
    std::memcpy(&s, frames, sizeof s);
    return {(Lanes)__builtin_shufflevector(s, s, 0, 0, 1, 1, 2, 2, 3, 3) >> 16,
            (Lanes)__builtin_shufflevector(s, s, 4, 4, 5, 5, 6, 6, 7, 7) >> 16};
}

}  // namespace

PhasorSums DetectBlock(const int16_t* interleaved) {
    static_assert(kCaptureFrames % kToneLowPeriod == 0);
    // Every partial sum below is a signed sum of distinct samples of the block, so its
    // magnitude stays below 40800 * 32768 < 2^31: 32 bits never overflow.
    Lanes high{};   // ToneHigh: highLeftRe, highRightRe, highLeftIm, highRightIm
    Lanes lowRe{};  // ToneLow in-phase: left in lanes 0 + 2, right in lanes 1 + 3
    Lanes lowIm{};  // ToneLow quadrature, same lanes
    for (int p = 0; p < kCaptureFrames / kToneLowPeriod; ++p) {
        // One ToneLow period, its ten ToneHigh periods laid out in full.
        const int16_t* f = interleaved + p * kChannels * kToneLowPeriod;
        const Group g0 = loadGroup(f), g1 = loadGroup(f + 8), g2 = loadGroup(f + 16),
                    g3 = loadGroup(f + 24), g4 = loadGroup(f + 32), g5 = loadGroup(f + 40),
                    g6 = loadGroup(f + 48), g7 = loadGroup(f + 56), g8 = loadGroup(f + 64),
                    g9 = loadGroup(f + 72);
        // Partial sums of each quarter, split by ToneHigh sign: quarter 0 is frames 0-9,
        // that is g0, g1 and the first half of g2; quarter 1 the second half of g2, g3, g4; ...
        const Lanes a0 = g0.a + g1.a + g2.a, b0 = g0.b + g1.b;
        const Lanes a1 = g3.a + g4.a, b1 = g2.b + g3.b + g4.b;
        const Lanes a2 = g5.a + g6.a + g7.a, b2 = g5.b + g6.b;
        const Lanes a3 = g8.a + g9.a, b3 = g7.b + g8.b + g9.b;
        // ToneHigh takes every sample of the period with its sign through these partial sums:
        // the same integers as adding sample by sample, with a third of the instructions.
        high += ((a0 + a1) + (a2 + a3)) - ((b0 + b1) + (b2 + b3));
        // QL0..QL3 and QR0..QR3, each still spread over two lanes (even and odd frames).
        const Lanes q0 = a0 + b0, q1 = a1 + b1, q2 = a2 + b2, q3 = a3 + b3;
        lowRe += (q0 + q1) - (q2 + q3);
        lowIm += (q1 + q2) - (q0 + q3);
    }
    PhasorSums sums;
    sums.highLeftRe = high[0];
    sums.highRightRe = high[1];
    sums.highLeftIm = high[2];
    sums.highRightIm = high[3];
    sums.lowLeftRe = lowRe[0] + lowRe[2];
    sums.lowRightRe = lowRe[1] + lowRe[3];
    sums.lowLeftIm = lowIm[0] + lowIm[2];
    sums.lowRightIm = lowIm[1] + lowIm[3];
    return sums;
}

PhasorSums DetectBlockReference(const int16_t* interleaved) {
    static constexpr int kHighRe[4] = {1, 0, -1, 0};
    static constexpr int kHighIm[4] = {0, 1, 0, -1};
    auto lowRe = [](int n) { return n % 40 < 20 ? 1 : -1; };
    auto lowIm = [](int n) { return (n % 40 >= 10 && n % 40 < 30) ? 1 : -1; };
    int64_t s[8] = {};
    for (int n = 0; n < kCaptureFrames; ++n) {
        const int64_t l = interleaved[2 * n];
        const int64_t r = interleaved[2 * n + 1];
        s[0] += l * kHighRe[n % 4];
        s[1] += l * kHighIm[n % 4];
        s[2] += r * kHighRe[n % 4];
        s[3] += r * kHighIm[n % 4];
        s[4] += l * lowRe(n);
        s[5] += l * lowIm(n);
        s[6] += r * lowRe(n);
        s[7] += r * lowIm(n);
    }
    auto i32 = [](int64_t v) { return static_cast<int32_t>(v); };
    return {i32(s[0]), i32(s[1]), i32(s[2]), i32(s[3]), i32(s[4]), i32(s[5]), i32(s[6]), i32(s[7])};
}

}  // namespace kalvex
