/*
 * Fits circuit models to a measured impedance curve and evaluates fitted models. Fit checks and
 * sorts the points, builds candidate Models (each bundles parameter specs, an impedance function
 * of angular frequency, a start-value estimator and optional derived quantities), keeps the
 * candidates that have every fixed parameter, then runs fitModel on each and keeps the lowest RMS
 * residual. fitModel wraps a Model and the points in a Problem that maps solver coordinates
 * (logarithms for positive parameters, scaled values otherwise) to parameter vectors and weighted
 * residuals. It hands a Functor over that Problem to Eigen's Levenberg-Marquardt solver, rejects
 * runaway values, then derives residual statistics, covariance, propagated uncertainties and
 * warnings. ModelImpedance and FittedImpedance rebuild the same models to evaluate one frequency.
 */
#include "fit/fit.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <unsupported/Eigen/NonLinearOptimization>

namespace kalvex::fit {

namespace {

using C = std::complex<double>;
using Vec = Eigen::VectorXd;
using Mat = Eigen::MatrixXd;
constexpr double kTwoPi = 2.0 * std::numbers::pi;
// A sound card resolves no better than this fraction of |Z|; a smaller stated uncertainty
// would let one point outweigh the whole curve.
constexpr double kUncertaintyFloor = 1e-5;
// Stands in for any non-finite residual in Functor, so the solver sees a huge error instead of NaN
// or infinity.
constexpr double kOverflowResidual = 1e100;

// `positive` also makes fitModel reject a fixed value that is not above 0 and test the result for
// 0 or infinity.
struct ParamSpec {
    const char* name;
    const char* unit;
    bool positive;  // fitted as its logarithm
};

// `z` takes angular frequency in rad/s, not Hz. `start` gets points already sorted by rising
// frequency, so front() is the lowest and back() the highest. `derived` is optional, and its
// result must have one entry per derivedSpecs entry, in the same order.
struct Model {
    std::string name;
    std::vector<ParamSpec> params;
    std::function<C(double omega, const std::vector<double>& p)> z;
    std::function<std::vector<double>(const std::vector<CurvePoint>&)> start;
    // Values of the derived quantities; their uncertainties are propagated numerically.
    std::vector<ParamSpec> derivedSpecs;
    std::function<std::vector<double>(const std::vector<double>& p)> derived;
};

// The impedance of a and b in parallel; a + b must not be zero.
C parallel(C a, C b) { return a * b / (a + b); }

double omegaOf(const CurvePoint& p) { return kTwoPi * p.frequency; }

// The frequency where `y` crosses `level` between points i and j, interpolated in log f.
double crossing(const std::vector<CurvePoint>& pts, std::size_t i, std::size_t j, double yi,
                double yj, double level) {
    // The callers pick i and j so that `level` lies between yi and yj, so t is in [0, 1]. Example:
    // yi = 2, yj = 6, level = 4 gives t = 0.5; with 100 Hz and 400 Hz the result is exp of the
    // mean log, 200 Hz.
    const double t = (level - yi) / (yj - yi);
    return std::exp(std::log(pts[i].frequency) +
                    t * (std::log(pts[j].frequency) - std::log(pts[i].frequency)));
}

// Requires a non-empty curve. The smallest Re Z estimates a series resistance; when it is not
// above 0 the fallback keeps a log-fitted start value positive. Example: smallest Re -0.1 and
// smallest |Z| 2 give 0.002.
double minReal(const std::vector<CurvePoint>& pts) {
    double r = pts.front().z.real();
    double m = std::abs(pts.front().z);
    for (const CurvePoint& p : pts) {
        r = std::min(r, p.z.real());
        m = std::min(m, std::abs(p.z));
    }
    return r > 0.0 ? r : 1e-3 * m;
}

// The median of Re Z, for a resistance that the model holds constant, when above 0.
double medianReal(const std::vector<CurvePoint>& pts) {
    std::vector<double> r;
    r.reserve(pts.size());
    for (const CurvePoint& p : pts) r.push_back(p.z.real());
    // nth_element places the median at index size/2; for an even count that is the upper middle
    // value, e.g. 1, 2, 3, 5 gives 3.
    std::nth_element(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(r.size() / 2), r.end());
    const double m = r[r.size() / 2];
    return m > 0.0 ? m : minReal(pts);
}

// The first frequency where Im Z changes sign in the direction `fromNegative`, if any.
std::optional<double> reactanceZero(const std::vector<CurvePoint>& pts, bool fromNegative) {
    for (std::size_t i = 1; i < pts.size(); ++i) {
        const double a = pts[i - 1].z.imag();
        const double b = pts[i].z.imag();
        // fromNegative = true finds a change from capacitive to inductive, as at a capacitor's
        // series resonance; false finds inductive to capacitive, as at an inductor's parallel
        // self-resonance. Exactly zero counts as crossed.
        if (fromNegative ? (a < 0.0 && b >= 0.0) : (a > 0.0 && b <= 0.0)) {
            return crossing(pts, i - 1, i, a, b, 0.0);
        }
    }
    return std::nullopt;
}

// --- the loudspeaker: Re + jwLe [+ L2 || R2] in series with Res || Lces || Cmes ---

struct Motional {
    // The motional branch as three parallel electrical elements.
    double res, lces, cmes;
};

// Cmes = Qes / (ws Re), Res = Re Qms / Qes, and Lces resonates with Cmes at fs. Example: Re 6, fs
// 50, Qms 5, Qes 0.5 give ws 314.16, Cmes 2.65e-4 F, Res 60 ohm, Lces 0.0382 H.
Motional motional(double re, double fs, double qms, double qes) {
    const double ws = kTwoPi * fs;
    const double cmes = qes / (ws * re);
    return {re * qms / qes, 1.0 / (ws * ws * cmes), cmes};
}

// p is Re, Le, fs, Qms, Qes, then L2 and R2 when l2r2. The three motional branches add as
// admittances, and the sum is inverted.
C speakerZ(double w, const std::vector<double>& p, bool l2r2) {
    const Motional m = motional(p[0], p[2], p[3], p[4]);
    const C ymot = 1.0 / m.res + 1.0 / C(0.0, w * m.lces) + C(0.0, w * m.cmes);
    C z = p[0] + C(0.0, w * p[1]) + 1.0 / ymot;
    if (l2r2) z += parallel(C(0.0, w * p[5]), C(p[6], 0.0));
    return z;
}

std::vector<double> speakerStart(const std::vector<CurvePoint>& pts, bool l2r2) {
    const double re = minReal(pts);
    std::size_t k = 0;
    // The point of largest Re Z is taken as the resonance peak.
    for (std::size_t i = 1; i < pts.size(); ++i) {
        if (pts[i].z.real() > pts[k].z.real()) k = i;
    }
    double fs = pts[k].frequency;
    double res = pts[k].z.real() - re;
    // When the peak is not above Re, res = re keeps the start values positive.
    if (res <= 0.0) res = re;
    // Qms from the width where the motional resistance falls to half its peak.
    const double half = re + res / 2.0;
    // Walks outward from the peak to the first point below the half level on each side; f1 lies
    // below the peak and f2 above it.
    std::optional<double> f1, f2;
    for (std::size_t i = k; i > 0; --i) {
        if (pts[i - 1].z.real() < half) {
            f1 = crossing(pts, i - 1, i, pts[i - 1].z.real(), pts[i].z.real(), half);
            break;
        }
    }
    for (std::size_t i = k; i + 1 < pts.size(); ++i) {
        if (pts[i + 1].z.real() < half) {
            f2 = crossing(pts, i, i + 1, pts[i].z.real(), pts[i + 1].z.real(), half);
            break;
        }
    }
    double qms = 5.0;
    if (f1 && f2 && *f2 > *f1) {
        // fs becomes the geometric centre of the two crossings and Qms its ratio to the bandwidth.
        // Example: f1 40 Hz, f2 60 Hz give fs 48.99 Hz and Qms 2.45.
        fs = std::sqrt(*f1 * *f2);
        qms = std::clamp(fs / (*f2 - *f1), 0.3, 100.0);
    }
    // Inverts Res = Re Qms / Qes.
    const double qes = qms * re / res;
    const CurvePoint& top = pts.back();
    // Takes the top frequency's reactance as the coil inductance; a non-positive value falls back
    // to 1e-6 H so its logarithm exists.
    double le = (top.z.imag()) / omegaOf(top);
    if (le <= 0.0) le = 1e-6;
    if (!l2r2) return {re, le, fs, qms, qes};
    // With L2 || R2 the top-frequency inductance is split: half goes to Le, all of it to L2, and
    // R2 gets the excess resistance at the top, at least Re.
    const double r2 = std::max(top.z.real() - re, re);
    return {re, le / 2.0, fs, qms, qes, le, r2};
}

// Every parameter is positive, so all five or seven are fitted as logarithms.
Model speakerModel(VoiceCoil coil) {
    const bool l2r2 = coil == VoiceCoil::L2R2;
    Model m;
    m.name = "speaker";
    m.params = {{"Re", "ohm", true},
                {"Le", "H", true},
                {"fs", "Hz", true},
                {"Qms", "", true},
                {"Qes", "", true}};
    if (l2r2) {
        m.params.push_back({"L2", "H", true});
        m.params.push_back({"R2", "ohm", true});
    }
    m.z = [l2r2](double w, const std::vector<double>& p) { return speakerZ(w, p, l2r2); };
    m.start = [l2r2](const std::vector<CurvePoint>& pts) { return speakerStart(pts, l2r2); };
    m.derivedSpecs = {
        {"Qts", "", true}, {"Res", "ohm", true}, {"Lces", "H", true}, {"Cmes", "F", true}};
    m.derived = [](const std::vector<double>& p) {
        const Motional mo = motional(p[0], p[2], p[3], p[4]);
        // Qts = Qms Qes / (Qms + Qes); the order matches derivedSpecs.
        return std::vector<double>{p[3] * p[4] / (p[3] + p[4]), mo.res, mo.lces, mo.cmes};
    };
    return m;
}

// --- components ---

// Capacitor and inductor alike: the resonance of parameters 0 and 2 (the part's own value and
// its parasitic partner).
void addSelfResonance(Model& m) {
    // Relies on the parameter order: p[0] is C or L and p[2] ESL or C. Example: 1e-6 F and 1e-8 H
    // give 1 / (2π·1e-7), about 1.59 MHz.
    m.derivedSpecs = {{"self-resonance", "Hz", true}};
    m.derived = [](const std::vector<double>& p) {
        return std::vector<double>{1.0 / (kTwoPi * std::sqrt(p[0] * p[2]))};
    };
}

Model capacitorModel() {
    Model m;
    m.name = "capacitor";
    m.params = {{"C", "F", true}, {"ESR", "ohm", true}, {"ESL", "H", true}};
    m.z = [](double w, const std::vector<double>& p) {
        // Series ESR, ESL and C: reactance ωESL - 1/(ωC).
        return C(p[1], w * p[2] - 1.0 / (w * p[0]));
    };
    m.start = [](const std::vector<CurvePoint>& pts) {
        const CurvePoint& low = pts.front();
        const double w0 = omegaOf(low);
        // At the lowest frequency the capacitance dominates, so X = -1/(ωC). Example: 100 Hz and X
        // = -159.15 ohm give C = 1e-5 F. A non-negative reactance falls back to |Z|.
        const double c =
            low.z.imag() < 0.0 ? -1.0 / (w0 * low.z.imag()) : 1.0 / (w0 * std::abs(low.z));
        const double esr = medianReal(pts);
        const CurvePoint& top = pts.back();
        const double wt = omegaOf(top);
        double esl = 0.0;
        // A crossing from negative to positive is the series resonance, where ESL = 1/(ωr² C);
        // otherwise ESL comes from the top point's reactance and may come out at or below 0.
        if (const auto fr = reactanceZero(pts, true)) {
            const double wr = kTwoPi * *fr;
            esl = 1.0 / (wr * wr * c);
        } else {
            esl = (top.z.imag() + 1.0 / (wt * c)) / wt;
        }
        // A resonance far above the sweep when the curve shows none.
        const double far = 1.0 / (100.0 * wt * wt * c);
        // `far` puts the resonance ten times above the top frequency (ωr² = 100 wt²); the max
        // keeps the start ESL positive.
        return std::vector<double>{c, esr, std::max(esl, far)};
    };
    addSelfResonance(m);
    return m;
}

Model inductorModel() {
    Model m;
    m.name = "inductor";
    m.params = {{"L", "H", true}, {"R", "ohm", true}, {"C", "F", true}};
    m.z = [](double w, const std::vector<double>& p) {
        const C coil(p[1], w * p[0]);
        // The coil R + jωL in parallel with C: Z = coil / (1 + jωC·coil).
        return coil / (1.0 + C(0.0, w * p[2]) * coil);
    };
    m.start = [](const std::vector<CurvePoint>& pts) {
        const CurvePoint& low = pts.front();
        const double w0 = omegaOf(low);
        // L from the low-frequency reactance, or from |Z| when the reactance is not positive; R
        // falls back to a thousandth of |Z| when Re Z is not positive.
        const double l = low.z.imag() > 0.0 ? low.z.imag() / w0 : std::abs(low.z) / w0;
        const double r = low.z.real() > 0.0 ? low.z.real() : 1e-3 * std::abs(low.z);
        const CurvePoint& top = pts.back();
        const double wt = omegaOf(top);
        double c = 0.0;
        // An inductive-to-capacitive crossing is the self-resonance, C = 1/(ωr² L). Otherwise Im Y
        // = ωC - ωL/(R² + ω²L²) at the top point is solved for C.
        if (const auto fr = reactanceZero(pts, false)) {
            const double wr = kTwoPi * *fr;
            c = 1.0 / (wr * wr * l);
        } else {
            const C y = 1.0 / top.z;
            c = (y.imag() + wt * l / (r * r + wt * wt * l * l)) / wt;
        }
        const double far = 1.0 / (100.0 * wt * wt * l);
        return std::vector<double>{l, r, std::max(c, far)};
    };
    addSelfResonance(m);
    return m;
}

// The resistor's reactance may be either sign and zero, so L and Cp are fitted as they are.
Model resistorModel(bool parallelC) {
    Model m;
    m.name = parallelC ? "resistor with parallel C" : "resistor with series L";
    // The second parameter is not positive, so it is fitted linearly and may end up negative.
    m.params = {{"R", "ohm", true}, {parallelC ? "Cp" : "L", parallelC ? "F" : "H", false}};
    if (parallelC) {
        m.z = [](double w, const std::vector<double>& p) {
            // R || Cp: Z = R / (1 + jωR·Cp).
            return p[0] / (1.0 + C(0.0, w * p[0] * p[1]));
        };
    } else {
        m.z = [](double w, const std::vector<double>& p) { return C(p[0], w * p[1]); };
    }
    // R starts at the mean Re Z. The second parameter is the least-squares slope through the
    // origin of x against ω, Σxω / Σω², where x = Im Z = ωL or Im(1/Z) = ωCp. Example: ω 1000 and
    // 2000 with x 0.001 and 0.002 give 5 / 5e6 = 1e-6.
    m.start = [parallelC](const std::vector<CurvePoint>& pts) {
        double r = 0.0;
        double num = 0.0;
        double den = 0.0;
        for (const CurvePoint& p : pts) {
            const double w = omegaOf(p);
            r += p.z.real() / static_cast<double>(pts.size());
            const double x = parallelC ? (1.0 / p.z).imag() : p.z.imag();
            num += x * w;
            den += w * w;
        }
        return std::vector<double>{r > 0.0 ? r : minReal(pts), num / den};
    };
    return m;
}

// --- the least-squares engine ---

struct Problem {
    // `model` and `points` are held by reference, so a Problem must not outlive them.
    const Model& model;
    const std::vector<CurvePoint>& points;
    std::vector<double> full;     // every parameter, fixed ones at their value
    std::vector<int> freeIndex;   // which of `full` the solver moves
    std::vector<double> scale;    // per free parameter; 0 for one fitted as its logarithm
    std::vector<double> weightR;  // per point: the residual divisors
    std::vector<double> weightX;

