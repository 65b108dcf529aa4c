#pragma once
// Checked floating-point arithmetic. A division by zero, an invalid operation or an
// overflow (also when a value is stored as single precision) is an error that stops
// whatever computation raised it; underflow and rounding stay silent. Nothing here
// relies on the floating-point environment: every check is explicit. All of it is pure and
// may run on any thread.

#include <cmath>
#include <stdexcept>
#include <string>

namespace kalvex {

class ArithmeticError : public std::runtime_error {
public:
    enum class Kind { DivisionByZero, InvalidOperation, Overflow };

    explicit ArithmeticError(Kind kind) : std::runtime_error(textOf(kind)), kind_(kind) {}
    ArithmeticError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}

    Kind kind() const { return kind_; }

    static const char* textOf(Kind kind) {
        switch (kind) {
            case Kind::DivisionByZero:
                return "Floating point division by zero";
            case Kind::InvalidOperation:
                return "Invalid floating point operation";
            case Kind::Overflow:
                return "Floating point overflow";
        }
        return "Floating point error";
    }

private:
    Kind kind_;
};

// Result check for a double computed from finite operands.
inline double checked(double v) {
    if (std::isnan(v)) throw ArithmeticError(ArithmeticError::Kind::InvalidOperation);
    if (std::isinf(v)) throw ArithmeticError(ArithmeticError::Kind::Overflow);
    return v;
}

// a / b with the errors of a real division: x/0 is division by zero, 0/0 invalid.
inline double checkedDiv(double a, double b) {
    if (b == 0.0) {
        throw ArithmeticError(a == 0.0 || std::isnan(a) ? ArithmeticError::Kind::InvalidOperation
                                                        : ArithmeticError::Kind::DivisionByZero);
    }
    return checked(a / b);
}

// Stores a double into single precision; a value that rounds beyond the float range
// is an overflow.
inline float toSingle(double v) {
    checked(v);
    const float f = static_cast<float>(v);
    if (std::isinf(f)) throw ArithmeticError(ArithmeticError::Kind::Overflow);
    return f;
}

// Single-precision round trip: the double that a float store followed by a load gives.
inline double roundToSingle(double v) { return static_cast<double>(toSingle(v)); }

}  // namespace kalvex
