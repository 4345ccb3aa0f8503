// The screen-state machine, counted in passes of the main loop.
#include "shell_fixture.h"

#include "exercise/exercise.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QWidget>
#include <QWindow>

namespace {

// Runs passes until done() holds; returns how many ran (-1 past the limit).
template <typename Done>
int passesUntil(Done done, int limit = 1000)
{
    for (int i = 1; i <= limit; ++i) {
        runPass();
        if (done())
            return i;
    }
    return -1;
}

void endTheRound() { game.exerciseNo = 21; }

void growNameRow()
{
    endTheRound();
    passesUntil([] { return platform::clientHeight() == 412 && game.nameFocusGiven; });
}

}  // namespace

TEST_F(ShellTest, NameRowGrowsInFortyPassesAndTheFortyFirstGivesFocus)
{
    QApplication::setActiveWindow(platform::mainWindowForTest());
    endTheRound();
    EXPECT_EQ(passesUntil([] { return platform::clientHeight() == 412; }), 40);
    EXPECT_EQ(platform::clientWidth(), 312);
    EXPECT_FALSE(game.nameFocusGiven);
    runPass();
    EXPECT_TRUE(game.nameFocusGiven);
    EXPECT_TRUE(platform::widgetHasFocus(0));
    runPass();
    EXPECT_EQ(platform::clientHeight(), 412);
}

TEST_F(ShellTest, NothingMovesWhileTheRoundRuns)
{
    game.screenState = 10;
    for (int i = 0; i < 50; ++i)
        runPass();
    EXPECT_EQ(platform::clientHeight(), 372);
    EXPECT_EQ(platform::clientWidth(), 312);
    EXPECT_TRUE(launches.empty());
}

TEST_F(ShellTest, UploadCollapsesThenWidensAroundTheCentre)
{
    growNameRow();
    const int x0 = platform::windowX();
    const int y0 = platform::windowY();
    game.screenState = 2;  // what a sent score leaves
    EXPECT_EQ(passesUntil([] { return platform::clientHeight() == 372; }), 40);
    EXPECT_EQ(game.screenState, 2);
    runPass();
    EXPECT_EQ(game.screenState, 3);
    EXPECT_EQ(platform::clientWidth(), 314);
    EXPECT_EQ(passesUntil([] { return platform::clientWidth() == 762; }), 224);
    EXPECT_EQ(game.screenState, 3);
    EXPECT_EQ(platform::windowX(), x0 - 225);
    EXPECT_EQ(platform::windowY(), y0);
    runPass();
    EXPECT_EQ(game.screenState, 4);
    for (int i = 0; i < 20; ++i)
        runPass();
    EXPECT_EQ(platform::clientWidth(), 762);
    EXPECT_EQ(platform::clientHeight(), 372);
}

TEST_F(ShellTest, RetryFromTheNameRowRelaunchesAt374)
{
    growNameRow();
    platform::postEvent(platform::widgetEventCode, 2);
    EXPECT_EQ(passesUntilEnd(100), 38);
    EXPECT_EQ(exitCode, 0);
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0], platform::ownExecutablePath());
}

TEST_F(ShellTest, RetryFromTheWideViewRelaunchesAfter56Steps)
{
    endTheRound();
    game.screenState = 3;
    passesUntil([] { return game.screenState == 4; });
    ASSERT_EQ(platform::clientWidth(), 762);
    const int x0 = platform::windowX();
    platform::postEvent(platform::widgetEventCode, 12);
    runPass();
    EXPECT_EQ(platform::clientWidth(), 754);
    EXPECT_EQ(platform::windowX(), x0 + 4);
    EXPECT_EQ(passesUntilEnd(100), 55);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(launches.size(), 1u);
}

TEST_F(ShellTest, HeadlineShortcutWidensFromTheNextPassWithoutTheNameRow)
{
    topListShortcut();
    EXPECT_EQ(game.screenState, 3);
    EXPECT_EQ(game.exerciseNo, 21);
    runPass();
    EXPECT_EQ(platform::clientHeight(), 372);
    EXPECT_EQ(platform::clientWidth(), 314);
    EXPECT_EQ(passesUntil([] { return game.screenState == 4; }), 225);
    EXPECT_EQ(platform::clientWidth(), 762);
    EXPECT_EQ(platform::clientHeight(), 372);
}

TEST_F(ShellTest, RetryStatesWithoutRoomStayPut)
{
    // retry from the name row set while the row is gone only collapses to 372
    endTheRound();
    game.screenState = 10;
    for (int i = 0; i < 10; ++i)
        runPass();
    EXPECT_EQ(platform::clientHeight(), 372);
    EXPECT_TRUE(launches.empty());
    // retry from the wide view set at 312 changes nothing
    game.screenState = 11;
    for (int i = 0; i < 10; ++i)
        runPass();
    EXPECT_EQ(platform::clientWidth(), 312);
    EXPECT_TRUE(launches.empty());
}

TEST_F(ShellTest, CloseRequestTakenByADrainIsLost)
{
    endTheRound();
    runPass();
    ASSERT_EQ(platform::clientHeight(), 373);
    // the close request arrives while the resize's events are drained
    QCoreApplication::postEvent(platform::mainWindowForTest()->windowHandle(), new QCloseEvent);
    animateWindow();
    EXPECT_EQ(platform::clientHeight(), 374);
    EXPECT_EQ(passesUntilEnd(10), -1);
    EXPECT_EQ(platform::clientHeight(), 384);
    platform::postEvent(platform::closeRequestCode);
    EXPECT_EQ(passesUntilEnd(10), 1);
    EXPECT_EQ(exitCode, 0);
}
