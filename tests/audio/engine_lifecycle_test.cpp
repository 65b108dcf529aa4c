// The engine against a scripted service: the test thread plays both the window thread and
// the service's notification thread, so every order of events is exact.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <ostream>
#include <string>
#include <vector>

#include "audio/engine.h"
#include "audio/fault_service.h"
#include "audio/signal.h"

namespace kalvex {
namespace {

using Calls = std::vector<std::string>;

// Logs every call that changes what is queued or open; hands buffers back on demand and,
// on reset and stop, through the completion function on the caller's thread.
class ScriptedService : public WaveService {
public:
    // The state of one direction: whether it is open, the engine's completion function, and the
    // headers queued in order, oldest at the front.
    struct Side {
        bool open = false;
        WaveCallback done;
        std::deque<WaveHeader*> queue;
    };

    // Opening always succeeds here. Failures come from the FaultService placed in front of this
    // service.
    WaveResult openOutput(const AudioFormat&, WaveCallback done) override {
        return open(out, "openOutput", std::move(done));
    }
    // Preparing a header changes nothing queued or open, so it is not logged.
    WaveResult prepareOutput(WaveHeader*) override { return kWaveOk; }
    WaveResult writeOutput(WaveHeader* h) override { return queue(out, "writeOutput", h); }
    // Every queued playback buffer is handed back with MM_WOM_DONE, synchronously on the caller's
    // thread, before resetOutput returns.
    WaveResult resetOutput() override { return reset(out, "resetOutput", MM_WOM_DONE); }
    WaveResult closeOutput() override { return close(out, "closeOutput"); }

    WaveResult openInput(const AudioFormat&, WaveCallback done) override {
        return open(in, "openInput", std::move(done));
    }
    WaveResult prepareInput(WaveHeader*) override { return kWaveOk; }
    WaveResult addInputBuffer(WaveHeader* h) override { return queue(in, "addInputBuffer", h); }
    WaveResult startInput() override { return note("startInput"); }
    // Only the oldest capture comes back, as the buffer being recorded when stopped. The rest stay
    // queued until resetInput.
    WaveResult stopInput() override {
        note("stopInput");
        if (!in.queue.empty()) handBack(in, MM_WIM_DATA);
        return kWaveOk;
    }
    WaveResult resetInput() override { return reset(in, "resetInput", MM_WIM_DATA); }
    WaveResult closeInput() override { return close(in, "closeInput"); }
    uint64_t gapFrames() const override { return 0; }

    // The device finished its oldest buffer of that side. False when none was queued.
    bool finishOutput() { return !out.queue.empty() && (handBack(out, MM_WOM_DONE), true); }
    // When fill is given, it writes the oldest buffer's content (frame offset 0, kCaptureFrames
    // frames) before the hand-back, so a test chooses what the engine detects.
    bool finishInput(void (*fill)(int16_t*, int64_t, std::size_t) = nullptr) {
        if (in.queue.empty()) return false;
        if (fill) fill(in.queue.front()->data, 0, kCaptureFrames);
        handBack(in, MM_WIM_DATA);
        return true;
    }

    // Names of every logged call, in order. Tests compare slices of it taken after a mark.
    Calls log;
    Side out, in;
    // Counts every MM_WIM_DATA hand-back, including those at stop and reset, so it can be compared
    // with the engine's publications.
    int capturesHandedBack = 0;

private:
    WaveResult note(const char* call) {
        log.push_back(call);
        return kWaveOk;
    }
    WaveResult open(Side& s, const char* call, WaveCallback done) {
        note(call);
        s.open = true;
        s.done = std::move(done);
        return kWaveOk;
    }
    // The call is logged even when refused. A closed side refuses with kWaveError, so queueing
    // after a close shows up as an error.
    WaveResult queue(Side& s, const char* call, WaveHeader* h) {
        note(call);
        if (!s.open) return kWaveError;
        s.queue.push_back(h);
        return kWaveOk;
    }
    // The loop re-checks the queue after each hand-back, so it ends only when the side holds
    // nothing.
    WaveResult reset(Side& s, const char* call, unsigned message) {
        note(call);
        while (!s.queue.empty()) handBack(s, message);
        return kWaveOk;
    }
    // Closing leaves the queue as it is; the engine must have reset the side first.
    WaveResult close(Side& s, const char* call) {
        note(call);
        s.open = false;
        return kWaveOk;
    }
    // The header is popped before the completion function runs, so a buffer queued again from
    // inside it goes behind the others.
    void handBack(Side& s, unsigned message) {
        WaveHeader* h = s.queue.front();
        s.queue.pop_front();
        if (message == MM_WIM_DATA) ++capturesHandedBack;
        s.done(message, h);
    }
};

// Matches the fill signature of finishInput. All-zero samples give all-zero sums.
void FillSilence(int16_t* interleaved, int64_t, std::size_t frames) {
    std::fill(interleaved, interleaved + frames * kChannels, int16_t{0});
}

// The engine talks to faults, which forwards to service unless its plan injects a failure. engine
// is declared after service, faults and messages because its initializer uses faults and messages.
struct Bench {
    explicit Bench(FaultPlan plan = {}) : faults(service, plan) {
        // Each publication must be one whole capture block. published counts them.
        engine.setCaptureTap([this](const int16_t*, std::size_t frames) {
            EXPECT_EQ(frames, static_cast<std::size_t>(kCaptureFrames));
            ++published;
        });
    }
    // The calls logged after the first mark entries.
    Calls callsSince(std::size_t mark) const {
        return Calls(service.log.begin() + static_cast<std::ptrdiff_t>(mark), service.log.end());
    }
    // Everything the device still holds comes back, as if it had played and recorded it.
    void drain() {
        // Keeps finishing one buffer on each side while either still holds one. Any buffer the
        // engine queues again is finished too.
        while (service.finishOutput() || service.finishInput()) {
        }
    }

