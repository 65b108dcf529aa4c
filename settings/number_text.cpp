#include "settings/number_text.h"

#include <charconv>
#include <limits>
#include <system_error>

namespace kalvex {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// White space of the C locale, whatever the process locale says.
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

size_t skipDigits(std::string_view text, size_t i) {
    while (i < text.size() && isDigit(text[i])) ++i;
    return i;
}

// Decimal exponent of the leading non-zero digit of a matched number that from_chars
// found out of range, enough to tell an overflow from an underflow. The exponent's
// digits saturate so that an absurdly long exponent cannot wrap.
long magnitudeOf(std::string_view mantissa, std::string_view exponent) {
    const size_t point = mantissa.find('.');
    const size_t intEnd = point == std::string_view::npos ? mantissa.size() : point;
    const size_t first = mantissa.find_first_not_of("0.");
    long base =
        first < intEnd ? static_cast<long>(intEnd - first) - 1 : -static_cast<long>(first - intEnd);
    long e = 0;
    bool negative = false;
    for (char c : exponent) {
        if (c == '-') negative = true;
        if (isDigit(c) && e < 1000000) e = e * 10 + (c - '0');
    }
    return base + (negative ? -e : e);
}

}  // namespace

double ParseNumberText(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && isSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';

    const size_t start = i;
    i = skipDigits(text, i);
    size_t digits = i - start;
    if (i < text.size() && text[i] == '.') {
        const size_t fraction = i + 1;
        i = skipDigits(text, fraction);
        digits += i - fraction;
    }
    if (digits == 0) return 0.0;
    const size_t mantissaEnd = i;

    // An exponent counts only when digits follow the "e" and its sign; otherwise the
    // number ends before the "e".
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        if (j < text.size() && isDigit(text[j])) i = skipDigits(text, j);
    }

    // from_chars is locale-free and correctly rounded; the text handed to it is only the
    // matched number, so its own "inf", "nan" and other forms never come into play.
    double value = 0.0;
    const auto result =
        std::from_chars(text.data() + start, text.data() + i, value, std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) {
        const bool overflow = magnitudeOf(text.substr(start, mantissaEnd - start),
                                          text.substr(mantissaEnd, i - mantissaEnd)) > 0;
        value = overflow ? std::numeric_limits<double>::infinity() : 0.0;
    }
    return negative ? -value : value;
}

bool BeginsWithNumber(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && isSpace(text[i])) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (i < text.size() && text[i] == '.') ++i;
    return i < text.size() && isDigit(text[i]);
}

std::string FormatNumberText(double value) {
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 16);
    return std::string(buffer, result.ptr);
}

}  // namespace kalvex
