#pragma once
// A property that must hold for every input: when it does not, the harness prints what
// differed and aborts, which libFuzzer records as a finding with the input that caused it.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kalvex::fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* what,
                              const std::string& detail) {
    std::fprintf(stderr, "%s:%d: property failed: %s\n%s\n", file, line, what, detail.c_str());
    std::abort();
}

// Shows a text with its control bytes escaped, for the failure message.
inline std::string shown(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out + "\"";
}

}  // namespace kalvex::fuzz

#define FUZZ_CHECK(condition, detail) \
    ((condition) ? void() : ::kalvex::fuzz::fail(__FILE__, __LINE__, #condition, (detail)))
