// SPDX-License-Identifier: GPL-3.0-or-later
#include "board/frame.h"

#include "board/texts.h"
#include "board/tint.h"
#include "board/tuning.h"
#include "platform/clock.h"
#include "platform/draw.h"
#include "state/game_state.h"

#include <algorithm>

namespace board {

using state::CellTint;
using state::game;
using state::headlineCell;
using state::roundOverNo;
using state::statusCell;
using state::timeBarCell;
namespace {

const CellTint& tintOf(int cell) { return game.cellTints[static_cast<std::size_t>(cell)]; }

bool pointerIn(Area a)
{
    return a.left < game.mouseX && game.mouseX < a.right && a.top < game.mouseY && game.mouseY < a.bottom;
}

bool beforeRoundIdle() { return game.exerciseNo == 0 && game.phaseTimer == 0; }

void fill(Box b, platform::Colour c) { platform::fillBox(b.x, b.y, b.w, b.h, c); }
void outline(Box b, platform::Colour c) { platform::outlineBox(b.x, b.y, b.w, b.h, c); }

platform::Colour backgroundColour()
{
    const std::uint8_t mark = tintOf(0).mark;
    if (game.phaseTimer > flashEnd && mark != 0)
        return mark == 2 ? redFlash(0, game.phaseTimer) : greenFlash(0, game.phaseTimer);
    return plainTint(0);
}

// A bar takes the hover colour only while the round has not started.
void drawBar(int cell, Box outlineBox, Area hover)
{
    driftTint(cell, game.frameDeltaMs);
    platform::Colour c = plainTint(cell);
    if (beforeRoundIdle() && pointerIn(hover)) {
        c = hoverColour(cell);
        game.hoverCell = cell;
    }
    fill(insideOf(outlineBox), c);
}

void drawTimeBar()
{
    driftTint(timeBarCell, game.frameDeltaMs);
    fill(insideOf(timeBarOutline), plainTint(timeBarCell));

    game.shownElapsedMs = elapsedForFrame();
    game.timeLevel = std::min(game.shownElapsedMs / msPerLevelStep, timeLevelMax);
    int red = game.timeLevel;
    int green = componentMax - game.timeLevel;
    if (game.exerciseNo == roundOverNo) {
        // The level fades into the bar's own tint.
        game.endFade += endFadeStep;
        const CellTint& t = tintOf(timeBarCell);
        red = offsetComponent(static_cast<float>(std::max(0, red - game.endFade)), t.chanA);
        green = offsetComponent(static_cast<float>(std::max(0, green - game.endFade)), t.chanB);
    }
    platform::fillBox(timeLevelX, game.timeLevel + timeLevelTop, timeLevelWidth,
                      timeLevelFullHeight - game.timeLevel, platform::rgb(red, green, 0));
}

int correctGlow(std::int32_t phaseTimer)
{
    const int g = phaseTimer > glowFadeStart ? (feedbackStart - phaseTimer) / 2 : (phaseTimer - glowEnd - 1) * glowFadeStep;
    return std::min(g, glowMax);
}

int modeGlow(std::int32_t phaseTimer)
{
    const bool fading = phaseTimer > glowEnd && phaseTimer <= glowFadeStart;
    return fading ? (phaseTimer - glowEnd - 1) * glowFadeStep : glowMax;
}

platform::Colour tileColour(int cell, int column, int row)
{
    platform::Colour c = plainTint(cell);
    if (game.phaseTimer == 0 && pointerIn(tileHover(column, row))) {
        c = hoverColour(cell);
        game.hoverCell = cell;
    }
    if (cell == game.correctTile && game.phaseTimer > glowEnd)
        c = glowColour(cell, correctGlow(game.phaseTimer));
    if (game.phaseTimer > flashEnd && tintOf(cell).mark != 0)
        c = redFlash(cell, game.phaseTimer);
    if (game.exerciseNo == 0 && cell == game.mode && (game.phaseTimer == 0 || game.phaseTimer > glowEnd))
        c = glowColour(cell, modeGlow(game.phaseTimer));
    return c;
}

}  // namespace

std::int32_t elapsedForFrame()
{
    std::int32_t ms;
    if (game.phaseTimer != 0) {
        const auto a = static_cast<std::int32_t>(game.answerTick - game.exerciseStartTick);
        ms = a / msPerLevelStep < game.phaseTimer ? a : game.phaseTimer * msPerLevelStep;
    } else {
        ms = static_cast<std::int32_t>(platform::tickCount() - game.exerciseStartTick);
    }
    // A negative tick difference counts as no time at all.
    return std::max(ms, 0);
}

void drawFrameInto(platform::Image& target)
{
    driftTint(0, game.frameDeltaMs);
    platform::beginDraw(target);
    platform::clear(backgroundColour());
    game.textFade = textFadeFor(game.phaseTimer);

    outline(headlineOutline, outlineRed);
    outline(statusOutline, outlineRed);
    outline(timeBarOutline, outlineRed);
    drawBar(headlineCell, headlineOutline, headlineHover);
    drawBar(statusCell, statusOutline, statusHover);
    drawTimeBar();

    drawHeadline();
    drawStatusLine();
    if (game.exerciseNo != roundOverNo)
        drawTimeText();

    game.frameDeltaMs = static_cast<std::int32_t>(platform::tickCount() - game.lastFrameTick);

    for (int column = 0; column < gridSize; ++column) {
        for (int row = 0; row < gridSize; ++row) {
            const int cell = tileCell(column, row);
            outline(tileOutline(column, row), outlineRed);
            driftTint(cell, game.frameDeltaMs);
            fill(insideOf(tileOutline(column, row)), tileColour(cell, column, row));
            drawTileText(cell, column, row);
        }
    }
    game.lastFrameTick = platform::tickCount();
}

}  // namespace board
