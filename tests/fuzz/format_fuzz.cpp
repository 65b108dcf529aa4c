// Value formatting: any finite value gives a text of the promised form that reads back
// within the rounding of its last shown digit; an infinity or NaN is an arithmetic error,
// never a text. The unit formatters run on a sequence of values, so that their switching
// levels carry over from one reading to the next as in the program.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/arith.h"
#include "format/format.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using kalvex::fuzz::shown;

std::string bits(long double v) {
    char text[80];
    std::snprintf(text, sizeof text, "%.21Lg", v);
    return text;
}

// A read-out number: "-"? digits, then the separator and exactly `decimals` digits when
// decimals > 0; or the general form "-"? digit (separator digits)? "E" exponent. Gives
// the value it stands for and half a unit of its last digit.
struct ReadBack {
    long double value = 0;
    long double halfUnit = 0;
};

ReadBack readBack(std::string text, int decimals, std::string_view separator,
                  const std::string& detail) {
    const bool negative = text.starts_with('-');
    if (negative) text.erase(0, 1);
    const size_t sep = text.find(separator);
    std::string digits = text, fraction;
    if (sep != std::string::npos) {
        digits = text.substr(0, sep);
        fraction = text.substr(sep + separator.size());
    }
    int exponent = 0;
    const size_t e = fraction.empty() ? digits.find('E') : fraction.find('E');
    std::string& withE = fraction.empty() ? digits : fraction;
    const bool general = e != std::string::npos;
    if (general) {
        const std::string power = withE.substr(e + 1);
        FUZZ_CHECK(!power.empty() && power.find_first_not_of("-0123456789") == std::string::npos,
                   detail);
        exponent = std::atoi(power.c_str());
        withE.erase(e);
        FUZZ_CHECK(digits.size() == 1 && exponent >= 10, detail);
        FUZZ_CHECK(fraction.size() <= 9 && !fraction.ends_with('0'), detail);
    } else {
        FUZZ_CHECK(static_cast<int>(fraction.size()) == decimals, detail);
        FUZZ_CHECK((sep != std::string::npos) == (decimals > 0), detail);
        FUZZ_CHECK(digits == "0" || !digits.starts_with('0'), detail);
    }
    FUZZ_CHECK(!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos,
               detail);
    FUZZ_CHECK(fraction.find_first_not_of("0123456789") == std::string::npos, detail);
    // At most ten significant digits in either form; a fixed text pads with zeros past them
    // up to its decimals.
    std::string all = digits + fraction;
    const size_t first = all.find_first_not_of('0');
    int last = exponent - static_cast<int>(fraction.size());
    if (first != std::string::npos) {
        const int lead = static_cast<int>(digits.size()) - 1 - static_cast<int>(first) + exponent;
        while (all.ends_with('0')) all.pop_back();
        FUZZ_CHECK(all.size() - first <= 10, detail);
        last = std::max(last, lead - 9);
    }

    ReadBack r;
    r.value =
        std::strtold((digits + "." + fraction + "e" + std::to_string(exponent)).c_str(), nullptr);
    if (negative) r.value = -r.value;
    r.halfUnit = 0.5L * std::pow(10.0L, last);
    return r;
}

void checkFixed(long double value, int decimals, std::string_view separator) {
    std::string text;
    try {
        text = kalvex::FormatFixed(value, decimals, separator);
    } catch (const kalvex::ArithmeticError&) {
        FUZZ_CHECK(!std::isfinite(value), bits(value) + " gave an arithmetic error");
        return;
    }
    const std::string detail =
        bits(value) + " with " + std::to_string(decimals) + " decimals: " + shown(text);
    FUZZ_CHECK(std::isfinite(value), detail);
    const ReadBack r = readBack(text, std::max(decimals, 0), separator, detail);
    FUZZ_CHECK(!text.starts_with('-') || std::signbit(value), detail);
    // Rounded on the exact value: off by at most half the last digit, read back in extended
    // precision (good to some 19 digits, far finer than the 10 shown).
    const long double error = std::fabs(r.value - value);
    FUZZ_CHECK(error <= r.halfUnit + std::fabs(value) * 1e-18L, detail + " off by " + bits(error));
}

// Each unit formatter: the number before the unit, times the unit, is the value within the
// rounding of the shown digits and of the single-precision rescaling.
void checkUnit(int which, kalvex::FormatterLevels& levels, float value,
               std::string_view separator) {
    struct Unit {
        const char* name;
        long double factor;
    };
    static constexpr Unit kUnits[3][4] = {
        {{" om", 1.0L}, {" Kom", 1e3L}, {" Mom", 1e6L}, {" Gom", 1e9L}},
        {{" H", 1.0L}, {" mH", 1e-3L}, {" uH", 1e-6L}, {" nH", 1e-9L}},
        {{" uF", 1.0L}, {" pF", 1e-6L}, {nullptr, 0}, {nullptr, 0}}};
    std::string text;
    try {
        text = which == 0   ? kalvex::FormatResistance(levels, value, separator)
               : which == 1 ? kalvex::FormatInductance(levels, value, separator)
                            : kalvex::FormatCapacitance(levels, value, separator);
    } catch (const kalvex::ArithmeticError&) {
        FUZZ_CHECK(!std::isfinite(value), bits(value) + " gave an arithmetic error");
        return;
    }
    const std::string detail =
        "formatter " + std::to_string(which) + ", " + bits(value) + ": " + shown(text);
    FUZZ_CHECK(std::isfinite(value), detail);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits[which]) {
        if (u.name != nullptr && text.ends_with(u.name)) unit = &u;
    }
    FUZZ_CHECK(unit != nullptr, detail);
    const std::string number = text.substr(0, text.size() - std::strlen(unit->name));
    const size_t sep = number.find(separator);
    const size_t e = number.find('E');
    int decimals = 0;
    if (sep != std::string::npos && e == std::string::npos) {
        decimals = static_cast<int>(number.size() - sep - separator.size());
    }
    FUZZ_CHECK(decimals <= 5, detail);
    const ReadBack r = readBack(number, decimals, separator, detail);
    const long double shown = r.value * unit->factor;
    const long double error = std::fabs(shown - value);
    // A float carries 24 bits: each of up to three rescalings may be off by 2^-24.
    FUZZ_CHECK(error <= r.halfUnit * unit->factor + std::fabs(value) * 2.5e-7L,
               detail + " off by " + bits(error));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    static constexpr std::string_view kSeparators[] = {".", ",", "\xC2\xB7"};
    const std::string_view separator = kSeparators[in.ConsumeIntegralInRange(0, 2)];
    const int decimals = in.ConsumeIntegralInRange(-1, 6);
    checkFixed(in.ConsumeFloatingPoint<double>(), decimals, separator);
    checkFixed(in.ConsumeFloatingPoint<float>(), decimals, separator);

    kalvex::FormatterLevels levels;
    while (in.remaining_bytes() > 0) {
        const int which = in.ConsumeIntegralInRange(0, 2);
        checkUnit(which, levels, in.ConsumeFloatingPoint<float>(), separator);
    }
    return 0;
}
