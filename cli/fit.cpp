// fit: a circuit model fitted to a curve that `sweep` wrote, or to the points of a sweep just
// measured.

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "cli/commands.h"
#include "cli/recording.h"
#include "fit/curve_file.h"
#include "fit/loudspeaker.h"

namespace kalvex::cli {

namespace {

// A value with an optional SI prefix: "6.2", "0.5m", "10u", "1n".
double valueOf(const std::string& name, const std::string& text) {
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
        std::snprintf(text, sizeof text, "%12.6g +- %-10.3g %s%s", value / factor, *u / factor,
                      prefix, unit.c_str());
    } else {
        std::snprintf(text, sizeof text, "%12.6g    %-10s %s%s", value / factor, "", prefix,
                      unit.c_str());
    }
    return text;
}

// Re held by --re was given (measured with a multimeter); anything else held was fixed.
const char* sourceOf(const fit::FitValue& v, bool reGiven) {
    if (!v.fixed) return "fitted";
    return reGiven && v.name == "Re" ? "given" : "fixed";
}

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
    if (f.model != fit::ModelKind::Speaker && (o.re || !o.voiceCoil.empty())) {
        throw CliError("--re and --voice-coil are for --model speaker");
    }
    if (o.voiceCoil == "L2R2") {
        f.voiceCoil = fit::VoiceCoil::L2R2;
    } else if (!o.voiceCoil.empty()) {
        throw CliError("--voice-coil: \"" + o.voiceCoil + "\" is not L2R2");
    }
    if (o.re) f.fixed.emplace_back("Re", *o.re);
    for (const std::string& item : o.fixed) {
        const std::size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0) {
            throw CliError("--fix: \"" + item + "\" is not NAME=VALUE");
        }
        f.fixed.emplace_back(item.substr(0, eq), valueOf("--fix", item.substr(eq + 1)));
    }
    return f;
}

namespace {

std::string fitJson(const fit::FitResult& r, bool reGiven) {
    std::string s =
        "{\"model\":" + JsonString(r.model) + ",\"points\":" + std::to_string(r.points) +
        ",\"weighting\":" + JsonString(r.weightedByUncertainty ? "uncertainty" : "relative") +
        ",\"parameters\":[";
    for (std::size_t i = 0; i < r.parameters.size(); ++i) {
        const fit::FitValue& v = r.parameters[i];
        s += (i ? "," : "") + jsonValue(v, sourceOf(v, reGiven));
    }
    s += "],\"derived\":[";
    for (std::size_t i = 0; i < r.derived.size(); ++i) {
        s += (i ? "," : "") + jsonValue(r.derived[i], nullptr);
    }
    return s + "],\"rms_residual_percent\":" + NumberText(r.rmsResidualPercent) +
           ",\"residual_ratio\":" + NumberText(r.residualRatio) +
           ",\"warning\":" + (r.warning ? JsonString(*r.warning) : "null") + "}";
}

void printDerived(std::FILE* out, const fit::FitValue& v) {
    std::fprintf(out, "%-15s %s derived\n", v.name.c_str(),
                 withUnit(v.value, v.uncertainty, v.unit).c_str());
}

// --added-mass, --box-litres and --sd, checked against --second and --model; none without
// --second.
std::optional<fit::SecondSweep> secondOf(const FitCliOptions& o) {
    const bool loads = o.addedMassGrams || o.boxLitres || o.sdCm2;
    if (o.second.empty()) {
        if (loads) {
            throw CliError(
                "--added-mass, --box-litres and --sd are for a second sweep "
                "(--second FILE)");
        }
        return std::nullopt;
    }
    if (o.model != "speaker") throw CliError("--second is for --model speaker");
    if (o.addedMassGrams.has_value() == o.boxLitres.has_value()) {
        throw CliError("--second needs one of --added-mass GRAMS and --box-litres L");
    }
    fit::SecondSweep s;
    if (o.addedMassGrams) {
        s.load = fit::SecondSweep::Load::AddedMass;
        s.amount = *o.addedMassGrams * 1e-3;
    } else {
        s.load = fit::SecondSweep::Load::Box;
        s.amount = *o.boxLitres * 1e-3;
    }
    if (o.sdCm2) s.sd = *o.sdCm2 * 1e-4;
    return s;
}

// The loaded loudspeaker's fit: the voice coil held as for free air; fs, Qms and Qes are
// what the load changes, so a value held for them in free air is not held here.
fit::FitOptions loadedOptions(fit::FitOptions options) {
    std::erase_if(options.fixed, [](const std::pair<std::string, double>& f) {
        std::string name = f.first;
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return name == "fs" || name == "qms" || name == "qes";
    });
    return options;
}

std::vector<fit::CurvePoint> readCurve(const std::string& file) {
    try {
        return fit::ReadCurveFile(file);
    } catch (const fit::CurveFileError& e) {
        throw CliError(e.what());
    }
}

fit::FitResult fitCurve(const std::string& file, const std::vector<fit::CurvePoint>& curve,
                        const fit::FitOptions& options) {
    try {
        return fit::Fit(curve, options);
    } catch (const fit::FitError& e) {
        throw CliError(file + ": " + e.what());
    }
}

void printMechanical(const FitCliOptions& o, const fit::FitResult& freeAir,
                     const fit::FitResult& loaded, const fit::SecondSweep& second) {
    std::vector<fit::FitValue> values;
    try {
        values = fit::Mechanical(freeAir, loaded, second);
    } catch (const fit::FitError& e) {
        throw CliError(o.file + " and " + o.second + ": " + e.what());
    }
    const bool reGiven = o.re.has_value();
    const bool mass = second.load == fit::SecondSweep::Load::AddedMass;
    if (o.json) {
        std::string s = "{\"free_air\":" + fitJson(freeAir, reGiven) +
                        ",\"loaded\":" + fitJson(loaded, reGiven) + ",\"load\":{" +
                        (mass ? "\"added_mass_g\":" + NumberText(*o.addedMassGrams)
                              : "\"box_litres\":" + NumberText(*o.boxLitres)) +
                        "},\"sd_cm2\":" + (o.sdCm2 ? NumberText(*o.sdCm2) : "null") +
                        ",\"mechanical\":[";
        for (std::size_t i = 0; i < values.size(); ++i) {
            s += (i ? "," : "") + jsonValue(values[i], "derived");
        }
        std::printf("%s]}\n", s.c_str());
        return;
    }
    std::printf("# free air: %s\n", o.file.c_str());
    PrintFit(stdout, freeAir, false, reGiven);
    std::printf("\n# %s: %s\n",
                mass ? (NumberText(*o.addedMassGrams) + " g added to the cone").c_str()
                     : ("in a closed box of " + NumberText(*o.boxLitres) + " L").c_str(),
                o.second.c_str());
    PrintFit(stdout, loaded, false, reGiven);
    std::printf("\n# the mechanical side, from the two fits%s\n",
                o.sdCm2 ? (", Sd " + NumberText(*o.sdCm2) + " cm^2").c_str()
                        : (mass ? "; Vas needs --sd CM2" : "; Mms, Cms and Bl need --sd CM2"));
    for (const fit::FitValue& v : values) printDerived(stdout, v);
}

}  // namespace

