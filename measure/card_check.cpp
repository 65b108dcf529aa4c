#include "measure/card_check.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <numbers>

#include "audio/audio_format.h"

namespace kalvex {

namespace {

using Cx = std::complex<double>;

constexpr double kFullScale = 32768.0;
constexpr double kToneLowOmega = 2 * std::numbers::pi * kToneLowHz;

// Samples with a nonzero reference weight in each real part of a tone's sums.
constexpr double kWeightedLow = kCaptureFrames;
constexpr double kWeightedHigh = kCaptureFrames / 2.0;

// Thresholds of the verdict.
constexpr double kLevelTooLowDbfs = -10.0;  // the bar below a third; aim for 70-90 %
constexpr double kNoisyDbfs = -84.0;        // about 2 LSB RMS: a 16-bit input does better
// A block whose residual power exceeds the median block's this many times, plus one LSB
// squared for inputs that are nearly exact, holds a discontinuity: noise power scatters by
// about 1 % from block to block.
constexpr double kDiscontinuityFactor = 4.0;

// ToneLow's odd harmonics that the fit takes apart: below the Nyquist frequency, and apart
// from ToneHigh, the 10th.
constexpr int kHarmonics[] = {3, 5, 7, 9, 11, 13, 15, 17, 19};
constexpr double kDistortedDb = -60.0;  // 0.1 % of harmonics
constexpr double kRounding = 1.0 / 12;  // the variance of rounding to whole samples, LSB^2
constexpr double kUnbalancedDb = 3.0;
constexpr double kUnbalancedDeg = 20.0;

Cx toCx(const Complex& c) { return {c.re, c.im}; }

double dbfs(double value) { return 20 * std::log10(value / kFullScale); }

template <typename Get>
double meanOf(const std::vector<BlockFit>& blocks, Get get) {
    double sum = 0;
    for (const BlockFit& b : blocks) sum += get(b);
    return sum / static_cast<double>(blocks.size());
}

template <typename Get>
double spreadOf(const std::vector<BlockFit>& blocks, Get get) {
    if (blocks.size() < 2) return 0;
    const double mean = meanOf(blocks, get);
    double sum = 0;
    for (const BlockFit& b : blocks) sum += (get(b) - mean) * (get(b) - mean);
    return std::sqrt(sum / static_cast<double>(blocks.size() - 1));
}

// Right against left at one tone of one block; the phase taken within +-180 degrees of
// `around`, so that a balance near 180 degrees does not average to 0.
Balance balanceOf(const BlockFit& b, bool high, double around = 0) {
    const Cx left = toCx(high ? b.inputs[0].high : b.inputs[0].low);
    const Cx right = toCx(high ? b.inputs[1].high : b.inputs[1].low);
    const Cx ratio = right / left;
    double phase = std::arg(ratio) * 180 / std::numbers::pi;
    phase -= 360 * std::round((phase - around) / 360);
    return {20 * std::log10(std::abs(ratio)), phase};
}

std::string fixed(double value, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

// "R 10 to 100k; C 1n to 100u": the ranges that pass, as runs in table order per mode.
std::string rangesWhere(const std::vector<RangePrediction>& predicted, double limitPercent) {
    auto passes = [&](std::size_t k) {
        return predicted[k].sigmaPercent && *predicted[k].sigmaPercent <= limitPercent;
    };
    auto value = [&](std::size_t k) { return std::string(predicted[k].range.name).substr(2); };
    std::string text;
    for (std::size_t start = 0; start < predicted.size();) {
        std::size_t end = start;
        while (end < predicted.size() && predicted[end].range.mode == predicted[start].range.mode) {
            ++end;
        }
        std::string runs;
        for (std::size_t i = start; i < end; ++i) {
            if (!passes(i)) continue;
            std::size_t last = i;
            while (last + 1 < end && passes(last + 1)) ++last;
            runs += (runs.empty() ? "" : ", ") + value(i) + (last > i ? " to " + value(last) : "");
            i = last;
        }
        if (!runs.empty()) {
            text += (text.empty() ? "" : "; ") + std::string(1, predicted[start].range.name[0]) +
                    " " + runs;
        }
        start = end;
    }
    return text.empty() ? "none" : text;
}

std::string firstToFix(const CardCheck& c) {
    // Silence also reads as a low level, and can come with the gaps of a stalled stream.
    if (const std::string text = NoSignalText(c.signal); !text.empty()) {
        return "no signal (" + text + ")";
    }
    const int64_t clipped = c.clipped[0] + c.clipped[1];
    if (clipped > 0) {
        return "clipping (" + std::to_string(clipped) +
               " samples at full scale): turn the output or input volume down";
    }
    if (c.gapFrames > 0 || c.deviceXruns > 0) {
        return "gaps in the audio (" + std::to_string(c.gapFrames) + " frames lost, " +
               std::to_string(c.deviceXruns) +
               " device xruns): close other audio programs or choose another device";
    }
    // One input far below the other is an unbalanced input, below.
    const double level = std::max(c.levelDbfs[0], c.levelDbfs[1]);
    if (!(level >= kLevelTooLowDbfs)) {
        return "the level is too low (" +
               (std::isfinite(level) ? fixed(level, 1) + " dBFS" : std::string("no signal")) +
               "): turn the output or input volume up until the level bar reads 70-90 %";
    }
    const int distorted = c.thdDb[1] > c.thdDb[0] ? 1 : 0;
    if (c.thdDb[distorted] > kDistortedDb) {
        return std::string("distortion (") + (distorted ? "right" : "left") + ", THD " +
               fixed(c.thdDb[distorted], 1) +
               " dB of the 1102.5 Hz tone): turn the output volume down, and the input gain "
               "up if the level falls too low";
    }
    const int noisier = c.noiseDbfs[1] > c.noiseDbfs[0] ? 1 : 0;
    if (c.noiseDbfs[noisier] > kNoisyDbfs) {
        return std::string("a noisy input (") + (noisier ? "right" : "left") + ", " +
               fixed(c.noiseDbfs[noisier], 1) +
               " dBFS): use the line input, a shorter or shielded cable, and a lower input gain "
               "with a higher output volume";
    }
    for (int t = 0; t < 2; ++t) {
        const Balance& b = c.balance[t];
        if (std::fabs(b.gainDb) > kUnbalancedDb || std::fabs(b.phaseDeg) > kUnbalancedDeg) {
            return std::string("an unbalanced input (right against left ") + fixed(b.gainDb, 2) +
                   " dB, " + fixed(b.phaseDeg, 1) + " deg at " + (t ? "11025" : "1102.5") +
                   " Hz): set both input volumes alike, and check that the probes are shorted";
        }
    }
    return "nothing";
}

std::string verdictOf(const CardCheck& c) {
    std::string text = "Within 0.1 %: " + rangesWhere(c.predicted, 0.1) +
                       ". Within 1 %: " + rangesWhere(c.predicted, 1.0) + ".";
    std::string averaging;
    for (const RangePrediction& p : c.predicted) {
        if (!p.blocksForTenthPercent || *p.blocksForTenthPercent < 2 || *p.sigmaPercent > 1.0) {
            continue;
        }
        averaging += std::string(averaging.empty() ? "" : ", ") + p.range.name + " " +
                     std::to_string(*p.blocksForTenthPercent);
    }
    if (!averaging.empty()) text += " Blocks to average for 0.1 %: " + averaging + ".";
    return text + " First to fix: " + firstToFix(c) + ".";
}

}  // namespace

BlockFit FitBlock(const int16_t* interleaved) {
    // Over whole periods of ToneLow, DC and the cosine and sine of each tone and harmonic are
    // orthogonal, so the least-squares fit is a projection on each.
    static const auto kLowTable = [] {
        std::array<std::array<double, 2>, kToneLowPeriod> t{};
        for (int k = 0; k < kToneLowPeriod; ++k) {
            const double angle = 2 * std::numbers::pi * k / kToneLowPeriod;
            t[k] = {std::cos(angle), std::sin(angle)};
        }
        return t;
    }();
    static constexpr int kHighCos[kToneHighPeriod] = {1, 0, -1, 0};
    static constexpr int kHighSin[kToneHighPeriod] = {0, 1, 0, -1};
    constexpr std::size_t kHarmonicCount = std::size(kHarmonics);
    constexpr double n = kCaptureFrames;

    BlockFit fit;
    fit.sums = DetectBlock(interleaved);
    for (int ch = 0; ch < kChannels; ++ch) {
        double dc = 0, lc = 0, ls = 0, hc = 0, hs = 0;
        std::array<double, kHarmonicCount> kc{}, ks{};
        InputFit& in = fit.inputs[ch];
        for (int i = 0; i < kCaptureFrames; ++i) {
            const int16_t raw = interleaved[kChannels * i + ch];
            const double x = raw;
            if (raw == -32768 || raw == 32767) ++in.clipped;
            const int phase = i % kToneLowPeriod;
            dc += x;
            lc += x * kLowTable[phase][0];
            ls += x * kLowTable[phase][1];
            hc += x * kHighCos[i % kToneHighPeriod];
            hs += x * kHighSin[i % kToneHighPeriod];
            for (std::size_t h = 0; h < kHarmonicCount; ++h) {
                const auto& t = kLowTable[(kHarmonics[h] * phase) % kToneLowPeriod];
                kc[h] += x * t[0];
                ks[h] += x * t[1];
            }
        }
        dc /= n;
        lc *= 2 / n, ls *= 2 / n, hc *= 2 / n, hs *= 2 / n;
        double harmonicPower = 0;
        for (std::size_t h = 0; h < kHarmonicCount; ++h) {
            kc[h] *= 2 / n, ks[h] *= 2 / n;
            harmonicPower += kc[h] * kc[h] + ks[h] * ks[h];
        }
        double residual = 0;
        for (int i = 0; i < kCaptureFrames; ++i) {
            const int phase = i % kToneLowPeriod;
            double model = dc + lc * kLowTable[phase][0] + ls * kLowTable[phase][1] +
                           hc * kHighCos[i % kToneHighPeriod] + hs * kHighSin[i % kToneHighPeriod];
            for (std::size_t h = 0; h < kHarmonicCount; ++h) {
                const auto& t = kLowTable[(kHarmonics[h] * phase) % kToneLowPeriod];
                model += kc[h] * t[0] + ks[h] * t[1];
            }
            const double r = interleaved[kChannels * i + ch] - model;
            residual += r * r;
        }
        in.low = {lc, -ls};
        in.high = {hc, -hs};
        in.harmonics = std::sqrt(harmonicPower);
        // Five parameters for DC and the tones, two per harmonic.
        in.residualRms = std::sqrt(residual / (n - 5 - 2 * static_cast<double>(kHarmonicCount)));
    }
    return fit;
}

const std::vector<RangeComponent>& CheckedRanges() {
    static const std::vector<RangeComponent> kRanges = {
        {"R=1", MeasurementMode::R, 1},         {"R=10", MeasurementMode::R, 10},
        {"R=100", MeasurementMode::R, 100},     {"R=1k", MeasurementMode::R, 1e3},
        {"R=10k", MeasurementMode::R, 1e4},     {"R=100k", MeasurementMode::R, 1e5},
        {"R=1M", MeasurementMode::R, 1e6},      {"C=100p", MeasurementMode::C, 100e-12},
        {"C=1n", MeasurementMode::C, 1e-9},     {"C=10n", MeasurementMode::C, 10e-9},
        {"C=100n", MeasurementMode::C, 100e-9}, {"C=1u", MeasurementMode::C, 1e-6},
        {"C=10u", MeasurementMode::C, 10e-6},   {"C=100u", MeasurementMode::C, 100e-6},
        {"C=1m", MeasurementMode::C, 1e-3},     {"L=10u", MeasurementMode::L, 10e-6},
        {"L=100u", MeasurementMode::L, 100e-6}, {"L=1m", MeasurementMode::L, 1e-3},
        {"L=10m", MeasurementMode::L, 10e-3},   {"L=100m", MeasurementMode::L, 100e-3},
        {"L=1", MeasurementMode::L, 1},         {"L=10", MeasurementMode::L, 10},
    };
    return kRanges;
}

// How noise on the phasors becomes noise on the reading.
//
// Detection: white noise of RMS s on an input adds to each real part of a tone's sums a
// sum of independent samples weighted +1, -1 or 0, whose variance is the number of nonzero
// weights times s^2: 20400 s^2 at ToneLow (square waves weight every sample), 10200 s^2 at
// ToneHigh (every other sample). The in-phase and quadrature references, and the references
// of the two tones, are orthogonal over a ToneLow period, so all these noises are
// uncorrelated: the noise on each phasor is circular, and the two tones are independent.
// The signal part carries the detection's gain per unit amplitude (10200 at ToneHigh,
// 1020 / sin(pi/40) at ToneLow); the shorted phasors measured in the same sums carry it too.
//
// Circuit: with Z between the probes, the source on the left input and the reference on the
// right, the raw quotient is Zm = Z || Zp, the left input stays U = U0 (as shorted), and
// V = U0 / (K (1 + Zm / R)), which is what makes the formulas give back Z:
//     Zm = R (U - K V) / (K V),    Z = Zm Zp / (Zp - Zm).
// Both are analytic in U and V, so to first order, with A = dZ/dZm = Zp^2 / (Zp - Zm)^2,
//     dZ = A R / (K V) dU - A R U / (K V^2) dV,
// and circular noise stays circular: Re Z and Im Z each get the variance
//     |A R / (K V)|^2 varU + |A R U / (K V^2)|^2 varV    (var = variance of one part).
//
// Reading: mode R shows R2, so sigma = sd(Z2) / R2. Modes L and C show the blend of the
// reactances of both tones (BlendInductance, BlendCapacitance), proportional to their
// readings or to their inverse, so their relative deviation is sd(X) / |X|, with
// sd(X)^2 = (dX/dX1)^2 var1 + (dX/dX2)^2 var2 from the blend's own slopes.
namespace {

struct Sensitivity {
    double value = 0;               // the reading's reactance or resistance, ohm
    bool imaginary = false;         // the reading follows Im Z (modes L and C), else Re Z
    std::array<double, 2> slope{};  // d reading / d part of Z, per tone ([0] ToneLow)
    std::array<Cx, 2> perLeft{};    // dZ / dU per tone, U taken real
    std::array<Cx, 2> perRight{};   // dZ / dV per tone, in the same frame
};

std::optional<Sensitivity> sensitivityOf(const std::array<ToneNoise, 2>& tones,
                                         const CalibrationConstants& constants,
                                         const RangeComponent& range) {
    const Complex* k[2] = {&constants.CCK, &constants.CK};
    const Complex* r[2] = {&constants.CCR, &constants.CR};
    const Complex* zp[2] = {&constants.CCZ, &constants.CZ};
    const double omega[2] = {kToneLowOmega, kToneHighOmega};
    Sensitivity s;
    std::array<Cx, 2> z{};
    for (int t = 0; t < 2; ++t) {
        // The phasors here are conjugated: an inductor has a negative reactance.
        switch (range.mode) {
            case MeasurementMode::L:
                z[t] = {0, -omega[t] * range.value};
                break;
            case MeasurementMode::C:
                z[t] = {0, 1 / (omega[t] * range.value)};
                break;
            default:
                z[t] = {range.value, 0};
        }
        const Cx K = toCx(*k[t]), R = toCx(*r[t]), Zp = toCx(*zp[t]);
        const Cx zm = z[t] * Zp / (z[t] + Zp);
        const Cx u = toCx(tones[t].left);
        const Cx v = u / (K * (1.0 + zm / R));
        const Cx a = Zp * Zp / ((Zp - zm) * (Zp - zm));
        s.perLeft[t] = a * R / (K * v);
        s.perRight[t] = -a * R * u / (K * v * v);
    }
    const double x1 = z[1].imag(), x2 = z[0].imag();
    try {
        switch (range.mode) {
            case MeasurementMode::L:
            case MeasurementMode::C: {
                const ReactanceBlend blend = range.mode == MeasurementMode::L
                                                 ? BlendInductance(x1, x2)
                                                 : BlendCapacitance(x1, x2);
                s.value = blend.value;
                s.imaginary = true;
                s.slope = {blend.slopeX2, blend.slopeX1};
                break;
            }
            default:
                s.value = z[0].real();
                s.slope = {1, 0};
        }
    } catch (const ArithmeticError&) {
        return std::nullopt;  // a reactance beyond single precision
    }
    return s;
}

std::optional<double> percentOf(double sd, double value) {
    const double percent = 100 * sd / std::fabs(value);
    if (!std::isfinite(percent)) return std::nullopt;
    return percent;
}

}  // namespace

std::optional<double> PredictSigmaPercent(const std::array<ToneNoise, 2>& tones,
                                          const CalibrationConstants& constants,
                                          const RangeComponent& range) {
    const auto s = sensitivityOf(tones, constants, range);
    if (!s) return std::nullopt;
    double variance = 0;
    for (int t = 0; t < 2; ++t) {
        variance += s->slope[t] * s->slope[t] *
                    (std::norm(s->perLeft[t]) * tones[t].leftVariance +
                     std::norm(s->perRight[t]) * tones[t].rightVariance);
    }
    return percentOf(std::sqrt(variance), s->value);
}

namespace {

// One block's tone phasors from the detection sums: [tone][input], ToneLow first.
using BlockPhasors = std::array<std::array<Cx, 2>, 2>;

BlockPhasors phasorsOf(const PhasorSums& p) {
    const auto cx = [](int32_t re, int32_t im) {
        return Cx{static_cast<double>(re), static_cast<double>(im)};
    };
    return {{{cx(p.lowLeftRe, p.lowLeftIm), cx(p.lowRightRe, p.lowRightIm)},
             {cx(p.highLeftRe, p.highLeftIm), cx(p.highRightRe, p.highRightIm)}}};
}

// The block-to-block spread of a range's reading in percent: each block's phasors less the
// mean of its run of unbroken blocks (a gap turns the phase of every block after it), in the
// frame where the left phasor is real, through the same sensitivities as the prediction.
std::optional<double> measuredPercent(const std::vector<std::vector<BlockPhasors>>& runs,
                                      const Sensitivity& s) {
    double sum = 0;
    std::size_t degrees = 0;
    for (const auto& run : runs) {
        if (run.size() < 2) continue;
        BlockPhasors mean{};
        for (const BlockPhasors& b : run) {
            for (int t = 0; t < 2; ++t) {
                for (int ch = 0; ch < 2; ++ch) mean[t][ch] += b[t][ch];
            }
        }
        for (auto& tone : mean) {
            for (Cx& phasor : tone) phasor /= static_cast<double>(run.size());
        }
        for (const BlockPhasors& b : run) {
            double deviation = 0;
            for (int t = 0; t < 2; ++t) {
                const Cx frame = std::abs(mean[t][0]) > 0
                                     ? std::conj(mean[t][0]) / std::abs(mean[t][0])
                                     : Cx{1, 0};
                const Cx dz = s.perLeft[t] * (b[t][0] - mean[t][0]) * frame +
                              s.perRight[t] * (b[t][1] - mean[t][1]) * frame;
                deviation += s.slope[t] * (s.imaginary ? dz.imag() : dz.real());
            }
            sum += deviation * deviation;
        }
        degrees += run.size() - 1;
    }
    if (degrees == 0) return std::nullopt;
    return percentOf(std::sqrt(sum / static_cast<double>(degrees)), s.value);
}

// The blocks (by index) that hold a discontinuity: a loss counted while they were captured,
// or a residual far above the median block's on either input.
std::vector<bool> discontinuities(const std::vector<BlockFit>& blocks) {
    std::vector<bool> broken(blocks.size());
    std::array<double, 2> median{};
    for (int ch = 0; ch < kChannels; ++ch) {
        std::vector<double> power;
        power.reserve(blocks.size());
        for (const BlockFit& b : blocks) {
            power.push_back(b.inputs[ch].residualRms * b.inputs[ch].residualRms);
        }
        std::nth_element(power.begin(), power.begin() + power.size() / 2, power.end());
        median[ch] = power[power.size() / 2];
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        broken[i] = blocks[i].lossCounted;
        for (int ch = 0; ch < kChannels; ++ch) {
            const double rms = blocks[i].inputs[ch].residualRms;
            if (rms * rms > kDiscontinuityFactor * median[ch] + 1) broken[i] = true;
        }
    }
    return broken;
}

}  // namespace

CardCheck SummariseCardCheck(const std::vector<BlockFit>& all,
                             const CalibrationConstants& constants, uint64_t gapFrames,
                             uint64_t deviceXruns) {
    CardCheck c;
    c.gapFrames = gapFrames;
    c.deviceXruns = deviceXruns;
    if (all.empty()) return c;

    // The blocks that count, and their runs of unbroken blocks for the measured spread.
    const std::vector<bool> broken = discontinuities(all);
    std::vector<BlockFit> blocks;
    std::vector<std::vector<BlockPhasors>> runs(1);
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (broken[i]) {
            c.leftOut.push_back(static_cast<int>(i));
            if (!runs.back().empty()) runs.emplace_back();
            continue;
        }
        blocks.push_back(all[i]);
        runs.back().push_back(phasorsOf(all[i].sums));
    }
    if (blocks.empty()) {
        // Nothing unbroken: the figures from every block, which the verdict's gaps explain.
        blocks = all;
        c.leftOut.clear();
        runs.assign(1, {});
        for (const BlockFit& b : all) runs.back().push_back(phasorsOf(b.sums));
    }
    c.blocks = static_cast<int>(blocks.size());

