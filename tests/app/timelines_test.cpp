// SPDX-License-Identifier: GPL-3.0-or-later
// The screen-state machine, counted in passes of the main loop.
#include "shell_fixture.h"

#include "exercise/exercise.h"
#include "platform/sound.h"
#include "platform/widgets/topview.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QWidget>
#include <QWindow>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using app::animateWindow;
using app::runPass;
using exercise::topListShortcut;
using state::game;
using state::ScreenState;

namespace {

// Runs passes until done() holds; returns how many ran (-1 past the limit).
template <typename Done>
int passesUntil(Done done, int limit = 1000)
{
    // The condition is tested after the pass, so one that already holds still costs a pass and
    // returns 1. A ProgramEnded thrown by the exit hook passes straight through; tests that expect
    // the end use passesUntilEnd().
    for (int i = 1; i <= limit; ++i) {
        runPass();
        if (done())
            return i;
    }
    return -1;
}

// 21 makes the main loop treat the round as over; at the start value 0 the window stays still even
// with a retry state set.
void endTheRound() { game.exerciseNo = 21; }

// Takes 41 passes from a fresh start: 40 to grow and one to give the focus. Tests that call it
// begin from the full name row.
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
    // exerciseNo is still 0 here, so the state alone must not start a collapse or a relaunch.
    game.screenState = ScreenState::retryFromNameRow;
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
    game.screenState = ScreenState::scoreSent;  // what a sent score leaves
    EXPECT_EQ(passesUntil([] { return platform::clientHeight() == 372; }), 40);
    EXPECT_EQ(game.screenState, ScreenState::scoreSent);
    // Reaching 372 does not change the state in the same pass; the next pass does, and takes its
    // first step of two pixels as well.
    runPass();
    EXPECT_EQ(game.screenState, ScreenState::widening);
    EXPECT_EQ(platform::clientWidth(), 314);
    // Two pixels a pass: (762 - 314) / 2 = 224.
    EXPECT_EQ(passesUntil([] { return platform::clientWidth() == 762; }), 224);
    EXPECT_EQ(game.screenState, ScreenState::widening);
    // Counting the first step, 225 passes moved the window one pixel left apiece, half the 450
    // pixels gained, which keeps the centre in place.
    EXPECT_EQ(platform::windowX(), x0 - 225);
    EXPECT_EQ(platform::windowY(), y0);
    runPass();
    EXPECT_EQ(game.screenState, ScreenState::wide);
    for (int i = 0; i < 20; ++i)
        runPass();
    EXPECT_EQ(platform::clientWidth(), 762);
    EXPECT_EQ(platform::clientHeight(), 372);
}

TEST_F(ShellTest, RetryFromTheNameRowRelaunchesAt374)
{
    growNameRow();
    platform::postEvent(platform::widgetEventCode, 2);
    // Number 2 is the Retry button in the name row. One pixel a pass from 412 reaches 374 in pass
    // 38, and the exit hook's exception ends the count there.
    EXPECT_EQ(passesUntilEnd(100), 38);
    EXPECT_EQ(exitCode, 0);
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0], platform::ownExecutablePath());
}

TEST_F(ShellTest, RetryFromTheWideViewRelaunchesAfter56Steps)
{
    endTheRound();
    game.screenState = ScreenState::widening;
    passesUntil([] { return game.screenState == ScreenState::wide; });
    ASSERT_EQ(platform::clientWidth(), 762);
    const int x0 = platform::windowX();
    platform::postEvent(platform::widgetEventCode, 12);
    runPass();
    // Narrowing goes 8 pixels a pass and shifts the window 4 to the right, so the centre holds
    // here too.
    EXPECT_EQ(platform::clientWidth(), 754);
    EXPECT_EQ(platform::windowX(), x0 + 4);
    // With the pass above that makes 56 steps: 762 - 56 * 8 = 314.
    EXPECT_EQ(passesUntilEnd(100), 55);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(launches.size(), 1u);
}

TEST_F(ShellTest, HeadlineShortcutWidensFromTheNextPassWithoutTheNameRow)
{
    topListShortcut();
    EXPECT_EQ(game.screenState, ScreenState::widening);
    EXPECT_EQ(game.exerciseNo, 21);
    runPass();
    EXPECT_EQ(platform::clientHeight(), 372);
    EXPECT_EQ(platform::clientWidth(), 314);
    // 224 passes take the width from 314 to 762 and one more enters the wide state.
    EXPECT_EQ(passesUntil([] { return game.screenState == ScreenState::wide; }), 225);
    EXPECT_EQ(platform::clientWidth(), 762);
    EXPECT_EQ(platform::clientHeight(), 372);
}

