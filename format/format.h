#pragma once
// Value-to-text conversion for the read-outs, the diagnostic lines, the reference label
// and the load read-out. Plain C++; the window passes the locale's decimal separator,
// the command line passes ".".

#include <string>
#include <string_view>

namespace kalvex {

// The three persistent switching levels of the unit formatters. One object per process
// in the program (inside the measurement state), a fresh one per test. Window thread only.
struct FormatterLevels {
    float resistanceThreshold = 900.0f;
    float inductanceThreshold = 0.0009f;
    float capacitanceThreshold = 0.009f;
};

// Fixed notation with exactly `decimals` digits after the separator (0 to 6), at most
// 10 significant digits, rounded half away from zero on the value's exact decimal
// expansion; general form ("1.5E19") beyond 10 integer digits. Pure: any thread.
std::string FormatFixed(long double value, int decimals, std::string_view decimalSeparator = ".");

// Unit formatters: value in ohms, henries, microfarads. Each reads and rewrites its own
// level in `levels`, so they run on the thread that owns `levels` (the window thread).
std::string FormatResistance(FormatterLevels& levels, float value,
                             std::string_view decimalSeparator = ".");
std::string FormatInductance(FormatterLevels& levels, float value,
                             std::string_view decimalSeparator = ".");
std::string FormatCapacitance(FormatterLevels& levels, float value,
                              std::string_view decimalSeparator = ".");

}  // namespace kalvex
