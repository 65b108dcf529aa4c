#pragma once
// The sweep's plan and stimulus: which exact tones, for how long, and the samples played.
//
// Each point is an exact tone: `cycles` whole cycles in `windowFrames` frames, so its frequency
// is cycles * rate / windowFrames. The window is what detection reads: the shortest of at least
// kMinWindowPeriods periods and kMinWindowSeconds (searched up to twice that length) within 2e-4
// of the asked frequency, else the closest of them (always within 0.5 / windowFrames).
// Detection splits it into kChunks chunks, half a period each at the lowest frequencies, many
// periods at the highest, for the point's uncertainty. The point plays `settleFrames` first
// (whole periods: at least `settlePeriods` periods, one by default, and kSettleSeconds; the
// first point at least kFirstSettleSeconds so that the card's AC coupling forgets the
// silence), then the window. Detection also reads the settling's last `tailFrames` (all but
// its first kSettleSeconds, at most a window's length) to model what still rings from the
// step to this frequency: one decaying oscillation common to both inputs, kept only where it
// stands well above the noise, and taken out of the window before the chunks are read.
//
// Where the time goes (100 points, 20 Hz to 20 kHz at 48000 Hz: 4.5 s): the low points settle
// one period and read two; the high points settle a few ms (the anti-alias filter's transient)
// and read 25 ms, which is what the noise on a small input (100 kOhm against 100 Ohm) needs.
//
// The stream: a chirp that finds the latency, silence, then the points one after the other.
// Every point starts at the peak of a cosine and its settling lasts whole periods (rounded to
// a frame), so the stimulus stays continuous from point to point.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kalvex::sweep {

inline constexpr double kMinFrequency = 10.0;
inline constexpr double kMaxFrequencyFraction = 0.45;  // of the sample rate
inline constexpr int kChunks = 4;
inline constexpr int kMinWindowPeriods = 2;
inline constexpr double kMinWindowSeconds = 0.025;
inline constexpr double kSettleSeconds = 0.003;
inline constexpr double kFirstSettleSeconds = 0.2;
inline constexpr int kMaxPoints = 10000;

// A plan the user must fix: the message names the option.
class PlanError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

struct PlanOptions {
    double from = 20.0;
    double to = 0.0;            // 0: 20 kHz, or 0.45 x rate where that is lower
    int points = 0;             // log-spaced points from..to; 0 with perOctave 0 and no list: 50
    int perOctave = 0;          // log-spaced, this many per octave from `from` up to `to`
    std::vector<double> freqs;  // an explicit list instead
    int rate = 48000;
    double levelDbfs = -6.0;
    // One period: what still rings after it (a loudspeaker's resonance driven through the
    // reference resistor) detection fits and takes out; more wait it out instead.
    double settlePeriods = 1.0;
};

struct PlanPoint {
    double asked = 0.0;      // Hz
    double frequency = 0.0;  // Hz, the exact tone played
    int cycles = 0;          // in the window
    int windowFrames = 0;
    int settleFrames = 0;
    int tailFrames = 0;  // the settling's last frames, which detection reads with the window
    int64_t start = 0;   // frame of the stream where the point's tone begins
    int64_t measureStart() const { return start + settleFrames; }
    int64_t measureFrames() const { return windowFrames; }
};

struct SweepPlan {
    int rate = 48000;
    double levelDbfs = -6.0;
    int chirpFrames = 0;  // the chirp at frame 0 of the stream
    std::vector<PlanPoint> points;
    int64_t totalFrames = 0;   // of the stream
    double amplitude() const;  // peak sample value of the tones
};

// Throws PlanError. Pure: any thread.
SweepPlan MakePlan(const PlanOptions& options);

// The played stream, mono: chirp, silence and the points. Pure: any thread.
std::vector<int16_t> Stimulus(const SweepPlan& plan);
// The chirp alone, as played at frame 0. Pure: any thread.
std::vector<double> Chirp(const SweepPlan& plan);

}  // namespace kalvex::sweep
