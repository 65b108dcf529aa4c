/*
 * Computes an in-place iterative radix-2 transform: a bit-reversal permutation first, then
 * butterfly passes of doubling length, with the inverse scaled by 1/n at the end;
 * PowerOfTwoAtLeast gives the padded length that Fft requires.
 */
#include "sweep/fft.h"

#include <cassert>
#include <numbers>
#include <utility>

namespace kalvex::sweep {

std::size_t PowerOfTwoAtLeast(std::size_t n) {
    std::size_t p = 1;
    while (p < n) p *= 2;
    return p;
}

void Fft(std::vector<std::complex<double>>& x, bool inverse) {
    const std::size_t n = x.size();
    assert(n > 0 && (n & (n - 1)) == 0);
    // j tracks i with its log2(n) bits reversed, e.g. for n=8, i=1 gives j=4 and i=3 gives j=6;
    // swapping only when i<j exchanges each pair once.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(x[i], x[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double angle = (inverse ? 2.0 : -2.0) * std::numbers::pi / static_cast<double>(len);
        // Twiddles from the angle directly, not by repeated multiplication, which drifts.
        const std::size_t half = len / 2;
        std::vector<std::complex<double>> w(half);
        for (std::size_t k = 0; k < half; ++k)
            w[k] = std::polar(1.0, angle * static_cast<double>(k));
        for (std::size_t i = 0; i < n; i += len) {
            for (std::size_t k = 0; k < half; ++k) {
                const std::complex<double> u = x[i + k];
                const std::complex<double> v = x[i + k + half] * w[k];
                x[i + k] = u + v;
                x[i + k + half] = u - v;
            }
        }
    }
    if (inverse) {
        for (auto& v : x) v /= static_cast<double>(n);
    }
}

}  // namespace kalvex::sweep
