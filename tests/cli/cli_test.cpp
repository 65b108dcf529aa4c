#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <vector>

#include "cli/recording.h"
#include "cli_runner.h"

namespace kalvex::test {
namespace {

const char* const kHeader =
    "block,mode,panel1,panel1_color,panel3,panel3_color,R1,X1,R2,X2,needle,level,overload,error";

void WriteRecording(const std::filesystem::path& file, int rate, int channels, int format,
                    int64_t frames) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* sf = sf_open(file.c_str(), SFM_WRITE, &info);
    ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
    std::vector<short> samples(static_cast<std::size_t>(frames * channels));
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<short>(i % 2000);
    sf_writef_short(sf, samples.data(), frames);
    sf_close(sf);
}

// The three calibrations on the virtual bench, once per test program.
class CalibratedBench : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new WorkFolder;
        for (const auto& [component, kind] :
             {std::pair{"short", "short"}, std::pair{"open", "open"}, std::pair{"ref", "ref"}}) {
            const CliRun sim = folder_->cli(std::string("simulate ") + component + " cal.wav");
            ASSERT_EQ(sim.status, 0) << sim.err;
            const CliRun cal = folder_->cli(std::string("calibrate ") + kind + " cal.wav");
            ASSERT_EQ(cal.status, 0) << cal.err;
            ASSERT_NE(cal.out.find(kind == std::string("short") ? "CK_real=" : "CZ_real="),
                      std::string::npos)
                << cal.out;
        }
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    static WorkFolder* folder_;
};
WorkFolder* CalibratedBench::folder_ = nullptr;

struct Reading {
    const char* name;
    const char* component;
    const char* mode;
    double value;        // what the upper read-out must show, base units
    const char* column;  // the impedance column that carries the resistive part
    double resistance;   // ... and its true value, ohm
    double tolerance;    // relative, for the resistive part
    double reactance;    // true X1 (11025 Hz, positive for a capacitor), ohm
};

void PrintTo(const Reading& r, std::ostream* os) { *os << r.component; }

constexpr double kOmegaHigh = 2 * M_PI * 11025;

class ReadsComponent : public CalibratedBench, public ::testing::WithParamInterface<Reading> {};

TEST_P(ReadsComponent, WithinATenthOfAPercentAfterCalibration) {
    const Reading& r = GetParam();
    ASSERT_EQ(folder_->cli(std::string("simulate ") + r.component + " dut.wav").status, 0);
    const CliRun run = folder_->cli(std::string("analyze dut.wav --csv --mode ") + r.mode);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Split(run.out, '\n').front(), kHeader);
    auto row = LastRow(run.out);
    EXPECT_EQ(row["error"], "");
    EXPECT_NEAR(ReadoutValue(row["panel1"]), r.value, r.value * 1e-3) << row["panel1"];
    EXPECT_NEAR(std::strtod(row[r.column].c_str(), nullptr), r.resistance,
                r.resistance * r.tolerance);
    EXPECT_NEAR(std::strtod(row["X1"].c_str(), nullptr), r.reactance,
                std::max(std::abs(r.reactance), r.resistance) * 1e-3);
    // The lower read-out shows the same resistance in modes L and C.
    if (std::string(r.mode) != "R") {
        EXPECT_NEAR(ReadoutValue(row["panel3"]), r.resistance, r.resistance * r.tolerance)
            << row["panel3"];
    }
}

INSTANTIATE_TEST_SUITE_P(VirtualBench, ReadsComponent,
                         ::testing::Values(Reading{"Resistor", "R=1k", "R", 1000, "R2", 1000, 1e-3,
                                                   0},
                                           Reading{"Capacitor", "C=4.7u,ESR=0.3", "C", 4.7e-6, "R1",
                                                   0.3, 1e-2, 1 / (kOmegaHigh * 4.7e-6)},
                                           Reading{"Inductor", "L=4.7m,R=1.2", "L", 4.7e-3, "R2",
                                                   1.2, 1e-2, -kOmegaHigh * 4.7e-3}),
                         [](const auto& info) { return std::string(info.param.name); });

