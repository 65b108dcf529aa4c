// The engine on the virtual bench's clock: real threads, so these also run under TSan.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "audio/detection.h"
#include "audio/engine.h"
#include "audio/fault_service.h"
#include "audio/virtual_service.h"

namespace kalvex {
namespace {

// An exact bench: no noise, so every block of the steady stream has the same sums.
BenchParams QuietBench() {
    BenchParams p;
    p.noise = -400;
    return p;
}

const Component kResistor{false, 1000.0, 0.0, 0.0};

using SumsKey = std::array<int32_t, 8>;

SumsKey Key(const PhasorSums& s) {
    return {s.highLeftRe, s.highLeftIm, s.highRightRe, s.highRightIm,
            s.lowLeftRe,  s.lowLeftIm,  s.lowRightRe,  s.lowRightIm};
}

// Messages arrive on the notification thread; the test waits for them.
class MessageBox {
public:
    MessageSink sink() {
        return [this](const std::string& m) {
            std::lock_guard lock(mutex_);
            texts_.push_back(m);
            changed_.notify_all();
        };
    }
    // Waits for the first message; gives up (empty) only if it never comes.
    std::vector<std::string> waitForAny() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return !texts_.empty(); });
        return texts_;
    }
    std::vector<std::string> texts() {
        std::lock_guard lock(mutex_);
        return texts_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> texts_;
};

// Blocks follow one another on the notification thread while the test thread takes them
// and a third thread reads the engine's other shared state: every block taken must be one
// that was published whole.
TEST(EngineStream, EveryTakenBlockIsWhole) {
    // The stream plays the test signal from frame 0 and records from frame 0, so its
    // blocks are the first block of a fresh recording and then the steady one, again and
    // again; the pre-fill comes first.
    std::vector<int16_t> recorded(4 * kCaptureFrames);
    VirtualBench(QuietBench(), kResistor).recordTestSignal(recorded.data(), 2 * kCaptureFrames);
    const std::set<SumsKey> expected{
        Key(PhasorSums{-7925400, -7925400, -7925400, -7925400, 0, 0, 0, 0}),
        Key(DetectBlock(recorded.data())), Key(DetectBlock(recorded.data() + 2 * kCaptureFrames))};

    VirtualService service(QuietBench(), kResistor, 0);
    MessageBox messages;
    AudioEngine engine(service, messages.sink());
    ASSERT_TRUE(engine.start());
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            std::ignore = engine.detectionTicks();
            std::ignore = engine.audioRunning();
            std::ignore = engine.gapFrames();
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    int taken = 0;
    PhasorSums sums;
    while (taken < 20) {
        if (!engine.takeBlock(sums)) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        ++taken;
        if (!expected.count(Key(sums))) {
            ADD_FAILURE() << "block " << taken << " is none of the blocks published: "
                          << testing::PrintToString(Key(sums));
            break;
        }
    }
    done.store(true);
    reader.join();
    EXPECT_EQ(engine.gapFrames(), 0u);
    engine.FormClose();
    EXPECT_TRUE(messages.texts().empty());
}

// As fast as possible with a pacer, a consumer slower than the bench sets the pace: the
// blocks it takes are numbered one after another, none missed, none taken twice, and the
// stream has no gaps.
TEST(EngineStream, PacedBenchWaitsForEveryBlockToBeTaken) {
    VirtualService service(QuietBench(), kResistor, 0);
    MessageBox messages;
    AudioEngine engine(service, messages.sink());
    std::atomic<uint64_t> taken{0};
    service.setPacer([&] { return engine.blocksPublished() <= taken.load(); });
    ASSERT_TRUE(engine.start());
    std::vector<uint64_t> serials;
    PhasorSums sums;
    while (serials.size() < 12) {
        uint64_t serial = 0;
        if (!engine.takeBlock(sums, &serial)) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            continue;
        }
        serials.push_back(serial);
        taken.store(serial);
        // Slower than the bench makes a block.
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    engine.FormClose();
    // The priming publishes blocks 1 and 2; the first one taken is the newer.
    for (size_t i = 0; i < serials.size(); ++i) EXPECT_EQ(serials[i], 2 + i) << "take " << i;
    EXPECT_EQ(engine.gapFrames(), 0u);
    EXPECT_TRUE(messages.texts().empty());
}

struct StreamFailure {
    const char* name;
    FaultPlan plan;
    const char* message;
};

void PrintTo(const StreamFailure& c, std::ostream* os) { *os << c.name; }

class EngineStreamFailure : public testing::TestWithParam<StreamFailure> {};

// A re-queue fails on the notification thread: that thread resets and closes its device
// while the other side keeps handing buffers back, and the window thread closes the rest.
TEST_P(EngineStreamFailure, FailingSideClosesOnTheNotificationThread) {
    const StreamFailure& c = GetParam();
    VirtualService service(QuietBench(), kResistor, 0);
    FaultService faults(service, c.plan);
    MessageBox messages;
    AudioEngine engine(faults, messages.sink());
    ASSERT_TRUE(engine.start());
    EXPECT_EQ(messages.waitForAny(), (std::vector<std::string>{c.message}));
    EXPECT_FALSE(engine.audioRunning());
    const int outputCalls = faults.outputQueueCalls();
    const int inputCalls = faults.inputQueueCalls();
    engine.FormClose();
    EXPECT_EQ(faults.outputQueueCalls(), outputCalls);
    EXPECT_EQ(faults.inputQueueCalls(), inputCalls);
    EXPECT_EQ(messages.texts().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineStreamFailure,
    testing::Values(
        StreamFailure{"Output", {.failOutputQueueAt = 6}, "Command waveOutWrite is failed"},
        StreamFailure{"Input", {.failInputQueueAt = 5}, "Command waveInAddBuffer is failed"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kalvex
