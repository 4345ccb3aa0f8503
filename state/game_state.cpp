// SPDX-License-Identifier: GPL-3.0-or-later
#include "state/game_state.h"

namespace state {

// Holds the one game instance and guards its window state: enterScreenState asks
// screenStateAllowed and writes game.screenState only on a yes, otherwise it just counts the
// refusal.
Game game;

bool screenStateAllowed(ScreenState from, ScreenState to)
{
    using enum ScreenState;
    switch (to) {
    case play:
        return from == play;
    case scoreSent:
    case retryFromNameRow:
    case retryFromWideView:
        return true;
    case widening:
        // A second request while already widening or wide is refused, so the widening cannot start
        // over.
        return from != widening && from != wide;
    case wide:
        return from == widening;
    }
    return false;
}

bool enterScreenState(ScreenState next)
{
    if (!screenStateAllowed(game.screenState, next)) {
        ++game.refusedScreenStates;
        return false;
    }
    game.screenState = next;
    return true;
}

void initTables()
{
    game.kindBalance = {};
    game.modeLabels = {};
    // tile label, text before and after "HIGHSCORE" in the headline bar
    game.modeLabels[1] = {"+/-", "+ ", " -", ""};
    game.modeLabels[5] = {"*", "* ", " *", ""};
    game.modeLabels[9] = {"\xF7", "\xF7 ", " \xF7", ""};
    game.modeLabels[13] = {"*/\xF7", "* ", " \xF7", ""};

    // Copies the first text of each mode label, so modeLabels must be filled before this; slots of
    // other numbers stay empty.
    game.tileTexts = {};
    for (int m : {1, 5, 9, 13})
        game.tileTexts[static_cast<std::size_t>(m)] = game.modeLabels[static_cast<std::size_t>(m)][0];

    game.operatorSymbols = {"+", "-", "*", "\xF7", "", ""};
}

std::string decimalText(std::int32_t value)
{
    return std::to_string(value);
}

}  // namespace state
