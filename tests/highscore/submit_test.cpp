// SPDX-License-Identifier: GPL-3.0-or-later
// The upload of a finished round against a loopback service.
#include "cache_fixture.h"
#include "highscore/client.h"
#include "protocol/protocol.h"
#include "local_server.h"

#include <gtest/gtest.h>

#include <string>

using highscore::highscoreHost;
using highscore::submitScoreWithName;
using highscore::unreachablePage;
using state::game;
using state::ScreenState;

namespace {

// A finished round goes from the shared game state to a loopback service, and both ends of the
// trip are checked. The usual path is to start a service, point the client at it with useHost,
// fill game with setRound and then call submitScoreWithName. The service's log shows the query
// that left, while game.screenState and the file at game.scorePagePath show what came back. The
// values travel raised by one, but game itself keeps the counts as they were.
const std::string closing = "</font></center></body></html>\r\n";

using Submit = CacheTest;

// Overwrites only the round's values in the shared game. The screen state and the stored page path
// stay as the last upload left them. The mode is narrowed to eight bits, so it must fit in -128 to
// 127.
void setRound(int points, int right, int wrong, int timeMs, int mode)
{
    game.exerciseNo = 21;
    game.points = points;
    game.rightCount = right;
    game.wrongCount = wrong;
    game.totalTimeMs = timeMs;
    game.mode = static_cast<std::int8_t>(mode);
}

TEST_F(Submit, WorkedExampleSendsTheQueryInOrderAndStoresThePage)
{
    LocalService service;
    service.answer = [](std::size_t) { return std::string("<html><body><center><font>\r\nRang 3\r\nend"); };
    useHost(service.host());
    setRound(96, 4, 16, 998, 5);

    ASSERT_TRUE(submitScoreWithName("Player1"));

    const auto requests = service.taken();
    ASSERT_EQ(requests.size(), 1u);
    // Points 96, right 4, wrong 16 and time 998 each go out one higher, while mode 5 goes out as
    // it is. The key is built from the raised values, here from "597", "999" and "Player117".
    EXPECT_EQ(requests[0].target,
              "/highmath.php?points=97&name=Player1&right=5&wrong=17&time=999"
              "&key=85936a407c80b092cc9ab2d8c89702e41474a0e1&mode=5");
    EXPECT_EQ(game.screenState, ScreenState::scoreSent);
    // The answer's last line, "end", has no line break after it. It is dropped and the closing
    // tags take its place.
    EXPECT_EQ(readWhole(game.scorePagePath), "<html><body><center><font>\r\nRang 3\r\n" + closing);
    // the counts are unchanged
    EXPECT_EQ(game.points, 96);
    EXPECT_EQ(game.rightCount, 4);
    EXPECT_EQ(game.wrongCount, 16);
    EXPECT_EQ(game.totalTimeMs, 998);
    EXPECT_EQ(game.exerciseNo, 21);
}

TEST_F(Submit, NameTestRefusesWithoutAnyEffect)
{
    LocalService service;
    useHost(service.host());
    struct Case {
        std::string name;
        bool sent;
    };
    // "name" is refused only as the whole name, "top" already as a beginning, both in any letter
    // case. Nothing is trimmed, so " Name" passes. The refused names must stay ahead of the sent
    // ones: a sent name leaves scoreSent behind, and setRound does not put play back for the check
    // below.
    const Case cases[] = {
        {"Name", false}, {"name", false}, {"nAmE", false}, {"Top", false},  {"TOP", false},
        {"tOpper", false}, {"Names", true}, {"Nam", true},  {" Name", true}, {"To", true},
        {"T0P", true},   {"Stop", true},  {"", true},
    };
    for (const Case& c : cases) {
        setRound(500, 2, 3, 4000, 9);
        game.scorePagePath = "earlier";
        // The service's log keeps growing over the cases, so each one is measured against the
        // count before it.
        const std::size_t before = service.taken().size();
        EXPECT_EQ(submitScoreWithName(c.name), c.sent) << '"' << c.name << '"';
        const auto requests = service.taken();
        // Stops the test here on a wrong count, because back() below needs at least one request.
        ASSERT_EQ(requests.size(), before + (c.sent ? 1 : 0)) << '"' << c.name << '"';
        if (c.sent) {
            EXPECT_EQ(requests.back().params.find("name")->second, c.name);
            EXPECT_EQ(game.screenState, ScreenState::scoreSent);
            EXPECT_NE(game.scorePagePath, "earlier");
        } else {
            EXPECT_EQ(game.screenState, ScreenState::play) << '"' << c.name << '"';
            EXPECT_EQ(game.scorePagePath, "earlier");
        }
    }
}

TEST_F(Submit, EmptyNameSendsEmptyValueKeyedOnWAlone)
{
    LocalService service;
    useHost(service.host());
    setRound(96, 4, 16, 998, 5);
    ASSERT_TRUE(submitScoreWithName(""));
    const auto requests = service.taken();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].target.find("&name=&right=5&"), std::string::npos);
    using namespace highscore;
    // The first digest covers raised right followed by raised points, 5 and 97. The last one
    // covers the name followed by raised wrong, so with no name only "17" is left.
    EXPECT_EQ(requests[0].params.find("key")->second, sha1Hex(md5Hex("597") + "999" + md5Hex("17")));
}

