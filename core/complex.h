#pragma once
// Complex numbers of two doubles with the textbook product and quotient, no scaling.
// Every operation checks its result: see arith.h.

#include "core/arith.h"

namespace kalvex {

struct Complex {
    double re = 0.0;
    double im = 0.0;

    friend bool operator==(const Complex&, const Complex&) = default;
};

inline Complex operator+(Complex a, Complex b) {
    return {checked(a.re + b.re), checked(a.im + b.im)};
}
inline Complex operator-(Complex a, Complex b) {
    return {checked(a.re - b.re), checked(a.im - b.im)};
}

// (a + jb)(c + jd) = (ac - bd) + j(bc + ad)
inline Complex operator*(Complex x, Complex y) {
    const double ac = checked(x.re * y.re);
    const double bd = checked(x.im * y.im);
    const double bc = checked(x.im * y.re);
    const double ad = checked(x.re * y.im);
    return {checked(ac - bd), checked(bc + ad)};
}

// (a + jb) / (c + jd) = (a + jb)(c - jd) / (c^2 + d^2). A zero divisor is a division by
// zero, whatever the dividend.
inline Complex operator/(Complex x, Complex y) {
    const double den = checked(checked(y.re * y.re) + checked(y.im * y.im));
    if (den == 0.0) throw ArithmeticError(ArithmeticError::Kind::DivisionByZero);
    const double re = checked(checked(x.re * y.re) + checked(x.im * y.im));
    const double im = checked(checked(x.im * y.re) - checked(x.re * y.im));
    return {checkedDiv(re, den), checkedDiv(im, den)};
}

// Subtracts a real number from the real part only.
inline Complex minusReal(Complex a, double r) { return {checked(a.re - r), a.im}; }

}  // namespace kalvex
