// kalvex-cli check on the default device when the sound server is PipeWire (test.sh starts one
// in place of its PulseAudio daemon for these tests): a null sink "probe" whose monitor is the
// default source, reached through pipewire-pulse. PipeWire's graph runs at 48000 Hz, so the
// loop is resampled both ways; some runs give the played samples back exactly and others round
// a sample here and there differently, and a run's start brings xruns of its own. The check
// must tell the same story in every run all the same.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "json_reader.h"

namespace kalvex::test {
namespace {

bool PipeWireRunning() {
    if (std::getenv("PULSE_SERVER") == nullptr) return false;
    std::FILE* info = ::popen("pactl info 2>/dev/null", "r");
    if (info == nullptr) return false;
    std::string text;
    char buf[256];
    while (std::fgets(buf, sizeof buf, info) != nullptr) text += buf;
    return ::pclose(info) == 0 && text.find("on PipeWire") != std::string::npos;
}

// Ten checks in a row, each on its own stream: the same verdict every time, and noise floors
// within 0.5 dB of each other.
TEST(PipeWire, CheckGivesTheSameVerdictTenTimes) {
    if (!PipeWireRunning()) GTEST_SKIP() << "the sound server is not PipeWire (PULSE_SERVER)";
    WorkFolder folder;
    const CliRun cal = folder.cli("calibrate short");
    ASSERT_EQ(cal.status, 0) << cal.err;
    std::vector<std::string> verdicts;
    double lowest = 0, highest = -1000;
    for (int run = 0; run < 10; ++run) {
        const CliRun check = folder.cli("check --blocks 4 --json");
        ASSERT_EQ(check.status, 0) << check.err;
        const Json j = JsonReader(check.out).document();
        verdicts.push_back(j["verdict"].text);
        for (const char* input : {"left", "right"}) {
            const double noise = number(j["noise_dbfs"][input]);
            lowest = std::min(lowest, noise);
            highest = std::max(highest, noise);
        }
        RecordProperty("run" + std::to_string(run), check.out);
    }
    for (const std::string& verdict : verdicts) EXPECT_EQ(verdict, verdicts.front());
    EXPECT_LE(highest - lowest, 0.5) << "noise floors from " << lowest << " to " << highest;
    EXPECT_NE(verdicts.front().find("First to fix: nothing."), std::string::npos)
        << verdicts.front();
}

}  // namespace
}  // namespace kalvex::test
