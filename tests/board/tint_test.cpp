// SPDX-License-Identifier: GPL-3.0-or-later
#include "board_fixture.h"

#include "board/board.h"
#include "exercise/exercise.h"

#include <random>

using board::driftTint;
using board::initCellTints;
using board::plainTint;
using exercise::clickStep;
using exercise::timerStep;
using state::CellTint;
using state::game;

namespace {

using TintTest = BoardTest;

TEST_F(TintTest, InitDrawsFourValuesPerCellInOrder)
{
    // The source returns its lowest value in one pass and its highest in the other. The bound
    // itself is a possible result, so the two passes show both ends of each range.
    for (const bool high : {false, true}) {
        std::vector<std::int32_t> bounds;
        platform::setRandomSource([&](std::int32_t n) {
            bounds.push_back(n);
            return high ? n : 0;
        });
        // The spare record gets no draws, so it is filled with ones first to show that
        // initialisation clears it.
        game.cellTints[20] = CellTint{1, 1, 1, 1, 1};
        now = 4321;
        initCellTints();
        // Twenty cells with four draws each; a draw for record 20 would make it 84.
        ASSERT_EQ(bounds.size(), 80u);
        for (std::size_t i = 0; i < bounds.size(); i += 4) {
            EXPECT_EQ(bounds[i], 64);
            EXPECT_EQ(bounds[i + 1], 16);
            EXPECT_EQ(bounds[i + 2], 100);
            EXPECT_EQ(bounds[i + 3], 50);
        }
        for (int cell = 0; cell < 20; ++cell) {
            EXPECT_EQ(tint(cell).chanA, high ? 64.0f : 0.0f);
            EXPECT_EQ(tint(cell).chanB, high ? 16.0f : 0.0f);
            // Draw 0 gives speed 0.02 and draw 100 gives 0.04 per ms; for chanB the ends are 0.001
            // and 0.011. Both speeds start positive, so the first drift after initialisation
            // rises.
            EXPECT_FLOAT_EQ(tint(cell).speedA, high ? 0.04f : 0.02f);
            EXPECT_FLOAT_EQ(tint(cell).speedB, high ? 0.011f : 0.001f);
            EXPECT_EQ(tint(cell).mark, 0);
        }
        EXPECT_EQ(tint(20).chanA, 0.0f);
        EXPECT_EQ(tint(20).speedA, 0.0f);
        EXPECT_EQ(tint(20).mark, 0);
        // The frame clock is set to now, so that time before initialisation does not count as
        // drift.
        EXPECT_EQ(game.lastFrameTick, 4321u);
    }
}

TEST_F(TintTest, ZeroDeltaMovesNothing)
{
    initCellTints();
    // A copy, not a reference: the drift works on game.cellTints itself, and a reference would
    // compare the records with themselves.
    const auto before = game.cellTints;
    for (int cell = 0; cell <= 20; ++cell)
        driftTint(cell, 0);
    for (int cell = 0; cell <= 20; ++cell) {
        EXPECT_EQ(tint(cell).chanA, before[static_cast<std::size_t>(cell)].chanA);
        EXPECT_EQ(tint(cell).chanB, before[static_cast<std::size_t>(cell)].chanB);
        EXPECT_EQ(tint(cell).speedA, before[static_cast<std::size_t>(cell)].speedA);
        EXPECT_EQ(tint(cell).speedB, before[static_cast<std::size_t>(cell)].speedB);
    }
}

TEST_F(TintTest, OvershootPinsAndTurnsRound)
{
    // 63.9 + 0.04 * 100 would be 67.9. The excess is dropped, not reflected: the value stops at 64
    // and only the sign of the speed changes. The next 16 ms then bring it down by 0.64.
    setTint(3, 63.9f, 8.0f, 0.04f, 0.0f);
    driftTint(3, 100);
    EXPECT_EQ(tint(3).chanA, 64.0f);
    EXPECT_EQ(tint(3).speedA, -0.04f);
    driftTint(3, 16);
    EXPECT_LT(tint(3).chanA, 64.0f);
    EXPECT_FLOAT_EQ(tint(3).chanA, 64.0f - 0.04f * 16);
}

struct BoundCase {
    float chanA, chanB, speedA, speedB;
    std::int32_t deltaMs;
    float endA, endB;
};

TEST_F(TintTest, LandingExactlyOnABoundKeepsTheDirection)
{
    // The speed is 1/32, which a float holds exactly, and 128 ms move the value by exactly 4. That
    // makes 60 + 4 land on 64 without rounding, so the comparisons can be exact and the turn is
    // seen to need a real overshoot.
    const BoundCase cases[] = {
        {60, 8, 0.03125f, 0, 128, 64, 8},    // top of chanA
        {30, 12, 0, 0.03125f, 128, 30, 16},  // top of chanB
        {4, 8, -0.03125f, 0, 128, 0, 8},     // bottom of chanA
        {30, 4, 0, -0.03125f, 128, 30, 0},   // bottom of chanB
    };
    for (const BoundCase& c : cases) {
        setTint(5, c.chanA, c.chanB, c.speedA, c.speedB);
        driftTint(5, c.deltaMs);
        EXPECT_EQ(tint(5).chanA, c.endA);
        EXPECT_EQ(tint(5).chanB, c.endB);
        EXPECT_EQ(tint(5).speedA, c.speedA) << "chanA turned on its bound";
        EXPECT_EQ(tint(5).speedB, c.speedB) << "chanB turned on its bound";
    }
}

// At its slowest chanA covers 0.02 * 16000 = 320, far beyond its range of 64, and chanB covers
// 0.001 * 16000 = 16, just its whole range. So 16 s reach a bound from any start.
TEST_F(TintTest, SixteenSecondsOrMorePinEveryChannelToItsBound)
{
    std::mt19937 gen(7);
    platform::setRandomSource([&](std::int32_t n) { return std::uniform_int_distribution<std::int32_t>(0, n)(gen); });
    for (const std::int32_t delta : {16000, 16001, 60000, 1 << 30}) {
        initCellTints();
        // Rising first, then falling: both bounds of both channels.
        for (int pass = 0; pass < 2; ++pass) {
            // Taken anew in each pass, since the expected bound and the turned speed depend on the
            // direction before this drift.
            const auto before = game.cellTints;
            for (int cell = 0; cell < 20; ++cell) {
                driftTint(cell, delta);
                const CellTint& b = before[static_cast<std::size_t>(cell)];
                const CellTint& t = tint(cell);
                EXPECT_EQ(t.chanA, b.speedA > 0 ? 64.0f : 0.0f) << "cell " << cell << " delta " << delta;
                EXPECT_EQ(t.chanB, b.speedB > 0 ? 16.0f : 0.0f) << "cell " << cell << " delta " << delta;
                EXPECT_EQ(std::abs(t.speedA), std::abs(b.speedA));
                EXPECT_EQ(std::abs(t.speedB), std::abs(b.speedB));
                // Only the slowest chanB, 0.001 per ms from 0 in exactly 16 s, lands on its bound.
                const bool landsExactly = delta == 16000 && pass == 0 && b.chanB == 0.0f && b.speedB == 0.001f;
                // Needs no exception for chanA: at least 320 of travel in a range of 64 overshoots
                // from any start.
                EXPECT_EQ(t.speedA, -b.speedA);
                if (!landsExactly) {
                    EXPECT_EQ(t.speedB, -b.speedB) << "cell " << cell << " delta " << delta;
                }
            }
        }
    }
}

TEST_F(TintTest, PlainTintRoundsHalvesToEven)
{
    struct Case {
        float chanA, chanB;
        platform::Colour expected;
    };
    // Halves go to the even neighbour: 0.5 becomes 0, 1.5 and 2.5 both become 2, and 63.5 becomes
    // 64. Rounding halves up would give 1 and 3 in the first two rows. 10.49 and 10.51 show that
    // other values go to the nearest.
    const Case cases[] = {
        {0.5f, 0.5f, platform::rgb(0, 0, 0)},     {1.5f, 2.5f, platform::rgb(2, 2, 0)},
        {63.5f, 15.5f, platform::rgb(64, 16, 0)}, {10.49f, 10.51f, platform::rgb(10, 11, 0)},
        {64.0f, 16.0f, platform::rgb(64, 16, 0)},
    };
    for (const Case& c : cases) {
        setTint(7, c.chanA, c.chanB);
        EXPECT_EQ(show(plainTint(7)), show(c.expected)) << c.chanA << ", " << c.chanB;
    }
}

TEST_F(TintTest, SpareRecordNeverDrifts)
{
    // The speeds are not zero on purpose: an ordinary cell would gain 40 in chanA over this
    // second, so standing still must come from the index.
    setTint(20, 5.0f, 5.0f, 0.04f, 0.01f);
    driftTint(20, 1000);
    EXPECT_EQ(tint(20).chanA, 5.0f);
    EXPECT_EQ(tint(20).chanB, 5.0f);
}

// A whole round played through the frames: the tints stay in range, the spare record
// stays zero and the bar records never carry a mark.
TEST_F(TintTest, AWholeRoundKeepsRangesAndMarks)
{
    std::mt19937 gen(3);
    platform::setRandomSource([&](std::int32_t n) { return std::uniform_int_distribution<std::int32_t>(0, n)(gen); });
    game.cellTints = {};
    initCellTints();
    int answers = 0;
    // The pass limit only ends the loop if the round gets stuck; a normal round leaves it at
    // exercise 21.
    for (int pass = 0; pass < 20000 && game.exerciseNo != 21; ++pass) {
        now += 16;
        // Each pass starts without a click and with the pointer off the board, so input happens
        // only where a branch below sets it.
        game.clickFlag = 0;
        game.mouseX = game.mouseY = -1;
        if (game.exerciseNo == 0 && game.phaseTimer == 0) {
            game.mouseX = 100;  // status bar
            game.mouseY = 330;
            game.clickFlag = 1;
        } else if (game.exerciseNo >= 1 && game.phaseTimer == 0) {
            // Every third answer is wrong.
            const int tile = (answers % 3 == 2) ? (game.correctTile % 16) + 1 : game.correctTile;
            // Turns the tile number into a point inside that tile: tile 6 is in column 1, row 1,
            // which gives 90, 150.
            game.mouseX = 60 * ((tile - 1) / 4) + 30;
            game.mouseY = 60 * ((tile - 1) % 4) + 90;
            game.clickFlag = 1;
            ++answers;
        }
        // The frame comes before the click step because drawing finds the cell under the pointer,
        // which the click step then uses.
        frame();
        clickStep();
        timerStep();
        for (int cell = 0; cell < 20; ++cell) {
            ASSERT_GE(tint(cell).chanA, 0.0f);
            ASSERT_LE(tint(cell).chanA, 64.0f);
            ASSERT_GE(tint(cell).chanB, 0.0f);
            ASSERT_LE(tint(cell).chanB, 16.0f);
        }
        for (int cell = 17; cell <= 20; ++cell)
            ASSERT_EQ(tint(cell).mark, 0) << "cell " << cell << " pass " << pass;
        ASSERT_EQ(tint(20).chanA, 0.0f);
        ASSERT_EQ(tint(20).chanB, 0.0f);
        ASSERT_EQ(tint(20).speedA, 0.0f);
        ASSERT_EQ(tint(20).speedB, 0.0f);
    }
    // Shows that the loop ended with the round and not at the pass limit.
    EXPECT_EQ(game.exerciseNo, 21);
    EXPECT_EQ(answers, 20);
    // Answers counted 2, 5, 8, 11, 14 and 17 from zero are the wrong ones among the 20.
    EXPECT_EQ(game.wrongCount, 6);
}

}  // namespace
