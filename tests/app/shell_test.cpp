// SPDX-License-Identifier: GPL-3.0-or-later
// Start-up state, tables, window and widget layout, focus order.
#include "shell_fixture.h"

#include "app/layout.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTest>
#include <QWidget>

using state::CellTint;
using state::game;
using state::ScreenState;

namespace {

// Checks a freshly started shell before a single pass has run: game values, label tables, window
// frame, widget places, name field input and the Tab order. Widgets are reached by their layout
// numbers, and the focus order is written in the same numbers. The name row and the wide view's
// widgets exist from the start but lie outside the small window, so the layout test resizes the
// window and asks which rectangles it now covers.
QRect geometryOf(int no)
{
    QWidget* w = platform::widgetForTest(no);
    // A number without a widget gives a null rectangle, so the comparison fails instead of
    // crashing.
    return w ? w->geometry() : QRect();
}

// Counts a rectangle only when it lies wholly inside the client area at its present size, so the
// answer changes after a resize.
bool insideClient(const QRect& r)
{
    return QRect(0, 0, platform::clientWidth(), platform::clientHeight()).contains(r);
}

}  // namespace

TEST_F(ShellTest, StartUpLeavesTheGameAtItsStartValues)
{
    EXPECT_EQ(game.exerciseNo, 0);
    EXPECT_EQ(game.mode, 1);
    EXPECT_EQ(game.screenState, ScreenState::play);
    EXPECT_EQ(game.points + game.rightCount + game.wrongCount + game.totalTimeMs + game.phaseTimer, 0);
    EXPECT_FALSE(game.nameFocusGiven);
    EXPECT_TRUE(game.scorePagePath.empty());
    EXPECT_EQ(game.kindBalance, (std::array<std::int32_t, 3>{0, 0, 0}));
    const CellTint& spare = game.cellTints[20];
    EXPECT_EQ(spare.chanA + spare.chanB + spare.speedA + spare.speedB, 0.0f);
}

TEST_F(ShellTest, TablesHoldTheModeLabelsAndOperators)
{
    EXPECT_EQ(game.tileTexts[1], "+/-");
    EXPECT_EQ(game.tileTexts[5], "*");
    // The division sign as the single byte 0xF7, the form it has in Windows-1252, not as UTF-8.
    EXPECT_EQ(game.tileTexts[9], "\xF7");
    EXPECT_EQ(game.tileTexts[13], "*/\xF7");
    for (int i = 0; i < 18; ++i)
        if (i != 1 && i != 5 && i != 9 && i != 13) {
            EXPECT_TRUE(game.tileTexts[static_cast<std::size_t>(i)].empty()) << i;
        }
    // The spaces belong to the labels: "+ " before the word and " -" after it. The first index
    // matches the tile's position in tileTexts.
    EXPECT_EQ(game.modeLabels[1][1] + "HIGHSCORE" + game.modeLabels[1][2], "+ HIGHSCORE -");
    EXPECT_EQ(game.modeLabels[13][1] + "HIGHSCORE" + game.modeLabels[13][2], "* HIGHSCORE \xF7");
    EXPECT_EQ(game.modeLabels[9][1], "\xF7 ");
    EXPECT_TRUE(game.modeLabels[1][3].empty());
    EXPECT_TRUE(game.modeLabels[0][0].empty());
    EXPECT_EQ(game.operatorSymbols[0], "+");
    EXPECT_EQ(game.operatorSymbols[1], "-");
    EXPECT_EQ(game.operatorSymbols[2], "*");
    EXPECT_EQ(game.operatorSymbols[3], "\xF7");
    EXPECT_TRUE(game.operatorSymbols[4].empty());
}

