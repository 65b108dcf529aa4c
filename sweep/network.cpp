/*
 * Turns network text into a tree of NetworkNode by recursive descent, and evaluates that tree's
 * complex impedance at an angular frequency. Parser walks the text once with a single cursor:
 * series calls parallel, parallel calls term, and term recurses into series for parentheses, which
 * is why "|" binds tighter than "+" or ",". speaker() converts its parameters to SI, derives Mms
 * or Vas from the other with Sd, and stores the loaded resonance. evaluate folds series sums and
 * parallel admittances, carrying an open flag instead of infinite values.
 */
#include "sweep/network.h"

#include <cctype>
#include <numbers>
#include <stdexcept>

#include "audio/virtual_bench.h"
#include "fit/loudspeaker.h"

namespace kalvex::sweep {

namespace {

using Kind = NetworkNode::Kind;

NetworkNode makeNode(Kind kind) {
    NetworkNode n;
    n.kind = kind;
    return n;
}

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    NetworkNode parseAll() {
        NetworkNode node = series();
        skipBlanks();
        // Anything left after the top-level series fails here, e.g. the ")" in "R=1)", since
        // quantity stops before it and series returns.
        if (pos_ != text_.size()) fail("unexpected \"" + std::string(text_.substr(pos_, 1)) + "\"");
        return node;
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        // The position is reported one-based, so a failure at pos_ 0 reads "character 1".
        throw std::invalid_argument("Network: " + what + " at character " +
                                    std::to_string(pos_ + 1) + " of \"" + std::string(text_) +
                                    "\" (expected e.g. R=1k, C=4.7u+R=0.3, (R=1k|C=10n)+L=1m, "
                                    "short, open or speaker(re=6.2,le=0.5m,fs=45,qms=4,qes=0.5))");
    }

    void skipBlanks() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
    }

