#pragma once
// kalvex --sweep: the sweep window instead of the instrument's. Window thread.

#include <QApplication>
#include <optional>
#include <string>

namespace kalvex {

// What is wrong with a network or bench text for the sweep's virtual bench; empty when both
// can be used. Any thread.
std::string SweepArgumentError(const std::optional<std::string>& network,
                               const std::optional<std::string>& bench);

// Shows the sweep window, on the virtual bench with `network` on its probes or, without one,
// through the default sound card (the instrument window's choice), and runs the event loop
// until it closes; returns the exit status. The arguments have passed SweepArgumentError.
int RunSweepWindow(QApplication& app, const std::optional<std::string>& network,
                   const std::optional<std::string>& bench);

}  // namespace kalvex
