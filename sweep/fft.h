#pragma once
// An in-place radix-2 FFT of doubles for the sweep's bench and latency search.

#include <complex>
#include <vector>

namespace kalvex::sweep {

// x.size() must be a power of two. `inverse` uses e^{+j...} and divides by the size.
void Fft(std::vector<std::complex<double>>& x, bool inverse);

// The smallest power of two not below n.
std::size_t PowerOfTwoAtLeast(std::size_t n);

}  // namespace kalvex::sweep