    std::array<double, 2> noiseVariance{};
    for (int ch = 0; ch < kChannels; ++ch) {
        const double low =
            meanOf(blocks, [&](const BlockFit& b) { return std::abs(toCx(b.inputs[ch].low)); });
        const double high =
            meanOf(blocks, [&](const BlockFit& b) { return std::abs(toCx(b.inputs[ch].high)); });
        c.levelDbfs[ch] = dbfs(low + high);
        (ch == 0 ? c.signal.left : c.signal.right) = low >= kSignalFloor && high >= kSignalFloor;
        for (const BlockFit& b : blocks) c.clipped[ch] += b.inputs[ch].clipped;
        const double residual = meanOf(blocks, [&](const BlockFit& b) {
            return b.inputs[ch].residualRms * b.inputs[ch].residualRms;
        });
        // An input that hears anything rounds it to whole samples: a loop that gives back the
        // played samples exactly (a sound server's digital loop, most runs) shows no noise only
        // because nothing changed the tones, and a component between the probes would. Below
        // that rounding the figure would be an accident of the loop (none, or 3 dB more where
        // a resampler rounds once more in some runs and not in others).
        noiseVariance[ch] = std::isfinite(c.levelDbfs[ch]) ? std::max(residual, kRounding) : 0;
        c.noiseDbfs[ch] = dbfs(std::sqrt(noiseVariance[ch]));
        // Noise alone gives each fitted cosine and sine an expected square of 2 s^2 / n: that
        // much is taken off, so that noise does not read as distortion.
        const double noiseInHarmonics =
            2.0 * 2 * std::size(kHarmonics) * residual / static_cast<double>(kCaptureFrames);
        const double harmonicPower = meanOf(blocks, [&](const BlockFit& b) {
            return b.inputs[ch].harmonics * b.inputs[ch].harmonics;
        });
        const double harmonics = std::sqrt(std::max(0.0, harmonicPower - noiseInHarmonics));
        c.thdDb[ch] =
            low > 0 ? 20 * std::log10(harmonics / low) : std::numeric_limits<double>::quiet_NaN();
    }
    for (int t = 0; t < 2; ++t) {
        const bool high = t == 1;
        const double around = balanceOf(blocks.front(), high).phaseDeg;
        auto gain = [&](const BlockFit& b) { return balanceOf(b, high, around).gainDb; };
        auto phase = [&](const BlockFit& b) { return balanceOf(b, high, around).phaseDeg; };
        c.balance[t] = {meanOf(blocks, gain), meanOf(blocks, phase)};
        c.balanceSpread[t] = {spreadOf(blocks, gain), spreadOf(blocks, phase)};
    }

