#pragma once
// The seven calibration constants and their keys in "./Kalvex.ini", section "Startup".

#include <filesystem>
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

// Writes the real part under `realKey`, then the imaginary part under `imagKey`, as two
// single-key writes. Failures are not reported. Window thread.
void SaveConstant(const std::string& realKey, const std::string& imagKey, const Complex& value,
                  const std::filesystem::path& file = kSettingsFile);

}  // namespace kalvex