// The live commands on the in-process virtual sound card, in real time: calibrated live,
// they read 1 kOhm back, and a recording of the same bench analyzes to the same value.
TEST(Live, CalibratesMeasuresAndRecordsOnTheVirtualBench) {
    WorkFolder folder;
    for (const char* args :
         {"short --virtual short", "open --virtual open", "ref --virtual R=100"}) {
        const CliRun cal = folder.cli(std::string("calibrate ") + args);
        ASSERT_EQ(cal.status, 0) << args << ": " << cal.err;
    }
    const CliRun measured = folder.cli("measure --virtual R=1k --blocks 2 --csv");
    ASSERT_EQ(measured.status, 0) << measured.err;
    ASSERT_EQ(Split(measured.out, '\n').size(), 3u) << measured.out;
    EXPECT_NEAR(ReadoutValue(LastRow(measured.out)["panel1"]), 1000, 1);

    // As fast as the blocks are taken: the same reading, and no note of a missed block.
    const CliRun fast = folder.cli("measure --virtual R=1k --speed 0 --blocks 40 --csv");
    ASSERT_EQ(fast.status, 0) << fast.err;
    EXPECT_EQ(fast.err, "");
    ASSERT_EQ(Split(fast.out, '\n').size(), 41u) << fast.out;
    EXPECT_NEAR(ReadoutValue(LastRow(fast.out)["panel1"]), 1000, 1);

    ASSERT_EQ(folder.cli("record rec.wav --virtual R=1k --blocks 2").status, 0);
    const CliRun analyzed = folder.cli("analyze rec.wav --csv");
    ASSERT_EQ(analyzed.status, 0) << analyzed.err;
    ASSERT_EQ(Split(analyzed.out, '\n').size(), 3u) << analyzed.out;
    EXPECT_NEAR(std::strtod(LastRow(analyzed.out)["R2"].c_str(), nullptr), 1000, 1);
}

// Ctrl-C ends a live command cleanly: the rows so far are whole, and a recording is a
// complete file that analyzes block for block, with no partial block.
TEST(Live, CtrlCStopsCleanly) {
    WorkFolder folder;
    const CliRun measured =
        folder.interrupted("measure --virtual R=1k --csv", "[ $(grep -c . .stdout) -ge 3 ]");
    EXPECT_EQ(measured.status, 0) << measured.err;
    ASSERT_FALSE(measured.out.empty());
    EXPECT_EQ(measured.out.back(), '\n');
    EXPECT_EQ(LastRow(measured.out)["error"], "");

    const std::string twoBlocks = std::to_string(44 + 2 * 20400 * 4);
    const CliRun recorded =
        folder.interrupted("record rec.wav --virtual R=1k",
                           "[ $(stat -c %s rec.wav 2>/dev/null || echo 0) -ge " + twoBlocks + " ]");
    EXPECT_EQ(recorded.status, 0) << recorded.err;
    const CliRun analyzed = folder.cli("analyze rec.wav --csv");
    EXPECT_EQ(analyzed.status, 0) << analyzed.err;
    EXPECT_EQ(analyzed.err, "");
    EXPECT_GE(Split(analyzed.out, '\n').size(), 3u) << analyzed.out;
}

// The signals that end serve, and nohup's: a hang-up ends it as Ctrl-C does, unless it was
// started with the hang-up ignored; then it serves on until Ctrl-C.
TEST(Live, ServeEndsOnHangUpUnlessStartedIgnoringIt) {
    struct Case {
        const char* name;
        const char* launcher;
        const char* stop;
        bool outlivesHangUp;
    };
    const Case cases[] = {
        {"hang-up", "env --default-signal=INT", "kill -HUP $pid", false},
        {"nohup", "env --default-signal=INT --ignore-signal=HUP",
         "kill -HUP $pid; sleep 1; kill -0 $pid && touch alive; kill -INT $pid", true},
    };
    for (const Case& c : cases) {
        WorkFolder folder;
        const CliRun served = folder.interrupted("serve --virtual R=1k --port 0",
                                                 "grep -q listening .stdout", c.stop, c.launcher);
        EXPECT_EQ(served.status, 0) << c.name << ": " << served.err;
        EXPECT_EQ(std::filesystem::exists(folder / "alive"), c.outlivesHangUp) << c.name;
    }
}

