// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// One fixed board for comparing builds: the desktop's offscreen frame and the browser's
// canvas draw it from the same state with the same code. It replaces the game state
// and the random and tick sources (the platform's test seams): for tools and tests
// only, never in a running game.
#include <cstdint>

namespace board {

inline constexpr int sampleModes[] = {1, 5, 9, 13};

// The state of seed: tints from a fixed random sequence, the clock stopped, the mode
// chosen by seed, before the round.
void prepareSampleBoard(std::uint32_t seed);

}  // namespace board
