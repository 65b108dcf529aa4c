#pragma once
// Number texts of the settings file, independent of the process locale. Both functions
// are pure and may run on any thread.

#include <string>
#include <string_view>

namespace kalvex {

// C grammar: leading white space, optional sign, digits with an optional "." and
// fraction, optional exponent. Stops at the first character that does not fit; text that
// does not begin with a number reads as 0 ("inf", "nan" and hex texts included). A
// magnitude beyond the double range reads as an infinity of the same sign.
double ParseNumberText(std::string_view text);

// Whether ParseNumberText finds a number at the start of `text` (after white space and a
// sign); when it does not, the text reads as 0.
bool BeginsWithNumber(std::string_view text);

// 16 significant digits in the general style ("%.16g" in the C locale): 100 -> "100",
// 0.00001 -> "1e-05", 1.5e20 -> "1.5e+20".
std::string FormatNumberText(double value);

}  // namespace kalvex
