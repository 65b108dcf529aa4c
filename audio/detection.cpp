#include "audio/detection.h"

#include <utility>

namespace kalvex {

namespace {

// The work is laid out on groups of four frames (one ToneHigh period, eight samples). A
// group's first half holds frames 0 and 1 of the group, its second half frames 2 and 3; in
// both halves the four samples are left and right of the even frame, then left and right of
// the odd frame. These four positions are the lanes below. Lane 0 and 2 carry left samples,
// lane 1 and 3 right ones; lane 0/1 meet the ToneHigh in-phase reference (+1 in the first
// half, -1 in the second), lane 2/3 the quadrature reference. Keeping the lanes apart until
// the block ends lets the compiler add four samples in one vector instruction.
constexpr int kLanes = 4;

struct Lanes {
    int32_t v[kLanes];
};

inline void addHalf(Lanes& acc, const int16_t* s) {
    for (int j = 0; j < kLanes; ++j) acc.v[j] += s[j];
}

// The ten groups of one ToneLow period: each group half falls into one quarter, because
// quarters are 10 frames long and halves 2 frames long and both start at frame 0. The first
// halves go to `first[q]`, the second halves to `second[q]`.
template <int Group>
inline void addGroup(Lanes (&first)[4], Lanes (&second)[4], const int16_t* period) {
    constexpr int firstFrame = 4 * Group;
    addHalf(first[firstFrame / 10], period + 8 * Group);
    addHalf(second[(firstFrame + 2) / 10], period + 8 * Group + 4);
}

template <int... Groups>
inline void addPeriod(Lanes (&first)[4], Lanes (&second)[4], const int16_t* period,
                      std::integer_sequence<int, Groups...>) {
    (addGroup<Groups>(first, second, period), ...);
}

}  // namespace

PhasorSums DetectBlock(const int16_t* interleaved) {
    static_assert(kCaptureFrames % kToneLowPeriod == 0);
    constexpr int kSamplesPerPeriod = kChannels * kToneLowPeriod;

    Lanes high{};   // ToneHigh: in-phase sums in lanes 0/1, quadrature in lanes 2/3
    Lanes lowRe{};  // ToneLow in-phase, left in lanes 0+2, right in lanes 1+3
    Lanes lowIm{};  // ToneLow quadrature, same lanes
    for (int p = 0; p < kCaptureFrames / kToneLowPeriod; ++p) {
        const int16_t* period = interleaved + p * kSamplesPerPeriod;
        // Partial sums of each quarter: first[q] + second[q] is QL q (lanes 0+2) and QR q
        // (lanes 1+3), and the ToneHigh references are +1 on every first half, -1 on every
        // second.
        Lanes first[4]{};
        Lanes second[4]{};
        addPeriod(first, second, period, std::make_integer_sequence<int, 10>{});
        for (int j = 0; j < kLanes; ++j) {
            const int32_t q0 = first[0].v[j] + second[0].v[j];
            const int32_t q1 = first[1].v[j] + second[1].v[j];
            const int32_t q2 = first[2].v[j] + second[2].v[j];
            const int32_t q3 = first[3].v[j] + second[3].v[j];
            high.v[j] += (first[0].v[j] + first[1].v[j]) + (first[2].v[j] + first[3].v[j]);
            high.v[j] -= (second[0].v[j] + second[1].v[j]) + (second[2].v[j] + second[3].v[j]);
            lowRe.v[j] += (q0 + q1) - (q2 + q3);
            lowIm.v[j] += (q1 + q2) - (q0 + q3);
        }
    }

    PhasorSums sums;
    sums.highLeftRe = high.v[0];
    sums.highRightRe = high.v[1];
    sums.highLeftIm = high.v[2];
    sums.highRightIm = high.v[3];
    sums.lowLeftRe = lowRe.v[0] + lowRe.v[2];
    sums.lowRightRe = lowRe.v[1] + lowRe.v[3];
    sums.lowLeftIm = lowIm.v[0] + lowIm.v[2];
    sums.lowRightIm = lowIm.v[1] + lowIm.v[3];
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
