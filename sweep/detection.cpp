#include "sweep/detection.h"

#include <cassert>
#include <cmath>
#include <numbers>
#include <vector>

namespace kalvex::sweep {

namespace {

constexpr int kBasis = 5;  // cos, sin, 1, t, t^2
using Matrix = std::array<std::array<double, kBasis>, kBasis>;

// Inverts a symmetric positive definite matrix by Gauss-Jordan elimination with partial
// pivoting. The basis is well conditioned over a whole number of cycles.
Matrix invert(Matrix a) {
    Matrix inv{};
    for (int i = 0; i < kBasis; ++i) inv[i][i] = 1.0;
    for (int col = 0; col < kBasis; ++col) {
        int pivot = col;
        for (int r = col + 1; r < kBasis; ++r) {
            if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
        }
        std::swap(a[col], a[pivot]);
        std::swap(inv[col], inv[pivot]);
        const double d = a[col][col];
        assert(d != 0.0);
        for (int c = 0; c < kBasis; ++c) {
            a[col][c] /= d;
            inv[col][c] /= d;
        }
        for (int r = 0; r < kBasis; ++r) {
            if (r == col) continue;
            const double f = a[r][col];
            for (int c = 0; c < kBasis; ++c) {
                a[r][c] -= f * a[col][c];
                inv[r][c] -= f * inv[col][c];
            }
        }
    }
    return inv;
}

}  // namespace

std::array<ChunkPhasors, kChunks> DetectPoint(const int16_t* interleaved, int64_t first,
                                              const PlanPoint& point) {
    const int n = point.windowFrames;
    const int cycles = point.cycles;
    std::vector<std::array<double, kBasis>> basis(static_cast<std::size_t>(n));
    Matrix gram{};
    for (int i = 0; i < n; ++i) {
        const int64_t cycle = (int64_t{cycles} * i) % n;
        const double phase = 2.0 * std::numbers::pi * static_cast<double>(cycle) / n;
        const double t = (i - 0.5 * (n - 1)) / n;
        auto& b = basis[static_cast<std::size_t>(i)];
        b = {std::cos(phase), std::sin(phase), 1.0, t, t * t};
        for (int r = 0; r < kBasis; ++r) {
            for (int c = 0; c < kBasis; ++c) gram[r][c] += b[r] * b[c];
        }
    }
    const Matrix inv = invert(gram);

    // The drift of each input over the whole window, from the least-squares fit.
    std::array<std::array<double, kBasis>, 2> proj{};
    const int16_t* frames = interleaved + 2 * first;
    for (int i = 0; i < n; ++i) {
        const auto& b = basis[static_cast<std::size_t>(i)];
        for (int ch = 0; ch < 2; ++ch) {
            const double x = frames[2 * i + ch];
            for (int k = 0; k < kBasis; ++k) proj[ch][k] += b[k] * x;
        }
    }
    std::array<std::array<double, 3>, 2> drift{};
    for (int ch = 0; ch < 2; ++ch) {
        for (int d = 0; d < 3; ++d) {
            for (int k = 0; k < kBasis; ++k) drift[ch][d] += inv[2 + d][k] * proj[ch][k];
        }
    }

    // Each chunk by a least-squares fit of cosine and sine to the input less its drift. A chunk
    // may hold a fraction of a period (a half at the lowest frequencies), where cosine and
    // sine are not orthogonal; over whole half cycles the fit is plain synchronous detection.
    std::array<ChunkPhasors, kChunks> out;
    for (int c = 0; c < kChunks; ++c) {
        double cc = 0.0, cs = 0.0, ss = 0.0;
        double sum[2][2] = {};
        const int end = static_cast<int>(int64_t{c + 1} * n / kChunks);
        for (int i = static_cast<int>(int64_t{c} * n / kChunks); i < end; ++i) {
            const auto& b = basis[static_cast<std::size_t>(i)];
            cc += b[0] * b[0];
            cs += b[0] * b[1];
            ss += b[1] * b[1];
            for (int ch = 0; ch < 2; ++ch) {
                const double x = frames[2 * i + ch] - drift[ch][0] * b[2] - drift[ch][1] * b[3] -
                                 drift[ch][2] * b[4];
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
