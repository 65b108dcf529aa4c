#pragma once
// The card check as a short table for people and as one JSON object for scripts.

#include <string>

#include "measure/card_check.h"

namespace kalvex::cli {

// `calibrated` false adds a note that the predictions use the default constants.
std::string CardCheckText(const CardCheck& check, bool calibrated = true);

// One line: calibrated, blocks, left_out (blocks left out for a discontinuity), gaps (gap frames
// plus device xruns while the checked blocks were captured: 0 when the audio never broke),
// level_dbfs, clipped_samples, noise_dbfs, thd_db, balance, balance_spread, predicted (with the
// measured spread beside each prediction), verdict. Values that are not finite (a silent input)
// are null, and so is a spread that one block cannot show.
std::string CardCheckJson(const CardCheck& check, bool calibrated = true);

}  // namespace kalvex::cli
