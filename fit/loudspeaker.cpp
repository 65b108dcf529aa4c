/*
 * Derives a loudspeaker's moving mass, compliance, equivalent volume and force factor from two
 * fits: a free-air fit and one with a known added mass or closed box. Mechanical finds Re, fs and
 * Qes in the free-air fit, and fs and Qes in the loaded fit. It checks that the loaded resonance
 * moved the expected way, then computes the values through mechanics. When both fits carry
 * covariances, it propagates them through central-difference slopes of mechanics. The free
 * conversion functions link mass, compliance and volume, and LoadedResonance predicts the loaded
 * curve's fs and Qs from free-air ones.
 */
#include "fit/loudspeaker.h"

#include <Eigen/Dense>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>

namespace kalvex::fit {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
// With the header's air, 1.18 * 345^2 gives about 1.404e5 Pa.
constexpr double kAirStiffness = kAirDensity * kSoundSpeed * kSoundSpeed;  // rho c^2, Pa

// The inputs of the mechanical side: Re, fs, Qes in free air, fs', Qes' loaded.
enum Input { kRe, kFs, kQes, kFsLoaded, kQesLoaded, kInputs };

struct Source {
    const FitResult* fit;
    const char* name;
};

// Takes the first parameter whose name matches exactly; a fit of another model throws before any
// arithmetic is done.
int indexIn(const FitResult& r, const char* name) {
    for (std::size_t i = 0; i < r.parameters.size(); ++i) {
        if (r.parameters[i].name == name) return static_cast<int>(i);
    }
    throw FitError(std::string("the loudspeaker's ") + name + " is not in the " + r.model + " fit");
}

// Four significant digits for the error messages, e.g. 42.123 becomes "42.12".
std::string g(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4g", v);
    return text;
}

// An added mass gives the mass, a box the volume; Sd turns either into the other.
bool givesMass(const SecondSweep& s) {
    return s.load == SecondSweep::Load::AddedMass || s.sd.has_value();
}
bool givesVolume(const SecondSweep& s) {
    return s.load == SecondSweep::Load::Box || s.sd.has_value();
}

// Mms, Cms, Vas, Bl in their display units, those the load and Sd give, in that order.
std::vector<double> mechanics(const Eigen::VectorXd& in, const SecondSweep& second) {
    const double ws = kTwoPi * in[kFs];
    double mms = 0.0;
    double cms = 0.0;
    double vas = 0.0;
    if (second.load == SecondSweep::Load::AddedMass) {
        const double ratio = in[kFs] / in[kFsLoaded];
        mms = second.amount / (ratio * ratio - 1.0);
        cms = ComplianceOf(in[kFs], mms);
        if (second.sd) vas = VolumeOf(cms, *second.sd);
    } else {
        // Mechanical's box check keeps the bracket above zero, so Vas comes out positive.
        vas = second.amount * (in[kFsLoaded] * in[kQesLoaded] / (in[kFs] * in[kQes]) - 1.0);
        if (second.sd) {
            cms = ComplianceOfVolume(vas, *second.sd);
            mms = MassOf(in[kFs], cms);
        }
    }
    std::vector<double> out;
    if (givesMass(second)) {
        // The factor 1e3 turns kg into g here, and m^3 into L for Vas below.
        out.push_back(1e3 * mms);
        out.push_back(cms);
    }
    if (givesVolume(second)) out.push_back(1e3 * vas);
    // Bl from Bl^2 = ws Mms Re / Qes.
    if (givesMass(second)) out.push_back(std::sqrt(ws * mms * in[kRe] / in[kQes]));
    return out;
}

}  // namespace

double ComplianceOf(double fs, double mass) {
    const double ws = kTwoPi * fs;
    return 1.0 / (ws * ws * mass);
}

double MassOf(double fs, double cms) { return ComplianceOf(fs, cms); }  // symmetric in the two

double VolumeOf(double cms, double sd) { return kAirStiffness * sd * sd * cms; }

double ComplianceOfVolume(double vas, double sd) { return vas / (kAirStiffness * sd * sd); }

Resonance LoadedResonance(const Resonance& freeAir, double mms, double vas, double addedMass,
                          double box) {
    // Mass and compliance scale the resonance; Rms and Bl stay, so both Qs follow ws' Mms'.
    const double massRatio = addedMass > 0.0 ? (mms + addedMass) / mms : 1.0;
    // A box as large as Vas halves the compliance; without a mass that raises fs by sqrt 2, and
    // both Qs by the same factor.
    const double complianceRatio = box > 0.0 ? box / (box + vas) : 1.0;
    const double fsRatio = 1.0 / std::sqrt(massRatio * complianceRatio);
    const double qRatio = fsRatio * massRatio;
    return {freeAir.fs * fsRatio, freeAir.qms * qRatio, freeAir.qes * qRatio};
}

