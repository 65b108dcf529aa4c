// Number texts of the settings file: any text reads as the C library's strtod reads it in
// the C locale (apart from the forms the reader refuses: infinities, NaNs, hex), and any
// double is written as "%.16g" writes it and reads back within the 16th digit.

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "settings/number_text.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using kalvex::fuzz::shown;

bool sameDouble(double a, double b) {
    return (a == b && std::signbit(a) == std::signbit(b)) || (std::isnan(a) && std::isnan(b));
}

std::string bits(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g (%a)", v, v);
    return text;
}

// Whether the text, after blanks and a sign, starts the way a decimal number starts.
bool startsDecimal(const std::string& text) {
    size_t i = text.find_first_not_of(" \t\n\v\f\r");
    if (i == std::string::npos) return false;
    if (text[i] == '+' || text[i] == '-') ++i;
    if (i >= text.size()) return false;
    if (text.compare(i, 2, "0x") == 0 || text.compare(i, 2, "0X") == 0) return false;
    return std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.';
}

void checkParse(const std::string& text) {
    const double got = kalvex::ParseNumberText(text);
    FUZZ_CHECK(!std::isnan(got), shown(text));
    if (!startsDecimal(text)) {
        // Nothing that fails to start like a decimal number reads as anything but zero.
        FUZZ_CHECK(got == 0.0, shown(text) + " read as " + bits(got));
        return;
    }
    // strtod stops at a NUL byte; so does the reader, whose grammar has no place for one.
    const double expected = std::strtod(text.c_str(), nullptr);
    FUZZ_CHECK(sameDouble(got, expected),
               shown(text) + " read as " + bits(got) + ", strtod reads " + bits(expected));
}

void checkFormat(double value) {
    const std::string text = kalvex::FormatNumberText(value);
    char expected[64];
    std::snprintf(expected, sizeof expected, "%.16g", value);
    FUZZ_CHECK(text == expected, bits(value) + " written as " + text + ", not " + expected);
    if (!std::isfinite(value)) return;
    // 16 significant digits: half a unit in the 16th digit is at most 5e-16 of the value;
    // reading the text back rounds once more, by half a unit in the last place (2^-53).
    // Above the largest double with 16 digits the text rounds past the double range and
    // reads as an infinity, as strtod reads it too.
    const double back = kalvex::ParseNumberText(text);
    if (std::isinf(back)) {
        FUZZ_CHECK(
            std::fabs(value) > 1.797693134862315e308 && std::signbit(back) == std::signbit(value),
            bits(value) + " written as " + text + " reads back as " + bits(back));
        return;
    }
    FUZZ_CHECK(std::fabs(back - value) <= (5e-16 + 0x1p-53) * std::fabs(value) + 5e-324,
               bits(value) + " written as " + text + " reads back as " + bits(back));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    checkFormat(in.ConsumeFloatingPoint<double>());
    double raw = 0;
    const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(sizeof raw);
    if (!bytes.empty()) std::memcpy(&raw, bytes.data(), bytes.size());
    checkFormat(raw);
    checkParse(in.ConsumeRemainingBytesAsString());
    return 0;
}
