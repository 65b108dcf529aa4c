/*
 * Reads impedance curves for fitting from two text forms: ZMA lines of frequency, magnitude and
 * phase in degrees, and the sweep's CSV with a named header. ReadCurveFile loads the whole file
 * and picks the CSV parser only when the first non-blank text starts with frequency_hz, and the
 * ZMA parser otherwise. Both parsers split the text into lines and skip blank ones. They report a
 * bad line as a CurveFileError naming the file and the 1-based line number. A file that yields no
 * points is also an error.
 */
#include "fit/curve_file.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <sstream>

namespace kalvex::fit {

namespace {

// Splits on '\n' and drops a trailing '\r', so CRLF files parse alike, and a final newline adds no
// empty line. For example, "a\r\nb\n" gives "a" and "b". The views point into text, which must
// outlive them.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t") == std::string_view::npos; }

// A whole field as a finite number, or false.
bool number(std::string_view field, double& value) {
    // Spaces and tabs are trimmed, and strtod must then consume the whole rest without a range
    // error and give a finite value. So " 12.5 " passes, while "12.5x" and "1e999" fail.
    while (!field.empty() && (field.front() == ' ' || field.front() == '\t'))
        field.remove_prefix(1);
    while (!field.empty() && (field.back() == ' ' || field.back() == '\t')) field.remove_suffix(1);
    if (field.empty()) return false;
    const std::string s(field);
    char* end = nullptr;
    errno = 0;
    value = std::strtod(s.c_str(), &end);
    return end == s.c_str() + s.size() && errno == 0 && std::isfinite(value);
}

// Empty fields are kept, so "a,,b" gives three fields and an empty line gives one empty field.
std::vector<std::string_view> split(std::string_view line, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = line.find(sep, start);
        out.push_back(line.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

CurveFileError lineError(const std::string& name, std::size_t line, const std::string& what) {
    return CurveFileError(name + ":" + std::to_string(line + 1) + ": " + what);
}

}  // namespace

std::vector<CurvePoint> ParseZma(std::string_view text, const std::string& name) {
    std::vector<CurvePoint> points;
    const auto all = lines(text);
    for (std::size_t i = 0; i < all.size(); ++i) {
        const std::string_view line = all[i];
        // A line whose first non-blank character is '*' is a comment.
        if (blank(line) || line.find_first_not_of(" \t") == line.find('*')) continue;
        std::istringstream in{std::string(line)};
        std::string f, z, theta, extra;
        in >> f >> z >> theta;
        double fv = 0.0, zv = 0.0, tv = 0.0;
        // Exactly three numbers are required; any fourth token fails the line.
        if (!number(f, fv) || !number(z, zv) || !number(theta, tv) || (in >> extra)) {
            throw lineError(name, i, "expected \"frequency |Z| phase-degrees\"");
        }
        // The phase is converted from degrees to radians, and std::polar gives R and X, so 10 ohm
        // at 90 degrees becomes about 0 + j10. ZMA carries no uncertainties, so both are set to 0.
        points.push_back({fv, std::polar(zv, tv * std::numbers::pi / 180.0), 0.0, 0.0});
    }
    if (points.empty()) throw CurveFileError(name + ": no points");
    return points;
}

std::vector<CurvePoint> ParseSweepCsv(std::string_view text, const std::string& name) {
    const auto all = lines(text);
    std::size_t i = 0;
    while (i < all.size() && blank(all[i])) ++i;
    if (i == all.size()) throw CurveFileError(name + ": no points");
    const auto header = split(all[i], ',');
    auto column = [&](std::string_view key) -> int {
        for (std::size_t c = 0; c < header.size(); ++c) {
            if (header[c] == key) return static_cast<int>(c);
        }
        return -1;
    };
    const int fCol = column("frequency_hz");
    const int rCol = column("r_ohm");
    const int xCol = column("x_ohm");
    const int urCol = column("u_r_ohm");
    const int uxCol = column("u_x_ohm");
    const int errCol = column("error");
    // Columns are found by exact name in any order. Only frequency, R and X are required; the
    // uncertainty and error columns are optional.
    if (fCol < 0 || rCol < 0 || xCol < 0) {
        throw lineError(name, i, "expected a header with frequency_hz, r_ohm and x_ohm");
    }
    std::vector<CurvePoint> points;
    for (++i; i < all.size(); ++i) {
        if (blank(all[i])) continue;
        const auto fields = split(all[i], ',');
        auto field = [&](int c) {
            return c >= 0 && static_cast<std::size_t>(c) < fields.size()
                       ? fields[static_cast<std::size_t>(c)]
                       : std::string_view{};
        };
        // A point the sweep could not measure says so in its error column and is left out.
        if (errCol >= 0 && fields.size() > static_cast<std::size_t>(errCol) &&
            !blank(field(errCol))) {
            continue;
        }
        CurvePoint p;
        double r = 0.0, x = 0.0;
        if (!number(field(fCol), p.frequency) || !number(field(rCol), r) ||
            !number(field(xCol), x)) {
            throw lineError(name, i, "expected numbers in frequency_hz, r_ohm and x_ohm");
        }
        p.z = {r, x};
        // A missing or non-numeric uncertainty becomes 0 instead of failing the row.
        if (!number(field(urCol), p.uR)) p.uR = 0.0;
        if (!number(field(uxCol), p.uX)) p.uX = 0.0;
        points.push_back(p);
    }
    if (points.empty()) throw CurveFileError(name + ": no points");
    return points;
}

std::vector<CurvePoint> ReadCurveFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw CurveFileError(path + ": cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    const std::size_t first = s.find_first_not_of(" \t\r\n");
    // The form is chosen by content, not extension. Only text whose first non-blank characters are
    // frequency_hz goes to the CSV parser; a CSV header that starts with another column is parsed
    // as ZMA.
    if (first != std::string::npos && s.compare(first, 12, "frequency_hz") == 0) {
        return ParseSweepCsv(s, path);
    }
    return ParseZma(s, path);
}

}  // namespace kalvex::fit
