/*
 * Reads, writes and applies an open/short/load calibration of the impedance sweep. ReadCalibration
 * parses a line-based text file into CalibrationData (rate, level, an optional load standard and,
 * per frequency, up to three complex readings). WithStep merges one newly measured standard into
 * existing data, or starts new data from a plan. WriteCalibration writes a ".new" file and renames
 * it over the old one. Correction requires all three steps and a fitting plan, derives the terms
 * qs, go and g per frequency, and apply corrects a reading with them, interpolating the terms
 * between calibrated frequencies.
 */
#include "sweep/correction.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace kalvex::sweep {

namespace {

// Two frequencies are the same exact tone when they agree far beyond any rounding of the
// file's 17 digits and far below any two tones a plan can choose.
bool sameFrequency(double a, double b) { return std::fabs(a - b) <= 1e-9 * std::max(a, b); }

// An empty frequency list shows as 0 Hz to 0 Hz instead of reading front() of an empty vector.
std::string describe(const CalibrationData& d) {
    char text[160];
    std::snprintf(text, sizeof text, "%zu points from %g Hz to %g Hz at %d Hz, %g dBFS",
                  d.frequencies.size(), d.frequencies.empty() ? 0.0 : d.frequencies.front(),
                  d.frequencies.empty() ? 0.0 : d.frequencies.back(), d.rate, d.levelDbfs);
    return text;
}

// Only clears ok and never sets it, so several calls can share one flag and a failure in any of
// them sticks. A word fails when it is empty, has trailing characters ("1.5x"), or is out of range
// or not finite ("inf", "1e999").
double parseNumber(const std::string& word, bool& ok) {
    if (word.empty()) {
        ok = false;
        return 0.0;
    }
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(word.c_str(), &end);
    if (*end != '\0' || errno == ERANGE || !std::isfinite(v)) ok = false;
    return v;
}

// With 17 significant digits a double reads back with strtod as the same value, so rewriting the
// file does not drift the readings.
std::string format(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

}  // namespace

const char* StandardName(Standard s) {
    switch (s) {
        case Standard::Short:
            return "short";
        case Standard::Open:
            return "open";
        case Standard::Load:
            return "load";
    }
    return "?";
}

// A missing file, or one whose existence cannot be checked, gives nothing and means no calibration
// yet. Any other problem throws CalibrationError.
std::optional<CalibrationData> ReadCalibration(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return std::nullopt;
    std::ifstream in(file);
    if (!in) throw CalibrationError(file.string() + ": cannot be read");
    CalibrationData d;
    bool header = false, haveRate = false, haveLevel = false;
    std::string line;
    int number = 0;
    // Captures the line number by reference, so each message names the line being parsed when it
    // is thrown.
    auto corrupt = [&](const std::string& why) {
        return CalibrationError(file.string() + " line " + std::to_string(number) + ": " + why +
                                "; it is not a sweep calibration Kalvex can use (calibrate "
                                "again after removing it)");
    };
    while (std::getline(in, line)) {
        ++number;
        // Drops the CR of a CR LF line break, so files written on either line convention read the
        // same.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string s; words >> s;) w.push_back(s);
        bool ok = true;
        // The first line that is neither blank nor a comment must be exactly the two-word header;
        // anything else ends the read.
        if (!header) {
            if (w.size() != 2 || w[0] != "kalvex-sweep-calibration" || w[1] != "1") {
                throw corrupt("expected \"kalvex-sweep-calibration 1\"");
            }
            header = true;
        } else if (w[0] == "rate" && w.size() == 2 && !haveRate) {
            const double r = parseNumber(w[1], ok);
            if (!ok || (r != 44100 && r != 48000 && r != 96000)) throw corrupt("bad rate");
            d.rate = static_cast<int>(r);
            haveRate = true;
        } else if (w[0] == "level" && w.size() == 2 && !haveLevel) {
            d.levelDbfs = parseNumber(w[1], ok);
            if (!ok) throw corrupt("bad level");
            haveLevel = true;
        } else if (w[0] == "load" && w.size() == 3 && !d.loadStandard) {
            const Complex z{parseNumber(w[1], ok), parseNumber(w[2], ok)};
            if (!ok) throw corrupt("bad load standard");
            d.loadStandard = z;
        } else if (w[0] == "point" && w.size() == 8) {
            const double f = parseNumber(w[1], ok);
            // Frequencies must strictly increase: 100 followed by 100 is rejected, which keeps
            // them sorted for lower_bound in termsAt.
            if (!ok || !(f > 0.0) || (!d.frequencies.empty() && !(f > d.frequencies.back()))) {
                throw corrupt("bad frequency (frequencies must increase)");
            }
            const std::size_t index = d.frequencies.size();
            d.frequencies.push_back(f);
            for (int s = 0; s < 3; ++s) {
                const std::string& re = w[2 + 2 * s];
                const std::string& im = w[3 + 2 * s];
                auto& column = d.readings[static_cast<std::size_t>(s)];
                const bool missing = re == "-" && im == "-";
                // A step is measured at every point or at none.
                if (index > 0 && missing != column.empty()) throw corrupt("a step is incomplete");
                if (missing) continue;
                const Complex q{parseNumber(re, ok), parseNumber(im, ok)};
                if (!ok) throw corrupt("bad reading");
                column.push_back(q);
            }
        } else {
            // A non-blank line always has a first word here; a "point" line with the wrong word
            // count also lands in this branch.
            throw corrupt("unexpected \"" + w[0] + "\"");
        }
    }
    // bad() separates a read error from the normal end of file, which only sets eof and fail.
    if (in.bad()) throw CalibrationError(file.string() + ": cannot be read");
    number = 0;
    if (!header || !haveRate || !haveLevel || d.frequencies.empty()) {
        throw CalibrationError(file.string() +
                               ": incomplete (no header, rate, level or points); it is not a "
                               "sweep calibration Kalvex can use (calibrate again after "
                               "removing it)");
    }
    // Correction dereferences the load standard for the load column, so load readings without it
    // are refused here.
    if (!d.readings[2].empty() && !d.loadStandard) {
        throw CalibrationError(file.string() +
                               ": load readings without the load standard; "
                               "calibrate again after removing it");
    }
    return d;
}

// Each filled column must hold at least one reading per frequency, since they are indexed by
// point; an empty column is written as "- -", which ReadCalibration reads back as not measured.
void WriteCalibration(const CalibrationData& d, const std::filesystem::path& file) {
    std::filesystem::path temp = file;
    temp += ".new";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << "# Kalvex impedance sweep calibration: open/short/load per frequency.\n"
               "# Readings are q = (U - V) / V of the two inputs (short, load) and 1 / q "
               "(open),\n# real and imaginary part; \"- -\" for a step not yet measured.\n"
               "kalvex-sweep-calibration 1\n";
        out << "rate " << d.rate << "\nlevel " << format(d.levelDbfs) << "\n";
        if (d.loadStandard) {
            out << "load " << format(d.loadStandard->re) << " " << format(d.loadStandard->im)
                << "\n";
        }
        for (std::size_t i = 0; i < d.frequencies.size(); ++i) {
            out << "point " << format(d.frequencies[i]);
            for (const auto& column : d.readings) {
                if (column.empty()) {
                    out << " - -";
                } else {
                    out << " " << format(column[i].re) << " " << format(column[i].im);
                }
            }
            out << "\n";
        }
        // Flushing before the state check makes buffered write errors show up before the rename,
        // so a failed write leaves the old file as it was.
        out.flush();
        if (!out) {
            std::error_code ignored;
            std::filesystem::remove(temp, ignored);
            throw CalibrationError(temp.string() + ": cannot be written; " + file.string() +
                                   " is unchanged");
        }
    }
    std::error_code ec;
    std::filesystem::rename(temp, file, ec);
    if (ec) {
        std::filesystem::remove(temp, ec);
        throw CalibrationError(file.string() + ": cannot be replaced (" + ec.message() +
                               "); it is unchanged");
    }
}

