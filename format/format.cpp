#include "format/format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "core/arith.h"

namespace kalvex {

namespace {

// Digits a fixed or general text keeps at most.
constexpr int kSignificant = 10;

// A non-negative number as its exact decimal digits: `digits` holds the integer part
// (no leading zeros, empty for a value below one) followed by the fraction, and
// `intDigits` says where the decimal point falls.
struct DecimalDigits {
    std::string digits;
    int intDigits = 0;

    // The digit at `pos` decimal places after the point (negative: before it); zero
    // outside the stored digits.
    int at(int pos) const {
        const long index = static_cast<long>(intDigits) + pos - 1;
        if (index < 0 || index >= static_cast<long>(digits.size())) return 0;
        return digits[static_cast<size_t>(index)] - '0';
    }
};

// Every binary fraction has a finite decimal expansion, and glibc's printf writes it out
// exactly when asked for enough places, so rounding can be decided on the true digits
// rather than on a value already rounded once by the conversion.
DecimalDigits exactDigits(long double magnitude) {
    DecimalDigits out;
    if (magnitude == 0.0L) return out;
    int exponent = 0;
    std::frexp(magnitude, &exponent);
    const int places = std::max(0, std::numeric_limits<long double>::digits - exponent);
    const int size = std::snprintf(nullptr, 0, "%.*Lf", places, magnitude);
    std::vector<char> text(static_cast<size_t>(size) + 1);
    std::snprintf(text.data(), text.size(), "%.*Lf", places, magnitude);

    // The point printf writes is the C library locale's, possibly several bytes: take the
    // digit runs on either side of whatever it is.
    const char* p = text.data();
    while (*p == '0') ++p;
    while (*p >= '0' && *p <= '9') out.digits.push_back(*p++);
    out.intDigits = static_cast<int>(out.digits.size());
    while (*p != '\0' && (*p < '0' || *p > '9')) ++p;
    while (*p >= '0' && *p <= '9') out.digits.push_back(*p++);
    return out;
}

// Decimal exponent of the leading non-zero digit (0 for a value in [1, 10)).
int leadingExponent(const DecimalDigits& d) {
    const size_t first = d.digits.find_first_not_of('0');
    return d.intDigits - 1 - static_cast<int>(first);
}

// Rounds half away from zero to `places` digits after the point (negative: before it).
// The result holds the digits from the first integer digit (a single 0 for a value below
// one) down to that place; its intDigits still counts the integer digits in full, so
// leadingExponent stays right when places is negative.
DecimalDigits roundAt(const DecimalDigits& d, int places) {
    DecimalDigits out;
    const int top = std::max(d.intDigits, 1);
    for (int pos = 1 - top; pos <= places; ++pos) out.digits.push_back(char('0' + d.at(pos)));
    out.intDigits = top;
    if (d.at(places + 1) >= 5) {
        auto it = out.digits.rbegin();
        while (it != out.digits.rend() && *it == '9') *it++ = '0';
        if (it != out.digits.rend()) {
            ++*it;
        } else {
            out.digits.insert(out.digits.begin(), '1');
            ++out.intDigits;
        }
    }
    return out;
}

// "1.5E19": at most `kSignificant` digits, trailing zeros and a bare separator dropped.
std::string generalForm(const DecimalDigits& d, bool negative, std::string_view separator) {
    const int exponent = leadingExponent(d);
    DecimalDigits r = roundAt(d, kSignificant - 1 - exponent);
    const int shown = leadingExponent(r);
    std::string mantissa = r.digits.substr(r.digits.find_first_not_of('0'), kSignificant);
    while (mantissa.size() > 1 && mantissa.back() == '0') mantissa.pop_back();

    std::string text = negative ? "-" : "";
    text += mantissa.front();
    if (mantissa.size() > 1) {
        text += separator;
        text.append(mantissa, 1);
    }
    return text + "E" + std::to_string(shown);
}

bool anyDigitUpTo(const DecimalDigits& d, int places) {
    for (int pos = 1; pos <= places; ++pos) {
        if (d.at(pos) != 0) return true;
    }
    return false;
}

}  // namespace

std::string FormatFixed(long double value, int decimals, std::string_view decimalSeparator) {
    if (std::isnan(value)) throw ArithmeticError(ArithmeticError::Kind::InvalidOperation);
    if (std::isinf(value)) throw ArithmeticError(ArithmeticError::Kind::Overflow);
    decimals = std::max(decimals, 0);

    const bool negative = std::signbit(value);
    const DecimalDigits exact = exactDigits(std::fabs(value));
    if (exact.intDigits > kSignificant) return generalForm(exact, negative, decimalSeparator);

    int places = decimals;
    if (!exact.digits.empty()) places = std::min(places, kSignificant - 1 - leadingExponent(exact));
    const DecimalDigits kept = roundAt(exact, places);
    if (kept.intDigits > kSignificant) return generalForm(kept, negative, decimalSeparator);

    const bool roundsToZero = kept.digits.find_first_not_of('0') == std::string::npos;
    // A negative reading that vanishes at the shown places keeps its sign while it is
    // still visible one place further; below that it is plain zero.
    const bool showSign = negative && (!roundsToZero || anyDigitUpTo(exact, decimals + 1));

    std::string text = showSign ? "-" : "";
    text.append(kept.digits, 0, static_cast<size_t>(kept.intDigits));
    if (decimals > 0) {
        std::string fraction = kept.digits.substr(static_cast<size_t>(kept.intDigits));
        fraction.resize(static_cast<size_t>(decimals), '0');
        text += decimalSeparator;
        text += fraction;
    }
    return text;
}

namespace {

// Rescaling is done in extended precision and stored back as single precision, so each
// comparison sees the same float the read-out will show.
float rescale(float x, long double factor) { return static_cast<float>(x * factor); }

std::string withUnit(bool negative, float x, int decimals, const char* unit,
                     std::string_view separator) {
    return FormatFixed(negative ? -static_cast<long double>(x) : x, decimals, separator) + unit;
}

// The unit ladder shared by resistance and inductance: four units a constant factor
// apart, left at the first unit where the value drops (resistance) or rises (inductance)
// past 30 or past the level the previous reading left.
struct Ladder {
    long double factor;
    bool stopsAbove;      // inductance stops when the value exceeds a limit
    float levelByLevel;   // left when the level comparison stops the climb (or at once)
    float levelByThirty;  // left when the 30 comparison stops it, or in the last unit
};

// Climbs from the base unit; rescales x on the way, updates the level and returns the
// index of the chosen unit (0 to 3).
int climb(const Ladder& ladder, float& level, float& x) {
    constexpr int kLast = 3;
    const auto stops = [&](float limit) { return ladder.stopsAbove ? x > limit : x < limit; };
    if (stops(level)) {
        level = ladder.levelByLevel;
        return 0;
    }
    for (int step = 1; step < kLast; ++step) {
        x = rescale(x, ladder.factor);
        if (stops(30.0f)) {
            level = ladder.levelByThirty;
            return step;
        }
        if (stops(level)) {
            level = ladder.levelByLevel;
            return step;
        }
    }
    x = rescale(x, ladder.factor);
    level = ladder.levelByThirty;
    return kLast;
}

}  // namespace

std::string FormatResistance(FormatterLevels& levels, float value,
                             std::string_view decimalSeparator) {
    static constexpr const char* kUnits[] = {" om", " Kom", " Mom", " Gom"};
    const bool negative = value < 0.0f;
    float x = std::fabs(value);
    const int unit = climb({0.001L, false, 1100.0f, 900.0f}, levels.resistanceThreshold, x);
    const int decimals = x < 10.0f ? 4 : x < 100.0f ? 3 : x < 1000.0f ? 2 : x < 10000.0f ? 1 : 0;
    return withUnit(negative, x, decimals, kUnits[unit], decimalSeparator);
}

std::string FormatInductance(FormatterLevels& levels, float value,
                             std::string_view decimalSeparator) {
    static constexpr const char* kUnits[] = {" H", " mH", " uH", " nH"};
    const bool negative = value < 0.0f;
    float x = std::fabs(value);
    const int unit = climb({1000.0L, true, 0.9f, 1.1f}, levels.inductanceThreshold, x);
    int decimals = x < 10.0f ? 3 : x < 100.0f ? 2 : x < 1000.0f ? 1 : 0;
    if (unit == 3) decimals = 0;  // nanohenries are shown whole
    return withUnit(negative, x, decimals, kUnits[unit], decimalSeparator);
}

std::string FormatCapacitance(FormatterLevels& levels, float value,
                              std::string_view decimalSeparator) {
    float& level = levels.capacitanceThreshold;
    const bool negative = value < 0.0f;
    float x = std::fabs(value);
    if (x > level) {
        level = 0.009f;
        const int decimals = x < 0.1f      ? 5
                             : x < 1.0f    ? 4
                             : x < 10.0f   ? 3
                             : x < 100.0f  ? 2
                             : x < 1000.0f ? 1
                                           : 0;
        return withUnit(negative, x, decimals, " uF", decimalSeparator);
    }
    x = rescale(x, 1000000.0L);
    level = 0.011f;
    return withUnit(negative, x, x < 1000.0f ? 1 : 0, " pF", decimalSeparator);
}

}  // namespace kalvex