// A device name that matches nothing ends the command at once, naming it.
TEST(Live, DeviceThatMatchesNothingExitsNamingIt) {
    WorkFolder folder;
    for (const char* command : {"measure --blocks 1", "calibrate short", "record r.wav"}) {
        const CliRun run = folder.cli(std::string(command) + " --device no-such-device-here");
        EXPECT_EQ(run.status, 3) << command;
        EXPECT_EQ(run.err,
                  "kalvex-cli: no audio device matches \"no-such-device-here\" (kalvex-cli "
                  "devices lists them)\n")
            << command;
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "Kalvex.ini"));
    EXPECT_FALSE(std::filesystem::exists(folder / "r.wav"));
}

// A wrong command line is one line on standard error and status 2, like a wrong file.
TEST(Options, WrongOptionIsOneLineAndStatusTwo) {
    WorkFolder folder;
    for (const char* args :
         {"", "analyze", "analyze in.wav --mode Q", "measure --blocks -1",
          "simulate R=1k out.wav --blocks 0", "measure --csv --json",
          "analyze in.wav --function CSX", "analyze in.wav --tone 1000", "measure --average 0",
          "calibrate short --function RX", "check --blocks 0", "check --speed 0",
          "measure --virtual short --speed -1", "measure --speed 0",
          "measure --virtual R=1k --speed 0.5", "measure --virtual short --blocks 1 --speed nan",
          "check --virtual short --speed 1e-300", "record o.wav --virtual short --speed inf"}) {
        const CliRun run = folder.cli(args);
        EXPECT_EQ(run.status, 2) << args;
        EXPECT_EQ(run.out, "") << args;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << args << ": " << run.err;
    }
    // A speed that is no speed says so in a few words, not with the largest double in full.
    EXPECT_EQ(folder.cli("measure --virtual short --speed -1").err,
              "kalvex-cli: --speed: Value -1 is not 0 or a number from 1 up (see --help)\n");
}

