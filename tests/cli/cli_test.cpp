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
             {std::pair{"short", "short"}, std::pair{"open", "open"}, std::pair{"R=100", "ref"}}) {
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
    const std::string ini = "[Startup]\nCZ_real=0\nCZ_imag=0\n";
    WriteText(folder / "Kalvex.ini", ini);
    for (const char* kind : {"open", "ref"}) {
        const CliRun run = folder.cli(std::string("calibrate ") + kind + " open.wav");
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

// Below 4 GiB a recording is a plain RIFF/WAVE file whose header keeps room (a "JUNK" chunk)
// for the 64-bit sizes it takes on as RF64 past 4 GiB; it reads back whole, block for block.
TEST(Recording, SmallRecordingIsPlainWaveWithRoomForLargeSizes) {
    WorkFolder folder;
    ASSERT_EQ(folder.cli("simulate R=1k sim.wav --blocks 3").status, 0);
    ASSERT_EQ(folder.cli("record rec.wav --virtual R=1k --blocks 1").status, 0);
    for (const auto& [name, blocks] : {std::pair{"sim.wav", 3}, std::pair{"rec.wav", 1}}) {
        const std::string head = ReadHead(folder / name, 16);
        EXPECT_EQ(head.substr(0, 4), "RIFF") << name;
        EXPECT_EQ(head.substr(8, 8), "WAVEJUNK") << name;
        SF_INFO info{};
        SNDFILE* sf = sf_open((folder / name).c_str(), SFM_READ, &info);
        ASSERT_NE(sf, nullptr) << name;
        sf_close(sf);
        EXPECT_EQ(info.frames, blocks * 20400) << name;
        EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16) << name;
        const CliRun run = folder.cli(std::string("analyze ") + name + " --csv");
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(Split(run.out, '\n').size(), std::size_t(blocks) + 1) << name;
    }
}

}  // namespace
}  // namespace kalvex::test
