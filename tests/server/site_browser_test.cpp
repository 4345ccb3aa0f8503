// SPDX-License-Identifier: GPL-3.0-or-later
// The site in a real browser: Debian's chromium, headless, loads the boards and a player
// page from a service on loopback with a database made here (thousands of rounds of known
// players, hostile names among them) and prints the DOM it built; the tables, ranks and
// SVG charts are read from that DOM. Screenshots of the board and a player page are kept
// in the build folder.
#include "server/store/store.h"
#include "tests/server/server_process.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace servertest {
namespace {

constexpr int browserTimeoutSeconds = 60;
// Rounds for one player, spread over four modes by i % 4. It is not a multiple of four, so the
// modes get 38, 38, 37 and 37 rounds, and the player page test computes the same split.
constexpr int roundsPerPlayer = 150;
// Must stay below roundsPerPlayer, or no round falls before today. With 20 players it gives 500
// rounds a mode for today, enough for a board of 30 rows.
constexpr int todayRounds = 100;
constexpr std::int64_t hourMs = 3600000;
// The bytes \xfc and \x80 stand alone and are not valid UTF-8, so these names have to be handled
// as raw bytes. Others carry markup, a quote that would close an attribute, and a ready-made
// entity that must not be decoded twice.
const std::vector<std::string> players = {"Ann",   "Bob",   "Cleo",  "Dara",     "Emil",        "Fay",
                                          "Gus",   "Hana",  "Ivo",   "J\xfcrgen", "Kim",         "Lea",
                                          "Mo",    "Nils",  "Olga",  "Pia",      "<b>bold</b>", "\"><svg x=1>",
                                          "&amp;", "Zed \x80"};
// Has to equal an entry of players byte for byte: fillDatabase compares against it to place the
// top round, and the tests look for its escaped and percent-encoded forms.
const std::string hostile = "<b>bold</b>";

// Makes one shell word of any text. Nothing is special inside single quotes except the quote
// itself, which is written by closing, adding an escaped quote and reopening: it's becomes
// 'it'\''s'.
std::string shellQuoted(const std::string& s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Filling the database is costly, so one database and one service serve the whole suite through
// static members. The tests therefore only read pages; a test that uploaded rounds would change
// the counts the others expect.
class SiteInBrowser : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = makeTempDir();
        db = dir + "/scores.db";
        {
            // The file does not exist yet, so opening the store is what creates the scores table
            // that fillDatabase inserts into. The inner block ends the store's lifetime before a
            // second connection writes to the file.
            server::Store store;
            std::string error;
            ASSERT_TRUE(server::openStore(store, db, 1, error)) << error;
        }
        fillDatabase();
        server = startServer(db);
        ASSERT_GT(server.port, 0);
    }
    static void TearDownTestSuite()
    {
        // The pid is still -1 when setup failed before the start. An exit code of 0 means the
        // service ended by itself on SIGTERM; death by the signal would give 128 + 15 = 143.
        if (server.pid > 0) {
            EXPECT_EQ(stopServer(server, SIGTERM), 0);
        }
        removeTree(dir);
    }