// The first word names a command; a slip of the fingers gets the nearest one named.
TEST(Options, UnknownCommandNamesTheNearest) {
    WorkFolder folder;
    const struct {
        const char* args;
        const char* err;
    } cases[] = {
        {"analize x.wav", "unknown command \"analize\"; did you mean \"analyze\"? (see --help)"},
        {"calibrat short", "unknown command \"calibrat\"; did you mean \"calibrate\"?"},
        {"mesure --blocks 1", "unknown command \"mesure\"; did you mean \"measure\"?"},
        {"Devices", "unknown command \"Devices\"; did you mean \"devices\"?"},
        {"frobnicate", "unknown command \"frobnicate\"; the commands are analyze, calibrate, "},
    };
    for (const auto& c : cases) {
        const CliRun run = folder.cli(c.args);
        EXPECT_EQ(run.status, 2) << c.args;
        EXPECT_EQ(run.out, "") << c.args;
        EXPECT_EQ(run.err.rfind(std::string("kalvex-cli: ") + c.err, 0), 0u) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
}

// --version on both programs; the window's program names what is wrong with its arguments.
TEST(Options, VersionAndTheWindowsWrongArguments) {
    WorkFolder folder;
    const CliRun cli = folder.cli("--version");
    EXPECT_EQ(cli.status, 0);
    EXPECT_EQ(cli.out, "kalvex-cli " KALVEX_VERSION "\n");
    if (std::string(KALVEX_APP).empty()) GTEST_SKIP() << "built without the window";
    const struct {
        const char* args;
        int status;
        const char* out;
        const char* err;  // its first line
    } cases[] = {
        {"--version", 0, "kalvex " KALVEX_VERSION "\n", ""},
        {"--bogus", 2, "", "kalvex: unknown option --bogus\n"},
        {"--virtual", 2, "", "kalvex: --virtual needs a COMPONENT\n"},
        {"--virtual R=1k --virtual C=1u", 2, "", "kalvex: --virtual given twice\n"},
        {"--bench noise=-90", 2, "", "kalvex: --bench needs --virtual\n"},
        {"R=1k", 2, "", "kalvex: unexpected argument R=1k\n"},
        {"--sweep --sweep", 2, "", "kalvex: --sweep given twice\n"},
        {"--sweep --virtual", 2, "", "kalvex: --virtual needs a NETWORK\n"},
        {"--sweep --bench noise=-90", 2, "", "kalvex: --bench needs --virtual\n"},
        {"--sweep --virtual R=", 2, "", "kalvex: Network: "},
        {"--sweep --virtual R=1k --bench hp_l=99", 2, "", "kalvex: "},
    };
    for (const auto& c : cases) {
        // No display: the arguments are judged before the window is needed.
        const CliRun run = folder.shell(std::string("env -u DISPLAY -u WAYLAND_DISPLAY -u "
                                                    "QT_QPA_PLATFORM '" KALVEX_APP "' ") +
                                        c.args);
        EXPECT_EQ(run.status, c.status) << c.args;
        EXPECT_EQ(run.out, c.out) << c.args;
        EXPECT_EQ(run.err.substr(0, std::string(c.err).size()), c.err) << c.args;
        if (c.status == 2) {
            EXPECT_NE(run.err.find("usage: kalvex"), std::string::npos) << c.args;
        }
    }
}

// Component texts take the unit letters people type: each gives the very recording its plain
// form gives. Unit words of another part, and junk, are refused as before.
TEST(Options, ComponentTextsTakeUnitLetters) {
    WorkFolder folder;
    const struct {
        const char* typed;
        const char* plain;
    } same[] = {
        {"C=4.7uF", "C=4.7u"},
        {"L=4.7mH", "L=4.7m"},
        {"R=1Meg", "R=1M"},
        {"R=4k7", "R=4.7k"},
        {"ESR=0.3ohm", "R=0.3"},
        {"C=4u7F,ESR=0.3\xCE\xA9", "C=4.7u,R=0.3"},
        {"R=2.2kOhm,L=10uh", "R=2200,L=10u"},
    };
    for (const auto& c : same) {
        ASSERT_EQ(folder.cli(std::string("simulate '") + c.typed + "' typed.wav --blocks 1").status,
                  0)
            << c.typed;
        ASSERT_EQ(folder.cli(std::string("simulate '") + c.plain + "' plain.wav --blocks 1").status,
                  0)
            << c.plain;
        EXPECT_EQ(ReadText(folder / "typed.wav"), ReadText(folder / "plain.wav")) << c.typed;
    }
    for (const char* junk : {"R=1kF", "C=100f", "R=4k7k", "L=1ohm", "R=1 k", "C=4.7uFF"}) {
        const CliRun run = folder.cli(std::string("simulate '") + junk + "' junk.wav");
        EXPECT_EQ(run.status, 2) << junk;
        EXPECT_EQ(run.err.rfind(std::string("kalvex-cli: Component: bad number in \"") + junk, 0),
                  0u)
            << run.err;
        EXPECT_FALSE(std::filesystem::exists(folder / "junk.wav")) << junk;
    }
}

// "ref" puts the probes on the standard resistor of ./Kalvex.ini, as calibrate ref and the
// remote interface take it; a standard that is no resistance is named.
TEST(Options, RefIsTheStandardResistorOfTheSettings) {
    WorkFolder folder;
    for (const auto& [ini, plain] :
         {std::pair{"", "R=100"}, std::pair{"[Startup]\nCE_real=47\n", "R=47"}}) {
        WriteText(folder / "Kalvex.ini", ini);
        ASSERT_EQ(folder.cli("simulate ref typed.wav --blocks 1").status, 0) << ini;
        ASSERT_EQ(folder.cli(std::string("simulate ") + plain + " plain.wav --blocks 1").status, 0);
        EXPECT_EQ(ReadText(folder / "typed.wav"), ReadText(folder / "plain.wav")) << ini;
        const CliRun live = folder.cli("measure --virtual ref --speed 0 --blocks 1 --csv");
        EXPECT_EQ(live.status, 0) << live.err;
    }
    WriteText(folder / "Kalvex.ini", "[Startup]\nCE_real=-5\n");
    const CliRun run = folder.cli("simulate ref bad.wav");
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("CE_real"), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(folder / "bad.wav"));
}

