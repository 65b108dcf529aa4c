// The live commands: measure, calibrate without a file, record, devices. They run the
// instrument's audio engine on the sound card or on the virtual bench and take its blocks
// on the main thread, as the window's timer does.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "audio/engine.h"
#include "audio/portaudio_service.h"
#include "audio/virtual_service.h"
#include "cli/card_check_output.h"
#include "cli/commands.h"
#include "cli/live_service.h"
#include "cli/recording.h"
#include "cli/stop_signals.h"

namespace kalvex::cli {

namespace {

// Set by Ctrl-C, read by the main thread's loop.
std::atomic<bool> interrupted{false};

// Messages the engine hands over, from the main thread during start-up and from the
// service's notification thread after a failed re-queue; printed by the main thread.
class MessageBox {
public:
    MessageSink sink() {
        return [this](const std::string& text) {
            {
                std::lock_guard lock(mutex_);
                texts_.push_back(text);
            }
            arrived_.notify_all();
        };
    }
    // What arrived, as one line (`otherwise` when nothing did), and forgets it: the
    // instrument's own message is the error the user sees. Waits up to `patience` for a
    // first message when none has arrived yet.
    std::string take(const char* otherwise,
                     std::chrono::milliseconds patience = std::chrono::milliseconds(0)) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, patience, [this] { return !texts_.empty(); });
        std::string line;
        for (const std::string& t : texts_) line += (line.empty() ? "" : "; ") + t;
        texts_.clear();
        return line.empty() ? otherwise : line;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> texts_;  // under mutex_
};

// How long the main thread waits for a block before it gives up on the device: a block
// takes 0.46 s, so this is many missed blocks, never a slow one.
constexpr auto kBlockTimeout = std::chrono::seconds(5);
constexpr auto kPoll = std::chrono::milliseconds(5);
// Faster than real time a block may take a few milliseconds: look far more often.
constexpr auto kFastPoll = std::chrono::microseconds(100);
// A failed re-queue clears audioRunning first, then resets and closes its device, and only
// then hands over its message; the close can take a handshake timeout or two.
constexpr auto kMessageWait = std::chrono::seconds(5);

// One run of the audio engine on the chosen service, started in the constructor (after the
// tap, if any, is installed) and shut down with FormClose in the destructor.
class LiveSession {
public:
    LiveSession(const LiveOptions& options, CaptureTap tap = {})
        : service_(MakeLiveService(options)),
          engine_(*service_, messages_.sink()),
          poll_(options.speed == 1.0 ? std::chrono::microseconds(kPoll) : kFastPoll) {
        if (tap) engine_.setCaptureTap(std::move(tap));
        // As fast as possible, the bench waits for this thread to take each block.
        if (auto* bench = dynamic_cast<VirtualService*>(service_.get());
            bench != nullptr && options.speed == 0) {
            bench->setPacer([this] { return engine_.blocksPublished() <= taken_.load(); });
        }
        if (!engine_.start()) {
            throw CliError(WithDeviceHint(options, messages_.take("the audio did not start")), 3);
        }
        // Only now: a constructor that throws runs no destructor to put the default back.
        stopSignals_.emplace(std::initializer_list<int>{SIGINT}, interrupted);
        // Start-up has just published the block made from the capture pre-fill: drop it.
        PhasorSums prefill;
        if (engine_.takeBlock(prefill, &last_)) taken_.store(last_);
    }
    ~LiveSession() {
        // Ctrl-C is still caught here: a second one ends a close that hangs.
        engine_.FormClose();
    }

    // The next captured block's sums; false when interrupted. Throws CliError when the
    // audio stops or nothing arrives.
    bool next(PhasorSums& sums) {
        const auto deadline = std::chrono::steady_clock::now() + kBlockTimeout;
        while (!interrupted.load()) {
            uint64_t serial = 0;
            if (engine_.takeBlock(sums, &serial)) {
                if (serial > last_ + 1) missed_ += serial - last_ - 1;
                if (serial <= last_) ++repeated_;
                last_ = serial;
                taken_.store(serial);
                return true;
            }
            if (!engine_.audioRunning()) {
                throw CliError(messages_.take("the audio stopped", kMessageWait), 3);
            }
            if (std::chrono::steady_clock::now() > deadline) {
                throw CliError("no audio arrived from the device in 5 seconds", 3);
            }
            std::this_thread::sleep_for(poll_);
        }
        return false;
    }

