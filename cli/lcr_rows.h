#pragma once
// The bench-meter function columns of analyze and measure: --function, --tone, --average.
// Main thread.

#include <optional>
#include <string>

#include "cli/output.h"
#include "measure/lcr.h"
#include "measure/measurement.h"

namespace kalvex::cli {

struct LcrOptions {
    LcrFunction function = LcrFunction::RX;
    Tone tone = Tone::Low;
    int average = 1;  // blocks per row, >= 1
};

// The function a mode reads when only --tone or --average is given: RX in modes R and Ref.,
// LSRS in mode L, CSRS in mode C.
LcrFunction DefaultLcrFunction(MeasurementMode mode);

// "CSRS at 1102.5 Hz: Cs = 4.70012 uF +/- 1.3 nF, Rs = 299.871 mohm +/- 2.1 mohm (4 blocks)":
// the text line of a row; `passError` is the error of the row's last pass. A mean of one block
// has no "+/-"; a row that holds fewer blocks than asked says "(1 of 4 blocks)".
std::string LcrLine(const LcrColumns& columns, const std::optional<std::string>& passError);

// Turns passes into rows. Without LcrOptions every pass is a row, exactly as before. With them
// a row follows every `average` passes: the instrument's columns are those of the row's last
// pass, the function columns come from the mean impedance of the row's passes at the tone. A
// pass that stopped at an arithmetic error is left out of the mean (its impedance is not this
// block's); the row says how many were left out (standard error for CSV and JSON). The CSV and
// JSON rows count the blocks in the mean, and give no uncertainty for a mean of one block.
class RowMaker {
public:
    RowMaker(RowWriter& writer, MeasurementMode mode, std::optional<LcrOptions> lcr, bool notes);

    // `state` as the pass left it, for the tone's impedance.
    void pass(int block, const MeasurementState& state, const PassResult& result);
    // Writes a last, shorter row if passes are waiting.
    void finish();

private:
    void flush();

    RowWriter& writer_;
    MeasurementMode mode_;
    std::optional<LcrOptions> lcr_;
    bool notes_;
    ImpedanceAverage average_;
    int passes_ = 0;
    int skipped_ = 0;
    std::optional<std::string> skipError_;  // the last error that left a pass out
    PassResult last_;
    int lastBlock_ = 0;
};

}  // namespace kalvex::cli