    // Every player's rounds in every mode in one transaction: the first todayRounds spread
    // over today (UTC) up to now, the others six hours apart before today.
    static void fillDatabase()
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
        const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        // One transaction for all 3000 rows spares a commit, with its disk sync, for every insert.
        sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(raw,
                                     "INSERT INTO scores (mode, name, points, rights, wrongs, time_ms, key, received_ms)"
                                     " VALUES (?, ?, ?, 21, 1, ?, ?, ?)",
                                     -1, &st, nullptr),
                  SQLITE_OK);
        const std::int64_t dayStart = server::periodStartMs(server::Period::day, now);
        int serial = 0;
        for (std::size_t p = 0; p < players.size(); ++p) {
            for (int i = 0; i < roundsPerPlayer; ++i) {
                // Cycles through modes 1, 5, 9 and 13. Because i restarts for each player, every
                // player has rounds in all four, both today and earlier.
                const int mode = 1 + 4 * (i % 4);
                sqlite3_bind_int(st, 1, mode);
                // Bound as a blob with an explicit length, so bytes that are not UTF-8 reach the
                // column unchanged.
                sqlite3_bind_blob(st, 2, players[p].data(), static_cast<int>(players[p].size()), SQLITE_TRANSIENT);
                const bool top = players[p] == hostile && i == 0;  // among the best of mode 1
                // 7919 shares no factor with 15000, so the points scatter over 1 to 15000 without
                // a repeat while serial stays below 15000: serial 0 gives 1, serial 1 gives 7920,
                // serial 2 gives 839. The 19000 is above them all, which puts the hostile name
                // first in mode 1.
                sqlite3_bind_int64(st, 3, top ? 19000 : 1 + (serial * 7919) % 15000);
                sqlite3_bind_int64(st, 4, 8000 + serial % 5000);
                const std::string key = "k" + std::to_string(serial);
                sqlite3_bind_text(st, 5, key.c_str(), -1, SQLITE_TRANSIENT);
                // Round 0 falls on the day's start and round 99 at 99% of the time elapsed since,
                // so none lies in the future even just after midnight. Round 100 is one
                // millisecond before today and round 149 is 49 * 6 = 294 hours earlier still.
                // Multiplying before dividing keeps the fractions, in 64 bits.
                sqlite3_bind_int64(st, 6, i < todayRounds ? dayStart + (now - dayStart) * i / todayRounds
                                                          : dayStart - 1 - static_cast<std::int64_t>(i - todayRounds) * 6 * hourMs);
                ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
                // A stepped statement must be reset before it accepts new bindings. Reset keeps
                // the old values, so the loop binds all six parameters every time.
                sqlite3_reset(st);
                ++serial;
            }
        }
        sqlite3_finalize(st);
        ASSERT_EQ(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
    }

    // Chromium headless on `target` of the service with `action` (--dump-dom or
    // --screenshot=FILE); what it printed, bounded in time.
    static std::string browse(const std::string& target, const std::string& action, const std::string& size = "1280,1600")
    {
        static int serial = 0;
        const std::string profile = dir + "/profile" + std::to_string(++serial);  // new and empty for each run
        std::filesystem::create_directories(profile);
        const std::string out = dir + "/out" + std::to_string(serial);
        // After the limit, timeout sends SIGTERM, then SIGKILL five seconds later, and exits
        // non-zero, so a hung browser becomes a failed expectation below. The size goes into the
        // command unquoted and must stay plain digits and a comma.
        std::string command = "timeout -k 5 " + std::to_string(browserTimeoutSeconds)
                              + " chromium --headless --disable-gpu --disable-quic --no-first-run"
                                " --disable-background-networking --disable-component-update --disable-sync"
                                " --user-data-dir="
                              + shellQuoted(profile) + " --window-size=" + size;
        if (::geteuid() == 0)
            command += " --no-sandbox";  // chromium refuses to run as root with its sandbox
        command += " " + shellQuoted(action) + " " + shellQuoted("http://127.0.0.1:" + std::to_string(server.port) + target)
                   + " >" + shellQuoted(out) + " 2>" + shellQuoted(out + ".err");
        const int rc = std::system(command.c_str());
        EXPECT_EQ(rc, 0) << readFile(out + ".err");
        return readFile(out);
    }

    static std::string dir, db;
    // This member does not hide the namespace in names such as server::Store, since lookup before
    // :: ignores variables.
    static ServerProcess server;
};

std::string SiteInBrowser::dir, SiteInBrowser::db;
ServerProcess SiteInBrowser::server;

struct Table {
    std::string caption;
    std::vector<std::string> rowHeads;          // each body row's <th scope="row">
    std::vector<std::vector<std::string>> cells;  // each body row's <td> cells, as serialised
};