TEST_F(ShellTest, WindowHasItsTitleSizeAndBoard)
{
    QWidget* win = platform::mainWindowForTest();
    ASSERT_NE(win, nullptr);
    EXPECT_EQ(win->windowTitle(), QStringLiteral("Brindle's SumSprint 1.1"));
    EXPECT_EQ(platform::clientWidth(), 312);
    EXPECT_EQ(platform::clientHeight(), 372);
    // Equal limits keep the user from dragging the window to another size, while the shell still
    // resizes it itself.
    EXPECT_EQ(win->minimumSize(), win->maximumSize());
    EXPECT_FALSE(win->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(win->windowFlags() & Qt::WindowMinimizeButtonHint);
    // The red shows as a one-pixel frame, since the 310 x 370 board sits at (1, 1) in a 312 x 372
    // client area.
    EXPECT_EQ(win->palette().color(QPalette::Window), QColor(255, 0, 0));
    EXPECT_EQ(platform::boardViewForTest()->geometry(), QRect(1, 1, 310, 370));
    EXPECT_EQ(platform::boardBuffer().size(), QSize(310, 370));
    EXPECT_FALSE(win->windowIcon().isNull());
}

TEST_F(ShellTest, WidgetsSitWhereTheLayoutPutsThemAndShowOnlyOnceUncovered)
{
    struct Case {
        int no;
        QRect rect;
        bool shownGrown;  // uncovered at 312 x 412
        bool shownWide;   // uncovered at 762 x 372
    };
    // The bottom row ends at y 402 and the right-hand group at x 752, so one needs the 412 height
    // and the other the 762 width.
    const Case cases[] = {
        {0, {11, 382, 115, 20}, true, false},    {1, {136, 382, 105, 20}, true, false},
        {2, {251, 382, 50, 20}, true, false},    {10, {322, 10, 430, 310}, false, true},
        {11, {322, 330, 190, 32}, false, true},  {112, {512, 330, 50, 32}, false, true},
        {113, {562, 330, 50, 32}, false, true},  {12, {622, 330, 130, 32}, false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(geometryOf(c.no), c.rect) << c.no;
        EXPECT_FALSE(insideClient(c.rect)) << c.no;
    }
    platform::setWindowGeometry(platform::windowX(), platform::windowY(), 312, 412);
    for (const Case& c : cases)
        EXPECT_EQ(insideClient(c.rect), c.shownGrown) << c.no;
    platform::setWindowGeometry(platform::windowX(), platform::windowY(), 762, 372);
    for (const Case& c : cases)
        EXPECT_EQ(insideClient(c.rect), c.shownWide) << c.no;
    EXPECT_EQ(platform::boardViewForTest()->geometry(), QRect(1, 1, 310, 370));
}

TEST_F(ShellTest, NameFieldStartsWithNameAndTakesThirteenCharacters)
{
    auto* field = qobject_cast<QLineEdit*>(platform::widgetForTest(0));
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->text(), QStringLiteral("Name"));
    EXPECT_EQ(platform::nameFieldText(), "Name");
    EXPECT_EQ(field->palette().color(QPalette::Text), QColor(255, 0, 0));
    EXPECT_EQ(field->palette().color(QPalette::Base), QColor(0, 0, 0));
    field->clear();
    // Fourteen letters go in and the last one is dropped.
    QTest::keyClicks(field, QStringLiteral("abcdefghijklmn"));
    EXPECT_EQ(field->text(), QStringLiteral("abcdefghijklm"));
}

TEST_F(ShellTest, NameFieldRefusesCharactersWithoutASingleByteForm)
{
    auto* field = qobject_cast<QLineEdit*>(platform::widgetForTest(0));
    ASSERT_NE(field, nullptr);
    field->clear();
    // typed one character at a time, as a keyboard would
    const QString typed = QString::fromUtf8("J\u00e9r\u00f4me \u20ac\u4e2d\U0001F600");
    for (qsizetype i = 0; i < typed.size(); ++i) {
        QString one(typed[i]);
        // A character above U+FFFF takes two UTF-16 units; both go into one key event and the
        // index skips the second, so no half character is sent.
        if (typed[i].isHighSurrogate())
            one += typed[++i];
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, one);
        QApplication::sendEvent(field, &press);
    }
    EXPECT_EQ(field->text(), QString::fromUtf8("J\u00e9r\u00f4me \u20ac"));
    // The euro sign has the byte 0x80 in Windows-1252, so it is kept; U+4E2D and U+1F600 have no
    // byte there and are dropped.
    EXPECT_EQ(platform::nameFieldText(), "J\xE9r\xF4me \x80");
}

TEST_F(ShellTest, TabAndShiftTabWalkTheFieldAndButtonsInOrderAndWrap)
{
    QWidget* win = platform::mainWindowForTest();
    win->activateWindow();
    // QApplication::focusWidget() is null while no window is active, and the key clicks below are
    // sent to it.
    QApplication::setActiveWindow(win);
    platform::focusWidget(0);
    ASSERT_TRUE(platform::widgetHasFocus(0));
    // The walk starts at 0, so ending on 0 shows the wrap.
    const int forward[] = {1, 2, 11, 112, 113, 12, 0};
    for (int no : forward) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_TRUE(platform::widgetHasFocus(no)) << "Tab to " << no;
    }
    const int backward[] = {12, 113, 112, 11, 2, 1, 0};
    for (int no : backward) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
        EXPECT_TRUE(platform::widgetHasFocus(no)) << "Shift+Tab to " << no;
    }
    EXPECT_EQ(platform::widgetForTest(10)->focusPolicy(), Qt::NoFocus);
}

TEST_F(ShellTest, HtmlViewStartsBlank)
{
    auto* view = platform::widgetForTest(10);
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->property("plainText").toString().isEmpty());
}
