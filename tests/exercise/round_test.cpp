// SPDX-License-Identifier: GPL-3.0-or-later
#include "exercise/exercise.h"
#include "platform/sound.h"
#include "scripted_sources.h"
#include "tests/state/screen_state_print.h"

#include <functional>
#include <string>

using exercise::clickStep;
using exercise::timerStep;
using exercise::topListShortcut;
using state::game;
using state::Game;
using state::ScreenState;

namespace {

constexpr int headline = 17;
constexpr int statusBar = 18;

int shortcutCalls = 0;
void countingShortcut() { ++shortcutCalls; }

}  // namespace

// Drives the round as the main loop does, one pass at a time, with the pointer
// over a given cell instead of a drawn frame.
class Round : public EngineTest {
protected:
    void (*savedShortcut)() = nullptr;

    void SetUp() override
    {
        EngineTest::SetUp();
        savedShortcut = topListShortcut;
    }
    void TearDown() override
    {
        topListShortcut = savedShortcut;
        EngineTest::TearDown();
    }

    // The hover rule of the board drawing: the bars only while nothing has
    // started, the tiles whenever no countdown runs.
    static int hoverFor(int pointerCell)
    {
        if (pointerCell == headline || pointerCell == statusBar)
            return game.exerciseNo == 0 && game.phaseTimer == 0 ? pointerCell : 0;
        if (pointerCell >= 1 && pointerCell <= 16)
            return game.phaseTimer == 0 ? pointerCell : 0;
        return 0;
    }

    void pass(int pointerCell = 0, bool click = false)
    {
        game.hoverCell = hoverFor(pointerCell);
        game.clickFlag = click ? 1 : 0;
        clickStep();
        timerStep();
    }

    // Runs passes without clicks until done() holds; the number of passes, or -1.
    int passesUntil(const std::function<bool()>& done, int limit = 1000)
    {
        for (int n = 1; n <= limit; ++n) {
            ++now;
            pass();
            if (done())
                return n;
        }
        return -1;
    }

    static bool exerciseOpen() { return game.exerciseNo >= 1 && game.exerciseNo <= 20 && game.phaseTimer == 0; }

    void startAndOpenFirst()
    {
        pass(statusBar, true);
        ASSERT_EQ(passesUntil(exerciseOpen), 278);
    }

    static int wrongTile() { return game.correctTile % 16 + 1; }

    // Answers the open exercise after ms and waits for the next to open (or the round to end).
    void answerAndWait(bool right, std::uint32_t ms)
    {
        now += ms;
        pass(right ? game.correctTile : wrongTile(), true);
        passesUntil([] { return exerciseOpen() || game.exerciseNo == 21; });
    }
};

TEST_F(Round, StartCountdownMakesAndOpensExerciseOne)
{
    now = 7000;
    pass(statusBar, true);
    EXPECT_EQ(game.phaseTimer, 279);
    EXPECT_EQ(game.answerTick, 7000u);
    EXPECT_EQ(game.exerciseNo, 0);

    int madeIn = -1;
    int openedIn = -1;
    for (int n = 1; n <= 300 && openedIn < 0; ++n) {
        now = 7000 + static_cast<std::uint32_t>(n);
        // clicks on the bars and on the tiles during the countdown do nothing
        pass(n % 3 == 0 ? statusBar : (n % 3 == 1 ? 6 : headline), true);
        if (madeIn < 0 && game.exerciseNo == 1) {
            madeIn = n;
            EXPECT_EQ(game.phaseTimer, 40);
            EXPECT_EQ(game.exerciseStartTick, 0u);
        }
        if (game.phaseTimer == 0)
            openedIn = n;
    }
    EXPECT_EQ(madeIn, 239);
    EXPECT_EQ(openedIn, 278);
    EXPECT_EQ(game.exerciseNo, 1);
    EXPECT_EQ(game.exerciseStartTick, 7278u);
    EXPECT_EQ(game.answerTick, 7000u);
    EXPECT_EQ(game.kindBalance[0] + game.kindBalance[1], 1);  // made once
    EXPECT_EQ(game.rightCount + game.wrongCount, 0);
}

TEST_F(Round, RightAnswerAfterOneSecond)
{
    startAndOpenFirst();
    const std::uint32_t opened = game.exerciseStartTick;
    now = opened + 1000;
    pass(game.correctTile, true);
    EXPECT_EQ(game.points, 922);
    EXPECT_EQ(game.rightCount, 1);
    EXPECT_EQ(game.wrongCount, 0);
    EXPECT_EQ(game.totalTimeMs, 1000);
    EXPECT_EQ(game.answerTimeMs, 1000);
    EXPECT_EQ(game.answerTick, opened + 1000);
    EXPECT_EQ(game.cellTints[0].mark, 1);
    for (std::size_t c = 1; c <= 16; ++c)
        EXPECT_EQ(game.cellTints[c].mark, 0) << c;
    EXPECT_EQ(game.phaseTimer, 499);

    // the next exercise is made in the 459th pass after the click and opens in the 498th
    EXPECT_EQ(passesUntil([] { return game.exerciseNo == 2; }), 459);
    EXPECT_EQ(game.phaseTimer, 40);
    EXPECT_EQ(game.cellTints[0].mark, 0);
    EXPECT_EQ(passesUntil(exerciseOpen), 39);
}

