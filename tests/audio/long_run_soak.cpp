// An hour's worth of blocks through the engine on the virtual bench, as fast as the blocks
// are taken: every block taken once and in order, no gaps, the readings of the first and
// the last ten minutes alike, and resident memory flat after the first minute.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_format.h"
#include "audio/engine.h"
#include "audio/virtual_service.h"
#include "measure/measurement.h"

namespace kalvex {
namespace {

// A block is 20400 frames, 0.4626 s of audio.
int blocksIn(double seconds) { return static_cast<int>(seconds * kSampleRate / kCaptureFrames); }

// Resident memory of this process, in KiB.
long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
}

struct Spread {
    double mean = 0;
    double sd = 0;
};

Spread spreadOf(const std::vector<float>& values, size_t first, size_t count) {
    Spread s;
    for (size_t i = first; i < first + count; ++i) s.mean += values[i];
    s.mean /= static_cast<double>(count);
    for (size_t i = first; i < first + count; ++i) s.sd += std::pow(values[i] - s.mean, 2);
    s.sd = std::sqrt(s.sd / static_cast<double>(count - 1));
    return s;
}

TEST(LongRun, AnHourOfBlocksAsFastAsTheyAreTaken) {
    const int kBlocks = 7800;  // 3608 s of audio
    const size_t kTenMinutes = blocksIn(600);
    const int kOneMinute = blocksIn(60);

    VirtualService service(BenchParams{}, Component{.r = 1000.0}, 0);
    AudioEngine engine(service, [](const std::string& text) { ADD_FAILURE() << text; });
    std::atomic<uint64_t> taken{0};
    service.setPacer([&] { return engine.blocksPublished() <= taken.load(); });
    // The capture tap counts the buffers coming back, to match them against those taken.
    std::atomic<uint64_t> captured{0};
    engine.setCaptureTap([&](const int16_t*, std::size_t frames) {
        if (frames == static_cast<std::size_t>(kCaptureFrames)) captured.fetch_add(1);
    });

    MeasurementState state;
    std::vector<float> r1, x1;
    r1.reserve(kBlocks);
    x1.reserve(kBlocks);
    long rssAtOneMinute = 0, rssHighest = 0;
    uint64_t missed = 0, repeated = 0, last = 0;
    const auto start = std::chrono::steady_clock::now();

    ASSERT_TRUE(engine.start());
    PhasorSums sums;
    ASSERT_TRUE(engine.takeBlock(sums, &last));  // the priming's block
    taken.store(last);
    const uint64_t firstSerial = last + 1;
    auto lastBlockAt = std::chrono::steady_clock::now();
    while (r1.size() < static_cast<size_t>(kBlocks)) {
        uint64_t serial = 0;
        if (!engine.takeBlock(sums, &serial)) {
            // A watchdog, not a time limit: a stream that stops must not hang the suite.
            ASSERT_LT(std::chrono::steady_clock::now() - lastBlockAt, std::chrono::seconds(30))
                << "no block for 30 s after " << r1.size();
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            continue;
        }
        lastBlockAt = std::chrono::steady_clock::now();
        if (serial > last + 1) missed += serial - last - 1;
        if (serial <= last) ++repeated;
        last = serial;
        taken.store(serial);
        const PassResult result = ProcessBlock(state, sums, MeasurementMode::R);
        ASSERT_FALSE(result.error) << *result.error;
        r1.push_back(state.R1);
        x1.push_back((*result.impedance)[1]);
        if (r1.size() == static_cast<size_t>(kOneMinute)) rssAtOneMinute = residentKiB();
        if (r1.size() > static_cast<size_t>(kOneMinute)) {
            rssHighest = std::max(rssHighest, residentKiB());
        }
    }
    // Counted before the shutdown, whose reset hands back the buffers under way too.
    const uint64_t capturedWhole = captured.load();
    const long rssAtEnd = residentKiB();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const uint64_t gaps = engine.gapFrames();
    engine.FormClose();

    const Spread firstR = spreadOf(r1, 0, kTenMinutes);
    const Spread lastR = spreadOf(r1, r1.size() - kTenMinutes, kTenMinutes);
    const Spread firstX = spreadOf(x1, 0, kTenMinutes);
    const Spread lastX = spreadOf(x1, x1.size() - kTenMinutes, kTenMinutes);
    std::printf(
        "long run: %d blocks in %.1f s, %llu captured, %llu missed, %llu taken twice, %llu "
        "frames of gaps\n"
        "R1 first ten minutes %.6f sd %.6f, last %.6f sd %.6f\n"
        "X1 first ten minutes %.6f sd %.6f, last %.6f sd %.6f\n"
        "VmRSS %ld KiB after a minute, %ld KiB at most after, %ld KiB at the end\n",
        kBlocks, seconds, static_cast<unsigned long long>(capturedWhole),
        static_cast<unsigned long long>(missed), static_cast<unsigned long long>(repeated),
        static_cast<unsigned long long>(gaps), firstR.mean, firstR.sd, lastR.mean, lastR.sd,
        firstX.mean, firstX.sd, lastX.mean, lastX.sd, rssAtOneMinute, rssHighest, rssAtEnd);

    EXPECT_EQ(gaps, 0u);
    EXPECT_EQ(missed, 0u);
    EXPECT_EQ(repeated, 0u);
    EXPECT_EQ(last, firstSerial + kBlocks - 1);
    // The two pre-filled buffers of the priming went through the tap as well; the bench may
    // have finished one block more than was taken by the time the loop ended.
    EXPECT_GE(capturedWhole, static_cast<uint64_t>(kBlocks) + 2);
    EXPECT_LE(capturedWhole, static_cast<uint64_t>(kBlocks) + 3);
    EXPECT_LE(std::fabs(firstR.mean - lastR.mean), std::max(firstR.sd, lastR.sd));
    EXPECT_LE(std::fabs(firstX.mean - lastX.mean), std::max(firstX.sd, lastX.sd));
    EXPECT_GT(firstR.sd, 0.0) << "the bench's noise should show in the readings";
    EXPECT_LE(rssHighest - rssAtOneMinute, 1024);
}

}  // namespace
}  // namespace kalvex