TEST(Analyze, SameRecordingGivesIdenticalOutput) {
    WorkFolder folder;
    ASSERT_EQ(folder.cli("simulate C=100n sim.wav --blocks 3").status, 0);
    for (const char* format : {"--csv", "--json"}) {
        const CliRun first = folder.cli(std::string("analyze sim.wav ") + format);
        const CliRun second = folder.cli(std::string("analyze sim.wav ") + format);
        ASSERT_EQ(first.status, 0) << first.err;
        EXPECT_EQ(first.out, second.out);
        EXPECT_EQ(first.err, "");
    }
    const auto json = Split(folder.cli("analyze sim.wav --json --mode Ref").out, '\n');
    ASSERT_EQ(json.size(), 3u);
    EXPECT_EQ(json[2].rfind("{\"block\":2,\"mode\":\"Ref.\",\"panel1\":\"", 0), 0u) << json[2];
    EXPECT_NE(json[2].find("\"error\":null}"), std::string::npos) << json[2];
}

// A zero CK stops every pass at its first quotient: the row keeps block, mode and the error.
TEST(Analyze, StoppedPassLeavesOnlyItsError) {
    WorkFolder folder;
    ASSERT_EQ(folder.cli("simulate R=1k sim.wav --blocks 1").status, 0);
    WriteText(folder / "Kalvex.ini", "[Startup]\nCK_real=0\nCK_imag=0\n");
    const CliRun csv = folder.cli("analyze sim.wav --csv --mode L");
    EXPECT_EQ(csv.status, 0);
    EXPECT_EQ(Split(csv.out, '\n').back(), "0,L,,,,,,,,,,,,Floating point division by zero");
    const CliRun json = folder.cli("analyze sim.wav --json --mode L");
    EXPECT_EQ(
        json.out,
        "{\"block\":0,\"mode\":\"L\",\"panel1\":null,\"panel1_color\":null,\"panel3\":null,"
        "\"panel3_color\":null,\"R1\":null,\"X1\":null,\"R2\":null,\"X2\":null,\"needle\":null,"
        "\"level\":null,\"overload\":null,\"error\":\"Floating point division by zero\"}\n");
}

TEST(Analyze, PartialBlockIsIgnoredWithANote) {
    WorkFolder folder;
    WriteRecording(folder / "odd.wav", 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 20400 + 100);
    const CliRun run = folder.cli("analyze odd.wav --csv");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(Split(run.out, '\n').size(), 2u) << run.out;
    EXPECT_NE(run.err.find("100 frames"), std::string::npos) << run.err;
}

struct BadInput {
    const char* name;
    int rate;
    int channels;
    int format;  // 0: no file at all, -1: a text file
    int64_t frames;
    const char* ini = "[Startup]\r\nCE_real=47\r\n";
};

void PrintTo(const BadInput& b, std::ostream* os) { *os << b.name; }

class RejectsInput : public ::testing::TestWithParam<BadInput> {};

TEST_P(RejectsInput, WithOneLineAndStatusTwoLeavingSettingsAlone) {
    const BadInput& b = GetParam();
    WorkFolder folder;
    const std::string ini = b.ini;
    WriteText(folder / "Kalvex.ini", ini);
    if (b.format == -1) WriteText(folder / "in.wav", "not a recording\n");
    if (b.format > 0) WriteRecording(folder / "in.wav", b.rate, b.channels, b.format, b.frames);
    for (const char* command : {"analyze in.wav --csv", "calibrate short in.wav"}) {
        const CliRun run = folder.cli(command);
        EXPECT_EQ(run.status, 2) << command;
        EXPECT_EQ(run.out, "") << command;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(ReadText(folder / "Kalvex.ini"), ini) << command;
    }
}

