/*
 * Builds the LCR function columns. RowMaker collects passes, averages the tone's impedance over
 * each group of `average` passes, and hands one row to the RowWriter when a group is complete.
 * LcrLine renders such a row as text with SI-prefixed values, and DefaultLcrFunction picks a
 * function for each mode. RowMaker's average and counters persist between calls and are reset only
 * by flush. So pass must be called once per block in order, and finish once at the end to write a
 * partial group.
 */
#include "cli/lcr_rows.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace kalvex::cli {

namespace {

// `digits` significant digits in fixed notation: "4.69947", "540", "0.0054".
std::string Printed(double value, int digits) {
    // The number of decimals is digits - 1 - exponent, never negative. For 6 digits, 4.699471 has
    // exponent 0 and prints "4.69947". For 3 digits, 540 has exponent 2 and prints "540". For 2
    // digits, 0.0054 has exponent -3 and prints "0.0054". The large buffer holds %f's full integer
    // digits for large values.
    const int exponent =
        value == 0 ? 0 : static_cast<int>(std::floor(std::log10(std::fabs(value))));
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", std::max(0, digits - 1 - exponent), value);
    return buf;
}

// `digits` significant digits with an SI prefix from f to T.
std::string ValueText(double value, const LcrParameter& p, int digits) {
    const std::string unit = p.unit.empty() ? "" : " " + std::string(p.unit);
    // Zero and unprefixed parameters skip the log10, which is undefined at zero.
    if (!p.prefixed || value == 0) return Printed(value, digits) + unit;
    static constexpr std::array<const char*, 10> kPrefixes = {"f", "p", "n", "u", "m",
                                                              "",  "k", "M", "G", "T"};
    // k is the power of 1000. For 4.7e-6, log10 is -5.33, divided by 3 that is -1.78, and the
    // floor gives k = -2, which is "u". The clamp keeps k within f to T.
    int k = static_cast<int>(std::floor(std::log10(std::fabs(value)) / 3));
    for (;;) {
        k = std::clamp(k, -5, 4);
        const std::string text = Printed(value / std::pow(1000.0, k), digits);
        // 999.9996 rounds up to the next prefix.
        if (k < 4 && std::fabs(std::strtod(text.c_str(), nullptr)) >= 1000) {
            ++k;
            continue;
        }
        // Index k + 5 maps k = -5 to "f" and k = 0 to no prefix.
        const int prefix = k + 5;
        return text + " " + kPrefixes.at(static_cast<std::size_t>(prefix)) + std::string(p.unit);
    }
}

std::string PartText(const LcrParameter& p, double value, double uncertainty, bool averaged) {
    std::string text = std::string(p.name) + " = " + ValueText(value, p, 6);
    // The uncertainty uses 2 significant digits against the value's 6.
    if (averaged) text += " +/- " + ValueText(uncertainty, p, 2);
    return text;
}

}  // namespace

// Every mode other than L and C, including R and Ref., reads RX.
LcrFunction DefaultLcrFunction(MeasurementMode mode) {
    switch (mode) {
        case MeasurementMode::L:
            return LcrFunction::LSRS;
        case MeasurementMode::C:
            return LcrFunction::CSRS;
        default:
            return LcrFunction::RX;
    }
}

