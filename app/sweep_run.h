#pragma once
// kalvex --sweep: the sweep window instead of the instrument's. Window thread.

#include <QApplication>
#include <optional>
#include <string>

namespace kalvex {

// Shows the sweep window, on the virtual bench with `network` on its probes, and runs the event
// loop until it closes; returns the exit status (2 for a network or bench that cannot be used).
int RunSweepWindow(QApplication& app, const std::optional<std::string>& network,
                   const std::optional<std::string>& bench);

}  // namespace kalvex
