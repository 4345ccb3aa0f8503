// SPDX-License-Identifier: GPL-3.0-or-later
// Top lists, the toggle handlers and the shortcut on real widgets (offscreen platform).
#include "cache_fixture.h"
#include "highscore/client.h"
#include "local_server.h"
#include "platform/widgets/topview.h"
#include "platform/widgets/window.h"

#include <QApplication>
#include <QImage>

#include <gtest/gtest.h>

#include <array>
#include <string>

using highscore::fetchTopList;
using highscore::onTopToggle10;
using highscore::onTopToggle20;
using highscore::onTopToggle30;
using highscore::openTopListFromBoard;
using highscore::submitScore;
using state::game;
using enum state::WidgetNo;
using state::ScreenState;

namespace {

// Top list requests are driven through real Qt widgets and judged by what the user would see. A
// handler sets the three toggles, asks the loopback service for a list and puts the answer into
// the HTML view, from which shownText reads it back. The window and its widgets are made once and
// shared by the tests, so SetUp has to raise the toggles again each time. This array fixes the
// order 10, 20, 30 that toggleStates and the case tables rely on.
constexpr std::array<int, 3> toggles = {topToggle10No, topToggle20No, topToggle30No};

// Searches all of the application's widgets and takes the first top list view, so it relies on
// there being just one. The text comes without tags or outer white space. The fallback text makes
// a comparison fail readably instead of crashing.
std::string shownText()
{
    for (QWidget* w : QApplication::allWidgets())
        if (auto* view = dynamic_cast<platform::TopListView*>(w))
            return view->toPlainText().trimmed().toStdString();
    return "<no view>";
}

// Windowing lives as long as the suite, while the service and its log live for one test.
class TopLists : public CacheTest {
protected:
    static void SetUpTestSuite()
    {
        // Qt refers to argc and argv for as long as the application object exists, so they must
        // outlive this function.
        static int argc = 1;
        static char name[] = "highscore_toplist_test";
        static char* argv[] = {name, nullptr};
        platform::startWindowing(argc, argv);
        ASSERT_TRUE(platform::openMainWindow("top lists", 762, 372));
        const QImage up(60, 20, QImage::Format_RGB32);
        const QImage down(60, 20, QImage::Format_RGB32);
        platform::createHtmlView(topListViewNo, 312, 0, 450, 340);
        platform::createToggleButton(topToggle10No, 312, 340, 100, 32, up, down);
        platform::createToggleButton(topToggle20No, 412, 340, 40, 32, up, down);
        platform::createToggleButton(topToggle30No, 452, 340, 40, 32, up, down);
        // UploadReadsTheNameField depends on this starting text, as it never types a name.
        platform::createNameField(nameFieldNo, 10, 380, 150, 20, "Player1", 0xFFFFFF, 0, 13);
    }
    static void TearDownTestSuite() { platform::stopWindowing(); }

    void SetUp() override
    {
        CacheTest::SetUp();
        // The number tells which request filled the view. "last" has no line break after it and is
        // cut off, so the view shows just "list 0" for the first request.
        service.answer = [](std::size_t no) {
            return "<html><body><center><font>\r\nlist " + std::to_string(no) + "\r\nlast";
        };
        useHost(service.host());
        for (int t : toggles)
            platform::setToggleDown(t, false);
    }

    std::array<bool, 3> toggleStates() const
    {
        return {platform::toggleDown(topToggle10No), platform::toggleDown(topToggle20No),
                platform::toggleDown(topToggle30No)};
    }