constexpr int kWav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
INSTANTIATE_TEST_SUITE_P(
    Recordings, RejectsInput,
    ::testing::Values(BadInput{"Missing", 44100, 2, 0, 0}, BadInput{"NotAudio", 44100, 2, -1, 0},
                      BadInput{"Rate48k", 48000, 2, kWav16, 40800},
                      BadInput{"Mono", 44100, 1, kWav16, 40800},
                      BadInput{"EightBit", 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 40800},
                      BadInput{"Float", 44100, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 40800},
                      BadInput{"ShorterThanABlock", 44100, 2, kWav16, 20399},
                      // A good recording, but a constant beyond single precision.
                      BadInput{"SettingsOverflow", 44100, 2, kWav16, 20400,
                               "[Startup]\nCR_real=1e39\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A zero CZ stops Cal.^ at its first ratio and Cal.R at its first quotient.
TEST(Calibrate, ArithmeticErrorExitsOneAndWritesNothing) {
    WorkFolder folder;
    ASSERT_EQ(folder.cli("simulate open open.wav --blocks 1").status, 0);
    ASSERT_EQ(folder.cli("simulate R=100 ref.wav --blocks 1").status, 0);
    const std::string ini = "[Startup]\nCZ_real=0\nCZ_imag=0\n";
    WriteText(folder / "Kalvex.ini", ini);
    for (const char* kind : {"open", "ref"}) {
        const CliRun run = folder.cli(std::string("calibrate ") + kind + " " + kind + ".wav");
        EXPECT_EQ(run.status, 1) << kind;
        EXPECT_EQ(run.out, "") << kind;
        EXPECT_NE(run.err.find("Floating point division by zero"), std::string::npos) << run.err;
        EXPECT_EQ(ReadText(folder / "Kalvex.ini"), ini) << kind;
    }
}

// The keys are printed only once they are in the file. A settings file without write
// permission is not replaced, not even by the superuser, and keeps its mode.
TEST(Calibrate, SettingsThatCannotBeWrittenAreAnError) {
    WorkFolder folder;
    ASSERT_EQ(folder.cli("simulate short short.wav --blocks 1").status, 0);
    const std::string ini = "[Startup]\nCE_real=47\n";
    WriteText(folder / "Kalvex.ini", ini);
    std::filesystem::permissions(folder / "Kalvex.ini", std::filesystem::perms(0444));
    const CliRun run = folder.cli("calibrate short short.wav");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "kalvex-cli: could not save CK, CCK to ./Kalvex.ini (Permission denied)\n");
    EXPECT_EQ(ReadText(folder / "Kalvex.ini"), ini);
    EXPECT_EQ(std::filesystem::status(folder / "Kalvex.ini").permissions(),
              std::filesystem::perms(0444));
}

// A settings file whose last line, the section header, ends in a lone CR: the header counts,
// the keys go below it, and the next calibration replaces them in place.
TEST(Calibrate, SettingsEndingInALoneCarriageReturn) {
    WorkFolder folder;
    ASSERT_EQ(folder.cli("simulate short short.wav --blocks 1").status, 0);
    WriteText(folder / "Kalvex.ini", "[Startup\r");
    for (int run = 0; run < 2; ++run) {
        const CliRun cal = folder.cli("calibrate short short.wav");
        ASSERT_EQ(cal.status, 0) << cal.err;
        const std::string ini = ReadText(folder / "Kalvex.ini");
        EXPECT_EQ(ini.rfind("[Startup\r\nCK_real=", 0), 0u) << ini;
        EXPECT_EQ(std::count(ini.begin(), ini.end(), '\n'), 5) << ini;
        EXPECT_EQ(ini.find("[Startup]"), std::string::npos) << ini;
    }
}

// A settings file that exists but cannot be read stops every command that reads it, naming
// reading, before anything is measured or written; a FIFO or a device does not hang it.
TEST(Settings, FileThatCannotBeReadIsAReadError) {
    const struct {
        const char* name;
        const char* problem;
    } cases[] = {
        {"Folder", "Is a directory"},
        {"Fifo", "not a regular file"},
        {"LinkToDevZero", "not a regular file"},
        {"TooLarge", "larger than 1 MiB"},
        {"NoPermission", "Permission denied"},
    };
    WorkFolder folder;
    ASSERT_EQ(folder.cli("simulate short short.wav --blocks 1").status, 0);
    const auto ini = folder / "Kalvex.ini";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        // The superuser reads any file: the command then runs as the user nobody.
        std::string as = "timeout 60";
        if (name == "Folder") std::filesystem::create_directory(ini);
        if (name == "Fifo") {
            ASSERT_EQ(::mkfifo(ini.c_str(), 0644), 0);
        }
        if (name == "LinkToDevZero") std::filesystem::create_symlink("/dev/zero", ini);
        if (name == "TooLarge") WriteText(ini, "[Startup]\n" + std::string(1 << 20, ';'));
        if (name == "NoPermission") {
            WriteText(ini, "[Startup]\nCE_real=47\n");
            std::filesystem::permissions(ini, std::filesystem::perms::owner_write);
            if (::geteuid() == 0) {
                std::filesystem::permissions(folder.path(), std::filesystem::perms::all);
                as += " setpriv --reuid=65534 --regid=65534 --clear-groups";
            }
        }
        const auto type = std::filesystem::symlink_status(ini).type();
        for (const char* command :
             {"analyze short.wav", "calibrate short short.wav", "calibrate open --virtual open",
              "measure --virtual R=1k --blocks 1"}) {
            const CliRun run = folder.cli(command, as);
            EXPECT_EQ(run.status, 2) << command;
            EXPECT_EQ(run.out, "") << command;
            EXPECT_EQ(run.err,
                      std::string("kalvex-cli: ./Kalvex.ini: cannot read it (") + c.problem + ")\n")
                << command;
        }
        EXPECT_EQ(std::filesystem::symlink_status(ini).type(), type);
        std::filesystem::remove(ini);
    }
}

// Bench values whose recording would not be finite stop every command that runs the bench
// before anything is written.
TEST(Bench, ValuesWhoseRecordingIsNotFiniteAreOneLineAndStatusTwo) {
    WorkFolder folder;
    const struct {
        const char* args;
        const char* error;
    } cases[] = {
        {"simulate R=1k out.wav --bench gain_l=1e308", "Bench: gain_l is too large"},
        {"simulate short out.wav --bench gain_r=-1e305", "Bench: gain_r is too large"},
        {"record out.wav --virtual R=1k --bench noise=7000 --blocks 1",
         "Bench: noise is too large"},
        {"measure --virtual open --bench gain_l=1e305 --blocks 1", "Bench: gain_l is too large"},
    };
    for (const auto& c : cases) {
        const CliRun run = folder.cli(c.args);
        EXPECT_EQ(run.status, 2) << c.args;
        EXPECT_EQ(run.out, "") << c.args;
        EXPECT_EQ(run.err.rfind(std::string("kalvex-cli: ") + c.error, 0), 0u) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_FALSE(std::filesystem::exists(folder / "out.wav")) << c.args;
    }
}

// Below 4 GiB a recording is a plain PCM RIFF/WAVE file (format tag 1) whose header keeps room
// (a "JUNK" chunk) for the 64-bit sizes it takes on as RF64 past 4 GiB. Plain readers take it:
// Python's wave module, sox and libsndfile; and it reads back whole, block for block.
TEST(Recording, SmallRecordingIsPlainPcmWaveThatOtherReadersOpen) {
    WorkFolder folder;
    ASSERT_EQ(folder.cli("simulate R=1k sim.wav --blocks 3").status, 0);
    ASSERT_EQ(folder.cli("record rec.wav --virtual R=1k --blocks 1").status, 0);
    for (const auto& [name, blocks] : {std::pair{"sim.wav", 3}, std::pair{"rec.wav", 1}}) {
        const std::string frames = std::to_string(blocks * 20400);
        const std::string head = ReadHead(folder / name, 80);
        EXPECT_EQ(head.substr(0, 4), "RIFF") << name;
        EXPECT_EQ(head.substr(8, 8), "WAVEJUNK") << name;
        EXPECT_EQ(head.substr(48, 4), "fmt ") << name;
        EXPECT_EQ(head.substr(56, 2), std::string("\x01\x00", 2)) << name;
        EXPECT_EQ(head.substr(72, 4), "data") << name;
        EXPECT_EQ(std::filesystem::file_size(folder / name), 80 + blocks * 20400 * 4) << name;

        SF_INFO info{};
        SNDFILE* sf = sf_open((folder / name).c_str(), SFM_READ, &info);
        ASSERT_NE(sf, nullptr) << name;
        sf_close(sf);
        EXPECT_EQ(info.frames, blocks * 20400) << name;
        EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16) << name;

        const CliRun python = folder.shell(
            std::string("python3 -c 'import wave, sys; w = wave.open(sys.argv[1]); print("
                        "w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes(), "
                        "len(w.readframes(w.getnframes())))' ") +
            name);
        EXPECT_EQ(python.status, 0) << python.err;
        EXPECT_EQ(python.out,
                  "2 2 44100 " + frames + " " + std::to_string(blocks * 20400 * 4) + "\n");

        const CliRun sox = folder.shell(std::string("sox --i ") + name);
        EXPECT_EQ(sox.status, 0) << sox.err;
        for (const std::string& line : std::vector<std::string>{
                 "Channels       : 2", "Sample Rate    : 44100", "Precision      : 16-bit",
                 "Sample Encoding: 16-bit Signed Integer PCM", " = " + frames + " samples"}) {
            EXPECT_NE(sox.out.find(line), std::string::npos) << line << "\n" << sox.out;
        }

        const CliRun run = folder.cli(std::string("analyze ") + name + " --csv");
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(Split(run.out, '\n').size(), std::size_t(blocks) + 1) << name;
    }
}

