// SPDX-License-Identifier: GPL-3.0-or-later
#include "board_fixture.h"

using board::plainTint;
using state::game;

namespace {

using platform::rgb;
using FrameTest = BoardTest;

// Sample points clear of texts: fills of the bars and the time bar beside its level.
constexpr int headX = 12, headY = 12;
// These points lie two pixels inside the outline corners checked in the idle frame: 12, 312 inside
// 10, 310 and 252, 12 inside 250, 10.
constexpr int statusX = 12, statusY = 312;
constexpr int barX = 252, barY = 12;

// Expected colour of a glowing tile: chanB gives red and blue, and the glow strength g is added to
// chanA for green. With the fixture's tints cell 1 at g = 191 is (1, 195, 1). Halves round to the
// even number, which the tests with .5 tints rely on.
platform::Colour glow(int cell, int g)
{
    const int rb = static_cast<int>(std::nearbyint(tint(cell).chanB));
    return rgb(rb, static_cast<int>(std::nearbyint(static_cast<float>(g) + tint(cell).chanA)), rb);
}

// Expected colour under the pointer. The channels swap roles compared with glow(): chanB feeds
// green and chanA blue, so cell 17 with tints 52 and 1 gives (0, 9, 116).
platform::Colour hover(int cell)
{
    return rgb(0, static_cast<int>(std::nearbyint(tint(cell).chanB + 8.0f)),
               static_cast<int>(std::nearbyint(tint(cell).chanA + 64.0f)));
}

TEST_F(FrameTest, IdleFrameBeforeTheFirstRound)
{
    frame();
    EXPECT_EQ(show(pixel(3, 3)), show(plainTint(0)));
    EXPECT_EQ(show(pixel(305, 365)), show(plainTint(0)));
    EXPECT_EQ(show(pixel(headX, headY)), show(plainTint(17)));
    EXPECT_EQ(show(pixel(statusX, statusY)), show(plainTint(18)));
    EXPECT_EQ(show(pixel(barX, barY)), show(plainTint(19)));
    // Opposite corners of the head bar, the status bar and the time bar, then the top left corner
    // of tile 6 (column 1, row 1).
    for (const auto& [x, y] : {std::pair{10, 10}, {239, 59}, {10, 310}, {299, 359}, {250, 10}, {299, 299}, {70, 130}})
        EXPECT_EQ(show(pixel(x, y)), show(rgb(255, 0, 0))) << "outline at " << x << ", " << y;
    EXPECT_EQ(show(tilePixel(1)), show(glow(1, 191)));
    EXPECT_EQ(platform::greenOf(tilePixel(1)), 191 + 4);  // chanA of cell 1 is 4
    for (int cell = 2; cell <= 16; ++cell)
        EXPECT_EQ(show(tilePixel(cell)), show(plainTint(cell))) << "tile " << cell;
    // The red stub of the time level: y 270 to 294, x 255 to 294.
    EXPECT_EQ(game.timeLevel, 255);
    for (const auto& [x, y] : {std::pair{255, 270}, {294, 270}, {255, 294}, {260, 294}})
        EXPECT_EQ(show(pixel(x, y)), show(rgb(255, 0, 0))) << x << ", " << y;
    // One pixel beyond each side of the stub, so its extent is fixed from both directions.
    for (const auto& [x, y] : {std::pair{260, 269}, {254, 280}, {295, 280}, {260, 295}})
        EXPECT_EQ(show(pixel(x, y)), show(plainTint(19))) << x << ", " << y;
    EXPECT_EQ(game.hoverCell, 0);
}

// Shared by the bar and tile tests; an expectedHover of 0 means that no cell is under the pointer.
struct HoverCase {
    std::int32_t exerciseNo, phaseTimer;
    int mouseX, mouseY;
    int expectedHover;
};

TEST_F(FrameTest, BarsTakeTheHoverColourOnlyBeforeTheRound)
{
    // The cases step over the edges: in the head bar x = 11 and 237 hit while 10 and 238 miss,
    // although the outline reaches to 239. The last rows keep the pointer on a bar but set a
    // running phase timer or an exercise number, and either one alone stops the hover.
    const HoverCase cases[] = {
        {0, 0, 100, 30, 17},  {0, 0, 11, 11, 17},   {0, 0, 237, 59, 17}, {0, 0, 10, 30, 0},
        {0, 0, 238, 30, 0},   {0, 0, 100, 10, 0},   {0, 0, 100, 60, 0},  {0, 0, 100, 330, 18},
        {0, 0, 297, 359, 18}, {0, 0, 298, 330, 0},  {0, 0, 100, 310, 0}, {0, 0, 270, 100, 0},  // time bar
        {0, 280, 100, 30, 0}, {0, 280, 100, 330, 0}, {3, 0, 100, 30, 0}, {3, 0, 100, 330, 0},
        {21, 39, 100, 330, 0},
    };
    for (const HoverCase& c : cases) {
        game.exerciseNo = c.exerciseNo;
        game.phaseTimer = c.phaseTimer;
        game.mouseX = c.mouseX;
        game.mouseY = c.mouseY;
        frame();
        const std::string where = std::to_string(c.exerciseNo) + "/" + std::to_string(c.phaseTimer) + " at "
                                  + std::to_string(c.mouseX) + ", " + std::to_string(c.mouseY);
        EXPECT_EQ(game.hoverCell, c.expectedHover) << where;
        EXPECT_EQ(show(pixel(headX, headY)), show(c.expectedHover == 17 ? hover(17) : plainTint(17))) << where;
        EXPECT_EQ(show(pixel(statusX, statusY)), show(c.expectedHover == 18 ? hover(18) : plainTint(18))) << where;
        EXPECT_EQ(show(pixel(barX, barY)), show(plainTint(19))) << where;
    }
}

TEST_F(FrameTest, TilesHoverWheneverThePhaseTimerIsZero)
{
    // Tiles start every 60 pixels but end before the next one, so x = 60 and 65 fall in the gap
    // after column 0. Cells count down the columns: 150, 290 is column 2, row 3, hence 4 * 2 + 3 +
    // 1 = 12. Unlike for the bars, the exercise number makes no difference.
    const HoverCase cases[] = {
        {4, 0, 35, 150, 2},    {4, 0, 11, 71, 1},     {4, 0, 59, 119, 1},   {4, 0, 10, 90, 0},
        {4, 0, 60, 90, 0},     {4, 0, 65, 90, 0},     {4, 0, 230, 290, 16}, {4, 0, 150, 290, 12},
        {4, 300, 35, 150, 0},  {0, 0, 35, 150, 2},    {4, 0, -1, -1, 0},
    };
    for (const HoverCase& c : cases) {
        game.exerciseNo = c.exerciseNo;
        game.phaseTimer = c.phaseTimer;
        game.mouseX = c.mouseX;
        game.mouseY = c.mouseY;
        frame();
        const std::string where = std::to_string(c.phaseTimer) + " at " + std::to_string(c.mouseX) + ", "
                                  + std::to_string(c.mouseY);
        EXPECT_EQ(game.hoverCell, c.expectedHover) << where;
        // Tile 1 can be compared with hover() because its cases run in exercise 4. Before the
        // first round it would be the chosen mode's tile, whose glow takes precedence over the
        // hover colour.
        if (c.expectedHover != 0) {
            EXPECT_EQ(show(tilePixel(c.expectedHover)), show(hover(c.expectedHover))) << where;
        }
    }
}

TEST_F(FrameTest, ChosenModeTileKeepsItsGlowUnderThePointer)
{
    game.mode = 5;  // column 1, row 0
    game.mouseX = 90;
    game.mouseY = 90;
    frame();
    // The pointer is still registered on the tile; only the colour ignores it.
    EXPECT_EQ(game.hoverCell, 5);
    EXPECT_EQ(show(tilePixel(5)), show(glow(5, 191)));
    EXPECT_EQ(show(tilePixel(1)), show(plainTint(1)));
}

TEST_F(FrameTest, FirstFrameAfterAWrongAnswer)
{
    // The flash strength is the timer less 245, so 499 gives 254, added to chanA for red. Mark 2
    // on record 0 and mark 1 on a tile select this red flash, while the correct tile starts its
    // own glow at the same time.
    game.exerciseNo = 3;
    game.correctTile = 7;
    game.phaseTimer = 499;
    setTint(0, 0.5f, 3.0f, 0, 0, 2);  // 254.5 rounds to the even 254
    setTint(12, 1.5f, 2.0f, 0, 0, 1);  // 255.5 is capped at 255
    setTint(7, 2.5f, 4.0f);            // glow g = 0: green round(2.5) = 2
    frame();
    EXPECT_EQ(show(pixel(3, 3)), show(rgb(254, 3, 0)));
    EXPECT_EQ(show(tilePixel(12)), show(rgb(255, 2, 0)));
    EXPECT_EQ(show(tilePixel(7)), show(rgb(4, 2, 4)));
    EXPECT_EQ(show(tilePixel(6)), show(plainTint(6)));

    // 246 is the last flashing value, with strength 1, and 245 the first plain one. The correct
    // tile's glow does not stop there: it is at (500 - 246) / 2 = 127 and goes on rising.
    for (const std::int32_t timer : {246, 245}) {
        game.phaseTimer = timer;
        frame();
        const bool flashing = timer > 245;
        // 1 + 0.5 and 1 + 1.5 both round to 2.
        EXPECT_EQ(show(pixel(3, 3)), show(flashing ? rgb(2, 3, 0) : plainTint(0))) << timer;
        EXPECT_EQ(show(tilePixel(12)), show(flashing ? rgb(2, 2, 0) : plainTint(12))) << timer;
        EXPECT_EQ(show(tilePixel(7)), show(glow(7, (500 - timer) / 2))) << timer;
    }
}

TEST_F(FrameTest, FirstFrameAfterARightAnswer)
{
    game.exerciseNo = 3;
    game.correctTile = 7;
    game.phaseTimer = 499;
    // Mark 1 on record 0 turns the background flash green: the strength is now added to chanB, and
    // chanA alone gives red.
    setTint(0, 10.0f, 2.5f, 0, 0, 1);
    frame();
    EXPECT_EQ(show(pixel(3, 3)), show(rgb(10, 255, 0)));  // 256.5 capped
    game.phaseTimer = 300;
    frame();
    EXPECT_EQ(show(pixel(3, 3)), show(rgb(10, 58, 0)));  // 55 + 2.5 = 57.5, to the even 58
}

TEST_F(FrameTest, CorrectTileGlowFadesOutFrom116To101)
{
    game.exerciseNo = 5;
    game.correctTile = 10;
    struct Case {
        std::int32_t timer;
        int g;  // -1: plain
    };
    // The glow rises as (500 - timer) / 2 in whole numbers, so 118 and 117 both give 191. From 116
    // it falls as 12 * (timer - 101): 180 at 116, 12 at 102 and 0 at 101. A glow of 0 still
    // differs from the plain tint, which returns at 100.
    const Case cases[] = {{499, 0}, {400, 50}, {118, 191}, {117, 191}, {116, 180}, {102, 12}, {101, 0}, {100, -1}, {50, -1}};
    for (const Case& c : cases) {
        game.phaseTimer = c.timer;
        frame();
        EXPECT_EQ(show(tilePixel(10)), show(c.g < 0 ? plainTint(10) : glow(10, c.g))) << c.timer;
    }
}

TEST_F(FrameTest, ModeGlowAfterTheStartClick)
{
    // After the start click the glow holds at 191 instead of rising, so 280 does not give the 110
    // of an answered tile. The fade from 116 on is the same.
    const std::pair<std::int32_t, int> cases[] = {{280, 191}, {117, 191}, {116, 180}, {101, 0}, {100, -1}, {40, -1}};
    for (const auto& [timer, g] : cases) {
        game.phaseTimer = timer;
        frame();
        EXPECT_EQ(show(tilePixel(1)), show(g < 0 ? plainTint(1) : glow(1, g))) << timer;
    }
}

struct LevelCase {
    std::int32_t elapsedMs;
    int level;
};

TEST_F(FrameTest, TimeLevelFollowsTheElapsedTime)
{
    game.exerciseNo = 2;
    // One level per 100 ms, rounded down and held within 0 to 255. At -5000 the start tick lies
    // ahead of now, so the difference has to be read as signed to end at 0. The shown time has no
    // upper limit: 900000 ms stays as it is.
    const LevelCase cases[] = {{0, 0}, {99, 0}, {100, 1}, {12345, 123}, {25499, 254}, {25500, 255}, {900000, 255},
                               {-5000, 0}};
    for (const LevelCase& c : cases) {
        // Unsigned subtraction may wrap, as for 900000 with now at 100000, but the difference to
        // now still comes out right.
        game.exerciseStartTick = now - static_cast<std::uint32_t>(c.elapsedMs);
        frame();
        EXPECT_EQ(game.timeLevel, c.level) << c.elapsedMs;
        EXPECT_EQ(game.shownElapsedMs, std::max(c.elapsedMs, 0)) << c.elapsedMs;
        const platform::Colour level = rgb(c.level, 255 - c.level, 0);
        // The fill runs from y = level + 15 down to 294, so it shrinks as time passes: level 123
        // starts at 138 in the colour (123, 132, 0). The bar's tint is not mixed in during the
        // round.
        EXPECT_EQ(show(pixel(256, c.level + 15)), show(level)) << c.elapsedMs;
        EXPECT_EQ(show(pixel(256, 294)), show(level)) << c.elapsedMs;
        EXPECT_EQ(show(pixel(256, c.level + 14)), show(plainTint(19))) << c.elapsedMs;
        EXPECT_EQ(show(pixel(256, 295)), show(plainTint(19))) << c.elapsedMs;
    }
}

TEST_F(FrameTest, ShownTimeAfterAClickFreezesThenFollowsThePhaseTimer)
{
    game.exerciseNo = 2;
    game.exerciseStartTick = 50000;
    game.answerTick = 62000;  // answered after 12 s
    // The time is taken from the answer tick, not from now, which would give 50000. At timer 120
    // the countdown meets the frozen 12000 without a jump, then loses 100 ms per count.
    const std::pair<std::int32_t, std::int32_t> cases[] = {{499, 12000}, {121, 12000}, {120, 12000}, {119, 11900}, {1, 100}};
    for (const auto& [timer, shown] : cases) {
        game.phaseTimer = timer;
        frame();
        EXPECT_EQ(game.shownElapsedMs, shown) << timer;
    }
}

TEST_F(FrameTest, AfterTheRoundTheLevelFadesIntoTheBarWithin51Frames)
{
    game.exerciseNo = 21;
    game.phaseTimer = 39;
    game.exerciseStartTick = 10000;
    game.answerTick = 10000;  // level 0: the longest fade
    setTint(19, 20.5f, 3.5f);
    // Each frame adds 5 to endFade, which is taken from the level's colour. Green starts at 255,
    // so 5 is left after frame 50 and nothing after frame 51. The counter itself is not capped and
    // reaches 300 here.
    for (int n = 1; n <= 60; ++n) {
        frame();
        ASSERT_EQ(game.endFade, 5 * n);
        const platform::Colour level = pixel(256, 200);
        if (n < 51)
            EXPECT_NE(show(level), show(plainTint(19))) << "frame " << n;
        else
            EXPECT_EQ(show(level), show(plainTint(19))) << "frame " << n;
    }
    // Red from the start: max(0, 0 - 5) + 20.5 rounds to 20; green at frame 1: 250 + 3.5 to 254.
    game.endFade = 0;
    frame();
    EXPECT_EQ(show(pixel(256, 200)), show(rgb(20, 254, 0)));
}

TEST_F(FrameTest, DriftDeltasAreTakenAtTheirPlacesInTheFrame)
{
    // Every record rises 0.01 per ms; the tick moves on 10 ms between frames.
    for (int cell = 0; cell < 20; ++cell)
        setTint(cell, 10.0f, 5.0f, 0.01f, 0.0f);
    // Fixes both inputs of the first frame: a previous delta of 0 and a tick that lies exactly 10
    // ms back once now has moved on.
    game.lastFrameTick = now;
    game.frameDeltaMs = 0;
    now += 10;
    frame();
    // Background and bars moved by the previous frame's delta (0), the tiles by this one (10).
    EXPECT_EQ(tint(0).chanA, 10.0f);
    EXPECT_EQ(tint(19).chanA, 10.0f);
    EXPECT_FLOAT_EQ(tint(1).chanA, 10.1f);
    EXPECT_FLOAT_EQ(tint(16).chanA, 10.1f);
    EXPECT_EQ(game.frameDeltaMs, 10);
    EXPECT_EQ(game.lastFrameTick, now);
    now += 10;
    frame();
    // The background is one frame behind: it has only now taken the first frame's 10 ms, while
    // tile 1 has moved by 10 ms twice.
    EXPECT_FLOAT_EQ(tint(0).chanA, 10.1f);
    EXPECT_FLOAT_EQ(tint(1).chanA, 10.2f);
}

TEST_F(FrameTest, TickWrapAroundGivesAPositiveDelta)
{
    // The last tick lies 5 ms before the 32-bit counter wraps and now 5 ms after it. Subtracting
    // modulo 2^32 gives 10; a wider signed type would give a large negative delta.
    now = 5;
    game.lastFrameTick = 0xFFFFFFFBu;
    frame();
    EXPECT_EQ(game.frameDeltaMs, 10);
}

}  // namespace
