#pragma once
// One row per processed block, as text for a terminal, CSV or JSON lines.

#include <cstdint>
#include <cstdio>
#include <string>

#include "measure/measurement.h"

namespace kalvex::cli {

enum class OutputFormat { Text, Csv, Json };

// "R", "L", "C" or "Ref.".
const char* ModeName(MeasurementMode mode);

// 0x00BBGGRR to "#RRGGBB".
std::string ColorText(uint32_t color);

// Nine significant digits, so that a single-precision value reads back exactly; independent
// of the process locale.
std::string NumberText(float value);

// Writes the rows of one run to `out`. Text rows are coloured like the panels when `ansi`.
// One thread.
class RowWriter {
public:
    RowWriter(std::FILE* out, OutputFormat format, bool ansi);

    // The CSV header; nothing for the other formats.
    void begin();
    void row(int block, MeasurementMode mode, const PassResult& result);

private:
    std::FILE* out_;
    OutputFormat format_;
    bool ansi_;
};

}  // namespace kalvex::cli
