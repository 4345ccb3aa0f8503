// SPDX-License-Identifier: GPL-3.0-or-later
// The leaderboard site over HTTP on both stores: validators and 304, the short cache,
// the security headers on every answer, refusals of hostile requests, and the JSON API
// against the pages.
#include "tests/server/server_process.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <regex>
#include <thread>
#include <unistd.h>

namespace servertest {
namespace {

using SiteService = HighscoreService;

// One GET with extra header lines, on a fresh connection.
std::optional<HttpAnswer> getWith(const ServerProcess& server, const std::string& target, const std::string& headers)
{
    const int fd = connectFrom(server.port);
    if (fd < 0)
        return std::nullopt;
    std::string pending;
    std::optional<HttpAnswer> answer;
    if (sendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + headers + "\r\n"))
        answer = readAnswer(fd, pending);
    ::close(fd);
    return answer;
}

// The rows of the site's tables: each row's header cell and data cells as text.
std::vector<std::vector<std::string>> siteRows(const std::string& page, const std::string& tableClass)
{
    std::vector<std::vector<std::string>> rows;
    const std::size_t start = page.find("<table class=\"" + tableClass + "\"");
    if (start == std::string::npos)
        return rows;
    const std::string table = page.substr(start, page.find("</table>", start) - start);
    static const std::regex row("<tr[^>]*>(.*?)</tr>");
    static const std::regex cell("<t[hd][^>]*>(.*?)</t[hd]>");
    static const std::regex tag("<[^>]*>");
    for (auto r = std::sregex_iterator(table.begin(), table.end(), row); r != std::sregex_iterator(); ++r) {
        const std::string inner = (*r)[1];
        if (inner.find("<td") == std::string::npos)
            continue;
        std::vector<std::string> cells;
        for (auto c = std::sregex_iterator(inner.begin(), inner.end(), cell); c != std::sregex_iterator(); ++c)
            cells.push_back(std::regex_replace(std::string((*c)[1]), tag, ""));
        rows.push_back(cells);
    }
    return rows;
}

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
            if (c.status == 304) {
                EXPECT_TRUE(again->body.empty());
            }
        }
    }
}

TEST_F(SiteService, ANewRoundShowsWithinASecondAndASecondRequestIsServedFromTheCache)
{
    upload(distinctRound(1, 1));
    const auto first = getWith(server, "/?period=day", "");
    ASSERT_TRUE(first);
    upload({9000, 21, 1, 9000, "Newcomer", 1});
    const auto cachedAnswer = getWith(server, "/?period=day", "");
    ASSERT_TRUE(cachedAnswer);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    std::string page = cachedAnswer->body;
    while (page.find("Newcomer") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        page = get("/?period=day").second;
    }
    EXPECT_NE(page.find(">Newcomer</a>"), std::string::npos);
}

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
        EXPECT_EQ(answer->body.find("<script"), std::string::npos);
        EXPECT_EQ(answer->body.find(" style=\""), std::string::npos);  // no inline style either
        if (answer->header("Content-Type").starts_with("text/html")) {
            EXPECT_EQ(answer->header("Content-Type"), "text/html; charset=utf-8");
            EXPECT_NE(answer->body.find("<html lang=\"en\">"), std::string::npos);
            EXPECT_EQ(std::regex_search(answer->body, std::regex("<h1[ >][^]*<h1[ >]")), false);  // one h1
        }
    }
}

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
        EXPECT_EQ(body.find("aaaaaaaaaaaaaa"), std::string::npos);
    }
    // A path beyond the header limit is refused by the HTTP layer before the site sees it.
    EXPECT_EQ(get("/player/" + std::string(9000, 'a')).first, 414);
}

