// A calibration needs a test signal and constants that can be right: what a user meets
// through kalvex-cli when the inputs are silent or the standard resistor is not usable.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <string>
#include <vector>

#include "cli_runner.h"

namespace kalvex::test {
namespace {

constexpr const char* kBothSilent =
    "no test signal on the left and right inputs: check the wiring and the volumes";
// The virtual bench with the output muted, as fast as the blocks are taken.
constexpr const char* kMuted = " --bench gain_l=0,gain_r=0 --speed 0";

void WriteSilence(const std::filesystem::path& file, int64_t frames) {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* sf = sf_open(file.c_str(), SFM_WRITE, &info);
    ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
    const std::vector<short> samples(static_cast<std::size_t>(frames * 2), 0);
    sf_writef_short(sf, samples.data(), frames);
    sf_close(sf);
}

// Each refusal exits 1 with its reason, prints no key and leaves a good calibration alone.
TEST(NoSignal, CalibrationRefusesSilentInputsAndKeepsTheFile) {
    WorkFolder folder;
    WriteSilence(folder / "silent.wav", 20400);
    ASSERT_EQ(folder.cli("simulate open open.wav --blocks 1").status, 0);
    const std::string ini =
        "[Startup]\nCK_real=1.02\nCK_imag=0.01\nCCK_real=0.98\nCCK_imag=-0.02\nCE_real=100\n";
    WriteText(folder / "Kalvex.ini", ini);
    const struct {
        std::string args;
        const char* reason;
    } cases[] = {
        {"calibrate short silent.wav", kBothSilent},
        {"calibrate open silent.wav", kBothSilent},
        {"calibrate ref silent.wav", kBothSilent},
        // Open probes: the standard resistor is not there, the right input next to silent.
        {"calibrate ref open.wav", "no test signal on the right input: check the wiring"},
        {std::string("calibrate short --virtual short") + kMuted, kBothSilent},
        {"calibrate short --virtual short --bench gain_l=0 --speed 0",
         "no test signal on the left input: check the wiring and the volumes"},
    };
    for (const auto& c : cases) {
        const CliRun run = folder.cli(c.args);
        EXPECT_EQ(run.status, 1) << c.args << ": " << run.err;
        EXPECT_EQ(run.out, "") << c.args;
        EXPECT_NE(run.err.find(std::string("kalvex-cli: ") + c.reason), std::string::npos)
            << c.args << ": " << run.err;
        EXPECT_NE(run.err.find("./Kalvex.ini left as it was"), std::string::npos) << run.err;
        EXPECT_EQ(ReadText(folder / "Kalvex.ini"), ini) << c.args;
    }
    // Open probes leave the right input next to silent, and Cal.^ is still made.
    const CliRun open = folder.cli("calibrate open open.wav");
    EXPECT_EQ(open.status, 0) << open.err;
}

// Readings of silence keep their rows and say on standard error what they are; the card
// check names it first, before the level and any gaps.
TEST(NoSignal, ReadingsAndTheCardCheckSayItFirst) {
    WorkFolder folder;
    WriteSilence(folder / "silent.wav", 2 * 20400);
    const CliRun analyzed = folder.cli("analyze silent.wav --csv");
    EXPECT_EQ(analyzed.status, 0) << analyzed.err;
    EXPECT_EQ(Split(analyzed.out, '\n').size(), 3u) << analyzed.out;
    EXPECT_EQ(analyzed.err, std::string("kalvex-cli: note: block 0: ") + kBothSilent +
                                "\nkalvex-cli: note: block 1: " + kBothSilent + "\n");

    const CliRun measured =
        folder.cli(std::string("measure --virtual short --blocks 1 --function CSRS") + kMuted);
    EXPECT_EQ(measured.status, 0) << measured.err;
    EXPECT_NE(measured.err.find(std::string("note: block 0: ") + kBothSilent), std::string::npos)
        << measured.err;

    // A right input without signal is what a large impedance gives: no note.
    ASSERT_EQ(folder.cli("simulate open open.wav --blocks 1").status, 0);
    const CliRun open = folder.cli("analyze open.wav");
    EXPECT_EQ(open.status, 0);
    EXPECT_EQ(open.err, "");

    const CliRun checked = folder.cli("check --virtual short --blocks 1 --bench gain_l=0,gain_r=0");
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_NE(checked.out.find(std::string("First to fix: no signal (") + kBothSilent + ")."),
              std::string::npos)
        << checked.out;
}

// A standard resistor that is not a positive number stops the calibrations that use it,
// naming the key; a key that does not begin with a number is named in a note as well.
TEST(BadStandard, CalibrationStopsNamingTheKeyAndKeepsTheFile) {
    WorkFolder folder;
    ASSERT_EQ(folder.cli("simulate open open.wav --blocks 1").status, 0);
    ASSERT_EQ(folder.cli("simulate R=100 ref.wav --blocks 1").status, 0);
    const struct {
        const char* value;
        const char* shown;
        bool note;
    } cases[] = {{"0", "0", false},
                 {"-5", "-5", false},
                 {"100 ohm", nullptr, false},
                 {"abc", "0", true},
                 {"", "0", true}};
    for (const auto& c : cases) {
        const std::string ini = std::string("[Startup]\nCE_real=") + c.value + "\n";
        WriteText(folder / "Kalvex.ini", ini);
        for (const char* args : {"calibrate open open.wav", "calibrate ref ref.wav"}) {
            SCOPED_TRACE(std::string(args) + " with CE_real=" + c.value);
            const CliRun run = folder.cli(args);
            const std::string note =
                "kalvex-cli: note: ./Kalvex.ini: CE_real does not begin with a number, so it "
                "reads as 0\n";
            EXPECT_EQ(run.err.find(note) != std::string::npos, c.note) << run.err;
            if (c.shown == nullptr) {  // a number with a unit after it is a good value
                EXPECT_EQ(run.status, 0) << run.err;
                continue;
            }
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, "");
            EXPECT_NE(run.err.find(std::string("kalvex-cli: the standard resistor is not a "
                                               "positive finite resistance (CE_real = ") +
                                   c.shown + "): set CE_real in ./Kalvex.ini to its value in ohms"),
                      std::string::npos)
                << run.err;
            EXPECT_EQ(ReadText(folder / "Kalvex.ini"), ini);
        }
    }
}

}  // namespace
}  // namespace kalvex::test
