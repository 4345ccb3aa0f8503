// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Exercise engine: generator, answer tiles, round flow; the points rule is points/.
#include "points/points.h"

#include <cstdint>

namespace exercise {

// Exercise kinds as handed from the generator to the tile filler.
inline constexpr int kindAddSub = 1;
inline constexpr int kindMultiply = 5;
inline constexpr int kindDivide = 9;

// Makes the next exercise (operands, operator, answer) for game.mode and
// writes the sixteen answer tiles for it.
void generateExercise();

// Writes correctTile and tileTexts 1..16 for game.answer and the given kind.
void fillAnswerTiles(int exerciseKind);

// Round flow, run after drawFrame in every pass: the click step, then the timer step.
void clickStep();
void timerStep();

// What a click on the headline bar before the round does; the shell installs
// the top-list shortcut here. The default ends the pre-round like the shortcut.
extern void (*topListShortcut)();

}  // namespace exercise