TEST_F(SiteService, TheJsonApiMatchesThePages)
{
    for (int i = 0; i < 25; ++i)
        upload({100 + 37 * i, 21, 1, 9000 + i, "J\xfcrgen" + std::to_string(i % 3), i % 2 ? 1 : 5});
    upload({50, 3, 19, 9000, "<b>x</b>", 1});
    for (const char* period : {"day", "week", "all"}) {
        SCOPED_TRACE(period);
        const std::string query = std::string("mode=1&n=20&period=") + period;
        const auto doc = nlohmann::json::parse(get("/api/top?" + query).second);
        EXPECT_EQ(doc["period"], period);
        const auto rows = siteRows(get("/?" + query).second, "board");
        ASSERT_EQ(rows.size(), doc["entries"].size());
        ASSERT_EQ(rows.size(), 13u);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto& e = doc["entries"][i];
            EXPECT_EQ(rows[i][0], std::to_string(e["rank"].get<int>()));
            const std::string name = e["name"];
            EXPECT_EQ(rows[i][1], name == "<b>x</b>" ? "&lt;b&gt;x&lt;/b&gt;" : name);
            EXPECT_EQ(rows[i][2], std::to_string(e["points"].get<int>()));
        }
    }
    const auto player = nlohmann::json::parse(get("/api/player/J%FCrgen1").second);
    EXPECT_EQ(player["name"], "J\u00fcrgen1");
    const auto summary = siteRows(get("/player/J%FCrgen1").second, "summary");
    ASSERT_EQ(summary.size(), 4u);
    ASSERT_EQ(player["modes"].size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& m = player["modes"][i];
        EXPECT_EQ(summary[i][3], std::to_string(m["rounds"].get<int>()));
        if (m["rounds"] > 0) {
            EXPECT_EQ(summary[i][1], std::to_string(m["best"]["points"].get<int>()));
            EXPECT_EQ(summary[i][2], std::to_string(m["rank"].get<int>()) + " of " + std::to_string(m["entriesInMode"].get<int>()));
        }
    }
    const auto rounds = siteRows(get("/player/J%FCrgen1").second, "rounds");
    ASSERT_EQ(rounds.size(), player["rounds"].size());
    EXPECT_EQ(rounds.size(), 8u);
    for (std::size_t i = 0; i < rounds.size(); ++i)
        EXPECT_EQ(rounds[i][2], std::to_string(player["rounds"][i]["points"].get<int>()));
}

TEST_F(SiteService, SearchLinksToThePlayersPages)
{
    upload({100, 21, 1, 9000, "J\xfcrgen", 1});
    upload({100, 21, 1, 9000, "Ann", 1});
    const auto [status, page] = get("/search?q=J%C3%BC");  // as a form sends it: UTF-8
    EXPECT_EQ(status, 200);
    EXPECT_NE(page.find("<a href=\"/player/J%FCrgen\">J\xc3\xbcrgen</a>"), std::string::npos) << page;
    EXPECT_EQ(page.find("Ann"), std::string::npos);
    EXPECT_NE(page.find("name=\"q\" type=\"search\" maxlength=\"32\" required value=\"J\xc3\xbc\">"), std::string::npos);
    EXPECT_EQ(get("/player/J%FCrgen").first, 200);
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    auto gone = [&] {
        for (const char* target : {"/", "/?period=day", "/api/top?mode=1", "/search?q=e"}) {
            const std::string body = get(target).second;
            if (body.find("Spammer") != std::string::npos || body.find("Cheat") != std::string::npos)
                return false;
        }
        return get("/player/Spammer").first == 404 && get("/player/Cheat").first == 404
               && get("/api/player/Spammer").first == 404;
    };
    while (!gone() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
    ServerProcess first = startServer(db);  // creates the schema
    ASSERT_GT(first.port, 0);
    ASSERT_EQ(stopServer(first, SIGTERM), 0);
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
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
    std::vector<std::future<std::optional<HttpAnswer>>> answers;
    for (int c = 0; c < clients; ++c)
        answers.push_back(std::async(std::launch::async, [&, c] {
            return getWith(server, "/search?q=zz" + std::to_string(c), "");  // distinct: none from the cache
        }));
    int busy = 0;
    for (auto& f : answers) {
        ASSERT_EQ(f.wait_for(std::chrono::seconds(clientTimeoutSeconds + 5)), std::future_status::ready);
        const auto a = f.get();
        ASSERT_TRUE(a);
        EXPECT_TRUE(a->status == 200 || a->status == 503) << a->status;
        if (a->status == 503) {
            ++busy;
            EXPECT_EQ(a->header("Retry-After"), "2");
        }
    }
    EXPECT_GT(busy, 0);
    const auto after = getWith(server, "/search?q=name1999", "");  // afterwards searches run again
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
    EXPECT_EQ(stopServer(server, SIGTERM), 0);
    removeTree(dir);
}

}  // namespace
}  // namespace servertest
