// SPDX-License-Identifier: GPL-3.0-or-later
// Top lists, ranking, the upload page, the shape the game expects, and the JSON lists.
#include "tests/server/server_process.h"
#include "tests/support/wait.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

using namespace servertest;

namespace {

// Uploads rounds to a running server and checks the pages and JSON it sends back. Uploads return
// the player's result page, plain requests return status and body, and both go through the row
// helpers, which turn HTML into cells that can be compared. The ranking tests work out the
// expected order on their own and hold the page against it. Exact ranks and totals are expected,
// so each test relies on starting without stored rounds, and the order of uploads within a test is
// part of what it checks.
std::vector<std::string> namesOf(const std::string& page)
{
    std::vector<std::string> names;
    // A ranking row has six cells with the name in the second; rows of another width are passed
    // over.
    for (const auto& row : tableRows(page))
        if (row.size() == 6)
            names.push_back(row[1]);
    return names;
}

// The bar between TOP and the length can be sent raw or as %7C; both forms must reach the same
// list.
std::string topTarget(int length, int mode, bool encodedBar = false)
{
    return "/highmath.php?name=TOP" + std::string(encodedBar ? "%7C" : "|") + std::to_string(length)
         + "&mode=" + std::to_string(mode);
}

}  // namespace

TEST_F(HighscoreService, TopListsHaveTheAskedLengthAndKeepTheModesApart)
{
    // 35 rounds are more than the longest list, so each length must be cut off exactly. The three
    // rounds in mode 5 test the opposite: a list shorter than asked for.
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
            // p100 was uploaded in mode 5 only; seeing it here would mean that the modes mix.
            EXPECT_NE(rows[i][1], "p100");
        }
        // Later indexes give better rounds, so p102 leads.
        EXPECT_EQ(namesOf(get(topTarget(length, 5)).second), (std::vector<std::string>{"p102", "p101", "p100"}));
        EXPECT_EQ(tableRows(get(topTarget(length, 9)).second).size(), 0u);
    }
}

// C leads on points. B, D and F share 501 points and time 4001, so they stand in order of arrival;
// A has the same points but took 5001 and follows them; E has the fewest points.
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
    // Uploaded values run one above the played ones: 601 points show as 600, 5 right answers as 4,
    // and a time of 9001 as 9.00 seconds.
    EXPECT_EQ(rows[0][3], "4");
    EXPECT_EQ(rows[0][4], "9.00");
}

// The expected rank is recounted from scratch after each upload. For the ninth round, 100 points
// in 400, five earlier rounds have more points and the other round of 100 points was slower, so it
// is told "rank 6 of 9".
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
        // The index in the name keeps rounds with equal points and time apart; {100, 500} occurs
        // three times and would otherwise be the same round again.
        const std::string page = upload({points, right, 22 - right, time, "r" + std::to_string(i), 9});
        // The round is added before counting so the total includes it; it does not outrank itself,
        // because its own order is not less than `i`.
        sofar.push_back({points, time, i});
        std::int64_t rank = 1;
        for (const Ranked& other : sofar)
            if (other.points > points || (other.points == points && (other.time < time || (other.time == time && other.order < i))))
                ++rank;
        const std::string told = "rank " + std::to_string(rank) + " of " + std::to_string(sofar.size());
        EXPECT_NE(page.find(told), std::string::npos) << i << ": " << told;
    }
    // r6 is the round with 4001 points, the highest in the list.
    EXPECT_EQ(namesOf(get(topTarget(10, 9)).second).front(), "r6");
}

// Twelve better rounds push "Low" to rank 13, out of the top ten. The page then adds a second
// table with ranks 11 to 13; there is nothing below the player to show.
TEST_F(HighscoreService, UploadPageShowsTheTopTenAndThePlayerBelowIt)
{
    for (int i = 0; i < 12; ++i)
        upload({static_cast<std::int64_t>(1000 + i), 5, 17, 999, "best" + std::to_string(i), 1});
    const std::string low = upload({500, 5, 17, 999, "Low", 1});
    EXPECT_NE(low.find("rank 13 of 13"), std::string::npos);
    const auto rows = tableRows(low);
    ASSERT_EQ(rows.size(), 13u);  // ten, then the three around the player
    EXPECT_EQ(rows[10][0], "11");
    EXPECT_EQ(rows[11][0], "12");
    EXPECT_EQ(rows[12][0], "13");
    EXPECT_EQ(rows[12][1], "Low");
    // The row's background together with the bold rank shows that the marked row is the player's
    // own.
    EXPECT_NE(low.find("<tr bgcolor=\"#FF0000\"><td align=\"right\" bgcolor=\"#FF0000\"><font color=\"#000000\"><b>13<"),
              std::string::npos);

    const std::string high = upload({4001, 5, 17, 999, "High", 1});
    EXPECT_NE(high.find("rank 1 of 14"), std::string::npos);
    const auto highRows = tableRows(high);
    // Rank 1 is inside the top ten, so no second table follows and ten rows are the whole page.
    ASSERT_EQ(highRows.size(), 10u);
    EXPECT_EQ(highRows[0][1], "High");
    EXPECT_NE(high.find("<tr bgcolor=\"#FF0000\"><td align=\"right\" bgcolor=\"#FF0000\"><font color=\"#000000\"><b>1<"),
              std::string::npos);
}

