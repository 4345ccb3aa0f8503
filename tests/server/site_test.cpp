// SPDX-License-Identifier: GPL-3.0-or-later
// The leaderboard site over HTTP on both stores: validators and 304, the short cache,
// the security headers on every answer, refusals of hostile requests, and the JSON API
// against the pages.
#include "tests/server/gunzip.h"
#include "tests/server/server_process.h"
#include "tests/support/wait.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <tuple>
#include <thread>
#include <unistd.h>

namespace servertest {
namespace {

using SiteService = HighscoreService;

// One GET with extra header lines, on a fresh connection.
std::optional<HttpAnswer> getWith(const ServerProcess& server, const std::string& target, const std::string& headers)
{
    // Opens and closes its own connection, so no answer depends on an earlier request. A failed
    // connection or send gives nullopt, which callers have to check before they read the answer.
    const int fd = connectFrom(server.port);
    if (fd < 0)
        return std::nullopt;
    std::string pending;
    std::optional<HttpAnswer> answer;
    // The headers must be empty or whole lines that each end in CRLF, because the CRLF added here
    // is the blank line that ends the request.
    if (sendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + headers + "\r\n"))
        answer = readAnswer(fd, pending);
    ::close(fd);
    return answer;
}

// The rows of the site's tables: each row's header cell and data cells as text.
std::vector<std::vector<std::string>> siteRows(const std::string& page, const std::string& tableClass)
{
    std::vector<std::vector<std::string>> rows;
    // The class has to be the tag's first attribute with exactly this value, and the first such
    // table is taken. A page without one gives no rows, which callers notice by the count.
    const std::size_t start = page.find("<table class=\"" + tableClass + "\"");
    if (start == std::string::npos)
        return rows;
    const std::string table = page.substr(start, page.find("</table>", start) - start);
    // The shortest match keeps one row from running into the next. The dot does not match a line
    // break, so a row is found only if it stands on one line.
    static const std::regex row("<tr[^>]*>(.*?)</tr>");
    static const std::regex cell("<t[hd][^>]*>(.*?)</t[hd]>");
    static const std::regex tag("<[^>]*>");
    for (auto r = std::sregex_iterator(table.begin(), table.end(), row); r != std::sregex_iterator(); ++r) {
        // A named copy, since the cell iterator keeps pointers into the string it walks.
        const std::string inner = (*r)[1];
        // A row without any data cell is a heading row and is left out, so index 0 is the first
        // row of data.
        if (inner.find("<td") == std::string::npos)
            continue;
        // Tags are dropped with nothing in their place, so neighbouring texts join: 420 with a
        // mark beside it reads "420best". Entities stay escaped, so a name in angle brackets still
        // begins with &lt; here.
        std::vector<std::string> cells;
        for (auto c = std::sregex_iterator(inner.begin(), inner.end(), cell); c != std::sregex_iterator(); ++c)
            cells.push_back(std::regex_replace(std::string((*c)[1]), tag, ""));
        rows.push_back(cells);
    }
    return rows;
}

// Fetches each address once for its tag, then sends the tag back in several forms. A repeated
// answer has to carry the same tag whether it is 304 or 200, so an unchanged page must give the
// same tag even when it is built again.
TEST_F(SiteService, PagesCarryAnEtagAndAMatchingIfNoneMatchGets304)
{
    upload(distinctRound(1, 1));
    for (const std::string target : {"/", "/?mode=1&n=20&period=day", "/player/p1", "/api/top?mode=1", "/api/player/p1",
                                     "/search?q=p", "/style.css"}) {
        SCOPED_TRACE(target);
        const auto first = getWith(server, target, "");
        ASSERT_TRUE(first);
        ASSERT_EQ(first->status, 200);
        const std::string tag = first->header("ETag");
        ASSERT_TRUE(std::regex_match(tag, std::regex("\"[0-9a-f]{16}\"")));
        EXPECT_EQ(first->header("Cache-Control"), target == "/style.css" ? "max-age=3600" : "max-age=1");
        // The header may hold a list, a weak tag with W/ matches its strong form, and a star
        // matches whatever is there. The last case is the opening quote and nine digits, so a mere
        // beginning of the tag must not count as a match.
        const struct {
            std::string header;
            int status;
        } cases[] = {
            {"If-None-Match: " + tag + "\r\n", 304},
            {"If-None-Match: \"0000000000000000\", W/" + tag + "\r\n", 304},
            {"If-None-Match: *\r\n", 304},
            {"If-None-Match: \"0000000000000000\"\r\n", 200},
            {"If-None-Match: " + tag.substr(0, 10) + "\r\n", 200},
        };
        for (const auto& c : cases) {
            const auto again = getWith(server, target, c.header);
            ASSERT_TRUE(again) << c.header;
            EXPECT_EQ(again->status, c.status) << c.header;
            EXPECT_EQ(again->header("ETag"), tag) << c.header;
            // A 304 has no body; the client goes on using its stored copy.
            if (c.status == 304) {
                EXPECT_TRUE(again->body.empty());
            }
        }
    }
}

TEST_F(SiteService, ANewRoundShowsWithinASecondAndASecondRequestIsServedFromTheCache)
{
    upload(distinctRound(1, 1));
    // Fills the cache for this address before the new round is uploaded.
    const auto first = getWith(server, "/?period=day", "");
    ASSERT_TRUE(first);
    upload({9000, 21, 1, 9000, "Newcomer", 1});
    // May come from before or after the upload, so its body is merely where the polling below
    // starts.
    const auto cachedAnswer = getWith(server, "/?period=day", "");
    ASSERT_TRUE(cachedAnswer);
    // Pages may be a second old; the other half second leaves room for the upload and for the
    // polling steps of 50 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    std::string page = cachedAnswer->body;
    while (page.find("Newcomer") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        page = get("/?period=day").second;
    }
    EXPECT_NE(page.find(">Newcomer</a>"), std::string::npos);
}

// The addresses mix good pages, unknown players, malformed escapes and refused parameters, because
// error answers are easily built on a path of their own that leaves the headers out.
TEST_F(SiteService, EveryAnswerOfTheSiteCarriesTheSecurityHeaders)
{
    upload(distinctRound(1, 5));
    for (const std::string target : {"/", "/?period=week&n=30", "/player/p1", "/player/Nobody", "/player/%zz",
                                     "/api/top?mode=5&period=day", "/api/top?mode=2", "/api/player/p1", "/search?q=p",
                                     "/search?q=%zz", "/style.css", "/?period=year"}) {
        SCOPED_TRACE(target);
        const auto answer = getWith(server, target, "");
        ASSERT_TRUE(answer);
        const std::string csp = answer->header("Content-Security-Policy");
        EXPECT_NE(csp.find("default-src 'self'"), std::string::npos) << csp;
        EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
        EXPECT_NE(csp.find("script-src 'none'"), std::string::npos) << csp;
        EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << csp;
        EXPECT_EQ(answer->header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(answer->header("Referrer-Policy"), "no-referrer");
        // The policy above forbids scripts and inline styles, so a page that held either would be
        // broken in the browser; the body is therefore held to the same rule.
        EXPECT_EQ(answer->body.find("<script"), std::string::npos);
        EXPECT_EQ(answer->body.find(" style=\""), std::string::npos);  // no inline style either
        if (answer->header("Content-Type").starts_with("text/html")) {
            EXPECT_EQ(answer->header("Content-Type"), "text/html; charset=utf-8");
            EXPECT_NE(answer->body.find("<html lang=\"en\">"), std::string::npos);
            // [^] matches line breaks too, unlike the dot, so a second heading is found anywhere
            // in the page.
            EXPECT_EQ(std::regex_search(answer->body, std::regex("<h1[ >][^]*<h1[ >]")), false);  // one h1
        }
    }
}

// Separates what cannot be a valid request, 400, from a well-formed name that nobody has, 404. An
// odd search text is no error: it gets an ordinary page with status 200.
TEST_F(SiteService, HostileRequestsAreRefusedWithoutEcho)
{
    upload(distinctRound(1, 1));
    const struct {
        std::string target;
        int status;
    } cases[] = {
        {"/?n=15", 400},
        {"/?n=10&n=20", 400},
        {"/?period=year", 400},
        {"/?mode=2", 400},
        {"/?x=%3Cscript%3E", 400},
        {"/api/top", 400},
        {"/api/top?mode=1&period=%zz", 400},
        {"/player/", 400},
        {"/player/%zz", 400},
        {"/player/" + std::string(14, 'a'), 400},
        {"/player/p1?x=1", 400},
        {"/player/%3Cscript%3E", 404},
        {"/api/player/", 400},
        {"/api/player/Nobody", 404},
        {"/search?q=" + std::string(40, 'a'), 200},
        {"/search?q=%F0%9F%98%80", 200},  // not in Windows-1252
        {"/search?q=a&q=b", 400},
        {"/search?z=1", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto [status, body] = get(c.target);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(body.find("<script"), std::string::npos);
        // Covers both the name of 14 letters and the search for 40: neither may come back in the
        // page at that length.
        EXPECT_EQ(body.find("aaaaaaaaaaaaaa"), std::string::npos);
    }
    // A path beyond the header limit is refused by the HTTP layer before the site sees it.
    EXPECT_EQ(get("/player/" + std::string(9000, 'a')).first, 414);
}

TEST_F(SiteService, TheJsonApiMatchesThePages)
{
    // Odd i go to mode 1 and even i to mode 5, which makes 12 rounds in mode 1; the round below is
    // the thirteenth that the boards are checked for. The names go round by i % 3.
    for (int i = 0; i < 25; ++i)
        upload({100 + 37 * i, 21, 1, 9000 + i, "J\xfcrgen" + std::to_string(i % 3), i % 2 ? 1 : 5});
    upload({50, 3, 19, 9000, "<b>x</b>", 1});
    for (const char* period : {"day", "week", "all"}) {
        SCOPED_TRACE(period);
        const std::string query = std::string("mode=1&n=20&period=") + period;
        const auto doc = nlohmann::json::parse(get("/api/top?" + query).second);
        EXPECT_EQ(doc["period"], period);
        // Without rounds=all the page would show one row per player while the API lists rounds,
        // and the rows could not be compared one by one.
        const auto rows = siteRows(get("/?" + query + "&rounds=all").second, "board");  // the API lists rounds
        ASSERT_EQ(rows.size(), doc["entries"].size());
        ASSERT_EQ(rows.size(), 13u);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto& e = doc["entries"][i];
            EXPECT_EQ(rows[i][0], std::to_string(e["rank"].get<int>()));
            const std::string name = e["name"];
            // siteRows leaves entities as they are, so the page's name is the escaped form of the
            // one in the JSON. The plain form on the page would mean that a name can bring in
            // markup.
            EXPECT_EQ(rows[i][1], name == "<b>x</b>" ? "&lt;b&gt;x&lt;/b&gt;" : name);
            EXPECT_EQ(rows[i][2], std::to_string(e["points"].get<int>()));
        }
    }
    // The path carries the name's Windows-1252 byte as %FC, while the JSON answer has it in UTF-8.
    const auto player = nlohmann::json::parse(get("/api/player/J%FCrgen1").second);
    EXPECT_EQ(player["name"], "J\u00fcrgen1");
    const auto summary = siteRows(get("/player/J%FCrgen1").second, "summary");
    // Both list all four modes, also those without a round. This player has four rounds each in
    // modes 1 and 5 and none in 9 and 13, where best and rank are not compared.
    ASSERT_EQ(summary.size(), 4u);
    ASSERT_EQ(player["modes"].size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& m = player["modes"][i];
        EXPECT_EQ(summary[i][4], std::to_string(m["rounds"].get<int>()));
        if (m["rounds"] > 0) {
            EXPECT_EQ(summary[i][1], std::to_string(m["best"]["points"].get<int>()));
            EXPECT_EQ(summary[i][2], std::to_string(m["rank"].get<int>()) + " of " + std::to_string(m["entriesInMode"].get<int>()));
        }
    }
    const auto rounds = siteRows(get("/player/J%FCrgen1").second, "rounds");
    ASSERT_EQ(rounds.size(), player["rounds"].size());
    // i % 3 is 1 for 1, 4, 7, 10, 13, 16, 19 and 22: eight rounds over both modes.
    EXPECT_EQ(rounds.size(), 8u);
    for (std::size_t i = 0; i < rounds.size(); ++i) {
        // The points, and a mark on the player's best of the mode or on a round that beat every earlier one.
        std::smatch m;
        const std::string cell = rounds[i][2];
        // The whole cell has to match: digits and at most one mark, joined to them without a space
        // because siteRows drops the tags.
        ASSERT_TRUE(std::regex_match(cell, m, std::regex("([0-9]+)(best|new best)?"))) << cell;
        EXPECT_EQ(m[1], std::to_string(player["rounds"][i]["points"].get<int>()));
    }
}

// One name in three forms: the query brings it in UTF-8, the link to the player has the single
// byte %FC, and the page's text is UTF-8 again. A link made from the UTF-8 bytes would lead to
// another name.
TEST_F(SiteService, SearchLinksToThePlayersPages)
{
    upload({100, 21, 1, 9000, "J\xfcrgen", 1});
    upload({100, 21, 1, 9000, "Ann", 1});
    const auto [status, page] = get("/search?q=J%C3%BC");  // as a form sends it: UTF-8
    EXPECT_EQ(status, 200);
    EXPECT_NE(page.find("<a href=\"/player/J%FCrgen\">J\xc3\xbcrgen</a>"), std::string::npos) << page;
    EXPECT_EQ(page.find("Ann"), std::string::npos);
    EXPECT_NE(page.find("name=\"q\" type=\"search\" maxlength=\"32\" required placeholder=\"Find a player\" value=\"J\xc3\xbc\">"),
              std::string::npos);
    EXPECT_EQ(get("/player/J%FCrgen").first, 200);
    // Put into the value attribute unescaped, this text would close the attribute and start an
    // element. The checks want the escaped form present and the raw one absent.
    const std::string hostileSearch = get("/search?q=%22%3E%3Cb%3Ex").second;  // "><b>x, kept in the form as text
    EXPECT_NE(hostileSearch.find("value=\"&quot;&gt;&lt;b&gt;x\">"), std::string::npos);
    EXPECT_EQ(hostileSearch.find("\"><b>"), std::string::npos);
}

}  // namespace
}  // namespace servertest

