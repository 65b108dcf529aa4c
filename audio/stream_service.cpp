#include "audio/stream_service.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "audio/audio_format.h"

namespace kalvex {

namespace {

// A control thread waits for the driver to answer a request; when the driver has run no
// cycle for kDriverSilence (many times the longest device period: JACK's and Pulse's run at
// 12 to 50 ms), or has not answered within kHandshakeTimeout although it runs, the driver
// is taken for stalled: the control thread stops it and does the work itself. So a close
// never waits for a server that has stopped calling back for more than a fraction of a
// second.
constexpr auto kDriverSilence = std::chrono::milliseconds(250);
constexpr auto kHandshakeTimeout = std::chrono::seconds(2);
constexpr auto kHandshakePoll = std::chrono::microseconds(200);

}  // namespace

StreamService::StreamService() {
    output_.message = MM_WOM_DONE;
    input_.message = MM_WIM_DATA;
    sem_init(&wake_, 0, 0);
    notifier_ = std::thread([this] { notificationLoop(); });
}

StreamService::~StreamService() {
    quit_.store(true);
    sem_post(&wake_);
    notifier_.join();
    sem_destroy(&wake_);
}

void StreamService::shutdown() {
    close(input_);
    close(output_);
    std::lock_guard lock(streamMutex_);
    if (streamRunning_) deviceStop();
    streamRunning_ = false;
    if (deviceOpen_) deviceClose();
    deviceOpen_ = false;
}

bool StreamService::onNotificationThread() const {
    return std::this_thread::get_id() == notifier_.get_id();
}

// ---- control side ----

WaveResult StreamService::open(Side& side, bool input, WaveCallback done) {
    std::lock_guard sideLock(side.control);
    if (side.open) return kWaveError;
    std::lock_guard streamLock(streamMutex_);
    const WaveResult result = deviceOpen(input);
    if (result != kWaveOk) return result;
    deviceOpen_ = true;
    if (!streamRunning_) gapFrames_.store(0, std::memory_order_relaxed);
    ++openSides_;
    side.done = std::move(done);
    side.open = true;
    side.active.store(true, std::memory_order_relaxed);
    return kWaveOk;
}

WaveResult StreamService::enqueue(Side& side, WaveHeader* header) {
    if (header == nullptr) return kWaveError;
    std::lock_guard lock(side.control);
    if (!side.open) return kWaveError;
    header->bytesRecorded = 0;
    // Counted before it becomes visible to the driver, so a hand-back can never find the
    // count already at zero.
    if (side.inFlight.fetch_add(1) >= static_cast<int>(HeaderRing::kCapacity) ||
        !side.pending.push(header)) {
        side.inFlight.fetch_sub(1);
        return kWaveError;
    }
    return kWaveOk;
}

void StreamService::handshake(Side& side, std::atomic<uint64_t>& request,
                              std::atomic<uint64_t>& ack, void (StreamService::*direct)(Side&)) {
    std::lock_guard lock(streamMutex_);
    if (!streamRunning_) {
        (this->*direct)(side);
        return;
    }
    const uint64_t wanted = request.load(std::memory_order_relaxed) + 1;
    // Release: what this thread did before (capturing_ cleared, say) is seen by the driver
    // once it sees the request.
    request.store(wanted, std::memory_order_release);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + kHandshakeTimeout;
    uint64_t cycles = driverCycles_.load(std::memory_order_relaxed);
    auto lastCycle = Clock::now();
    // Acquire: pairs with the driver's release of the ack, so its hand-backs are visible.
    while (ack.load(std::memory_order_acquire) != wanted) {
        const auto now = Clock::now();
        if (const uint64_t c = driverCycles_.load(std::memory_order_relaxed); c != cycles) {
            cycles = c;
            lastCycle = now;
        }
        if (now - lastCycle > kDriverSilence || now > deadline) {
            deviceStop();
            streamRunning_ = false;
            (this->*direct)(side);
            ack.store(wanted, std::memory_order_relaxed);
            return;
        }
        std::this_thread::sleep_for(kHandshakePoll);
    }
}

WaveResult StreamService::reset(Side& side) {
    std::lock_guard lock(side.control);
    if (!side.open) return kWaveError;
    handshake(side, side.resetRequest, side.resetAck, &StreamService::handBackAll);
    return kWaveOk;
}

WaveResult StreamService::close(Side& side) {
    {
        std::lock_guard lock(side.control);
        if (!side.open) return kWaveError;
        side.open = false;  // no more queueing from here on
        side.active.store(false, std::memory_order_relaxed);
        handshake(side, side.resetRequest, side.resetAck, &StreamService::handBackAll);
    }
    // Every buffer of this side now waits in `finished` or is being handed back.
    if (onNotificationThread()) {
        deliver(side);
    } else {
        std::unique_lock lock(deliveredMutex_);
        delivered_.wait(lock, [&] { return side.inFlight.load() == 0; });
    }
    std::lock_guard lock(streamMutex_);
    if (--openSides_ == 0 && deviceOpen_) {
        if (streamRunning_) deviceStop();
        streamRunning_ = false;
        deviceClose();
        deviceOpen_ = false;
    }
    return kWaveOk;
}

void StreamService::stopCapture(Side& side) {
    if (side.current != nullptr) {
        handBack(side, side.current);
        side.current = nullptr;
    }
}

WaveResult StreamService::openOutput(const AudioFormat&, WaveCallback done) {
    return open(output_, false, std::move(done));
}

WaveResult StreamService::prepareOutput(WaveHeader* header) {
    return header != nullptr ? kWaveOk : kWaveError;
}

WaveResult StreamService::writeOutput(WaveHeader* header) { return enqueue(output_, header); }
WaveResult StreamService::resetOutput() { return reset(output_); }
WaveResult StreamService::closeOutput() { return close(output_); }

WaveResult StreamService::openInput(const AudioFormat&, WaveCallback done) {
    return open(input_, true, std::move(done));
}

WaveResult StreamService::prepareInput(WaveHeader* header) {
    return header != nullptr ? kWaveOk : kWaveError;
}

WaveResult StreamService::addInputBuffer(WaveHeader* header) { return enqueue(input_, header); }

WaveResult StreamService::startInput() {
    std::lock_guard sideLock(input_.control);
    if (!input_.open) return kWaveError;
    // Release: pairs with the driver's acquire in capture().
    capturing_.store(true, std::memory_order_release);
    std::lock_guard streamLock(streamMutex_);
    if (streamRunning_) return kWaveOk;
    const WaveResult result = deviceStart();
    if (result != kWaveOk) {
        capturing_.store(false, std::memory_order_release);
        return result;
    }
    streamRunning_ = true;
    return kWaveOk;
}

WaveResult StreamService::stopInput() {
    std::lock_guard lock(input_.control);
    if (!input_.open) return kWaveError;
    capturing_.store(false, std::memory_order_release);
    handshake(input_, input_.stopRequest, input_.stopAck, &StreamService::stopCapture);
    return kWaveOk;
}

WaveResult StreamService::resetInput() { return reset(input_); }
WaveResult StreamService::closeInput() { return close(input_); }

// ---- driver side ----

void StreamService::handBack(Side& side, WaveHeader* header) {
    if (&side == &input_)
        header->bytesRecorded = static_cast<uint32_t>(side.offset * kBytesPerFrame);
    // Never full: no more than kCapacity buffers of a side are in flight.
    side.finished.push(header);
    sem_post(&wake_);
}

void StreamService::handBackAll(Side& side) {
    if (side.current != nullptr) handBack(side, side.current);
    side.current = nullptr;
    side.offset = 0;
    WaveHeader* header = nullptr;
    while (side.pending.pop(header)) handBack(side, header);
    side.flowing = false;
}

void StreamService::serviceRequests() {
    driverCycles_.fetch_add(1, std::memory_order_relaxed);
    for (Side* side : {&output_, &input_}) {
        // Acquire: pairs with the request's release in handshake().
        const uint64_t reset = side->resetRequest.load(std::memory_order_acquire);
        if (reset != side->resetAck.load(std::memory_order_relaxed)) {
            handBackAll(*side);
            // Release: the hand-backs above are visible to the waiting control thread.
            side->resetAck.store(reset, std::memory_order_release);
        }
    }
    const uint64_t stop = input_.stopRequest.load(std::memory_order_acquire);
    if (stop != input_.stopAck.load(std::memory_order_relaxed)) {
        stopCapture(input_);
        input_.stopAck.store(stop, std::memory_order_release);
    }
}

std::size_t StreamService::run(Side& side) {
    if (side.current == nullptr) {
        if (!side.pending.pop(side.current)) return 0;
        side.offset = 0;
        side.flowing = true;
    }
    return side.current->bufferLength / kBytesPerFrame - side.offset;
}

std::size_t StreamService::outputRun() { return run(output_); }

std::size_t StreamService::inputRun() {
    return capturing_.load(std::memory_order_acquire) ? run(input_) : 0;
}

template <typename Copy>
std::size_t StreamService::transfer(Side& side, std::size_t frames, Copy copy) {
    std::size_t done = 0;
    while (done < frames) {
        const std::size_t left = run(side);
        if (left == 0 && side.current == nullptr) break;
        const std::size_t n = std::min(frames - done, left);
        copy(side.current->data + side.offset * kChannels, done * kChannels, n * kBytesPerFrame);
        side.offset += n;
        done += n;
        if (n == left) {
            handBack(side, side.current);
            side.current = nullptr;
        }
    }
    return done;
}

void StreamService::render(int16_t* out, std::size_t frames) {
    const std::size_t done =
        transfer(output_, frames, [out](const int16_t* buffer, std::size_t at, std::size_t bytes) {
            std::memcpy(out + at, buffer, bytes);
        });
    if (done < frames) {
        std::memset(out + done * kChannels, 0, (frames - done) * kBytesPerFrame);
        if (output_.flowing) gapFrames_.fetch_add(frames - done, std::memory_order_relaxed);
    }
}

void StreamService::capture(const int16_t* in, std::size_t frames) {
    // Acquire: pairs with startInput()'s release.
    if (!capturing_.load(std::memory_order_acquire)) return;
    const std::size_t done =
        transfer(input_, frames, [in](int16_t* buffer, std::size_t at, std::size_t bytes) {
            std::memcpy(buffer, in + at, bytes);
        });
    if (done < frames && input_.flowing) {
        gapFrames_.fetch_add(frames - done, std::memory_order_relaxed);
    }
}

// ---- notification thread ----

void StreamService::deliver(Side& side) {
    WaveHeader* header = nullptr;
    while (side.finished.pop(header)) {
        side.done(side.message, header);
        side.inFlight.fetch_sub(1);
        // Taking the mutex between the change and the notify keeps a closing thread from
        // missing it between its check and its wait.
        { std::lock_guard lock(deliveredMutex_); }
        delivered_.notify_all();
    }
}

void StreamService::notificationLoop() {
    while (!quit_.load()) {
        if (sem_wait(&wake_) != 0 && errno == EINTR) continue;
        deliver(output_);
        deliver(input_);
    }
}

}  // namespace kalvex
