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
//   speaker  := "speaker(" key "=" q ("," key "=" q)* ")"
//   key      := "re" | "le" | "fs" | "qms" | "qes"        in ohm, H, Hz; all five needed
//             | "sd" | "mms" | "vas" | "added" | "box"     cm^2, g, litres, g, litres
// with quantities as the bench takes them (SI suffixes p n u µ m k M G). "|" binds tighter
// than "+": "R=1k|C=10n+R=5" is (R=1k|C=10n) in series with R=5. The loudspeaker is its
// classic electrical equivalent: Re + jwLe in series with Res || Lces || Cmes, where
// Res = Re Qms / Qes, Cmes = Qes / (2 pi fs Re) and Lces = 1 / ((2 pi fs)^2 Cmes).
// fs, qms and qes are its free-air values. Its mechanical side (fit/loudspeaker.h) is Mms, or
// Vas with Sd; Mms and Vas together are refused, as fs ties them. A mass `added` to the cone
// needs Mms (given, or from Vas and Sd), a closed `box` needs Vas (given, or from Mms and Sd):
// the curve is then the loaded loudspeaker's, with Re, Le, Bl and Rms unchanged, e.g.
// "speaker(re=6.2,le=0.5m,fs=45,qms=4,qes=0.5,sd=130,mms=20,added=10)".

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
    // Speaker: re, le, fs, qms, qes in that order, as the curve shows them (with any added
    // mass and box).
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
