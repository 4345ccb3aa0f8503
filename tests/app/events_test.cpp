// SPDX-License-Identifier: GPL-3.0-or-later
// Event translation: what the window system sends becomes one code per pass.
#include "shell_fixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QTest>
#include <QWidget>
#include <QWindow>

using app::runPass;
using state::game;
using state::ScreenState;

namespace {

// Sends input through Qt or posts codes directly, then checks which code and widget number
// platform::waitEvent hands back, one event per call. Tests that read the queue empty it first,
// because leftover events would be mistaken for the ones under test. Two tests go on through whole
// passes to see what the game does with a code.
int takeEvent(int& widgetNo) { return platform::waitEvent(0, widgetNo); }

// Takes events until one with a code other than "any other" comes, or none is left.
int nextActedOn(int& widgetNo)
{
    // The bound keeps a steady stream of other events from hanging the test; -1 then matches no
    // expected code. An empty queue ends the loop early with noEventCode.
    for (int i = 0; i < 64; ++i) {
        const int code = takeEvent(widgetNo);
        if (code != platform::otherEventCode)
            return code;
    }
    return -1;
}

void clearQueue()
{
    int no = 0;
    while (takeEvent(no) != platform::noEventCode) {
    }
}

}  // namespace

TEST_F(ShellTest, LeftPressIs513AndADoubleClickIsNot)
{
    QWindow* w = platform::mainWindowForTest()->windowHandle();
    clearQueue();
    int no = 0;
    QTest::mousePress(w, Qt::LeftButton, {}, QPoint(100, 100));
    EXPECT_EQ(nextActedOn(no), platform::leftPressCode);
    QTest::mouseRelease(w, Qt::LeftButton, {}, QPoint(100, 100));
    clearQueue();
    QTest::mouseDClick(w, Qt::LeftButton, {}, QPoint(100, 100));
    int presses = 0;
    // Reads to the end of the queue instead of stopping at the first press, so a second press code
    // would raise the count to 2.
    for (int code; (code = takeEvent(no)) != platform::noEventCode;)
        presses += code == platform::leftPressCode;
    // the double click sequence holds the first press only
    EXPECT_EQ(presses, 1);
    clearQueue();
    QTest::mousePress(w, Qt::RightButton, {}, QPoint(100, 100));
    EXPECT_NE(nextActedOn(no), platform::leftPressCode);
}

TEST_F(ShellTest, CloseRequestIs16AndLeavesTheWindowOpen)
{
    clearQueue();
    QWidget* win = platform::mainWindowForTest();
    // what the window manager's close button delivers
    QCloseEvent close;
    QCoreApplication::sendEvent(win->windowHandle(), &close);
    int no = 0;
    EXPECT_EQ(nextActedOn(no), platform::closeRequestCode);
    EXPECT_TRUE(win->isVisible());
}

TEST_F(ShellTest, ButtonPressIs13100WithItsNumber)
{
    for (int button : {1, 2, 11, 112, 113, 12}) {
        clearQueue();
        auto* b = qobject_cast<QAbstractButton*>(platform::widgetForTest(button));
        ASSERT_NE(b, nullptr);
        b->click();
        // Starts at -1 because 0 is itself a widget number.
        int no = -1;
        EXPECT_EQ(nextActedOn(no), platform::widgetEventCode) << button;
        EXPECT_EQ(no, button);
    }
}

TEST_F(ShellTest, SpaceOnAFocusedButtonPressesIt)
{
    // Qt gives keyboard focus only within the active window, so activation comes before
    // focusWidget.
    QApplication::setActiveWindow(platform::mainWindowForTest());
    platform::focusWidget(12);
    clearQueue();
    QTest::keyClick(platform::widgetForTest(12), Qt::Key_Space);
    int no = -1;
    EXPECT_EQ(nextActedOn(no), platform::widgetEventCode);
    EXPECT_EQ(no, 12);
}

TEST_F(ShellTest, OnlyOneEventIsTakenPerPass)
{
    // Both Retry transitions are allowed from any state. If one pass took both events, the first
    // check would already find retryFromWideView.
    clearQueue();
    platform::postEvent(platform::widgetEventCode, 2);
    platform::postEvent(platform::widgetEventCode, 12);
    runPass();
    EXPECT_EQ(game.screenState, ScreenState::retryFromNameRow);
    runPass();
    EXPECT_EQ(game.screenState, ScreenState::retryFromWideView);
}

TEST_F(ShellTest, PointerOutsideTheClientAreaReadsMinusOne)
{
    struct Case {
        int x, y, expectX, expectY;
    };
    // The client area is 312 by 372, so 311 and 371 are the last valid coordinates. One coordinate
    // outside turns both to -1: (312, 10) loses its valid 10 too.
    const Case cases[] = {{0, 0, 0, 0}, {311, 371, 311, 371}, {312, 10, -1, -1},
                          {10, 372, -1, -1}, {-1, 5, -1, -1}, {5, -3, -1, -1}};
    for (const Case& c : cases) {
        platform::setPointerOverride(true, c.x, c.y);
        // 7 is in no expected result, so a coordinate left unwritten fails the check.
        std::int32_t x = 7, y = 7;
        platform::readPointer(x, y);
        EXPECT_EQ(x, c.expectX) << c.x << "," << c.y;
        EXPECT_EQ(y, c.expectY) << c.x << "," << c.y;
    }
}

TEST_F(ShellTest, CloseRequestInAPassEndsTheProgramWithZero)
{
    clearQueue();
    platform::postEvent(platform::closeRequestCode);
    EXPECT_EQ(passesUntilEnd(5), 1);
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(launches.empty());
}
