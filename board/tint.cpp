// SPDX-License-Identifier: GPL-3.0-or-later
#include "board/tint.h"

#include "board/board.h"
#include "board/tuning.h"
#include "platform/clock.h"
#include "state/game_state.h"

#include <algorithm>
#include <cmath>

namespace board {

using state::cellCount;
using state::CellTint;
using state::game;
namespace {

// Keeps two slowly drifting colour channels for each cell in game.cellTints and mixes every board
// colour here from them. initCellTints seeds values and speeds, driftTint then moves one cell by
// the elapsed time and turns it round at its bounds, and the colour functions only read the
// result. Seeding has to come first, because drifting only scales the speeds it finds. tintOf adds
// no range check of its own, so callers of the colour functions must pass a valid cell.
CellTint& tintOf(int cell) { return game.cellTints[static_cast<std::size_t>(cell)]; }

float startSpeed(std::int32_t spread, std::int32_t base)
{
    return static_cast<float>((platform::random(spread) + base) / speedDivisor);
}

// One channel step: stored as float before the bound checks.
void advance(float& chan, float speed, std::int32_t deltaMs)
{
    chan = static_cast<float>(static_cast<double>(chan) + static_cast<double>(speed) * deltaMs);
}

}  // namespace

void initCellTints()
{
    for (int cell = 0; cell < driftingCells; ++cell) {
        CellTint& t = tintOf(cell);
        t.chanA = static_cast<float>(platform::random(chanAStartMax));
        t.chanB = static_cast<float>(platform::random(chanBStartMax));
        t.speedA = startSpeed(speedASpread, speedABase);
        t.speedB = startSpeed(speedBSpread, speedBBase);
        t.mark = 0;
    }
    tintOf(cellCount - 1) = CellTint{};
    game.lastFrameTick = platform::tickCount();
}

void driftTint(int cell, std::int32_t deltaMs)
{
    if (cell < 0 || cell >= driftingCells)
        return;
    CellTint& t = tintOf(cell);
    constexpr auto aMax = static_cast<float>(chanAMax);
    constexpr auto bMax = static_cast<float>(chanBMax);
    advance(t.chanA, t.speedA, deltaMs);
    if (t.chanA > aMax) {
        t.chanA = aMax;
        t.speedA = -t.speedA;
    }
    advance(t.chanB, t.speedB, deltaMs);
    if (t.chanB > bMax) {
        t.chanB = bMax;
        t.speedB = -t.speedB;
    }
    if (t.chanA < 0.0f) {
        t.chanA = 0.0f;
        t.speedA = -t.speedA;
    }
    if (t.chanB < 0.0f) {
        t.chanB = 0.0f;
        t.speedB = -t.speedB;
    }
}

platform::Colour plainTint(int cell)
{
    const CellTint& t = tintOf(cell);
    return platform::rgb(roundComponent(t.chanA), roundComponent(t.chanB), 0);
}

int roundComponent(float value)
{
    // The default rounding mode sends exact halves to the even neighbour.
    return static_cast<int>(std::nearbyint(value));
}

int offsetComponent(float offset, float channel)
{
    // Rounding comes before the cap, and only the upper end is bounded.
    return std::min(componentMax, roundComponent(offset + channel));
}

platform::Colour hoverColour(int cell)
{
    const CellTint& t = tintOf(cell);
    // The channels swap roles here: chanB feeds green and chanA blue. Their maxima give 16 + 8 =
    // 24 and 64 + 64 = 128, so no cap is needed.
    return platform::rgb(0, roundComponent(t.chanB + hoverGreenOffset), roundComponent(t.chanA + hoverBlueOffset));
}

// With strength at glowMax, green peaks at 191 + 64 = 255, which just fits without a cap.
platform::Colour glowColour(int cell, int strength)
{
    const CellTint& t = tintOf(cell);
    const int rb = roundComponent(t.chanB);
    return platform::rgb(rb, roundComponent(static_cast<float>(strength) + t.chanA), rb);
}

// Fades as phaseTimer counts down: at 500 the offset is 255 and red is full, at 246 it is 1 and
// the colour is almost the plain tint.
platform::Colour redFlash(int cell, std::int32_t phaseTimer)
{
    const CellTint& t = tintOf(cell);
    return platform::rgb(offsetComponent(static_cast<float>(phaseTimer - flashEnd), t.chanA),
                         roundComponent(t.chanB), 0);
}

platform::Colour greenFlash(int cell, std::int32_t phaseTimer)
{
    const CellTint& t = tintOf(cell);
    return platform::rgb(roundComponent(t.chanA),
                         offsetComponent(static_cast<float>(phaseTimer - flashEnd), t.chanB), 0);
}

platform::Colour fadedTextColour(int cell, int fade)
{
    const CellTint& t = tintOf(cell);
    return platform::rgb(offsetComponent(static_cast<float>(fade), t.chanA), roundComponent(t.chanB), 0);
}

}  // namespace board
