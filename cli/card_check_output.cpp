/*
 * Renders a CardCheck in two forms: CardCheckText builds a fixed-width table for a terminal, and
 * CardCheckJson builds one JSON object that ends in a newline. Both share a few small helpers.
 * format wraps snprintf, number and cell turn non-finite values from a silent input into null or
 * "-", and pair and balances build the nested JSON objects for the two tones. A block-to-block
 * spread appears only when more than one block was checked; otherwise the table prints "-" and the
 * JSON prints nulls, so a missing spread never reads as zero. Nothing here keeps state between
 * calls.
 */
#include "cli/card_check_output.h"

#include <cmath>
#include <cstdio>
#include <optional>

#include "cli/output.h"

namespace kalvex::cli {

namespace {

// Formats one value into a 64-byte buffer; snprintf truncates a longer result instead of writing
// past the buffer.
std::string format(const char* pattern, double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, pattern, value);
    return buf;
}

// A JSON number, or null for what JSON cannot hold.
std::string number(double value) { return std::isfinite(value) ? format("%.6g", value) : "null"; }

// A table cell: the value in `pattern`, or "-" for silence.
std::string cell(const char* pattern, double value) {
    return std::isfinite(value) ? format(pattern, value) : "-";
}

// The two tones in hertz, indexed like the Balance arrays; each name serves as a JSON key and,
// with " Hz" added, as a table label.
const char* const kToneNames[2] = {"1102.5", "11025"};

// x and y are inserted verbatim, so they must already be JSON values such as number()'s output or
// "null"; the member names a and b are not escaped.
std::string pair(const char* a, const std::string& x, const char* b, const std::string& y) {
    return std::string("{\"") + a + "\":" + x + ",\"" + b + "\":" + y + "}";
}

// `known` false: nulls, for a spread that one block cannot show.
std::string balances(const std::array<Balance, 2>& b, bool known = true) {
    // Builds, for example, {"1102.5":{"gain_db":0.012,"phase_deg":-0.3},"11025":{...}}, with a
    // comma only before the second tone.
    std::string out = "{";
    for (int t = 0; t < 2; ++t) {
        out += std::string(t ? "," : "") + "\"" + kToneNames[t] + "\":" +
               pair("gain_db", known ? number(b[t].gainDb) : "null", "phase_deg",
                    known ? number(b[t].phaseDeg) : "null");
    }
    return out + "}";
}

}  // namespace

