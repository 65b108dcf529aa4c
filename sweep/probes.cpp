/*
 * Connects the meter bench's component texts to the sweep's network grammar: a parsed Component is
 * written back as series R, L and C parts and parsed again as a Network. ParseVirtualProbes tries
 * the component form first and falls back to a network; ParseSweepProbes takes the component path
 * only for "ref"; AdmittanceOf wraps a Network as a function of angular frequency.
 */
#include "sweep/probes.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace kalvex::sweep {

namespace {

// The series parts of a component as the network grammar writes them.
std::string networkText(const Component& c) {
    if (c.open) return "open";
    std::string text;
    const auto part = [&text](const char* name, double value) {
        // Zero-valued parts are left out, and when all three are zero the text is "short"; %.17g
        // keeps enough digits for the double to read back unchanged.
        if (value == 0.0) return;
        char number[40];
        std::snprintf(number, sizeof number, "%.17g", value);
        text += (text.empty() ? "" : "+") + std::string(name) + "=" + number;
    };
    part("R", c.r);
    part("L", c.l);
    part("C", c.c);
    return text.empty() ? "short" : text;
}

}  // namespace

VirtualProbes ParseVirtualProbes(std::string_view text,
                                 const std::function<double()>& standardOhms) {
    try {
        const Component c = ParseProbes(text, standardOhms);
        return {Network::Parse(networkText(c)), c};
    } catch (const std::invalid_argument& componentError) {
        try {
            return {Network::Parse(text), std::nullopt};
        } catch (const std::invalid_argument&) {
            // When both forms fail, the component's error is the one reported.
            throw componentError;
        }
    }
}

Network ParseSweepProbes(std::string_view text, const std::function<double()>& standardOhms) {
    std::string word(text);
    // Blanks and case are ignored only for this test, so " REF " takes the ref path while other
    // text reaches Network::Parse unchanged.
    std::erase_if(word, [](char ch) { return std::isspace(static_cast<unsigned char>(ch)); });
    std::transform(word.begin(), word.end(), word.begin(), [](char ch) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    });
    if (word != "ref") return Network::Parse(text);
    return Network::Parse(networkText(ParseProbes(text, standardOhms)));
}

ProbeAdmittance AdmittanceOf(const Network& network) {
    return [network](double w) -> std::optional<Complex> {
        const Impedance z = network.at(w);
        // An open network draws no current, so zero admittance; a zero impedance has no finite
        // admittance and gives nullopt.
        if (z.open) return Complex{};
        if (z.z == 0.0) return std::nullopt;
        const std::complex<double> y = 1.0 / z.z;
        return Complex{y.real(), y.imag()};
    };
}

}  // namespace kalvex::sweep
