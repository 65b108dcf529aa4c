#include "audio/virtual_bench.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "audio/audio_format.h"
#include "audio/detection.h"
#include "audio/signal.h"

namespace kalvex {
namespace {

using Cx = std::complex<double>;

TEST(ParseComponent, ReadsSeriesParts) {
    const struct {
        const char* text;
        Component expected;
    } cases[] = {
        {"short", {}},
        {" Open ", {.open = true}},
        {"R=1k", {.r = 1e3}},
        {"C=4.7u,ESR=0.3", {.r = 0.3, .c = 4.7e-6}},
        {"L=4.7m, R=1.2", {.r = 1.2, .l = 4.7e-3}},
        {"c=100p", {.c = 100e-12}},
        {"C=2\xC2\xB5", {.c = 2e-6}},
        {"R=2.2M,L=3n", {.r = 2.2e6, .l = 3e-9}},
        {"R=1G", {.r = 1e9}},
        // Unit words and the multiplier as the decimal point, as people type them.
        {"C=4.7uF", {.c = 4.7e-6}},
        {"L=4.7mH", {.l = 4.7e-3}},
        {"L=10h", {.l = 10.0}},
        {"R=1Meg", {.r = 1e6}},
        {"R=2meg", {.r = 2e6}},
        {"R=1m", {.r = 1e-3}},
        {"R=4k7", {.r = 4.7e3}},
        {"C=4u7F", {.c = 4.7e-6}},
        {"R=1M5", {.r = 1.5e6}},
        {"ESR=0.3ohm", {.r = 0.3}},
        {"R=10kOhm", {.r = 10e3}},
        {"R=2.2M\xCE\xA9", {.r = 2.2e6}},
        {"R=47\xE2\x84\xA6", {.r = 47.0}},
        {"C=1F", {.c = 1.0}},
        {"R=4k7ohm,C=100nF", {.r = 4.7e3, .c = 100e-9}},
    };
    for (const auto& c : cases) {
        const Component got = ParseComponent(c.text);
        EXPECT_EQ(got.open, c.expected.open) << c.text;
        EXPECT_DOUBLE_EQ(got.r, c.expected.r) << c.text;
        EXPECT_DOUBLE_EQ(got.l, c.expected.l) << c.text;
        EXPECT_DOUBLE_EQ(got.c, c.expected.c) << c.text;
    }
}

// "ref" is the standard resistor, asked for only then; it must be a resistance.
TEST(ParseProbes, RefIsTheStandardResistor) {
    int asked = 0;
    const auto standard = [&](double ohms) {
        return [&asked, ohms] {
            ++asked;
            return ohms;
        };
    };
    EXPECT_EQ(ParseProbes(" Ref ", standard(100.0)).r, 100.0);
    EXPECT_EQ(ParseProbes("R=4k7", standard(100.0)).r, 4700.0);
    EXPECT_EQ(asked, 1);
    for (const double bad : {0.0, -5.0, std::nan("")}) {
        try {
            ParseProbes("ref", standard(bad));
            ADD_FAILURE() << bad << " was taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("CE_real"), std::string::npos) << e.what();
        }
    }
}

// Each error message names the part that is wrong.
TEST(ParseText, ErrorsNameTheWrongPart) {
    const struct {
        const char* text;
        bool bench;
        const char* named;
    } cases[] = {
        {"", false, "empty"},
        {"R=1x", false, "R=1x"},
        {"R=1k,Q=3", false, "Q=3"},
        {"R=1,ESR=2", false, "ESR=2"},
        {"C=0", false, "C=0"},
        {"L=-1m", false, "L=-1m"},
        {"R", false, "\"R\""},
        {"R=1k,", false, "\"\""},
        {"rref=100,volume=3", true, "volume=3"},
        {"rin=20kk", true, "rin=20kk"},
        {"noise=nan", true, "noise=nan"},
        {"R=1e308G", false, "R=1e308G"},
        {"R=1kF", false, "R=1kF"},    // a unit word of another part
        {"C=100f", false, "C=100f"},  // femto or farad: neither is taken
        {"L=1mohm", false, "L=1mohm"},
        {"R=4k7k", false, "R=4k7k"},
        {"R=4.7k7", false, "R=4.7k7"},
        {"R=-4k7", false, "R=-4k7"},
        {"R=1 k", false, "R=1 k"},
        {"C=4.7Fu", false, "C=4.7Fu"},
        {"rref=100ohm", true, "rref=100ohm"},  // the bench's values take no unit words
        {"cin=1e300G", true, "cin=1e300G"},
        {"seed=-1", true, "seed=-1"},
        {"rref=0", true, "rref"},
        {"delay=-1", true, "delay"},
        {"delay=1,skew=-2", true, "skew"},
    };
    for (const auto& c : cases) {
        try {
            c.bench ? (void)ParseBench(c.text) : (void)ParseComponent(c.text);
            ADD_FAILURE() << c.text << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos)
                << c.text << " -> " << e.what();
        }
    }
}

TEST(ParseBench, SetsGivenKeysAndKeepsDefaults) {
    const BenchParams p = ParseBench("rin=20k, cin=100p,gain_r=0.5,noise=-90,seed=42,skew=-0.1");
    EXPECT_DOUBLE_EQ(p.rin, 20e3);
    EXPECT_DOUBLE_EQ(p.cin, 100e-12);
    EXPECT_DOUBLE_EQ(p.gain_r, 0.5);
    EXPECT_DOUBLE_EQ(p.noise, -90.0);
    EXPECT_EQ(p.seed, 42u);
    EXPECT_DOUBLE_EQ(p.skew, -0.1);
    EXPECT_DOUBLE_EQ(p.rref, BenchParams{}.rref);
    EXPECT_DOUBLE_EQ(p.delay, BenchParams{}.delay);
}

// An ideal bench: no source or input impedance, no stray capacitance, unit gains, no noise.
BenchParams idealBench() {
    return ParseBench("rout=0,rin=1e15,cin=0,stray=0,gain_l=1,gain_r=1,delay=0,skew=0,noise=-400");
}

struct Phasors {
    Cx highLeft, highRight, lowLeft, lowRight;
};

Phasors detect(const std::vector<int16_t>& block) {
    const PhasorSums s = DetectBlock(block.data());
    return {{double(s.highLeftRe), double(s.highLeftIm)},
            {double(s.highRightRe), double(s.highRightIm)},
            {double(s.lowLeftRe), double(s.lowLeftIm)},
            {double(s.lowRightRe), double(s.lowRightIm)}};
}

// The second block of a recording, clear of the start-up transient.
Phasors recordAndDetect(VirtualBench& bench) {
    std::vector<int16_t> rec(2 * 2 * kCaptureFrames);
    bench.recordTestSignal(rec.data(), 2 * kCaptureFrames);
    return detect(std::vector<int16_t>(rec.begin() + 2 * kCaptureFrames, rec.end()));
}

constexpr double kWHigh = 2 * std::numbers::pi * kToneHighHz;
constexpr double kWLow = 2 * std::numbers::pi * kToneLowHz;

Cx seriesImpedance(const Component& c, double w) {
    Cx z(c.r, w * c.l);
    if (c.c > 0) z += 1.0 / Cx(0, w * c.c);
    return z;
}

// On the ideal bench left / right is (rref + Z) / rref; the detected phasors are the
// conjugates of the engineering ones, so a capacitor shows a positive imaginary part.
TEST(VirtualBench, IdealDividerGivesTheComponent) {
    const char* components[] = {"R=1k", "short", "C=1u", "L=4.7m,R=1.2", "C=4.7u,ESR=0.3"};
    const BenchParams bench = idealBench();
    for (const char* text : components) {
        const Component c = ParseComponent(text);
        VirtualBench vb(bench, c);
        const Phasors p = recordAndDetect(vb);
        for (const auto& [w, left, right] : {std::tuple{kWHigh, p.highLeft, p.highRight},
                                             std::tuple{kWLow, p.lowLeft, p.lowRight}}) {
            const Cx expected = std::conj((bench.rref + seriesImpedance(c, w)) / bench.rref);
            EXPECT_LT(std::abs(left / right / expected - 1.0), 2e-4)
                << text << " at " << w << ": " << left / right << " vs " << expected;
        }
    }
}

// The bench against the circuit's nodal equations, solved here on their own: the source
// behind rout drives A, the component with the stray capacitance across it joins A to B, rref
// takes B to ground, and rin || cin loads each node. Element values where each one counts.
TEST(VirtualBench, RecordsTheNodeVoltagesOfTheProbeCircuit) {
    const BenchParams bench = ParseBench(
        "rout=50,rin=5k,cin=10n,stray=1n,gain_l=0.7,gain_r=0.6,delay=0,skew=0,noise=-400");
    std::vector<int16_t> played(2 * kCaptureFrames);
    FillTestSignal(played.data(), 0, kCaptureFrames);
    const Phasors signal = detect(played);
    for (const char* text : {"short", "open", "R=1k", "C=100n,ESR=2", "L=4.7m,R=1.2"}) {
        const Component c = ParseComponent(text);
        VirtualBench vb(bench, c);
        const Phasors p = recordAndDetect(vb);
        for (const auto& [w, unit, left, right] :
             {std::tuple{kWHigh, signal.highLeft, p.highLeft, p.highRight},
              std::tuple{kWLow, signal.lowLeft, p.lowLeft, p.lowRight}}) {
            const Cx z = seriesImpedance(c, w);
            const Cx yx = (c.open ? 0.0 : z == 0.0 ? 1e12 : 1.0 / z) + Cx(0, w * bench.stray);
            const Cx yIn = 1.0 / bench.rin + Cx(0, w * bench.cin);
            const Cx gOut = 1.0 / bench.rout;
            // [gOut + yIn + yx, -yx; -yx, yx + yB] [A; B] = [gOut; 0], its determinant
            // expanded so that a short's huge yx cancels nothing.
            const Cx yB = 1.0 / bench.rref + yIn;
            const Cx det = (gOut + yIn) * (yx + yB) + yx * yB;
            const Cx a = gOut * (yx + yB) / det, b = gOut * yx / det;
            // Detection is linear and conjugates: a transfer H turns the played sums into
            // conj(H) times them. The recording's rounding repeats every period, so it adds
            // up over the block to a few 1e-5 of full scale.
            const double tolerance = 1e-4 * std::abs(unit);
            EXPECT_LT(std::abs(left - std::conj(bench.gain_l * a) * unit), tolerance)
                << text << " at " << w << ": left " << left;
            EXPECT_LT(std::abs(right - std::conj(bench.gain_r * b) * unit), tolerance)
                << text << " at " << w << ": right " << right;
        }
    }
}

// Delay shifts both channels alike; skew turns the right channel's phasor by w * skew.
TEST(VirtualBench, SkewDelaysTheRightChannel) {
    BenchParams bench = idealBench();
    bench.delay = 7.6;
    bench.skew = 0.3;
    VirtualBench vb(bench, ParseComponent("short"));
    const Phasors p = recordAndDetect(vb);
    for (const auto& [w, left, right] :
         {std::tuple{kWHigh, p.highLeft, p.highRight}, std::tuple{kWLow, p.lowLeft, p.lowRight}}) {
        const Cx expected = std::polar(1.0, w * bench.skew / kSampleRate);
        EXPECT_LT(std::abs(right / left - expected), 2e-4) << w;
    }
}

TEST(VirtualBench, ComponentChangeTakesEffectInTheStream) {
    VirtualBench vb(idealBench(), ParseComponent("R=1k"));
    std::vector<int16_t> played(3 * kCaptureFrames);
    for (std::size_t i = 0; i < played.size(); ++i) played[i] = TestSignalSample(int64_t(i));
    std::vector<int16_t> rec(2 * played.size());
    vb.process(played.data(), kCaptureFrames, rec.data());
    vb.setComponent(ParseComponent("R=100"));
    vb.process(played.data() + kCaptureFrames, 2 * kCaptureFrames, rec.data() + 2 * kCaptureFrames);
    const Phasors before = detect({rec.begin(), rec.begin() + 2 * kCaptureFrames});
    const Phasors after = detect({rec.begin() + 4 * kCaptureFrames, rec.end()});
    EXPECT_NEAR(std::abs(before.lowLeft / before.lowRight), 11.0, 2e-3);
    EXPECT_NEAR(std::abs(after.lowLeft / after.lowRight), 2.0, 2e-3);
}

// A long recording made piece by piece, in pieces of any size, is the recording made whole.
TEST(VirtualBench, RecordingInPiecesIsTheWholeRecording) {
    const BenchParams bench = ParseBench("seed=7");
    const Component component = ParseComponent("L=4.7m,R=1.2");
    const std::size_t frames = 2 * kCaptureFrames + 123;
    std::vector<int16_t> whole(2 * frames);
    VirtualBench(bench, component).recordTestSignal(whole.data(), frames);

    VirtualBench vb(bench, component);
    std::vector<int16_t> pieces(2 * frames);
    const std::size_t first = 999;
    vb.recordTestSignal(pieces.data(), first);
    for (std::size_t done = first, n = 1; done < frames; done += n, n = n * 3 + 1) {
        n = std::min(n, frames - done);
        vb.continueTestSignal(pieces.data() + 2 * done, n);
    }
    EXPECT_EQ(pieces, whole);
}

TEST(VirtualBench, NoiseIsSeededAndScaledToFullScale) {
    auto record = [](const char* params) {
        VirtualBench vb(ParseBench(params), ParseComponent("R=1k"));
        std::vector<int16_t> rec(2 * kCaptureFrames);
        vb.recordTestSignal(rec.data(), kCaptureFrames);
        return rec;
    };
    EXPECT_EQ(record("seed=5"), record("seed=5"));
    EXPECT_NE(record("seed=5"), record("seed=6"));

    // Silence plus noise at -40 dBFS: an RMS of 327.68 on each channel.
    VirtualBench vb(ParseBench("noise=-40,seed=3"), ParseComponent("open"));
    const std::vector<int16_t> silence(kCaptureFrames, 0);
    std::vector<int16_t> rec(2 * kCaptureFrames);
    vb.process(silence.data(), kCaptureFrames, rec.data());
    double power[2] = {};
    for (std::size_t i = 0; i < rec.size(); ++i) power[i % 2] += double(rec[i]) * rec[i];
    for (double p : power) EXPECT_NEAR(std::sqrt(p / kCaptureFrames), 327.68, 327.68 * 0.03);
}

TEST(VirtualBench, RecordingClipsToSixteenBits) {
    VirtualBench vb(ParseBench("gain_l=3,gain_r=-3,noise=-400"), ParseComponent("short"));
    std::vector<int16_t> rec(2 * 400);
    vb.recordTestSignal(rec.data(), 400);
    EXPECT_EQ(*std::max_element(rec.begin(), rec.end()), 32767);
    EXPECT_EQ(*std::min_element(rec.begin(), rec.end()), -32768);
}

// Values that parse but would drive a recording beyond the finite range are refused, naming
// the part; just inside the range the recording is clipped, never converted from inf or NaN.
TEST(VirtualBench, RefusesParametersWhoseRecordingIsNotFinite) {
    const struct {
        const char* bench;
        const char* component;
        const char* named;  // nullptr: accepted
    } cases[] = {
        {"gain_l=1e308", "R=1k", "gain_l"},
        {"gain_l=1e305", "R=1k", "gain_l"},
        {"gain_r=-1e305", "short", "gain_r"},
        {"gain_r=1e305", "open", "gain_r"},
        {"noise=7000", "R=1k", "noise"},
        {"noise=5900", "R=1k", "noise"},
        {"gain_l=1e290,gain_r=-1e290,noise=5800", "R=1k", nullptr},
    };
    for (const auto& c : cases) {
        try {
            VirtualBench vb(ParseBench(c.bench), ParseComponent(c.component));
            ASSERT_EQ(c.named, nullptr) << c.bench << " was accepted";
            std::vector<int16_t> rec(2 * 400);
            vb.recordTestSignal(rec.data(), 400);
            EXPECT_EQ(*std::max_element(rec.begin(), rec.end()), 32767) << c.bench;
            EXPECT_EQ(*std::min_element(rec.begin(), rec.end()), -32768) << c.bench;
        } catch (const std::invalid_argument& e) {
            ASSERT_NE(c.named, nullptr) << c.bench << ": " << e.what();
            EXPECT_EQ(std::string(e.what()).rfind(std::string("Bench: ") + c.named, 0), 0u)
                << c.bench << " -> " << e.what();
            EXPECT_NE(std::string(e.what()).find("not be finite"), std::string::npos) << e.what();
        }
    }
    // The reach depends on the circuit: a right gain the bench takes with 1 kOhm between the
    // probes (B at a tenth of A) is too large once they are shorted (B = A).
    VirtualBench vb(ParseBench("gain_r=5e295,rout=0"), ParseComponent("R=1k"));
    EXPECT_THROW(
        {
            try {
                vb.setComponent(ParseComponent("short"));
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(std::string(e.what()).rfind("Bench: gain_r", 0), 0u) << e.what();
                throw;
            }
        },
        std::invalid_argument);
}

}  // namespace
}  // namespace kalvex
