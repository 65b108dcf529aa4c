#include "sweepui/readout.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kalvex::sweepui {

std::string Engineering(double value, const std::string& unit, int digits) {
    static const std::array<std::pair<double, const char*>, 7> kScales{{{1e9, "G"},
                                                                        {1e6, "M"},
                                                                        {1e3, "k"},
                                                                        {1.0, ""},
                                                                        {1e-3, "m"},
                                                                        {1e-6, "\u00b5"},
                                                                        {1e-9, "n"}}};
    double factor = 1.0;
    const char* prefix = "";
    if (!unit.empty() && value != 0.0 && std::isfinite(value)) {
        factor = 1e-12;
        prefix = "p";
        for (const auto& [f, p] : kScales) {
            // Rounded first, so that 999.996 with four digits reads "1 k", not "1000".
            char rounded[40];
            std::snprintf(rounded, sizeof rounded, "%.*g", digits, std::fabs(value) / f);
            if (std::strtod(rounded, nullptr) >= 1.0) {
                factor = f;
                prefix = p;
                break;
            }
        }
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.*g", digits, value / factor);
    std::string s = text;
    if (!unit.empty()) s += " " + std::string(prefix) + unit;
    return s;
}

std::string CursorText(const sweep::PointResult& p) {
    std::string s = "f = " + Engineering(p.frequency, "Hz", 6);
    if (p.error) return s + "   " + *p.error;
    s += "   |Z| = " + Engineering(p.magnitude, "\u03a9");
    char theta[32];
    std::snprintf(theta, sizeof theta, "%.3f\u00b0", p.thetaDegrees);
    s += "   \u03b8 = " + std::string(theta);
    s += "   R = " + Engineering(p.z.re, "\u03a9");
    s += "   X = " + Engineering(p.z.im, "\u03a9");
    s +=
        p.inductive ? "   Ls = " + Engineering(p.lsCs, "H") : "   Cs = " + Engineering(p.lsCs, "F");
    return s;
}

std::optional<std::size_t> NearestPoint(const std::vector<sweep::PointResult>& points,
                                        double frequency) {
    std::optional<std::size_t> best;
    double bestDistance = 0.0;
    if (!(frequency > 0.0)) return best;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (points[i].error || !(points[i].frequency > 0.0)) continue;
        const double d = std::fabs(std::log(points[i].frequency / frequency));
        if (!best || d < bestDistance) {
            best = i;
            bestDistance = d;
        }
    }
    return best;
}

}  // namespace kalvex::sweepui
