// The status bar's load read-out and the reference resistor's label.

#include "audio/audio_format.h"
#include "measure/measurement.h"

namespace kalvex {

std::string LoadText(int64_t detectionTicks, int64_t processingTicks, int64_t counterFrequency,
                     std::string_view decimalSeparator) {
    long double load = 0;
    // Without a counter there is nothing to measure against; the caller does not ask then.
    if (counterFrequency != 0) {
        const int64_t ticks = detectionTicks + processingTicks;
        load =
            static_cast<long double>(ticks) * 100 * kSampleRate / counterFrequency / kCaptureFrames;
    }
    return "CPU: " + FormatFixed(load, 1, decimalSeparator) + "% load";
}

std::string ReferenceText(const CalibrationConstants& constants,
                          std::string_view decimalSeparator) {
    return "<" + FormatFixed(constants.CE.re, 2, decimalSeparator) + " om>";
}

}  // namespace kalvex