std::string LcrLine(const LcrColumns& c, const std::optional<std::string>& passError) {
    std::string line = std::string(LcrFunctionName(c.function)) + " at " +
                       NumberText(ToneFrequency(c.tone)) + " Hz: ";
    // blocks counts every pass in the row, both averaged and left out.
    const int blocks = c.averaged + c.skipped;
    if (c.result) {
        const LcrFunctionInfo& info = LcrFunctionInfoOf(c.function);
        const LcrParameter &a = info.a, &b = info.b;
        // One block measures no spread: no uncertainty is printed rather than a zero.
        const bool averaged = c.averaged > 1;
        line += PartText(a, c.result->value.a, c.result->uncertainty.a, averaged) + ", " +
                PartText(b, c.result->value.b, c.result->uncertainty.b, averaged);
    } else {
        // The fallback order is the row's own compute error, then the last pass's error, then "no
        // block".
        line += "error: " + (c.error ? *c.error : passError.value_or("no block"));
    }
    const bool shorter = blocks < c.requested;  // the last row of a run
    // The count is shown for more than one block, for any block left out, or for a short row. For
    // example, average 4 with a final row of 3 passes, one of them skipped, gives "(3 of 4 blocks,
    // 1 left out)".
    if (blocks > 1 || c.skipped > 0 || shorter) {
        line += " (" + std::to_string(blocks) +
                (shorter ? " of " + std::to_string(c.requested) + " blocks"
                         : std::string(blocks == 1 ? " block" : " blocks"));
        if (c.skipped > 0) line += ", " + std::to_string(c.skipped) + " left out";
        line += ")";
    }
    return line;
}

RowMaker::RowMaker(RowWriter& writer, MeasurementMode mode, std::optional<LcrOptions> lcr,
                   bool notes)
    : writer_(writer), mode_(mode), lcr_(lcr), notes_(notes) {}

void RowMaker::pass(int block, const MeasurementState& state, const PassResult& result) {
    // Silence computes as a plausible value; the row stays as the instrument shows it and the
    // note says what it is. A silent right input alone is what open probes or a large
    // impedance give, so only the left input, which carries the test signal whatever is
    // connected, decides.
    if (const InputSignal signal = SignalOf(state); !signal.left) {
        std::fprintf(stderr, "kalvex-cli: note: block %d: %s\n", block,
                     NoSignalText(signal).c_str());
    }
    // Without LCR options, each pass is written at once as its own row.
    if (!lcr_) {
        writer_.row(block, mode_, result);
        return;
    }
    // A pass with an error, or one whose tone impedance throws, counts as skipped; only the last
    // such error's text is kept.
    if (result.error) {
        ++skipped_;
        skipError_ = result.error;
    } else {
        try {
            average_.add(ToneImpedance(state, lcr_->tone));
        } catch (const ArithmeticError& e) {
            ++skipped_;
            skipError_ = e.what();
        }
    }
    // The row's instrument columns come from the group's last pass, even when that pass was
    // skipped.
    last_ = result;
    lastBlock_ = block;
    // passes_ counts skipped passes as well, so a row spans `average` blocks, not `average` good
    // ones.
    if (++passes_ == lcr_->average) flush();
}

void RowMaker::finish() {
    // passes_ rises only when lcr_ is set, so past this line lcr_ holds a value.
    if (passes_ == 0) return;
    if (notes_) {
        std::fprintf(stderr, "kalvex-cli: note: the last row averages %d of %d blocks\n", passes_,
                     lcr_->average);
    }
    flush();
}

// The mean is computed only if a pass was averaged. When every pass was skipped, both result and
// error stay empty, and LcrLine falls back to the last pass's error.
void RowMaker::flush() {
    LcrColumns columns;
    columns.function = lcr_->function;
    columns.tone = lcr_->tone;
    columns.averaged = average_.count();
    columns.requested = lcr_->average;
    columns.skipped = skipped_;
    if (average_.count() > 0) {
        try {
            columns.result = ComputeLcr(lcr_->function, average_, lcr_->tone);
        } catch (const ArithmeticError& e) {
            columns.error = e.what();
        }
    }
    // skipError_ is set whenever skipped_ > 0. With a single pass, the note is not printed.
    if (notes_ && skipped_ > 0 && passes_ > 1) {
        std::fprintf(stderr, "kalvex-cli: note: block %d: %d of %d blocks left out (%s)\n",
                     lastBlock_, skipped_, passes_, skipError_->c_str());
    }
    writer_.row(lastBlock_, mode_, last_, &columns);
    // The average and counters are cleared so the next group starts empty.
    average_ = ImpedanceAverage();
    passes_ = 0;
    skipped_ = 0;
    skipError_.reset();
}

}  // namespace kalvex::cli
