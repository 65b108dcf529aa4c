#include "audio/virtual_bench.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>

#include "audio/audio_format.h"
#include "audio/signal.h"
#include "core/complex.h"

namespace kalvex {

namespace {

// Delays beyond ten seconds are a typo, and would make the history ring needlessly large.
constexpr double kMaxDelayFrames = 10.0 * kSampleRate;

// Recorded values are rounded and clipped to 16 bits. That is defined only for finite
// values, so the filter's output and the noise are each kept below this bound (their sum
// then stays finite too); far above full scale it changes nothing a recording can show.
constexpr double kMaxRecorded = 1e300;
// GaussianPair never draws beyond sqrt(-2 ln 2^-53) = 8.57 standard deviations.
constexpr double kMaxNoiseDraw = 8.6;

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

// Calls `onPart(key, value, part)` for each "key=value" of a comma-separated list.
template <typename OnPart>
void forEachPart(std::string_view text, std::string_view what, OnPart onPart) {
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        const std::string_view part = trim(text.substr(start, comma - start));
        const std::size_t eq = part.find('=');
        if (eq == std::string_view::npos) {
            throw std::invalid_argument(std::string(what) + ": " + quoted(part) +
                                        " is not of the form key=value");
        }
        onPart(lower(trim(part.substr(0, eq))), trim(part.substr(eq + 1)), part);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
}

// The unit word a quantity may end in.
enum class Unit { None, Ohm, Henry, Farad };

// Strips the unit word `unit` from the end of `suffix`, if it is there: "F", "H" or "h", "ohm"
// in any case, "Ω" (Greek capital omega) or "Ω" (ohm sign). Not "f": "100f" would read as
// 100 farad where femto was meant.
std::string_view withoutUnit(std::string_view suffix, Unit unit) {
    auto strip = [&](std::string_view word, bool anyCase) {
        if (suffix.size() < word.size()) return false;
        const std::string_view end = suffix.substr(suffix.size() - word.size());
        if (!(anyCase ? lower(end) == word : end == word)) return false;
        suffix.remove_suffix(word.size());
        return true;
    };
    switch (unit) {
        case Unit::None:
            break;
        case Unit::Farad:
            strip("F", false);
            break;
        case Unit::Henry:
            strip("h", true);
            break;
        case Unit::Ohm:
            strip("ohm", true) || strip("\xCE\xA9", false) || strip("\xE2\x84\xA6", false);
            break;
    }
    return suffix;
}

// A finite number with an optional multiplier p n u µ m k M (or Meg) G and, when `unit` is
// given, an optional unit word after it: "4.7u", "20k", "-96", "4.7uF", "1Meg", "0.3ohm".
// The multiplier may also stand for the decimal point between digits, as on parts: "4k7" is
// 4.7k and "4u7F" is 4.7uF. `m` is milli and `M` or `Meg` mega.
double parseQuantity(std::string_view value, std::string_view part, std::string_view what,
                     Unit unit = Unit::None) {
    auto bad = [&]() {
        static constexpr const char* kUnitWord[] = {"", ", then ohm or \xCE\xA9", ", then H",
                                                    ", then F"};
        return std::invalid_argument(std::string(what) + ": bad number in " + quoted(part) +
                                     " (expected a number with an optional multiplier p n u m k "
                                     "M or Meg G" +
                                     kUnitWord[static_cast<int>(unit)] + ", as 4.7u or 4k7)");
    };
    double number = 0.0;
    const char* end = value.data() + value.size();
    const auto [rest, ec] = std::from_chars(value.data(), end, number);
    if (ec != std::errc() || !std::isfinite(number)) throw bad();
    std::string_view suffix = withoutUnit(std::string_view(rest, end), unit);
    static constexpr struct {
        std::string_view text;
        double factor;
    } kMultipliers[] = {{"p", 1e-12},       {"n", 1e-9},  {"u", 1e-6},  {"\xC2\xB5", 1e-6},
                        {"\xCE\xBC", 1e-6}, {"m", 1e-3},  {"k", 1e3},   {"M", 1e6},
                        {"Meg", 1e6},       {"meg", 1e6}, {"MEG", 1e6}, {"G", 1e9}};
    double factor = 1.0;
    if (!suffix.empty()) {
        // The longest multiplier that begins the suffix ("Meg", not "M").
        const auto* found = std::end(kMultipliers);
        for (const auto& m : kMultipliers) {
            if (suffix.starts_with(m.text) &&
                (found == std::end(kMultipliers) || m.text.size() > found->text.size())) {
                found = &m;
            }
        }
        if (found == std::end(kMultipliers)) throw bad();
        factor = found->factor;
        const std::string_view digits = suffix.substr(found->text.size());
        if (!digits.empty()) {
            // "4k7": whole digits before the multiplier, digits after it, nothing else.
            const std::string_view whole(value.data(),
                                         static_cast<std::size_t>(rest - value.data()));
            const auto isDigits = [](std::string_view t) {
                return !t.empty() && std::all_of(t.begin(), t.end(),
                                                 [](char ch) { return ch >= '0' && ch <= '9'; });
            };
            if (!isDigits(whole) || !isDigits(digits)) throw bad();
            const std::string decimal = std::string(whole) + "." + std::string(digits);
            std::from_chars(decimal.data(), decimal.data() + decimal.size(), number);
        }
    }
    // "1e308G" is a number, but not one the circuit can take.
    if (!std::isfinite(number * factor)) throw bad();
    return number * factor;
}

}  // namespace

double ParseQuantity(std::string_view value, std::string_view part, std::string_view what) {
    return parseQuantity(value, part, what);
}

namespace {

void require(bool ok, std::string_view key, const char* rule) {
    if (!ok) throw std::invalid_argument("Bench: " + std::string(key) + " " + rule);
}

void validate(const BenchParams& p) {
    require(p.rref > 0.0, "rref", "must be above 0");
    require(p.rout >= 0.0, "rout", "must not be negative");
    require(p.rin > 0.0, "rin", "must be above 0");
    require(p.cin >= 0.0, "cin", "must not be negative");
    require(p.stray >= 0.0, "stray", "must not be negative");
    require(p.delay >= 0.0 && p.delay <= kMaxDelayFrames, "delay",
            "must be between 0 and 441000 frames");
    require(p.delay + p.skew >= 0.0 && p.delay + p.skew <= kMaxDelayFrames, "skew",
            "must keep delay + skew between 0 and 441000 frames");
    for (double v :
         {p.rref, p.rout, p.rin, p.cin, p.stray, p.gain_l, p.gain_r, p.delay, p.skew, p.noise}) {
        require(std::isfinite(v), "value", "must be finite");
    }
    require(32768.0 * std::pow(10.0, p.noise / 20.0) * kMaxNoiseDraw <= kMaxRecorded, "noise",
            "is too large: the recording would not be finite");
}

// Refuses a filter whose output could leave the finite range for some played stream: the
// largest output is full scale times the sum of the taps' magnitudes.
void requireFinite(const ChannelFilter& f, std::string_view gainKey, const char* side) {
    double reach = 0.0;
    for (double tap : f.taps) reach += std::abs(tap);
    reach *= 32768.0;
    // Also false for a NaN reach, from taps that overflowed.
    if (!(reach <= kMaxRecorded)) {
        throw std::invalid_argument("Bench: " + std::string(gainKey) +
                                    " is too large for this circuit: the " + side +
                                    " recording would not be finite");
    }
}

// The component's admittance at angular frequency w; false for a short (zero impedance).
bool componentAdmittance(const Component& c, double w, Complex& y) {
    if (c.open) {
        y = {};
        return true;
    }
    Complex z{c.r, w * c.l};
    if (c.c > 0.0) {
        if (w == 0.0) {  // a series capacitor blocks DC
            y = {};
            return true;
        }
        z.im -= 1.0 / (w * c.c);
    }
    if (z.re == 0.0 && z.im == 0.0) return false;
    y = Complex{1.0, 0.0} / z;
    return true;
}

ProbeAdmittance loadOf(const Component& component) {
    return [component](double w) -> std::optional<Complex> {
        Complex y;
        if (!componentAdmittance(component, w, y)) return std::nullopt;
        return y;
    };
}

}  // namespace

void SolveProbeNodes(const BenchParams& p, const std::optional<Complex>& yComp, double w,
                     Complex& va, Complex& vb) {
    const Complex yIn{1.0 / p.rin, w * p.cin};
    const Complex gRef{1.0 / p.rref, 0.0};
    const Complex one{1.0, 0.0};
    if (!yComp) {
        // Shorted probes join A and B into one node.
        const Complex load = yIn + yIn + gRef;
        va = p.rout == 0.0 ? one : Complex{1.0 / p.rout, 0.0} / (Complex{1.0 / p.rout, 0.0} + load);
        vb = va;
        return;
    }
    const Complex yx = *yComp + Complex{0.0, w * p.stray};
    // Node B: (vb - va) yx + vb (gRef + yIn) = 0.
    const Complex yb = yx + gRef + yIn;
    if (p.rout == 0.0) {
        va = one;
    } else {
        // Node A: (va - 1) gOut + va yIn + (va - vb) yx = 0, with vb from node B.
        const Complex gOut{1.0 / p.rout, 0.0};
        va = gOut / (gOut + yIn + yx - yx * yx / yb);
    }
    vb = va * yx / yb;
}

namespace {

// Taps of the circular FIR whose transfer at bin k is h[k] (bins 0..20; the rest are the
// conjugates). The Nyquist bin must be real for real taps; only its real part is kept, which
// leaves every bin the test signal uses exact.
std::array<double, kBenchTaps> tapsFromBins(const std::array<Complex, 21>& h) {
    std::array<double, kBenchTaps> taps{};
    for (int m = 0; m < kBenchTaps; ++m) {
        double sum = h[0].re + (m % 2 ? -h[20].re : h[20].re);
        for (int k = 1; k < 20; ++k) {
            const double angle = 2.0 * std::numbers::pi * k * m / kBenchTaps;
            sum += 2.0 * (h[k].re * std::cos(angle) - h[k].im * std::sin(angle));
        }
        taps[m] = sum / kBenchTaps;
    }
    return taps;
}

ChannelFilter makeFilter(const std::array<Complex, 21>& nodeVolts, double gain, double delay) {
    ChannelFilter f;
    f.wholeDelay = static_cast<int>(std::floor(delay));
    const double fraction = delay - f.wholeDelay;
    std::array<Complex, 21> h;
    for (int k = 0; k <= 20; ++k) {
        const double angle = -2.0 * std::numbers::pi * k * fraction / kBenchTaps;
        h[k] = Complex{gain, 0.0} * nodeVolts[k] * Complex{std::cos(angle), std::sin(angle)};
    }
    f.taps = tapsFromBins(h);
    return f;
}

}  // namespace

std::pair<double, double> GaussianPair(std::mt19937_64& rng) {
    constexpr double kScale = 1.0 / 9007199254740992.0;                 // 2^-53
    const double u1 = static_cast<double>((rng() >> 11) + 1) * kScale;  // (0, 1]: log is finite
    const double u2 = static_cast<double>(rng() >> 11) * kScale;
    const double radius = std::sqrt(-2.0 * std::log(u1));
    const double angle = 2.0 * std::numbers::pi * u2;
    return {radius * std::cos(angle), radius * std::sin(angle)};
}

namespace {

// `v` is finite: the bench's parameters and filters are checked against kMaxRecorded.
int16_t toSample(double v) {
    return static_cast<int16_t>(std::clamp(std::round(v), -32768.0, 32767.0));
}

}  // namespace

Component ParseComponent(std::string_view text) {
    const std::string whole = lower(trim(text));
    if (whole == "short") return {};
    if (whole == "open") return Component{.open = true};
    if (whole.empty()) {
        throw std::invalid_argument(
            "Component: empty (expected short, open, or parts like R=1k,L=4.7m,C=4.7u)");
    }
    Component c;
    bool haveR = false, haveL = false, haveC = false;
    forEachPart(text, "Component",
                [&](const std::string& key, std::string_view value, std::string_view part) {
                    const Unit unit = key == "c"                     ? Unit::Farad
                                      : key == "l"                   ? Unit::Henry
                                      : (key == "r" || key == "esr") ? Unit::Ohm
                                                                     : Unit::None;
                    const double v = parseQuantity(value, part, "Component", unit);
                    bool* seen = nullptr;
                    if (key == "r" || key == "esr") {
                        seen = &haveR;
                        c.r = v;
                    } else if (key == "l") {
                        seen = &haveL;
                        c.l = v;
                    } else if (key == "c") {
                        seen = &haveC;
                        c.c = v;
                    } else {
                        throw std::invalid_argument("Component: unknown part " + quoted(part) +
                                                    " (use R, ESR, L or C)");
                    }
                    if (*seen)
                        throw std::invalid_argument("Component: " + quoted(part) + " given twice");
                    *seen = true;
                    if (v < 0.0 || (key == "c" && v == 0.0)) {
                        throw std::invalid_argument(
                            "Component: " + quoted(part) +
                            (key == "c" ? " must be above 0" : " must not be negative"));
                    }
                });
    return c;
}

Component ParseProbes(std::string_view text, const std::function<double()>& standardOhms) {
    if (lower(trim(text)) != "ref") return ParseComponent(text);
    const double ohms = standardOhms();
    if (!(ohms > 0.0 && std::isfinite(ohms))) {
        throw std::invalid_argument(
            "Component: the standard resistor (CE_real) must be a resistance above 0 for \"ref\"");
    }
    return Component{.r = ohms};
}

BenchParams ParseBench(std::string_view text) {
    BenchParams p;
    if (trim(text).empty()) return p;
    const struct {
        std::string_view key;
        double BenchParams::*field;
    } kFields[] = {{"rref", &BenchParams::rref},     {"rout", &BenchParams::rout},
                   {"rin", &BenchParams::rin},       {"cin", &BenchParams::cin},
                   {"stray", &BenchParams::stray},   {"gain_l", &BenchParams::gain_l},
                   {"gain_r", &BenchParams::gain_r}, {"delay", &BenchParams::delay},
                   {"skew", &BenchParams::skew},     {"noise", &BenchParams::noise}};
    forEachPart(
        text, "Bench", [&](const std::string& key, std::string_view value, std::string_view part) {
            if (key == "seed") {
                const char* end = value.data() + value.size();
                const auto [rest, ec] = std::from_chars(value.data(), end, p.seed);
                if (ec != std::errc() || rest != end) {
                    throw std::invalid_argument("Bench: bad seed in " + quoted(part) +
                                                " (expected an unsigned integer)");
                }
                return;
            }
            for (const auto& f : kFields) {
                if (key == f.key) {
                    p.*f.field = ParseQuantity(value, part, "Bench");
                    return;
                }
            }
            throw std::invalid_argument("Bench: unknown key in " + quoted(part) +
                                        " (use rref, rout, rin, cin, stray, gain_l, gain_r, delay, "
                                        "skew, noise or seed)");
        });
    validate(p);
    return p;
}

std::array<ChannelFilter, 2> BenchFilters(const BenchParams& params, const Component& component) {
    return BenchFilters(params, loadOf(component));
}

std::array<ChannelFilter, 2> BenchFilters(const BenchParams& params, const ProbeAdmittance& load) {
    std::array<Complex, 21> va, vb;
    for (int k = 0; k <= 20; ++k) {
        const double w = 2.0 * std::numbers::pi * k * kSampleRate / kBenchTaps;
        SolveProbeNodes(params, load(w), w, va[k], vb[k]);
    }
    std::array<ChannelFilter, 2> filters{makeFilter(va, params.gain_l, params.delay),
                                         makeFilter(vb, params.gain_r, params.delay + params.skew)};
    requireFinite(filters[0], "gain_l", "left");
    requireFinite(filters[1], "gain_r", "right");
    return filters;
}

VirtualBench::VirtualBench(const BenchParams& params, const Component& component)
    : params_((validate(params), params)),
      noiseRms_(32768.0 * std::pow(10.0, params.noise / 20.0)),
      active_(BenchFilters(params, component)),
      rng_(params.seed) {
    const int longest = std::max(active_[0].wholeDelay, active_[1].wholeDelay) + kBenchTaps;
    std::size_t size = 1;
    while (size < static_cast<std::size_t>(longest)) size *= 2;
    history_.assign(size, 0.0);
    historyMask_ = size - 1;
}

void VirtualBench::setComponent(const Component& component) { setLoad(loadOf(component)); }

void VirtualBench::setLoad(const ProbeAdmittance& load) {
    const auto filters = BenchFilters(params_, load);
    std::lock_guard lock(pendingMutex_);
    pending_ = filters;
    pendingReady_.store(true, std::memory_order_release);
}

void VirtualBench::takePendingFilters() {
    if (!pendingReady_.load(std::memory_order_acquire)) return;
    std::unique_lock lock(pendingMutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;  // the writer is busy: keep the current filters a while
    active_ = pending_;
    pendingReady_.store(false, std::memory_order_relaxed);
}

void VirtualBench::process(const int16_t* played, std::size_t frames, int16_t* recordedInterleaved,
                           std::size_t playedStride) {
    takePendingFilters();
    for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t now = written_++;
        history_[now & historyMask_] = played[i * playedStride];
        const auto [noiseL, noiseR] = GaussianPair(rng_);
        const double noise[2] = {noiseL, noiseR};
        for (int ch = 0; ch < 2; ++ch) {
            const ChannelFilter& f = active_[ch];
            // Frames before the first one played read as silence: the ring starts zeroed
            // and wraps only after it has been filled.
            const std::size_t newest = now - static_cast<std::size_t>(f.wholeDelay);
            double y = 0.0;
            for (int m = 0; m < kBenchTaps; ++m) {
                y += f.taps[m] * history_[(newest - static_cast<std::size_t>(m)) & historyMask_];
            }
            recordedInterleaved[2 * i + ch] = toSample(y + noiseRms_ * noise[ch]);
        }
    }
}

void VirtualBench::recordTestSignal(int16_t* recordedInterleaved, std::size_t frames) {
    std::fill(history_.begin(), history_.end(), 0.0);
    written_ = 0;
    continueTestSignal(recordedInterleaved, frames);
}

void VirtualBench::continueTestSignal(int16_t* recordedInterleaved, std::size_t frames) {
    constexpr std::size_t kChunk = 400;
    int16_t played[2 * kChunk];
    for (std::size_t done = 0; done < frames; done += kChunk) {
        const std::size_t n = std::min(kChunk, frames - done);
        FillTestSignal(played, static_cast<int64_t>(written_), n);
        process(played, n, recordedInterleaved + 2 * done, 2);
    }
}

}  // namespace kalvex
