// SPDX-License-Identifier: GPL-3.0-or-later
#include "board/sample.h"

#include "board/board.h"
#include "platform/clock.h"
#include "state/game_state.h"

namespace board {

using state::game;
using state::Game;
using state::initTables;
using state::ScreenState;

void prepareSampleBoard(std::uint32_t seed)
{
    // A small linear congruential sequence: the same numbers on every build.
    static std::uint32_t state = 0;
    state = seed * 2654435761u + 1u;
    platform::setRandomSource([](std::int32_t n) {
        state = state * 1664525u + 1013904223u;
        return n <= 0 ? 0 : static_cast<std::int32_t>((state >> 8) % static_cast<std::uint32_t>(n + 1));
    });
    constexpr std::uint32_t stoppedTick = 100'000;  // no time passes: no drift between frames
    platform::setTickSource([] { return stoppedTick; });
    game = Game{};
    initCellTints();
    initTables();
    game.mode = static_cast<std::int8_t>(sampleModes[seed % 4]);
    game.screenState = ScreenState::play;
    game.mouseX = -1;
    game.mouseY = -1;
}

}  // namespace board
