// The default sound device, nothing selected, through the PulseAudio daemon that test.sh
// starts: ALSA's default device goes to its null sink "probe", whose monitor is the default
// source, so what kalvex plays comes back bit for bit. Turning the sink's right channel down
// to 50 % scales it by 0.5^3 = 0.125 (Pulse volumes are cubic), which the instrument sees as
// CR * (1 / 0.125 - 1) = 700 ohm in series with the probes. Muting the sink silences both.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli_runner.h"

namespace kalvex::test {
namespace {

bool PulseRunning() {
    return std::getenv("PULSE_SERVER") != nullptr && std::system("pactl info >/dev/null 2>&1") == 0;
}

bool SetRightChannel(const char* percent) {
    return std::system(("pactl set-sink-volume probe 100% " + std::string(percent)).c_str()) == 0;
}

bool MuteSink(bool mute) {
    return std::system(mute ? "pactl set-sink-mute probe 1" : "pactl set-sink-mute probe 0") == 0;
}

// The probe sink unmuted and at equal volumes again whatever the test did.
class DefaultDevice : public testing::Test {
protected:
    void SetUp() override {
        if (!PulseRunning()) GTEST_SKIP() << "no PulseAudio server (PULSE_SERVER)";
        ASSERT_TRUE(MuteSink(false));
        ASSERT_TRUE(SetRightChannel("100%"));
    }
    void TearDown() override {
        if (PulseRunning()) {
            MuteSink(false);
            SetRightChannel("100%");
        }
    }

    // Cal.0 on the default device at equal volumes: the recording equals what was played,
    // so both channels balance exactly. Then the right channel at 50 %.
    void calibrateThenHalveTheRightChannel() {
        // The path this proves: the default devices are ALSA's "default", not JACK's, even
        // with a JACK server running beside Pulse.
        const CliRun devices = folder.cli("devices");
        ASSERT_EQ(devices.status, 0) << devices.err;
        EXPECT_NE(devices.out.find("  ALSA: default (32 in, 32 out) [default input] [default "
                                   "output]\n"),
                  std::string::npos)
            << devices.out;
        const CliRun cal = folder.cli("calibrate short");
        ASSERT_EQ(cal.status, 0) << cal.err;
        EXPECT_NE(cal.out.find("CK_real=1\nCK_imag=0\nCCK_real=1\nCCK_imag=0\n"), std::string::npos)
            << cal.out;
        ASSERT_TRUE(SetRightChannel("50%"));
    }

    WorkFolder folder;
};

TEST_F(DefaultDevice, CalibratedCliReadsTheHalvedChannelAs700Ohm) {
    calibrateThenHalveTheRightChannel();
    const CliRun run = folder.cli("measure --csv --blocks 2");
    ASSERT_EQ(run.status, 0) << run.err;
    const auto row = LastRow(run.out);
    EXPECT_EQ(row.at("error"), "");
    EXPECT_NEAR(ReadoutValue(row.at("panel1")), 700.0, 0.7) << row.at("panel1");
    EXPECT_NEAR(std::stod(row.at("R2")), 700.0, 0.7);
    EXPECT_NEAR(std::stod(row.at("R1")), 700.0, 0.7);
}

// A muted output is no measurement: Cal.0 is refused and the calibration made before stays.
TEST_F(DefaultDevice, MutedOutputRefusesCalibrationAndKeepsTheFile) {
    const CliRun cal = folder.cli("calibrate short");
    ASSERT_EQ(cal.status, 0) << cal.err;
    const std::string calibrated = ReadText(folder / "Kalvex.ini");
    ASSERT_TRUE(MuteSink(true));
    const CliRun muted = folder.cli("calibrate short");
    EXPECT_EQ(muted.status, 1) << muted.err;
    EXPECT_EQ(muted.out, "");
    EXPECT_NE(muted.err.find("kalvex-cli: no test signal on the left and right inputs: check the "
                             "wiring and the volumes"),
              std::string::npos)
        << muted.err;
    EXPECT_EQ(ReadText(folder / "Kalvex.ini"), calibrated);
}

TEST_F(DefaultDevice, WindowShowsItsFirstReadingWithinASecond) {
    if (std::string(KALVEX_APP).empty()) GTEST_SKIP() << "built without the window";
    calibrateThenHalveTheRightChannel();
    // KALVEX_SCREENSHOT makes the window tell when it showed its first reading (the pass
    // after the pre-fill block) and what Panel1 read, then quit after its third pass.
    const double start =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string command = "cd '" + folder.path().string() +
                                "' && QT_QPA_PLATFORM=offscreen KALVEX_SCREENSHOT=shot.png "
                                "timeout 30 '" KALVEX_APP "' >.stdout 2>.stderr </dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << ReadText(folder / ".stderr");
    const std::string err = ReadText(folder / ".stderr");
    const std::size_t at = err.find("first reading at ");
    ASSERT_NE(at, std::string::npos) << err;
    double shown = 0;
    char value[32] = {};
    char unit[16] = {};
    ASSERT_EQ(std::sscanf(err.c_str() + at, "first reading at %lf s since the epoch: %31s %15[^,]",
                          &shown, value, unit),
              3)
        << err;
    EXPECT_NEAR(ReadoutValue(std::string(value) + " " + unit), 700.0, 0.7) << value << unit;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The bound is the release build's; a sanitizer build runs several times slower.
    EXPECT_LT(shown - start, 1.0) << "first reading " << shown - start << " s after start";
#endif
    std::printf("first reading %.3f s after start: %s %s\n", shown - start, value, unit);
}

}  // namespace
}  // namespace kalvex::test
