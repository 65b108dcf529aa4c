#pragma once
// The processing pass: one block's PhasorSums to calibrated impedance, read-out texts
// and colours, needle position, level bar and the log step. Plain C++ shared by the
// window, kalvex-cli and the tests; the pass hands back what each step produced and the
// caller applies it to its own face.

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "audio/detection.h"
#include "core/complex.h"
#include "format/format.h"
#include "settings/calibration_constants.h"

namespace kalvex {

enum class MeasurementMode { R, L, C, Ref };

// Colours in the 0x00BBGGRR form.
inline constexpr uint32_t kYellow = 0x00FFFF;
inline constexpr uint32_t kLime = 0x00FF00;
inline constexpr uint32_t kRed = 0x0000FF;

// The angular frequency of ToneHigh as the read-outs take it (rad/s).
inline constexpr double kToneHighOmega = 69272.1179325;

// Module state of the measurement path: one object per process, a fresh one per test.
// Window thread only.
struct MeasurementState {
    CalibrationConstants constants;
    FormatterLevels levels;
    Complex U1, V1, P1, D1, Z1;  // ToneHigh
    Complex U2, V2, P2, D2, Z2;  // ToneLow
    float R1 = 0, X1 = 0, R2 = 0, X2 = 0;
    float MeterValue = 0;
    float NeedlePosition = 0;
    int blockCounter = 0;  // the log step's pass counter, 0 or 1 between passes
};

struct Readout {
    std::string text;
    uint32_t color = kLime;
};

struct LevelWidths {
    int bar = 0;   // Shape1 width, 0 to 119
    int mark = 0;  // Shape2 width, 0 or 2
};

// What one pass produced, step by step. A field is set once the pass got past the step
// that produces it; `error` holds the arithmetic error's text when the pass stopped.
struct PassResult {
    std::optional<std::array<float, 4>> impedance;          // R1, X1, R2, X2 as first stored
    std::optional<std::array<std::string, 4>> diagnostics;  // Memo1 lines 1, 2, 4, 5
    std::optional<Readout> panel1;
    std::optional<Readout> panel3;
    std::optional<float> erasedNeedle;  // the old needle's position, erased
    std::optional<float> drawnNeedle;   // the new needle's position, drawn
    std::optional<LevelWidths> level;
    bool counted = false;     // the log step ran
    bool logLineDue = false;  // ... and a log line falls due on this pass
    std::optional<std::string> error;
};

// Runs one processing pass. Never throws an arithmetic error: it stops at the failing
// step and reports it in the result, with everything before it kept in `state`. Window
// thread (the thread that owns `state`).
PassResult ProcessBlock(MeasurementState& state, const PhasorSums& sums, MeasurementMode mode,
                        std::string_view decimalSeparator = ".");

// Single steps of a pass, for callers and tests that start from values set directly in
// `state`. Each throws ArithmeticError and leaves in `state` what it stored before.
// Window thread.

// A component value chosen or blended between the two tones.
struct ToneBlend {
    float value = 0;           // henries or microfarads, also left in MeterValue
    uint32_t panel1Color = 0;  // the blend colour
    uint32_t panel3Color = 0;  // yellow with an inductance, lime with a capacitance
};

// A reactance blended from the two tones' reactances, X1 at ToneHigh and X2 at ToneLow, and
// its slopes: how much the blend moves per ohm of X1 and of X2 (the weight's own steps, where
// it steps, are not slopes). The one place that says how the tones are weighed: the
// measurement takes `value`, the card check's prediction the slopes. Pure: any thread.
struct ReactanceBlend {
    double value = 0;
    float weight = 0;  // ToneHigh's share for an inductance, ToneLow's for a capacitance
    double slopeX1 = 0;
    double slopeX2 = 0;
};
// w = (X2 + 1000) * 0.002 within 0 to 1, blend w X1 + 10 (1 - w) X2.
ReactanceBlend BlendInductance(double X1, double X2);
// w = (20 - |trunc X2|) * 0.1 within 0 to 1, blend (1 - w) X1 + 0.1 w X2.
ReactanceBlend BlendCapacitance(double X1, double X2);

// From R1..X2: overwrites X1 with the blended reactance and sets MeterValue.
ToneBlend ComputeInductance(MeasurementState& state);
ToneBlend ComputeCapacitance(MeasurementState& state);

// Moves the needle for MeterValue (ohm; mH in mode L; uF in mode C): sets erasedNeedle,
// then drawnNeedle once NeedlePosition holds the new position.
void UpdateMeter(MeasurementState& state, MeasurementMode mode, PassResult& result);

// Level bar widths from the left input's phasors U1 and U2.
LevelWidths UpdateLevel(const MeasurementState& state);

// The least peak amplitude, in sample units, that each tone must have on an input for the
// input to carry the test signal: one step of the level read-out (UpdateLevel). A silent
// input reads about 1e-5 (the 0.1 offset of the phasors), and a 16-bit input whose own
// noise is s LSB RMS reads about 0.012 * s, so the floor lies 40 dB above the noise of a
// good card (s = 1) and 38 dB above the bench's default noise; the level bar's first pixel
// is 275.
inline constexpr double kSignalFloor = 1.0;

// Which inputs of the last pass carried the test signal at both tones: the left one by U1
// and U2, the right one by V1 and V2.
struct InputSignal {
    bool left = false;
    bool right = false;
};
InputSignal SignalOf(const MeasurementState& state);

// "no test signal on the left input: check the wiring and the volumes" (right, or left and
// right inputs); empty when both carry the signal. Pure.
std::string NoSignalText(InputSignal signal);

// Meter geometry: the needle's end point for a position, in Image1 pixels. Pure.
struct Point {
    int x = 0;
    int y = 0;
};
inline constexpr Point kNeedlePivot{128, 230};
Point NeedleEndPoint(float position);

// "CPU: " + load with one decimal + "% load"; the load is the share of one block's
// duration spent on the ticks given. Pure: any thread.
std::string LoadText(int64_t detectionTicks, int64_t processingTicks, int64_t counterFrequency,
                     std::string_view decimalSeparator = ".");

// "<" + CE's real part with 2 decimals + " om>". Pure: any thread.
std::string ReferenceText(const CalibrationConstants& constants,
                          std::string_view decimalSeparator = ".");

// A key written to the settings file and its text, in write order.
struct WrittenKey {
    std::string key;
    std::string text;
};

// A calibration that was not made, because its block carried no test signal or because its
// constants could not be right; the text says why and names the input or the key.
class CalibrationRefused : public std::runtime_error {
public:
    enum class Reason { NoSignal, BadConstant };
    CalibrationRefused(Reason reason, const std::string& text)
        : std::runtime_error(text), reason_(reason) {}
    Reason reason() const { return reason_; }

private:
    Reason reason_;
};

// Calibration procedures on the last pass's phasors: Cal.0 (probes shorted), Cal.^
// (probes open) and Cal.R (standard resistor CE). Each replaces its constants in memory
// and then writes their keys in one replacement of the file. Throws ArithmeticError when a
// step fails, and CalibrationRefused when the block carried no test signal (Cal.0 and Cal.R
// need it on both inputs; Cal.^ on the left one, as open probes leave the right input next to
// silent), when CE is not a positive finite resistance (Cal.^, Cal.R), or when a new CK, CCK,
// CR, CCR, CZ or CCZ would be zero; in every case neither the constants nor the file change.
// Throws SettingsWriteError when the file cannot be written; then the new constants are in
// use but not saved. Window thread.
std::array<WrittenKey, 4> Button1Click(MeasurementState& state,
                                       const std::filesystem::path& file = kSettingsFile);
std::array<WrittenKey, 8> Button6Click(MeasurementState& state,
                                       const std::filesystem::path& file = kSettingsFile);
std::array<WrittenKey, 8> Button2Click(MeasurementState& state,
                                       const std::filesystem::path& file = kSettingsFile);

}  // namespace kalvex