namespace {

constexpr std::string_view markedRow = "<tr bgcolor=\"#FF0000\">";
// Text before this heading belongs to the top ten, text after it to the rounds around the player;
// its absence means there is no second table.
constexpr std::string_view aroundHeading = "<b>Around you</b>";

// The ranks and names of a table's rows, with the rank of the one marked row (0 if none).
struct ShownTable {
    std::vector<std::pair<std::string, std::string>> rows;
    int marked = 0;
    // Counted apart from `marked`, which keeps only the last marked rank, so that a page marking
    // two rows is noticed.
    int markedRows = 0;
};

// Reads the page line by line, because the cells alone do not tell whether their row was marked.
// This relies on each table row standing on a line of its own.
ShownTable shownTable(const std::string& html)
{
    ShownTable t;
    for (const std::string& lineText : pageLines(html)) {
        // Each line is given its line ending back and parsed alone; anything but a single row of
        // six cells is not a ranking row.
        const auto cells = tableRows(lineText + "\r\n");
        if (cells.size() != 1 || cells[0].size() != 6)
            continue;
        t.rows.emplace_back(cells[0][0], cells[0][1]);
        if (lineText.rfind(markedRow, 0) == 0) {
            ++t.markedRows;
            t.marked = std::stoi(cells[0][0]);
        }
    }
    return t;
}

}  // namespace