    // The mean magnitude, not the magnitude of the mean: a gap turns the phase of every
    // block after it.
    auto magnitude = [&](auto re, auto im) {
        return meanOf(blocks, [&](const BlockFit& b) {
            return std::hypot(static_cast<double>(b.sums.*re), static_cast<double>(b.sums.*im));
        });
    };
    const std::array<ToneNoise, 2> tones = {
        ToneNoise{{magnitude(&PhasorSums::lowLeftRe, &PhasorSums::lowLeftIm), 0},
                  kWeightedLow * noiseVariance[0],
                  kWeightedLow * noiseVariance[1]},
        ToneNoise{{magnitude(&PhasorSums::highLeftRe, &PhasorSums::highLeftIm), 0},
                  kWeightedHigh * noiseVariance[0],
                  kWeightedHigh * noiseVariance[1]}};
    for (const RangeComponent& range : CheckedRanges()) {
        RangePrediction p{range, PredictSigmaPercent(tones, constants, range), std::nullopt,
                          std::nullopt};
        if (const auto s = sensitivityOf(tones, constants, range)) {
            p.measuredPercent = measuredPercent(runs, *s);
        }
        if (p.sigmaPercent) {
            const double blocksNeeded =
                std::ceil((*p.sigmaPercent / 0.1) * (*p.sigmaPercent / 0.1));
            if (blocksNeeded < static_cast<double>(std::numeric_limits<int64_t>::max())) {
                p.blocksForTenthPercent = std::max<int64_t>(1, static_cast<int64_t>(blocksNeeded));
            }
        }
        c.predicted.push_back(p);
    }
    c.verdict = verdictOf(c);
    return c;
}

}  // namespace kalvex
