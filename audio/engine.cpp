#include "audio/engine.h"

#include <chrono>
#include <thread>

#include "audio/audio_format.h"
#include "audio/global_memory.h"
#include "audio/signal.h"

namespace kalvex {

int64_t CounterFrequency() {
    using Period = std::chrono::steady_clock::period;
    // Coarser than a microsecond is no use for timing a 0.46 s block to a tenth of a percent.
    if (Period::num * 1000000 > Period::den) return 0;
    return Period::den / Period::num;
}

int64_t CounterNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

namespace {

constexpr const char* kOutOfMemory = "Out of memory for buffer";
constexpr const char* kLockFailed = "Failed to lock memory";
constexpr const char* kOutputOpenFailed = "Unable to open output audio device";
constexpr const char* kInputOpenFailed = "Unable to open input audio device";
constexpr const char* kOutputQueueFailed = "Command waveOutWrite is failed";
constexpr const char* kInputQueueFailed = "Command waveInAddBuffer is failed";
constexpr const char* kStartFailed = "Unable to start audio recording";

// A device's life as both threads see it. Whoever moves it from Open to Closing does the
// reset and close; the other waits for Closed, so a device is never closed twice and the
// buffer is never freed while a close is still handing buffers back.
enum DeviceState : int { kClosed, kOpen, kClosing };

}  // namespace

struct AudioEngine::Impl {
    Impl(WaveService& s, MessageSink m) : service(s), messages(std::move(m)) {}

    WaveService& service;
    MessageSink messages;
    GlobalMemory memory;  // window thread only

    int captureFrames = 0;   // CaptureFrames
    int playbackFrames = 0;  // PlaybackFrames
    int16_t* sampleBuffer = nullptr;
    // Written by the window thread before either device can hand one back; afterwards only
    // the flags field changes, on whichever thread holds the buffer.
    WaveHeader capture[2];
    WaveHeader playback[2];

    // Both handlers read it before queueing; cleared on the window thread (FormClose) or on
    // the notification thread (a failed re-queue).
    std::atomic<bool> audioRunning{false};
    // Makes "audioRunning read, buffer queued again" one step against FormClose clearing the
    // flag, so that no handler can still be queueing once FormClose has gone past step 1.
    // Taken by both handlers (notification and window thread) and by FormClose, never
    // around a reset or close.
    std::mutex requeueMutex;

    // The hand-over of a block: the capture handler publishes, takeBlock takes; both under
    // handOverMutex (notification thread and window thread).
    std::mutex handOverMutex;
    PhasorSums published;
    int32_t blockReady = 0;
    // The number of the block in `published`. Also stored (release) into blockCount while
    // the hand-over lock is held, for readers that do not take the lock.
    uint64_t publishedSerial = 0;
    std::atomic<uint64_t> blockCount{0};
    // Written whole at the end of each capture handler, read whole by the window thread.
    std::atomic<int64_t> detectionTicks{0};

    std::atomic<int> outputState{kClosed};
    std::atomic<int> inputState{kClosed};
    // Handlers still on some stack, so the engine is not destroyed under one.
    std::atomic<int> handlersActive{0};

    CaptureTap captureTap;  // set before start(), then read-only

    struct ActiveHandler {
        explicit ActiveHandler(std::atomic<int>& n) : count(n) {
            count.fetch_add(1, std::memory_order_relaxed);
        }
        // Release pairs with the destructor's acquire: everything the handler did happens
        // before the engine's state goes away.
        ~ActiveHandler() { count.fetch_sub(1, std::memory_order_release); }
        std::atomic<int>& count;
    };

    void show(const char* text) {
        if (messages) messages(text);
    }

