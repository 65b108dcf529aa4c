/*
 * Loads seven complex calibration constants from the settings section of a profile file, each
 * stored as a real key and an imaginary key with its own default text. The kKeys table drives both
 * LoadCalibration and KeysReadAsZero in the same order, so a constant is added by adding one row.
 * Real parts are rounded to single precision and imaginary parts kept as read; a value out of
 * range becomes a SettingsOverflowError naming the key and file. SaveCalibration writes the given
 * constants back as text pairs, and IsCalibrated compares against default-constructed constants.
 */
#include "settings/calibration_constants.h"

#include <cmath>
#include <utility>
#include <vector>

#include "settings/number_text.h"
#include "settings/profile.h"

namespace kalvex {

namespace {

// One constant's two keys and their default texts, in the order they are read.
struct ConstantKeys {
    // Member pointer, so one loop can fill any constant through loaded.*field.
    Complex CalibrationConstants::*field;
    const char* realKey;
    const char* realDefault;
    const char* imagKey;
    const char* imagDefault;
};

constexpr ConstantKeys kKeys[] = {
    {&CalibrationConstants::CK, "CK_real", "1.0", "CK_imag", "0.0"},
    {&CalibrationConstants::CCK, "CCK_real", "1.0", "CCK_imag", "0.0"},
    {&CalibrationConstants::CZ, "CZ_real", "500000.0", "CZ_imag", "1000000.0"},
    {&CalibrationConstants::CCZ, "CCZ_real", "500000.0", "CCZ_imag", "1000000.0"},
    {&CalibrationConstants::CR, "CR_real", "100.0", "CR_imag", "0.0"},
    {&CalibrationConstants::CCR, "CCR_real", "100.0", "CCR_imag", "0.0"},
    {&CalibrationConstants::CE, "CE_real", "100.0", "CE_imag", "0.0"},
};

std::string overflowText(const std::string& key, const std::filesystem::path& file) {
    // The wording follows how each part is kept: "CZ_real" reports "beyond single precision",
    // "CZ_imag" reports "beyond double precision".
    const char* precision = key.ends_with("_imag") ? "double" : "single";
    return std::string(ArithmeticError::textOf(ArithmeticError::Kind::Overflow)) + ": \"" + key +
           "\" in " + file.string() + " is beyond " + precision + " precision";
}

double readKey(const std::filesystem::path& file, const char* key, const char* defaultText) {
    return ParseNumberText(GetProfileString(file, kSettingsSection, key, defaultText));
}

}  // namespace

SettingsOverflowError::SettingsOverflowError(const std::string& key,
                                             const std::filesystem::path& file)
    : ArithmeticError(Kind::Overflow, overflowText(key, file)) {}

void LoadCalibration(CalibrationConstants& constants, const std::filesystem::path& file) {
    // Filled aside and assigned at the end, so an overflow leaves the constants as they were.
    CalibrationConstants loaded = constants;
    for (const ConstantKeys& keys : kKeys) {
        double re = 0.0;
        try {
            // Any ArithmeticError from reading or rounding the real part is reported under the
            // real key's name.
            re = roundToSingle(readKey(file, keys.realKey, keys.realDefault));
        } catch (const ArithmeticError&) {
            throw SettingsOverflowError(keys.realKey, file);
        }
        // A huge text reads as an infinite imaginary part, which would fail every later
        // block; it is refused here, where the key can still be named.
        const double im = readKey(file, keys.imagKey, keys.imagDefault);
        if (!std::isfinite(im)) throw SettingsOverflowError(keys.imagKey, file);
        loaded.*keys.field = Complex{re, im};
    }
    constants = loaded;
}

// Lists, in table order, every key whose text (with its default text supplied) does not begin with
// a number; an empty result means every key starts with a number.
std::vector<std::string> KeysReadAsZero(const std::filesystem::path& file) {
    std::vector<std::string> keys;
    for (const ConstantKeys& k : kKeys) {
        for (const auto& [key, defaultText] :
             {std::pair{k.realKey, k.realDefault}, std::pair{k.imagKey, k.imagDefault}}) {
            if (!BeginsWithNumber(GetProfileString(file, kSettingsSection, key, defaultText))) {
                keys.emplace_back(key);
            }
        }
    }
    return keys;
}

// CE is not compared, so a change to CE alone still counts as uncalibrated.
bool IsCalibrated(const CalibrationConstants& c) {
    const CalibrationConstants defaults;
    return c.CK != defaults.CK || c.CCK != defaults.CCK || c.CZ != defaults.CZ ||
           c.CCZ != defaults.CCZ || c.CR != defaults.CR || c.CCR != defaults.CCR;
}

// All pairs go out in one write, and a failure names every constant in the batch, e.g. "could not
// save CK, CZ to …".
void SaveCalibration(std::span<const NamedConstant> constants, const std::filesystem::path& file) {
    std::vector<ProfileEntry> entries;
    std::string names;
    for (const NamedConstant& c : constants) {
        entries.push_back({std::string(c.name) + "_real", FormatNumberText(c.value.re)});
        entries.push_back({std::string(c.name) + "_imag", FormatNumberText(c.value.im)});
        names += (names.empty() ? "" : ", ") + std::string(c.name);
    }
    if (const auto problem = WriteProfileStrings(file, kSettingsSection, entries)) {
        throw SettingsWriteError("could not save " + names + " to " + file.string() + " (" +
                                 *problem + ")");
    }
}

}  // namespace kalvex
