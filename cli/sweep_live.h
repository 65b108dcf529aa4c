#pragma once
// The sweep through a sound card, and its progress bar.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "audio/sweep_stream.h"
#include "sweep/plan.h"

namespace kalvex::cli {

// A bar on standard error while a sweep runs, only when standard error is a terminal (a
// pipe or a file gets none). Ends with a newline once anything was drawn. Main thread.
class ProgressBar {
public:
    explicit ProgressBar(std::string label);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // Draws the bar at `fraction` (0 to 1) when the drawn width or percentage changes.
    void show(double fraction);
    // Ends the line; nothing more is drawn.
    void end();

private:
    std::string label_;
    bool enabled_;
    bool drawn_ = false;
    int lastPercent_ = -1;
};

// The sample rate of `device` (empty: the default device) for a sweep without --rate: the
// device's own where it takes it. Throws CliError with status 3 when the device is missing or
// takes no sweep rate.
int SweepDeviceRate(const std::string& device);

// The recording of `plan`'s stimulus through `device`: both inputs, RecordingFrames(plan)
// frames (zero past what was recorded). `keepGoing` is asked between moments of the stream;
// when it says no the stream stops. Returns the frames recorded and the device's xruns over
// them. Throws CliError with status 3 for a missing device, one that does not start or
// stalls, and a refused rate (naming the rates it takes).
SweepTake RecordSweepOnDevice(const std::string& device, const sweep::SweepPlan& plan,
                              std::vector<int16_t>& recording, ProgressBar& bar,
                              const std::function<bool()>& keepGoing);

}  // namespace kalvex::cli