    // Starts from `full` and overwrites only the free parameters. The ±700 clamp keeps exp finite
    // and non-zero in double.
    std::vector<double> paramsOf(const Vec& x) const {
        std::vector<double> p = full;
        for (std::size_t k = 0; k < freeIndex.size(); ++k) {
            const auto i = static_cast<std::size_t>(freeIndex[k]);
            p[i] = scale[k] == 0.0
                       ? std::exp(std::clamp(x[static_cast<Eigen::Index>(k)], -700.0, 700.0))
                       : x[static_cast<Eigen::Index>(k)] * scale[k];
        }
        return p;
    }

    // Two residuals per point, the real part at 2i and the imaginary part at 2i + 1, each divided
    // by that point's weight.
    Vec residuals(const Vec& x) const {
        const std::vector<double> p = paramsOf(x);
        Vec r(static_cast<Eigen::Index>(2 * points.size()));
        for (std::size_t i = 0; i < points.size(); ++i) {
            const C d = model.z(omegaOf(points[i]), p) - points[i].z;
            r[static_cast<Eigen::Index>(2 * i)] = d.real() / weightR[i];
            r[static_cast<Eigen::Index>(2 * i + 1)] = d.imag() / weightX[i];
        }
        return r;
    }

    // Central differences with step 1e-6·max(1, |x_k|), e.g. 5e-6 at x_k = 5; f is called 2n + 1
    // times. It takes any vector function so that derived quantities reuse it.
    template <typename F>
    Mat jacobianOf(const Vec& x, F&& f) const {
        const Vec f0 = f(x);
        Mat j(f0.size(), x.size());
        for (Eigen::Index k = 0; k < x.size(); ++k) {
            const double h = 1e-6 * std::max(1.0, std::abs(x[k]));
            Vec xp = x;
            Vec xm = x;
            xp[k] += h;
            xm[k] -= h;
            j.col(k) = (f(xp) - f(xm)) / (2.0 * h);
        }
        return j;
    }