// An existing calibration must match the plan exactly: same rate and level, same number of points
// and each frequency equal within sameFrequency, or it throws. Only the given standard's column is
// replaced; the other steps are kept. The readings' count is not checked here.
CalibrationData WithStep(const std::optional<CalibrationData>& existing, const SweepPlan& plan,
                         Standard standard, const std::vector<Complex>& readings,
                         const Complex& loadStandard) {
    CalibrationData d;
    if (existing) {
        d = *existing;
        bool same = d.rate == plan.rate && d.levelDbfs == plan.levelDbfs &&
                    d.frequencies.size() == plan.points.size();
        for (std::size_t i = 0; same && i < plan.points.size(); ++i) {
            same = sameFrequency(d.frequencies[i], plan.points[i].frequency);
        }
        if (!same) {
            throw CalibrationError(kCalibrationFile.string() +
                                   " holds a calibration of another plan (" + describe(d) +
                                   "); calibrate with the same --from, --to, --points, "
                                   "--per-octave or --freqs, --rate and --level, or remove "
                                   "the file to start a new calibration");
        }
    } else {
        d.rate = plan.rate;
        d.levelDbfs = plan.levelDbfs;
        for (const PlanPoint& p : plan.points) d.frequencies.push_back(p.frequency);
    }
    d.readings[static_cast<std::size_t>(standard)] = readings;
    // The load standard is stored only with the load step; for the other standards the argument is
    // ignored.
    if (standard == Standard::Load) d.loadStandard = loadStandard;
    return d;
}