TEST_F(Submit, RoundWithoutRightAnswersSendsOnes)
{
    LocalService service;
    useHost(service.host());
    setRound(0, 0, 20, 31000, 13);
    ASSERT_TRUE(submitScoreWithName("Zero"));
    const auto requests = service.taken();
    ASSERT_EQ(requests.size(), 1u);
    const auto& p = requests[0].params;
    EXPECT_EQ(p.find("points")->second, "1");
    EXPECT_EQ(p.find("right")->second, "1");
    EXPECT_EQ(p.find("wrong")->second, "21");
    EXPECT_EQ(p.find("time")->second, "31001");
    EXPECT_EQ(p.find("mode")->second, "13");
    using namespace highscore;
    // Right and points are both raised from 0 to 1, which gives "11". The name and the raised 21
    // wrong answers give "Zero21".
    EXPECT_EQ(p.find("key")->second, sha1Hex(md5Hex("11") + "31001" + md5Hex("Zero21")));
}

TEST_F(Submit, SpecialCharactersArriveIntactKeyOverPlainBytes)
{
    LocalService service;
    useHost(service.host());
    setRound(1234, 7, 13, 45678, 1);
    // Holds the characters that would split or end a query, a bare percent sign, and one byte
    // above 127 that is not valid UTF-8 by itself.
    const std::string name = "a b&c=d#e%f\xE9";
    ASSERT_TRUE(submitScoreWithName(name));
    const auto requests = service.taken();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].target.find("&name=a%20b%26c%3Dd%23e%25f%E9&right=8&"), std::string::npos);
    const auto& p = requests[0].params;
    EXPECT_EQ(p.find("name")->second, name);
    // An unescaped & in the name would have made an eighth parameter.
    EXPECT_EQ(p.size(), 7u);
    const highscore::RaisedValues v = highscore::raise(1234, 7, 13, 45678);
    EXPECT_EQ(p.find("key")->second, highscore::scoreKey(v, name));
    // The key must be taken before the name is escaped, since the service sees the name only after
    // decoding it.
    EXPECT_NE(p.find("key")->second, highscore::scoreKey(v, highscore::percentEncode(name)));
}

TEST_F(Submit, TwoPressesSendTwiceAndKeepTheSecondPage)
{
    LocalService service;
    // Answers are numbered from 0, so the second upload gets "page 1".
    service.answer = [](std::size_t no) { return "page " + std::to_string(no) + "\r\nx"; };
    useHost(service.host());
    setRound(96, 4, 16, 998, 5);
    ASSERT_TRUE(submitScoreWithName("Player1"));
    ASSERT_TRUE(submitScoreWithName("Player1"));
    EXPECT_EQ(service.taken().size(), 2u);
    EXPECT_EQ(readWhole(game.scorePagePath), "page 1\r\n" + closing);
}

TEST_F(Submit, ServiceDownStillMovesOnWithTheLocalPage)
{
    RawListener refused(false);
    useHost(refused.host());
    setRound(96, 4, 16, 998, 5);
    // The upload counts as sent even when nobody answers; true means that the name was accepted,
    // not that the service stored the round.
    ASSERT_TRUE(submitScoreWithName("Player1"));
    EXPECT_EQ(game.screenState, ScreenState::scoreSent);
    EXPECT_EQ(readWhole(game.scorePagePath), unreachablePage());
}

TEST_F(Submit, HostFromBuildUnlessTheEnvironmentSaysOtherwise)
{
    // the documented default of the CMake cache variable SUMSPRINT_HIGHSCORE_HOST
    constexpr const char* documentedDefault = "127.0.0.1:8080";
    // Has to come before the first useHost call, while the default still applies.
    EXPECT_EQ(highscoreHost(), documentedDefault) << "built with another SUMSPRINT_HIGHSCORE_HOST";
    useHost("scores.example:8123");
    EXPECT_EQ(highscoreHost(), "scores.example:8123");
    // An empty setting counts as none and brings the default back.
    useHost("");
    EXPECT_EQ(highscoreHost(), documentedDefault);
}

}  // namespace
