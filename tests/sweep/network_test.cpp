#include "sweep/network.h"

#include <gtest/gtest.h>

#include <numbers>
#include <stdexcept>

namespace kalvex::sweep {
namespace {

using Cx = std::complex<double>;

TEST(Network, ImpedanceOfEachFormMatchesTheCircuit) {
    const double w = 2.0 * std::numbers::pi * 1000.0;
    const Cx j{0.0, 1.0};
    const Cx rc = 1.0 / (1.0 / 1000.0 + j * w * 10e-9);
    // The loudspeaker at its resonance: the motional branch is Res alone.
    const double ws = 2.0 * std::numbers::pi * 45.0;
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
    };
    for (const auto& c : kCases) {
        const Impedance z = Network::Parse(c.text).at(c.omega);
        ASSERT_FALSE(z.open) << c.text;
        EXPECT_NEAR(z.z.real(), c.z.real(), 1e-9 * std::abs(c.z) + 1e-12) << c.text;
        EXPECT_NEAR(z.z.imag(), c.z.imag(), 1e-9 * std::abs(c.z) + 1e-12) << c.text;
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
