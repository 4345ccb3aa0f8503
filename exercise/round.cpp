// SPDX-License-Identifier: GPL-3.0-or-later
#include "exercise/exercise.h"

#include "platform/clock.h"
#include "platform/sound.h"
#include "state/game_state.h"

namespace exercise {

using state::enterScreenState;
using state::game;
using state::headlineCell;
using state::roundOverNo;
using state::ScreenState;
using state::statusCell;

namespace {

// Phase countdown values, in main-loop passes.
constexpr std::int32_t startCountdownPasses = 280;
constexpr std::int32_t feedbackPasses = 500;
constexpr std::int32_t makeExerciseAt = 40;
constexpr std::int32_t openExerciseAt = 1;
// Lies just below makeExerciseAt: the next pass counts 39 down to 38, which meets neither 40 nor
// 1, so no further exercise is made or opened.
constexpr std::int32_t roundOverHold = 39;

// Sound clips.
constexpr int clipOpen = 0;
constexpr int clipRight = 1;
constexpr int clipWrong = 3;

// Values of CellTint::mark.
constexpr std::uint8_t markRight = 1;  // entry 0: last answer right
constexpr std::uint8_t markWrong = 2;  // entry 0: last answer wrong
// Shares the value 1 with markRight; the entry it is stored in tells them apart, since verdicts go
// to entry 0 and this goes to the clicked tile.
constexpr std::uint8_t markClicked = 1;  // the tile clicked in a wrong answer
constexpr int lastMarkedCell = 16;

void defaultTopListShortcut()
{
    enterScreenState(ScreenState::widening);
    game.exerciseNo = roundOverNo;
}

std::uint8_t& markOf(int cell) { return game.cellTints[static_cast<std::size_t>(cell)].mark; }

// Elapsed ms between two tick readings, in wrap-around arithmetic.
std::int32_t ticksBetween(std::uint32_t from, std::uint32_t to)
{
    // Unsigned subtraction survives a tick counter that wraps: from 0xFFFFFFF0 to 0x10 gives 32.
    return static_cast<std::int32_t>(to - from);
}

// Sum that wraps instead of overflowing.
std::int32_t wrappingAdd(std::int32_t a, std::int32_t b)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

void judgeAnswer(int tile)
{
    game.phaseTimer = feedbackPasses;
    const bool right = tile == game.correctTile;
    if (right) {
        markOf(0) = markRight;
        platform::playClip(clipRight);
    } else {
        markOf(tile) = markClicked;
        markOf(0) = markWrong;
        platform::playClip(clipWrong);
    }
    game.answerTick = platform::tickCount();
    game.answerTimeMs = ticksBetween(game.exerciseStartTick, game.answerTick);
    game.totalTimeMs = wrappingAdd(game.totalTimeMs, game.answerTimeMs);
    if (right) {
        ++game.rightCount;
        game.points += points::pointsForTime(game.answerTimeMs);
    } else {
        ++game.wrongCount;
    }
}

void preRoundClick(int cell)
{
    switch (cell) {
    case headlineCell:
        topListShortcut();
        break;
    case statusCell:
        game.phaseTimer = startCountdownPasses;
        game.answerTick = platform::tickCount();
        break;
    // These are the top tiles of the four columns (4 * column + 1), and the cell number itself
    // becomes the mode.
    case 1:
    case 5:
    case 9:
    case 13:
        game.mode = static_cast<std::int8_t>(cell);
        break;
    default:
        break;
    }
}

}  // namespace

void (*topListShortcut)() = defaultTopListShortcut;

void clickStep()
{
    // A hoverCell of 0 means no cell, so entry 0, which holds the verdict, can't be judged as a
    // tile.
    if (game.clickFlag == 0 || game.hoverCell == 0)
        return;
    if (game.exerciseNo != 0)
        judgeAnswer(game.hoverCell);
    else
        preRoundClick(game.hoverCell);
}

void timerStep()
{
    if (game.phaseTimer != 0) {
        --game.phaseTimer;
        // Marks are cleared only when the new exercise replaces the old one. Raising exerciseNo
        // from 0 also makes clickStep treat later clicks as answers.
        if (game.phaseTimer == makeExerciseAt) {
            generateExercise();
            for (int cell = 0; cell <= lastMarkedCell; ++cell)
                markOf(cell) = 0;
            ++game.exerciseNo;
        } else if (game.phaseTimer == openExerciseAt) {
            platform::playClip(clipOpen);
            // Zero stops the countdown, so the clip plays once and the start tick, from which
            // answer time is measured, stays fixed.
            game.phaseTimer = 0;
            game.exerciseStartTick = platform::tickCount();
        }
    }
    // Stands outside the countdown branch so that it also catches a round ended while the timer
    // was 0, as the default shortcut can do.
    if (game.exerciseNo == roundOverNo)
        game.phaseTimer = roundOverHold;
}

}  // namespace exercise
