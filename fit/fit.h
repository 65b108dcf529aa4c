#pragma once
// Circuit models fitted to an impedance curve by complex nonlinear least squares.
//
// Each point's residual is the real and the imaginary part of Zmodel - Zmeasured, divided by
// the point's standard uncertainty of R and of X when every point has one, else by |Zmeasured|
// (so that every frequency weighs alike). Parameters that must stay positive are fitted as
// their logarithm. Start values come from the curve itself. Pure functions: any thread.

#include <complex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kalvex::fit {

struct CurvePoint {
    double frequency = 0.0;  // Hz
    std::complex<double> z;  // ohm, engineering sign (jwL)
    // Standard uncertainties of Re Z and Im Z; 0 when unknown.
    double uR = 0.0;
    double uX = 0.0;
};

enum class ModelKind { Speaker, Capacitor, Inductor, Resistor };
// The loudspeaker's voice coil: a plain inductance Le, or Le in series with L2 || R2.
enum class VoiceCoil { Plain, L2R2 };

struct FitOptions {
    ModelKind model = ModelKind::Speaker;
    VoiceCoil voiceCoil = VoiceCoil::Plain;
    // Parameters held at a value instead of fitted, by name (case-insensitive: "Re", "Le",
    // "fs", "Qms", "Qes", "L2", "R2", "C", "ESR", "ESL", "L", "R", "Cp").
    std::vector<std::pair<std::string, double>> fixed;
};

struct FitValue {
    std::string name;
    std::string unit;  // "ohm", "H", "F", "Hz" or "" for a ratio
    double value = 0.0;
    // Standard uncertainty; absent for a fixed parameter and where the curve does not
    // determine the value.
    std::optional<double> uncertainty;
    bool fixed = false;
};

struct FitResult {
    // "speaker", "capacitor", "inductor", "resistor with series L" or "resistor with parallel
    // C".
    std::string model;
    std::vector<FitValue> parameters;
    std::vector<FitValue> derived;  // Qts, Res, Lces, Cmes; self-resonance
    int points = 0;
    bool weightedByUncertainty = false;
    // sqrt(mean |Zmodel - Z|^2 / |Z|^2), in percent.
    double rmsResidualPercent = 0.0;
    // sqrt(chi^2 / degrees of freedom) of the weighted residuals: 1 when the model describes
    // the curve to the points' own uncertainty.
    double residualRatio = 0.0;
    // For the resistor: the other candidate's RMS residual, in percent.
    std::optional<double> alternativeRmsPercent;
    // Set when the model does not describe the curve, or the fit did not converge.
    std::optional<std::string> warning;
};

// A curve the model cannot be fitted to at all (too few points, a point at zero impedance,
// an unknown fixed parameter). The message names what to change.
class FitError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// With uncertainties: the weighted residual above this many times the points' own
// uncertainty. Without: the RMS residual above this many percent.
inline constexpr double kWarnResidualRatio = 3.0;
inline constexpr double kWarnRmsPercent = 2.0;

// Throws FitError.
FitResult Fit(const std::vector<CurvePoint>& points, const FitOptions& options);

// The model's impedance at `frequency` for parameters in the order of FitResult::parameters
// (for the resistor, `model` picks series L or parallel C). For tests and plots.
std::complex<double> ModelImpedance(ModelKind model, VoiceCoil voiceCoil, bool parallelC,
                                    const std::vector<double>& parameters, double frequency);

// The fitted model's impedance at `frequency`: `result` as Fit returned it for `options`.
std::complex<double> FittedImpedance(const FitOptions& options, const FitResult& result,
                                     double frequency);

}  // namespace kalvex::fit
