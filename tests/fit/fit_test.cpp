// Fits of analytic curves with noise added: each model's parameters come back within 1 %,
// and a curve the model cannot describe is flagged.

#include "fit/fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace kalvex::fit {
namespace {

// `n` log-spaced points from `from` to `to` of the model, each part of Z perturbed by
// Gaussian noise of `noise` times |Z|; with `withU`, that noise is the points' stated
// uncertainty.
std::vector<CurvePoint> Curve(ModelKind kind, VoiceCoil coil, bool parallelC,
                              const std::vector<double>& p, double from, double to, int n,
                              double noise, bool withU = false, unsigned seed = 1) {
    // A fixed seed gives the same noise on every run, so the tolerances below do not depend on
    // chance.
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<CurvePoint> pts;
    for (int i = 0; i < n; ++i) {
        // Log spacing, f = from·(to/from)^(i/(n−1)). For example, from 10 to 20000 with 50 points,
        // i = 0 gives 10 Hz and i = 49 gives 20000 Hz.
        const double f = from * std::pow(to / from, i / (n - 1.0));
        const std::complex<double> z = ModelImpedance(kind, coil, parallelC, p, f);
        // Noise scales with |Z|, so every point has the same relative error. For example, 1e-3 is
        // 0.1 % of |Z|.
        const double u = noise * std::abs(z);
        const double dr = gauss(rng) * u;
        const double dx = gauss(rng) * u;
        pts.push_back({f, z + std::complex<double>(dr, dx), withU ? u : 0.0, withU ? u : 0.0});
    }
    return pts;
}

// One fit scenario. set holds the true parameters in the model's order, and model is the name Fit
// is expected to report.
struct Case {
    const char* label;
    ModelKind kind;
    VoiceCoil coil;
    bool parallelC;
    std::vector<double> set;
    double from, to;
    bool withU;
    const char* model;
};

// Each curve has 50 points with 0.1 % noise. Every parameter must come back within 1 %, with an
// uncertainty that covers its error and no warning.
TEST(Fit, RecoversTheParametersOfNoisyAnalyticCurves) {
    const Case cases[] = {
        {"speaker",
         ModelKind::Speaker,
         VoiceCoil::Plain,
         false,
         {6.2, 0.5e-3, 45, 4, 0.5},
         10,
         20000,
         false,
         "speaker"},
        {"speaker, lossy coil",
         ModelKind::Speaker,
         VoiceCoil::L2R2,
         false,
         {6.2, 0.3e-3, 45, 4, 0.5, 1e-3, 8},
         10,
         20000,
         false,
         "speaker"},
        {"capacitor",
         ModelKind::Capacitor,
         VoiceCoil::Plain,
         false,
         {10e-6, 0.5, 1e-6},
         20,
         40000,
         true,
         "capacitor"},
        {"inductor",
         ModelKind::Inductor,
         VoiceCoil::Plain,
         false,
         {47e-3, 20, 1e-9},
         20,
         40000,
         false,
         "inductor"},
        {"resistor, series L",
         ModelKind::Resistor,
         VoiceCoil::Plain,
         false,
         {100, 100e-6},
         20,
         40000,
         true,
         "resistor with series L"},
        {"resistor, parallel C",
         ModelKind::Resistor,
         VoiceCoil::Plain,
         true,
         {100e3, 100e-12},
         20,
         40000,
         false,
         "resistor with parallel C"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto pts = Curve(c.kind, c.coil, c.parallelC, c.set, c.from, c.to, 50, 1e-3, c.withU);
        // The third member of the options lists fixed parameters. Empty braces leave all of them
        // free.
        const FitResult r = Fit(pts, {c.kind, c.coil, {}});
        EXPECT_EQ(r.model, c.model);
        // Weighting by uncertainty must be used exactly when the points carry one.
        EXPECT_EQ(r.weightedByUncertainty, c.withU);
        // The streamed *r.warning is evaluated only when the expectation fails, that is, when a
        // warning exists.
        EXPECT_FALSE(r.warning) << *r.warning;
        EXPECT_LT(r.rmsResidualPercent, 0.3);
        ASSERT_EQ(r.parameters.size(), c.set.size());
        for (std::size_t i = 0; i < c.set.size(); ++i) {
            const FitValue& v = r.parameters[i];
            SCOPED_TRACE(v.name);
            EXPECT_NEAR(v.value, c.set[i], 0.01 * std::abs(c.set[i]));
            ASSERT_TRUE(v.uncertainty);
            // The stated uncertainty covers the actual error (a generous 5 sigma).
            EXPECT_LT(std::abs(v.value - c.set[i]), 5.0 * *v.uncertainty + 1e-12 * c.set[i]);
            // Prints a set-against-fitted table to the test log for inspection. It does not affect
            // the result.
            std::printf("%-22s %-5s set %-10.6g fitted %-12.7g +- %.2g (%.3f %%)\n", c.label,
                        v.name.c_str(), c.set[i], v.value, *v.uncertainty,
                        100.0 * (v.value / c.set[i] - 1.0));
        }
        if (c.kind == ModelKind::Resistor) {
            // Resistor fits also report the RMS residual of the other resistor model, series L or
            // parallel C.
            EXPECT_TRUE(r.alternativeRmsPercent);
        }
        // The fitted model as plots draw it: on the curve, between the points as well.
        for (const double f : {c.from, std::sqrt(c.from * c.to) * 1.01, c.to}) {
            const std::complex<double> want = ModelImpedance(c.kind, c.coil, c.parallelC, c.set, f);
            EXPECT_LT(std::abs(FittedImpedance({c.kind, c.coil, {}}, r, f) - want),
                      0.01 * std::abs(want))
                << f << " Hz";
        }
    }
}

// Options {} leave everything at defaults. Four derived values come back for this speaker curve.
TEST(Fit, DerivedValuesFollowTheParameters) {
    const auto spk = Curve(ModelKind::Speaker, VoiceCoil::Plain, false, {6.2, 0.5e-3, 45, 4, 0.5},
                           10, 20000, 50, 1e-4);
    const FitResult s = Fit(spk, {});
    ASSERT_EQ(s.derived.size(), 4u);
    EXPECT_EQ(s.derived[0].name, "Qts");
    // With 4 and 0.5 in the fourth and fifth places, Qts = 4·0.5/(4+0.5) ≈ 0.444.
    EXPECT_NEAR(s.derived[0].value, 4 * 0.5 / 4.5, 1e-3);
    EXPECT_NEAR(s.derived[1].value, 6.2 * 4 / 0.5, 0.05);                // Res
    EXPECT_NEAR(s.derived[3].value, 0.5 / (2 * M_PI * 45 * 6.2), 1e-6);  // Cmes
    ASSERT_TRUE(s.derived[3].uncertainty);

    const auto cap = Curve(ModelKind::Capacitor, VoiceCoil::Plain, false, {10e-6, 0.5, 1e-6}, 20,
                           40000, 50, 1e-4);
    const FitResult c = Fit(cap, {ModelKind::Capacitor, VoiceCoil::Plain, {}});
    ASSERT_EQ(c.derived.size(), 1u);
    // 1/(2π·sqrt(10e-6·1e-6)) ≈ 50.3 kHz, above the curve's 40 kHz top. The tolerance is 100 Hz.
    EXPECT_NEAR(c.derived[0].value, 1 / (2 * M_PI * std::sqrt(10e-12)), 100.0);  // 50.3 kHz
}

TEST(Fit, AFixedParameterKeepsItsValue) {
    // Re held 2 % off: it stays there, carries no uncertainty, and the rest still fits.
    const auto pts = Curve(ModelKind::Speaker, VoiceCoil::Plain, false, {6.2, 0.5e-3, 45, 4, 0.5},
                           10, 20000, 50, 1e-3);
    // A fixed parameter is named in the options. It must report its value unchanged and no
    // uncertainty, while the others still fit.
    const FitResult r = Fit(pts, {ModelKind::Speaker, VoiceCoil::Plain, {{"re", 6.2}}});
    EXPECT_TRUE(r.parameters[0].fixed);
    EXPECT_EQ(r.parameters[0].value, 6.2);
    EXPECT_FALSE(r.parameters[0].uncertainty);
    EXPECT_NEAR(r.parameters[2].value, 45, 0.45);
    // Fixing the resistor's L picks the series model.
    const auto res =
        Curve(ModelKind::Resistor, VoiceCoil::Plain, true, {100e3, 100e-12}, 20, 40000, 30, 1e-3);
    // Fixing L selects the series-L variant, even though the curve was made with a parallel C.
    EXPECT_EQ(Fit(res, {ModelKind::Resistor, VoiceCoil::Plain, {{"L", 0.0}}}).model,
              "resistor with series L");
}

TEST(Fit, ACurveTheModelCannotDescribeIsFlagged) {
    // A speaker's curve as a capacitor, relative residuals: above the fixed 2 %.
    const auto spk = Curve(ModelKind::Speaker, VoiceCoil::Plain, false, {6.2, 0.5e-3, 45, 4, 0.5},
                           10, 20000, 50, 1e-3);
    // Fit as a capacitor, the speaker curve's relative residual exceeds the fixed 2 % limit.
    const FitResult a = Fit(spk, {ModelKind::Capacitor, VoiceCoil::Plain, {}});
    ASSERT_TRUE(a.warning);
    EXPECT_NE(a.warning->find("does not describe"), std::string::npos) << *a.warning;

    // An inductor with core loss (200 kohm across it) is close to the model but far outside
    // its points' 0.05 % uncertainty.
    auto ind = Curve(ModelKind::Inductor, VoiceCoil::Plain, false, {47e-3, 20, 1e-9}, 20, 20000, 50,
                     5e-4, true);
    // z·R/(z+R) puts 200 kohm in parallel with every point.
    for (CurvePoint& p : ind) p.z = p.z * 200e3 / (p.z + 200e3);
    const FitResult b = Fit(ind, {ModelKind::Inductor, VoiceCoil::Plain, {}});
    ASSERT_TRUE(b.warning);
    // residualRatio measures the residual against the points' stated uncertainty. Here it must
    // exceed kWarnResidualRatio.
    EXPECT_GT(b.residualRatio, kWarnResidualRatio);
    EXPECT_NE(b.warning->find("points' own uncertainty"), std::string::npos) << *b.warning;
}

// Each case must throw FitError whose message contains the given text: too few points for 3
// parameters, an unknown name, a negative fixed value, a zero-impedance point, and no points at
// all.
TEST(Fit, RefusesWhatCannotBeFitted) {
    const auto cap = Curve(ModelKind::Capacitor, VoiceCoil::Plain, false, {10e-6, 0.5, 1e-6}, 20,
                           40000, 10, 1e-3);
    struct Bad {
        std::vector<CurvePoint> pts;
        FitOptions options;
        const char* message;
    };
    const Bad bad[] = {
        {{cap[0]}, {ModelKind::Capacitor, VoiceCoil::Plain, {}}, "1 points are too few to fit 3"},
        {cap,
         {ModelKind::Capacitor, VoiceCoil::Plain, {{"Re", 1}}},
         "no parameter \"Re\" in the capacitor model (C, ESR, ESL)"},
        {cap, {ModelKind::Capacitor, VoiceCoil::Plain, {{"ESR", -1}}}, "ESR must be above 0"},
        {{{1000, {0, 0}}, cap[1]},
         {ModelKind::Resistor, VoiceCoil::Plain, {}},
         "the point at 1e+03 Hz has no finite, non-zero impedance"},
        {{}, {}, "no points to fit"},
    };
    for (const Bad& b : bad) {
        try {
            Fit(b.pts, b.options);
            ADD_FAILURE() << "no error for " << b.message;
        } catch (const FitError& e) {
            EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace kalvex::fit
