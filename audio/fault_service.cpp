/*
 * Wraps another waveform service and makes chosen calls fail. Open and start failures come from
 * fixed plan flags, while each queue call bumps its own side's counter and fails only when that
 * count equals the plan's number.
 */
#include "audio/fault_service.h"

#include <utility>

namespace kalvex {

namespace {

// fetch_add returns the count before this call, so the first call sees 1, matching the plan's
// counting from 1.
bool IsNth(std::atomic<int>& calls, int n) { return calls.fetch_add(1) + 1 == n; }

}  // namespace

WaveResult FaultService::openOutput(const AudioFormat& format, WaveCallback done) {
    return plan_.failOutputOpen ? kWaveError : inner_.openOutput(format, std::move(done));
}

WaveResult FaultService::writeOutput(WaveHeader* header) {
    return IsNth(outputQueueCalls_, plan_.failOutputQueueAt) ? kWaveError
                                                             : inner_.writeOutput(header);
}

WaveResult FaultService::openInput(const AudioFormat& format, WaveCallback done) {
    return plan_.failInputOpen ? kWaveError : inner_.openInput(format, std::move(done));
}

WaveResult FaultService::addInputBuffer(WaveHeader* header) {
    return IsNth(inputQueueCalls_, plan_.failInputQueueAt) ? kWaveError
                                                           : inner_.addInputBuffer(header);
}

}  // namespace kalvex