    ScriptedService service;
    FaultService faults;
    std::vector<std::string> messages;
    AudioEngine engine{faults, [this](const std::string& m) { messages.push_back(m); }};
    int published = 0;  // capture handler runs: one publication each
};

// The same sums the detection tests expect for the pre-fill.
const PhasorSums kPrefillSums{-7925400, -7925400, -7925400, -7925400, 0, 0, 0, 0};
const PhasorSums kSignalSums{-153000000, 0,        -153000000, 0,
                             194405880,  15300000, 194405880,  15300000};

// Order: both sides open, two playback buffers queued, recording started, then two captures
// queued.
TEST(EngineStart, PrimesBothSidesAndPublishesThePrefill) {
    Bench b;
    ASSERT_TRUE(b.engine.start());
    EXPECT_TRUE(b.engine.audioRunning());
    EXPECT_EQ(b.service.log, (Calls{"openOutput", "openInput", "writeOutput", "writeOutput",
                                    "startInput", "addInputBuffer", "addInputBuffer"}));
    EXPECT_EQ(b.service.out.queue.size(), 2u);
    EXPECT_EQ(b.service.in.queue.size(), 2u);
    PhasorSums sums;
    ASSERT_TRUE(b.engine.takeBlock(sums));
    EXPECT_EQ(sums, kPrefillSums);
    EXPECT_FALSE(b.engine.takeBlock(sums)) << "two priming blocks, one flag";
    EXPECT_TRUE(b.messages.empty());
}

// All four buffers share one allocation: two capture buffers, then two playback buffers. 81600
// bytes is 20400 frames of two 16-bit channels; 32800 bytes is 8200 frames.
TEST(EngineStart, BuffersLieBackToBackInOneBlock) {
    Bench b;
    ASSERT_TRUE(b.engine.start());
    const auto& in = b.service.in.queue;
    const auto& out = b.service.out.queue;
    const int16_t* base = in[0]->data;
    EXPECT_EQ(in[1]->data, base + 2 * kCaptureFrames);
    EXPECT_EQ(out[0]->data, base + 4 * kCaptureFrames);
    EXPECT_EQ(out[1]->data, base + 4 * kCaptureFrames + 2 * kPlaybackFrames);
    EXPECT_EQ(in[0]->bufferLength, 81600u);
    EXPECT_EQ(out[1]->bufferLength, 32800u);
    // The loop runs over 2 * kPlaybackFrames frames from out[0], so it also reads out[1]. The test
    // signal continues unbroken across both playback buffers.
    for (int i = 0; i < 2 * kPlaybackFrames; ++i) {
        ASSERT_EQ(out[0]->data[2 * i], TestSignalSample(i)) << i;
        ASSERT_EQ(out[0]->data[2 * i + 1], TestSignalSample(i)) << i;
    }
}

// allocFails and lockFails go to failAllocationForTest. calls is the exact log the service must
// end with.
struct StartFailure {
    const char* name;
    bool allocFails;
    bool lockFails;
    FaultPlan plan;
    const char* message;
    Calls calls;  // reaching the device
};

void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.name; }

class EngineStartFailure : public testing::TestWithParam<StartFailure> {};

TEST_P(EngineStartFailure, ShowsOnlyItsMessageAndLeavesNothingOpen) {
    const StartFailure& c = GetParam();
    Bench b(c.plan);
    // Must be set before start, which is where the block is allocated and locked.
    b.engine.failAllocationForTest(c.allocFails, c.lockFails);
    EXPECT_FALSE(b.engine.start());
    EXPECT_EQ(b.messages, (std::vector<std::string>{c.message}));
    EXPECT_EQ(b.service.log, c.calls);
    EXPECT_FALSE(b.engine.audioRunning());
    EXPECT_FALSE(b.service.out.open);
    EXPECT_FALSE(b.service.in.open);
    PhasorSums sums;
    EXPECT_FALSE(b.engine.takeBlock(sums));
    // Closing after a failed start logs no call and adds no second message.
    b.engine.FormClose();
    EXPECT_EQ(b.service.log, c.calls) << "closing releases only what is held";
    EXPECT_EQ(b.messages.size(), 1u);
}

// Allocation and lock fail before any device call. A failed input open closes the output already
// opened. A failed recording start unwinds input before output.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineStartFailure,
    testing::Values(StartFailure{"Allocation", true, false, {}, "Out of memory for buffer", {}},
                    StartFailure{"Lock", false, true, {}, "Failed to lock memory", {}},
                    StartFailure{"OutputOpen",
                                 false,
                                 false,
                                 {.failOutputOpen = true},
                                 "Unable to open output audio device",
                                 {}},
                    StartFailure{"InputOpen",
                                 false,
                                 false,
                                 {.failInputOpen = true},
                                 "Unable to open input audio device",
                                 {"openOutput", "resetOutput", "closeOutput"}},
                    // Not primed: no block from the pre-fill reaches the read-outs.
                    StartFailure{"RecordingStart",
                                 false,
                                 false,
                                 {.failStart = true},
                                 "Unable to start audio recording",
                                 {"openOutput", "openInput", "writeOutput", "writeOutput",
                                  "resetInput", "closeInput", "resetOutput", "closeOutput"}}),
    [](const auto& info) { return std::string(info.param.name); });

