/*
 * Builds the sweep's schedule and the samples that realize it. MakePlan validates the options,
 * takes the asked frequencies from askedFrequencies, snaps each to an exact tone with chooseTone,
 * sizes its settling and tail, and lays the points end to end after the chirp and a gap, recording
 * each start frame. Chirp synthesizes the latency-finding burst; Stimulus writes it at frame 0,
 * then each point's cosine from its start frame, leaving the gap silent.
 */
#include "sweep/plan.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kalvex::sweep {

namespace {

constexpr double kChirpSeconds = 0.04;
constexpr double kGapSeconds = 0.02;

std::string number(double v) {
    char text[32];
    // %g keeps option values short in messages, e.g. 20 rather than 20.000000.
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// The whole cycles and frames of the window for an asked frequency: the shortest window from
// the shortest allowed length up to twice that whose exact tone is within kCloseEnough of the
// asked frequency, else the closest of them.
void chooseTone(double asked, int rate, PlanPoint& p) {
    constexpr double kCloseEnough = 2e-4;
    // e.g. asked=1000 Hz: ceil(0.025*1000) gives 25 cycles, so 25 to 50 are tried; at 48000 Hz, 25
    // cycles give 1200 frames and exactly 1000 Hz, which returns at once.
    const int minCycles =
        std::max(kMinWindowPeriods, static_cast<int>(std::ceil(kMinWindowSeconds * asked)));
    // A relative error of 2 lies above any reasonable candidate's, so the first candidate is
    // taken.
    double bestError = 2.0;
    for (int cycles = minCycles; cycles <= 2 * minCycles; ++cycles) {
        const int frames = static_cast<int>(std::lround(cycles * rate / asked));
        const double f = static_cast<double>(cycles) * rate / frames;
        const double error = std::fabs(f - asked) / asked;
        if (error < bestError) {
            bestError = error;
            p.cycles = cycles;
            p.windowFrames = frames;
            p.frequency = f;
        }
        if (bestError <= kCloseEnough) return;
    }
}

std::vector<double> askedFrequencies(PlanOptions o) {
    if (!o.freqs.empty()) return o.freqs;
    // e.g. at rate 44100 the top becomes 0.45*44100 = 19845 Hz, below 20 kHz.
    if (o.to == 0.0) o.to = std::min(20000.0, kMaxFrequencyFraction * o.rate);
    // Negated comparisons, so a NaN bound fails too.
    if (!(o.from > 0.0) || !(o.to >= o.from)) {
        throw PlanError("--from " + number(o.from) + " and --to " + number(o.to) +
                        ": --to must not be below --from");
    }
    std::vector<double> f;
    if (o.perOctave > 0) {
        const double octaves = std::log2(o.to / o.from);
        // e.g. 20 to 20000 Hz at 3 per octave: log2(1000) is about 9.966, times 3 floors to 29
        // steps, giving 30 points; the 1e-9 keeps an exact count like 10 octaves times 3 from
        // flooring to 29.
        const int steps = static_cast<int>(std::floor(octaves * o.perOctave + 1e-9));
        if (steps + 1 > kMaxPoints) throw PlanError("--per-octave: more than 10000 points");
        for (int i = 0; i <= steps; ++i) f.push_back(o.from * std::exp2(double(i) / o.perOctave));
        return f;
    }
    const int n = o.points > 0 ? o.points : 50;
    if (n > kMaxPoints) throw PlanError("--points: at most 10000");
    if (n == 1) return {o.from};
    for (int i = 0; i < n; ++i) {
        f.push_back(o.from * std::pow(o.to / o.from, double(i) / (n - 1)));
    }
    f.back() = o.to;  // no rounding past the range's end
    return f;
}

}  // namespace

// e.g. -6 dBFS gives 32767 * 0.501, about 16422.
double SweepPlan::amplitude() const { return 32767.0 * std::pow(10.0, levelDbfs / 20.0); }

SweepPlan MakePlan(const PlanOptions& o) {
    if (o.rate != 44100 && o.rate != 48000 && o.rate != 96000) {
        throw PlanError("--rate " + std::to_string(o.rate) + ": use 44100, 48000 or 96000");
    }
    if (!(o.levelDbfs <= 0.0 && o.levelDbfs >= -60.0)) {
        throw PlanError("--level " + number(o.levelDbfs) + ": use -60 to 0 dBFS");
    }
    if (!(o.settlePeriods >= 1.0 && o.settlePeriods <= 1000.0)) {
        throw PlanError("--settle " + number(o.settlePeriods) + ": use 1 to 1000 periods");
    }
    if (o.freqs.size() > static_cast<std::size_t>(kMaxPoints)) {
        throw PlanError("--freqs: at most 10000 frequencies");
    }
    SweepPlan plan;
    plan.rate = o.rate;
    plan.levelDbfs = o.levelDbfs;
    plan.chirpFrames = static_cast<int>(std::lround(kChirpSeconds * o.rate));
    const double top = kMaxFrequencyFraction * o.rate;
    // The first point starts after the chirp and the gap: at 48000 Hz, 1920 + 960 = 2880 frames.
    int64_t at = plan.chirpFrames + std::lround(kGapSeconds * o.rate);
    for (double asked : askedFrequencies(o)) {
        if (!(asked >= kMinFrequency && asked <= top)) {
            throw PlanError("frequency " + number(asked) + " Hz is out of range: " +
                            number(kMinFrequency) + " Hz to " + number(top) + " Hz (0.45 x " +
                            std::to_string(o.rate) + ") at this rate");
        }
        PlanPoint p;
        p.asked = asked;
        chooseTone(asked, o.rate, p);
        const double period = 1.0 / p.frequency;
        const double floor = plan.points.empty() ? kFirstSettleSeconds : kSettleSeconds;
        // Settling is whole periods: e.g. 1000 Hz on a later point with settle 1 needs
        // ceil(0.003/0.001) = 3 periods, 144 frames at 48000 Hz; the first point needs 200
        // periods.
        const double periods = std::max(std::ceil(o.settlePeriods), std::ceil(floor / period));
        p.settleFrames = static_cast<int>(std::lround(periods * o.rate / p.frequency));
        // The tail is the settling beyond its first kSettleSeconds: in the example above, 144 -
        // 144 = 0 frames, clamped between 0 and a window.
        p.tailFrames =
            std::clamp(p.settleFrames - static_cast<int>(std::lround(kSettleSeconds * o.rate)), 0,
                       p.windowFrames);
        p.start = at;
        at += p.settleFrames + p.measureFrames();
        plan.points.push_back(p);
    }
    plan.totalFrames = at;
    return plan;
}

std::vector<double> Chirp(const SweepPlan& plan) {
    // A Hann-windowed linear chirp across the middle of the band: a sharp correlation peak
    // whatever the circuit does to either end of the band.
    const int n = plan.chirpFrames;
    const double f0 = 300.0, f1 = std::min(8000.0, 0.3 * plan.rate);
    const double duration = static_cast<double>(n) / plan.rate;
    std::vector<double> c(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / plan.rate;
        const double phase = 2.0 * std::numbers::pi * (f0 * t + 0.5 * (f1 - f0) / duration * t * t);
        // Hann window over i/(n-1), so the chirp starts and ends at zero.
        const double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (n - 1));
        c[static_cast<std::size_t>(i)] = plan.amplitude() * window * std::sin(phase);
    }
    return c;
}

std::vector<int16_t> Stimulus(const SweepPlan& plan) {
    std::vector<int16_t> s(static_cast<std::size_t>(plan.totalFrames), 0);
    const std::vector<double> chirp = Chirp(plan);
    for (std::size_t i = 0; i < chirp.size(); ++i) {
        s[i] = static_cast<int16_t>(std::lround(chirp[i]));
    }
    const double a = plan.amplitude();
    for (const PlanPoint& p : plan.points) {
        const int64_t frames = p.settleFrames + p.measureFrames();
        // The phase counts whole cycles exactly within a window: cycles * n / windowFrames.
        for (int64_t n = 0; n < frames; ++n) {
            // The modulo keeps the phase exact over any length, so every window of windowFrames
            // repeats the same samples and each point starts at the cosine's peak.
            const int64_t cycle = (int64_t{p.cycles} * n) % p.windowFrames;
            const double phase =
                2.0 * std::numbers::pi * static_cast<double>(cycle) / p.windowFrames;
            s[static_cast<std::size_t>(p.start + n)] =
                static_cast<int16_t>(std::lround(a * std::cos(phase)));
        }
    }
    return s;
}

}  // namespace kalvex::sweep