    // One line on standard error when blocks were missed (the next one came before this
    // thread took the last) or taken twice, or the stream had gaps; nothing otherwise.
    void reportLosses() const {
        const uint64_t gaps = engine_.gapFrames();
        if (missed_ + repeated_ + gaps == 0) return;
        std::fprintf(
            stderr, "kalvex-cli: %llu blocks missed, %llu taken twice, %llu frames of gaps\n",
            static_cast<unsigned long long>(missed_), static_cast<unsigned long long>(repeated_),
            static_cast<unsigned long long>(gaps));
    }

    // Drops `count` captured blocks, so that the stream and the circuit have settled.
    bool settle(int count) {
        PhasorSums ignored;
        for (int i = 0; i < count; ++i) {
            if (!next(ignored)) return false;
        }
        return true;
    }

    // Frames lost to gaps since the audio started. Any thread.
    uint64_t gapFrames() const { return engine_.gapFrames(); }
    // Overruns and underruns the sound card reported (none on the virtual bench). Any thread.
    uint64_t deviceXruns() const {
        const auto* card = dynamic_cast<const PortAudioService*>(service_.get());
        return card != nullptr ? card->deviceXruns() : 0;
    }

private:
    MessageBox messages_;
    std::unique_ptr<WaveService> service_;
    AudioEngine engine_;
    const std::chrono::microseconds poll_;
    uint64_t last_ = 0;  // the number of the block taken last (see AudioEngine::takeBlock)
    uint64_t missed_ = 0;
    uint64_t repeated_ = 0;
    // last_ for the bench's pacer, which reads it on the clock thread.
    std::atomic<uint64_t> taken_{0};
    // Last, so that it outlives the close in the destructor.
    std::optional<StopSignals> stopSignals_;
};

// Copies of every captured block, for the commands that need each one even when the main
// thread takes them late. The tap runs on the notification thread (and during start-up on the
// main thread, before start()): it only copies the block into the queue, with the audio's
// losses so far when a counter is set.
class BlockCopies {
public:
    struct Copy {
        std::vector<int16_t> frames;
        std::pair<uint64_t, uint64_t> losses;  // gap frames and device xruns at the copy
    };
    CaptureTap tap() {
        return [this](const int16_t* frames, std::size_t count) {
            if (!taking_.load()) return;
            Copy copy{std::vector<int16_t>(frames, frames + count * kChannels), {}};
            if (losses_) copy.losses = losses_();
            std::lock_guard lock(mutex_);
            pending_.push_back(std::move(copy));
        };
    }
    // Main thread, before start(); `losses` is called on the tap's thread.
    void countLosses(std::function<std::pair<uint64_t, uint64_t>()> losses) {
        losses_ = std::move(losses);
    }
    // Main thread. Blocks captured before start() (the pre-fill) and after stop() are dropped.
    void start() { taking_.store(true); }
    void stop() { taking_.store(false); }
    // The copies made since the last take, oldest first. Main thread.
    std::deque<Copy> take() {
        std::deque<Copy> ready;
        std::lock_guard lock(mutex_);
        ready.swap(pending_);
        return ready;
    }

private:
    std::mutex mutex_;
    std::deque<Copy> pending_;                               // under mutex_
    std::atomic<bool> taking_{false};                        // main thread -> tap
    std::function<std::pair<uint64_t, uint64_t>()> losses_;  // set before start()
};

}  // namespace

