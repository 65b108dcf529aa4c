#include "measure/card_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <filesystem>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "audio/audio_format.h"
#include "audio/virtual_bench.h"

namespace kalvex {
namespace {

constexpr std::size_t kBlockSamples = std::size_t{kCaptureFrames} * kChannels;

// --- The fit of one block -------------------------------------------------------------

struct Tone {
    double amplitude;
    double phaseDeg;  // of the cosine at frame 0
};

struct InputSignal {
    double dc;
    Tone low;
    Tone high;
    double noiseRms;
};

struct FitCase {
    const char* name;
    InputSignal left;
    InputSignal right;
};

void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

// Writes one channel of a block and returns how many of its samples hit full scale.
int synthesize(const InputSignal& s, int channel, std::mt19937_64& rng,
               std::vector<int16_t>& frames) {
    std::normal_distribution<double> gauss(0.0, 1.0);
    int clipped = 0;
    for (int n = 0; n < kCaptureFrames; ++n) {
        const double low = 2 * std::numbers::pi * n / kToneLowPeriod + s.low.phaseDeg * M_PI / 180;
        const double high =
            2 * std::numbers::pi * n / kToneHighPeriod + s.high.phaseDeg * M_PI / 180;
        const double v = std::round(s.dc + s.low.amplitude * std::cos(low) +
                                    s.high.amplitude * std::cos(high) + s.noiseRms * gauss(rng));
        const double sample = std::clamp(v, -32768.0, 32767.0);
        if (sample == -32768.0 || sample == 32767.0) ++clipped;
        frames[std::size_t{kChannels} * static_cast<std::size_t>(n) +
               static_cast<std::size_t>(channel)] = static_cast<int16_t>(sample);
    }
    return clipped;
}

class FitBlockTest : public testing::TestWithParam<FitCase> {};

// Each input's tones come back with their amplitude and phase, the residual is the noise
// plus the rounding to whole samples, and the full-scale samples are counted.
TEST_P(FitBlockTest, FindsTonesNoiseAndClipping) {
    const FitCase& c = GetParam();
    std::mt19937_64 rng(7);
    std::vector<int16_t> frames(kBlockSamples);
    const int clippedLeft = synthesize(c.left, 0, rng, frames);
    const int clippedRight = synthesize(c.right, 1, rng, frames);
    const BlockFit fit = FitBlock(frames.data());

    const InputSignal* inputs[2] = {&c.left, &c.right};
    const int clipped[2] = {clippedLeft, clippedRight};
    for (int ch = 0; ch < 2; ++ch) {
        SCOPED_TRACE(ch ? "right" : "left");
        const InputSignal& s = *inputs[ch];
        const InputFit& in = fit.inputs[ch];
        EXPECT_EQ(in.clipped, clipped[ch]);
        if (clipped[ch] > 0) continue;  // a clipped wave is no longer two tones
        // Each fitted part scatters by about noise * sqrt(2 / N); allow five times that.
        const double tolerance = 5 * std::hypot(s.noiseRms, 0.3) * std::sqrt(2.0 / kCaptureFrames);
        const auto expect = [&](const Complex& got, const Tone& tone) {
            const std::complex<double> want =
                std::polar(tone.amplitude, tone.phaseDeg * M_PI / 180);
            EXPECT_NEAR(got.re, want.real(), tolerance);
            EXPECT_NEAR(got.im, want.imag(), tolerance);
        };
        expect(in.low, s.low);
        expect(in.high, s.high);
        const double rounding = 1 / std::sqrt(12.0);
        const double expected = std::hypot(s.noiseRms, rounding);
        EXPECT_NEAR(in.residualRms, expected, expected * 0.03);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, FitBlockTest,
    testing::Values(
        FitCase{"Quiet", {0, {15000, 0}, {15000, 0}, 0.5}, {0, {100, -30}, {50, 120}, 0.5}},
        FitCase{"NoisyWithDc",
                {-400, {8000, 77}, {3000, -170}, 12},
                {250, {9000, 80}, {2500, -160}, 3.3}},
        FitCase{"LeftClips", {0, {25000, 0}, {15000, 10}, 1}, {0, {10000, 0}, {10000, 10}, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The prediction against the scatter of real passes --------------------------------

std::vector<int16_t> record(const BenchParams& params, const char* component, int blocks) {
    VirtualBench bench(params, ParseComponent(component));
    std::vector<int16_t> frames(kBlockSamples * static_cast<std::size_t>(blocks));
    bench.recordTestSignal(frames.data(), frames.size() / kChannels);
    return frames;
}

const int16_t* block(const std::vector<int16_t>& frames, int index) {
    return frames.data() + kBlockSamples * static_cast<std::size_t>(index);
}

// The instrument calibrated on the bench (quietly, so that the constants carry no noise of
// their own), in a settings file of its own.
class CalibratedState : public testing::Test {
protected:
    static void SetUpTestSuite() {
        file_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                          ("kalvex-card-check-" + std::to_string(getpid())));
        state_ = new MeasurementState;
        BenchParams quiet;
        quiet.noise = -400;
        for (const char* component : {"short", "open", "R=100"}) {
            const auto frames = record(quiet, component, 2);
            ProcessBlock(*state_, DetectBlock(block(frames, 1)), MeasurementMode::R);
            if (component[0] == 's') Button1Click(*state_, *file_);
            if (component[0] == 'o') Button6Click(*state_, *file_);
            if (component[0] == 'R') Button2Click(*state_, *file_);
        }
    }
    static void TearDownTestSuite() {
        std::filesystem::remove(*file_);
        delete file_;
        delete state_;
    }

    static CardCheck checkOn(const BenchParams& params, int blocks = 8, uint64_t gaps = 0) {
        const auto frames = record(params, "short", blocks + 1);
        std::vector<BlockFit> fits;
        for (int b = 1; b <= blocks; ++b) fits.push_back(FitBlock(block(frames, b)));
        return SummariseCardCheck(fits, state_->constants, gaps);
    }

    static std::filesystem::path* file_;
    static MeasurementState* state_;
};
std::filesystem::path* CalibratedState::file_ = nullptr;
MeasurementState* CalibratedState::state_ = nullptr;

struct ScatterCase {
    const char* component;
    double noise;  // dBFS
};

void PrintTo(const ScatterCase& c, std::ostream* os) { *os << c.component << " " << c.noise; }

class PredictionTest : public CalibratedState, public testing::WithParamInterface<ScatterCase> {};

// The reading as the window shows it in the range's mode, from one pass's four results.
double readingOf(MeasurementMode mode, const std::array<float, 4>& impedance) {
    MeasurementState s;
    s.R1 = impedance[0];
    s.X1 = impedance[1];
    s.R2 = impedance[2];
    s.X2 = impedance[3];
    switch (mode) {
        case MeasurementMode::L:
            return ComputeInductance(s).value;
        case MeasurementMode::C:
            return ComputeCapacitance(s).value;
        default:
            return s.R2;
    }
}

// Over 120 blocks (a standard deviation known to about 7 %) the readings scatter as the
// check predicts from the shorted probes, across all three modes, the blend bands of L and
// C and both ends of each range.
TEST_P(PredictionTest, MatchesTheScatterOfTheReadings) {
    const ScatterCase& c = GetParam();
    BenchParams params;
    params.noise = c.noise;
    const CardCheck check = checkOn(params);
    const auto it = std::find_if(
        check.predicted.begin(), check.predicted.end(),
        [&](const RangePrediction& p) { return std::string(p.range.name) == c.component; });
    ASSERT_NE(it, check.predicted.end());
    ASSERT_TRUE(it->sigmaPercent.has_value());

    constexpr int kBlocks = 120;
    params.seed = 99;  // noise of its own, not the check's
    const auto frames = record(params, c.component, kBlocks + 1);
    MeasurementState state;
    state.constants = state_->constants;
    std::vector<double> readings;
    for (int b = 1; b <= kBlocks; ++b) {
        const PassResult r = ProcessBlock(state, DetectBlock(block(frames, b)), it->range.mode);
        ASSERT_FALSE(r.error) << *r.error;
        readings.push_back(readingOf(it->range.mode, *r.impedance));
    }
    double mean = 0, square = 0;
    for (double v : readings) mean += v / kBlocks;
    for (double v : readings) square += (v - mean) * (v - mean);
    const double observed = 100 * std::sqrt(square / (kBlocks - 1)) / std::fabs(mean);
    EXPECT_NEAR(mean, it->range.value * (it->range.mode == MeasurementMode::C ? 1e6 : 1),
                std::fabs(mean) * 0.05);
    RecordProperty("ratio", std::to_string(*it->sigmaPercent / observed));
    EXPECT_GT(*it->sigmaPercent, observed / 1.25);
    EXPECT_LT(*it->sigmaPercent, observed * 1.25);
}

INSTANTIATE_TEST_SUITE_P(Ranges, PredictionTest,
                         testing::Values(ScatterCase{"R=1", -80}, ScatterCase{"R=10k", -90},
                                         ScatterCase{"R=1M", -80}, ScatterCase{"C=100p", -80},
                                         ScatterCase{"C=10u", -80}, ScatterCase{"C=1m", -80},
                                         ScatterCase{"L=10u", -80}, ScatterCase{"L=100m", -80},
                                         ScatterCase{"L=10", -90}),
                         [](const auto& info) {
                             std::string name = info.param.component;
                             std::replace(name.begin(), name.end(), '=', '_');
                             return name + "_" +
                                    std::to_string(static_cast<int>(-info.param.noise));
                         });

// --- The verdict ----------------------------------------------------------------------

struct VerdictCase {
    const char* name;
    const char* bench;
    uint64_t gaps;
    const char* firstToFix;
};

void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

class VerdictTest : public CalibratedState, public testing::WithParamInterface<VerdictCase> {};

// The first thing to fix, in order: no signal, clipping, gaps, a low level, a noisy input,
// an unbalanced input.
TEST_P(VerdictTest, NamesTheFirstThingToFix) {
    const VerdictCase& c = GetParam();
    const CardCheck check = checkOn(ParseBench(c.bench), 2, c.gaps);
    EXPECT_NE(check.verdict.find(std::string("First to fix: ") + c.firstToFix), std::string::npos)
        << check.verdict;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, VerdictTest,
    testing::Values(VerdictCase{"Good", "", 0, "nothing."},
                    // A muted output, even when the stream also had gaps.
                    VerdictCase{"Muted", "gain_l=0,gain_r=0", 512,
                                "no signal (no test signal on the left and right inputs: check "
                                "the wiring and the volumes)."},
                    VerdictCase{"RightLeadOff", "gain_r=0", 0,
                                "no signal (no test signal on the right input"},
                    VerdictCase{"Clipping", "gain_l=1.3,noise=-70", 5, "clipping ("},
                    VerdictCase{"Gaps", "noise=-70", 512,
                                "gaps in the audio (512 frames lost, 0 device xruns)"},
                    VerdictCase{"LevelTooLow", "gain_l=0.1,gain_r=0.1,noise=-70", 0,
                                "the level is too low (-20."},
                    VerdictCase{"NoisyInput", "noise=-75", 0, "a noisy input ("},
                    VerdictCase{"UnbalancedInput", "gain_r=0.3", 0,
                                "an unbalanced input (right against left -7."},
                    VerdictCase{"PhaseOffInputs", "skew=1", 0, "an unbalanced input"}),
    [](const auto& info) { return std::string(info.param.name); });

// Silent inputs: no level, no noise, no prediction, and the verdict says so.
TEST(CardCheckTest, SilentInputsPredictNothing) {
    std::vector<int16_t> silence(kBlockSamples);
    const CardCheck check = SummariseCardCheck({FitBlock(silence.data())}, {}, 0);
    EXPECT_EQ(check.blocks, 1);
    for (int ch = 0; ch < 2; ++ch) {
        EXPECT_TRUE(std::isinf(check.levelDbfs[ch]));
        EXPECT_TRUE(std::isinf(check.noiseDbfs[ch]));
    }
    ASSERT_EQ(check.predicted.size(), CheckedRanges().size());
    for (const RangePrediction& p : check.predicted) {
        EXPECT_FALSE(p.sigmaPercent) << p.range.name;
        EXPECT_FALSE(p.blocksForTenthPercent) << p.range.name;
    }
    EXPECT_EQ(check.verdict,
              "Within 0.1 %: none. Within 1 %: none. First to fix: no signal (no test signal on "
              "the left and right inputs: check the wiring and the volumes).");
}

// The ranges read as runs per mode, and a range outside 0.1 % says how many blocks would
// bring it there: (sigma / 0.1)^2, rounded up.
TEST_F(CalibratedState, VerdictListsRangesAndBlocksToAverage) {
    BenchParams params;
    params.noise = -80;
    const CardCheck check = checkOn(params);
    for (const RangePrediction& p : check.predicted) {
        ASSERT_TRUE(p.sigmaPercent && p.blocksForTenthPercent) << p.range.name;
        const double needed = (*p.sigmaPercent / 0.1) * (*p.sigmaPercent / 0.1);
        EXPECT_GE(static_cast<double>(*p.blocksForTenthPercent), needed) << p.range.name;
        EXPECT_LT(static_cast<double>(*p.blocksForTenthPercent), std::max(needed + 1, 2.0))
            << p.range.name;
    }
    // Mid-range R is far better than the ends; R=1M is beyond 1 % at this noise.
    EXPECT_EQ(check.verdict.rfind("Within 0.1 %: R 1 to 10k; C ", 0), 0u) << check.verdict;
    EXPECT_NE(check.verdict.find("Within 1 %: R 1 to 100k; C "), std::string::npos)
        << check.verdict;
    EXPECT_NE(check.verdict.find("Blocks to average for 0.1 %: R=100k "), std::string::npos)
        << check.verdict;
}

// --- Distortion apart from noise -------------------------------------------------------

// A block of both inputs alike: ToneLow and ToneHigh at 15000, ToneLow's harmonics of the
// amplitudes given (by order), and Gaussian noise.
std::vector<int16_t> distortedBlock(const std::vector<std::pair<int, double>>& harmonics,
                                    double noiseRms, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<int16_t> frames(kBlockSamples);
    for (int n = 0; n < kCaptureFrames; ++n) {
        const double angle = 2 * std::numbers::pi * n / kToneLowPeriod;
        double v = 15000 * std::cos(angle) + 15000 * std::cos(10 * angle);
        for (const auto& [order, amplitude] : harmonics) v += amplitude * std::cos(order * angle);
        for (int ch = 0; ch < kChannels; ++ch) {
            frames[std::size_t{kChannels} * static_cast<std::size_t>(n) +
                   static_cast<std::size_t>(ch)] =
                static_cast<int16_t>(std::round(v + noiseRms * gauss(rng)));
        }
    }
    return frames;
}

struct DistortionCase {
    const char* name;
    std::vector<std::pair<int, double>> harmonics;
    double noiseRms;
    double thdDb;  // expected; from -80 down, a bound: noise leaves an estimate that scatters
    const char* firstToFix;
};

void PrintTo(const DistortionCase& c, std::ostream* os) { *os << c.name; }

class DistortionTest : public testing::TestWithParam<DistortionCase> {};

// The odd harmonics are fitted apart: they make the THD, not the noise floor, and the verdict
// names distortion or noise for what they are.
TEST_P(DistortionTest, IsToldApartFromNoise) {
    const DistortionCase& c = GetParam();
    std::vector<BlockFit> fits;
    for (uint64_t seed = 1; seed <= 2; ++seed) {
        fits.push_back(FitBlock(distortedBlock(c.harmonics, c.noiseRms, seed).data()));
    }
    const CardCheck check = SummariseCardCheck(fits, {}, 0);
    for (int ch = 0; ch < 2; ++ch) {
        if (c.thdDb <= -80) {
            EXPECT_LT(check.thdDb[ch], c.thdDb) << ch;
        } else {
            EXPECT_NEAR(check.thdDb[ch], c.thdDb, 1.0) << ch;
        }
        // The noise as made, and the rounding to whole samples (1/12 LSB squared).
        const double noise = std::sqrt(c.noiseRms * c.noiseRms + 1.0 / 12);
        EXPECT_NEAR(check.noiseDbfs[ch], 20 * std::log10(noise / 32768), 0.3) << ch;
    }
    EXPECT_NE(check.verdict.find(std::string("First to fix: ") + c.firstToFix), std::string::npos)
        << check.verdict;
}

INSTANTIATE_TEST_SUITE_P(
    Harmonics, DistortionTest,
    testing::Values(
        // Rounding alone leaves harmonics far below anything the verdict names.
        DistortionCase{"Clean", {}, 1.0, -100, "nothing."},
        DistortionCase{"Third", {{3, 150}}, 1.0, -40, "distortion (left, THD -40.0 dB"},
        DistortionCase{
            "ThirdAndNineteenth", {{3, 15}, {19, 15}}, 1.0, -57, "distortion (left, THD -57.0 dB"},
        DistortionCase{"NoiseNotDistortion", {}, 40.0, -80, "a noisy input (left, "}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Blocks with a discontinuity --------------------------------------------------------

// A block that holds a splice (its second half taken 7 frames late), or whose capture counted
// a loss, is left out of every figure and listed; the others give what they give alone.
TEST_F(CalibratedState, ABlockWithADiscontinuityIsLeftOut) {
    BenchParams params;
    params.noise = -80;
    auto frames = record(params, "short", 9);
    std::vector<BlockFit> clean, all;
    for (int b = 1; b <= 8; ++b) {
        std::vector<int16_t> copy(block(frames, b), block(frames, b) + kBlockSamples);
        if (b == 3) {
            std::copy(block(frames, b + 1) + kBlockSamples / 2 + 7 * kChannels,
                      block(frames, b + 1) + kBlockSamples, copy.begin() + kBlockSamples / 2);
        }
        all.push_back(FitBlock(copy.data()));
        if (b == 5) all.back().lossCounted = true;
        if (b != 3 && b != 5) clean.push_back(all.back());
    }
    const CardCheck broken = SummariseCardCheck(all, state_->constants, 0);
    const CardCheck alone = SummariseCardCheck(clean, state_->constants, 0);
    EXPECT_EQ(broken.leftOut, (std::vector<int>{2, 4}));
    EXPECT_EQ(broken.blocks, 6);
    for (int ch = 0; ch < 2; ++ch) EXPECT_EQ(broken.noiseDbfs[ch], alone.noiseDbfs[ch]);
    EXPECT_EQ(broken.verdict, alone.verdict);
    for (std::size_t i = 0; i < alone.predicted.size(); ++i) {
        EXPECT_EQ(broken.predicted[i].sigmaPercent, alone.predicted[i].sigmaPercent);
        ASSERT_TRUE(broken.predicted[i].measuredPercent) << alone.predicted[i].range.name;
    }

    // When every block is broken there is nothing better: all are used.
    for (BlockFit& b : all) b.lossCounted = true;
    const CardCheck everything = SummariseCardCheck(all, state_->constants, 0, 4);
    EXPECT_EQ(everything.blocks, 8);
    EXPECT_TRUE(everything.leftOut.empty());
    EXPECT_NE(everything.verdict.find("First to fix: gaps in the audio"), std::string::npos);
}

// Over many blocks the spread measured from the blocks' own phasors agrees with the
// prediction from the residual noise, through the same model, in every mode and blend band.
TEST_F(CalibratedState, MeasuredSpreadAgreesWithThePrediction) {
    BenchParams params;
    params.noise = -80;
    const CardCheck check = checkOn(params, 80);
    for (const RangePrediction& p : check.predicted) {
        ASSERT_TRUE(p.sigmaPercent && p.measuredPercent) << p.range.name;
        // 80 blocks know a standard deviation to about 8 %.
        EXPECT_NEAR(*p.measuredPercent / *p.sigmaPercent, 1.0, 0.3) << p.range.name;
    }
}

}  // namespace
}  // namespace kalvex
