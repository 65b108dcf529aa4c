#pragma once
// The sweep window's texts of values: the cursor's reading of a point and the fit table's
// values, with SI prefixes. Plain C++: any thread.

#include <optional>
#include <string>
#include <vector>

#include "sweep/run.h"

namespace kalvex::sweepui {

// `value` with `digits` significant digits (fixed notation) and the SI prefix (p to G) that
// puts 1 to 999 before `unit`: Engineering(4.7e-6, "F") is "4.7 µF"; "ohm" is shown as "Ω".
// No prefix for an empty unit.
std::string Engineering(double value, const std::string& unit, int digits = 5);

// "f = 1 kHz   |Z| = 8.2 Ω   θ = 12.3°   R = 8 Ω   X = 1.75 Ω   Ls = 278 µH", or the
// point's error after its frequency.
std::string CursorText(const sweep::PointResult& point);

// The index of the measured point (one without an error) nearest `frequency` on a log scale;
// nullopt when there is none.
std::optional<std::size_t> NearestPoint(const std::vector<sweep::PointResult>& points,
                                        double frequency);

}  // namespace kalvex::sweepui