    bool OpenAudioDevices();
    void PlaybackBufferDone(unsigned message, WaveHeader* header);
    void CaptureBufferDone(unsigned message, WaveHeader* header);
    bool requeue(WaveHeader* header, bool input);
    void closeDevice(std::atomic<int>& state, bool input, bool shutdown);
    void FormClose();
};

bool AudioEngine::Impl::OpenAudioDevices() {
    const AudioFormat format;
    auto playbackDone = [this](unsigned m, WaveHeader* h) { PlaybackBufferDone(m, h); };
    auto captureDone = [this](unsigned m, WaveHeader* h) { CaptureBufferDone(m, h); };
    if (service.openOutput(format, playbackDone) != kWaveOk) {
        show(kOutputOpenFailed);
        return false;
    }
    outputState.store(kOpen);
    if (service.openInput(format, captureDone) != kWaveOk) {
        show(kInputOpenFailed);
        // Nothing will ever play through an output without its input: close it rather
        // than leave a device open that FormClose alone would release.
        closeDevice(outputState, false, true);
        return false;
    }
    inputState.store(kOpen);

    const uint32_t captureBytes = static_cast<uint32_t>(captureFrames) * kBytesPerFrame;
    const uint32_t playbackBytes = static_cast<uint32_t>(playbackFrames) * kBytesPerFrame;
    const std::size_t captureSamples = static_cast<std::size_t>(captureFrames) * kChannels;
    const std::size_t playbackSamples = static_cast<std::size_t>(playbackFrames) * kChannels;
    int16_t* next = sampleBuffer;
    for (WaveHeader& h : capture) {
        h = WaveHeader{next, captureBytes, 0, 0};
        next += captureSamples;
    }
    for (WaveHeader& h : playback) {
        h = WaveHeader{next, playbackBytes, 0, 0};
        next += playbackSamples;
    }
    // Both pairs lie back to back, so each is filled as one run of frames.
    FillCapturePrefill(capture[0].data, 0, 2 * static_cast<std::size_t>(captureFrames));
    FillTestSignal(playback[0].data, 0, 2 * static_cast<std::size_t>(playbackFrames));
    return true;
}

// Queues the buffer again unless the engine stops: "audioRunning read, buffer queued"
// in one step against FormClose. Returns false when queueing failed (audioRunning is
// then cleared).
bool AudioEngine::Impl::requeue(WaveHeader* header, bool input) {
    std::lock_guard lock(requeueMutex);
    if (!audioRunning.load()) return true;
    header->flags = 0;
    const WaveResult result = input ? (service.prepareInput(header), service.addInputBuffer(header))
                                    : (service.prepareOutput(header), service.writeOutput(header));
    if (result == kWaveOk) return true;
    audioRunning.store(false);
    return false;
}

void AudioEngine::Impl::PlaybackBufferDone(unsigned message, WaveHeader* header) {
    if (message != MM_WOM_DONE) return;
    ActiveHandler active(handlersActive);
    if (!requeue(header, false)) {
        closeDevice(outputState, false, false);
        show(kOutputQueueFailed);
    }
}

void AudioEngine::Impl::CaptureBufferDone(unsigned message, WaveHeader* header) {
    if (message != MM_WIM_DATA) return;
    ActiveHandler active(handlersActive);
    if (captureTap) captureTap(header->data, header->bufferLength / kBytesPerFrame);
    const int64_t start = CounterNow();
    // Summed into this run's own storage: a block handed back by a reset while another run
    // is still summing can never mix with it.
    const PhasorSums sums = DetectBlock(header->data);
    {
        std::lock_guard lock(handOverMutex);
        published = sums;
        blockReady = 1;
        blockCount.store(++publishedSerial, std::memory_order_release);
    }
    if (!requeue(header, true)) {
        closeDevice(inputState, true, false);
        show(kInputQueueFailed);
        return;
    }
    detectionTicks.store(CounterNow() - start);
}

// Resets and closes a device unless it is closed or being closed. At shutdown the input is
// stopped first, and a close under way on another thread is waited for, so the buffer is
// never freed while buffers are still coming back. A failure path (on the notification
// thread, where the services allow it) never waits: the shutdown may be waiting for that
// very thread. Buffers the reset hands back arrive through the handlers, nested, before
// the close returns.
void AudioEngine::Impl::closeDevice(std::atomic<int>& state, bool input, bool shutdown) {
    int expected = kOpen;
    if (state.compare_exchange_strong(expected, kClosing)) {
        if (input) {
            if (shutdown) service.stopInput();
            service.resetInput();
            service.closeInput();
        } else {
            service.resetOutput();
            service.closeOutput();
        }
        state.store(kClosed);
        state.notify_all();
        return;
    }
    while (shutdown && expected == kClosing) {
        state.wait(kClosing);
        expected = state.load();
    }
}

void AudioEngine::Impl::FormClose() {
    {
        std::lock_guard lock(requeueMutex);
        audioRunning.store(false);
    }
    closeDevice(inputState, true, true);
    closeDevice(outputState, false, true);
    // Both devices have handed every buffer back, so nothing refers to SampleBuffer now.
    if (memory.locked()) memory.unlock();
    memory.free();
    sampleBuffer = nullptr;
}

AudioEngine::AudioEngine(WaveService& service, MessageSink messages)
    : impl_(std::make_unique<Impl>(service, std::move(messages))) {}

AudioEngine::~AudioEngine() {
    impl_->FormClose();
    // A failure path may still be showing its message after its device closed.
    while (impl_->handlersActive.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

bool AudioEngine::start() {
    Impl& e = *impl_;
    e.captureFrames = kCaptureFrames;
    e.playbackFrames = kPlaybackFrames;
    if (!e.memory.allocate(kSampleBufferBytes)) {
        e.show(kOutOfMemory);
        return false;
    }
    e.sampleBuffer = static_cast<int16_t*>(e.memory.lock());
    if (e.sampleBuffer == nullptr) {
        e.show(kLockFailed);
        e.memory.free();
        return false;
    }
    e.audioRunning.store(true);
    if (!e.OpenAudioDevices()) {
        // Nothing was laid out, so nothing is primed: the start-up ends here like the
        // other start-up failures, with nothing running.
        e.audioRunning.store(false);
        return false;
    }
    e.PlaybackBufferDone(MM_WOM_DONE, &e.playback[0]);
    e.PlaybackBufferDone(MM_WOM_DONE, &e.playback[1]);
    if (e.service.startInput() != kWaveOk && e.audioRunning.load()) {
        // Recording that never starts would leave the read-outs on the block made from the
        // pre-fill, a plausible reading that was never measured. The start-up ends here
        // instead, like the other start-up failures: both devices closed, no priming.
        {
            std::lock_guard lock(e.requeueMutex);
            e.audioRunning.store(false);
        }
        e.closeDevice(e.inputState, true, false);
        e.closeDevice(e.outputState, false, false);
        e.show(kStartFailed);
        return false;
    }
    e.CaptureBufferDone(MM_WIM_DATA, &e.capture[0]);
    e.CaptureBufferDone(MM_WIM_DATA, &e.capture[1]);
    return e.audioRunning.load();
}

bool AudioEngine::takeBlock(PhasorSums& out, uint64_t* serial) {
    std::lock_guard lock(impl_->handOverMutex);
    if (impl_->blockReady == 0) return false;
    impl_->blockReady = 0;
    out = impl_->published;
    if (serial != nullptr) *serial = impl_->publishedSerial;
    return true;
}

uint64_t AudioEngine::blocksPublished() const {
    return impl_->blockCount.load(std::memory_order_acquire);
}

int64_t AudioEngine::detectionTicks() const { return impl_->detectionTicks.load(); }

void AudioEngine::FormClose() { impl_->FormClose(); }

bool AudioEngine::audioRunning() const { return impl_->audioRunning.load(); }

uint64_t AudioEngine::gapFrames() const { return impl_->service.gapFrames(); }

void AudioEngine::failAllocationForTest(bool allocFails, bool lockFails) {
    impl_->memory.failForTest(allocFails, lockFails);
}

void AudioEngine::setCaptureTap(CaptureTap tap) { impl_->captureTap = std::move(tap); }

}  // namespace kalvex
