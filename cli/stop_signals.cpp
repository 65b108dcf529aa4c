#include "cli/stop_signals.h"

#include <cassert>
#include <csignal>

namespace kalvex::cli {

namespace {

constexpr int kMaxSignals = 4;

// Set on the main thread while no handler is installed, read by the handler on whichever
// thread the kernel picks; lock-free atomics are safe there.
std::atomic<std::atomic<bool>*> g_stop{nullptr};
std::atomic<int> g_caught[kMaxSignals] = {};  // the caught signals, 0 for none
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onStopSignal(int) {
    // Only async-signal-safe calls: sigaction and lock-free atomics.
    if (auto* stop = g_stop.load(std::memory_order_relaxed)) stop->store(true);
    struct sigaction defaults = {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (const auto& caught : g_caught) {
        if (const int signal = caught.load(std::memory_order_relaxed)) {
            sigaction(signal, &defaults, nullptr);
        }
    }
}

}  // namespace

StopSignals::StopSignals(std::initializer_list<int> signals, std::atomic<bool>& stop) {
    assert(signals.size() <= kMaxSignals && g_stop.load() == nullptr);
    stop.store(false);
    g_stop.store(&stop);
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    int i = 0;
    for (const int signal : signals) {
        struct sigaction previous = {};
        sigaction(signal, nullptr, &previous);
        if (previous.sa_handler == SIG_IGN) continue;
        g_caught[i++].store(signal);
    }
    for (const auto& caught : g_caught) {
        if (const int signal = caught.load()) sigaction(signal, &action, nullptr);
    }
}

StopSignals::~StopSignals() {
    for (auto& caught : g_caught) {
        if (const int signal = caught.exchange(0)) std::signal(signal, SIG_DFL);
    }
    g_stop.store(nullptr);
}

}  // namespace kalvex::cli
