#pragma once
// The sweep through a sound card: the device opened as the meter picks it, the plan's stimulus
// played and both inputs recorded, for the command line and the sweep window alike.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "audio/sweep_stream.h"
#include "sweep/plan.h"

namespace kalvex::sweep {

// The device was not there to ask: no device matches its name, or the audio did not start.
class CardOpenError : public SweepStreamError {
public:
    using SweepStreamError::SweepStreamError;
};

// The sample rate of `device` (empty: the default devices) for a sweep given none: the
// device's own where it takes it. Throws CardOpenError, or SweepStreamError when the device
// takes no sweep rate. The calling thread owns the device meanwhile.
int CardRate(const std::string& device);

// The recording of `plan`'s stimulus through `device`: both inputs, RecordingFrames(plan)
// frames (zero past what was recorded). `progress(fraction)` (0 to 1 of the stream) is asked
// every few tens of ms on this thread; when it says no the stream stops there. Returns the
// frames recorded and the device's xruns over them. Throws CardOpenError, or SweepStreamError
// for a device that does not start or stalls and a refused rate (naming the rates it takes).
SweepTake RecordOnCard(const std::string& device, const SweepPlan& plan,
                       std::vector<int16_t>& recording,
                       const std::function<bool(double)>& progress);

// What a sweep whose audio had `xruns` gaps says: "the audio had gaps during the sweep (2
// xruns): the points may be wrong; run it again".
std::string GapsText(uint64_t xruns);

}  // namespace kalvex::sweep
