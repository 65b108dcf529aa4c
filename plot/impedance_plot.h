#pragma once
// The impedance plot: |Z| (log axis, left) and phase theta (linear, right) against log
// frequency, the measured points with the fitted model drawn over them. The chart is made and
// filled on the GUI thread; writing a file needs a QApplication (the offscreen platform will
// do) and runs on its thread.
//
// Axes: frequency and |Z| span whole decades around the data (measured and model), with grid
// lines at every decade and lighter ones at 2..9; theta spans -90..90 degrees in steps of 30,
// widened by whole steps (to at most -180..180) only when a point falls outside.

#include <QChart>
#include <QSize>
#include <memory>
#include <string>

#include "plot/plot_data.h"

namespace kalvex::plot {

// A chart of |Z| (ohm, log axis, left) and phase theta (degrees, linear, right) against log
// frequency, grid lines per decade, axis titles with units. The caller owns the chart.
// Points at a frequency <= 0 or with a non-finite impedance are left out; a |Z| of 0 has no
// place on the log axis, so only its phase is drawn.
std::unique_ptr<QChart> MakeImpedanceChart(const PlotData& data);

// Replaces the chart's data (the window calls it as points arrive) and rescales the axes.
// `chart` must come from MakeImpedanceChart.
void SetImpedanceData(QChart& chart, const PlotData& data);

// Writes the plot to `path`: SVG when it ends in ".svg", PNG when ".png" (case-insensitive),
// `size` in pixels. Throws std::runtime_error naming the path and the reason (other extension,
// cannot write). Needs a QApplication (offscreen platform is fine).
void WriteImpedancePlot(const PlotData& data, const std::string& path,
                        QSize size = QSize(960, 600));

// Whether WriteImpedancePlot knows the extension of `path`: callers check before the work
// whose result they plot.
bool IsPlotPath(const std::string& path);

}  // namespace kalvex::plot