int Measure(const LiveOptions& live, MeasurementMode mode, int blocks, OutputFormat format,
            const std::optional<LcrOptions>& lcr) {
    MeasurementState state = LoadState();
    RowWriter writer(stdout, format, isatty(fileno(stdout)) != 0, lcr.has_value());
    RowMaker rows(writer, mode, lcr, format != OutputFormat::Text);
    LiveSession session(live);
    if (!session.settle(live.settle)) return 0;
    writer.begin();
    PhasorSums sums;
    for (int block = 0; (blocks == 0 || block < blocks) && session.next(sums); ++block) {
        const PassResult result = ProcessBlock(state, sums, mode, ".");
        rows.pass(block, state, result);
    }
    rows.finish();
    session.reportLosses();
    return 0;
}

int CalibrateLive(const LiveOptions& live, CalibrationKind kind) {
    MeasurementState state = LoadState();
    {
        LiveSession session(live);
        PhasorSums sums;
        if (!session.settle(live.settle) || !session.next(sums)) return 130;
        ProcessBlock(state, sums, MeasurementMode::R, ".");
    }
    return ApplyCalibration(state, kind);
}

int Record(const LiveOptions& live, const std::string& out, int blocks) {
    BlockCopies copies;
    const bool progress = isatty(fileno(stderr)) != 0;
    // The progress line ends with a newline however the recording ends, so that what follows
    // (an error, the shell's prompt) starts a line of its own.
    struct ProgressLine {
        bool shown = false;
        ~ProgressLine() {
            if (shown) std::fputc('\n', stderr);
        }
    } line;
    std::optional<RecordingWriter> writer;
    int written = 0;
    auto drain = [&] {
        for (const auto& block : copies.take()) {
            if (blocks != 0 && written == blocks) break;
            writer->write(block.frames.data(),
                          static_cast<int64_t>(block.frames.size() / kChannels));
            ++written;
            if (progress) {
                std::fprintf(stderr, "\rkalvex-cli: recorded %d block%s (%.1f s)", written,
                             written == 1 ? "" : "s",
                             written * double{kCaptureFrames} / kSampleRate);
                line.shown = true;
            }
        }
    };
    {
        LiveSession session(live, copies.tap());
        // Created only once the device runs, so a device failure leaves no file behind. The
        // pre-fill went through the tap during start-up, before start().
        writer.emplace(out);
        copies.start();
        PhasorSums ignored;
        while ((blocks == 0 || written < blocks) && session.next(ignored)) drain();
        // A reset at shutdown hands back buffers that were never filled: take nothing more.
        copies.stop();
    }
    drain();
    return 0;
}

int Check(const LiveOptions& live, int blocks, bool json) {
    const MeasurementState state = LoadState();
    // Every block is checked, also when the main thread takes them late.
    BlockCopies copies;
    std::vector<BlockFit> fits;
    int seen = 0;
    // The losses counted up to the end of the block before: those that come while the stream
    // starts belong to the settling blocks, those after the last block to the close.
    std::pair<uint64_t, uint64_t> before{}, first{}, last{};
    {
        LiveSession session(live, copies.tap());
        copies.countLosses([&session] {
            return std::pair{session.gapFrames(), session.deviceXruns()};
        });
        before = {session.gapFrames(), session.deviceXruns()};
        copies.start();  // the pre-fill went through the tap during start-up
        PhasorSums ignored;
        while (static_cast<int>(fits.size()) < blocks && session.next(ignored)) {
            for (const auto& block : copies.take()) {
                if (static_cast<int>(fits.size()) == blocks) continue;
                if (seen++ < live.settle) {
                    before = block.losses;
                    continue;
                }
                if (fits.empty()) first = before;
                fits.push_back(FitBlock(block.frames.data()));
                fits.back().lossCounted = block.losses != before;
                before = last = block.losses;
            }
        }
        copies.stop();
    }
    if (fits.empty()) return 130;  // interrupted before the first block
    const CardCheck check = SummariseCardCheck(fits, state.constants, last.first - first.first,
                                               last.second - first.second);
    const bool calibrated = IsCalibrated(state.constants);
    const std::string text =
        json ? CardCheckJson(check, calibrated) : CardCheckText(check, calibrated);
    std::fputs(text.c_str(), stdout);
    return 0;
}

int Devices() {
    for (const std::string& line : ListAudioDevices()) std::printf("%s\n", line.c_str());
    return 0;
}

}  // namespace kalvex::cli
