// SPDX-License-Identifier: GPL-3.0-or-later
// The window state's transition table and its guard.
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "state/game_state.h"
#include "tests/state/screen_state_print.h"

using state::enterScreenState;
using state::game;
using state::Game;
using state::ScreenState;
using state::screenStateAllowed;

namespace {

using enum ScreenState;
constexpr ScreenState allStates[] = {play, scoreSent, widening, wide, retryFromNameRow, retryFromWideView};

// Every allowed (from, to) pair, written out from the round's flow.
const std::set<std::pair<ScreenState, ScreenState>> allowed = {
    {play, play},  // start-up
    // an upload or a Retry, whatever the state
    {play, scoreSent}, {scoreSent, scoreSent}, {widening, scoreSent}, {wide, scoreSent},
    {retryFromNameRow, scoreSent}, {retryFromWideView, scoreSent},
    {play, retryFromNameRow}, {scoreSent, retryFromNameRow}, {widening, retryFromNameRow},
    {wide, retryFromNameRow}, {retryFromNameRow, retryFromNameRow}, {retryFromWideView, retryFromNameRow},
    {play, retryFromWideView}, {scoreSent, retryFromWideView}, {widening, retryFromWideView},
    {wide, retryFromWideView}, {retryFromNameRow, retryFromWideView}, {retryFromWideView, retryFromWideView},
    // the collapse finished, or the top-list shortcut before a round
    {scoreSent, widening}, {play, widening}, {retryFromNameRow, widening}, {retryFromWideView, widening},
    {widening, wide},
};

TEST(ScreenStateTest, OnlyTheListedTransitionsAreAllowed)
{
    for (ScreenState from : allStates)
        for (ScreenState to : allStates)
            EXPECT_EQ(screenStateAllowed(from, to), allowed.contains({from, to}))
                << testing::PrintToString(from) << " -> " << testing::PrintToString(to);
}

TEST(ScreenStateTest, EnterChangesAllowedAndCountsRefused)
{
    for (ScreenState from : allStates)
        for (ScreenState to : allStates) {
            game = Game{};
            game.screenState = from;
            const bool entered = enterScreenState(to);
            EXPECT_EQ(entered, allowed.contains({from, to}));
            EXPECT_EQ(game.screenState, entered ? to : from);
            EXPECT_EQ(game.refusedScreenStates, entered ? 0 : 1);
        }
}

TEST(ScreenStateTest, TheRoundsFlowPassesTheGuard)
{
    game = Game{};
    for (ScreenState next : {play, scoreSent, widening, wide, retryFromWideView})
        EXPECT_TRUE(enterScreenState(next)) << testing::PrintToString(next);
    game = Game{};
    for (ScreenState next : {widening, wide, retryFromNameRow})  // the top-list shortcut
        EXPECT_TRUE(enterScreenState(next)) << testing::PrintToString(next);
    // a wide view never comes back to play, nor is it reached without widening
    EXPECT_FALSE(enterScreenState(play));
    EXPECT_FALSE(enterScreenState(wide));
    EXPECT_EQ(game.screenState, retryFromNameRow);
    EXPECT_EQ(game.refusedScreenStates, 2);
}

}  // namespace
