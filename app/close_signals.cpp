#include "app/close_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QSocketNotifier>
#include <QWidget>
#include <atomic>
#include <cassert>
#include <cerrno>

namespace kalvex {
namespace {

constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};

// The pipe's write end, read by the signal handler (any thread the kernel picks). A lock-free
// atomic is safe to read there; written on the window thread with no handler installed.
std::atomic<int> g_writeEnd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// Which of kSignals this object caught, set on the window thread before the handlers are
// installed and read by the handler.
std::atomic<bool> g_caught[3] = {};

extern "C" void OnCloseSignal(int signal) {
    // Only async-signal-safe calls here: sigaction, one write, and errno as it was.
    const int savedErrno = errno;
    // The first close signal hands every close signal back to its default action, so that a
    // second one (Ctrl-C again) ends a close that hangs.
    struct sigaction defaults = {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int i = 0; i < 3; ++i) {
        if (g_caught[i].load(std::memory_order_relaxed)) sigaction(kSignals[i], &defaults, nullptr);
    }
    const auto byte = static_cast<unsigned char>(signal);
    // A full pipe already holds enough bytes to close the window: a lost byte does not matter.
    [[maybe_unused]] const ssize_t written =
        write(g_writeEnd.load(std::memory_order_relaxed), &byte, 1);
    errno = savedErrno;
}

}  // namespace

CloseSignals::CloseSignals(std::function<void(int)> onSignal, QObject* parent)
    : QObject(parent), onSignal_(std::move(onSignal)) {
    assert(g_writeEnd.load() == -1 && "one CloseSignals per process");
    // Non-blocking both ways: the handler must never wait, and drain() reads until empty.
    if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;  // then the signals act as before
    g_writeEnd.store(pipe_[1]);
    notifier_ = new QSocketNotifier(pipe_[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { drain(); });

    struct sigaction action = {};
    action.sa_handler = OnCloseSignal;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // A signal the program was started with ignored stays ignored: `nohup` ignores SIGHUP so
    // that the program outlives its terminal.
    for (int i = 0; i < 3; ++i) {
        sigaction(kSignals[i], nullptr, &previous_[i]);
        const bool ignored = previous_[i].sa_handler == SIG_IGN;
        g_caught[i].store(!ignored);
        if (!ignored) sigaction(kSignals[i], &action, nullptr);
    }
}

CloseSignals::~CloseSignals() {
    if (pipe_[0] < 0) return;
    for (int i = 0; i < 3; ++i) {
        if (g_caught[i].exchange(false)) sigaction(kSignals[i], &previous_[i], nullptr);
    }
    g_writeEnd.store(-1);
    delete notifier_;
    // The pipe stays open: a handler already running on another thread may still write to the
    // end it loaded, and a closed (or by then reused) descriptor must not take that byte.
}

void CloseSignals::drain() {
    unsigned char bytes[16];
    ssize_t n = 0;
    while ((n = read(pipe_[0], bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < n; ++i) onSignal_(bytes[i]);
    }
}

void CloseFromOutside(QWidget* window) {
    // Rejecting a box ends its exec() once control is back in the event loop, innermost first.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(widget);
        if (dialog && dialog->isVisible() && dialog->isModal()) dialog->reject();
    }
    if (window) window->close();
}

}  // namespace kalvex
