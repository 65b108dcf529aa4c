#pragma once
// The part of a waveform service that every stream-driven device shares: the queues of
// buffers between the callers and a real-time driver, the hand-back of finished buffers to
// a notification thread, reset and stop, and the gap count. A driver (the sound card's
// callback, the virtual bench's clock) calls render() and capture() once per cycle.
//
// Threads:
//  - control threads (the window thread, and the notification thread when a completion
//    handler queues again or closes a side) call the WaveService operations;
//  - the driver thread runs render()/capture(): it never allocates, blocks or locks;
//  - the notification thread calls the completion functions, never inside the driver.
// A reset hands its buffers back on the notification thread. A close waits until every
// buffer of that side has been handed back; called on the notification thread itself
// (from inside a completion function) it hands them back there, nested, before it returns.
// A driver that stops calling back (a stalled or vanished server) holds a control thread
// up for a quarter of a second at most: it is then stopped and the control thread hands
// back what it held.
// After close returns, that side's completion function is never called again.

#include <semaphore.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "audio/wave_service.h"

namespace kalvex {

// Single-producer single-consumer ring of buffer descriptors.
class HeaderRing {
public:
    static constexpr std::size_t kCapacity = 16;

    // Producer side. False when full.
    bool push(WaveHeader* h) {
        const std::size_t head = head_.load(std::memory_order_relaxed);  // only we write it
        // Acquire: the consumer's read of the slot we are about to reuse is finished.
        if (head - tail_.load(std::memory_order_acquire) == kCapacity) return false;
        slots_[head % kCapacity] = h;
        // Release: the slot's content is visible before the consumer can see the new head.
        head_.store(head + 1, std::memory_order_release);
        return true;
    }

    // Consumer side. False when empty.
    bool pop(WaveHeader*& h) {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);  // only we write it
        // Acquire: pairs with push's release, so the slot holds what the producer wrote.
        if (tail == head_.load(std::memory_order_acquire)) return false;
        h = slots_[tail % kCapacity];
        // Release: our read of the slot is done before the producer may overwrite it.
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }

private:
    std::array<WaveHeader*, kCapacity> slots_{};
    std::atomic<std::size_t> head_{0};
    std::atomic<std::size_t> tail_{0};
};

class StreamService : public WaveService {
public:
    StreamService();
    ~StreamService() override;

    WaveResult openOutput(const AudioFormat& format, WaveCallback done) override;
    WaveResult prepareOutput(WaveHeader* header) override;
    WaveResult writeOutput(WaveHeader* header) override;
    WaveResult resetOutput() override;
    WaveResult closeOutput() override;

    WaveResult openInput(const AudioFormat& format, WaveCallback done) override;
    WaveResult prepareInput(WaveHeader* header) override;
    WaveResult addInputBuffer(WaveHeader* header) override;
    WaveResult startInput() override;
    WaveResult stopInput() override;
    WaveResult resetInput() override;
    WaveResult closeInput() override;

    // Counted from the first buffer a side gets after its open or reset, so the moments
    // before priming and after a shutdown's reset are not gaps. Any thread.
    uint64_t gapFrames() const override { return gapFrames_.load(std::memory_order_relaxed); }

protected:
    // Device hooks, called on a control thread with the stream lock held.
    // Output open: check that the device can play. Input open: open the full-duplex stream.
    virtual WaveResult deviceOpen(bool input) = 0;
    // Starts the driver; from then on render()/capture() run every cycle.
    virtual WaveResult deviceStart() = 0;
    // Stops the driver; when it returns no render()/capture() is running or will run. Must
    // return promptly also when the driver has stalled.
    virtual void deviceStop() = 0;
    // Releases what deviceOpen acquired; the driver is stopped.
    virtual void deviceClose() = 0;

    // Driver thread, once per cycle, before render() and capture().
    void serviceRequests();
    // Driver thread: plays queued output into `out` (silence where the queue is dry).
    void render(int16_t* out, std::size_t frames);
    // Driver thread: records `in` into queued input buffers (dropped where there is none).
    void capture(const int16_t* in, std::size_t frames);
    // Driver thread: how many frames render() (capture()) can move before it reaches the end
    // of a queued buffer; 0 when none is queued (or capture is stopped).
    std::size_t outputRun();
    std::size_t inputRun();
    // Driver thread: whether the side may still get buffers (open; input also started).
    bool outputActive() const { return output_.active.load(std::memory_order_relaxed); }
    bool inputActive() const {
        return input_.active.load(std::memory_order_relaxed) &&
               capturing_.load(std::memory_order_relaxed);
    }

    // For derived destructors: closes what is open and stops the driver while the
    // derived object still exists.
    void shutdown();

private:
    struct Side {
        unsigned message = 0;
        std::mutex control;               // control threads: open, queue, reset, stop, close
        bool open = false;                // under control
        std::atomic<bool> active{false};  // `open` for the driver, which only looks
        WaveCallback done;                // set at open while nothing of this side is in flight
        HeaderRing pending;               // producers (under control) -> driver
        HeaderRing finished;           // driver (or a control thread while stopped) -> notification
        std::atomic<int> inFlight{0};  // queued and not yet handed back
        // Handshakes from a control thread to the driver: a request counter and the
        // driver's acknowledgement of it.
        std::atomic<uint64_t> resetRequest{0};
        std::atomic<uint64_t> resetAck{0};
        std::atomic<uint64_t> stopRequest{0};
        std::atomic<uint64_t> stopAck{0};
        // Owned by the driver while it runs, by the control thread holding streamMutex_
        // otherwise.
        WaveHeader* current = nullptr;
        std::size_t offset = 0;  // frames done in current
        bool flowing = false;    // a buffer arrived since open or the last reset
    };

    WaveResult open(Side& side, bool input, WaveCallback done);
    WaveResult enqueue(Side& side, WaveHeader* header);
    WaveResult reset(Side& side);
    WaveResult close(Side& side);
    // Driver: moves frames between the side's queued buffers and the device, buffer by
    // buffer; copy(bufferAddress, deviceSampleIndex, bytes). Returns the frames moved.
    template <typename Copy>
    std::size_t transfer(Side& side, std::size_t frames, Copy copy);
    void handBack(Side& side, WaveHeader* header);  // driver, or control while stopped
    void handBackAll(Side& side);
    void handshake(Side& side, std::atomic<uint64_t>& request, std::atomic<uint64_t>& ack,
                   void (StreamService::*direct)(Side&));
    void stopCapture(Side& side);
    std::size_t run(Side& side);
    void deliver(Side& side);  // notification thread
    void notificationLoop();
    bool onNotificationThread() const;

    Side output_;
    Side input_;
    std::atomic<bool> capturing_{false};  // set by control threads, read by the driver
    std::atomic<uint64_t> gapFrames_{0};  // added to by the driver, read by anyone
    // Counted by the driver at each cycle, watched by a control thread waiting for it.
    std::atomic<uint64_t> driverCycles_{0};

    std::mutex streamMutex_;      // control threads: driver start/stop and the hooks
    bool streamRunning_ = false;  // under streamMutex_
    bool deviceOpen_ = false;     // under streamMutex_
    int openSides_ = 0;           // under streamMutex_

    // Finished buffers wake the notification thread; sem_post is safe on a real-time thread.
    sem_t wake_;
    std::atomic<bool> quit_{false};
    std::mutex deliveredMutex_;  // with delivered_: a close waiting for its side to drain
    std::condition_variable delivered_;
    std::thread notifier_;
};

}  // namespace kalvex
