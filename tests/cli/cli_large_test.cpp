// kalvex-cli on a recording past 4 GiB. It takes about 4.3 GB of disk and a few minutes of
// one core, so it runs only when KALVEX_LARGE_TESTS=1 is set.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "cli_runner.h"

namespace kalvex::test {
namespace {

TEST(LargeRecording, PastFourGibIsRf64AndEveryBlockIsRead) {
    const char* wanted = std::getenv("KALVEX_LARGE_TESTS");
    if (wanted == nullptr || std::string(wanted) != "1") {
        GTEST_SKIP() << "set KALVEX_LARGE_TESTS=1 to write and read a 4.3 GB recording";
    }
    WorkFolder folder;
    // 53000 blocks of 20400 frames of 4 bytes: 4324800000 bytes of samples.
    const CliRun simulated = folder.cli("simulate R=1k big.wav --blocks 53000");
    ASSERT_EQ(simulated.status, 0) << simulated.err;
    EXPECT_GT(std::filesystem::file_size(folder / "big.wav"), 4324800000u);
    const std::string head = ReadHead(folder / "big.wav", 16);
    EXPECT_EQ(head.substr(0, 4), "RF64");
    EXPECT_EQ(head.substr(8, 8), "WAVEds64");

    const CliRun analyzed = folder.cli("analyze big.wav --csv");
    std::filesystem::remove(folder / "big.wav");
    ASSERT_EQ(analyzed.status, 0) << analyzed.err;
    EXPECT_EQ(analyzed.err, "");
    const auto rows = Split(analyzed.out, '\n');
    ASSERT_EQ(rows.size(), 53001u);
    EXPECT_EQ(rows.back().rfind("52999,R,", 0), 0u) << rows.back();
    // Read in step to the end: the last block measures what the second one did (R2, ohm).
    const auto second = Split(rows[2], ',');
    const auto last = Split(rows.back(), ',');
    ASSERT_EQ(second.size(), last.size());
    ASSERT_GT(second.size(), 8u);
    EXPECT_NEAR(std::strtod(last[8].c_str(), nullptr), std::strtod(second[8].c_str(), nullptr),
                1.0);
}

}  // namespace
}  // namespace kalvex::test