    // GoogleTest builds a new fixture object for each test, so the numbering restarts at 0 and the
    // log starts empty.
    LocalService service;
};

TEST_F(TopLists, RequestCarriesLengthAndModeOnly)
{
    game.mode = 5;
    fetchTopList(20);
    const auto requests = service.taken();
    ASSERT_EQ(requests.size(), 1u);
    // The length travels in the name parameter, with the bar left unescaped, and no score fields
    // or key go along.
    EXPECT_EQ(requests[0].target, "/highmath.php?name=TOP|20&mode=5");
    EXPECT_EQ(shownText(), "list 0");
}

TEST_F(TopLists, EachHandlerLeavesExactlyThePressedToggleDown)
{
    struct Case {
        const char* what;
        void (*handler)();
        int length;
        std::array<bool, 3> before;
        std::array<bool, 3> after;
    };
    // Covers each button pressed from a different state, including all three down at once.
    // Pressing a toggle that is already down leaves it down and still fetches the list again.
    const Case cases[] = {
        {"10 from all up", onTopToggle10, 10, {false, false, false}, {true, false, false}},
        {"20 while 10 down", onTopToggle20, 20, {true, false, false}, {false, true, false}},
        {"30 while 20 down", onTopToggle30, 30, {false, true, false}, {false, false, true}},
        {"10 while 30 down", onTopToggle10, 10, {false, false, true}, {true, false, false}},
        {"20 with all down", onTopToggle20, 20, {true, true, true}, {false, true, false}},
        {"30 already down", onTopToggle30, 30, {false, false, true}, {false, false, true}},
        {"10 already down", onTopToggle10, 10, {true, false, false}, {true, false, false}},
    };
    game.mode = 9;
    std::size_t fetched = 0;
    for (const Case& c : cases) {
        for (std::size_t i = 0; i < toggles.size(); ++i)
            platform::setToggleDown(toggles[i], c.before[i]);
        c.handler();
        EXPECT_EQ(toggleStates(), c.after) << c.what;
        const auto requests = service.taken();
        // Counts this case's request and checks the whole log in one step. The macro evaluates its
        // arguments once, so fetched goes up by exactly one.
        ASSERT_EQ(requests.size(), ++fetched) << c.what;
        EXPECT_EQ(requests.back().target, "/highmath.php?name=TOP|" + std::to_string(c.length) + "&mode=9")
            << c.what;
        // Answers count from 0 and fetched from 1, hence the difference of one.
        EXPECT_EQ(shownText(), "list " + std::to_string(fetched - 1)) << c.what;
    }
}

TEST_F(TopLists, ShortcutOpensTopTenBeforeAnyRound)
{
    // Called without setting up a round, so the zeros and mode 1 checked below do not come from
    // this test.
    openTopListFromBoard();
    EXPECT_EQ(game.screenState, ScreenState::widening);
    EXPECT_EQ(game.exerciseNo, 21);
    EXPECT_EQ(game.points, 0);
    EXPECT_EQ(game.rightCount, 0);
    EXPECT_EQ(game.wrongCount, 0);
    EXPECT_EQ(game.totalTimeMs, 0);
    EXPECT_EQ(toggleStates(), (std::array<bool, 3>{true, false, false}));
    const auto requests = service.taken();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/highmath.php?name=TOP|10&mode=1");
    EXPECT_EQ(shownText(), "list 0");
}

TEST_F(TopLists, UnreachableServiceShowsTheLocalPageAndTogglesStillSet)
{
    RawListener refused(false);
    useHost(refused.host());
    onTopToggle20();
    // The toggles follow the press even though the fetch fails.
    EXPECT_EQ(toggleStates(), (std::array<bool, 3>{false, true, false}));
    EXPECT_NE(shownText().find("could not be reached"), std::string::npos);
}

TEST_F(TopLists, UploadReadsTheNameField)
{
    game.exerciseNo = 21;
    game.points = 96;
    game.rightCount = 4;
    game.wrongCount = 16;
    game.totalTimeMs = 998;
    game.mode = 5;
    // Takes the name from the field instead of an argument. With "Player1" and these values it
    // must give the same query and key as a direct upload under that name.
    submitScore();
    const auto requests = service.taken();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target,
              "/highmath.php?points=97&name=Player1&right=5&wrong=17&time=999"
              "&key=85936a407c80b092cc9ab2d8c89702e41474a0e1&mode=5");
    EXPECT_EQ(game.screenState, ScreenState::scoreSent);
    // no toggle changes with an upload
    EXPECT_EQ(toggleStates(), (std::array<bool, 3>{false, false, false}));
}

}  // namespace
