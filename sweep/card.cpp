/*
 * Opens the named audio device, or the default devices for an empty name, and turns every failure
 * to find or start it into CardOpenError. CardRate asks the opened stream for its native rate, and
 * RecordOnCard plays the plan's stimulus while reporting progress as a fraction of the played
 * frames.
 */
#include "sweep/card.h"

#include <memory>

#include "audio/portaudio_service.h"
#include "sweep/run.h"

namespace kalvex::sweep {

namespace {

std::unique_ptr<SweepStream> openCard(const std::string& device) {
    // Said as the meter says it.
    if (!device.empty() && !AudioDeviceExists(device)) {
        throw CardOpenError("no audio device matches \"" + device +
                            "\" (kalvex-cli devices lists them)");
    }
    try {
        return MakePortAudioSweepStream(device);
    } catch (const SweepStreamError& e) {
        throw CardOpenError(e.what());
    }
}

}  // namespace

int CardRate(const std::string& device) { return openCard(device)->nativeRate(); }

SweepTake RecordOnCard(const std::string& device, const SweepPlan& plan,
                       std::vector<int16_t>& recording,
                       const std::function<bool(double)>& progress) {
    std::vector<int16_t> played = Stimulus(plan);
    // Padding with zeros to RecordingFrames(plan) makes the played buffer as long as the
    // recording, and the fraction below divides by this padded size, so progress reaches 1 at its
    // end.
    played.resize(static_cast<std::size_t>(RecordingFrames(plan)), 0);
    const double total = static_cast<double>(played.size());
    return openCard(device)->playAndRecord(played, plan.rate, recording, [&](int64_t frames) {
        return progress(static_cast<double>(frames) / total);
    });
}

std::string GapsText(uint64_t xruns) {
    return "the audio had gaps during the sweep (" + std::to_string(xruns) +
           " xruns): the points may be wrong; run it again";
}

}  // namespace kalvex::sweep
