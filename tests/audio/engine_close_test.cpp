// Closing while the driver has stopped calling back (a stalled or vanished sound server):
// the shutdown stops the driver itself and hands back what it held, within a fraction of a
// second instead of waiting for cycles that never come.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_format.h"
#include "audio/engine.h"
#include "audio/stream_service.h"

namespace kalvex {
namespace {

// A device whose driver runs `cycles` real-time cycles of 512 frames and then never again,
// as when its server is stopped or killed in the middle of the stream.
class StallingService : public StreamService {
public:
    explicit StallingService(int cycles) : cycles_(cycles) {}
    ~StallingService() override { shutdown(); }

    int stops() const { return stops_.load(); }

protected:
    WaveResult deviceOpen(bool) override { return kWaveOk; }
    WaveResult deviceStart() override {
        driver_ = std::thread([this] {
            std::vector<int16_t> played(512 * kChannels);
            for (int i = 0; i < cycles_ && !quit_.load(); ++i) {
                serviceRequests();
                render(played.data(), 512);
                capture(played.data(), 512);
                std::this_thread::sleep_for(std::chrono::microseconds(11610));
            }
        });
        return kWaveOk;
    }
    void deviceStop() override {
        ++stops_;
        quit_.store(true);
        if (driver_.joinable()) driver_.join();
    }
    void deviceClose() override {}

private:
    const int cycles_;
    std::thread driver_;
    std::atomic<bool> quit_{false};  // control thread -> driver
    std::atomic<int> stops_{0};      // control threads
};

TEST(EngineCloseOnStalledDriver, HandsEverythingBackAndEndsPromptly) {
    // Never a cycle; a few cycles, so that a capture buffer is half filled; a stall in the
    // middle of the second block.
    for (const int cycles : {0, 10, 60}) {
        SCOPED_TRACE(cycles);
        StallingService service(cycles);
        std::vector<std::string> messages;
        AudioEngine engine(service, [&](const std::string& m) { messages.push_back(m); });
        ASSERT_TRUE(engine.start());
        std::this_thread::sleep_for(std::chrono::milliseconds(12 * cycles + 50));

        // FormClose on a thread of its own, watched: the old shutdown waited two seconds
        // per request for the stalled driver to answer.
        auto closed = std::async(std::launch::async, [&] { engine.FormClose(); });
        const auto status = closed.wait_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(status, std::future_status::ready) << "the close hangs on the stalled driver";
        closed.wait();
        EXPECT_FALSE(engine.audioRunning());
        EXPECT_EQ(service.stops(), 1);
        EXPECT_TRUE(messages.empty());
        // Both sides handed back every buffer: closing again touches nothing.
        EXPECT_EQ(service.closeInput(), kWaveError);
        EXPECT_EQ(service.closeOutput(), kWaveError);
    }
}

}  // namespace
}  // namespace kalvex