// Finds the tables by pattern, not by a full parse. [^] matches line breaks too, and the lazy *?
// stops at the first closing tag, so a nested table would be cut short. Tags inside a cell are
// dropped but entities stay: a linked hostile name is returned as &lt;b&gt;bold&lt;/b&gt;.
std::vector<Table> tablesOf(const std::string& dom)
{
    std::vector<Table> tables;
    static const std::regex table("<table[^>]*>([^]*?)</table>");
    static const std::regex caption("<caption>([^]*?)</caption>");
    static const std::regex row("<tr[^>]*>([^]*?)</tr>");
    static const std::regex head("<th scope=\"row\"[^>]*>([^]*?)</th>");
    static const std::regex cell("<td[^>]*>([^]*?)</td>");
    static const std::regex tag("<[^>]*>");
    for (auto t = std::sregex_iterator(dom.begin(), dom.end(), table); t != std::sregex_iterator(); ++t) {
        Table out;
        const std::string inner = (*t)[1];
        std::smatch m;
        if (std::regex_search(inner, m, caption))
            out.caption = m[1];
        for (auto r = std::sregex_iterator(inner.begin(), inner.end(), row); r != std::sregex_iterator(); ++r) {
            const std::string tr = (*r)[1];
            std::smatch h;
            // Rows without a row heading, such as the column titles, are skipped whole, which
            // keeps rowHeads and cells at matching indexes.
            if (!std::regex_search(tr, h, head))
                continue;
            out.rowHeads.push_back(std::regex_replace(std::string(h[1]), tag, ""));
            std::vector<std::string> cells;
            for (auto c = std::sregex_iterator(tr.begin(), tr.end(), cell); c != std::sregex_iterator(); ++c)
                cells.push_back(std::regex_replace(std::string((*c)[1]), tag, ""));
            out.cells.push_back(cells);
        }
        tables.push_back(out);
    }
    return tables;
}

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    // Moves on by one character, so overlapping matches count as well: "aa" is found twice in
    // "aaa".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Hostile names come back as text: escaped in the serialised DOM, never as elements.
void expectHostileNamesAsText(const std::string& dom)
{
    EXPECT_EQ(dom.find("<b>bold"), std::string::npos);
    EXPECT_EQ(dom.find("<svg x=1"), std::string::npos);
    // A browser that had built this element would serialise its attribute with quotes, so the
    // unquoted form alone would miss it.
    EXPECT_EQ(dom.find("<svg x=\"1\""), std::string::npos);
    EXPECT_EQ(dom.find("<script"), std::string::npos);
}

