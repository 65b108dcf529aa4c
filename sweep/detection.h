#pragma once
// Synchronous detection of one sweep point, and its impedance.

#include <array>
#include <cstdint>

#include "core/complex.h"
#include "sweep/plan.h"

namespace kalvex::sweep {

// One chunk's phasors of both inputs (engineering sign: x(t) = Re{phasor e^{jwt}}, in
// sample units). A least-squares fit over the settling's tail and the window takes out first
// what is not the steady tone: a quadratic drift (the tail of the AC coupling's transient)
// and, where it stands well above the noise, one decaying oscillation common to both inputs
// (a resonance still ringing from the step to this frequency); then each of the window's
// kChunks chunks is fitted with the tone alone.
struct ChunkPhasors {
    Complex left;   // node A: reference resistor and component in series
    Complex right;  // node B: reference resistor alone
};

// The point's chunks from an interleaved stereo recording, its measurement window starting
// at frame `first`; the caller keeps the window and the point's `tailFrames` before it inside
// the recording. Pure: any thread.
std::array<ChunkPhasors, kChunks> DetectPoint(const int16_t* interleaved, int64_t first,
                                              const PlanPoint& point);

// A chunk's reading q = (U - V) / V: the meter's probe circuit with a perfectly balanced pair
// of inputs gives the impedance Rref q. Throws ArithmeticError (no signal on the right
// input). Pure.
Complex ReadingOf(const ChunkPhasors& chunk);

}  // namespace kalvex::sweep
