#pragma once
// A double in its shortest text that reads back exactly, independent of the process locale.
// Pure: any thread.

#include <array>
#include <charconv>
#include <string>

namespace kalvex {

inline std::string ShortestText(double value) {
    std::array<char, 32> buf{};
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value);
    return std::string(buf.data(), res.ptr);
}

}  // namespace kalvex