namespace servertest {
namespace {

TEST_F(SiteService, RemovedRowsAndBlockedNamesLeaveEveryPageWithinASecondAndAHalf)
{
    upload({9000, 21, 1, 9000, "Spammer", 1});
    upload({8000, 21, 1, 9000, "Cheat", 1});
    upload({100, 21, 1, 9000, "Honest", 1});
    for (const char* target : {"/", "/player/Spammer", "/player/Cheat", "/search?q=e"})
        ASSERT_EQ(get(target).first, 200) << target;  // now cached
    std::string output;
    ASSERT_EQ(runServer({"admin", "--db", db, "block-name", "Spammer"}, output), 0) << output;
    ASSERT_EQ(runServer({"admin", "--db", db, "remove-name", "Cheat"}, output), 0) << output;
    auto gone = [&] {
        for (const char* target : {"/", "/?period=day", "/api/top?mode=1", "/search?q=e"}) {
            const std::string body = get(target).second;
            if (body.find("Spammer") != std::string::npos || body.find("Cheat") != std::string::npos)
                return false;
        }
        return get("/player/Spammer").first == 404 && get("/player/Cheat").first == 404
               && get("/api/player/Spammer").first == 404;
    };
    testsupport::waitFor(gone, std::chrono::milliseconds(1500), std::chrono::milliseconds(50));
    EXPECT_TRUE(gone());
    EXPECT_NE(get("/").second.find(">Honest</a>"), std::string::npos);
}

}  // namespace
}  // namespace servertest

