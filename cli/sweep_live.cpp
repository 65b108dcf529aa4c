/*
 * Draws a percentage progress bar on a terminal's standard error and wraps the sound card calls a
 * sweep needs. Card open and stream errors become CliError with status 3. RecordSweepOnDevice
 * passes each progress fraction to the bar and then asks keepGoing, so drawing and stopping share
 * one callback; stream errors also gain a hint.
 */
#include "cli/sweep_live.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "cli/recording.h"
#include "sweep/card.h"

namespace kalvex::cli {

namespace {

constexpr int kBarWidth = 40;

std::string withHint(const std::string& message) {
    return message +
           " (kalvex-cli devices lists the devices for --device; --virtual NETWORK sweeps the "
           "virtual bench without a sound card)";
}

}  // namespace

ProgressBar::ProgressBar(std::string label)
    : label_(std::move(label)), enabled_(isatty(STDERR_FILENO) == 1) {}

ProgressBar::~ProgressBar() { end(); }

void ProgressBar::show(double fraction) {
    if (!enabled_) return;
    // Clamped, then floored, so 0.999 shows 99 % and 1.5 shows 100 %. At 37 %, 37*40/100 = 14 of
    // the 40 cells are filled.
    const int percent = static_cast<int>(std::floor(100.0 * std::clamp(fraction, 0.0, 1.0)));
    if (percent == lastPercent_) return;
    lastPercent_ = percent;
    const int filled = percent * kBarWidth / 100;
    std::fprintf(stderr, "\r%s [%s%s] %3d %%", label_.c_str(), std::string(filled, '#').c_str(),
                 std::string(kBarWidth - filled, '.').c_str(), percent);
    std::fflush(stderr);
    drawn_ = true;
}

// end() also disables the bar, so a later show() draws nothing and the destructor's call adds no
// second newline.
void ProgressBar::end() {
    if (drawn_) std::fputc('\n', stderr);
    drawn_ = false;
    enabled_ = false;
}

int SweepDeviceRate(const std::string& device) {
    try {
        return sweep::CardRate(device);
    } catch (const sweep::CardOpenError& e) {
        throw CliError(e.what(), 3);
    } catch (const SweepStreamError& e) {
        throw CliError(withHint(e.what()), 3);
    }
}

SweepTake RecordSweepOnDevice(const std::string& device, const sweep::SweepPlan& plan,
                              std::vector<int16_t>& recording, ProgressBar& bar,
                              const std::function<bool()>& keepGoing) {
    try {
        return sweep::RecordOnCard(device, plan, recording, [&](double fraction) {
            bar.show(fraction);
            return keepGoing();
        });
    } catch (const sweep::CardOpenError& e) {
        throw CliError(e.what(), 3);
    } catch (const SweepStreamError& e) {
        throw CliError(withHint(e.what()), 3);
    }
}

}  // namespace kalvex::cli
