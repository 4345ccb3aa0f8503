// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The answer points: the game counts them and the highscore service bounds a claimed
// round's score by them.
#include <cstdint>

namespace points {

// Points for a right answer given after ms milliseconds: 1000 at 0 ms,
// falling to 0 at 25000 ms and beyond.
std::int32_t pointsForTime(std::int32_t ms);

}  // namespace points
