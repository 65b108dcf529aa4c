#pragma once
// The signals that stop a command of kalvex-cli (Ctrl-C, and for serve also SIGTERM and a
// hang-up): they set a flag that the main thread's loop reads.

#include <atomic>
#include <initializer_list>

namespace kalvex::cli {

// Sets `stop` on each of `signals` for as long as it lives, except a signal that was ignored
// when it was made (as `nohup` ignores SIGHUP), which stays ignored. The first signal caught
// gives them all their default action back, so that a second one ends a stop that hangs.
// Clears `stop` first. At most one at a time; construct and destroy on the main thread.
class StopSignals {
public:
    StopSignals(std::initializer_list<int> signals, std::atomic<bool>& stop);
    ~StopSignals();  // puts the default actions back
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
};

}  // namespace kalvex::cli