// The upload page against a model of the ranking: the top ten, the player's row marked, and
// the rounds around the player when the round is not among the ten.
TEST_F(HighscoreService, UploadPageMarksThePlayerAndShowsTheRoundsAroundThem)
{
    // Ranks build on all earlier cases. "Middle" with 150 points meets 17 rounds, of which 500 and
    // 200 to 209 are better, so it is 12 of 18 and shown with two neighbours on each side, 10 to
    // 14. At the end of the list the span is cut: "Last" at 17 of 17 shows only 15 to 17.
    struct Case {
        const char* label;
        std::vector<std::int64_t> seeded;  // points of other players' rounds uploaded first
        std::int64_t points;               // the player's
        std::string name;
        std::int64_t rank, of, firstAround, lastAround;  // 0, 0: no "around you" table
    };
    // Gives `count` rising values, so `span(100, 5)` is 100 to 104.
    auto span = [](std::int64_t from, int count) {
        std::vector<std::int64_t> v;
        for (int i = 0; i < count; ++i)
            v.push_back(from + i);
        return v;
    };
    // One mode throughout: each case ranks among all rounds before it.
    const Case cases[] = {
        {"rank 1", span(100, 5), 500, "First", 1, 6, 0, 0},
        {"last rank", span(200, 10), 2, "Last", 17, 17, 15, 17},
        {"in the middle", {}, 150, "Middle", 12, 18, 10, 14},
        {"tied inside the ten", {}, 205, "Tie", 7, 19, 0, 0},
        {"beyond the top 30", span(300, 30), 120, "<b>&\"x'", 44, 50, 42, 46},
        {"second to last", {}, 3, "Low", 50, 51, 48, 51},
        {"among rounds of equal points", {130, 130, 130, 130, 130}, 130, "Same", 49, 57, 47, 51},
    };
    struct Known {
        std::int64_t points;
        std::string shown;  // the name as the page shows it
    };
    std::vector<Known> ranking;  // best first; a later round of equal points and time ranks after
    auto add = [&](std::int64_t points, const std::string& shown) {
        auto at = ranking.begin();
        // Going past equal points puts the new round after them. Points and arrival are enough for
        // this model, because every round here has the same time, 999.
        while (at != ranking.end() && at->points >= points)
            ++at;
        ranking.insert(at, {points, shown});
    };
    // Runs on across the cases so that each seeded name is new; the five seeds of 130 points would
    // otherwise be the same round uploaded again.
    int seedNo = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (const std::int64_t p : c.seeded) {
            const std::string name = "s" + std::to_string(seedNo++);
            upload({p, 5, 17, 999, name, 9});
            add(p, name);
        }
        const std::string page = upload({c.points, 5, 17, 999, c.name, 9});
        std::string shownName;
        // Escapes the name as the page should: the case with markup becomes
        // &lt;b&gt;&amp;&quot;x&#39;.
        for (char ch : c.name)
            shownName += ch == '<' ? "&lt;" : ch == '>' ? "&gt;" : ch == '&' ? "&amp;" : ch == '"' ? "&quot;" : ch == '\'' ? "&#39;" : std::string(1, ch);
        add(c.points, shownName);
        EXPECT_NE(page.find("rank " + std::to_string(c.rank) + " of " + std::to_string(c.of)), std::string::npos) << page;
        EXPECT_EQ(page.find("<b>&\""), std::string::npos);  // markup in names arrives as text

        // Without the heading `split` is npos, and `substr(0, npos)` then takes the whole page.
        const std::size_t split = page.find(aroundHeading);
        const ShownTable top = shownTable(page.substr(0, split));
        ASSERT_EQ(top.rows.size(), std::min<std::size_t>(10, ranking.size()));
        for (std::size_t i = 0; i < top.rows.size(); ++i) {
            EXPECT_EQ(top.rows[i].first, std::to_string(i + 1));
            EXPECT_EQ(top.rows[i].second, ranking[i].shown);
        }
        // A player inside the top ten is marked there, exactly once, and gets no second table, so
        // the remaining checks do not apply.
        if (c.firstAround == 0) {
            EXPECT_EQ(split, std::string::npos);
            EXPECT_EQ(top.marked, c.rank);
            EXPECT_EQ(top.markedRows, 1);
            continue;
        }
        ASSERT_NE(split, std::string::npos);
        // A player below the ten must not be marked in the first table, only in the second.
        EXPECT_EQ(top.markedRows, 0);
        const ShownTable around = shownTable(page.substr(split));
        ASSERT_EQ(around.rows.size(), static_cast<std::size_t>(c.lastAround - c.firstAround + 1));
        for (std::size_t i = 0; i < around.rows.size(); ++i) {
            const std::int64_t rank = c.firstAround + static_cast<std::int64_t>(i);
            EXPECT_EQ(around.rows[i].first, std::to_string(rank));
            // Ranks start at 1 and the model's index at 0.
            EXPECT_EQ(around.rows[i].second, ranking[static_cast<std::size_t>(rank - 1)].shown);
        }
        EXPECT_EQ(around.marked, c.rank);
        EXPECT_EQ(around.markedRows, 1);

        // What the game keeps: declared Windows-1252, the last line swapped for the closing one.
        EXPECT_NE(page.find("<meta charset=\"windows-1252\">"), std::string::npos);
        const auto lines = pageLines(page);
        ASSERT_GE(lines.size(), 2u);
        // The page ends with CR LF, which leaves an empty last element, so the last real line is
        // the second from the end.
        EXPECT_EQ(lines[lines.size() - 2], "<!-- end of page -->");
        const std::string kept = gamePage(page);
        EXPECT_EQ(kept.find("<!-- end of page -->"), std::string::npos);
        EXPECT_NE(kept.find("Around you"), std::string::npos);
        // The closing line is 30 characters plus CR LF, hence 32.
        EXPECT_EQ(kept.substr(kept.size() - 32), "</font></center></body></html>\r\n");
    }
}

// A round removed by the operator leaves the rounds around the player: the ranks close up.
TEST_F(HighscoreService, TheRoundsAroundThePlayerCloseUpWhenARoundIsRemoved)
{
    for (int i = 0; i < 15; ++i)
        upload({static_cast<std::int64_t>(2000 - 100 * i), 5, 17, 999, "n" + std::to_string(i), 13});
    const Round mine{650, 5, 17, 999, "Mine", 13};
    auto around = [](const std::string& page) {
        std::vector<std::string> shown;
        const std::size_t split = page.find(aroundHeading);
        if (split != std::string::npos)
            for (const auto& [rank, name] : shownTable(page.substr(split)).rows)
                shown.push_back(rank + " " + name);
        return shown;
    };
    const std::string before = upload(mine);
    EXPECT_NE(before.find("rank 15 of 16"), std::string::npos);
    EXPECT_EQ(around(before), (std::vector<std::string>{"13 n12", "14 n13", "15 Mine", "16 n14"}));

    std::string output;
    ASSERT_EQ(runServer({"admin", "--db", db, "remove-name", "n13"}, output), 0) << output;
    testsupport::waitFor([&] { return tableRows(get("/highmath.php?name=TOP|30&mode=13").second).size() == 15; },
                         std::chrono::seconds(2), std::chrono::milliseconds(20));
    // The same round again is answered from its stored row, ranked as things stand now.
    const std::string after = upload(mine);
    EXPECT_NE(after.find("rank 14 of 15"), std::string::npos) << after;
    EXPECT_EQ(around(after), (std::vector<std::string>{"12 n11", "13 n12", "14 Mine", "15 n14"}));
}