    // Consumes c only when it is the next non-blank character; otherwise pos_ stays just past the
    // skipped blanks.
    bool take(char c) {
        skipBlanks();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    // Letters are lowered, so "ESR" and "esr" match alike; returns empty when the next character
    // is not a letter.
    std::string word() {
        skipBlanks();
        std::string w;
        while (pos_ < text_.size() && std::isalpha(static_cast<unsigned char>(text_[pos_]))) {
            w += static_cast<char>(std::tolower(static_cast<unsigned char>(text_[pos_++])));
        }
        return w;
    }

    // A number with its suffix: up to the next separator; a "+" right after an exponent's
    // "e" belongs to the number.
    double quantity(const std::string& key) {
        skipBlanks();
        const std::size_t start = pos_;
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == ',' || c == '|' || c == '(' || c == ')' || c == ' ' || c == '\t') break;
            // In "1e+3" the "+" follows an "e" that follows the digit "1", so it stays in the
            // number; in "C=4.7u+R=0.3" it follows "u" and ends the value.
            if (c == '+' &&
                !(pos_ > start && (text_[pos_ - 1] == 'e' || text_[pos_ - 1] == 'E') &&
                  pos_ >= start + 2 && std::isdigit(static_cast<unsigned char>(text_[pos_ - 2])))) {
                break;
            }
            ++pos_;
        }
        const std::string_view value = text_.substr(start, pos_ - start);
        if (value.empty()) fail("missing value of " + key);
        return ParseQuantity(value, key + "=" + std::string(value), "Network");
    }

    NetworkNode series() {
        NetworkNode first = parallel();
        // A lone parallel group is returned as it is, so "R=1k" yields a Resistor node, not a
        // Series with one child.
        if (!peekSeries()) return first;
        NetworkNode node = makeNode(Kind::Series);
        node.children.push_back(std::move(first));
        while (take('+') || take(',')) node.children.push_back(parallel());
        return node;
    }

    bool peekSeries() {
        skipBlanks();
        return pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == ',');
    }

    NetworkNode parallel() {
        NetworkNode first = term();
        skipBlanks();
        if (pos_ >= text_.size() || text_[pos_] != '|') return first;
        NetworkNode node = makeNode(Kind::Parallel);
        node.children.push_back(std::move(first));
        while (take('|')) node.children.push_back(term());
        return node;
    }

    NetworkNode term() {
        if (take('(')) {
            NetworkNode inner = series();
            if (!take(')')) fail("missing \")\"");
            return inner;
        }
        // The keywords are checked before "=" is required, so a word such as "shortx" falls
        // through and fails as not a part.
        const std::string w = word();
        if (w == "short") return makeNode(Kind::Short);
        if (w == "open") return makeNode(Kind::Open);
        if (w == "speaker") return speaker();
        if (!take('=')) fail(w.empty() ? "missing part" : "\"" + w + "\" is not a part");
        NetworkNode node;
        if (w == "r" || w == "esr") {
            node.kind = Kind::Resistor;
        } else if (w == "l" || w == "esl") {
            node.kind = Kind::Inductor;
        } else if (w == "c") {
            node.kind = Kind::Capacitor;
        } else {
            fail("unknown part \"" + w + "\" (use R, ESR, L, ESL or C)");
        }
        node.value = quantity(w);
        // Zero resistance or inductance is accepted and evaluates as a zero impedance, but a
        // capacitor must be positive since its reactance is -1/(wC).
        if (node.value < 0.0 || (node.kind == Kind::Capacitor && node.value == 0.0)) {
            fail(w + (node.kind == Kind::Capacitor ? " must be above 0" : " must not be negative"));
        }
        return node;
    }

    NetworkNode speaker() {
        // The electrical five, then the mechanical side: Sd cm^2, Mms g, Vas L, added g,
        // box L.
        static constexpr const char* kKeys[] = {"re", "le",  "fs",  "qms",   "qes",
                                                "sd", "mms", "vas", "added", "box"};
        enum { kRe, kLe, kFs, kQms, kQes, kSd, kMms, kVas, kAdded, kBox, kKeyCount };
        // Only re, le, fs, qms and qes, the keys before sd, must be given; the mechanical ones are
        // optional.
        constexpr int kRequired = kSd;
        if (!take('(')) fail("missing \"(\" after speaker");
        NetworkNode node = makeNode(Kind::Speaker);
        // -1 marks a parameter not yet given: a repeat is caught by v[index] >= 0, as every
        // accepted value is at least 0.
        std::vector<double> v(kKeyCount, -1.0);
        do {
            const std::string key = word();
            if (!take('=')) fail("missing \"=\" after speaker parameter \"" + key + "\"");
            int index = -1;
            for (int i = 0; i < kKeyCount; ++i) {
                if (key == kKeys[i]) index = i;
            }
            if (index < 0) {
                fail("unknown speaker parameter \"" + key +
                     "\" (re, le, fs, qms, qes, sd, mms, vas, added, box)");
            }
            if (v[index] >= 0.0) fail("speaker parameter " + key + " given twice");
            v[index] = quantity(key);
            // le alone may be zero, so given() below, which tests > 0, means "present" for every
            // mechanical key.
            const bool mayBeZero = index == kLe;  // no voice-coil inductance is a model too
            if (v[index] < 0.0 || (!mayBeZero && v[index] == 0.0)) {
                fail("speaker parameter " + key +
                     (mayBeZero ? " must not be negative" : " must be above 0"));
            }
        } while (take(','));
        if (!take(')')) fail("missing \")\" after the speaker's parameters");
        for (int i = 0; i < kRequired; ++i) {
            if (v[i] < 0.0) fail("speaker parameter " + std::string(kKeys[i]) + " missing");
        }
        const auto given = [&v](int i) { return v[i] > 0.0; };
        // Sd in cm^2 becomes m^2: sd=130 gives 0.013.
        const double sd = given(kSd) ? v[kSd] * 1e-4 : 0.0;
        if (given(kMms) && given(kVas)) {
            fail("give the speaker's mms or its vas, not both (fs ties them)");
        }
        if (given(kSd) && !given(kMms) && !given(kVas)) {
            fail("the speaker's sd needs its mms or vas");
        }
        if (given(kAdded) && !given(kMms) && !(given(kVas) && given(kSd))) {
            fail("the speaker's added mass needs its mms, or its vas and sd");
        }
        if (given(kBox) && !given(kVas) && !(given(kMms) && given(kSd))) {
            fail("the speaker's box needs its vas, or its mms and sd");
        }
        const fit::Resonance freeAir{v[kFs], v[kQms], v[kQes]};
        // Mms and Vas in SI, each from the other where only one was given.
        double mms = given(kMms) ? v[kMms] * 1e-3 : 0.0;
        double vas = given(kVas) ? v[kVas] * 1e-3 : 0.0;
        // With Mms and Sd, Vas comes from the compliance that fs and Mms imply; with Vas and Sd,
        // Mms comes from the compliance of Vas over Sd. Mms and Vas together were refused above,
        // so at most one of these two lines runs.
        if (given(kMms) && given(kSd)) vas = fit::VolumeOf(fit::ComplianceOf(v[kFs], mms), sd);
        if (given(kVas) && given(kSd)) mms = fit::MassOf(v[kFs], fit::ComplianceOfVolume(vas, sd));
        // Grams and litres both scale by 1e-3, to kilograms and cubic metres.
        const double added = given(kAdded) ? v[kAdded] * 1e-3 : 0.0;
        const double box = given(kBox) ? v[kBox] * 1e-3 : 0.0;
        const fit::Resonance r = fit::LoadedResonance(freeAir, mms, vas, added, box);
        // fs, qms and qes are the loaded values from LoadedResonance; re and le are kept as given.
        node.speaker = {v[kRe], v[kLe], r.fs, r.qms, r.qes};
        return node;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

Impedance shortZ() { return {false, {0.0, 0.0}}; }

// open stands for an infinite impedance, so no infinity enters the complex arithmetic.
Impedance evaluate(const NetworkNode& n, double w) {
    using C = std::complex<double>;
    switch (n.kind) {
        case Kind::Resistor:
            return {false, C{n.value, 0.0}};
        case Kind::Inductor:
            return {false, C{0.0, w * n.value}};
        case Kind::Capacitor:
            // At DC a capacitor is open; otherwise, e.g., C=1u at w=1000 gives -1000j ohm.
            if (w == 0.0) return {true, {}};
            return {false, C{0.0, -1.0 / (w * n.value)}};
        case Kind::Short:
            return shortZ();
        case Kind::Open:
            return {true, {}};
        case Kind::Series: {
            C sum{};
            for (const NetworkNode& c : n.children) {
                const Impedance z = evaluate(c, w);
                // One open part opens the whole series chain.
                if (z.open) return z;
                sum += z.z;
            }
            return {false, sum};
        }
        case Kind::Parallel: {
            C y{};
            for (const NetworkNode& c : n.children) {
                const Impedance z = evaluate(c, w);
                // Open branches add no admittance; a branch of exactly zero impedance shorts the
                // whole group.
                if (z.open) continue;
                if (z.z == C{}) return shortZ();
                y += 1.0 / z.z;
            }
            // No conducting branch, all open or no children at all, leaves the group open.
            if (y == C{}) return {true, {}};
            return {false, 1.0 / y};
        }
        case Kind::Speaker: {
            const double re = n.speaker[0], le = n.speaker[1], fs = n.speaker[2];
            const double qms = n.speaker[3], qes = n.speaker[4];
            // e.g. re=6.2, fs=45, qms=4, qes=0.5: ws is about 282.7, Res 49.6 ohm, Cmes about
            // 2.85e-4 F, Lces about 0.0439 H; at w=ws the Cmes and Lces admittances cancel,
            // leaving re + jw le + Res.
            const double ws = 2.0 * std::numbers::pi * fs;
            const double res = re * qms / qes;
            const double cmes = qes / (ws * re);
            const double lces = 1.0 / (ws * ws * cmes);
            const C coil{re, w * le};
            if (w == 0.0) return {false, coil};  // Lces shorts the motional branch at DC
            const C y = 1.0 / res + C{0.0, w * cmes} + 1.0 / C{0.0, w * lces};
            return {false, coil + 1.0 / y};
        }
    }
    return shortZ();
}

}  // namespace

Network Network::Parse(std::string_view text) {
    Network n;
    // text_ is set only after parsing succeeds, so a thrown error leaves no Network behind.
    n.root_ = Parser(text).parseAll();
    n.text_ = std::string(text);
    return n;
}

Impedance Network::at(double omega) const { return evaluate(root_, omega); }

}  // namespace kalvex::sweep
