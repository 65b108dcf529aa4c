// kalvex-cli on the sound card through a JACK server, with kalvex-jack-probe playing the
// probe circuit between kalvex's output and inputs.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "cli_runner.h"
#include "json_reader.h"
#include "probe_sweep.h"

namespace kalvex::test {
namespace {

struct Reading {
    const char* component;
    const char* mode;
    double value;  // base units
};

// Two blocks dropped: the first may still hold the links PortAudio makes at stream start,
// which the probe replaces within a few milliseconds.
const std::string kLive = " --device jack --settle 2";

TEST(JackEndToEnd, CalibratedLiveReadsComponentsWithinHalfAPercent) {
    if (std::string(KALVEX_JACK_PROBE).empty()) GTEST_SKIP() << "no kalvex-jack-probe";
    if (std::system("[ \"$(jack_wait -c 2>/dev/null)\" = running ]") != 0) {
        GTEST_SKIP() << "no JACK server (JACK_DEFAULT_SERVER)";
    }
    WorkFolder folder;
    Probe probe("open", KALVEX_JACK_PROBE);
    for (const auto& [component, kind] :
         {std::pair{"short", "short"}, std::pair{"open", "open"}, std::pair{"R=100", "ref"}}) {
        ASSERT_TRUE(probe.move(component)) << component;
        const CliRun cal = folder.cli(std::string("calibrate ") + kind + kLive);
        ASSERT_EQ(cal.status, 0) << kind << ": " << cal.err;
    }
    // The high resistances see a small right channel, where a conversion of the recorded
    // samples that is off by a fraction of a step shows most.
    for (const Reading& r :
         {Reading{"R=1k", "R", 1000}, Reading{"R=10k", "R", 10e3}, Reading{"R=100k", "R", 100e3},
          Reading{"C=4.7u,ESR=0.3", "C", 4.7e-6}, Reading{"C=10n", "C", 10e-9},
          Reading{"L=4.7m,R=1.2", "L", 4.7e-3}, Reading{"L=100u", "L", 100e-6}}) {
        ASSERT_TRUE(probe.move(r.component)) << r.component;
        // Two rows: the inductance formatter starts in henries and shows millihenries from
        // its second reading on.
        const CliRun run =
            folder.cli(std::string("measure --csv --blocks 2 --mode ") + r.mode + kLive);
        ASSERT_EQ(run.status, 0) << r.component << ": " << run.err;
        const auto row = LastRow(run.out);
        EXPECT_EQ(row.at("error"), "") << r.component;
        EXPECT_NEAR(ReadoutValue(row.at("panel1")), r.value, r.value * 5e-3)
            << r.component << ": " << row.at("panel1");
        // The mode's bench-meter function (RX, CSRS, LSRS) of two blocks' mean impedance.
        const CliRun averaged = folder.cli(
            std::string("measure --csv --blocks 2 --average 2 --mode ") + r.mode + kLive);
        ASSERT_EQ(averaged.status, 0) << r.component << ": " << averaged.err;
        const auto mean = LastRow(averaged.out);
        EXPECT_EQ(mean.at("block"), "1") << averaged.out;
        EXPECT_NEAR(std::strtod(mean.at("a").c_str(), nullptr), r.value, r.value * 5e-3)
            << r.component << ": " << averaged.out;
        EXPECT_GT(std::strtod(mean.at("a_uncertainty").c_str(), nullptr), 0) << averaged.out;
    }
}

// The sweep through the server at its rate, after its three calibrations, with the sweep's
// probe filtering the output through each network in the time domain. 20 points keep each
// sweep to about 4 s.
TEST(JackEndToEnd, CalibratedSweepReadsNetworks) {
    if (std::string(KALVEX_JACK_SWEEP_PROBE).empty()) GTEST_SKIP() << "no sweep probe";
    if (std::system("[ \"$(jack_wait -c 2>/dev/null)\" = running ]") != 0) {
        GTEST_SKIP() << "no JACK server (JACK_DEFAULT_SERVER)";
    }
    WorkFolder folder;
    Probe probe("open", KALVEX_JACK_SWEEP_PROBE);
    const std::string sweep = "sweep --device jack --points 20";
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

// The sweep's stream stopped by Ctrl-C, broken by a probe that stalls, and refused a rate.
TEST(JackEndToEnd, SweepStoppedWithGapsOrAtAnotherRate) {
    if (std::string(KALVEX_JACK_SWEEP_PROBE).empty()) GTEST_SKIP() << "no sweep probe";
    if (std::system("[ \"$(jack_wait -c 2>/dev/null)\" = running ]") != 0) {
        GTEST_SKIP() << "no JACK server (JACK_DEFAULT_SERVER)";
    }
    Probe probe("R=1k", KALVEX_JACK_SWEEP_PROBE);
    ASSERT_TRUE(probe.move("R=1k"));
    const std::string sweep = "sweep --device jack --points 20";
    // Ctrl-C while the stream runs keeps the points whose windows were recorded (raw, in a
    // folder without calibration).
    WorkFolder raw;
    const std::string streaming = "jack_lsp 2>/dev/null | grep -q '^kalvex:out_0$'";
    const CliRun stopped = raw.interrupted("sweep --device jack --points 100 --csv", streaming,
                                           "sleep 2.5; kill -INT $pid");
    EXPECT_EQ(stopped.status, 130) << stopped.err;
    const std::size_t rows = Split(stopped.out, '\n').size();
    EXPECT_GT(rows, 3u) << stopped.out;
    EXPECT_LT(rows, 100u) << stopped.out;

    // The probe held up for 0.3 s while the stimulus plays: the server loses audio, and a
    // sweep with gaps gives its points but calibrates nothing.
    const std::string probePid = std::to_string(probe.pid());
    const CliRun gapped = raw.interrupted(
        sweep + " --csv --calibrate open", streaming,
        "sleep 0.6; kill -STOP " + probePid + "; sleep 0.3; kill -CONT " + probePid);
    EXPECT_EQ(gapped.status, 4) << gapped.err;
    EXPECT_NE(gapped.err.find("kalvex-cli: the audio had gaps during the sweep ("),
              std::string::npos)
        << gapped.err;
    EXPECT_EQ(Split(gapped.out, '\n').size(), 21u) << gapped.out;
    EXPECT_FALSE(std::filesystem::exists(raw.path() / "KalvexSweep.cal"));

    // The server runs at one rate: another is refused in one line that names it.
    const CliRun refused = raw.cli(sweep + " --rate 96000");
    EXPECT_EQ(refused.status, 3);
    EXPECT_NE(refused.err.find("does not take --rate 96000; it takes 44100 Hz"), std::string::npos)
        << refused.err;
}

// The card check on the sound card: the probe's shorted circuit shows its levels (gains
// 0.70 and 0.72 on two tones of 15000), no clipping, and its noise of -96 dBFS with the
// rounding to 16 bits, unless the server lost audio.
TEST(JackEndToEnd, CheckMeasuresTheCard) {
    if (std::string(KALVEX_JACK_PROBE).empty()) GTEST_SKIP() << "no kalvex-jack-probe";
    if (std::system("[ \"$(jack_wait -c 2>/dev/null)\" = running ]") != 0) {
        GTEST_SKIP() << "no JACK server (JACK_DEFAULT_SERVER)";
    }
    WorkFolder folder;
    Probe probe("short", KALVEX_JACK_PROBE);
    ASSERT_TRUE(probe.move("short"));
    const CliRun run = folder.cli("check --json --blocks 4" + kLive);
    ASSERT_EQ(run.status, 0) << run.err;
    const Json j = JsonReader(run.out).document();
    EXPECT_EQ(number(j["blocks"]), 4);
    EXPECT_EQ(number(j["clipped_samples"]), 0);
    ASSERT_EQ(j["predicted"].items.size(), 22u);
    // A server without real-time scheduling on a busy machine may lose audio: then the check
    // names that first, and the floor is no longer the probe's.
    if (number(j["gaps"]) > 0) {
        EXPECT_NE(j["verdict"].text.find("First to fix: gaps in the audio"), std::string::npos)
            << j["verdict"].text;
        return;
    }
    for (const char* input : {"left", "right"}) {
        EXPECT_NEAR(number(j["level_dbfs"][input]), -4, 0.5) << input;
        EXPECT_NEAR(number(j["noise_dbfs"][input]), -94.5, 2) << input;
    }
}

// A JACK server of the test's own, its dummy driver's ports as `ports` asks: with only playback
// or only capture ports the "system" device lacks one direction, as a card without a line
// input does.
class OwnServer {
public:
    OwnServer(const std::string& name, const std::string& ports) : name_(name) {
        const std::string command = "jackd -n '" + name + "' --no-realtime -d dummy -r 44100 " +
                                    "-p 512 " + ports + " </dev/null >/dev/null 2>&1 & echo $!";
        if (std::FILE* shell = popen(command.c_str(), "r")) {
            if (std::fscanf(shell, "%d", &pid_) != 1) pid_ = -1;
            pclose(shell);
        }
        const std::string running =
            "[ \"$(JACK_DEFAULT_SERVER='" + name + "' jack_wait -c 2>/dev/null)\" = running ]";
        for (int i = 0; i < 100 && !ready_; ++i) {
            ready_ = std::system(running.c_str()) == 0;
            if (!ready_) usleep(100000);
        }
    }
    ~OwnServer() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    OwnServer(const OwnServer&) = delete;
    OwnServer& operator=(const OwnServer&) = delete;
    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }

private:
    std::string name_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// Each side's failure carries that side's message, through the real JACK host API.
TEST(JackDevices, AMissingSideIsReportedAsThatSide) {
    if (std::system("command -v jackd >/dev/null") != 0) GTEST_SKIP() << "no jackd";
    const char* base = std::getenv("JACK_DEFAULT_SERVER");
    const std::string prefix = std::string(base != nullptr ? base : "kalvex-test") + "-";
    const struct {
        const char* name;
        const char* ports;
        const char* message;
    } cases[] = {
        {"playonly", "-C 0 -P 2", "kalvex-cli: Unable to open input audio device"},
        {"recordonly", "-C 2 -P 0", "kalvex-cli: Unable to open output audio device"},
    };
    WorkFolder folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = prefix + c.name;
        OwnServer server(name, c.ports);
        ASSERT_TRUE(server.ready());
        const CliRun run =
            folder.cli("measure --blocks 1 --device jack", "JACK_DEFAULT_SERVER='" + name + "'");
        EXPECT_EQ(run.status, 3);
        // ... and what to try next.
        EXPECT_EQ(run.err, std::string(c.message) +
                               " (kalvex-cli devices lists the devices for --device; --virtual "
                               "COMPONENT runs on the virtual bench without a sound card)\n");
    }
}

// A server gone in the middle of a sweep ends it with the device's failure (status 3, said so),
// not as a stop by the user.
TEST(JackDevices, AServerGoneMidSweepIsAFailureNotAStop) {
    if (std::system("command -v jackd >/dev/null") != 0) GTEST_SKIP() << "no jackd";
    const char* base = std::getenv("JACK_DEFAULT_SERVER");
    const std::string name = std::string(base != nullptr ? base : "kalvex-test") + "-gone";
    OwnServer server(name, "");
    ASSERT_TRUE(server.ready());
    WorkFolder folder;
    // 200 points play about 10 s: the server goes 3 s in.
    const CliRun run = folder.interrupted("sweep --device jack --points 200 --csv", "true",
                                          "sleep 3; kill -KILL " + std::to_string(server.pid()),
                                          "env JACK_DEFAULT_SERVER='" + name + "'");
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_NE(run.err.find("the device ended the stream"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace kalvex::test
