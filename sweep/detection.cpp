#include "sweep/detection.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numbers>
#include <vector>

namespace kalvex::sweep {

namespace {

// The model of each input over the settling's tail and the window: the exact tone (cos, sin),
// a quadratic drift (1, t, t^2) and, where it is worth it, one decaying oscillation
// e^{-at} (cos wt, sin wt) whose a and w both inputs share (a resonance still ringing from
// the step to this point's frequency).
constexpr int kBase = 5;
constexpr int kFull = 7;
// The ringing is kept only where it takes this many times the noise's variance per added
// parameter out of the residual: noise alone, even with the search over a and w, does not.
constexpr double kSignificance = 40.0;

template <int N>
using Matrix = std::array<std::array<double, N>, N>;
template <int N>
using Vector = std::array<double, N>;

// Solves a x = b for both inputs' right-hand sides by Gaussian elimination with partial
// pivoting. False where a is numerically singular (a ringing indistinguishable from the
// tone or the drift).
template <int N>
bool solve(Matrix<N> a, std::array<Vector<N>, 2>& b) {
    double scale = 0.0;
    for (int i = 0; i < N; ++i) scale = std::max(scale, std::fabs(a[i][i]));
    for (int col = 0; col < N; ++col) {
        int pivot = col;
        for (int r = col + 1; r < N; ++r) {
            if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
        }
        if (!(std::fabs(a[pivot][col]) > 1e-10 * scale)) return false;
        std::swap(a[col], a[pivot]);
        for (auto& v : b) std::swap(v[col], v[pivot]);
        for (int r = col + 1; r < N; ++r) {
            const double f = a[r][col] / a[col][col];
            if (f == 0.0) continue;
            for (int c = col; c < N; ++c) a[r][c] -= f * a[col][c];
            for (auto& v : b) v[r] -= f * v[col];
        }
    }
    for (auto& v : b) {
        for (int r = N - 1; r >= 0; --r) {
            double s = v[r];
            for (int c = r + 1; c < N; ++c) s -= a[r][c] * v[c];
            v[r] = s / a[r][r];
        }
    }
    return true;
}

struct Span {
    int frames = 0;  // tail and window
    std::vector<Vector<kBase>> basis;
    std::array<std::vector<double>, 2> x;  // the inputs
    Matrix<kBase> gram{};
    std::array<Vector<kBase>, 2> proj{};
    std::array<double, 2> energy{};
};

struct Ringing {
    double decay = 0.0;    // 1/frame
    double radians = 0.0;  // per frame
};

// e^{(-a + jw) i} for the span's frames i, by recurrence.
std::vector<Complex> ringingOver(int frames, const Ringing& r) {
    const double m = std::exp(-r.decay);
    const double sr = m * std::cos(r.radians), si = m * std::sin(r.radians);
    std::vector<Complex> g(static_cast<std::size_t>(frames));
    double re = 1.0, im = 0.0;
    for (auto& z : g) {
        z = {re, im};
        const double next = re * sr - im * si;
        im = re * si + im * sr;
        re = next;
    }
    return g;
}

struct Fit {
    bool ok = false;
    double residual = 0.0;  // both inputs
    std::array<Vector<kFull>, 2> coef{};
};

// The least-squares fit of the model with the given ringing, or without one.
Fit fitSpan(const Span& s, const Ringing* ringing) {
    Fit fit;
    if (!ringing) {
        std::array<Vector<kBase>, 2> b = s.proj;
        if (!solve<kBase>(s.gram, b)) return fit;
        fit.ok = true;
        for (int ch = 0; ch < 2; ++ch) {
            double explained = 0.0;
            for (int k = 0; k < kBase; ++k) {
                fit.coef[ch][k] = b[ch][k];
                explained += b[ch][k] * s.proj[ch][k];
            }
            fit.residual += s.energy[ch] - explained;
        }
        return fit;
    }
    Matrix<kFull> gram{};
    std::array<Vector<kFull>, 2> proj{};
    for (int r = 0; r < kBase; ++r) {
        for (int c = 0; c < kBase; ++c) gram[r][c] = s.gram[r][c];
        for (int ch = 0; ch < 2; ++ch) proj[ch][r] = s.proj[ch][r];
    }
    // e^{(-a + jw) i} by recurrence from the span's first frame.
    const std::vector<Complex> g = ringingOver(s.frames, *ringing);
    for (int i = 0; i < s.frames; ++i) {
        const Complex& z = g[static_cast<std::size_t>(i)];
        const double g[2] = {z.re, z.im};
        const auto& b = s.basis[static_cast<std::size_t>(i)];
        for (int e = 0; e < 2; ++e) {
            for (int k = 0; k < kBase; ++k) gram[kBase + e][k] += g[e] * b[k];
            for (int f = 0; f <= e; ++f) gram[kBase + e][kBase + f] += g[e] * g[f];
            for (int ch = 0; ch < 2; ++ch) {
                proj[ch][kBase + e] += g[e] * s.x[ch][static_cast<std::size_t>(i)];
            }
        }
    }
    for (int r = kBase; r < kFull; ++r) {
        for (int c = 0; c < r; ++c) gram[c][r] = gram[r][c];
    }
    std::array<Vector<kFull>, 2> b = proj;
    if (!solve<kFull>(gram, b)) return fit;
    fit.ok = true;
    for (int ch = 0; ch < 2; ++ch) {
        double explained = 0.0;
        for (int k = 0; k < kFull; ++k) explained += b[ch][k] * proj[ch][k];
        fit.residual += s.energy[ch] - explained;
    }
    fit.coef = b;
    return fit;
}

// The ringing that best explains what the fit without one leaves: a grid over its frequency
// (a quarter to four times the tone's) and decay (by e in five spans to in a thirtieth of one),
// then a pattern search in their logarithms. Deterministic: fixed grid, fixed steps.
std::pair<Ringing, Fit> bestRinging(const Span& s, double toneRadians) {
    Fit best;
    Ringing at;
    auto tryOne = [&](double logW, double logA) {
        const Ringing r{std::exp(logA), std::exp(logW)};
        if (!(r.radians < std::numbers::pi / 2)) return false;
        const Fit f = fitSpan(s, &r);
        if (f.ok && (!best.ok || f.residual < best.residual)) {
            best = f;
            at = r;
            return true;
        }
        return false;
    };
    const double logTone = std::log(toneRadians);
    const double logSpan = std::log(1.0 / s.frames);
    constexpr int kFreqs = 17, kDecays = 6;
    constexpr double kDecayRange = 150.0;
    for (int i = 0; i < kFreqs; ++i) {
        const double logW = logTone + std::log(4.0) * (2.0 * i / (kFreqs - 1) - 1.0);
        for (int j = 0; j < kDecays; ++j) {
            tryOne(logW, logSpan + std::log(0.2) + std::log(kDecayRange) * j / (kDecays - 1));
        }
    }
    double logW = std::log(at.radians), logA = std::log(at.decay);
    double stepW = std::log(4.0) / (kFreqs - 1), stepA = std::log(kDecayRange) / (kDecays - 1);
    for (int round = 0; round < 24 && best.ok; ++round) {
        bool moved = false;
        for (const auto& d : {std::pair{1.0, 0.0}, {-1.0, 0.0}, {0.0, 1.0}, {0.0, -1.0}}) {
            if (tryOne(logW + d.first * stepW, logA + d.second * stepA)) {
                logW += d.first * stepW;
                logA += d.second * stepA;
                moved = true;
                break;
            }
        }
        if (!moved) {
            stepW /= 2;
            stepA /= 2;
        }
    }
    return {at, best};
}

// True where the fit without a ringing leaves little more than the noise, whose variance the
// residual's frame-to-frame differences tell (a ringing slow enough to outlast the settling
// hardly changes from one frame to the next): no ringing could pass the test, so none is
// searched for.
bool onlyNoiseLeft(const Span& s, const Fit& fit) {
    double differences = 0.0;
    for (int ch = 0; ch < 2; ++ch) {
        const auto& k = fit.coef[ch];
        double previous = 0.0;
        for (int i = 0; i < s.frames; ++i) {
            const auto& b = s.basis[static_cast<std::size_t>(i)];
            double r = s.x[ch][static_cast<std::size_t>(i)];
            for (int j = 0; j < kBase; ++j) r -= k[j] * b[j];
            if (i > 0) differences += (r - previous) * (r - previous);
            previous = r;
        }
    }
    const double noise = differences / (2.0 * 2.0 * (s.frames - 1));
    return fit.residual - 2.0 * s.frames * noise < 0.5 * kSignificance * 4.0 * noise;
}

}  // namespace

std::array<ChunkPhasors, kChunks> DetectPoint(const int16_t* interleaved, int64_t first,
                                              const PlanPoint& point) {
    const int n = point.windowFrames;
    const int tail = point.tailFrames;
    const int cycles = point.cycles;
    Span s;
    s.frames = tail + n;
    s.basis.resize(static_cast<std::size_t>(s.frames));
    for (auto& v : s.x) v.resize(static_cast<std::size_t>(s.frames));
    const int16_t* frames = interleaved + 2 * (first - tail);
    for (int i = 0; i < s.frames; ++i) {
        // The tone's phase counts from the window's first frame, back into the tail.
        const int64_t j = i - tail;
        const int64_t cycle = ((int64_t{cycles} * j) % n + n) % n;
        const double phase = 2.0 * std::numbers::pi * static_cast<double>(cycle) / n;
        const double t = (i - 0.5 * (s.frames - 1)) / s.frames;
        auto& b = s.basis[static_cast<std::size_t>(i)];
        b = {std::cos(phase), std::sin(phase), 1.0, t, t * t};
        for (int r = 0; r < kBase; ++r) {
            for (int c = 0; c < kBase; ++c) s.gram[r][c] += b[r] * b[c];
        }
        for (int ch = 0; ch < 2; ++ch) {
            const double x = frames[2 * i + ch];
            s.x[ch][static_cast<std::size_t>(i)] = x;
            s.energy[ch] += x * x;
            for (int k = 0; k < kBase; ++k) s.proj[ch][k] += b[k] * x;
        }
    }

    Fit fit = fitSpan(s, nullptr);
    assert(fit.ok);
    std::vector<Complex> ringingAt;  // e^{(-a + jw) i} over the span, where a ringing is kept
    if (tail > 0 && !onlyNoiseLeft(s, fit)) {
        const auto [ringing, withRinging] = bestRinging(s, 2.0 * std::numbers::pi * cycles / n);
        const double noise = withRinging.residual / (2.0 * (s.frames - kFull));
        if (withRinging.ok && fit.residual - withRinging.residual > kSignificance * 4.0 * noise) {
            fit = withRinging;
            ringingAt = ringingOver(s.frames, ringing);
        }
    }

    // Each chunk of the window by a least-squares fit of cosine and sine to the input less its
    // drift and ringing. A chunk may hold a fraction of a period (a half at the lowest
    // frequencies), where cosine and sine are not orthogonal; over whole half cycles the fit
    // is plain synchronous detection.
    std::array<ChunkPhasors, kChunks> out;
    for (int c = 0; c < kChunks; ++c) {
        double cc = 0.0, cs = 0.0, ss = 0.0;
        double sum[2][2] = {};
        const int end = tail + static_cast<int>(int64_t{c + 1} * n / kChunks);
        for (int i = tail + static_cast<int>(int64_t{c} * n / kChunks); i < end; ++i) {
            const auto& b = s.basis[static_cast<std::size_t>(i)];
            cc += b[0] * b[0];
            cs += b[0] * b[1];
            ss += b[1] * b[1];
            for (int ch = 0; ch < 2; ++ch) {
                const auto& k = fit.coef[ch];
                double x =
                    s.x[ch][static_cast<std::size_t>(i)] - k[2] * b[2] - k[3] * b[3] - k[4] * b[4];
                if (!ringingAt.empty()) {
                    const Complex g = ringingAt[static_cast<std::size_t>(i)];
                    x -= k[5] * g.re + k[6] * g.im;
                }
                sum[ch][0] += x * b[0];
                sum[ch][1] += x * b[1];
            }
        }
        // A chunk of half a period or more keeps the 2 x 2 system well conditioned.
        const double det = cc * ss - cs * cs;
        assert(det > 0.0);
        Complex phasor[2];
        for (int ch = 0; ch < 2; ++ch) {
            const double a = (ss * sum[ch][0] - cs * sum[ch][1]) / det;
            const double b = (cc * sum[ch][1] - cs * sum[ch][0]) / det;
            // a cos + b sin = Re{(a - jb) e^{j phase}}.
            phasor[ch] = Complex{a, -b};
        }
        out[static_cast<std::size_t>(c)] = {phasor[0], phasor[1]};
    }
    return out;
}

Complex ReadingOf(const ChunkPhasors& chunk) { return (chunk.left - chunk.right) / chunk.right; }

}  // namespace kalvex::sweep
