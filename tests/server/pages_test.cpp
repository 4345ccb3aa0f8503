// Top lists, ranking, the upload page, the shape the game expects, and the JSON lists.
#include "tests/server/server_process.h"

#include <nlohmann/json.hpp>

using namespace servertest;

namespace {

std::vector<std::string> namesOf(const std::string& page)
{
    std::vector<std::string> names;
    for (const auto& row : tableRows(page))
        if (row.size() == 6)
            names.push_back(row[1]);
    return names;
}

std::string topTarget(int length, int mode, bool encodedBar = false)
{
    return "/highmath.php?name=TOP" + std::string(encodedBar ? "%7C" : "|") + std::to_string(length)
         + "&mode=" + std::to_string(mode);
}

}  // namespace

TEST_F(HighscoreService, TopListsHaveTheAskedLengthAndKeepTheModesApart)
{
    for (int i = 0; i < 35; ++i)
        upload(distinctRound(i, 1));
    for (int i = 100; i < 103; ++i)
        upload(distinctRound(i, 5));
    for (int length : {10, 20, 30}) {
        SCOPED_TRACE(length);
        const auto [status, page] = get(topTarget(length, 1));
        EXPECT_EQ(status, 200);
        const auto rows = tableRows(page);
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(length));
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i][0], std::to_string(i + 1));  // rank
            EXPECT_NE(rows[i][1], "p100");
        }
        EXPECT_EQ(namesOf(get(topTarget(length, 5)).second), (std::vector<std::string>{"p102", "p101", "p100"}));
        EXPECT_EQ(tableRows(get(topTarget(length, 9)).second).size(), 0u);
    }
}

TEST_F(HighscoreService, RankingIsPointsThenTimeThenArrival)
{
    const std::vector<Round> rounds = {
        {501, 5, 17, 5001, "A", 13}, {501, 5, 17, 4001, "B", 13}, {601, 5, 17, 9001, "C", 13},
        {501, 5, 17, 4001, "D", 13}, {101, 5, 17, 101, "E", 13},  {501, 5, 17, 4001, "F", 13},
    };
    std::string lastPage;
    for (const Round& r : rounds)
        lastPage = upload(r);
    EXPECT_NE(lastPage.find("rank 4 of 6"), std::string::npos);  // F: behind C, B and D
    const auto rows = tableRows(get(topTarget(10, 13)).second);
    ASSERT_EQ(rows.size(), 6u);
    const std::vector<std::string> expected = {"C", "B", "D", "F", "A", "E"};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i][1], expected[i]);
        EXPECT_EQ(rows[i][0], std::to_string(i + 1));
    }
    // The shown values are the played ones: points, right answers, seconds.
    EXPECT_EQ(rows[0][2], "600");
    EXPECT_EQ(rows[0][3], "4");
    EXPECT_EQ(rows[0][4], "9.00");
}

TEST_F(HighscoreService, EveryUploadIsToldItsRankAmongTheEntriesSoFar)
{
    // Points values on both sides of round hundreds, and ties on points and on time.
    const std::vector<std::pair<std::int64_t, std::int64_t>> pointsAndTimes = {
        {100, 500}, {99, 500}, {101, 500}, {199, 500}, {200, 500}, {1, 500},   {4001, 500}, {150, 500},
        {100, 400}, {100, 500}, {100, 600}, {200, 100}, {199, 900}, {1, 100},  {301, 500},  {100, 500},
    };
    struct Ranked {
        std::int64_t points, time;
        std::size_t order;
    };
    std::vector<Ranked> sofar;
    for (std::size_t i = 0; i < pointsAndTimes.size(); ++i) {
        const auto [points, time] = pointsAndTimes[i];
        const std::int64_t right = points > 1000 ? 5 : 2;
        const std::string page = upload({points, right, 22 - right, time, "r" + std::to_string(i), 9});
        sofar.push_back({points, time, i});
        std::int64_t rank = 1;
        for (const Ranked& other : sofar)
            if (other.points > points || (other.points == points && (other.time < time || (other.time == time && other.order < i))))
                ++rank;
        const std::string told = "rank " + std::to_string(rank) + " of " + std::to_string(sofar.size());
        EXPECT_NE(page.find(told), std::string::npos) << i << ": " << told;
    }
    EXPECT_EQ(namesOf(get(topTarget(10, 9)).second).front(), "r6");
}

TEST_F(HighscoreService, UploadPageShowsTheTopTenAndThePlayerBelowIt)
{
    for (int i = 0; i < 12; ++i)
        upload({static_cast<std::int64_t>(1000 + i), 5, 17, 999, "best" + std::to_string(i), 1});
    const std::string low = upload({500, 5, 17, 999, "Low", 1});
    EXPECT_NE(low.find("rank 13 of 13"), std::string::npos);
    const auto rows = tableRows(low);
    ASSERT_EQ(rows.size(), 12u);  // ten, the gap, the player
    EXPECT_EQ(rows[10].size(), 1u);
    EXPECT_EQ(rows[11][0], "13");
    EXPECT_EQ(rows[11][1], "Low");
    EXPECT_NE(low.find("<tr bgcolor=\"#FF0000\"><td align=\"right\" bgcolor=\"#FF0000\"><font color=\"#000000\"><b>13<"),
              std::string::npos);

    const std::string high = upload({4001, 5, 17, 999, "High", 1});
    EXPECT_NE(high.find("rank 1 of 14"), std::string::npos);
    const auto highRows = tableRows(high);
    ASSERT_EQ(highRows.size(), 10u);
    EXPECT_EQ(highRows[0][1], "High");
    EXPECT_NE(high.find("<tr bgcolor=\"#FF0000\"><td align=\"right\" bgcolor=\"#FF0000\"><font color=\"#000000\"><b>1<"),
              std::string::npos);
}

