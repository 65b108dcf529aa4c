#pragma once
// One row per processed block, as text for a terminal, CSV or JSON lines.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "measure/lcr.h"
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

// Double-precision value in its shortest text that reads back exactly; locale-independent.
std::string NumberText(double value);

// `text` as a JSON string, in quotes, with quotes, backslashes and control characters escaped.
std::string JsonString(const std::string& text);

// The columns a row gains with --function, --tone or --average.
struct LcrColumns {
    LcrFunction function = LcrFunction::RX;
    Tone tone = Tone::Low;
    std::optional<LcrResult> result;   // absent when the row has no usable block or it failed
    int averaged = 0;                  // blocks in the mean
    int requested = 0;                 // blocks a row is to hold (--average)
    int skipped = 0;                   // blocks left out because their pass stopped
    std::optional<std::string> error;  // the function's own arithmetic error
};

// Writes the rows of one run to `out`. Text rows are coloured like the panels when `ansi`.
// One thread.
class RowWriter {
public:
    // With `lcr` every row carries LcrColumns after the instrument's columns.
    RowWriter(std::FILE* out, OutputFormat format, bool ansi, bool lcr = false);

    // The CSV header; nothing for the other formats.
    void begin();
    // `lcr` is required when the writer was made with `lcr`, and ignored otherwise.
    void row(int block, MeasurementMode mode, const PassResult& result,
             const LcrColumns* lcr = nullptr);

private:
    std::FILE* out_;
    OutputFormat format_;
    bool ansi_;
    bool lcr_;
};

}  // namespace kalvex::cli