// On a terminal, record's progress line ends with a newline however the recording ends: an
// error (here the file size limit) starts a line of its own.
TEST(Recording, ProgressLineEndsWithANewline) {
    WorkFolder folder;
    if (folder.shell("command -v script").status != 0) GTEST_SKIP() << "no script(1)";
    const auto onTerminal = [&](const std::string& prefix, const std::string& args) {
        CliRun run =
            folder.shell("script -qec \"" + prefix + "'" KALVEX_CLI "' " + args + "\" /dev/null");
        std::erase(run.out, '\r');
        return run;
    };
    const CliRun done = onTerminal("", "record a.wav --virtual R=1k --speed 0 --blocks 2");
    EXPECT_EQ(done.status, 0) << done.out;
    EXPECT_TRUE(done.out.ends_with("recorded 2 blocks (0.9 s)\n")) << done.out;
    // A file size limit of a few blocks (81600 bytes each; the shell script(1) starts counts
    // ulimit's units in KiB or in 512-byte blocks); the ignored signal makes the write fail with
    // EFBIG instead.
    const CliRun full = onTerminal("trap '' XFSZ; ulimit -f 200; ",
                                   "record b.wav --virtual R=1k --speed 0 --blocks 5");
    EXPECT_EQ(full.status, 2) << full.out;
    const std::string error = "kalvex-cli: b.wav: write failed (File too large)\n";
    const std::size_t at = full.out.find(error);
    ASSERT_NE(at, std::string::npos) << full.out;
    EXPECT_TRUE(full.out.ends_with(error)) << full.out;
    // The progress line before the error was closed: "... block(s) (x.x s)" then a newline.
    EXPECT_TRUE(full.out.substr(0, at).ends_with(" s)\n")) << full.out;
}