TEST_F(HighscoreService, BarRawOrEncodedGivesTheSamePage)
{
    for (int i = 0; i < 3; ++i)
        upload(distinctRound(i, 5));
    for (int length : {10, 20, 30}) {
        const auto raw = get(topTarget(length, 5));
        const auto encoded = get(topTarget(length, 5, true));
        EXPECT_EQ(raw.first, 200);
        EXPECT_EQ(raw, encoded);
    }
    EXPECT_EQ(get(topTarget(25, 5)).first, 400);
    EXPECT_EQ(get(topTarget(10, 3)).first, 400);
    EXPECT_EQ(get("/highmath.php?name=TOP|10&mode=5&points=1").first, 400);
}

TEST_F(HighscoreService, EveryPageEndsWithTheLineTheGameDrops)
{
    std::vector<std::pair<const char*, std::string>> pages = {
        {"upload", upload(distinctRound(1, 1))},
        {"replay", upload(distinctRound(1, 1))},
        {"top 10", get(topTarget(10, 1)).second},
        {"top 20", get(topTarget(20, 1)).second},
        {"top 30 empty mode", get(topTarget(30, 9)).second},
        {"refused", get("/highmath.php?points=1").second},
        {"not found", get("/nothing").second},
        {"bad request line", rawExchange(server.port, "GET /highmath.php?a=%zz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")},
    };
    pages.back().second = pages.back().second.substr(pages.back().second.find("\r\n\r\n") + 4);
    for (const auto& [label, page] : pages) {
        SCOPED_TRACE(label);
        ASSERT_FALSE(page.empty());
        EXPECT_NE(page.find("<meta charset=\"windows-1252\">"), std::string::npos);
        for (std::size_t i = 0; i < page.size(); ++i)
            if (page[i] == '\n') {
                EXPECT_EQ(i > 0 ? page[i - 1] : 0, '\r');
            }
        const auto lines = pageLines(page);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 1], "");  // the page ends with CR LF
        EXPECT_EQ(lines[lines.size() - 2], "<!-- end of page -->");
        for (const char* closing : {"</html>", "</body>", "</center>"})
            EXPECT_EQ(page.find(closing), std::string::npos);
        const std::string kept = gamePage(page);
        EXPECT_EQ(kept.find("<!-- end of page -->"), std::string::npos);
        EXPECT_EQ(kept.find("</html>"), kept.size() - 9);
        EXPECT_EQ(kept.substr(kept.size() - 32), "</font></center></body></html>\r\n");
        EXPECT_EQ(pageLines(kept).size(), lines.size());  // the comment line swapped for the closing line
    }
}

TEST_F(HighscoreService, JsonListsCarryUtf8Names)
{
    upload({300, 5, 17, 999, "Jos\xE9", 1});
    upload({200, 5, 17, 999, "\x80uro \xF7", 1});
    upload({100, 5, 17, 999, "other", 5});
    const auto [status, body] = get("/api/top?mode=1&n=10");
    ASSERT_EQ(status, 200);
    const auto doc = nlohmann::json::parse(body);
    EXPECT_EQ(doc["mode"], 1);
    ASSERT_EQ(doc["entries"].size(), 2u);
    EXPECT_EQ(doc["entries"][0]["name"], "Jos\u00e9");
    EXPECT_EQ(doc["entries"][0]["rank"], 1);
    EXPECT_EQ(doc["entries"][0]["points"], 299);
    EXPECT_EQ(doc["entries"][0]["timeMs"], 998);
    EXPECT_EQ(doc["entries"][1]["name"], "\u20acuro \u00f7");
    EXPECT_EQ(nlohmann::json::parse(get("/api/top?mode=5").second)["entries"].size(), 1u);
    for (const char* bad : {"/api/top", "/api/top?mode=2", "/api/top?mode=1&n=15", "/api/top?mode=1&x=1"})
        EXPECT_EQ(get(bad).first, 400) << bad;
}

TEST_F(HighscoreService, IndexShowsTheFourModes)
{
    upload(distinctRound(1, 1));
    upload(distinctRound(2, 5));
    upload(distinctRound(3, 9));
    upload(distinctRound(4, 13));
    const auto [status, page] = get("/");
    EXPECT_EQ(status, 200);
    std::size_t last = 0;
    for (const char* title : {"Addition and subtraction", "Multiplication (*)", "Division (\xC3\xB7)",
                              "Multiplication and division"}) {
        EXPECT_NE(page.find(title), std::string::npos) << title;
    }
    for (const char* name : {">p1</a>", ">p2</a>", ">p3</a>", ">p4</a>"}) {  // in the order of the modes
        const std::size_t at = page.find(name);
        ASSERT_NE(at, std::string::npos) << name;
        EXPECT_GT(at, last) << name;
        last = at;
    }
}