    Mat jacobian(const Vec& x) const {
        return jacobianOf(x, [this](const Vec& v) { return residuals(v); });
    }
};

// The functor Eigen's solver calls: residuals and their central-difference Jacobian.
struct Functor {
    const Problem& problem;
    // Tells the solver how many residuals to expect.
    Eigen::Index values() const { return static_cast<Eigen::Index>(2 * problem.points.size()); }
    int operator()(const Vec& x, Vec& fvec) const {
        fvec = problem.residuals(x);
        // A trial step into overflow is a very poor step, so the solver shrinks it.
        for (double& v : fvec) {
            if (!std::isfinite(v)) v = kOverflowResidual;
        }
        return 0;
    }
    int df(const Vec& x, Mat& fjac) const {
        fjac = problem.jacobian(x);
        // A non-finite Jacobian is reported as -1 instead of being passed on.
        return fjac.allFinite() ? 0 : -1;
    }
};

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string names(const Model& m) {
    std::string s;
    // Comma-separated parameter names for error messages.
    for (const ParamSpec& p : m.params) s += (s.empty() ? "" : ", ") + std::string(p.name);
    return s;
}

// Case-insensitive, first match, or -1 when the model has no such parameter.
int indexOf(const Model& m, const std::string& name) {
    for (std::size_t i = 0; i < m.params.size(); ++i) {
        if (lower(m.params[i].name) == lower(name)) return static_cast<int>(i);
    }
    return -1;
}

std::string g(double v) {
    char text[32];
    // Three significant digits for messages, e.g. 0.012345 gives "0.0123".
    std::snprintf(text, sizeof text, "%.3g", v);
    return text;
}

// Expects points checked and sorted by Fit. Fixed names that this model lacks are skipped.
FitResult fitModel(const Model& model, const std::vector<CurvePoint>& points,
                   const std::vector<std::pair<std::string, double>>& fixed) {
    // Start values fill `full` first; fixed values then overwrite their entries.
    Problem pr{model, points, model.start(points), {}, {}, {}, {}};
    std::vector<bool> isFixed(model.params.size(), false);
    for (const auto& [name, value] : fixed) {
        const int i = indexOf(model, name);
        if (i < 0) continue;  // checked by the caller
        // !(value > 0) also rejects NaN, which has no logarithm either.
        if (model.params[static_cast<std::size_t>(i)].positive && !(value > 0.0)) {
            throw FitError(name + " must be above 0");
        }
        pr.full[static_cast<std::size_t>(i)] = value;
        isFixed[static_cast<std::size_t>(i)] = true;
    }
    for (std::size_t i = 0; i < model.params.size(); ++i) {
        if (isFixed[i]) continue;
        pr.freeIndex.push_back(static_cast<int>(i));
        // Scale 0 marks a log-fitted parameter. The linear scale set here is replaced by the loop
        // below.
        pr.scale.push_back(model.params[i].positive ? 0.0 : std::max(std::abs(pr.full[i]), 1e-30));
    }
    const std::size_t n = pr.freeIndex.size();
    // Each point gives two residuals; at least one more residual than free parameters is needed,
    // or the degrees of freedom below would be 0. Example: 3 points (6 residuals) can fit the 5
    // plain speaker parameters but not 7.
    if (2 * points.size() <= n) {
        throw FitError(std::to_string(points.size()) + " points are too few to fit " +
                       std::to_string(n) + " parameters");
    }
    // The resistor's reactance: scaled so that a unit step is a reactance as large as R at
    // the top frequency, however small the start value.
    for (std::size_t k = 0; k < n; ++k) {
        if (pr.scale[k] == 0.0) continue;
        const double wTop = omegaOf(points.back());
        const double r = pr.full[0];
        // r is R's start or fixed value. Example: R 100 ohm, top 20 kHz (ω 125664): L scales by
        // 7.96e-4 H and Cp by 7.96e-8 F, a susceptance of 1/R at the top.
        pr.scale[k] =
            model.params[static_cast<std::size_t>(pr.freeIndex[k])].unit == std::string("H")
                ? r / wTop
                : 1.0 / (r * wTop);
    }

    // One point without usable uncertainties switches every point to weighting by |Z|.
    const bool weighted = std::all_of(points.begin(), points.end(), [](const CurvePoint& p) {
        return p.uR > 0.0 && p.uX > 0.0 && std::isfinite(p.uR) && std::isfinite(p.uX);
    });
    for (const CurvePoint& p : points) {
        // Example: |Z| = 8 ohm gives a floor of 8e-5 ohm.
        const double floor = kUncertaintyFloor * std::abs(p.z);
        pr.weightR.push_back(weighted ? std::max(p.uR, floor) : std::abs(p.z));
        pr.weightX.push_back(weighted ? std::max(p.uX, floor) : std::abs(p.z));
    }

    Vec x(static_cast<Eigen::Index>(n));
    for (std::size_t k = 0; k < n; ++k) {
        const double v = pr.full[static_cast<std::size_t>(pr.freeIndex[k])];
        x[static_cast<Eigen::Index>(k)] = pr.scale[k] == 0.0 ? std::log(v) : v / pr.scale[k];
    }
    bool converged = true;
    // With every parameter fixed the solver is skipped and the fit counts as converged.
    if (n > 0) {
        Functor functor{pr};
        Eigen::LevenbergMarquardt<Functor> lm(functor);
        lm.parameters.maxfev = 4000;
        lm.parameters.ftol = 1e-12;
        lm.parameters.xtol = 1e-12;
        const auto status = lm.minimize(x);
        // Only these termination statuses count as converged; any other status, such as reaching
        // maxfev, sets the warning.
        converged = status == Eigen::LevenbergMarquardtSpace::RelativeReductionTooSmall ||
                    status == Eigen::LevenbergMarquardtSpace::RelativeErrorTooSmall ||
                    status == Eigen::LevenbergMarquardtSpace::RelativeErrorAndReductionTooSmall ||
                    status == Eigen::LevenbergMarquardtSpace::CosinusTooSmall ||
                    status == Eigen::LevenbergMarquardtSpace::FtolTooSmall ||
                    status == Eigen::LevenbergMarquardtSpace::XtolTooSmall ||
                    status == Eigen::LevenbergMarquardtSpace::GtolTooSmall;
    }
    const std::vector<double> p = pr.paramsOf(x);
    const Vec r = pr.residuals(x);
    converged = converged && r.allFinite();

    // A parameter driven to 0 or infinity: the curve does not show this model at all, and
    // its values would be no answer.
    for (std::size_t i = 0; i < p.size(); ++i) {
        // A positive parameter must be a normal number with |ln p| at most 600 (about 10^±260),
        // below the ±700 clamp in paramsOf, so a value pinned at the clamp is caught. A linearly
        // fitted parameter only needs to be finite.
        const bool runaway = model.params[i].positive ? std::fpclassify(p[i]) != FP_NORMAL ||
                                                            std::abs(std::log(p[i])) > 600
                                                      : !std::isfinite(p[i]);
        if (runaway) {
            throw FitError(std::string("the fit ran away (") + model.params[i].name +
                           " went to 0 or infinity): the curve does not show a " + model.name);
        }
    }
    if (model.derived) {
        // Derived values must also be normal numbers; zero or infinity throws.
        for (double v : model.derived(p)) {
            if (std::fpclassify(v) != FP_NORMAL) {
                throw FitError("the fit ran away: the curve does not show a " + model.name);
            }
        }
    }

    FitResult out;
    out.model = model.name;
    out.points = static_cast<int>(points.size());
    out.weightedByUncertainty = weighted;
    // dof is above 0 because of the point-count check. When unweighted, residualRatio measures
    // errors relative to |Z| per component.
    const double dof = static_cast<double>(2 * points.size() - n);
    const double variance = r.squaredNorm() / dof;
    out.residualRatio = std::sqrt(variance);
    double rel = 0.0;
    for (const CurvePoint& pt : points) {
        // Always relative to |Z|, whatever the weighting, so candidate models compare on one
        // scale. Example: one point with |Zmodel - Z| = 0.1 and |Z| = 10 gives 1 %.
        rel += std::norm(model.z(omegaOf(pt), p) - pt.z) / std::norm(pt.z);
    }
    out.rmsResidualPercent = 100.0 * std::sqrt(rel / static_cast<double>(points.size()));

    // Covariance of the solver's coordinates: residual variance times (J^T J)^-1, inverted
    // after scaling to unit diagonal so that the conditioning test sees the shape, not units.
    std::optional<Mat> cov;
    if (n > 0 && converged) {
        const Mat j = pr.jacobian(x);
        const Mat a = j.transpose() * j;
        const Vec d = a.diagonal().cwiseSqrt();
        // A zero diagonal means a parameter moves no residual; no covariance is given then.
        if ((d.array() > 0.0).all()) {
            const Vec dinv = d.cwiseInverse();
            const Mat b = dinv.asDiagonal() * a * dinv.asDiagonal();
            Eigen::SelfAdjointEigenSolver<Mat> eig(b);
            const double lo = eig.eigenvalues().minCoeff();
            const double hi = eig.eigenvalues().maxCoeff();
            // The eigenvalue ratio of the unit-diagonal matrix tests for near-singularity; failing
            // it leaves every uncertainty absent and sets the warning at the end.
            if (lo > 1e-14 * hi) {
                // Undoes the scaling: (JᵀJ)⁻¹ = D⁻¹ B⁻¹ D⁻¹.
                cov = variance * (dinv.asDiagonal() * b.inverse() * dinv.asDiagonal());
            }
        }
    }

    for (std::size_t i = 0; i < model.params.size(); ++i) {
        // Fixed parameters keep no uncertainty, since the covariance covers only free ones.
        FitValue v{model.params[i].name, model.params[i].unit, p[i], std::nullopt, isFixed[i]};
        out.parameters.push_back(v);
    }
    if (cov) {
        for (std::size_t k = 0; k < n; ++k) {
            const auto kk = static_cast<Eigen::Index>(k);
            const double s = std::sqrt((*cov)(kk, kk));
            FitValue& v = out.parameters[static_cast<std::size_t>(pr.freeIndex[k])];
            // In log coordinates dp = p·dx, so σp = value·σx (e.g. 6 ohm with σx 0.01 gives 0.06
            // ohm); linear coordinates multiply by the scale.
            v.uncertainty = pr.scale[k] == 0.0 ? v.value * s : pr.scale[k] * s;
        }
    }
    if (model.derived) {
        const std::vector<double> values = model.derived(p);
        std::optional<Mat> grad;
        if (cov) {
            // The gradient of the derived quantities in solver coordinates, by the same central
            // differences.
            grad = pr.jacobianOf(x, [&](const Vec& v) {
                const std::vector<double> d = model.derived(pr.paramsOf(v));
                return Vec(Eigen::Map<const Vec>(d.data(), static_cast<Eigen::Index>(d.size())));
            });
        }
        for (std::size_t i = 0; i < values.size(); ++i) {
            FitValue v{model.derivedSpecs[i].name, model.derivedSpecs[i].unit, values[i],
                       std::nullopt, false};
            if (grad) {
                const Vec gi = grad->row(static_cast<Eigen::Index>(i)).transpose();
                // First-order propagation: σ² = gᵀ·Cov·g.
                v.uncertainty = std::sqrt(gi.dot(*cov * gi));
            }
            out.derived.push_back(v);
        }
    }

    std::string warning;
    if (!converged) warning = "the fit did not converge";
    // The ratio test applies only to weighted fits and the RMS test only to unweighted ones;
    // messages are joined by "; ".
    if (weighted && out.residualRatio > kWarnResidualRatio) {
        warning += (warning.empty() ? "" : "; ") +
                   std::string("the model does not describe the curve: residuals ") +
                   g(out.residualRatio) + " times the points' own uncertainty";
    } else if (!weighted && out.rmsResidualPercent > kWarnRmsPercent) {
        warning += (warning.empty() ? "" : "; ") +
                   std::string("the model does not describe the curve: RMS residual ") +
                   g(out.rmsResidualPercent) + " % (above " + g(kWarnRmsPercent) + " %)";
    }
    // Converged but without covariance: some parameter is not determined by the curve.
    if (converged && n > 0 && !cov) {
        warning += (warning.empty() ? "" : "; ") +
                   std::string("the curve does not determine every parameter");
    }
    if (!warning.empty()) out.warning = warning;
    return out;
}

// Guarantees the positive frequencies and non-zero |Z| that the logarithms in crossing and the
// divisions by |Z| need.
void checkPoints(const std::vector<CurvePoint>& points) {
    if (points.empty()) throw FitError("no points to fit");
    for (const CurvePoint& p : points) {
        if (!(p.frequency > 0.0) || !std::isfinite(p.frequency)) {
            throw FitError("a point at " + g(p.frequency) + " Hz: frequencies must be above 0");
        }
        if (!std::isfinite(p.z.real()) || !std::isfinite(p.z.imag()) || std::abs(p.z) == 0.0) {
            throw FitError("the point at " + g(p.frequency) +
                           " Hz has no finite, non-zero impedance");
        }
    }
}

}  // namespace

FitResult Fit(const std::vector<CurvePoint>& input, const FitOptions& options) {
    checkPoints(input);
    std::vector<CurvePoint> points = input;
    // The start estimators rely on rising frequency; stable_sort keeps the input order among equal
    // frequencies.
    std::stable_sort(points.begin(), points.end(), [](const CurvePoint& a, const CurvePoint& b) {
        return a.frequency < b.frequency;
    });
    std::vector<Model> candidates;
    switch (options.model) {
        case ModelKind::Speaker:
            candidates.push_back(speakerModel(options.voiceCoil));
            break;
        case ModelKind::Capacitor:
            candidates.push_back(capacitorModel());
            break;
        case ModelKind::Inductor:
            candidates.push_back(inductorModel());
            break;
        case ModelKind::Resistor:
            candidates.push_back(resistorModel(false));
            candidates.push_back(resistorModel(true));
            break;
    }
    // A fixed parameter that only one candidate has picks that candidate.
    for (const auto& [name, value] : options.fixed) {
        std::vector<Model> keep;
        for (const Model& m : candidates) {
            if (indexOf(m, name) >= 0) keep.push_back(m);
        }
        if (keep.empty()) {
            std::string message = "no parameter \"" + name + "\" in the ";
            message += options.model == ModelKind::Resistor ? "resistor" : candidates.front().name;
            message += " model (";
            for (std::size_t i = 0; i < candidates.size(); ++i) {
                message += (i ? "; " : "") + names(candidates[i]);
            }
            throw FitError(message + ")");
        }
        candidates = keep;
    }
    std::optional<FitResult> best;
    // A FitError from any candidate ends Fit. The lower RMS residual wins, a tie keeps the earlier
    // candidate, and the other's RMS goes into alternativeRmsPercent.
    for (const Model& m : candidates) {
        FitResult r = fitModel(m, points, options.fixed);
        if (!best) {
            best = std::move(r);
        } else if (r.rmsResidualPercent < best->rmsResidualPercent) {
            r.alternativeRmsPercent = best->rmsResidualPercent;
            best = std::move(r);
        } else {
            best->alternativeRmsPercent = r.rmsResidualPercent;
        }
    }
    return *best;
}

// Builds the model afresh for each call; `parameters` must have the model's count and order, since
// it is indexed without checks.
std::complex<double> ModelImpedance(ModelKind model, VoiceCoil voiceCoil, bool parallelC,
                                    const std::vector<double>& parameters, double frequency) {
    Model m;
    switch (model) {
        case ModelKind::Speaker:
            m = speakerModel(voiceCoil);
            break;
        case ModelKind::Capacitor:
            m = capacitorModel();
            break;
        case ModelKind::Inductor:
            m = inductorModel();
            break;
        case ModelKind::Resistor:
            m = resistorModel(parallelC);
            break;
    }
    // Converts Hz to rad/s, as the model functions expect.
    return m.z(kTwoPi * frequency, parameters);
}

std::complex<double> FittedImpedance(const FitOptions& options, const FitResult& result,
                                     double frequency) {
    std::vector<double> values;
    values.reserve(result.parameters.size());
    for (const FitValue& v : result.parameters) values.push_back(v.value);
    // The resistor variant is recovered by comparing the result's model name with the parallel-C
    // model's name.
    return ModelImpedance(options.model, options.voiceCoil,
                          result.model == resistorModel(true).name, values, frequency);
}

}  // namespace kalvex::fit
