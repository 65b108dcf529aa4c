// The default sound device, nothing selected, through the PulseAudio daemon that test.sh
// starts: ALSA's default device goes to its null sink "probe", whose monitor is the default
// source, so what kalvex plays comes back bit for bit. Turning the sink's right channel down
// to 50 % scales it by 0.5^3 = 0.125 (Pulse volumes are cubic), which the instrument sees as
// CR * (1 / 0.125 - 1) = 700 ohm in series with the probes. Muting the sink silences both.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "probe_sweep.h"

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

// A sink of the sweep's own at 48000 Hz, the default device's while it lives, with a silent
// stream keeping it at low latency: a sweep at 44100 Hz is resampled both ways. With
// `recordFrom`, a second sink at 48000 Hz whose monitor is the default source in place of
// the first's.
class Sink48 {
public:
    explicit Sink48(const std::string& recordFrom = "sweep48") {
        for (const std::string& name : {std::string("sweep48"), recordFrom}) {
            if (!modules_.empty() && name == "sweep48") break;
            std::FILE* p = popen(("pactl load-module module-null-sink sink_name=" + name +
                                  " rate=48000 channels=2 format=s16le")
                                     .c_str(),
                                 "r");
            int module = -1;
            if (p != nullptr) {
                if (std::fscanf(p, "%d", &module) != 1) module = -1;
                pclose(p);
            }
            if (module < 0) return;
            modules_.push_back(module);
        }
        ok_ = std::system("pactl set-default-sink sweep48") == 0 &&
              std::system(("pactl set-default-source " + recordFrom + ".monitor").c_str()) == 0;
        if (std::FILE* p = popen("pacat --playback --device=sweep48 --latency-msec=20 "
                                 "</dev/zero >/dev/null 2>&1 & echo $!",
                                 "r")) {
            if (std::fscanf(p, "%d", &keepAlive_) != 1) keepAlive_ = -1;
            pclose(p);
        }
    }
    ~Sink48() {
        if (keepAlive_ > 0) kill(keepAlive_, SIGTERM);
        std::system("pactl set-default-sink probe; pactl set-default-source probe.monitor");
        for (int module : modules_)
            std::system(("pactl unload-module " + std::to_string(module)).c_str());
    }
    Sink48(const Sink48&) = delete;
    Sink48& operator=(const Sink48&) = delete;
    bool ok() const { return ok_; }
    // The right channel at `percent` %, the left at 100 %.
    static bool right(const std::string& percent) {
        return std::system(("pactl set-sink-volume sweep48 100% " + percent + "%").c_str()) == 0;
    }

private:
    std::vector<int> modules_;
    int keepAlive_ = -1;
    bool ok_ = false;
};

// The sweep's three calibrations with the right channel at 100 %, 0 % and 50 % (a load of
// 100 * (1 / 0.5^3 - 1) = 700 ohm), then the right channel at 44.98 %: 1 kOhm, less the
// rounding of the volume, 100 * (1 / 0.4498^3 - 1) = 998.85 ohm, at every point.
TEST_F(DefaultDevice, SweepAt44100ThroughASinkAt48000) {
    Sink48 sink;
    ASSERT_TRUE(sink.ok());
    const std::string sweep = "sweep --points 20 --rate 44100";
    for (const auto& [percent, step] :
         {std::pair{"100", "short"}, std::pair{"0", "open"}, std::pair{"50", "load --load 700"}}) {
        ASSERT_TRUE(Sink48::right(percent));
        const CliRun cal = folder.cli(sweep + " --calibrate " + step);
        ASSERT_EQ(cal.status, 0) << step << ": " << cal.err;
    }
    ASSERT_TRUE(Sink48::right("44.98"));
    const CliRun run = folder.cli(sweep + " --csv");
    ASSERT_EQ(run.status, 0) << run.err;
    const double expected = 100.0 * (1.0 / std::pow(0.4498, 3) - 1.0);
    int points = 0;
    for (const std::string& line : Split(run.out, '\n')) {
        if (line.empty() || line.rfind("frequency", 0) == 0) continue;
        const auto cells = Split(line, ',');
        EXPECT_NEAR(std::stod(cells.at(3)), expected, 5e-3 * expected) << line;
        EXPECT_NEAR(std::stod(cells.at(4)), 0.0, 0.3) << line;
        ++points;
    }
    EXPECT_EQ(points, 20) << run.out;
}

// The same sweep through kalvex-pulse-sweep-probe: it records the sink kalvex plays into,
// filters that through each network in the time domain at 48000 Hz and plays the probe's two
// inputs into the sink whose monitor kalvex records. After the three calibrations a resistor
// and a loudspeaker read as their own impedances at every point. Up to 16 kHz: above it the
// server's resampling (44100 -> 48000 -> 44100, at its default quality) leaves images of the
// tone near 20 kHz whose phase changes from stream to stream, so that a calibration made in
// one sweep no longer holds in the next (a loudspeaker's 19.8 kHz point read 0.07 % to 0.9 %
// off where 16 kHz reads within 0.12 %).
TEST_F(DefaultDevice, SweepAt44100ThroughAProbeClientAt48000ReadsNetworks) {
    Sink48 sinks("sweepin48");
    ASSERT_TRUE(sinks.ok());
    Probe probe("open", KALVEX_PULSE_SWEEP_PROBE,
                {"PULSE_SOURCE=sweep48.monitor", "PULSE_SINK=sweepin48"});
    const std::string sweep = "sweep --points 20 --rate 44100 --to 16000";
    for (const auto& [network, step] :
         {std::pair{"short", "short"}, std::pair{"open", "open"}, std::pair{"R=100", "load"}}) {
        ASSERT_TRUE(probe.move(network)) << network;
        const auto cal =
            SweepThroughProbe(folder, probe, sweep + " --calibrate " + step + " --load 100");
        if (!cal) GTEST_SKIP() << "the audio had gaps twice calibrating " << step;
        ASSERT_EQ(cal->status, 0) << step << ": " << cal->err;
    }
    for (const char* network : {"R=1k", "speaker(re=6.2,le=0.5m,fs=45,qms=4,qes=0.5)"}) {
        ASSERT_TRUE(probe.move(network)) << network;
        const auto swept = SweepThroughProbe(folder, probe, sweep + " --csv");
        if (!swept) GTEST_SKIP() << "the audio had gaps twice sweeping " << network;
        ASSERT_EQ(swept->status, 0) << network << ": " << swept->err;
        ExpectSweepReads(swept->out, network, 20);
    }
}

}  // namespace
}  // namespace kalvex::test
