#pragma once
// What sits between the virtual probes when the meter's bench and the sweep's bench share
// them (kalvex-cli serve --virtual and :KALV:PROB): a component text of the meter bench
// ("ref", "short", "C=4.7u,ESR=0.3"), or else any network of the sweep's grammar
// ("speaker(re=6.2,le=0.5m,fs=45,qms=4,qes=0.5)", "R=1k|C=10n").

#include <functional>
#include <optional>
#include <string_view>

#include "audio/virtual_bench.h"
#include "sweep/network.h"

namespace kalvex::sweep {

struct VirtualProbes {
    Network network;                     // what the sweep's bench simulates
    std::optional<Component> component;  // the same as a series R-L-C, when it is one
};

// A component text first (`standardOhms` asked only for "ref"), then a network. Throws
// std::invalid_argument with the component's message when the text is neither. Any thread.
VirtualProbes ParseVirtualProbes(std::string_view text,
                                 const std::function<double()>& standardOhms);

// The network of a sweep's virtual probes: "ref" is the standard resistor of `standardOhms`
// (asked only then; it must be a positive finite resistance), anything else a network of the
// sweep's grammar. Throws std::invalid_argument. Any thread.
Network ParseSweepProbes(std::string_view text, const std::function<double()>& standardOhms);

// The meter bench's load for the network (an open network is no admittance, a short none).
// Pure: any thread.
ProbeAdmittance AdmittanceOf(const Network& network);

}  // namespace kalvex::sweep
