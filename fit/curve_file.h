#pragma once
// The sweep's curve files read back for fitting: ZMA ("frequency |Z| phase-degrees" per line,
// "*" comment lines) and the sweep's CSV (frequency_hz, r_ohm, x_ohm and, when present,
// u_r_ohm and u_x_ohm; rows with an error are left out). Pure: any thread.

#include <string>
#include <string_view>
#include <vector>

#include "fit/fit.h"

namespace kalvex::fit {

// A file that is not a curve; the message names the file and the line.
class CurveFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// `name` only goes into messages. Throw CurveFileError.
std::vector<CurvePoint> ParseZma(std::string_view text, const std::string& name);
std::vector<CurvePoint> ParseSweepCsv(std::string_view text, const std::string& name);
// By content: a first non-blank line starting "frequency_hz" is CSV, else ZMA.
std::vector<CurvePoint> ReadCurveFile(const std::string& path);

}  // namespace kalvex::fit
