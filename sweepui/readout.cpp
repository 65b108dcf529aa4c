/*
 * Turns the sweep's numbers into display text. significant rounds a value to a number of
 * significant digits in fixed notation and trims trailing zeros; Engineering chooses the SI prefix
 * by testing the rounded value against each scale and appends the unit; CursorText joins a point's
 * values through Engineering; NearestPoint finds the error-free point closest to a frequency on a
 * log scale, for the cursor.
 */
#include "sweepui/readout.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kalvex::sweepui {

namespace {

// `value` to `digits` significant digits in fixed notation (never an exponent), without
// trailing zeros.
std::string significant(double value, int digits) {
    // Infinity and NaN go through std::to_string unchanged, e.g. "inf".
    if (value == 0.0 || !std::isfinite(value)) return value == 0.0 ? "0" : std::to_string(value);
    // Digits before the point: 1234.5 gives 4, 0.0047 gives -2.
    const int integerDigits = static_cast<int>(std::floor(std::log10(std::fabs(value)))) + 1;
    // Rounding to a power of ten when the integer part is longer than `digits`: 123456 with 4
    // digits uses unit 100 and becomes 123500.
    if (integerDigits > digits) {
        const double unit = std::pow(10.0, integerDigits - digits);
        value = std::round(value / unit) * unit;
    }
    char text[64];
    // Decimals are digits minus integer digits, at least 0: 0.0047 with 5 digits prints
    // "0.0047000", trimmed below to "0.0047".
    std::snprintf(text, sizeof text, "%.*f", std::max(0, digits - integerDigits), value);
    std::string s = text;
    // Only trimmed after a decimal point, so "1200" keeps its zeros.
    if (s.find('.') != std::string::npos) {
        s.erase(s.find_last_not_of('0') + 1);
        if (s.back() == '.') s.pop_back();
    }
    // A small negative value rounded to zero prints "-0".
    return s == "-0" ? "0" : s;
}

}  // namespace

std::string Engineering(double value, const std::string& unit, int digits) {
    static const std::array<std::pair<double, const char*>, 7> kScales{{{1e9, "G"},
                                                                        {1e6, "M"},
                                                                        {1e3, "k"},
                                                                        {1.0, ""},
                                                                        {1e-3, "m"},
                                                                        {1e-6, "\u00b5"},
                                                                        {1e-9, "n"}}};
    // The fit's texts say "ohm"; the window shows the symbol.
    const std::string shown = unit == "ohm" ? "\u03a9" : unit;
    double factor = 1.0;
    const char* prefix = "";
    // An empty unit, a zero or a non-finite value keeps factor 1 and no prefix.
    if (!shown.empty() && value != 0.0 && std::isfinite(value)) {
        // Pico is the fallback when no scale gives a rounded value of 1 or more, so values below 1
        // p show as fractions of p.
        factor = 1e-12;
        prefix = "p";
        // Scales go from G downwards: 4.7e-6 F reads below 1 at G to m and 4.7 at micro, so it
        // shows "4.7 µF".
        for (const auto& [f, p] : kScales) {
            // Rounded first, so that 999.996 with four digits reads "1 k", not "1000".
            if (std::fabs(std::strtod(significant(value / f, digits).c_str(), nullptr)) >= 1.0) {
                factor = f;
                prefix = p;
                break;
            }
        }
    }
    std::string s = significant(value / factor, digits);
    if (!shown.empty()) s += " " + std::string(prefix) + shown;
    return s;
}

std::string CursorText(const sweep::PointResult& p) {
    std::string s = "f = " + Engineering(p.frequency, "Hz", 6);
    // A point with an error shows only its frequency and the error text.
    if (p.error) return s + "   " + *p.error;
    s += "   |Z| = " + Engineering(p.magnitude, "\u03a9");
    char theta[32];
    // The angle uses three fixed decimals rather than significant digits.
    std::snprintf(theta, sizeof theta, "%.3f\u00b0", p.thetaDegrees);
    s += "   \u03b8 = " + std::string(theta);
    s += "   R = " + Engineering(p.z.re, "\u03a9");
    s += "   X = " + Engineering(p.z.im, "\u03a9");
    // `inductive` picks both the label and the unit for lsCs.
    s +=
        p.inductive ? "   Ls = " + Engineering(p.lsCs, "H") : "   Cs = " + Engineering(p.lsCs, "F");
    return s;
}

std::optional<std::size_t> NearestPoint(const std::vector<sweep::PointResult>& points,
                                        double frequency) {
    std::optional<std::size_t> best;
    double bestDistance = 0.0;
    // Zero, negative or NaN frequencies have no logarithm, so there is no nearest point.
    if (!(frequency > 0.0)) return best;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (points[i].error || !(points[i].frequency > 0.0)) continue;
        // Distance in log frequency: from 1000 Hz, 900 Hz is |ln 0.9| = 0.105 away and 1100 Hz is
        // |ln 1.1| = 0.095, so 1100 wins.
        const double d = std::fabs(std::log(points[i].frequency / frequency));
        // Strict `<` keeps the earlier of two equally distant points.
        if (!best || d < bestDistance) {
            best = i;
            bestDistance = d;
        }
    }
    return best;
}

}  // namespace kalvex::sweepui
