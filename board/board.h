// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The board's tint drift.
#include <cstdint>

namespace board {

// Seeds the tints of cells 0..19 from the random source and takes the first frame tick.
void initCellTints();

}  // namespace board
