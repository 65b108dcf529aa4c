// --plot: the curve, and the model fitted to it, drawn into an SVG or PNG file by the plot
// module, loaded here on first use.

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "cli/commands.h"
#include "cli/plot_module.h"
#include "cli/recording.h"

namespace kalvex::cli {

namespace {

// Frequencies at which the fitted model is drawn, log-spaced over the measured range.
constexpr int kModelPoints = 200;

// The module beside kalvex-cli (the build tree), else where it is installed.
PlotWriter loadPlotWriter() {
    static PlotWriter writer = nullptr;
    if (writer) return writer;
    std::error_code ec;
    const std::filesystem::path here =
        std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    std::string reasons;
    for (const std::filesystem::path& dir : {here, here / KALVEX_PLOT_MODULE_DIR}) {
        const std::filesystem::path file = dir / kPlotModuleFile;
        if (!std::filesystem::exists(file, ec)) continue;
        void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            reasons += std::string("; ") + dlerror();
            continue;
        }
        writer = reinterpret_cast<PlotWriter>(dlsym(module, kPlotModuleSymbol));
        if (writer) return writer;
        reasons += "; " + file.string() + " has no plot writer";
    }
    throw CliError(std::string("--plot: the plot writer ") + kPlotModuleFile +
                   " cannot be loaded (kalvex-cli is not installed whole)" + reasons);
}

}  // namespace

void CheckPlotPath(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext != ".svg" && ext != ".png") {
        throw CliError("--plot: " + path + ": not a .svg or .png file name");
    }
}

void WritePlot(const std::string& path, const std::string& title,
               const std::vector<fit::CurvePoint>& curve, const fit::FitOptions* options,
               const fit::FitResult* result) {
    plot::PlotData data;
    data.title = title;
    double lo = HUGE_VAL, hi = 0.0;
    for (const fit::CurvePoint& p : curve) {
        data.measured.push_back({p.frequency, p.z});
        if (p.frequency > 0.0) {
            lo = std::min(lo, p.frequency);
            hi = std::max(hi, p.frequency);
        }
    }
    if (options && result && lo <= hi) {
        const int n = lo < hi ? kModelPoints : 1;
        for (int i = 0; i < n; ++i) {
            const double f = n == 1 ? lo : lo * std::pow(hi / lo, i / (n - 1.0));
            data.model.push_back({f, fit::FittedImpedance(*options, *result, f)});
        }
    }
    std::string error;
    loadPlotWriter()(data, path, error);
    if (!error.empty()) throw CliError("--plot: " + error);
}

}  // namespace kalvex::cli