TEST_F(Round, WrongAnswerAfterThreeSeconds)
{
    startAndOpenFirst();
    game.points = 100;  // a wrong answer leaves the points alone
    now = game.exerciseStartTick + 3000;
    const int clicked = wrongTile();
    pass(clicked, true);
    EXPECT_EQ(game.wrongCount, 1);
    EXPECT_EQ(game.rightCount, 0);
    EXPECT_EQ(game.totalTimeMs, 3000);
    EXPECT_EQ(game.points, 100);
    EXPECT_EQ(game.cellTints[0].mark, 2);
    EXPECT_EQ(game.cellTints[static_cast<std::size_t>(clicked)].mark, 1);
    EXPECT_EQ(game.cellTints[static_cast<std::size_t>(game.correctTile)].mark, 0);

    // clicks during the feedback do nothing
    for (int n = 1; n < 459; ++n) {
        ++now;
        pass(n % 16 + 1, true);
        ASSERT_EQ(game.wrongCount, 1);
        ASSERT_EQ(game.rightCount, 0);
        ASSERT_EQ(game.exerciseNo, 1) << n;
        ASSERT_EQ(game.cellTints[static_cast<std::size_t>(clicked)].mark, 1);
    }
    pass(5, true);  // the 459th pass: the next exercise and cleared marks
    EXPECT_EQ(game.exerciseNo, 2);
    for (std::size_t c = 0; c <= 16; ++c)
        EXPECT_EQ(game.cellTints[c].mark, 0) << c;
    EXPECT_EQ(game.totalTimeMs, 3000);
}

TEST_F(Round, TwentyAnswersEndTheRound)
{
    game.mode = 1;
    startAndOpenFirst();
    std::int32_t expectedPoints = 0;
    for (int i = 1; i <= 20; ++i) {
        ASSERT_EQ(game.exerciseNo, i);
        ASSERT_TRUE(exerciseOpen());
        const bool right = i % 3 != 0;
        const std::uint32_t ms = 400u * static_cast<std::uint32_t>(i);
        if (right)
            expectedPoints += points::pointsForTime(static_cast<std::int32_t>(ms));
        answerAndWait(right, ms);
    }
    EXPECT_EQ(game.rightCount + game.wrongCount, 20);
    EXPECT_EQ(game.wrongCount, 6);
    EXPECT_EQ(game.points, expectedPoints);
    EXPECT_EQ(game.totalTimeMs, 400 * 210);
    EXPECT_EQ(game.exerciseNo, 21);
    EXPECT_EQ(game.phaseTimer, 39);
    // generateExercise ran 21 times: the 21st is a subtraction
    EXPECT_EQ(game.kindBalance[0], 10);
    EXPECT_EQ(game.kindBalance[1], 11);

    for (int n = 0; n < 2000; ++n) {
        ++now;
        pass(n % 19, true);
        ASSERT_EQ(game.phaseTimer, 39);
        ASSERT_EQ(game.exerciseNo, 21);
    }
    EXPECT_EQ(game.rightCount + game.wrongCount, 20);
    EXPECT_EQ(game.kindBalance[1], 11);
}

TEST_F(Round, LastModeTileWinsAndModesLockAtTheStart)
{
    pass(5, true);
    EXPECT_EQ(game.mode, 5);
    pass(9, true);
    pass(2, true);   // not a mode tile
    pass(16, true);
    EXPECT_EQ(game.mode, 9);
    pass(13, true);
    pass(13, false);  // no press
    pass(1, false);
    EXPECT_EQ(game.mode, 13);
    EXPECT_EQ(game.exerciseNo, 0);
    EXPECT_EQ(game.phaseTimer, 0);
    EXPECT_TRUE(rnd.bounds.empty());

    pass(statusBar, true);
    pass(1, true);  // during the countdown
    EXPECT_EQ(game.mode, 13);
    passesUntil(exerciseOpen);
    const int tile = game.correctTile == 5 ? 9 : 5;
    pass(tile, true);  // an answer now, not a mode
    EXPECT_EQ(game.mode, 13);
    EXPECT_EQ(game.wrongCount, 1);
    EXPECT_TRUE(game.operatorIndex == 2 || game.operatorIndex == 3);
}