// failsInPriming holds when the failing queue call is one of the two made by start. Call 3 is the
// first one made again from a completion handler.
struct QueueFailure {
    const char* name;
    FaultPlan plan;
    bool failsInPriming;
    bool outputFails;
    const char* message;
};

void PrintTo(const QueueFailure& c, std::ostream* os) { *os << c.name; }

class EngineQueueFailure : public testing::TestWithParam<QueueFailure> {};

TEST_P(EngineQueueFailure, StopsQueueingClosesThatSideAndTheOtherHandsBack) {
    const QueueFailure& c = GetParam();
    Bench b(c.plan);
    // start reports failure only when the queueing fails during priming.
    EXPECT_EQ(b.engine.start(), !c.failsInPriming);
    if (!c.failsInPriming) {
        ASSERT_TRUE(b.messages.empty());
        // Finishing one buffer of the failing side makes the engine queue it again. That third
        // call is the one the plan fails.
        ASSERT_TRUE(c.outputFails ? b.service.finishOutput() : b.service.finishInput());
    }
    EXPECT_EQ(b.messages, (std::vector<std::string>{c.message}));
    EXPECT_FALSE(b.engine.audioRunning());
    const ScriptedService::Side& failed = c.outputFails ? b.service.out : b.service.in;
    EXPECT_FALSE(failed.open);
    EXPECT_TRUE(failed.queue.empty());
    const Calls expectedClose =
        c.outputFails ? Calls{"resetOutput", "closeOutput"} : Calls{"resetInput", "closeInput"};
    const Calls& log = b.service.log;
    // The failed side's reset must be directly followed by its close somewhere in the log.
    EXPECT_NE(std::search(log.begin(), log.end(), expectedClose.begin(), expectedClose.end()),
              log.end());

    // The other side hands back what it holds and nothing is queued again.
    const std::size_t mark = b.service.log.size();
    // The side still open hands everything back; calling nothing afterwards shows that the engine
    // queued none of it again.
    b.drain();
    EXPECT_TRUE(b.callsSince(mark).empty());
    b.engine.FormClose();
    // Shutdown touches only the side still open. The input's shutdown starts with stopInput.
    const Calls expectedShutdown = c.outputFails ? Calls{"stopInput", "resetInput", "closeInput"}
                                                 : Calls{"resetOutput", "closeOutput"};
    EXPECT_EQ(b.callsSince(mark), expectedShutdown);
    // The two priming blocks plus one publication for each capture handed back, whether by
    // finishInput, stopInput or a reset.
    EXPECT_EQ(b.published, 2 + b.service.capturesHandedBack) << "each capture published once";
    EXPECT_EQ(b.messages.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineQueueFailure,
                         testing::Values(QueueFailure{"OutputPriming",
                                                      {.failOutputQueueAt = 1},
                                                      true,
                                                      true,
                                                      "Command waveOutWrite is failed"},
                                         QueueFailure{"OutputRequeue",
                                                      {.failOutputQueueAt = 3},
                                                      false,
                                                      true,
                                                      "Command waveOutWrite is failed"},
                                         QueueFailure{"InputPriming",
                                                      {.failInputQueueAt = 1},
                                                      true,
                                                      false,
                                                      "Command waveInAddBuffer is failed"},
                                         QueueFailure{"InputRequeue",
                                                      {.failInputQueueAt = 3},
                                                      false,
                                                      false,
                                                      "Command waveInAddBuffer is failed"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EngineClose, StopsQueueingThenClosesInputThenOutputAndPublishesWhatComesBack) {
    Bench b;
    ASSERT_TRUE(b.engine.start());
    // Three full rounds leave both sides in steady requeueing before the close.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(b.service.finishOutput() && b.service.finishInput());
    PhasorSums sums;
    // Clears the pending block, so the later takeBlock can only succeed through a capture handed
    // back during FormClose.
    b.engine.takeBlock(sums);
    const std::size_t mark = b.service.log.size();
    b.engine.FormClose();
    // stopInput hands back one capture and resetInput the rest; the input is closed before the
    // output is touched.
    EXPECT_EQ(b.callsSince(mark),
              (Calls{"stopInput", "resetInput", "closeInput", "resetOutput", "closeOutput"}));
    EXPECT_TRUE(b.service.in.queue.empty());
    EXPECT_TRUE(b.service.out.queue.empty());
    EXPECT_EQ(b.published, 2 + b.service.capturesHandedBack);
    EXPECT_TRUE(b.engine.takeBlock(sums)) << "a capture handed back at shutdown is published";
    EXPECT_FALSE(b.engine.audioRunning());
    b.engine.FormClose();
    // The log stays at the five shutdown calls: nothing is held any more.
    EXPECT_EQ(b.callsSince(mark).size(), 5u) << "a second close touches nothing";
    EXPECT_TRUE(b.messages.empty());
}

// takeBlock keeps only the latest block. After the test-signal block is taken, two more arrive and
// only the second, silent one is read.
TEST(EngineHandOver, TwoBlocksBetweenTwoTicksOnlyTheSecondIsTaken) {
    Bench b;
    ASSERT_TRUE(b.engine.start());
    PhasorSums sums;
    ASSERT_TRUE(b.engine.takeBlock(sums));
    ASSERT_TRUE(b.service.finishInput(FillTestSignal));
    ASSERT_TRUE(b.engine.takeBlock(sums));
    EXPECT_EQ(sums, kSignalSums);
    ASSERT_TRUE(b.service.finishInput(FillTestSignal));
    ASSERT_TRUE(b.service.finishInput(FillSilence));
    ASSERT_TRUE(b.engine.takeBlock(sums));
    EXPECT_EQ(sums, PhasorSums{});
    EXPECT_FALSE(b.engine.takeBlock(sums));
}

TEST(EngineHandlers, OtherMessageCodesChangeNothing) {
    Bench b;
    ASSERT_TRUE(b.engine.start());
    PhasorSums sums;
    b.engine.takeBlock(sums);
    const std::size_t mark = b.service.log.size();
    // Open, close and the other side's code, on both handlers.
    for (unsigned code : {0u, 955u, 956u, 958u, MM_WIM_DATA}) {
        // The handlers are called directly, without popping, so the headers stay queued and
        // nothing is queued again or published.
        b.service.out.done(code, b.service.out.queue.front());
    }
    for (unsigned code : {0u, MM_WOM_DONE, 958u, 959u, 961u}) {
        b.service.in.done(code, b.service.in.queue.front());
    }
    EXPECT_TRUE(b.callsSince(mark).empty());
    EXPECT_FALSE(b.engine.takeBlock(sums));
    EXPECT_EQ(b.published, 2);
    EXPECT_TRUE(b.engine.audioRunning());
}

TEST(EngineCounter, TicksAreMicrosecondsOrFiner) {
    // A frequency of at least 1000000 ticks per second gives a tick of one microsecond or less.
    EXPECT_GE(CounterFrequency(), 1000000);
    const int64_t a = CounterNow();
    EXPECT_LE(a, CounterNow());
}

}  // namespace
}  // namespace kalvex
