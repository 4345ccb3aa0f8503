// SPDX-License-Identifier: GPL-3.0-or-later
// The main window's place: centred frame included, a frame not yet known left out of the
// sum, and the real window on the offscreen platform centred by its frame.
#include "platform/widgets/window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QScreen>
#include <QWidget>

using platform::centredFrame;
using platform::frameKnown;

TEST(Centring, TheFrameSitsInTheMiddleOfTheArea)
{
    const struct {
        int areaX, areaY, areaW, areaH, frameW, frameH;
        int x, y;
    } cases[] = {
        {0, 0, 1280, 1024, 312, 372, 484, 326},      // no frame: the client
        {0, 0, 1280, 1024, 314, 393, 483, 315},      // openbox's: 1 px sides, a title bar of 20
        {0, 0, 1280, 1024, 315, 394, 482, 315},      // odd leftovers round down
        {1920, 0, 1280, 1024, 314, 393, 2403, 315},  // a second screen to the right
        {0, 30, 1280, 994, 314, 393, 483, 330},      // an area below a panel
        {0, 0, 300, 300, 314, 393, 0, 0},            // larger than the area: at its corner
    };
    for (const auto& c : cases) {
        const platform::FramePlace p = centredFrame(c.areaX, c.areaY, c.areaW, c.areaH, c.frameW, c.frameH);
        EXPECT_EQ(p.x, c.x) << c.frameW << "x" << c.frameH;
        EXPECT_EQ(p.y, c.y) << c.frameW << "x" << c.frameH;
    }
}

TEST(Centring, AFrameSmallerThanTheClientIsNotKnownYet)
{
    EXPECT_FALSE(frameKnown(312, 372, 1, 1));      // right after a window manager starts
    EXPECT_FALSE(frameKnown(312, 372, 312, 371));
    EXPECT_FALSE(frameKnown(312, 372, 400, 300));
    EXPECT_TRUE(frameKnown(312, 372, 312, 372));   // no decorations (or none reported yet)
    EXPECT_TRUE(frameKnown(312, 372, 314, 393));
}

TEST(Centring, TheOpenedWindowIsCentredByItsFrame)
{
    static int argc = 1;
    static char name[] = "app_centre_test";
    static char* argv[] = {name, nullptr};
    platform::startWindowing(argc, argv);
    ASSERT_TRUE(platform::openMainWindow("centred", 312, 372));
    QWidget* window = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->windowTitle() == "centred")
            window = w;
    ASSERT_NE(window, nullptr);
    // a few passes of the event loop, as the game's first frames give it
    QElapsedTimer passes;
    passes.start();
    while (passes.elapsed() < 100)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const QRect area = window->screen()->geometry();
    const QRect frame = window->frameGeometry();
    EXPECT_EQ(window->size(), QSize(312, 372));
    EXPECT_LE(std::abs(2 * frame.x() + frame.width() - (2 * area.x() + area.width())), 1)
        << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height() << " on " << area.width() << "x"
        << area.height();
    EXPECT_LE(std::abs(2 * frame.y() + frame.height() - (2 * area.y() + area.height())), 1)
        << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
    EXPECT_EQ(platform::windowX(), frame.x());
    EXPECT_EQ(platform::windowY(), frame.y());
}
