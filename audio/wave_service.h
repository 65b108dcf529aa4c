#pragma once
// The boundary to the sound card: a waveform service with separate output and input
// sides, each opened for AudioFormat with a completion function. Queued buffers play (or
// fill) back to back in queue order with no gap while another is queued. Each finished
// buffer comes back through one call of the completion function with MM_WOM_DONE or
// MM_WIM_DATA and its descriptor, on a notification thread of the service (never inside
// a real-time callback). A reset hands every queued buffer back the same way. When a
// close returns, every buffer of that side has come back and its completion function is
// not called again; a close made from inside a completion function hands the rest back
// there, nested, before it returns.

#include <cstdint>
#include <functional>

#include "audio/audio_format.h"

namespace kalvex {

inline constexpr unsigned MM_WOM_DONE = 957;
inline constexpr unsigned MM_WIM_DATA = 960;

// Result codes: 0 is success, anything else a failure.
using WaveResult = int;
inline constexpr WaveResult kWaveOk = 0;
inline constexpr WaveResult kWaveError = 1;

// One buffer descriptor. Lives as long as the buffer circulates.
struct WaveHeader {
    int16_t* data = nullptr;     // interleaved stereo frames
    uint32_t bufferLength = 0;   // in bytes
    uint32_t bytesRecorded = 0;  // filled by the service on input; not used by the engine
    uint32_t flags = 0;          // set to 0 by the engine before each prepare
};

// Completion function: message code and the finished buffer's descriptor. Called on the
// service's notification thread (or on the caller's thread for direct priming calls).
using WaveCallback = std::function<void(unsigned message, WaveHeader* header)>;

class WaveService {
public:
    virtual ~WaveService() = default;

    virtual WaveResult openOutput(const AudioFormat& format, WaveCallback done) = 0;
    virtual WaveResult prepareOutput(WaveHeader* header) = 0;
    virtual WaveResult writeOutput(WaveHeader* header) = 0;  // queue for playback
    virtual WaveResult resetOutput() = 0;                    // stop, hand back every queued buffer
    virtual WaveResult closeOutput() = 0;

    virtual WaveResult openInput(const AudioFormat& format, WaveCallback done) = 0;
    virtual WaveResult prepareInput(WaveHeader* header) = 0;
    virtual WaveResult addInputBuffer(WaveHeader* header) = 0;  // queue for recording
    virtual WaveResult startInput() = 0;
    virtual WaveResult stopInput() = 0;   // the buffer being filled comes back
    virtual WaveResult resetInput() = 0;  // every queued buffer comes back
    virtual WaveResult closeInput() = 0;

    // Frames played as silence because the output queue ran dry, plus frames dropped
    // because the input queue was empty, since open.
    virtual uint64_t gapFrames() const = 0;
};

}  // namespace kalvex
