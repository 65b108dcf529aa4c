#pragma once
// A sweep's own stream: one whole stimulus played on both outputs while both inputs are
// recorded, frame for frame from the same start, at the sweep's rate. The meter's fixed
// blocks at 44100 Hz do not fit a sweep, whose length and rate the plan sets.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kalvex {

// The device failed; the message says what to do.
class SweepStreamError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a stream recorded.
struct SweepTake {
    int64_t frames = 0;  // of the stimulus, recorded
    // Callbacks the device flagged for lost or repeated frames (an input overflow or
    // underflow, an output underflow or overflow) once the stimulus had started: frames
    // recorded after one may have slid against those played. The lead-in's do not count.
    uint64_t xruns = 0;
};

class SweepStream {
public:
    virtual ~SweepStream() = default;

    // The rates of 44100, 48000 and 96000 the device takes, ascending; empty when the device
    // does not open at any. Main thread.
    virtual std::vector<int> rates() = 0;
    // The device's own rate where it takes it, else the first of 48000, 44100, 96000 it
    // takes. Throws SweepStreamError when it takes none. Main thread.
    virtual int nativeRate() = 0;

    // Plays `played` (mono, one sample a frame, on both outputs) at `rate` and records both
    // inputs into `recording` (interleaved stereo, resized to 2 x played.size() frames, zero
    // where nothing was recorded). `progress(framesRecorded)` is called on this thread every
    // few tens of ms; when it returns false the stream stops there. Returns the frames
    // recorded and the xruns over them. Throws SweepStreamError (a refused rate names the
    // rates the device takes). A stream that does not stop within 3 seconds (a stalled
    // server) is left to its driver and never touches `recording` again. Main thread.
    virtual SweepTake playAndRecord(const std::vector<int16_t>& played, int rate,
                                    std::vector<int16_t>& recording,
                                    const std::function<bool(int64_t)>& progress) = 0;
};

// The sound card through PortAudio, the device chosen by name as the meter chooses it
// (PortAudioService): empty, the default devices; "jack", the JACK server's.
std::unique_ptr<SweepStream> MakePortAudioSweepStream(const std::string& deviceName);

}  // namespace kalvex
