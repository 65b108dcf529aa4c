// A minute of the default sound device, nothing selected, through the PulseAudio daemon that
// test.sh starts (ALSA's default device goes to its null sink, whose monitor is the default
// source): not one frame may be played as silence or dropped for want of a queued buffer,
// and the recording is the signal we play, bit for bit.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine.h"
#include "audio/portaudio_service.h"

namespace kalvex {
namespace {

bool PulseRunning() {
    return std::getenv("PULSE_SERVER") != nullptr &&
           std::system("pactl info >/dev/null 2>&1") == 0 &&
           std::system("pactl set-sink-volume probe 100% 100%") == 0;
}

TEST(DefaultDeviceStream, AMinuteHasNoGapAndRecordsWhatWasPlayed) {
    if (!PulseRunning()) GTEST_SKIP() << "no PulseAudio server (PULSE_SERVER)";
    // The path this proves: the default devices are ALSA's "default" (Pulse), also when a
    // JACK server runs beside it.
    bool alsaDefault = false;
    for (const std::string& line : ListAudioDevices()) {
        if (line.find("[default input] [default output]") != std::string::npos)
            alsaDefault = line.rfind("  ALSA: default ", 0) == 0;
    }
    ASSERT_TRUE(alsaDefault);

    std::mutex mutex;
    std::vector<std::string> messages;
    PortAudioService service;
    AudioEngine engine(service, [&](const std::string& m) {
        std::lock_guard lock(mutex);
        messages.push_back(m);
    });
    ASSERT_TRUE(engine.start());

    // The window's 50 ms timer, for a minute.
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::seconds(60);
    int blocks = 0;
    PhasorSums last;
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (engine.takeBlock(last)) ++blocks;
    }
    const uint64_t gaps = engine.gapFrames();
    engine.FormClose();

    std::printf("blocks %d, gap frames %llu, device xruns %llu\n", blocks,
                static_cast<unsigned long long>(gaps),
                static_cast<unsigned long long>(service.deviceXruns()));
    EXPECT_EQ(gaps, 0u);
    EXPECT_GT(blocks, 100);
    // Both channels carry the signal unchanged, so each tone's sums agree exactly.
    EXPECT_NE(last.highLeftRe | last.highLeftIm, 0) << "the signal never arrived";
    EXPECT_EQ(last.highLeftRe, last.highRightRe);
    EXPECT_EQ(last.highLeftIm, last.highRightIm);
    EXPECT_EQ(last.lowLeftRe, last.lowRightRe);
    EXPECT_EQ(last.lowLeftIm, last.lowRightIm);
    std::lock_guard lock(mutex);
    EXPECT_TRUE(messages.empty()) << messages.front();
}

}  // namespace
}  // namespace kalvex