void PrintFit(std::FILE* out, const fit::FitResult& r, bool json, bool reGiven) {
    if (json) {
        std::fprintf(out, "%s\n", fitJson(r, reGiven).c_str());
        return;
    }
    std::fprintf(out, "# %s, %d points, residuals %s\n", r.model.c_str(), r.points,
                 r.weightedByUncertainty ? "weighted by the points' uncertainties"
                                         : "relative to |Z| (no uncertainties in the curve)");
    for (const fit::FitValue& v : r.parameters) {
        std::fprintf(out, "%-15s %s %s\n", v.name.c_str(),
                     withUnit(v.value, v.uncertainty, v.unit).c_str(), sourceOf(v, reGiven));
    }
    for (const fit::FitValue& v : r.derived) printDerived(out, v);
    std::fprintf(out, "RMS residual    %.4g %%", r.rmsResidualPercent);
    if (r.weightedByUncertainty) {
        std::fprintf(out, " (%.3g times the points' uncertainty)", r.residualRatio);
    }
    if (r.alternativeRmsPercent) {
        std::fprintf(out, "; the other resistor model: %.4g %%", *r.alternativeRmsPercent);
    }
    std::fprintf(out, "\n");
    if (r.warning) std::fprintf(out, "warning: %s\n", r.warning->c_str());
}

int FitCurve(const FitCliOptions& o, const std::string& plot) {
    const fit::FitOptions options = MakeFitOptions(o);
    if (!plot.empty()) CheckPlotPath(plot);
    const std::optional<fit::SecondSweep> second = secondOf(o);
    const std::vector<fit::CurvePoint> curve = readCurve(o.file);
    const fit::FitResult freeAir = fitCurve(o.file, curve, options);
    if (!second) {
        PrintFit(stdout, freeAir, o.json, o.re.has_value());
    } else {
        const fit::FitResult loaded =
            fitCurve(o.second, readCurve(o.second), loadedOptions(options));
        printMechanical(o, freeAir, loaded, *second);
    }
    if (!plot.empty()) {
        WritePlot(plot, std::filesystem::path(o.file).filename().string(), curve, &options,
                  &freeAir);
    }
    return 0;
}

}  // namespace kalvex::cli
