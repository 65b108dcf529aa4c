#pragma once
// The audio engine: the one SampleBuffer, priming, the two completion handlers, the
// hand-over of each detected block to the window thread, and the shutdown order.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "audio/detection.h"
#include "audio/wave_service.h"

namespace kalvex {

// Where user messages go. Called on the thread that raised the message (the window
// thread during start-up, the service's notification thread for re-queue failures);
// the receiver hands them to its own thread.
using MessageSink = std::function<void(const std::string& text)>;

// Sees each capture buffer's raw interleaved frames as it comes back, before detection:
// on the notification thread, and on the window thread for the two pre-filled buffers of
// the priming. Must not block.
using CaptureTap = std::function<void(const int16_t* interleaved, std::size_t frames)>;

// The high-resolution counter: ticks per second (0 when the platform has none of at
// least microsecond resolution) and the current tick count.
int64_t CounterFrequency();
int64_t CounterNow();

class AudioEngine {
public:
    AudioEngine(WaveService& service, MessageSink messages);
    ~AudioEngine();  // runs FormClose when still streaming
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    // Start-up steps 7 to 14: buffers, devices, priming. Shows failures through the
    // sink and returns false; recording that fails to start shows "Unable to start audio
    // recording" and closes both devices before the input is primed. Window thread.
    bool start();

    // Takes the newest block: if blockReady is set, clears it, copies the sums and
    // returns true, all under the hand-over lock. `serial`, when given, receives the
    // block's number: blocks are numbered from 1 as the capture handler publishes them
    // (the priming's two included), so a gap in the numbers is a block never taken. Window
    // thread.
    bool takeBlock(PhasorSums& out, uint64_t* serial = nullptr);

    // How many blocks the capture handler has published so far. Any thread.
    uint64_t blocksPublished() const;

    // The capture handler's running time of the newest block, in counter ticks, read whole.
    // Any thread.
    int64_t detectionTicks() const;

    // Shutdown in order: stop queueing, input stopped, reset and closed, then the
    // output, then the buffer released. Safe to call more than once. Window thread.
    void FormClose();

    // Whether the handlers still queue buffers again: false before start(), after a failed
    // re-queue and after FormClose. Any thread.
    bool audioRunning() const;
    // The service's gap count (see WaveService::gapFrames). Any thread.
    uint64_t gapFrames() const;

    // Test hooks: a failing allocation or lock of SampleBuffer at start(). Before start().
    void failAllocationForTest(bool allocFails, bool lockFails);

    // Installs a tap on the recorded frames (for recording them). Call before start().
    void setCaptureTap(CaptureTap tap);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kalvex
