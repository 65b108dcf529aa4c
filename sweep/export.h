#pragma once
// A sweep's points as files: ZMA ("frequency |Z| phase-degrees", the plain text that
// speaker-design programs import) and CSV (every column of a point and its uncertainties).
// The command line and the sweep window write the same bytes.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "sweep/run.h"

namespace kalvex::sweep {

// A file that could not be written; the message names it.
class ExportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The CSV header line, with its newline. Pure.
std::string CsvHeader();
// One CSV line of `point`, with its newline; `token` ("raw" or "open/short/load") fills the
// correction column. A failed point keeps its frequency and its error. Pure.
std::string CsvRow(const PointResult& point, const std::string& token);

// The ZMA file: a comment line that says `correction`, then one line per point measured (a
// failed point is left out). Throws ExportError. Any thread.
void WriteZma(const std::filesystem::path& file, const std::vector<PointResult>& points,
              const std::string& correction);
// The CSV header and a row per point. Throws ExportError. Any thread.
void WriteCsv(const std::filesystem::path& file, const std::vector<PointResult>& points,
              const std::string& token);

}  // namespace kalvex::sweep
