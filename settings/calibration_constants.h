#pragma once
// The seven calibration constants and their keys in "./Kalvex.ini", section "Startup".

#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/complex.h"

namespace kalvex {

inline const std::filesystem::path kSettingsFile = "./Kalvex.ini";
inline constexpr const char* kSettingsSection = "Startup";

struct CalibrationConstants {
    Complex CR{100.0, 0.0};
    Complex CCR{100.0, 0.0};
    Complex CK{1.0, 0.0};
    Complex CCK{1.0, 0.0};
    Complex CZ{500000.0, 1000000.0};
    Complex CCZ{500000.0, 1000000.0};
    Complex CE{100.0, 0.0};
};

// Whether any calibration has set its constants: false while every constant that Cal.0, Cal.^
// and Cal.R set holds its default. Pure: any thread.
bool IsCalibrated(const CalibrationConstants& constants);

// Thrown by LoadCalibration when a "_real" value lies beyond single precision; the text
// names the key and the file.
class SettingsOverflowError : public ArithmeticError {
public:
    SettingsOverflowError(const std::string& key, const std::filesystem::path& file);
};

// Reads the fourteen keys (defaults for missing ones) and replaces all seven constants.
// Real parts are rounded to single precision. Window thread; throws SettingsOverflowError.
void LoadCalibration(CalibrationConstants& constants,
                     const std::filesystem::path& file = kSettingsFile);

// The keys, in reading order, whose text in `file` does not begin with a number and so
// reads as 0 (an empty value included); missing keys take their defaults and are not named.
// Window thread.
std::vector<std::string> KeysReadAsZero(const std::filesystem::path& file = kSettingsFile);

// Thrown by SaveCalibration when the file could not be written; the text names the file and
// says why.
class SettingsWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A constant by its name in the file ("CZ": keys "CZ_real" and "CZ_imag").
struct NamedConstant {
    const char* name;
    Complex value;
};

// Writes each constant's real part under "<name>_real" and its imaginary part under
// "<name>_imag", in order, in one replacement of the file: all of them or none. Throws
// SettingsWriteError when the file cannot be written. Any thread; processes that share the
// file take turns.
void SaveCalibration(std::span<const NamedConstant> constants,
                     const std::filesystem::path& file = kSettingsFile);

}  // namespace kalvex