TEST_F(ShellTest, RetryStatesWithoutRoomStayPut)
{
    // retry from the name row set while the row is gone only collapses to 372
    endTheRound();
    // The relaunch comes at height 374 on the way down; a window that starts at 372 is already
    // below it.
    game.screenState = ScreenState::retryFromNameRow;
    for (int i = 0; i < 10; ++i)
        runPass();
    EXPECT_EQ(platform::clientHeight(), 372);
    EXPECT_TRUE(launches.empty());
    // retry from the wide view set at 312 changes nothing
    game.screenState = ScreenState::retryFromWideView;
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
    // Calling the animation directly puts its event drain between the post and the next pass. The
    // drain takes the QCloseEvent, so the ten passes below run on, from 374 to 384.
    animateWindow();
    EXPECT_EQ(platform::clientHeight(), 374);
    EXPECT_EQ(passesUntilEnd(10), -1);
    EXPECT_EQ(platform::clientHeight(), 384);
    // A close request queued as the platform's own event is seen by the very next pass.
    platform::postEvent(platform::closeRequestCode);
    EXPECT_EQ(passesUntilEnd(10), 1);
    EXPECT_EQ(exitCode, 0);
}

TEST_F(ShellTest, TabAwayFromTheNameFieldKeepsTheFocusWhereThePlayerMovedIt)
{
    QApplication::setActiveWindow(platform::mainWindowForTest());
    growNameRow();
    ASSERT_TRUE(platform::widgetHasFocus(0));
    for (int no : {1, 2}) {  // Tab to Upload, then to Retry
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        ASSERT_TRUE(platform::widgetHasFocus(no));
        // With the row fully grown and nameFocusGiven set, further passes must not hand the focus
        // back to the field.
        for (int i = 0; i < 30; ++i)
            runPass();
        EXPECT_TRUE(platform::widgetHasFocus(no)) << "focus taken from " << no;
    }
    EXPECT_EQ(platform::clientHeight(), 412);
}

TEST_F(ShellTest, UploadShowsItsPageInTheViewWithTheTopListClip)
{
    // A loopback port bound but not listening refuses the upload at once: the page says so.
    const int refusing = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(refusing, 0);
    // The zeroed address leaves the port 0, so bind() picks a free one and getsockname() reads it
    // back for the host setting.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(refusing, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(getsockname(refusing, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    QTemporaryDir cache;
    setenv("XDG_CACHE_HOME", cache.path().toLocal8Bit().constData(), 1);
    setenv("SUMSPRINT_HIGHSCORE_HOST", ("127.0.0.1:" + std::to_string(ntohs(addr.sin_port))).c_str(), 1);
    ASSERT_TRUE(platform::soundAvailable());

    growNameRow();
    qobject_cast<QLineEdit*>(platform::widgetForTest(0))->setText("Player1");
    platform::postEvent(platform::widgetEventCode, 1);  // "Upload Score"
    auto* view = dynamic_cast<platform::TopListView*>(platform::widgetForTest(10));
    ASSERT_NE(view, nullptr);
    // Until the widening starts, the check after each pass shows that neither page nor clip has
    // come early; the collapse has to finish first.
    const int uploadedIn = passesUntil([&] {
        if (game.screenState != ScreenState::widening) {
            EXPECT_TRUE(view->toPlainText().isEmpty()) << "shown before the window widens";
            EXPECT_FALSE(platform::clipPlaying(2));
        }
        return game.screenState == ScreenState::widening;
    });
    ASSERT_GT(uploadedIn, 0);
    EXPECT_TRUE(platform::clipPlaying(2));
    QFile page(QString::fromStdString(game.scorePagePath));
    ASSERT_TRUE(page.open(QIODevice::ReadOnly)) << game.scorePagePath;
    QTextDocument built;
    built.setHtml(platform::TopListView::decodePage(page.readAll()));
    EXPECT_TRUE(built.toPlainText().contains("The highscore service could not be reached.")) << built.toPlainText().toStdString();
    // The view is given the cleaned page, which may differ from the file in white space only.
    const auto shown = [&] { return view->toPlainText().simplified().toStdString(); };
    EXPECT_EQ(shown(), built.toPlainText().simplified().toStdString());
    EXPECT_EQ(passesUntil([] { return game.screenState == ScreenState::wide; }), 225);
    EXPECT_EQ(shown(), built.toPlainText().simplified().toStdString());

    // The environment belongs to the whole test process, so later tests would inherit these
    // settings.
    unsetenv("SUMSPRINT_HIGHSCORE_HOST");
    unsetenv("XDG_CACHE_HOME");
    // Held until now so that no other program could listen on the port during the upload.
    close(refusing);
}
