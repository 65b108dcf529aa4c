// kalvex-cli: the measurement path without a window, on recordings, the virtual bench or the
// sound card.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/recording.h"

namespace {

using kalvex::MeasurementMode;
using kalvex::cli::CalibrationKind;
using kalvex::cli::OutputFormat;

// Counts of blocks, plainly stated when out of range.
const CLI::Range kCount(0, std::numeric_limits<int>::max());
// For --blocks and --average, where zero blocks mean nothing. kCount allows 0, which live --blocks
// reads as "until Ctrl-C" and --settle as "drop none".
const CLI::Range kPositiveCount(1, std::numeric_limits<int>::max());

// The virtual bench's speed: 0 (as fast as the blocks are taken) or real time and faster. The
// bench cannot run slower than real time; NaN and infinity are no speed at all.
const CLI::Validator kSpeed(
    [](std::string& text) -> std::string {
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        // strtod must consume the whole text and at least one character. "" fails (end stays at
        // the start), and so does "2x" (end stops at 'x'). "inf" parses but is not finite. Of the
        // numbers left, "0" and "1.5" pass and "0.5" fails.
        const bool number = end != text.c_str() && *end == '\0' && std::isfinite(value);
        if (number && (value == 0 || value >= 1)) return {};
        return "Value " + text + " is not 0 or a number from 1 up";
    },
    "0 or >= 1");

const char* const kComponentHelp =
    "short, open, ref (the standard resistor, CE_real), or series parts R=, ESR=, L=, C=, e.g. "
    "R=1k, C=4.7uF,ESR=0.3ohm, L=4.7mH. Multipliers p n u m k M G; m is milli, M and Meg mega; "
    "4k7 is 4.7k. Unit words F, H, ohm or \xCE\xA9 may follow";

// One set of fields for every subcommand. Several subcommands write into the same field (`bench`,
// `csv`, `json`, `live`), and only the fields of the one subcommand that was parsed are read
// afterwards.
struct Options {
    std::string file;
    std::string out;
    std::string component;
    std::string bench;
    std::string kind;
    std::string modeText;
    bool csv = false;
    bool json = false;
    int simulateBlocks = 4;
    int liveBlocks = 0;
    kalvex::cli::LiveOptions live;
    // Kept as a plain string for the parser. run copies it into `live.virtualComponent` only when
    // it is non-empty, so `--virtual ""` counts as not given.
    std::string liveVirtual;
    std::string listen = "127.0.0.1";
    int port = 5025;
    int idleTimeout = 300;
    std::string functionText;
    std::string toneText;
    int average = 1;
};

void addMode(CLI::App* cmd, Options& o) {
    // "Ref." is accepted too; modeOf reads both spellings of Ref from their first letter and
    // length.
    cmd->add_option("--mode", o.modeText, "Measurement mode: R, L, C or Ref (default R)")
        ->check(CLI::IsMember({"R", "L", "C", "Ref", "Ref."}, CLI::ignore_case));
}

MeasurementMode modeOf(const std::string& text) {
    // Only texts that passed the --mode check reach here, and an empty text means the default R.
    // The first letter, in either case, decides. For 'R', a longer text means Ref: "r" gives R,
    // while "Ref" and "ref." give Ref.
    switch (text.empty() ? 'R' : std::toupper(static_cast<unsigned char>(text[0]))) {
        case 'L':
            return MeasurementMode::L;
        case 'C':
            return MeasurementMode::C;
        case 'R':
            return text.size() > 1 ? MeasurementMode::Ref : MeasurementMode::R;
    }
    // Reached only for a first letter outside L, C and R.
    return MeasurementMode::R;
}

void addFormat(CLI::App* cmd, Options& o) {
    auto* csv = cmd->add_flag("--csv", o.csv, "One CSV row per block, with a header");
    // Excluding --csv makes at most one of the two flags true; with neither, formatOf chooses
    // text.
    cmd->add_flag("--json", o.json, "One JSON object per block and line")->excludes(csv);
}

void addLive(CLI::App* cmd, Options& o) {
    // Fills `o.live` directly, except --virtual and --bench, which run copies over after parsing.
    // --virtual excludes --device, and --bench and --speed need --virtual, so the sound-card path
    // never sees bench settings.
    auto* d = cmd->add_option("--device", o.live.device,
                              "First device whose \"host API: device\" name contains this text");
    auto* v =
        cmd->add_option("--virtual", o.liveVirtual,
                        std::string("Run on the virtual bench with the probes on COMPONENT, not "
                                    "the sound card. COMPONENT: ") +
                            kComponentHelp)
            ->excludes(d);
    // Shares `o.bench` with the bench option of simulate; run copies it into `live.bench` for
    // every command.
    cmd->add_option("--bench", o.bench, "The virtual bench's circuit, e.g. rref=100,noise=-96")
        ->needs(v);
    cmd->add_option("--speed", o.live.speed,
                    "Virtual bench speed: 1 real time (default), N times faster, 0 as fast as "
                    "the blocks are taken")
        ->check(kSpeed)
        ->needs(v);
}

void addSettle(CLI::App* cmd, Options& o) {
    cmd->add_option("--settle", o.live.settle, "Captured blocks dropped first (default 1)")
        ->check(kCount);
}

void addLcr(CLI::App* cmd, Options& o) {
    std::vector<std::string> names;
    // The accepted names are exactly those LcrFunctionName gives for AllLcrFunctions, matched
    // without regard to case, so lcrOf can parse any text that gets through.
    for (auto f : kalvex::AllLcrFunctions()) names.emplace_back(kalvex::LcrFunctionName(f));
    cmd->add_option("--function", o.functionText,
                    "Adds the columns function,tone,a,b,a_uncertainty,b_uncertainty: this "
                    "bench-meter function of one tone's impedance (engineering signs: a capacitor "
                    "has negative X and theta). Default when only --tone or --average is given: "
                    "RX in modes R and Ref, LSRS in L, CSRS in C")
        ->check(CLI::IsMember(names, CLI::ignore_case));
    // Only these two exact strings pass. lcrOf maps "11025" to the high tone and anything else,
    // including no --tone at all, to the low one.
    cmd->add_option("--tone", o.toneText, "Tone of the function: 1102.5 (default) or 11025 Hz")
        ->check(CLI::IsMember({"1102.5", "11025"}));
    cmd->add_option("--average", o.average,
                    "Blocks per row for the function (default 1): the function of their mean "
                    "impedance, with its standard uncertainty; the other columns are the row's "
                    "last block's. Blocks whose pass stopped at an arithmetic error are left out "
                    "and counted")
        ->check(kPositiveCount);
}

// The model's options that fit and sweep --fit share; on sweep, `fitOption` is --fit, which
// they need.
void addFitModelOptions(CLI::App* cmd, kalvex::cli::FitCliOptions& fo,
                        CLI::Option* fitOption = nullptr) {
    // Collected in one array so the loop below can make each of them need --fit. --re is written
    // through a callback, so `fo.re` changes only when the option is given.
    CLI::Option* options[] = {
        cmd->add_option_function<double>(
               "--re", [&fo](const double& ohms) { fo.re = ohms; },
               "The loudspeaker's DC resistance in ohm, as a multimeter reads it, instead of "
               "fitting it")
            ->check(CLI::PositiveNumber),
        cmd->add_option("--voice-coil", fo.voiceCoil,
                        "L2R2: the loudspeaker's coil as Le in series with L2 || R2")
            ->check(CLI::IsMember({"L2R2"})),
        cmd->add_option("--fix", fo.fixed,
                        "Hold a parameter at a value, e.g. Re=6.2 or ESL=20n (repeatable)"),
    };
    // Without `fitOption` (the fit subcommand), the options stand on their own.
    if (fitOption) {
        for (CLI::Option* option : options) option->needs(fitOption);
    }
}

// Only when one of the function options was given: otherwise rows stay as they are.
std::optional<kalvex::cli::LcrOptions> lcrOf(const CLI::App* cmd, const Options& o,
                                             MeasurementMode mode) {
    // Giving any one of the three switches the function columns on, with defaults for the rest.
    // For example, `--tone 11025` alone in mode C gives the mode's default function, the high tone
    // and an average of 1.
    if (cmd->count("--function") + cmd->count("--tone") + cmd->count("--average") == 0) {
        return std::nullopt;
    }
    kalvex::cli::LcrOptions lcr;
    lcr.function = o.functionText.empty() ? kalvex::cli::DefaultLcrFunction(mode)
                                          : *kalvex::ParseLcrFunction(o.functionText);
    lcr.tone = o.toneText == "11025" ? kalvex::Tone::High : kalvex::Tone::Low;
    lcr.average = o.average;
    return lcr;
}

OutputFormat formatOf(const Options& o) {
    // The flags exclude each other, so the order of the tests decides nothing.
    return o.csv ? OutputFormat::Csv : o.json ? OutputFormat::Json : OutputFormat::Text;
}

// Edits (insertions, deletions, substitutions, swaps of neighbours) from `a` to `b`.
std::size_t editDistance(const std::string& a, const std::string& b) {
    // Optimal-string-alignment distance over an (|a|+1) x (|b|+1) table. The first row and column
    // count pure insertions or deletions, e.g. d[3][0] = 3. Each cell takes the cheapest of a
    // deletion, an insertion and a match or substitution. For example, "mesure" to "measure" is 1,
    // an insertion.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Swapped neighbours count as one edit, not two substitutions. "anaylze" to "analyze"
            // is 1 through d[i-2][j-2] + 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// The one line for a first word that is no command: the nearest command when it is a slip
// of the fingers away, else the list of them.
std::string unknownCommand(const std::string& word, const std::vector<std::string>& commands) {
    const std::string text = "unknown command \"" + word + "\"";
    // The command with the smallest distance, the first one on ties; distances are recomputed on
    // every comparison, which is fine for a handful of names. With an empty list the result is
    // end() and the full-list branch runs.
    const auto nearest = std::min_element(commands.begin(), commands.end(),
                                          [&](const std::string& a, const std::string& b) {
                                              return editDistance(word, a) < editDistance(word, b);
                                          });
    if (nearest != commands.end() &&
        editDistance(word, *nearest) <= std::max<std::size_t>(2, nearest->size() / 3)) {
        return text + "; did you mean \"" + *nearest + "\"? (see --help)";
    }
    std::string list;
    // Joins with ", " and puts no separator before the first name.
    for (const std::string& c : commands) list += (list.empty() ? "" : ", ") + c;
    return text + "; the commands are " + list + " (see --help)";
}

CalibrationKind kindOf(const std::string& kind) {
    // Anything but "short" or "open" is Ref; the KIND check lets only short, open and ref through.
    return kind == "short"  ? CalibrationKind::Short
           : kind == "open" ? CalibrationKind::Open
                            : CalibrationKind::Ref;
}

int run(int argc, char** argv) {
    CLI::App app{
        "Kalvex on the command line: measures R, L and C from recordings, the virtual "
        "bench or the sound card, with \"./Kalvex.ini\" as the instrument uses it."};
    // Exactly one subcommand: none or two is a parse error, reported below with status 2.
    app.require_subcommand(1);
    app.set_version_flag("--version", "kalvex-cli " KALVEX_VERSION);
    Options o;

    // analyze and measure share the same mode, format and function options through the add*
    // helpers, which write into one Options.
    auto* analyze = app.add_subcommand("analyze", "Measure each 20400-frame block of a recording");
    analyze->add_option("FILE", o.file, "44100 Hz stereo 16-bit PCM recording")->required();
    addMode(analyze, o);
    addFormat(analyze, o);
    addLcr(analyze, o);

    auto* calibrate = app.add_subcommand(
        "calibrate",
        "Cal.0 (short), Cal.^ (open) or Cal.R (ref) on a recording's last block, "
        "or live without FILE");
    calibrate->add_option("KIND", o.kind, "short, open or ref")
        ->required()
        ->check(CLI::IsMember({"short", "open", "ref"}));
    // Optional: its presence picks calibration on the file over live calibration in the dispatch
    // below.
    calibrate->add_option("FILE", o.file, "Recording to calibrate on");
    addLive(calibrate, o);
    addSettle(calibrate, o);

    auto* simulate = app.add_subcommand("simulate", "Write what the virtual bench records");
    simulate->add_option("COMPONENT", o.component, kComponentHelp)->required();
    simulate->add_option("OUT", o.out, "WAV file to write")->required();
    simulate->add_option("--blocks", o.simulateBlocks, "Blocks to write (default 4)")
        ->check(kPositiveCount);
    simulate->add_option("--bench", o.bench, "Virtual bench parameters");

    auto* measure = app.add_subcommand("measure", "Measure live until --blocks or Ctrl-C");
    addMode(measure, o);
    addFormat(measure, o);
    addLcr(measure, o);
    addLive(measure, o);
    addSettle(measure, o);

    auto* record = app.add_subcommand("record", "Record both inputs while playing the signal");
    record->add_option("OUT", o.out, "WAV file to write")->required();
    addLive(record, o);

    // measure and record both write `o.liveBlocks` (0, the default, runs until Ctrl-C); simulate
    // and check keep their own block counts.
    for (auto* cmd : {measure, record}) {
        cmd->add_option("--blocks", o.liveBlocks, "Blocks to take (default: until Ctrl-C)")
            ->check(kCount);
    }
    // Takes no options. It is the dispatch's last case, reached when no other subcommand was
    // parsed.
    app.add_subcommand("devices", "List host APIs and devices");

    // A local rather than an Options field, because check's default of 8 differs from the other
    // block counts.
    int checkBlocks = 8;
    auto* check = app.add_subcommand(
        "check", "With the probes shorted: levels, noise, balance and the precision of each range");
    addLive(check, o);
    check->add_option("--blocks", checkBlocks, "Blocks to check (default 8)")
        ->check(kPositiveCount);
    // check has no --csv, so its format is passed as the bare `o.json` flag, not through formatOf.
    check->add_flag("--json", o.json, "The whole report as one JSON object");
    addSettle(check, o);

    auto* serve =
        app.add_subcommand("serve", "Answer SCPI commands over TCP with the live instrument");
    serve->add_option("--port", o.port, "TCP port (default 5025; 0: any free one)")
        ->check(CLI::Range(0, 65535));
    serve->add_option("--listen", o.listen,
                      "Address to listen on (default 127.0.0.1); a name listens on all its "
                      "addresses (localhost: 127.0.0.1 and ::1)");
    serve
        ->add_option("--idle-timeout", o.idleTimeout,
                     "Seconds after which a connection that sends nothing is closed (default "
                     "300; 0: never)")
        ->check(CLI::Range(0, 86400));
    addLive(serve, o);

    // The fit subcommand's own settings; sweep fills the same kind of struct in `sw.fit` through
    // the same helper.
    kalvex::cli::FitCliOptions fo;
    auto* fitCmd = app.add_subcommand(
        "fit", "Fit a circuit model to a curve written by sweep (--zma, or its --csv output)");
    fitCmd->add_option("FILE", fo.file, "ZMA (frequency |Z| phase-degrees) or the sweep's CSV")
        ->required();
    fitCmd->add_option("--model", fo.model, "speaker, capacitor, inductor or resistor")
        ->required()
        ->check(CLI::IsMember({"speaker", "capacitor", "inductor", "resistor"}));
    addFitModelOptions(fitCmd, fo);
    fitCmd->add_flag("--json", fo.json, "One JSON object");
    fitCmd->add_option("--second", fo.second,
                       "The same loudspeaker swept again with --added-mass or in --box-litres: "
                       "its Mms, Cms, Vas and Bl from both curves (--fix of fs, Qms, Qes holds "
                       "for FILE only)");
    // Callbacks set the fields only when the options are given, leaving them unset otherwise.
    fitCmd
        ->add_option_function<double>(
            "--added-mass", [&fo](const double& g) { fo.addedMassGrams = g; },
            "Grams added to the cone for the --second sweep")
        ->check(CLI::PositiveNumber);
    fitCmd
        ->add_option_function<double>(
            "--box-litres", [&fo](const double& l) { fo.boxLitres = l; },
            "The closed box, in litres, the --second sweep was made in")
        ->check(CLI::PositiveNumber);
    fitCmd
        ->add_option_function<double>(
            "--sd", [&fo](const double& cm2) { fo.sdCm2 = cm2; },
            "The cone's effective piston area in cm^2, for Vas with --added-mass and for Mms, "
            "Cms and Bl with --box-litres")
        ->check(CLI::PositiveNumber);
    std::string fitPlot;
    fitCmd->add_option("--plot", fitPlot,
                       "Also draw the curve and the fitted model into FILE.svg or FILE.png");

    kalvex::cli::SweepOptions sw;
    std::string calibrateStep, freqsText;
    // Read only when --load was counted, so this 0.0 never reaches the sweep as a resistance.
    double loadOhms = 0.0;
    auto* sweepCmd = app.add_subcommand(
        "sweep",
        "Impedance against frequency on a sound card or the virtual bench, raw or corrected by "
        "./KalvexSweep.cal (open/short/load)");
    auto* swVirtual = sweepCmd->add_option(
        "--virtual", sw.virtualNetwork,
        "The network between the probes: parts R=, ESR=, L=, ESL=, C= joined in "
        "series by + (or ,) and in parallel by | (| binds tighter), brackets, "
        "short, open, and speaker(re=,le=,fs=,qms=,qes=) in free air, optionally with its "
        "mechanical side: sd= (cm^2) with mms= (g) or vas= (litres), added= (g on the cone, "
        "needs Mms), box= (litres, closed, needs Vas), e.g. "
        "\"C=4.7u+ESR=0.3+ESL=20n\", \"(R=1k|C=10n)+R=5\" or "
        "\"speaker(re=6.2,le=0.5m,fs=45,qms=4,qes=0.5,sd=130,mms=20,added=10)\"; ref alone is "
        "the standard resistor, CE_real of ./Kalvex.ini");
    // --replay and --virtual exclude each other, and --device excludes both; the sweep has one
    // source at a time.
    auto* swReplay = sweepCmd
                         ->add_option("--replay", sw.replay,
                                      "Measure a recording kept with --record, with the options "
                                      "it was made with, instead of the virtual bench")
                         ->excludes(swVirtual);
    // Copied into `sw.device` only when neither --virtual nor --replay is set, which leaves the
    // default device when it is empty.
    std::string sweepDevice;
    sweepCmd
        ->add_option("--device", sweepDevice,
                     "Sweep through the first sound card whose name contains this text (\"jack\": "
                     "the JACK server's; without --virtual and --replay: the default device). "
                     "Status 4 when its audio had gaps (xruns): the points may be wrong")
        ->excludes(swVirtual)
        ->excludes(swReplay);
    sweepCmd->add_option("--record", sw.record, "Also keep the sweep's recording in this WAV file")
        ->excludes(swReplay);
    sweepCmd->add_option("--bench", sw.bench,
                         "The virtual bench: the keys of the meter's bench plus hp_l, hp_r (AC "
                         "coupling, Hz) and aa_l, aa_r (anti-alias corner, fraction of the rate)");
    // A range is either --points or --per-octave; --freqs below excludes both and the range ends.
    auto* points = sweepCmd
                       ->add_option("--points", sw.plan.points,
                                    "Log-spaced points from --from to --to (default 50)")
                       ->check(CLI::Range(1, 10000));
    auto* perOctave = sweepCmd
                          ->add_option("--per-octave", sw.plan.perOctave,
                                       "Log-spaced points per octave from --from to --to")
                          ->check(CLI::Range(1, 1000))
                          ->excludes(points);
    auto* from = sweepCmd->add_option("--from", sw.plan.from, "Lowest frequency, Hz (default 20)");
    auto* to = sweepCmd->add_option("--to", sw.plan.to,
                                    "Highest frequency, Hz (default 20000, at 44100 Hz 19845)");
    sweepCmd
        ->add_option("--freqs", freqsText, "Comma-separated frequencies in Hz instead of a range")
        ->excludes(points)
        ->excludes(perOctave)
        ->excludes(from)
        ->excludes(to);
    sweepCmd
        ->add_option("--rate", sw.plan.rate,
                     "Sample rate: 44100, 48000 or 96000 (default: the sound card's own, 48000 on "
                     "the virtual bench)")
        ->check(CLI::IsMember({44100, 48000, 96000}));
    sweepCmd->add_option("--level", sw.plan.levelDbfs, "Tone level in dBFS (default -6)");
    sweepCmd->add_option("--settle", sw.plan.settlePeriods,
                         "Periods each point settles before detection, at least 3 ms "
                         "(default 1)");
    auto* swCsv = sweepCmd->add_flag("--csv", o.csv, "One CSV row per point, with a header");
    sweepCmd->add_flag("--json", o.json, "One JSON object per point and line")->excludes(swCsv);
    sweepCmd->add_option("--zma", sw.zma,
                         "Also write FILE: \"frequency |Z| phase-degrees\" per line");
    auto* swFit =
        sweepCmd
            ->add_option("--fit", sw.fit.model,
                         "Then fit this model to the points: speaker, capacitor, inductor or "
                         "resistor (in text after the table, a last JSON line, or with --csv on "
                         "standard error)")
            ->check(CLI::IsMember({"speaker", "capacitor", "inductor", "resistor"}));
    // Passing --fit makes --re, --voice-coil and --fix need it here, unlike on the fit subcommand.
    addFitModelOptions(sweepCmd, sw.fit, swFit);
    sweepCmd->add_option("--plot", sw.plot,
                         "Also draw |Z| and the phase against frequency into FILE.svg or "
                         "FILE.png, with --fit the fitted model over the points");
    auto* cal = sweepCmd
                    ->add_option("--calibrate", calibrateStep,
                                 "Measure this standard on the probes into ./KalvexSweep.cal: "
                                 "short, open or load (same plan for all three)")
                    ->check(CLI::IsMember({"short", "open", "load"}));
    // Only meaningful while measuring the load standard, hence needs --calibrate.
    sweepCmd
        ->add_option("--load", loadOhms,
                     "The load standard's resistance in ohm (default CE_real/CE_imag of "
                     "./Kalvex.ini)")
        ->check(CLI::PositiveNumber)
        ->needs(cal);

    // After every command is added, so that each is known here.
    if (argc > 1 && argv[1][0] != '-') {
        // A first word that starts with '-' (such as --help or --version) is left to the parser.
        // Otherwise it is checked against every subcommand name before parsing, so a typo gets the
        // suggestion line rather than the parser's message.
        std::vector<std::string> commands;
        for (const CLI::App* cmd : app.get_subcommands([](CLI::App*) { return true; }))
            commands.push_back(cmd->get_name());
        if (std::find(commands.begin(), commands.end(), argv[1]) == commands.end()) {
            std::fprintf(stderr, "kalvex-cli: %s\n", unknownCommand(argv[1], commands).c_str());
            // The same status as any other parse error.
            return 2;
        }
    }

    try {
        // Runs the checks set up above (ranges, members, excludes, needs) and fills the bound
        // fields.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help prints its text and succeeds; a wrong option is one line, like other errors.
        if (e.get_exit_code() == 0) return app.exit(e);
        // Any other parse error, such as a missing subcommand or conflicting options, is one line
        // with status 2.
        std::fprintf(stderr, "kalvex-cli: %s (see --help)\n", e.what());
        return 2;
    }

    try {
        // Left unset when --virtual was not given, so MakeLiveService picks the sound card. The
        // bench text is copied either way; the needs on --bench keep it empty without --virtual.
        if (!o.liveVirtual.empty()) o.live.virtualComponent = o.liveVirtual;
        o.live.bench = o.bench;
        // Exactly one subcommand was parsed, so at most one branch runs. Devices is the
        // fallthrough at the end.
        if (analyze->parsed()) {
            const MeasurementMode mode = modeOf(o.modeText);
            return kalvex::cli::Analyze(o.file, mode, formatOf(o), lcrOf(analyze, o, mode));
        }
        if (calibrate->parsed()) {
            if (!o.file.empty()) {
                // The live-only options would be silently ignored on a file, so they are refused
                // instead.
                if (calibrate->count("--device") + calibrate->count("--virtual") +
                        calibrate->count("--settle") >
                    0) {
                    throw kalvex::cli::CliError(
                        "--device, --virtual and --settle are for live "
                        "calibration, without FILE");
                }
                return kalvex::cli::CalibrateFile(kindOf(o.kind), o.file);
            }
            return kalvex::cli::CalibrateLive(o.live, kindOf(o.kind));
        }
        if (simulate->parsed()) {
            return kalvex::cli::Simulate(o.component, o.out, o.simulateBlocks, o.bench);
        }
        if (measure->parsed()) {
            const MeasurementMode mode = modeOf(o.modeText);
            return kalvex::cli::Measure(o.live, mode, o.liveBlocks, formatOf(o),
                                        lcrOf(measure, o, mode));
        }
        if (record->parsed()) return kalvex::cli::Record(o.live, o.out, o.liveBlocks);
        if (check->parsed()) return kalvex::cli::Check(o.live, checkBlocks, o.json);
        if (sweepCmd->parsed()) {
            // Only without --virtual or --replay; otherwise the device stays empty.
            if (sw.virtualNetwork.empty() && sw.replay.empty()) sw.device = sweepDevice;
            // Tells an explicit --rate apart from the default field value, which would otherwise
            // look the same.
            sw.rateGiven = sweepCmd->count("--rate") > 0;
            sw.format = formatOf(o);
            if (!calibrateStep.empty()) {
                // The --calibrate check admits only short, open and load, so anything that is not
                // short or open is Load.
                sw.calibrate = calibrateStep == "short"  ? kalvex::sweep::Standard::Short
                               : calibrateStep == "open" ? kalvex::sweep::Standard::Open
                                                         : kalvex::sweep::Standard::Load;
            }
            // Only an explicit --load overrides the sweep's own default.
            if (sweepCmd->count("--load") > 0) sw.load = loadOhms;
            if (!freqsText.empty()) {
                std::size_t start = 0;
                // Uses `<=` so that a trailing or doubled comma yields an empty item and an error.
                // After the last item, `comma` equals size and `start` becomes size + 1, which
                // ends the loop. For example, "100,1k" fails on "1k" because strtod stops at 'k';
                // " 200" parses, but "200 " fails.
                while (start <= freqsText.size()) {
                    std::size_t comma = freqsText.find(',', start);
                    if (comma == std::string::npos) comma = freqsText.size();
                    const std::string item = freqsText.substr(start, comma - start);
                    char* end = nullptr;
                    const double f = std::strtod(item.c_str(), &end);
                    if (item.empty() || *end != '\0' || !std::isfinite(f)) {
                        throw kalvex::cli::CliError("--freqs: \"" + item + "\" is not a frequency");
                    }
                    sw.plan.freqs.push_back(f);
                    start = comma + 1;
                }
            }
            // The plan holds either the range options or `freqs`, never both, because of the
            // excludes.
            return kalvex::cli::Sweep(sw);
        }
        if (fitCmd->parsed()) return kalvex::cli::FitCurve(fo, fitPlot);
        if (serve->parsed()) return kalvex::cli::Serve(o.live, o.listen, o.port, o.idleTimeout);
        return kalvex::cli::Devices();
    } catch (const kalvex::cli::CliError& e) {
        std::fprintf(stderr, "kalvex-cli: %s\n", e.what());
        // The status carried by the error, e.g. 3 for an unknown audio device.
        return e.status();
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Whatever else goes wrong is still one line and a failing status, never an abort.
    try {
        // run's own handlers cover parse errors and CliError; these catch everything else.
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kalvex-cli: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "kalvex-cli: unexpected failure\n");
    }
    // Reached only after a caught exception; 2 matches the status of a parse failure.
    return 2;
}
