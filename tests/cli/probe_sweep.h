#pragma once
// kalvex-cli's sweep through a probe client that filters what kalvex plays through a network
// in the time domain, and what it must read there.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>
#include <optional>
#include <string>

#include "cli_runner.h"
#include "probe/probe_process.h"
#include "sweep/network.h"

namespace kalvex::test {

// A sweep as a user runs it through the probe: once more when the audio had gaps, as told by
// kalvex-cli's status or by the probe. Nothing when the second run had gaps too: a machine
// that busy cannot tell how well the sweep measures.
inline std::optional<CliRun> SweepThroughProbe(WorkFolder& folder, Probe& probe,
                                               const std::string& args) {
    for (int run = 0; run < 2; ++run) {
        const long long before = probe.gaps();
        CliRun result = folder.cli(args);
        const long long after = probe.gaps();
        if (result.status != 4 && after == before) return result;
        std::fprintf(stderr, "gaps (%lld in the probe): %s\n%s", after - before, args.c_str(),
                     result.err.c_str());
    }
    return std::nullopt;
}

// Every point of a calibrated sweep's CSV within 0.5 % in |Z| and 0.3 degrees in theta of
// `network`'s own impedance; `points` of them. Prints the worst errors.
inline void ExpectSweepReads(const std::string& csv, const std::string& network, int points) {
    const auto lines = Split(csv, '\n');
    const auto header = Split(lines.at(0), ',');
    ASSERT_EQ(header.at(0), "frequency_hz");
    ASSERT_EQ(header.at(3), "z_ohm");
    ASSERT_EQ(header.at(4), "theta_deg");
    const auto z = sweep::Network::Parse(network);
    int seen = 0;
    double worstZ = 0.0, worstTheta = 0.0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].empty()) continue;
        const auto cells = Split(lines[i], ',');
        EXPECT_EQ(cells.at(12), "open/short/load") << lines[i];
        const double f = std::stod(cells.at(0));
        const auto expected = z.at(2.0 * std::numbers::pi * f).z;
        const double zError = std::stod(cells.at(3)) / std::abs(expected) - 1.0;
        const double thetaError =
            std::stod(cells.at(4)) - std::arg(expected) * 180.0 / std::numbers::pi;
        EXPECT_NEAR(zError, 0.0, 5e-3) << network << " at " << f << " Hz";
        EXPECT_NEAR(thetaError, 0.0, 0.3) << network << " at " << f << " Hz";
        worstZ = std::max(worstZ, std::fabs(zError));
        worstTheta = std::max(worstTheta, std::fabs(thetaError));
        ++seen;
    }
    EXPECT_EQ(seen, points) << csv;
    std::printf("%s: worst |Z| error %.4f %%, theta %.4f deg\n", network.c_str(), 100 * worstZ,
                worstTheta);
}

}  // namespace kalvex::test
