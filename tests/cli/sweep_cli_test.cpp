// kalvex-cli sweep through the binary: outputs, calibration steps and refusals.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "cli_runner.h"

namespace kalvex::test {
namespace {

// Few points keep each sweep to about a second of audio.
const std::string kPlan = "--points 5 ";

// A fresh WorkFolder has had no calibration step run, so the text, ZMA, CSV and JSON outputs must
// each mark the sweep as raw.
TEST(SweepCli, EveryOutputSaysRawWithoutCalibration) {
    WorkFolder folder;
    const CliRun text = folder.cli("sweep --virtual R=1k " + kPlan + "--zma z.zma");
    ASSERT_EQ(text.status, 0) << text.err;
    // rfind with position 0 returns 0 only when the text starts with the header, not merely
    // contains it.
    EXPECT_EQ(text.out.rfind("# raw (uncalibrated)\n", 0), 0u) << text.out;
    EXPECT_EQ(ReadText(folder / "z.zma").rfind("* Kalvex impedance sweep, raw (uncalibrated)\n", 0),
              0u);
    const CliRun csv = folder.cli("sweep --virtual R=1k " + kPlan + "--csv");
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(LastRow(csv.out).at("correction"), "raw");
    const CliRun json = folder.cli("sweep --virtual R=1k " + kPlan + "--json");
    ASSERT_EQ(json.status, 0) << json.err;
    const auto lines = Split(json.out, '\n');
    // With --points 5 the JSON output must have at least five lines, and each of the first five
    // must carry the raw tag.
    ASSERT_GE(lines.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_NE(lines[i].find("\"correction\":\"raw\""), std::string::npos) << lines[i];
    }
}

// The order matters: the short step sets the baseline file, every refusal is compared to it, and
// only then do open and load complete the three steps.
TEST(SweepCli, ThreeStepsCorrectTheSweepAndBadCalibrationsAreRefused) {
    WorkFolder folder;
    // The first step writes KalvexSweep.cal. Its text is kept so each refused run below can be
    // checked to have left it byte for byte.
    const CliRun partial = folder.cli("sweep --virtual short --calibrate short " + kPlan);
    ASSERT_EQ(partial.status, 0) << partial.err;
    const std::string afterShort = ReadText(folder / "KalvexSweep.cal");
    // A step of another plan, a failing step and a corrupt file leave the file as it was.
    const struct {
        std::string args;
        int status;
        const char* says;
    } kRefused[] = {
        {"sweep --virtual open --calibrate open --points 6", 2, "another plan"},
        {"sweep --virtual open --calibrate open --rate 44100 " + kPlan, 2, "another plan"},
        {"sweep --virtual short --calibrate short --bench gain_r=0,noise=-400 " + kPlan, 1,
         "unchanged"},
        {"sweep --virtual open --calibrate open --bench gain_l=0 " + kPlan, 3, "not found"},
    };
    // Each refusal is checked three ways: its exit status (2, 1 or 3 as listed), a fragment of its
    // error text, and the calibration file unchanged.
    for (const auto& c : kRefused) {
        const CliRun run = folder.cli(c.args);
        EXPECT_EQ(run.status, c.status) << c.args << "\n" << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << c.args << "\n" << run.err;
        EXPECT_EQ(ReadText(folder / "KalvexSweep.cal"), afterShort) << c.args;
    }
    // With only the short step done, a sweep still runs but stays raw and names the steps still
    // missing.
    const CliRun incomplete = folder.cli("sweep --virtual R=1k " + kPlan);
    EXPECT_NE(incomplete.out.find("raw (uncalibrated: open, load not yet measured)"),
              std::string::npos);

    ASSERT_EQ(folder.cli("sweep --virtual open --calibrate open " + kPlan).status, 0);
    // The load step is given the known value, 100 ohm, of the virtual resistor it measures.
    const CliRun load = folder.cli("sweep --virtual R=100 --calibrate load --load 100 " + kPlan);
    ASSERT_EQ(load.status, 0) << load.err;
    EXPECT_NE(load.err.find("calibration complete"), std::string::npos) << load.err;

    // Corrected at the calibrated points and between them.
    for (const std::string& plan : {kPlan, std::string("--points 9 ")}) {
        // Both the calibrated 5-point plan and a 9-point plan must read the 1 kohm resistor within
        // 1 ohm.
        const CliRun run = folder.cli("sweep --virtual R=1k --csv --zma z.zma " + plan);
        ASSERT_EQ(run.status, 0) << run.err;
        const auto row = LastRow(run.out);
        EXPECT_EQ(row.at("correction"), "open/short/load");
        EXPECT_NEAR(std::stod(row.at("z_ohm")), 1000.0, 1.0) << plan;
        const auto zma = Split(ReadText(folder / "z.zma"), '\n');
        ASSERT_GE(zma.size(), 2u);
        double f = 0, z = 0, theta = 0;
        ASSERT_EQ(std::sscanf(zma[1].c_str(), "%lf %lf %lf", &f, &z, &theta), 3) << zma[1];
        EXPECT_EQ(f, 20.0);
        EXPECT_NEAR(z, 1000.0, 1.0);
        EXPECT_NEAR(theta, 0.0, 0.1);
    }
    // "ref" on the probes is the standard resistor of Kalvex.ini.
    WriteText(folder / "Kalvex.ini", "[Startup]\nCE_real=47\n");
    // With CE_real=47 in Kalvex.ini, the virtual "ref" element must read 47 ohm within 0.05.
    const CliRun ref = folder.cli("sweep --virtual ref --csv " + kPlan);
    ASSERT_EQ(ref.status, 0) << ref.err;
    EXPECT_NEAR(std::stod(LastRow(ref.out).at("z_ohm")), 47.0, 0.05);
    // A start of 15 Hz lies outside the calibrated frequencies, so the corrected sweep is refused
    // with status 2 rather than extrapolated.
    const CliRun outside = folder.cli("sweep --virtual R=1k --from 15 " + kPlan);
    EXPECT_EQ(outside.status, 2);
    EXPECT_NE(outside.err.find("outside the calibrated frequencies"), std::string::npos);

    // A file whose third line has a non-numeric level is refused when a step would update it, and
    // it is not overwritten.
    WriteText(folder / "KalvexSweep.cal", "kalvex-sweep-calibration 1\nrate 48000\nlevel x\n");
    const CliRun corrupt = folder.cli("sweep --virtual short --calibrate short " + kPlan);
    EXPECT_EQ(corrupt.status, 2);
    EXPECT_NE(corrupt.err.find("line 3: bad level"), std::string::npos) << corrupt.err;
    EXPECT_EQ(ReadText(folder / "KalvexSweep.cal"),
              "kalvex-sweep-calibration 1\nrate 48000\nlevel x\n");
}

// A sweep recorded to s.wav and replayed with the same plan and rate must print identical CSV.
TEST(SweepCli, ReplayGivesTheRecordedSweepBitForBit) {
    WorkFolder folder;
    const CliRun live =
        folder.cli("sweep --virtual L=4.7m+R=1.2 --csv --rate 96000 --record s.wav " + kPlan);
    ASSERT_EQ(live.status, 0) << live.err;
    const CliRun replay = folder.cli("sweep --replay s.wav --csv --rate 96000 " + kPlan);
    ASSERT_EQ(replay.status, 0) << replay.err;
    EXPECT_EQ(replay.out, live.out);
    // Another plan does not fit the recording.
    const CliRun other = folder.cli("sweep --replay s.wav --csv --rate 48000 " + kPlan);
    // A replay at another rate is refused, and the message names the recording's 96000 Hz.
    EXPECT_EQ(other.status, 2);
    EXPECT_NE(other.err.find("96000 Hz"), std::string::npos) << other.err;
    // Nine points need more audio than the 5-point recording holds, so this replay is refused.
    const CliRun longer = folder.cli("sweep --replay s.wav --csv --rate 96000 --points 9");
    EXPECT_EQ(longer.status, 2);
    EXPECT_NE(longer.err.find("fewer than this plan's"), std::string::npos) << longer.err;
}

// Each bad plan, network or bench option must exit with status 2. Its stderr, split on newlines,
// must give exactly one piece.
TEST(SweepCli, BadPlansAndNetworksAreOneLineAndStatus2) {
    WorkFolder folder;
    for (const char* args : {"--virtual R=1k --from 5", "--virtual R=1k --freqs 100,30000",
                             "--virtual R=1k --rate 22050", "--virtual R=1k --freqs 100,x",
                             "--virtual X=1", "--virtual R=1k --bench hp_l=30"}) {
        const CliRun run = folder.cli(std::string("sweep ") + args);
        EXPECT_EQ(run.status, 2) << args;
        EXPECT_EQ(Split(run.err, '\n').size(), 1u) << args << ": " << run.err;
    }
}

// The progress bar goes to a terminal only, and its line ends before the closing note.
TEST(SweepCli, ProgressBarOnATerminalOnly) {
    WorkFolder folder;
    // script(1) runs the CLI on a pseudo-terminal. Without it the test is skipped, not failed.
    if (folder.shell("command -v script").status != 0) GTEST_SKIP() << "no script(1)";
    const std::string sweep = "sweep --virtual R=1k --points 3 >/dev/null";
    // stdout goes to /dev/null inside script, so tty.out holds only what reached the terminal from
    // stderr.
    CliRun tty = folder.shell("script -qec \"'" KALVEX_CLI "' " + sweep + "\" /dev/null");
    EXPECT_EQ(tty.status, 0) << tty.out;
    // The bar's final "100 %" must be followed by a line end before the note. On the
    // pseudo-terminal a newline arrives as \r\n.
    EXPECT_NE(tty.out.find("100 %\r\nkalvex-cli: note: 3 of 3 points"), std::string::npos)
        << tty.out;
    // Here stderr is a pipe, not a terminal, so no '%' may appear at all.
    const CliRun piped = folder.cli("sweep --virtual R=1k --points 3");
    EXPECT_EQ(piped.err.find('%'), std::string::npos) << piped.err;
}

}  // namespace
}  // namespace kalvex::test