std::string CardCheckText(const CardCheck& c, bool calibrated) {
    // A spread needs two blocks at least; with one there is none to show, not a zero.
    const bool spread = c.blocks > 1;
    // "block" is singular only for exactly one, so zero reads "0 blocks". Gap frames and device
    // xruns stay separate here, while the JSON adds them together.
    std::string out = "Card check over " + std::to_string(c.blocks) +
                      (c.blocks == 1 ? " block, " : " blocks, ") + std::to_string(c.gapFrames) +
                      " gap frames, " + std::to_string(c.deviceXruns) + " device xruns\n";
    if (!c.leftOut.empty()) {
        std::string list;
        // Joins the block numbers as "3, 7".
        for (const int b : c.leftOut) list += (list.empty() ? "" : ", ") + std::to_string(b);
        out += "Left out for a discontinuity: block" +
               std::string(c.leftOut.size() > 1 ? "s " : " ") + list + "\n";
    }
    if (!calibrated) {
        out +=
            "Uncalibrated: no calibration in the settings file, so the predictions use the "
            "default constants\n";
    }
    // The header's column widths match the snprintf pattern below, so the two must change
    // together.
    out += "\ninput    level        clipped   noise floor   THD at 1102.5 Hz\n";
    for (int ch = 0; ch < 2; ++ch) {
        char line[160];
        std::snprintf(line, sizeof line, "%-8s %6s dBFS  %8lld   %6s dBFS   %s dB\n",
                      ch ? "right" : "left", cell("%.1f", c.levelDbfs[ch]).c_str(),
                      static_cast<long long>(c.clipped[ch]), cell("%.1f", c.noiseDbfs[ch]).c_str(),
                      cell("%.1f", c.thdDb[ch]).c_str());
        out += line;
    }
    out += "\nright vs left   gain        phase        spread from block to block\n";
    for (int t = 0; t < 2; ++t) {
        char line[160];
        // The tone label is padded to 13 columns; "1102.5 Hz" fills nine of them.
        std::snprintf(line, sizeof line, "%-13s   %6s dB   %7s deg  %s dB, %s deg\n",
                      (std::string(kToneNames[t]) + " Hz").c_str(),
                      cell("%.3f", c.balance[t].gainDb).c_str(),
                      cell("%.2f", c.balance[t].phaseDeg).c_str(),
                      spread ? cell("%.2g", c.balanceSpread[t].gainDb).c_str() : "-",
                      spread ? cell("%.2g", c.balanceSpread[t].phaseDeg).c_str() : "-");
        out += line;
    }
    out += "\nrange    mode   one block   measured   blocks for 0.1 %\n";
    // An absent optional prints "-"; otherwise two significant digits and " %", so 0.034 prints as
    // "0.034 %".
    const auto percent = [](const std::optional<double>& p) {
        return p ? format("%.2g", *p) + " %" : std::string("-");
    };
    for (const RangePrediction& p : c.predicted) {
        char line[160];
        std::snprintf(
            line, sizeof line, "%-8s %-4s   %9s   %8s   %s\n", p.range.name, ModeName(p.range.mode),
            percent(p.sigmaPercent).c_str(), percent(p.measuredPercent).c_str(),
            p.blocksForTenthPercent ? std::to_string(*p.blocksForTenthPercent).c_str() : "-");
        out += line;
    }
    // The verdict follows on its own line after a blank line.
    return out + "\n" + c.verdict + "\n";
}

std::string CardCheckJson(const CardCheck& c, bool calibrated) {
    // left_out becomes a JSON array such as [3,7], or [] when no block was left out.
    std::string leftOut = "[";
    for (std::size_t i = 0; i < c.leftOut.size(); ++i) {
        leftOut += (i ? "," : "") + std::to_string(c.leftOut[i]);
    }
    const auto optional = [](const std::optional<double>& v) { return v ? number(*v) : "null"; };
    std::string out =
        std::string("{\"calibrated\":") + (calibrated ? "true" : "false") +
        ",\"blocks\":" + std::to_string(c.blocks) + ",\"left_out\":" + leftOut + "]" +
        ",\"gaps\":" + std::to_string(c.gapFrames + c.deviceXruns) +
        ",\"level_dbfs\":" + pair("left", number(c.levelDbfs[0]), "right", number(c.levelDbfs[1])) +
        ",\"clipped_samples\":" + std::to_string(c.clipped[0] + c.clipped[1]) +
        ",\"noise_dbfs\":" + pair("left", number(c.noiseDbfs[0]), "right", number(c.noiseDbfs[1])) +
        ",\"thd_db\":" + pair("left", number(c.thdDb[0]), "right", number(c.thdDb[1])) +
        ",\"balance\":" + balances(c.balance) +
        ",\"balance_spread\":" + balances(c.balanceSpread, c.blocks > 1) + ",\"predicted\":[";
    // Each prediction carries only its sigma and measured spread; the table's blocks-for-0.1 %
    // column is not included.
    for (std::size_t i = 0; i < c.predicted.size(); ++i) {
        const RangePrediction& p = c.predicted[i];
        out += std::string(i ? "," : "") + "{\"component\":" + JsonString(p.range.name) +
               ",\"mode\":" + JsonString(ModeName(p.range.mode)) +
               ",\"sigma_percent\":" + optional(p.sigmaPercent) +
               ",\"measured_percent\":" + optional(p.measuredPercent) + "}";
    }
    // The verdict goes through JsonString for escaping, and the closing newline keeps the whole
    // object on one line.
    return out + "],\"verdict\":" + JsonString(c.verdict) + "}\n";
}

}  // namespace kalvex::cli
