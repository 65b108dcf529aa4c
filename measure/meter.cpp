// The analogue meter's needle and the input-level bar.

#include <cmath>
#include <cstdint>
#include <string>

#include "audio/audio_format.h"
#include "core/arith.h"
#include "measure/measurement.h"

namespace kalvex {
namespace {

// Peak amplitude in sample units per unit of phasor magnitude, held as floats. They
// depend on the block length alone, so they are fixed once here rather than per pass.
const float kLevelFactorHigh = static_cast<float>(2.0 / kCaptureFrames);
const float kLevelFactorLow = static_cast<float>(1.57402646463163 / kCaptureFrames);

constexpr int64_t kLevelFullScale = 32768;
constexpr int64_t kLevelBarWidth = 119;

double magnitude(const Complex& z) { return std::sqrt(z.re * z.re + z.im * z.im); }

}  // namespace

Point NeedleEndPoint(float position) {
    const double a = 2.152 - 0.13 * static_cast<double>(position);
    return {static_cast<int>(std::trunc(195 * std::cos(a) + 128)),
            static_cast<int>(std::trunc(230 - 195 * std::sin(a)))};
}

void UpdateMeter(MeasurementState& s, MeasurementMode mode, PassResult& result) {
    // Recorded before NeedlePosition is overwritten, so the caller can erase the old needle.
    result.erasedNeedle = s.NeedlePosition;
    if (mode == MeasurementMode::L || mode == MeasurementMode::C) {
        s.MeterValue = toSingle(static_cast<double>(s.MeterValue) * 100);
    }
    // Clamping keeps log10 finite and puts anything at or below 0.01 on the linear stretch.
    if (s.MeterValue > 10000000) s.MeterValue = 10000000;
    if (s.MeterValue < -0.01) s.MeterValue = -0.01f;

    const double v = s.MeterValue;
    double position;
    if (mode == MeasurementMode::C) {
        // The C scale runs the other way. The linear and log pieces meet at 0.01: 9 - 1 = 6 + 2 =
        // 8, and in the other modes 1 = -2 + 3. So v = 100 gives 4 in mode C and 5 elsewhere.
        position = v > 0.01 ? 6 - std::log10(v) : 9 - 100 * v;
    } else {
        position = v > 0.01 ? std::log10(v) + 3 : 100 * v;
    }
    s.NeedlePosition = toSingle(position);
    result.drawnNeedle = s.NeedlePosition;
}

InputSignal SignalOf(const MeasurementState& s) {
    // An input counts as carrying the signal only when both tones reach the floor.
    auto carries = [](const Complex& high, const Complex& low) {
        return magnitude(high) * kLevelFactorHigh >= kSignalFloor &&
               magnitude(low) * kLevelFactorLow >= kSignalFloor;
    };
    return {carries(s.U1, s.U2), carries(s.V1, s.V2)};
}

std::string NoSignalText(InputSignal signal) {
    if (signal.left && signal.right) return {};
    const char* where = !signal.left && !signal.right ? "the left and right inputs"
                        : !signal.left                ? "the left input"
                                                      : "the right input";
    return std::string("no test signal on ") + where + ": check the wiring and the volumes";
}

LevelWidths UpdateLevel(const MeasurementState& s) {
    const double sum = magnitude(s.U1) * kLevelFactorHigh + magnitude(s.U2) * kLevelFactorLow;
    const auto level = static_cast<int64_t>(std::trunc(sum));
    // Integer scaling: a level of 16384 gives 119 * 16384 / 32768 = 59 pixels, and the mark
    // appears only at full width.
    const int64_t bar = kLevelBarWidth * level / kLevelFullScale;
    if (bar >= kLevelBarWidth) return {static_cast<int>(kLevelBarWidth), 2};
    return {static_cast<int>(bar), 0};
}

}  // namespace kalvex
