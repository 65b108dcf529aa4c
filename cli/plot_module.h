#pragma once
// The plot writer of --plot: a module that kalvex-cli loads only when a plot is asked for, so
// that Qt (Charts, Widgets, Gui and what they load) comes with it and every other run starts
// as fast as before.

#include <string>

#include "plot/plot_data.h"

namespace kalvex::cli {

// Beside kalvex-cli in the build tree; installed in kPlotModuleInstallDir (relative to the
// folder of kalvex-cli).
inline constexpr const char* kPlotModuleFile = "kalvex-cli-plot.so";
inline constexpr const char* kPlotModuleSymbol = "kalvex_cli_write_plot";

// The module's entry: writes `data` to `path` (SVG or PNG), starting Qt without a display on
// first use; `error` empty when written, else a message naming the path.
using PlotWriter = void (*)(const plot::PlotData& data, const std::string& path,
                            std::string& error);

}  // namespace kalvex::cli