TEST_F(HighscoreService, BarRawOrEncodedGivesTheSamePage)
{
    for (int i = 0; i < 3; ++i)
        upload(distinctRound(i, 5));
    for (int length : {10, 20, 30}) {
        const auto raw = get(topTarget(length, 5));
        const auto encoded = get(topTarget(length, 5, true));
        EXPECT_EQ(raw.first, 200);
        // Compares status and body together, so the pages must agree byte for byte.
        EXPECT_EQ(raw, encoded);
    }
    // Refused in turn: a length other than 10, 20 or 30, a mode that does not exist, and an upload
    // parameter on a list request.
    EXPECT_EQ(get(topTarget(25, 5)).first, 400);
    EXPECT_EQ(get(topTarget(10, 3)).first, 400);
    EXPECT_EQ(get("/highmath.php?name=TOP|10&mode=5&points=1").first, 400);
}

TEST_F(HighscoreService, EveryPageEndsWithTheLineTheGameDrops)
{
    // Braced initialisers are evaluated left to right, so the second upload of the same round is
    // the replay. Refusals and error pages are included because the game drops the last line of
    // those too.
    std::vector<std::pair<const char*, std::string>> pages = {
        {"upload", upload(distinctRound(1, 1))},
        {"replay", upload(distinctRound(1, 1))},
        {"top 10", get(topTarget(10, 1)).second},
        {"top 20", get(topTarget(20, 1)).second},
        {"top 30 empty mode", get(topTarget(30, 9)).second},
        {"refused", get("/highmath.php?points=1").second},
        {"not found below the game's address", get("/highmath.php/nothing").second},
        {"bad request line", rawExchange(server.port, "GET /highmath.php?a=%zz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")},
    };
    // The raw exchange returns the headers as well; the body starts four bytes after the start of
    // the blank line. This entry has to stay last for `back()` to reach it.
    pages.back().second = pages.back().second.substr(pages.back().second.find("\r\n\r\n") + 4);
    for (const auto& [label, page] : pages) {
        SCOPED_TRACE(label);
        ASSERT_FALSE(page.empty());
        EXPECT_NE(page.find("<meta charset=\"windows-1252\">"), std::string::npos);
        for (std::size_t i = 0; i < page.size(); ++i)
            if (page[i] == '\n') {
                // A line feed as the very first byte is compared with 0 and so fails, without
                // reading before the page.
                EXPECT_EQ(i > 0 ? page[i - 1] : 0, '\r');
            }
        const auto lines = pageLines(page);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 1], "");  // the page ends with CR LF
        EXPECT_EQ(lines[lines.size() - 2], "<!-- end of page -->");
        // The page is sent without its closing tags, since the game puts them in place of the
        // dropped line; sending them too would give them twice.
        for (const char* closing : {"</html>", "</body>", "</center>"})
            EXPECT_EQ(page.find(closing), std::string::npos);
        const std::string kept = gamePage(page);
        EXPECT_EQ(kept.find("<!-- end of page -->"), std::string::npos);
        // "</html>" and CR LF are 9 bytes, and `find` reports the first match, so the tag occurs
        // once and at the very end.
        EXPECT_EQ(kept.find("</html>"), kept.size() - 9);
        EXPECT_EQ(kept.substr(kept.size() - 32), "</font></center></body></html>\r\n");
        EXPECT_EQ(pageLines(kept).size(), lines.size());  // the comment line swapped for the closing line
    }
}

TEST_F(HighscoreService, JsonListsCarryUtf8Names)
{
    // Names are uploaded as Windows-1252 bytes: E9 is é, 80 the euro sign and F7 the division
    // sign. The JSON must carry the same characters in UTF-8.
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
    // As on the pages, the played values are given: 300 becomes 299 points and 999 becomes 998
    // milliseconds.
    EXPECT_EQ(doc["entries"][0]["points"], 299);
    EXPECT_EQ(doc["entries"][0]["timeMs"], 998);
    EXPECT_EQ(doc["entries"][1]["name"], "\u20acuro \u00f7");
    // The length may be left out, while the mode may not: the first of the bad requests below
    // fails for lack of it. The others have an unknown mode, a length that is not offered and an
    // unknown parameter.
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
    // The index is UTF-8, where the division sign is the two bytes C3 B7, unlike the Windows-1252
    // pages made for the game.
    for (const char* title : {"Addition and subtraction", "Multiplication (*)", "Division (\xC3\xB7)",
                              "Multiplication and division"}) {
        EXPECT_NE(page.find(title), std::string::npos) << title;
    }
    for (const char* name : {">p1</a>", ">p2</a>", ">p3</a>", ">p4</a>"}) {  // in the order of the modes
        const std::size_t at = page.find(name);
        ASSERT_NE(at, std::string::npos) << name;
        // Each name must stand further down than the one before, so the lists follow the modes 1,
        // 5, 9 and 13.
        EXPECT_GT(at, last) << name;
        last = at;
    }
}