namespace servertest {
namespace {

// Searches read every name: many at once from a hostile client are answered 503 with
// Retry-After beyond the few that run, and every answer comes in time.
TEST(SiteSearches, ManyAtOnceAreBoundedAndAnswered503WithRetryAfter)
{
    if (onPostgres())
        GTEST_SKIP() << "the rounds are written into an SQLite file";
    const std::string dir = makeTempDir();
    const std::string db = dir + "/scores.db";
    // Started and stopped once, so that the tables exist and no server has the file open while the
    // rows are written.
    ServerProcess first = startServer(db);  // creates the schema
    ASSERT_GT(first.port, 0);
    ASSERT_EQ(stopServer(first, SIGTERM), 0);
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    // Adds 200000 rows, i from 0 to 199999. The mode 1 + 4 * (i % 4) runs through 1, 5, 9 and 13,
    // the points through 1 to 15000, and each name and key is unique. The names are cast to BLOB
    // because SQLite does not treat text and blob values as equal.
    ASSERT_EQ(sqlite3_exec(raw,
                           "BEGIN;"
                           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199999)"
                           " INSERT INTO scores (mode, name, points, rights, wrongs, time_ms, key, received_ms)"
                           " SELECT 1 + 4 * (i % 4), CAST('name' || i AS BLOB), 1 + i % 15000, 21, 1, 9000, 'k' || i, i FROM n;"
                           "COMMIT;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(raw);
    sqlite3_close(raw);
    ServerProcess server = startServer(db);
    ASSERT_GT(server.port, 0);
    constexpr int clients = 24;
    // The futures of std::async wait for their threads when destroyed. Declared after server, they
    // go first, so a failed assertion does not take the server object away from threads that still
    // use it.
    std::vector<std::future<std::optional<HttpAnswer>>> answers;
    for (int c = 0; c < clients; ++c)
        answers.push_back(std::async(std::launch::async, [&, c] {
            // No stored name has a z, so these searches find nothing and cannot stop early at
            // enough matches. c is captured by copy because the loop goes on changing it while the
            // threads start.
            return getWith(server, "/search?q=zz" + std::to_string(c), "");  // distinct: none from the cache
        }));
    int busy = 0;
    for (auto& f : answers) {
        // Waits longer than a client's own timeout, so a stuck request fails the test instead of
        // hanging it.
        ASSERT_EQ(f.wait_for(std::chrono::seconds(clientTimeoutSeconds + 5)), std::future_status::ready);
        const auto a = f.get();
        ASSERT_TRUE(a);
        EXPECT_TRUE(a->status == 200 || a->status == 503) << a->status;
        if (a->status == 503) {
            ++busy;
            EXPECT_EQ(a->header("Retry-After"), "2");
        }
    }
    // At least one search has to be turned away. That needs them to overlap, which is what the
    // many rows are for; with far fewer, each could end before the next begins. How many are let
    // through is left open.
    EXPECT_GT(busy, 0);
    // Shows that the searches that ran gave their places back; if they kept them, this one would
    // get 503 as well.
    const auto after = getWith(server, "/search?q=name1999", "");  // afterwards searches run again
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
    EXPECT_EQ(stopServer(server, SIGTERM), 0);
    removeTree(dir);
}

}  // namespace
}  // namespace servertest

namespace servertest {
namespace {

std::string titleOf(const std::string& page)
{
    const auto from = page.find("<title>"), to = page.find("</title>");
    // 7 is the length of the opening tag. A page without a title gives an empty string.
    return from == std::string::npos || to == std::string::npos ? std::string() : page.substr(from + 7, to - from - 7);
}

TEST_F(SiteService, TextAnswersAreGzippedWhenAcceptedAndTheSameWhenUnpacked)
{
    // Spreads the rounds evenly: i = 1, 2, 3, 4 go to modes 5, 9, 13 and 1, so each mode gets
    // three of the twelve.
    for (int i = 1; i <= 12; ++i)
        upload(distinctRound(i, 1 + 4 * (i % 4)));
    for (const std::string target : {"/", "/?mode=division&period=week", "/player/p1", "/search?q=p", "/api/top?mode=1&n=30",
                                     "/api/player/p1", "/style.css", "/no/such/page", "/?period=year"}) {
        SCOPED_TRACE(target);
        const auto plain = getWith(server, target, "");
        // Three requests for one page: no header, gzip among other encodings with a lower weight,
        // and gzip with q=0, which by HTTP's rules refuses it. A mere search for the word gzip in
        // the header would take the last for consent.
        const auto packed = getWith(server, target, "Accept-Encoding: br, gzip;q=0.8\r\n");
        const auto refused = getWith(server, target, "Accept-Encoding: gzip;q=0, identity\r\n");
        ASSERT_TRUE(plain && packed && refused);
        EXPECT_EQ(plain->header("Content-Encoding"), "");
        EXPECT_EQ(refused->header("Content-Encoding"), "");
        EXPECT_EQ(packed->header("Content-Encoding"), "gzip");
        // Needed on the plain answers too: without it a shared cache could hand a plain copy, or a
        // packed one, to a client that asked for the other.
        for (const auto* a : {&*plain, &*packed, &*refused})
            EXPECT_EQ(a->header("Vary"), "Accept-Encoding");
        EXPECT_LT(packed->body.size(), plain->body.size());
        EXPECT_EQ(gunzip(packed->body), plain->body);
        EXPECT_EQ(refused->body, plain->body);
        EXPECT_EQ(packed->status, plain->status);
        // Error pages are compared up to here; the tags matter for answers with status 200. The
        // packed form has its own tag because its bytes differ, and a 304 must name the encoding
        // of the copy it confirms.
        if (plain->status == 200) {  // a validator per encoding, each answered 304 in its own
            EXPECT_NE(packed->header("ETag"), plain->header("ETag"));
            const auto again = getWith(server, target, "Accept-Encoding: gzip\r\nIf-None-Match: " + packed->header("ETag") + "\r\n");
            ASSERT_TRUE(again);
            EXPECT_EQ(again->status, 304);
            EXPECT_EQ(again->header("Content-Encoding"), "gzip");
        }
    }
}

TEST_F(SiteService, EveryAnswerHasADateAndPagesAnswerIfModifiedSince)
{
    upload(distinctRound(1, 1));
    // The fixed form of HTTP dates, in GMT and with English names. It checks the shape alone and
    // would let a day 39 pass.
    const std::regex imfFixdate("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                "20[0-9][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT");
    // Pages, files, errors and the game's own address are mixed, so the date cannot depend on
    // which part of the server answers.
    for (const std::string target : {"/", "/player/p1", "/style.css", "/favicon.ico", "/robots.txt", "/nope",
                                     "/highmath.php?name=TOP|10&mode=1", "/highmath.php?points=1", "/api/top?mode=2"}) {
        SCOPED_TRACE(target);
        const auto a = getWith(server, target, "");
        ASSERT_TRUE(a);
        EXPECT_TRUE(std::regex_match(a->header("Date"), imfFixdate)) << a->header("Date");
    }
    for (const std::string target : {"/", "/player/p1", "/style.css", "/favicon.ico"}) {
        SCOPED_TRACE(target);
        const auto first = getWith(server, target, "");
        ASSERT_TRUE(first);
        const std::string modified = first->header("Last-Modified");
        ASSERT_TRUE(std::regex_match(modified, imfFixdate)) << modified;
        // A date at or after the page's own gives 304, an earlier one 200. What cannot be read as
        // a date, or names a day that does not exist, is treated as if the header were missing.
        // When both headers come, the tag alone counts, so the matching date in the last case does
        // not help.
        const struct {
            std::string header;
            int status;
        } cases[] = {
            {"If-Modified-Since: " + modified + "\r\n", 304},
            {"If-Modified-Since: Fri, 31 Dec 2100 23:59:59 GMT\r\n", 304},
            {"If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n", 200},
            {"If-Modified-Since: yesterday\r\n", 200},                       // not a date: ignored
            {"If-Modified-Since: Fri, 31 Feb 2100 23:59:59 GMT\r\n", 200},   // no such day
            {"If-None-Match: \"0000000000000000\"\r\nIf-Modified-Since: " + modified + "\r\n", 200},  // the tag decides
        };
        for (const auto& c : cases) {
            const auto again = getWith(server, target, c.header);
            ASSERT_TRUE(again) << c.header;
            // Only the 304 cases are passed over, since the cases for 200 hold whatever date the
            // page has now.
            if (target == "/player/p1" && again->header("Last-Modified") != modified && c.status == 304)
                continue;  // rebuilt in between with another body: newer, rightly not 304
            EXPECT_EQ(again->status, c.status) << c.header;
        }
    }
}

TEST_F(SiteService, TheFaviconRobotsAndAStyleSheetUnderItsContentsName)
{
    const auto icon = getWith(server, "/favicon.ico", "");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->status, 200);
    EXPECT_EQ(icon->header("Content-Type"), "image/x-icon");
    // The length is given because the text begins with a zero byte, which would otherwise end it
    // at once.
    EXPECT_EQ(icon->body.substr(0, 4), std::string("\0\0\1\0", 4));  // an ICO file
    EXPECT_EQ(icon->body, readFile(std::string(SUMSPRINT_SOURCE_DIR) + "/assets/icons/program-32.ico"));
    const auto robots = getWith(server, "/robots.txt", "");
    ASSERT_TRUE(robots);
    EXPECT_EQ(robots->status, 200);
    EXPECT_EQ(robots->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_NE(robots->body.find("User-agent: *"), std::string::npos);
    EXPECT_NE(robots->body.find("Disallow: /api/"), std::string::npos);

    const std::string page = get("/").second;
    std::smatch m;
    // The sheet's name has 12 hex digits in it, and the test takes the address from the page as a
    // browser would.
    ASSERT_TRUE(std::regex_search(page, m, std::regex("<link rel=\"stylesheet\" href=\"(/style\\.[0-9a-f]{12}\\.css)\">")));
    const auto sheet = getWith(server, m[1], "");
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->status, 200);
    // A year without asking again is possible because changed contents get another name, and the
    // pages then link to that one.
    EXPECT_EQ(sheet->header("Cache-Control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(sheet->body, get("/style.css").second);
    // Answering with the present sheet here would let a browser keep it for a year under a name
    // that does not belong to it.
    EXPECT_EQ(getWith(server, "/style.000000000000.css", "")->status, 404);  // another content's name
    EXPECT_NE(page.find("<link rel=\"icon\" href=\"/favicon.ico\""), std::string::npos);
}

TEST_F(SiteService, UnknownPathsGetTheSitesOwnNotFoundPage)
{
    // Besides plain misses these are near misses: a real route with something after it, one
    // without its last part, a zero byte, and escaped dots and slashes that would climb out of a
    // directory. All must end in the same page.
    for (const std::string target : {"/nope", "/favicon.png", "/index.html", "/player", "/api", "/api/top/1",
                                     "/style.css/x", "/%00", "/..%2f..%2fetc%2fpasswd", "/search/x?q=a"}) {
        SCOPED_TRACE(target);
        const auto a = getWith(server, target, "");
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 404);
        EXPECT_EQ(a->header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_TRUE(a->body.starts_with("<!DOCTYPE html>\n<html lang=\"en\">"));
        EXPECT_NE(a->body.find("<title>Page not found \xe2\x80\x93 "), std::string::npos);
        EXPECT_NE(a->body.find("<form class=\"search\" action=\"/search\""), std::string::npos);  // the header and search
        EXPECT_NE(a->body.find("<a href=\"/\">To the boards</a>"), std::string::npos);          // a way back
        // Asks search engines to leave the page out of their index.
        EXPECT_NE(a->body.find("<meta name=\"robots\" content=\"noindex\">"), std::string::npos);
        EXPECT_EQ(a->header("X-Content-Type-Options"), "nosniff");
        EXPECT_FALSE(a->header("Content-Security-Policy").empty());
    }
    // Below the game's own address the game's page stays, in the encoding the game reads.
    const auto game = getWith(server, "/highmath.php/x", "");
    // The same kind of miss in another form: the character set tells the game's page from the
    // site's, which is sent as UTF-8.
    ASSERT_TRUE(game);
    EXPECT_EQ(game->status, 404);
    EXPECT_EQ(game->header("Content-Type"), "text/html; charset=windows-1252");
}

TEST_F(SiteService, EveryBoardAndPlayerHasItsOwnTitleHeadingAndDescription)
{
    upload({100, 21, 1, 9000, "J\xfcrgen", 5});
    // Sets drop duplicates, so sizes equal to the number of targets mean that no two pages share a
    // title, heading or description. A missing title counts as an empty one, and two of those
    // would already show.
    std::set<std::string> titles, headings, descriptions;
    const std::vector<std::string> targets = {"/",
                                              "/?period=day",
                                              "/?period=week&n=20",
                                              "/?mode=1",
                                              "/?mode=addition-subtraction&n=20",
                                              "/?mode=multiplication&period=day",
                                              "/?mode=division&period=week&n=30",
                                              "/?mode=multiplication-division",
                                              "/player/J%FCrgen",
                                              "/player/p1",
                                              "/search?q=J"};
    // Uploaded before the loop fetches anything, since /player/p1 would otherwise answer 404.
    upload(distinctRound(1, 1));
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        const auto [status, page] = get(target);
        ASSERT_EQ(status, 200);
        titles.insert(titleOf(page));
        std::smatch m;
        ASSERT_TRUE(std::regex_search(page, m, std::regex("<h1>(.*?)</h1>")));
        headings.insert(m[1]);
        ASSERT_TRUE(std::regex_search(page, m, std::regex("<meta name=\"description\" content=\"([^\"]+)\">")));
        descriptions.insert(m[1]);
        EXPECT_NE(page.find("<meta property=\"og:title\" content=\""), std::string::npos);
        EXPECT_NE(page.find("<meta property=\"og:description\" content=\""), std::string::npos);
    }
    EXPECT_EQ(titles.size(), targets.size());
    EXPECT_EQ(headings.size(), targets.size());
    EXPECT_EQ(descriptions.size(), targets.size());
    // Number and word name the same board and give the same page. In the list above the two
    // addresses of this mode therefore have to differ in n, or their titles would be equal.
    EXPECT_EQ(get("/?mode=1").second, get("/?mode=addition-subtraction").second);
    EXPECT_EQ(get("/?mode=multiplication").first, 200);
    // Half of a mode's name is no mode and is refused, not completed.
    EXPECT_EQ(get("/?mode=subtraction").first, 400);
    EXPECT_NE(get("/?mode=9").second.find("<title>All-time top 50 players in Division (\xc3\xb7) \xe2\x80\x93 "),
              std::string::npos);
}

// A canonical link needs the address the operator serves the site under.
class SiteWithUrl : public SiteService {
protected:
    std::vector<std::string> serverArgs() override
    {
        return {"--uploads-per-minute", "0", "--site-url", "https://scores.example.org"};
    }
};

TEST_F(SiteWithUrl, PagesCarryACanonicalLinkWithTheReadableModeName)
{
    upload(distinctRound(1, 5));
    // The link has one fixed order, mode, n, period, whatever the request had. The first case also
    // turns mode 5 into its word and adds n=50, which was not asked for; the second shows that no
    // mode is added where none was given. The ampersands are escaped because the link stands in an
    // attribute.
    const struct {
        std::string target, canonical;
    } cases[] = {
        {"/?mode=5&period=day", "https://scores.example.org/?mode=multiplication&amp;n=50&amp;period=day"},
        {"/?period=all&n=10", "https://scores.example.org/?n=10&amp;period=all"},
        {"/player/p1", "https://scores.example.org/player/p1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const std::string page = get(c.target).second;
        EXPECT_NE(page.find("<link rel=\"canonical\" href=\"" + c.canonical + "\">"), std::string::npos) << page.substr(0, 1500);
        EXPECT_NE(page.find("<meta property=\"og:url\" content=\"" + c.canonical + "\">"), std::string::npos);
    }
    // A page that does not exist has no address of its own to recommend.
    EXPECT_EQ(get("/nope").second.find("rel=\"canonical\""), std::string::npos);
}

TEST_F(SiteService, SearchListsPlayersAsPeopleSortThemWithTheirBestsAndLastRound)
{
    // Windows-1252 bytes again, \xeb for ë and \xc9 for É. In this order the uploads have 101 to
    // 107 points, which the expected values below are worked out from.
    const std::vector<std::string> names = {"Zo\xeb", "bob", "Bob", "Zed", "\xc9mile", "Anna", "zack"};
    int serial = 0;
    for (const std::string& n : names)
        upload({static_cast<std::int64_t>(100 + ++serial), 21, 1, 9000, n, 1});
    upload({5000, 21, 1, 9000, "Bob", 9});
    // The order is by letters without case or accents, the bytes deciding between equals.
    const auto rows = siteRows(get("/search?q=o").second, "found");
    std::vector<std::string> shown;
    // siteRows joins the name with the text under it, such as "Bobjust now", so the cell is cut at
    // the first digit or small j. This works because no name listed here contains either; without
    // a hit the whole cell remains.
    for (const auto& r : rows)
        shown.push_back(r.at(0).substr(0, r.at(0).find_first_of("0123456789j")));  // the name, not the "just now" under it
    // Bob and bob are equal as letters, so the bytes decide, and a capital B comes before a small
    // one.
    const std::vector<std::string> expected = {"Bob", "bob", "Zo\xc3\xab"};
    EXPECT_EQ(shown, expected);
    std::vector<std::string> zs;  // byte order would put "zack" last and "Zoë" before it
    for (const auto& r : siteRows(get("/search?q=z").second, "found"))
        zs.push_back(r.at(0).substr(0, r.at(0).find_first_of("0123456789j")));
    // The small z makes no difference to the order: a, e and o, the second letters, settle it.
    EXPECT_EQ(zs, (std::vector<std::string>{"zack", "Zed", "Zo\xc3\xab"}));
    ASSERT_EQ(rows.size(), 3u);
    const auto& bob = rows[0];  // Bob: mode 1 and mode 9 played
    ASSERT_EQ(bob.size(), 6u);
    // Bob was the third upload, with 103 points, and pages show one less than what was uploaded:
    // 102. In the same way the 5000 in mode 9 show as 4999.
    EXPECT_EQ(bob[1], std::to_string(100 + 3 - 1));
    // An en dash stands for a mode without a round, here mode 5. Columns 1 to 4 are the four modes
    // and column 5 is the last round.
    EXPECT_EQ(bob[2], "\xe2\x80\x93");
    EXPECT_EQ(bob[3], "4999");
    EXPECT_NE(bob[5].find("just now"), std::string::npos);
}

}  // namespace
}  // namespace servertest

namespace servertest {
namespace {

// The cells stay text, so a comparison covers exactly what the page shows.
struct BoardRowText {
    std::string rank, name, points;
};

std::vector<BoardRowText> boardRows(const std::string& page)
{
    std::vector<BoardRowText> out;
    // at() throws when a row has too few cells, and gtest reports that as a failure of the test,
    // where plain indexing would read past the end.
    for (const auto& r : siteRows(page, "board"))
        out.push_back({r.at(0), r.at(1), r.at(2)});
    return out;
}

// The link of a page's pager (rel="next" or "prev"), unescaped.
std::string pagerLink(const std::string& page, const std::string& rel)
{
    std::smatch m;
    // The link's text is part of the pattern, so another element with the same rel, such as one in
    // the page's head, is not taken. An empty result means that there is no further page that way.
    if (!std::regex_search(page, m, std::regex("rel=\"" + rel + "\" href=\"([^\"]*)\">(Lower|Higher) ranks")))
        return {};
    // The address is escaped in the page and has to be plain in a request.
    return std::regex_replace(std::string(m[1]), std::regex("&amp;"), "&");
}

TEST_F(SiteService, BoardsOfPlayersMatchAModelAndTheirPagesStayPutWhenRoundsArrive)
{
    // 24 players, some with several rounds; Tie1 and Tie2 share points and time: the earlier upload ranks first.
    struct Upload {
        std::string name;
        std::int64_t points, time;
    };
    std::vector<Upload> uploads;
    // Player p gets p % 3 + 1 rounds, 43 in all for the 22 players. With the three below that
    // makes 46 rounds and 24 players, so both lists fit on one page of 50.
    for (int p = 0; p < 22; ++p)
        for (int k = 0; k <= p % 3; ++k)
            uploads.push_back({"P" + std::to_string(p), 1000 + (p * 37 + k * 101) % 700, 9000 + k});
    uploads.push_back({"Tie1", 1500, 9000});
    uploads.push_back({"Tie2", 1500, 9000});
    uploads.push_back({"Tie1", 1500, 9500});  // not better: same points, longer
    for (const Upload& u : uploads)
        upload({u.points, 21, 1, u.time, u.name, 1});
    // The model: each player's best (points, then the shorter time, then the first), ranked so.
    std::map<std::string, std::tuple<std::int64_t, std::int64_t, std::size_t>> best;  // -points, time, order
    for (std::size_t i = 0; i < uploads.size(); ++i) {
        // Points are negated so that the smaller tuple is the better round: more points first,
        // then less time, then the earlier upload. Tie1 beats Tie2 by its place in the list alone,
        // and its later round of 9500 loses to its first by time.
        const auto key = std::make_tuple(-uploads[i].points, uploads[i].time, i);
        // emplace leaves an existing player's entry alone and returns it, so it is replaced only
        // by a better round.
        auto [it, fresh] = best.emplace(uploads[i].name, key);
        if (!fresh && key < it->second)
            it->second = key;
    }
    std::vector<std::pair<std::tuple<std::int64_t, std::int64_t, std::size_t>, std::string>> ranked;
    for (const auto& [name, key] : best)
        ranked.emplace_back(key, name);
    // Sorts by the key, as it comes first in the pair. No two keys are equal because each holds
    // its own index, so the names do not affect the order.
    std::sort(ranked.begin(), ranked.end());

    const auto all = boardRows(get("/?mode=addition-subtraction&n=50").second);
    ASSERT_EQ(all.size(), ranked.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].rank, std::to_string(i + 1));
        EXPECT_EQ(all[i].name, ranked[i].second);
        // Undoes the negation and takes off the one point by which stored and shown points differ:
        // 1500 shows as 1499.
        EXPECT_EQ(all[i].points, std::to_string(-std::get<0>(ranked[i].first) - 1));
    }
    EXPECT_EQ(boardRows(get("/?mode=1&n=50&rounds=all").second).size(), uploads.size());  // the switch: every round

    // Keyset pages of 10: the second page, then a round above it arrives; the same link shows the same players.
    const std::string first = get("/?mode=1&n=10").second;
    const std::string next = pagerLink(first, "next");
    ASSERT_FALSE(next.empty()) << first;
    const auto before = boardRows(get(next).second);
    ASSERT_EQ(before.size(), 10u);
    EXPECT_EQ(before.front().rank, "11");
    // More points than any round so far, so every other player moves down by one.
    upload({9000, 21, 1, 9000, "Newcomer", 1});
    std::vector<BoardRowText> after;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    do {  // past the one-second cache
        // Until the cached page is replaced, the first row still says 11. A changed rank ends the
        // loop, and so does the deadline, in which case the comparison below fails.
        after = boardRows(get(next).second);
    } while (!after.empty() && after.front().rank == "11" && std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(after.size(), before.size());
    // The link is tied to a place among the rows, not to a count of rows to pass over. With a
    // count of ten the page would now begin with the player who was tenth before; instead the same
    // ten players show, from rank 12 on.
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].name, before[i].name);
        EXPECT_EQ(after[i].rank, std::to_string(std::stoi(before[i].rank) + 1));
    }
    const std::string back = pagerLink(get(next).second, "prev");
    ASSERT_FALSE(back.empty());
    const auto top = boardRows(get(back).second);
    ASSERT_EQ(top.size(), 10u);
    // Going back from the moved page leads to the ten rows right above it, ranks 2 to 11, with
    // neither a gap nor a repeat.
    EXPECT_EQ(top.back().rank, std::to_string(std::stoi(after.front().rank) - 1));

    // The player page: the rank among players and the way to the board page that holds the row, marked.
    const std::string name = ranked[15].second;
    const std::string player = get("/player/" + name).second;
    std::smatch m;
    // The group ends before #me, since the part after the number sign is for the browser and is
    // not sent to a server.
    ASSERT_TRUE(std::regex_search(player, m, std::regex("17th of 25<a class=\"show-me\" href=\"([^\"]*)#me\">")))
        << player.substr(0, 4000);
    const std::string board = get(std::regex_replace(std::string(m[1]), std::regex("&amp;"), "&")).second;
    EXPECT_NE(board.find("<tr class=\"mine\" id=\"me\"><th scope=\"row\" class=\"num\">17</th><td class=\"name\"><a href=\"/player/"
                         + name + "\" aria-current=\"true\">"),
              std::string::npos)
        << board;
    EXPECT_EQ(get("/?rank=3").first, 400);  // a rank of one mode's board only
    // A position that does not have the form the pager gives it is refused, not taken as the first
    // page.
    EXPECT_EQ(get("/?mode=1&after=1.2.3").first, 400);
}

}  // namespace
}  // namespace servertest
