// SPDX-License-Identifier: GPL-3.0-or-later
// Keyboard focus: activating the window (at start, after a minimise and restore, after
// switching windows) never moves it; only Tab and the grown name row do.
#include "shell_fixture.h"

#include "app/layout.h"

#include <QApplication>
#include <QTest>
#include <QWidget>
#include <QWindow>

namespace {

void settle()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// What the window system does on a minimise and restore, or on Alt+Tab away and back.
void leaveAndReturn(bool minimise)
{
    QWidget* win = platform::mainWindowForTest();
    if (minimise) {
        win->showMinimized();
        settle();
        win->showNormal();
    } else {
        QApplication::setActiveWindow(nullptr);
        settle();
    }
    win->activateWindow();
    QApplication::setActiveWindow(win);
    settle();
}

// Types at whatever has the keyboard focus, as a keyboard would.
void typeKeys(const char* keys)
{
    QWindow* w = platform::mainWindowForTest()->windowHandle();
    for (const char* k = keys; *k; ++k) {
        if (*k == '\t')
            QTest::keyClick(w, Qt::Key_Tab);
        else
            QTest::keyClick(w, *k);
    }
    settle();
}

}  // namespace

TEST_F(ShellTest, ActivatingTheWindowNeverMovesTheFocus)
{
    struct Case {
        const char* what;
        int leaves;      // times the window is left and activated again before typing
        bool minimise;   // by minimise and restore, else by switching to another window
    };
    const Case cases[] = {{"start", 0, false}, {"minimise and restore", 1, true}, {"Alt+Tab", 1, false},
                          {"twice each", 2, true}};
    for (const Case& c : cases) {
        SetUp();
        settle();
        for (int i = 0; i < c.leaves; ++i) {
            leaveAndReturn(c.minimise);
            leaveAndReturn(!c.minimise);
        }
        EXPECT_FALSE(platform::widgetHasFocus(layout::nameField.no)) << c.what;
        typeKeys("QQ ");
        EXPECT_EQ(platform::nameFieldText(), "Name") << c.what;
        for (int no : {1, 2, 11, 112, 113, 12})
            EXPECT_FALSE(platform::widgetHasFocus(no)) << c.what << " widget " << no;
    }
}

TEST_F(ShellTest, TabStillReachesTheNameFieldAndActivationKeepsIt)
{
    settle();
    typeKeys("\t");
    ASSERT_TRUE(platform::widgetHasFocus(layout::nameField.no));
    leaveAndReturn(true);
    EXPECT_TRUE(platform::widgetHasFocus(layout::nameField.no));
    QTest::keyClick(platform::mainWindowForTest()->windowHandle(), Qt::Key_End);  // Tab selected the text
    typeKeys("Q");
    EXPECT_EQ(platform::nameFieldText(), "NameQ");
}