// For example, with only the short step measured this gives "open, load"; a complete calibration
// gives an empty string.
std::string MissingSteps(const CalibrationData& d) {
    std::string missing;
    for (Standard s : {Standard::Short, Standard::Open, Standard::Load}) {
        if (d.readings[static_cast<std::size_t>(s)].empty()) {
            missing += (missing.empty() ? "" : ", ") + std::string(StandardName(s));
        }
    }
    return missing;
}

Correction::Correction(const CalibrationData& d, const SweepPlan& plan) {
    const std::string missing = MissingSteps(d);
    if (!missing.empty()) {
        throw CalibrationError(kCalibrationFile.string() + " is incomplete: " + missing +
                               " not yet measured");
    }
    // The plan's points need not match the calibration's, as long as rate and level do and every
    // point lies within the calibrated range (its ends within sameFrequency tolerance); termsAt
    // interpolates between them.
    if (d.rate != plan.rate || d.levelDbfs != plan.levelDbfs) {
        throw CalibrationError(kCalibrationFile.string() +
                               " holds a calibration of another plan (" + describe(d) +
                               "); sweep with its --rate and --level, or calibrate again");
    }
    for (const PlanPoint& p : plan.points) {
        const bool inside = (p.frequency >= d.frequencies.front() ||
                             sameFrequency(p.frequency, d.frequencies.front())) &&
                            (p.frequency <= d.frequencies.back() ||
                             sameFrequency(p.frequency, d.frequencies.back()));
        if (!inside) {
            char text[64];
            std::snprintf(text, sizeof text, "%g Hz", p.frequency);
            throw CalibrationError(std::string(text) +
                                   " lies outside the calibrated frequencies of " +
                                   kCalibrationFile.string() + " (" + describe(d) +
                                   "); sweep inside them or calibrate a wider plan");
        }
    }
    frequencies_ = d.frequencies;
    const Complex one{1.0, 0.0};
    for (std::size_t i = 0; i < d.frequencies.size(); ++i) {
        const Complex qs = d.readings[0][i];
        const Complex go = d.readings[1][i];
        const Complex ql = d.readings[2][i];
        // Chosen so that apply maps the short reading to 0 and the load reading to the load
        // standard. The open reading is stored as 1/q, so at the open's own q, 1 - q·go is 0.
        const Complex g = *d.loadStandard * (one - ql * go) / (ql - qs);
        terms_.push_back({qs, go, g});
    }
}

Correction::Terms Correction::termsAt(double f) const {
    const auto upper = std::lower_bound(frequencies_.begin(), frequencies_.end(), f);
    const std::size_t hi = static_cast<std::size_t>(upper - frequencies_.begin());
    // Frequencies that match a calibrated one within tolerance take its terms unchanged; this also
    // catches f a hair below the first frequency, where lower_bound gives 0.
    if (hi < frequencies_.size() && sameFrequency(frequencies_[hi], f)) return terms_[hi];
    if (hi > 0 && sameFrequency(frequencies_[hi - 1], f)) return terms_[hi - 1];
    if (hi == 0 || hi == frequencies_.size()) {
        throw CalibrationError("no calibration at this frequency");
    }
    // The cubic through the four calibrated frequencies around f (three at either end of a
    // short list, two with only two), in log frequency.
    const std::size_t count = frequencies_.size();
    const std::size_t take = std::min<std::size_t>(4, count);
    // Picks two calibrated frequencies below f and two above, shifted inward at the ends. With 10
    // frequencies: f between indices 4 and 5 gives hi = 5 and indices 3 to 6; f between 8 and 9
    // gives first = min(7, 6) = 6 and indices 6 to 9. With only two frequencies the fit is a
    // straight line in log frequency.
    std::size_t first = hi >= 2 ? hi - 2 : 0;
    first = std::min(first, count - take);
    const double x = std::log(f);
    Terms out{};
    // Lagrange weights in log f, shared by the real and imaginary parts of all three terms; each
    // weight is 1 at its own frequency and 0 at the others.
    for (std::size_t i = first; i < first + take; ++i) {
        double weight = 1.0;
        for (std::size_t k = first; k < first + take; ++k) {
            if (k == i) continue;
            const double xk = std::log(frequencies_[k]);
            weight *= (x - xk) / (std::log(frequencies_[i]) - xk);
        }
        const Terms& t = terms_[i];
        auto add = [weight](Complex& sum, const Complex& v) {
            sum = Complex{sum.re + weight * v.re, sum.im + weight * v.im};
        };
        add(out.qs, t.qs);
        add(out.go, t.go);
        add(out.g, t.g);
    }
    return out;
}

// The bilinear correction with interpolated terms: q = qs gives 0 and q = ql gives the load
// standard. termsAt throws CalibrationError when f lies outside the calibrated frequencies.
Complex Correction::apply(double f, const Complex& q) const {
    const Terms t = termsAt(f);
    return t.g * (q - t.qs) / (Complex{1.0, 0.0} - q * t.go);
}

}  // namespace kalvex::sweep
