#pragma once
// The terminal's Ctrl-C (SIGINT), SIGTERM and a hang-up (SIGHUP) close the instrument the way
// its window's close button does, so the audio devices are shut down in order and the program
// exits with status 0.

#include <QObject>
#include <csignal>
#include <functional>

class QSocketNotifier;
class QWidget;

namespace kalvex {

// Catches SIGINT, SIGTERM and SIGHUP for as long as it lives, except a signal that was ignored
// when it was made (as `nohup` ignores SIGHUP), which stays ignored. The first signal caught
// gives all three their default action back, so a second one ends the program even when the
// close hangs. The signal handler only writes the signal's number to a pipe; `onSignal` runs later
// on the thread that made this object, from its event loop (also from a modal box's). At most one
// per process. Construct and destroy on the window thread.
class CloseSignals : public QObject {
public:
    explicit CloseSignals(std::function<void(int signal)> onSignal, QObject* parent = nullptr);
    ~CloseSignals() override;  // restores the handlers that were there before
    CloseSignals(const CloseSignals&) = delete;
    CloseSignals& operator=(const CloseSignals&) = delete;

private:
    void drain();

    std::function<void(int)> onSignal_;
    int pipe_[2] = {-1, -1};
    QSocketNotifier* notifier_ = nullptr;
    struct sigaction previous_[3] = {};
};

// What a close signal does to the program's windows: every open modal box is dismissed (a box
// waiting for OK must not keep the program alive), then `window`, when there is one, closes as
// if the user had closed it. Window thread.
void CloseFromOutside(QWidget* window);

}  // namespace kalvex
