#include "sweep/probes.h"

#include <gtest/gtest.h>

#include <limits>
#include <numbers>
#include <stdexcept>

namespace kalvex::sweep {
namespace {

const auto kStandard = [] { return 100.0; };

// A component text drives both benches alike: its network is the same series R-L-C, and the
// meter bench's filters from the network's admittance are the component's own.
TEST(VirtualProbes, AComponentIsTheSameCircuitOnBothBenches) {
    for (const char* text :
         {"short", "open", "ref", "R=1k", "C=4.7u,ESR=0.3", "L=4.7m,R=1.2", "R=0.1,L=10n,C=1n"}) {
        SCOPED_TRACE(text);
        const VirtualProbes p = ParseVirtualProbes(text, kStandard);
        ASSERT_TRUE(p.component.has_value());
        const auto fromComponent = BenchFilters(BenchParams{}, *p.component);
        const auto fromNetwork = BenchFilters(BenchParams{}, AdmittanceOf(p.network));
        for (int ch = 0; ch < 2; ++ch) {
            EXPECT_EQ(fromNetwork[ch].wholeDelay, fromComponent[ch].wholeDelay);
            for (int k = 0; k < kBenchTaps; ++k) {
                EXPECT_NEAR(fromNetwork[ch].taps[k], fromComponent[ch].taps[k],
                            1e-12 * (1 + std::abs(fromComponent[ch].taps[k])));
            }
        }
    }
}

TEST(VirtualProbes, ANetworkTheMeterBenchCannotHoldStillReachesIt) {
    const VirtualProbes p =
        ParseVirtualProbes("speaker(re=6.2,le=0.5m,fs=45,qms=4,qes=0.5)", kStandard);
    EXPECT_FALSE(p.component.has_value());
    // At resonance the motional branch is Res = Re Qms / Qes alone: |Z| = Re + Res there.
    const double ws = 2 * std::numbers::pi * 45.0;
    const std::optional<Complex> y = AdmittanceOf(p.network)(ws);
    ASSERT_TRUE(y.has_value());
    const double re = 6.2 + 6.2 * 4 / 0.5;
    const Complex z = Complex{1, 0} / *y;
    EXPECT_NEAR(z.re, re, 1e-9);
    EXPECT_NEAR(z.im, ws * 0.5e-3, 1e-9);
}

TEST(VirtualProbes, NeitherAComponentNorANetworkKeepsTheComponentMessage) {
    try {
        ParseVirtualProbes("Q=5", kStandard);
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("Component"), std::string::npos) << e.what();
    }
}

// The sweep's probes take "ref" as the standard resistor, asking for it only then; any other
// text is the sweep's network grammar, with its own messages.
TEST(SweepProbes, RefIsTheStandardResistorAndOnlyRefAsksForIt) {
    const double w = 2 * std::numbers::pi * 1000.0;
    for (const char* text : {"ref", " REF "}) {
        const Impedance z = ParseSweepProbes(text, [] { return 47.0; }).at(w);
        EXPECT_EQ(z.z, std::complex<double>(47.0, 0.0)) << text;
    }
    for (const double bad : {0.0, -5.0, std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(ParseSweepProbes("ref", [bad] { return bad; }), std::invalid_argument) << bad;
    }
    const auto never = []() -> double { throw std::logic_error("asked"); };
    EXPECT_EQ(ParseSweepProbes("R=1k", never).at(w).z, std::complex<double>(1000.0, 0.0));
    try {
        ParseSweepProbes("speaker(re=6.2", never);
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("speaker"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace kalvex::sweep
