#pragma once
// Networks of ideal parts for the sweep's virtual bench and its tests: what sits between the
// probes, and its impedance at any frequency.
//
// Grammar (case-insensitive, blanks ignored):
//   network  := series
//   series   := parallel (("+" | ",") parallel)*      parts in series
//   parallel := term ("|" term)*                       parts in parallel
//   term     := "(" series ")" | "short" | "open" | part | speaker
//   part     := ("R" | "ESR" | "L" | "ESL" | "C") "=" quantity
//   speaker  := "speaker(" "re=" q "," "le=" q "," "fs=" q "," "qms=" q "," "qes=" q ")"
// with quantities as the bench takes them (SI suffixes p n u µ m k M G). "|" binds tighter
// than "+": "R=1k|C=10n+R=5" is (R=1k|C=10n) in series with R=5. The loudspeaker is its
// classic electrical equivalent: Re + jwLe in series with Res || Lces || Cmes, where
// Res = Re Qms / Qes, Cmes = Qes / (2 pi fs Re) and Lces = 1 / ((2 pi fs)^2 Cmes).

#include <complex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalvex::sweep {

struct NetworkNode {
    enum class Kind { Resistor, Inductor, Capacitor, Short, Open, Series, Parallel, Speaker };
    Kind kind = Kind::Short;
    double value = 0.0;  // ohm, henry or farad for the parts
    // Speaker: re, le, fs, qms, qes in that order.
    std::vector<double> speaker;
    std::vector<NetworkNode> children;  // Series and Parallel
};

// The impedance of a network at one angular frequency: `open` for no connection (a series
// capacitor at DC, an open part), else `z` in ohms with the engineering sign (jwL).
struct Impedance {
    bool open = false;
    std::complex<double> z;
};

class Network {
public:
    // Throws std::invalid_argument naming the wrong part and what was expected. Any thread.
    static Network Parse(std::string_view text);
    // Pure: any thread.
    Impedance at(double omega) const;
    const std::string& text() const { return text_; }

private:
    NetworkNode root_;
    std::string text_;
};

}  // namespace kalvex::sweep
