// SPDX-License-Identifier: GPL-3.0-or-later
// Round passes with the cell under the pointer found by the real board drawing.
#include "board/frame.h"
#include "exercise/exercise.h"
#include "platform/draw.h"
#include "scripted_sources.h"

#include <QImage>

#include <utility>

using board::drawFrameInto;
using exercise::clickStep;
using exercise::timerStep;
using state::game;

namespace {

constexpr int statusX = 150, statusY = 335;  // inside the status bar

}  // namespace

class DrawnPass : public EngineTest {
protected:
    QImage image{310, 370, QImage::Format_RGB32};

    void SetUp() override
    {
        EngineTest::SetUp();
        game.lastFrameTick = now;
    }

    // One main-loop pass: pointer read, frame drawn, click step, timer step.
    void pass(int x, int y, bool click)
    {
        ++now;
        game.hoverCell = 0;
        game.mouseX = x;
        game.mouseY = y;
        game.clickFlag = click ? 1 : 0;
        drawFrameInto(image);
        platform::endDraw();
        clickStep();
        timerStep();
    }
    void idle(int passes)
    {
        for (int n = 0; n < passes; ++n)
            pass(-1, -1, false);
    }
};

// The top-left tile takes x 11..59 and y 71..119; the points around it are gaps.
TEST_F(DrawnPass, GapsAroundTheTopLeftTileSelectNothing)
{
    const std::pair<int, int> gaps[] = {{10, 70}, {10, 95}, {35, 70}, {60, 95}, {35, 120}, {60, 120}, {0, 0}};
    for (const auto& [x, y] : gaps) {
        game.mode = 5;
        pass(x, y, true);
        EXPECT_EQ(game.mode, 5) << x << ", " << y;
    }
    const std::pair<int, int> inside[] = {{11, 71}, {59, 119}, {11, 119}, {59, 71}};
    for (const auto& [x, y] : inside) {
        game.mode = 5;
        pass(x, y, true);
        EXPECT_EQ(game.mode, 1) << x << ", " << y;
    }
    EXPECT_EQ(game.exerciseNo, 0);
    EXPECT_EQ(game.phaseTimer, 0);
}

// The bottom-right tile takes x 191..239 and y 251..299; countdown clicks do nothing.
TEST_F(DrawnPass, BottomRightTileAnswersOnlyInsideAndWhenOpen)
{
    pass(statusX, statusY, true);
    ASSERT_EQ(game.phaseTimer, 279);
    for (int n = 1; n < 278; ++n) {
        pass(n % 2 ? statusX : 215, n % 2 ? statusY : 275, true);
        ASSERT_EQ(game.rightCount + game.wrongCount, 0) << n;
    }
    pass(-1, -1, false);
    ASSERT_EQ(game.exerciseNo, 1);
    ASSERT_EQ(game.phaseTimer, 0);
    game.correctTile = 16;

    for (const auto& [x, y] : {std::pair{190, 275}, std::pair{240, 275}, std::pair{215, 250}, std::pair{215, 300}}) {
        pass(x, y, true);
        EXPECT_EQ(game.phaseTimer, 0) << x << ", " << y;
    }
    now = game.exerciseStartTick + 1000;
    pass(239, 299, true);
    EXPECT_EQ(game.rightCount, 1);
    EXPECT_EQ(game.points, 922);
    EXPECT_EQ(game.phaseTimer, 499);
}
