#include "sweep/network.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <stdexcept>
#include <string>

namespace kalvex::sweep {
namespace {

using Cx = std::complex<double>;

TEST(Network, ImpedanceOfEachFormMatchesTheCircuit) {
    const double w = 2.0 * std::numbers::pi * 1000.0;
    const Cx j{0.0, 1.0};
    const Cx rc = 1.0 / (1.0 / 1000.0 + j * w * 10e-9);
    // The loudspeaker at its resonance: the motional branch is Res alone. Res = Bl^2 / Rms
    // stays as it is when a mass or a box moves the resonance: 10 g on 20 g lowers it by
    // sqrt(2/3), a box of Vas raises it by sqrt(2).
    const double ws = 2.0 * std::numbers::pi * 45.0;
    const double wMass = ws * std::sqrt(2.0 / 3.0);
    const double wBox = ws * std::sqrt(2.0);
    const struct {
        const char* text;
        double omega;
        Cx z;
    } kCases[] = {
        {"R=1k", w, 1000.0},
        {"C=4.7u+ESR=0.3+ESL=20n", w, Cx{0.3, w * 20e-9 - 1.0 / (w * 4.7e-6)}},
        {"L=4.7m,R=1.2", w, Cx{1.2, w * 4.7e-3}},
        {"(R=1k|C=10n)+R=5", w, rc + 5.0},
        {"R=1k|C=10n+R=5", w, rc + 5.0},
        {"R=1k|(C=10n+R=5)", w, 1.0 / (1.0 / 1000.0 + 1.0 / (5.0 - j / (w * 10e-9)))},
        {"R=1e+3 | open", w, 1000.0},
        {"R=1k|short", w, 0.0},
        {"speaker(re=6.2,le=0.5m,fs=45,qms=4,qes=0.5)", ws, Cx{6.2 + 6.2 * 4 / 0.5, ws * 0.5e-3}},
        {"SPEAKER(Qes=0.5, qms=4, fs=45, le=0, re=6.2)", ws, Cx{6.2 + 49.6, 0.0}},
        {"speaker(re=6.2,le=0,fs=45,qms=4,qes=0.5,mms=20,added=10)", wMass, 6.2 + 49.6},
        {"speaker(re=6.2,le=0,fs=45,qms=4,qes=0.5,vas=15,box=15)", wBox, 6.2 + 49.6},
    };
    for (const auto& c : kCases) {
        const Impedance z = Network::Parse(c.text).at(c.omega);
        ASSERT_FALSE(z.open) << c.text;
        EXPECT_NEAR(z.z.real(), c.z.real(), 1e-9 * std::abs(c.z) + 1e-12) << c.text;
        EXPECT_NEAR(z.z.imag(), c.z.imag(), 1e-9 * std::abs(c.z) + 1e-12) << c.text;
    }
    // Sd turns Mms into Vas (rho c^2 Sd^2 Cms, rho 1.18 kg/m^3, c 345 m/s) and back: the same
    // loudspeaker either way, with a mass added or in a box.
    char vas[32];
    std::snprintf(vas, sizeof vas, "%.17g",
                  1e3 * 1.18 * 345 * 345 * 0.013 * 0.013 / (ws * ws * 0.020));
    for (const std::string load : {"added=10", "box=20"}) {
        const std::string common = "speaker(re=6.2,le=0.5m,fs=45,qms=4,qes=0.5,sd=130," + load;
        const Network byMass = Network::Parse(common + ",mms=20)");
        const Network byVolume = Network::Parse(common + ",vas=" + vas + ")");
        for (const double at : {ws, wMass, wBox}) {
            const Cx z = byMass.at(at).z;
            EXPECT_NEAR(std::abs(byVolume.at(at).z - z), 0.0, 1e-9 * std::abs(z)) << load;
        }
    }
    EXPECT_TRUE(Network::Parse("open").at(w).open);
    EXPECT_TRUE(Network::Parse("C=1u+R=5").at(0.0).open);  // a series capacitor blocks DC
}

TEST(Network, WrongTextIsRefusedNamingThePart) {
    const struct {
        const char* text;
        const char* names;
    } kCases[] = {
        {"", "missing part"},
        {"R=", "missing value"},
        {"X=1", "unknown part"},
        {"R=-1", "must not be negative"},
        {"C=0", "must be above 0"},
        {"R=1q", "bad number"},
        {"(R=1+L=1m", "missing \")\""},
        {"R=1)", "unexpected"},
        {"speaker(re=6.2,le=1m,fs=45,qms=4)", "qes missing"},
        {"speaker(re=6.2,re=1)", "given twice"},
        {"speaker(re=0,le=1m,fs=45,qms=4,qes=1)", "re must be above 0"},
        {"speaker(re=6,le=1m,fs=45,qms=4,qes=1,mms=20,vas=10)", "mms or its vas, not both"},
        {"speaker(re=6,le=1m,fs=45,qms=4,qes=1,sd=130)", "sd needs its mms or vas"},
        {"speaker(re=6,le=1m,fs=45,qms=4,qes=1,vas=10,added=10)", "added mass needs its mms"},
        {"speaker(re=6,le=1m,fs=45,qms=4,qes=1,mms=20,box=10)", "box needs its vas"},
        {"speaker(re=6,le=1m,fs=45,qms=4,qes=1,mass=20)", "unknown speaker parameter"},
    };
    for (const auto& c : kCases) {
        try {
            Network::Parse(c.text);
            ADD_FAILURE() << c.text << " was taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos)
                << c.text << ": " << e.what();
        }
    }
}

}  // namespace
}  // namespace kalvex::sweep
