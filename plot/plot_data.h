#pragma once
// What the impedance plot shows, free of Qt: kalvex-cli fills it without loading Qt.

#include <complex>
#include <string>
#include <vector>

namespace kalvex::plot {

struct PlotPoint {
    double frequency = 0.0;  // Hz
    std::complex<double> z;  // ohm, R + jX
};

struct PlotData {
    std::vector<PlotPoint> measured;  // drawn as points (markers + thin line)
    std::vector<PlotPoint> model;  // fitted model, drawn as a smooth line over them; may be empty
    std::string title;             // e.g. the network or file name; may be empty
};

}  // namespace kalvex::plot