std::vector<FitValue> Mechanical(const FitResult& freeAir, const FitResult& loaded,
                                 const SecondSweep& second) {
    // Written as !(x > 0) so that NaN is refused as well.
    if (!(second.amount > 0.0) || (second.sd && !(*second.sd > 0.0))) {
        throw FitError("the added mass, the box's volume and Sd must be above 0");
    }
    // The entries follow the Input enum, and each entry's fit pointer later decides which
    // covariance block an input belongs to.
    const Source sources[kInputs] = {
        {&freeAir, "Re"}, {&freeAir, "fs"}, {&freeAir, "Qes"}, {&loaded, "fs"}, {&loaded, "Qes"}};
    Eigen::VectorXd in(kInputs);
    int index[kInputs];
    for (int k = 0; k < kInputs; ++k) {
        index[k] = indexIn(*sources[k].fit, sources[k].name);
        in[k] = sources[k].fit->parameters[static_cast<std::size_t>(index[k])].value;
    }
    // An added mass can only lower the resonance, so swapped sweeps are caught here.
    if (second.load == SecondSweep::Load::AddedMass && !(in[kFsLoaded] < in[kFs])) {
        throw FitError("the resonance with the mass added (" + g(in[kFsLoaded]) +
                       " Hz) is not below the free-air one (" + g(in[kFs]) +
                       " Hz): were the sweeps given in that order?");
    }
    // The product fs Qes must rise for the box formula's bracket to be positive.
    if (second.load == SecondSweep::Load::Box &&
        !(in[kFsLoaded] * in[kQesLoaded] > in[kFs] * in[kQes])) {
        throw FitError("the resonance in the box (" + g(in[kFsLoaded]) + " Hz, Qes " +
                       g(in[kQesLoaded]) + ") is not above the free-air one (" + g(in[kFs]) +
                       " Hz, Qes " + g(in[kQes]) + "): were the sweeps given in that order?");
    }
    const std::vector<double> values = mechanics(in, second);

    // The two fits are independent: their covariances sit on the diagonal blocks.
    std::optional<Eigen::MatrixXd> cov;
    // If either fit lacks a covariance, no uncertainty is computed and each value's uncertainty
    // stays empty.
    if (!freeAir.covariance.empty() && !loaded.covariance.empty()) {
        cov = Eigen::MatrixXd::Zero(kInputs, kInputs);
        for (int a = 0; a < kInputs; ++a) {
            for (int b = 0; b < kInputs; ++b) {
                // Cross-fit entries stay zero; each fit's covariance is read row-major as np by
                // np.
                if (sources[a].fit != sources[b].fit) continue;
                const std::size_t np = sources[a].fit->parameters.size();
                (*cov)(a, b) = sources[a].fit->covariance[static_cast<std::size_t>(index[a]) * np +
                                                          static_cast<std::size_t>(index[b])];
            }
        }
    }
    // Central differences in relative steps: every input is positive.
    Eigen::MatrixXd grad(static_cast<Eigen::Index>(values.size()), kInputs);
    if (cov) {
        for (int k = 0; k < kInputs; ++k) {
            // For example, fs = 50 Hz gives a step of 5e-5 Hz.
            const double h = 1e-6 * in[k];
            Eigen::VectorXd up = in;
            Eigen::VectorXd down = in;
            up[k] += h;
            down[k] -= h;
            // The output length depends only on the load and Sd, so vu and vd line up with values.
            const std::vector<double> vu = mechanics(up, second);
            const std::vector<double> vd = mechanics(down, second);
            for (std::size_t i = 0; i < values.size(); ++i) {
                grad(static_cast<Eigen::Index>(i), k) = (vu[i] - vd[i]) / (2.0 * h);
            }
        }
    }

    std::vector<FitValue> out;
    std::vector<std::pair<const char*, const char*>> names;
    // Built in the same order as mechanics pushes its values, so names[i] labels values[i].
    if (givesMass(second)) names.insert(names.end(), {{"Mms", "g"}, {"Cms", "m/N"}});
    if (givesVolume(second)) names.emplace_back("Vas", "L");
    if (givesMass(second)) names.emplace_back("Bl", "T m");
    for (std::size_t i = 0; i < values.size(); ++i) {
        FitValue v{names[i].first, names[i].second, values[i], std::nullopt, false};
        if (cov) {
            const Eigen::VectorXd gi = grad.row(static_cast<Eigen::Index>(i)).transpose();
            // First-order propagation: sigma = sqrt(g^T C g) over the five inputs.
            v.uncertainty = std::sqrt(gi.dot(*cov * gi));
        }
        out.push_back(v);
    }
    return out;
}

}  // namespace kalvex::fit