// The RF64 form of the header, which a recording takes on past 4 GiB, over a small recording's
// samples: libsndfile and kalvex-cli read every block of it, as they do the plain file.
TEST(Recording, Rf64HeaderReadsEveryBlock) {
    WorkFolder folder;
    ASSERT_EQ(folder.cli("simulate C=4.7uF plain.wav --blocks 3").status, 0);
    const std::string plain = ReadText(folder / "plain.wav");
    const int64_t frames = 3 * 20400;
    const cli::WaveHeaderBytes header = cli::WaveHeader(frames, true);
    WriteText(folder / "large.wav",
              std::string(header.begin(), header.end()) + plain.substr(cli::kWaveHeaderBytes));
    EXPECT_EQ(ReadHead(folder / "large.wav", 16), std::string("RF64\xff\xff\xff\xffWAVEds64"));

    SF_INFO info{};
    SNDFILE* sf = sf_open((folder / "large.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
    sf_close(sf);
    EXPECT_EQ(info.frames, frames);
    EXPECT_EQ(info.format, SF_FORMAT_RF64 | SF_FORMAT_PCM_16);

    const CliRun fromPlain = folder.cli("analyze plain.wav --csv");
    const CliRun fromLarge = folder.cli("analyze large.wav --csv");
    ASSERT_EQ(fromLarge.status, 0) << fromLarge.err;
    EXPECT_EQ(fromLarge.err, "");
    EXPECT_EQ(Split(fromLarge.out, '\n').size(), 4u);
    EXPECT_EQ(fromLarge.out, fromPlain.out);

    // The plain header holds sizes up to a RIFF size of 0xFFFFFFFE (0xFFFFFFFF means "see
    // ds64"): 72 header bytes and 1073741805 frames of 4 bytes; one frame more is RF64.
    EXPECT_FALSE(cli::NeedsRf64(0));
    EXPECT_FALSE(cli::NeedsRf64(1073741805));
    EXPECT_TRUE(cli::NeedsRf64(1073741806));
}

}  // namespace
}  // namespace kalvex::test