TEST_F(SiteInBrowser, TheBoardsShowTheFourModesRankedWithLinksToThePlayers)
{
    const struct {
        std::string target;
        std::size_t tables, rows;
        std::string captionPart;
    } cases[] = {
        {"/", 4, 10, "Top 10, All time"},
        {"/?n=30&period=day", 4, 30, "Top 30, Today (UTC)"},
        {"/?mode=9&n=20&period=week", 1, 20, "Top 20, This week (UTC)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const std::string dom = browse(c.target, "--dump-dom");
        ASSERT_NE(dom.find("<h1>"), std::string::npos) << dom.substr(0, 500);
        EXPECT_EQ(count(dom, "<h1"), 1u);
        const auto tables = tablesOf(dom);
        ASSERT_EQ(tables.size(), c.tables);
        for (const Table& t : tables) {
            EXPECT_NE(t.caption.find(c.captionPart), std::string::npos) << t.caption;
            ASSERT_EQ(t.rowHeads.size(), c.rows);
            for (std::size_t i = 0; i < c.rows; ++i) {
                EXPECT_EQ(t.rowHeads[i], std::to_string(i + 1));
                ASSERT_EQ(t.cells[i].size(), 5u);
                if (i > 0) {
                    // Equal points are allowed for neighbouring ranks.
                    EXPECT_LE(std::stoll(t.cells[i][1]), std::stoll(t.cells[i - 1][1]));  // points fall with the rank
                }
            }
        }
        EXPECT_NE(dom.find("href=\"/player/"), std::string::npos);
        expectHostileNamesAsText(dom);
    }
    // The board of all time holds the hostile name somewhere among the best 30 of a mode.
    const std::string dom = browse("/?n=30", "--dump-dom");
    // The closing </a> shows that the name is the text of a link. In the address below, its slash
    // is encoded as %2F, so the name stays a single path segment.
    EXPECT_NE(dom.find(">&lt;b&gt;bold&lt;/b&gt;</a>"), std::string::npos);
    EXPECT_NE(dom.find("href=\"/player/%3Cb%3Ebold%3C%2Fb%3E\""), std::string::npos);
    expectHostileNamesAsText(dom);
}

TEST_F(SiteInBrowser, APlayerPageShowsTheBestRoundsTheLatestRoundsAndTwoChartsPerMode)
{
    const std::string dom = browse("/player/%3Cb%3Ebold%3C%2Fb%3E", "--dump-dom");
    EXPECT_NE(dom.find("<h1>&lt;b&gt;bold&lt;/b&gt;</h1>"), std::string::npos) << dom.substr(0, 2000);
    expectHostileNamesAsText(dom);
    const auto tables = tablesOf(dom);
    ASSERT_EQ(tables.size(), 2u);
    const Table& best = tables[0];
    ASSERT_EQ(best.rowHeads.size(), 4u);
    for (std::size_t m = 0; m < 4; ++m) {
        ASSERT_EQ(best.cells[m].size(), 5u);
        // The third cell is the number of rounds in that mode: 150 / 4 = 37, plus one for the
        // first 150 % 4 = 2 rows. This relies on the rows following the order of the modes.
        EXPECT_EQ(best.cells[m][2], std::to_string(roundsPerPlayer / 4 + (m < roundsPerPlayer % 4 ? 1 : 0)));
        EXPECT_TRUE(std::regex_match(best.cells[m][1], std::regex("[0-9]+ of [0-9]+"))) << best.cells[m][1];
    }
    const Table& latest = tables[1];
    EXPECT_EQ(latest.rowHeads.size(), static_cast<std::size_t>(server::playerRoundsShown));
    EXPECT_EQ(count(dom, "<svg class=\"chart points\""), 4u);
    EXPECT_EQ(count(dom, "<svg class=\"chart histogram\""), 4u);
    EXPECT_EQ(count(dom, "<rect class=\"bar best\""), 4u);
    // Counted over the four point charts together: they share the latest rounds listed in the
    // table, one dot a round.
    EXPECT_EQ(count(dom, "<circle class=\"dot\""), static_cast<std::size_t>(server::playerRoundsShown));
    EXPECT_EQ(count(dom, "<polyline class=\"line\""), 4u);
}

TEST_F(SiteInBrowser, ScreenshotsOfTheBoardAndAPlayerPage)
{
    const struct {
        std::string target, file, size;
    } shots[] = {
        {"/", "site-board.png", "1280,1400"},
        {"/player/J%FCrgen", "site-player.png", "1280,1900"},
        {"/?period=day", "site-board-320.png", "320,1400"},
    };
    const std::string folder = SUMSPRINT_SITE_SCREENSHOTS;
    std::filesystem::create_directories(folder);
    for (const auto& s : shots) {
        SCOPED_TRACE(s.target);
        const std::string path = folder + "/" + s.file;
        // Removes the picture of an earlier run, which would otherwise pass the checks below when
        // the browser writes nothing.
        std::filesystem::remove(path);
        browse(s.target, "--screenshot=" + path, s.size);
        const std::string png = readFile(path);
        ASSERT_GT(png.size(), 10000u);  // more than a blank page
        // The fixed eight-byte signature that starts every PNG file.
        EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    }
}

}  // namespace
}  // namespace servertest
