#pragma once
// The loudspeaker's mechanical side: moving mass Mms, suspension compliance Cms, equivalent
// air volume Vas and force factor Bl, from its free-air resonance and a second one with a
// known mass added to the cone or in a known closed box. SI units throughout (kg, m/N, m^2,
// m^3, T m). Pure functions: any thread.
//
// The relations, with ws = 2 pi fs:
//   Cms = 1 / (ws^2 Mms)        Vas = rho c^2 Sd^2 Cms        Bl^2 = ws Mms Re / Qes
//   Qms = ws Mms / Rms          Qes = ws Mms Re / Bl^2
// Added mass m (Cms, Rms, Bl, Re unchanged):   Mms = m / ((fs / fs')^2 - 1).
// Closed box Vb (its air is a spring Cab = Vb / (rho c^2 Sd^2) in parallel with Cms, so the
// loaded compliance is Cms Vb / (Vb + Vas); Rms, Bl, Re unchanged):
//   Vas = Vb (fc Qec / (fs Qes) - 1),
// since Qec / Qes = (wc Mmc) / (ws Mms) and (wc / ws)^2 = (Mms Cms) / (Mmc Cmc), so
// fc Qec / (fs Qes) = Cms / Cmc = 1 + Vas / Vb. This holds even when mounting in the box
// changes the moving mass (Mmc != Mms, the air load), which (fc / fs)^2 - 1 does not.

#include <optional>
#include <vector>

#include "fit/fit.h"

namespace kalvex::fit {

// Air at about 22 °C and sea-level pressure.
inline constexpr double kAirDensity = 1.18;   // kg/m^3
inline constexpr double kSoundSpeed = 345.0;  // m/s

// Cms (m/N) from the resonance fs (Hz) and the moving mass (kg), and the mass from Cms.
double ComplianceOf(double fs, double mass);
double MassOf(double fs, double cms);
// Vas (m^3) of compliance `cms` (m/N) over piston area `sd` (m^2), and back.
double VolumeOf(double cms, double sd);
double ComplianceOfVolume(double vas, double sd);

// The free-air parameters fs, Qms, Qes as the curve shows them with `addedMass` (kg, 0: none)
// on a cone of moving mass `mms` (kg) and in a closed box of `box` (m^3, 0: none) for a
// loudspeaker of `vas` (m^3); `mms` is needed with a mass and `vas` with a box.
struct Resonance {
    double fs = 0.0;
    double qms = 0.0;
    double qes = 0.0;
};
Resonance LoadedResonance(const Resonance& freeAir, double mms, double vas, double addedMass,
                          double box);

// The second sweep: what was changed and how much, and the piston area when known.
struct SecondSweep {
    enum class Load { AddedMass, Box };
    Load load = Load::AddedMass;
    double amount = 0.0;       // kg of added mass, or m^3 of box
    std::optional<double> sd;  // m^2
};

// Mms (g), Cms (m/N), Vas (L) and Bl (T m) from the loudspeaker fitted in free air and
// loaded, each with its standard uncertainty propagated from both fits' covariances (absent
// when a fit does not determine its parameters). Without Sd only what the load alone gives:
// Mms, Cms and Bl for an added mass, Vas for a box. Throws FitError when the loaded resonance
// moved the wrong way or the fits are not of the loudspeaker.
std::vector<FitValue> Mechanical(const FitResult& freeAir, const FitResult& loaded,
                                 const SecondSweep& second);

}  // namespace kalvex::fit