TEST_F(Round, HeadlineBeforeTheRoundEndsIt)
{
    pass(headline, true);
    EXPECT_EQ(game.exerciseNo, 21);
    EXPECT_EQ(game.screenState, ScreenState::widening);
    EXPECT_EQ(game.phaseTimer, 39);
    for (int n = 0; n < 600; ++n)
        pass(n % 19, true);
    EXPECT_EQ(game.points, 0);
    EXPECT_EQ(game.rightCount, 0);
    EXPECT_EQ(game.wrongCount, 0);
    EXPECT_EQ(game.totalTimeMs, 0);
    EXPECT_TRUE(rnd.bounds.empty());  // no exercise made
}

TEST_F(Round, HeadlineClickGoesThroughTheInstalledShortcut)
{
    shortcutCalls = 0;
    topListShortcut = countingShortcut;
    pass(headline, true);
    EXPECT_EQ(shortcutCalls, 1);
    EXPECT_EQ(game.exerciseNo, 0);
    EXPECT_EQ(game.screenState, ScreenState::play);

    startAndOpenFirst();
    EXPECT_EQ(shortcutCalls, 1);
}

// Clicks in the gaps give no cell under the pointer; a pointer over a cell without a press does nothing.
TEST_F(Round, NoCellOrNoPressDoesNothing)
{
    const Game before = game;
    game.clickFlag = 1;
    game.hoverCell = 0;
    clickStep();
    game.clickFlag = 0;
    for (int cell : {1, 5, headline, statusBar}) {
        game.hoverCell = cell;
        clickStep();
    }
    EXPECT_EQ(game.mode, before.mode);
    EXPECT_EQ(game.exerciseNo, 0);
    EXPECT_EQ(game.phaseTimer, 0);
    EXPECT_EQ(game.screenState, before.screenState);

    startAndOpenFirst();
    game.clickFlag = 1;
    game.hoverCell = 0;
    clickStep();
    EXPECT_EQ(game.phaseTimer, 0);
    EXPECT_EQ(game.rightCount + game.wrongCount, 0);
}

// Answer times are tick differences in wrap-around arithmetic.
TEST_F(Round, AnswerTimeAcrossTheTickWrap)
{
    now = 0xFFFFFFFFu - 400u;
    pass(statusBar, true);
    passesUntil(exerciseOpen);
    ASSERT_GT(game.exerciseStartTick, 0xFFFFF000u);
    const std::uint32_t opened = game.exerciseStartTick;
    now = opened + 2000u;  // wraps past 0
    ASSERT_LT(now, opened);
    pass(game.correctTile, true);
    EXPECT_EQ(game.answerTimeMs, 2000);
    EXPECT_EQ(game.points, 846);
}

// The round with the clips loaded on OpenAL's null device (the test environment picks it),
// so that what sounds can be asked after every pass.
class RoundHeard : public Round {
protected:
    void SetUp() override
    {
        Round::SetUp();
        ASSERT_TRUE(platform::startSound());
        platform::loadClips();
    }
    void TearDown() override
    {
        platform::stopSound();
        Round::TearDown();
    }

    // The numbers of the clips sounding now, in order ("" for silence).
    static std::string sounding()
    {
        std::string clips;
        for (int n = 0; n < platform::clipCount; ++n)
            if (platform::clipPlaying(n))
                clips += static_cast<char>('0' + n);
        return clips;
    }
    // Silences every clip (reloading stops and replaces them), so the next step is heard alone.
    static void hush()
    {
        platform::loadClips();
        ASSERT_EQ(sounding(), "");
    }
    // Runs passes until the next exercise opens, expecting silence in every pass before it.
    void silentUntilOpen()
    {
        const int n = passesUntil([] {
            const bool open = exerciseOpen();
            if (!open) {
                EXPECT_EQ(sounding(), "") << "exercise " << game.exerciseNo << ", phase " << game.phaseTimer;
            }
            return open;
        });
        ASSERT_GT(n, 0);
    }
};

TEST_F(RoundHeard, EachStepPlaysItsOwnClip)
{
    pass(5, true);  // a mode tile: silent
    pass(statusBar, true);  // the start
    EXPECT_EQ(sounding(), "");
    silentUntilOpen();
    EXPECT_EQ(sounding(), "0") << "opening exercise 1";

    hush();
    now += 1000;
    pass(game.correctTile, true);
    EXPECT_EQ(sounding(), "1") << "right answer";

    hush();
    silentUntilOpen();
    EXPECT_EQ(sounding(), "0") << "opening exercise 2";

    hush();
    now += 1000;
    pass(wrongTile(), true);
    EXPECT_EQ(sounding(), "3") << "wrong answer";

    // the twentieth answer ends the round: no exercise opens and nothing more sounds
    ASSERT_GT(passesUntil(exerciseOpen), 0);
    for (int i = 3; i <= 20; ++i)
        answerAndWait(true, 500);
    ASSERT_EQ(game.exerciseNo, 21);
    hush();
    for (int n = 0; n < 600; ++n) {
        ++now;
        pass(n % 19, true);
    }
    EXPECT_EQ(sounding(), "");
}
