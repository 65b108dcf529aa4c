#pragma once
// The card check as a short table for people and as one JSON object for scripts.

#include <string>

#include "measure/card_check.h"

namespace kalvex::cli {

std::string CardCheckText(const CardCheck& check);

// One line: blocks, gaps (gap frames plus device xruns: 0 when the audio never broke), level_dbfs,
// clipped_samples, noise_dbfs, balance, balance_spread, predicted, verdict. Values that are not
// finite (a silent input) are null, and so is the spread of a check over one block.
std::string CardCheckJson(const CardCheck& check);

}  // namespace kalvex::cli
