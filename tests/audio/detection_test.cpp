/*
 * Checks DetectBlock, which turns one interleaved stereo capture block into eight phasor sums
 * (high and low tone, left and right, real and imaginary), both against exact sums for known
 * signals and against DetectBlockReference on any content. Each block is built frame by frame from
 * one sample function per channel by makeBlock. Known inputs pin the arithmetic with
 * hand-checkable integers. Random, full-scale and reference-shaped blocks show whether the fast
 * path drifts from the definition or overflows. A last test checks that the two channels are
 * treated alike.
 */
#include "audio/detection.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "audio/signal.h"

namespace kalvex {

// Failures print all eight sums in field order.
void PrintTo(const PhasorSums& s, std::ostream* os) {
    *os << s.highLeftRe << ' ' << s.highLeftIm << ' ' << s.highRightRe << ' ' << s.highRightIm
        << ' ' << s.lowLeftRe << ' ' << s.lowLeftIm << ' ' << s.lowRightRe << ' ' << s.lowRightIm;
}

namespace {

using Block = std::vector<int16_t>;
using Sample = std::function<int16_t(int frame)>;

// kMin has one more unit of magnitude than kMax, so opposing a +1 reference with kMin gives the
// most negative product a sample can make.
constexpr int16_t kMin = std::numeric_limits<int16_t>::min();
constexpr int16_t kMax = std::numeric_limits<int16_t>::max();

// Frame n goes to indices 2n (left) and 2n+1 (right), so a block holds 2 * kCaptureFrames samples.
Block makeBlock(const Sample& left, const Sample& right) {
    Block b(2 * kCaptureFrames);
    for (int n = 0; n < kCaptureFrames; ++n) {
        b[2 * n] = left(n);
        b[2 * n + 1] = right(n);
    }
    return b;
}

int16_t silence(int) { return 0; }
// Period of 4 frames: -15000, 0, 15000, 0. Against the in-phase high reference (+1 at n%4==0, -1
// at n%4==2) each period gives -15000 - 15000 = -30000; over the 5100 periods of 20400 frames that
// is -153000000. The quadrature reference only meets the zero samples, so the imaginary sum is 0.
int16_t toneHigh(int n) { return static_cast<int16_t>(n % 2 ? 0 : (n % 4 ? 15000 : -15000)); }
// Repeats every 40 frames, the period of the low-tone references.
int16_t toneLow(int n) { return SineTable[n % 40]; }
int16_t testSignal(int n) { return TestSignalSample(n); }
// Full scale against the ToneLow in-phase reference.
int16_t opposeLowRe(int n) { return n % 40 < 20 ? kMin : kMax; }

struct KnownCase {
    const char* name;
    Block block;
    PhasorSums expected;
};

// The pre-fill is generated from an absolute frame offset, so buffer index 1 starts where buffer 0
// ended.
Block prefillBlock(int index) {
    Block b(2 * kCaptureFrames);
    FillCapturePrefill(b.data(), int64_t{index} * kCaptureFrames, kCaptureFrames);
    return b;
}

TEST(Detection, KnownInputsGiveKnownSums) {
    // Full scale against the low reference: 20 frames of -32768 times +1 and 20 of 32767 times -1
    // give -1310700 per 40 frames, and 510 periods give -668457000. Constant levels cancel on
    // every ±1 reference because each has as many +1 as -1 frames.
    const KnownCase cases[] = {
        {"silence", makeBlock(silence, silence), {}},
        {"constant levels",
         makeBlock([](int) -> int16_t { return 1234; }, [](int) { return kMin; }),
         {}},
        {"ToneHigh alone",
         makeBlock(toneHigh, toneHigh),
         {-153000000, 0, -153000000, 0, 0, 0, 0, 0}},
        {"pre-fill, capture buffer 0",
         prefillBlock(0),
         {-7925400, -7925400, -7925400, -7925400, 0, 0, 0, 0}},
        {"pre-fill, capture buffer 1",
         prefillBlock(1),
         {-7925400, -7925400, -7925400, -7925400, 0, 0, 0, 0}},
        {"test signal on both",
         makeBlock(testSignal, testSignal),
         {-153000000, 0, -153000000, 0, 194405880, 15300000, 194405880, 15300000}},
        {"ToneLow alone on the left",
         makeBlock(toneLow, silence),
         {0, 0, 0, 0, 194405880, 15300000, 0, 0}},
        {"full scale against a reference",
         makeBlock(opposeLowRe, silence),
         {0, 0, 0, 0, -668457000, 0, 0, 0}},
    };
    // The fast path and the reference must both hit the same exact sums.
    for (const auto& c : cases) {
        EXPECT_EQ(DetectBlock(c.block.data()), c.expected) << c.name;
        EXPECT_EQ(DetectBlockReference(c.block.data()), c.expected) << c.name;
    }
}

// The fast path must agree with the definition on any content, including full-scale
// extremes on every reference, where an overflow would show.
TEST(Detection, MatchesDefinitionOnAnyBlock) {
    // A fixed seed keeps any failing block reproducible.
    std::mt19937 rng(20400);
    std::uniform_int_distribution<int> full(kMin, kMax);
    auto noise = [&](int) { return static_cast<int16_t>(full(rng)); };
    // Period 4 with zeros on odd frames for the high tone (in phase and a quarter period later),
    // and period 40 square waves for the low tone (in phase and shifted by 10 frames).
    const std::function<int(int)> references[] = {
        [](int n) { return n % 4 == 0   ? 1
                           : n % 4 == 2 ? -1
                                        : 0; },
        [](int n) { return n % 4 == 1   ? 1
                           : n % 4 == 3 ? -1
                                        : 0; },
        [](int n) { return n % 40 < 20 ? 1 : -1; },
        [](int n) { return n % 40 >= 10 && n % 40 < 30 ? 1 : -1; },
    };

    std::vector<Block> blocks = {makeBlock(noise, noise), makeBlock(noise, noise),
                                 makeBlock([](int) { return kMin; }, [](int) { return kMax; })};
    for (const auto& ref : references) {
        // oppose makes every frame's product the most negative possible for that reference; follow
        // makes it the most positive, with 0 where the reference is 0. Each pair is built both
        // ways round, so each channel sees both extremes.
        auto oppose = [&](int n) { return ref(n) > 0 ? kMin : kMax; };
        auto follow = [&](int n) { return ref(n) > 0 ? kMax : ref(n) < 0 ? kMin : int16_t{0}; };
        blocks.push_back(makeBlock(oppose, follow));
        blocks.push_back(makeBlock(follow, oppose));
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(DetectBlock(blocks[i].data()), DetectBlockReference(blocks[i].data()))
            << "block " << i;
    }
}

// Identical samples on both channels must give identical left and right sums, whatever their
// values.
TEST(Detection, EqualChannelsGiveEqualSums) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> full(kMin, kMax);
    Block b(2 * kCaptureFrames);
    for (int n = 0; n < kCaptureFrames; ++n)
        b[2 * n] = b[2 * n + 1] = static_cast<int16_t>(full(rng));
    const PhasorSums s = DetectBlock(b.data());
    EXPECT_EQ(s.highLeftRe, s.highRightRe);
    EXPECT_EQ(s.highLeftIm, s.highRightIm);
    EXPECT_EQ(s.lowLeftRe, s.lowRightRe);
    EXPECT_EQ(s.lowLeftIm, s.lowRightIm);
}

}  // namespace
}  // namespace kalvex
