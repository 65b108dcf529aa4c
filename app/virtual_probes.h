#pragma once
// The Virtual bench window's choices applied to the virtual bench behind the instrument.

#include "audio/virtual_service.h"
#include "ui/virtual_bench_window.h"

namespace kalvex {

// Moves the probes of `bench` to what the user chose; `standardOhm` is the standard
// resistor's value. A typed component that does not parse, or whose circuit the bench
// cannot simulate, comes back as an error text and leaves the probes where they were;
// nothing is thrown. Window thread.
VirtualBenchWindow::Chooser VirtualProbes(VirtualService& bench, double standardOhm);

}  // namespace kalvex
