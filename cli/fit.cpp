// fit: a circuit model fitted to a curve that `sweep` wrote, or to the points of a sweep just
// measured.

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "cli/commands.h"
#include "cli/recording.h"
#include "fit/curve_file.h"

namespace kalvex::cli {

namespace {

// A value with an optional SI prefix: "6.2", "0.5m", "10u", "1n".
double valueOf(const std::string& name, const std::string& text) {
    // strtod reads the longest leading number, and the remaining text must be exactly one of the
    // listed prefixes, where "" means no prefix. Example: "10u" gives 10 with suffix "u", so 1e-5;
    // "10 u" fails because " u" matches no entry. errno is cleared first so that ERANGE from this
    // call alone is detected.
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    const std::string suffix(end);
    static const struct {
        const char* prefix;
        double factor;
    } kPrefixes[] = {{"", 1.0},        {"p", 1e-12}, {"n", 1e-9}, {"u", 1e-6},
                     {"\u00b5", 1e-6}, {"m", 1e-3},  {"k", 1e3},  {"M", 1e6}};
    bool known = false;
    for (const auto& p : kPrefixes) {
        if (suffix == p.prefix) {
            v *= p.factor;
            known = true;
        }
    }
    // end at the start rejects text with no number, such as "u". isfinite rejects "inf" and "nan",
    // which strtod accepts, as well as products that overflow, such as "1e306M".
    if (end == text.c_str() || errno != 0 || !known || !std::isfinite(v)) {
        throw CliError(name + ": \"" + text +
                       "\" is not a value (a number, optionally with p n u m k M)");
    }
    return v;
}

// The value and its uncertainty with one SI prefix chosen by the value.
std::string withUnit(double value, const std::optional<double>& u, const std::string& unit) {
    static const struct {
        double factor;
        const char* prefix;
    } kScales[] = {{1e6, "M"},  {1e3, "k"},  {1.0, ""},   {1e-3, "m"},
                   {1e-6, "u"}, {1e-9, "n"}, {1e-12, "p"}};
    double factor = 1.0;
    const char* prefix = "";
    if (!unit.empty() && value != 0.0) {
        for (const auto& s : kScales) {
            factor = s.factor;
            prefix = s.prefix;
            if (std::abs(value) >= s.factor) break;
        }
    }
    char text[96];
    if (u) {
        // The uncertainty is divided by the same factor, so it shares the value's prefix.
        std::snprintf(text, sizeof text, "%12.6g +- %-10.3g %s%s", value / factor, *u / factor,
                      prefix, unit.c_str());
    } else {
        // Four spaces stand in for " +- ", and an empty 10-wide field stands in for the
        // uncertainty, which keeps the unit column aligned with rows that have an uncertainty.
        std::snprintf(text, sizeof text, "%12.6g    %-10s %s%s", value / factor, "", prefix,
                      unit.c_str());
    }
    return text;
}

// Re held by --re was given (measured with a multimeter); anything else held was fixed.
const char* sourceOf(const fit::FitValue& v, bool reGiven) {
    // Re is reported as "given" only when --re was used; any other held parameter is "fixed".
    if (!v.fixed) return "fitted";
    return reGiven && v.name == "Re" ? "given" : "fixed";
}

// A null source leaves out the "source" key, as for derived values.
std::string jsonValue(const fit::FitValue& v, const char* source) {
    std::string s = "{\"name\":" + JsonString(v.name) + ",\"value\":" + NumberText(v.value) +
                    ",\"uncertainty\":" + (v.uncertainty ? NumberText(*v.uncertainty) : "null") +
                    ",\"unit\":" + JsonString(v.unit);
    if (source) s += std::string(",\"source\":") + JsonString(source);
    return s + "}";
}

}  // namespace

fit::FitOptions MakeFitOptions(const FitCliOptions& o) {
    fit::FitOptions f;
    // Model names must match exactly and are case-sensitive.
    if (o.model == "speaker") {
        f.model = fit::ModelKind::Speaker;
    } else if (o.model == "capacitor") {
        f.model = fit::ModelKind::Capacitor;
    } else if (o.model == "inductor") {
        f.model = fit::ModelKind::Inductor;
    } else if (o.model == "resistor") {
        f.model = fit::ModelKind::Resistor;
    } else {
        throw CliError("--model: \"" + o.model +
                       "\" is not speaker, capacitor, inductor or resistor");
    }
    // --re or --voice-coil with a model other than speaker is rejected before the voice-coil name
    // is checked.
    if (f.model != fit::ModelKind::Speaker && (o.re || !o.voiceCoil.empty())) {
        throw CliError("--re and --voice-coil are for --model speaker");
    }
    if (o.voiceCoil == "L2R2") {
        f.voiceCoil = fit::VoiceCoil::L2R2;
    } else if (!o.voiceCoil.empty()) {
        throw CliError("--voice-coil: \"" + o.voiceCoil + "\" is not L2R2");
    }
    // The --re value is added as Re ahead of the --fix entries, and the list is passed on without
    // a check for repeated names.
    if (o.re) f.fixed.emplace_back("Re", *o.re);
    for (const std::string& item : o.fixed) {
        const std::size_t eq = item.find('=');
        // eq == 0 rejects an empty name such as "=5". An empty value such as "Re=" reaches valueOf
        // and fails there.
        if (eq == std::string::npos || eq == 0) {
            throw CliError("--fix: \"" + item + "\" is not NAME=VALUE");
        }
        f.fixed.emplace_back(item.substr(0, eq), valueOf("--fix", item.substr(eq + 1)));
    }
    return f;
}

void PrintFit(std::FILE* out, const fit::FitResult& r, bool json, bool reGiven) {
    // Without uncertainties in the curve, residuals are relative to |Z|; the same word names the
    // weighting in both the JSON and the text output.
    const char* weighting = r.weightedByUncertainty ? "uncertainty" : "relative";
    if (json) {
        std::string s = "{\"model\":" + JsonString(r.model) +
                        ",\"points\":" + std::to_string(r.points) +
                        ",\"weighting\":" + JsonString(weighting) + ",\"parameters\":[";
        for (std::size_t i = 0; i < r.parameters.size(); ++i) {
            const fit::FitValue& v = r.parameters[i];
            s += (i ? "," : "") + jsonValue(v, sourceOf(v, reGiven));
        }
        s += "],\"derived\":[";
        for (std::size_t i = 0; i < r.derived.size(); ++i) {
            s += (i ? "," : "") + jsonValue(r.derived[i], nullptr);
        }
        s += "],\"rms_residual_percent\":" + NumberText(r.rmsResidualPercent) +
             ",\"residual_ratio\":" + NumberText(r.residualRatio) +
             ",\"warning\":" + (r.warning ? JsonString(*r.warning) : "null") + "}";
        std::fprintf(out, "%s\n", s.c_str());
        return;
    }
    // The header line starts with '#', so the parameter lines below it stand apart.
    std::fprintf(out, "# %s, %d points, residuals %s\n", r.model.c_str(), r.points,
                 r.weightedByUncertainty ? "weighted by the points' uncertainties"
                                         : "relative to |Z| (no uncertainties in the curve)");
    for (const fit::FitValue& v : r.parameters) {
        std::fprintf(out, "%-15s %s %s\n", v.name.c_str(),
                     withUnit(v.value, v.uncertainty, v.unit).c_str(), sourceOf(v, reGiven));
    }
    for (const fit::FitValue& v : r.derived) {
        std::fprintf(out, "%-15s %s derived\n", v.name.c_str(),
                     withUnit(v.value, v.uncertainty, v.unit).c_str());
    }
    // %% prints a literal percent sign.
    std::fprintf(out, "RMS residual    %.4g %%", r.rmsResidualPercent);
    if (r.weightedByUncertainty) {
        // The ratio to the points' uncertainty has meaning only when the fit was weighted by them.
        std::fprintf(out, " (%.3g times the points' uncertainty)", r.residualRatio);
    }
    if (r.alternativeRmsPercent) {
        std::fprintf(out, "; the other resistor model: %.4g %%", *r.alternativeRmsPercent);
    }
    std::fprintf(out, "\n");
    if (r.warning) std::fprintf(out, "warning: %s\n", r.warning->c_str());
}

int FitCurve(const FitCliOptions& o, const std::string& plot) {
    // The options and the plot path are checked before the curve is read, so a bad option fails
    // without doing any work.
    const fit::FitOptions options = MakeFitOptions(o);
    if (!plot.empty()) CheckPlotPath(plot);
    try {
        const std::vector<fit::CurvePoint> curve = fit::ReadCurveFile(o.file);
        const fit::FitResult r = fit::Fit(curve, options);
        PrintFit(stdout, r, o.json, o.re.has_value());
        if (!plot.empty()) {
            // The plot is titled with the curve file's name, without its directories.
            WritePlot(plot, std::filesystem::path(o.file).filename().string(), curve, &options, &r);
        }
    } catch (const fit::CurveFileError& e) {
        throw CliError(e.what());
    } catch (const fit::FitError& e) {
        throw CliError(o.file + ": " + e.what());
    }
    return 0;
}

}  // namespace kalvex::cli
