// A minute of the sound card through the JACK server, with the probe circuit between our
// output and inputs and two busy processes competing for the processors: not one frame may
// be played as silence or dropped for want of a queued buffer.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine.h"
#include "audio/portaudio_service.h"

extern char** environ;

namespace kalvex {
namespace {

// A child process, ended and reaped when it goes out of scope. Its standard input is
// /dev/null.
class Child {
public:
    explicit Child(std::vector<std::string> args) {
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

TEST(JackStream, AMinuteBesideTwoBusyProcessesHasNoGap) {
    Child probe({KALVEX_JACK_PROBE, "R=1k"});
    Child busy1({"/bin/sh", "-c", "while :; do :; done"});
    Child busy2({"/bin/sh", "-c", "while :; do :; done"});
    ASSERT_TRUE(probe.running() && busy1.running() && busy2.running());

    std::mutex mutex;
    std::vector<std::string> messages;
    PortAudioService service("jack");
    AudioEngine engine(service, [&](const std::string& m) {
        std::lock_guard lock(mutex);
        messages.push_back(m);
    });
    ASSERT_TRUE(engine.start()) << "no JACK server? test.sh starts one; by hand: "
                                   "JACK_DEFAULT_SERVER=kalvex-test jackd -n kalvex-test "
                                   "--no-realtime -d dummy -r 44100 -p 512 &";

    // The window's 50 ms timer, for a minute.
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::seconds(60);
    int blocks = 0;
    int64_t ticks = 0;
    PhasorSums last;
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!engine.takeBlock(last)) continue;
        ++blocks;
        ticks += engine.detectionTicks();
    }
    const uint64_t gaps = engine.gapFrames();
    engine.FormClose();

    const double seconds = static_cast<double>(ticks) / blocks / CounterFrequency();
    std::printf(
        "blocks %d, detection %.1f us per block (load %.4f %%), gap frames %llu, "
        "device xruns %llu\n",
        blocks, seconds * 1e6, seconds * 100.0 * kSampleRate / kCaptureFrames,
        static_cast<unsigned long long>(gaps),
        static_cast<unsigned long long>(service.deviceXruns()));
    EXPECT_EQ(gaps, 0u);
    EXPECT_GT(blocks, 1);
    EXPECT_NE(last.highLeftRe | last.highLeftIm, 0) << "the probe's signal never arrived";
    std::lock_guard lock(mutex);
    EXPECT_TRUE(messages.empty()) << messages.front();
}

}  // namespace
}  // namespace kalvex
