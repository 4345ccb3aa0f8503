// SPDX-License-Identifier: GPL-3.0-or-later
// The boards of players and rounds on both stores against a model: every period (the
// rounds carry chosen receive times, the reads a chosen now), ties, keyset pages and pages
// by rank, removals, blocks and unblocks, restarts, a migration of rounds stored before the
// board tables existed, and kept counts that agree with the rows.
#include "server/admin/admin.h"
#include "server/store/board_schema.h"
#include "server/store/boards.h"
#include "server/store/store.h"
#include "tests/server/server_process.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using namespace server;

namespace server {
// Compares what the store's board, standing and total calls return with an in-memory model that
// works out the same answers by brute force. The fixture gives each test its own database; put and
// remove change the store and the model together, while a block or unblock through admin leaves
// the caller to change model.blocked by hand. expectBoards and expectTotals then read the store
// and compare, so the model must be brought into step before they are called. PrintTo makes the
// rows in a failed comparison readable to gtest.
void PrintTo(const Entry& e, std::ostream* os)
{
    *os << "{id " << e.id << ", mode " << e.mode << ", " << e.name << ", points " << e.points << ", time " << e.time
        << ", received " << e.receivedMs << "}";
}
}  // namespace server

namespace {

constexpr std::int64_t hourMs = 3600000;
constexpr std::int64_t dayMs = 24 * hourMs;
// Wednesday 2026-12-16 12:00:00 UTC.
constexpr std::int64_t wednesdayMs = 1797422400000;
constexpr int modes[] = {1, 5, 9, 13};
constexpr Period periods[] = {Period::day, Period::week, Period::all};
constexpr BoardKind kinds[] = {BoardKind::players, BoardKind::rounds};
// SQLite: what schema 8 added (the rounds per points value and span of round time).
const std::string sqliteTieCountsDropped =
    "DROP TABLE score_tie_counts; DROP TRIGGER scores_tie_counted; DROP TRIGGER scores_tie_uncounted;"
    "DROP TRIGGER scores_tie_recounted;";

// Leaves from, cursor and rank at their defaults, which expectBoards relies on to get the first
// page; other pages need those fields set by the caller.
BoardRequest request(int mode, Period period, std::int64_t atMs, BoardKind kind, int length)
{
    BoardRequest q;
    q.mode = mode;
    q.period = period;
    q.atMs = atMs;
    q.kind = kind;
    q.length = length;
    return q;
}

// The order of the boards: more points first, then shorter time, earlier receipt and lower id.
// With 701 points each, a time of 4001 goes before 5001 whenever the rounds arrived. Two rounds
// equal in all but id still have a fixed order, which the exact comparisons need.
bool ranksBefore(const Entry& a, const Entry& b)
{
    return std::tuple(-a.points, a.time, a.receivedMs, a.id) < std::tuple(-b.points, b.time, b.receivedMs, b.id);
}

std::string label(BoardKind kind, int mode, Period period, std::int64_t atMs)
{
    return std::string(kind == BoardKind::players ? "players" : "rounds") + " mode " + std::to_string(mode) + " period "
           + std::to_string(static_cast<int>(period)) + " at " + std::to_string(atMs);
}

// What the boards must show: brute force over every stored round.
struct Model {
    // Entries as the store gave them back, with their ids. Rounds of blocked names stay in here
    // and are filtered on reading.
    std::vector<Entry> rounds;
    // Kept apart from the rounds so that an unblock is a plain erase and the name's rounds count
    // again.
    std::set<std::string> blocked;

    // Filters the rounds by mode, block and period, sorts them, and for players keeps one row per
    // name. The week of playAWeek in mode 1 has eight rounds, which become three players: Bob with
    // 901, then Cy and Ada with 701.
    std::vector<Entry> board(BoardKind kind, int mode, Period period, std::int64_t atMs) const
    {
        // Two moments share a period when periodStartMs gives the same start for both. The 0 for
        // Period::all is not compared, since the filter tests for that period first.
        const std::int64_t start = period == Period::all ? 0 : periodStartMs(period, atMs);
        std::vector<Entry> in;
        for (const Entry& e : rounds)
            if (e.mode == mode && !blocked.contains(e.name)
                && (period == Period::all || periodStartMs(period, e.receivedMs) == start))
                in.push_back(e);
        std::sort(in.begin(), in.end(), ranksBefore);
        if (kind == BoardKind::rounds)
            return in;
        std::vector<Entry> best;
        std::set<std::string> seen;
        // The rows are already sorted, so the first one seen of a name is that player's best;
        // insert reports false for the later ones.
        for (const Entry& e : in)
            if (seen.insert(e.name).second)
                best.push_back(e);
        return best;
    }
};

class Boards : public ::testing::Test {
protected:
    // The directory must exist before freshDatabase is given it. A failed ASSERT in open counts as
    // a fatal failure of SetUp, and gtest then skips the test body.
    void SetUp() override
    {
        dir = servertest::makeTempDir();
        location = servertest::freshDatabase(dir);
        open();
    }
    void TearDown() override
    {
        closeStore(store);
        servertest::removeTree(dir);
    }
    void open()
    {
        std::string error;
        ASSERT_TRUE(openStore(store, location, 4, error)) << error;
    }
    // Reopens the same location and keeps the model, so the next comparison shows what the
    // database itself has kept.
    void restart()
    {
        closeStore(store);
        open();
    }
    // Stores one round with a chosen receive time and copies the entry the store returned into the
    // model, because remove and the tie order need its id. The default time makes rounds tie on
    // time unless a test gives another.
    void put(const std::string& name, int mode, std::int64_t points, std::int64_t receivedMs, std::int64_t time = 5001)
    {
        Entry e;
        e.mode = mode;
        e.name = name;
        e.points = points;
        e.right = 4;
        e.wrong = 2;
        e.time = time;
        // A new key for each call, so that Ada's two equal rounds in playAWeek go in under
        // different keys, k2 and k11.
        e.key = "k" + std::to_string(++serial);
        e.receivedMs = receivedMs;
        Saved saved;
        std::string error;
        ASSERT_EQ(saveRoundReceivedAt(store, e, saved, error), StoreResult::ok) << error;
        model.rounds.push_back(saved.entry);
    }
    // Runs an admin command against the database by its location, then has the open store apply
    // the admin actions before the next read. The model is untouched: callers change it
    // themselves.
    void admin(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"admin", "--db", location});
        std::vector<char*> argv;
        // By reference, since argv must point into the strings held by args; pointers into loop
        // copies would dangle. For the same reason args must not change after this loop.
        for (std::string& a : args)
            argv.push_back(a.data());
        ASSERT_EQ(runAdmin(static_cast<int>(argv.size()), argv.data()), 0);
        std::string error;
        ASSERT_TRUE(applyAdminActions(store, error)) << error;
    }
    // The id is taken by value because callers pass the id field of an element of model.rounds,
    // and erase_if overwrites elements as it closes the gap.
    void remove(std::int64_t id)
    {
        admin({"remove", std::to_string(id)});
        std::erase_if(model.rounds, [&](const Entry& e) { return e.id == id; });
    }

    // Each player's charts and records against brute force over the model's rounds in
    // upload order: the best of each stretch of the smallest power of two rounds that
    // leaves at most playerChartPoints stretches (the earlier of equals), and the rounds
    // beating every earlier one of their mode; a page of rounds from `offset` too.
    void expectCharts(std::int64_t offset = 0)
    {
        std::set<std::string> names;
        for (const Entry& e : model.rounds)
            names.insert(e.name);
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            PlayerHistory got;
            std::string error;
            ASSERT_EQ(playerHistory(store, name, offset, 50, got, error), StoreResult::ok) << error;
            std::vector<Entry> mine;  // upload order
            for (const Entry& e : model.rounds)
                if (e.name == name && !model.blocked.contains(name))
                    mine.push_back(e);
            std::sort(mine.begin(), mine.end(), [](const Entry& x, const Entry& y) { return x.id < y.id; });
            std::set<std::int64_t> records;
            for (std::size_t m = 0; m < modeCount; ++m) {
                const PlayerChart& chart = got.charts[m];
                std::vector<Entry> of;
                for (const Entry& e : mine)
                    if (e.mode == modes[m])
                        of.push_back(e);
                std::int64_t best = 0;
                for (const Entry& e : of)
                    if (e.points > best) {
                        best = e.points;
                        records.insert(e.id);
                    }
                std::int64_t stretch = 1;
                while (static_cast<std::int64_t>(of.size()) > stretch * playerChartPoints)
                    stretch *= 2;
                std::vector<std::int64_t> want, have;
                for (std::size_t from = 0; from < of.size(); from += static_cast<std::size_t>(stretch)) {
                    const auto end = of.begin() + static_cast<std::ptrdiff_t>(std::min(of.size(), from + static_cast<std::size_t>(stretch)));
                    want.push_back(std::max_element(of.begin() + static_cast<std::ptrdiff_t>(from), end,
                                                    [](const Entry& x, const Entry& y) { return x.points < y.points; })
                                       ->id);
                }
                for (const Entry& e : chart.points)
                    have.push_back(e.id);
                EXPECT_EQ(chart.mode, modes[m]);
                EXPECT_EQ(chart.rounds, static_cast<std::int64_t>(of.size())) << "mode " << modes[m];
                if (!of.empty())
                    EXPECT_EQ(chart.stretch, stretch) << "mode " << modes[m];
                EXPECT_EQ(have, want) << "mode " << modes[m];
            }
            std::vector<Entry> newest = mine;
            std::sort(newest.begin(), newest.end(), [](const Entry& x, const Entry& y) {
                return std::pair(x.receivedMs, x.id) > std::pair(y.receivedMs, y.id);
            });
            std::vector<std::int64_t> wantPage, havePage, wantNew;
            for (std::size_t k = static_cast<std::size_t>(offset); k < newest.size() && wantPage.size() < 50; ++k) {
                wantPage.push_back(newest[k].id);
                if (records.contains(newest[k].id))
                    wantNew.push_back(newest[k].id);
            }
            for (const Entry& e : got.rounds)
                havePage.push_back(e.id);
            std::sort(wantNew.begin(), wantNew.end());
            std::sort(got.newBests.begin(), got.newBests.end());
            EXPECT_EQ(havePage, wantPage);
            EXPECT_EQ(got.newBests, wantNew);
            // The page's one snapshot reads what the calls on their own read.
            PlayerPageData page;
            ASSERT_EQ(playerPageData(store, name, offset, 50, page, error), StoreResult::ok) << error;
            std::array<PlayerMode, modeCount> summary;
            ASSERT_EQ(playerSummary(store, name, summary, error), StoreResult::ok) << error;
            for (std::size_t m = 0; m < modeCount; ++m) {
                EXPECT_EQ(page.modes[m].rounds, summary[m].rounds);
                EXPECT_EQ(page.modes[m].best.id, summary[m].best.id);
                EXPECT_EQ(page.modes[m].rank, summary[m].rank);
                Standing alone;
                ASSERT_EQ(playerStanding(store, name, modes[m], Period::all, wednesdayMs, alone, error), StoreResult::ok);
                const Standing& st = page.standings[m];
                EXPECT_EQ(st.played, alone.played) << "mode " << modes[m];
                if (alone.played)
                    EXPECT_EQ(std::tuple(st.best.id, st.playerRank, st.players, st.pageStartRank, st.roundRank, st.rounds),
                              std::tuple(alone.best.id, alone.playerRank, alone.players, alone.pageStartRank,
                                         alone.roundRank, alone.rounds))
                        << "mode " << modes[m];
            }
            std::vector<std::int64_t> pageIds;
            for (const Entry& e : page.history.rounds)
                pageIds.push_back(e.id);
            EXPECT_EQ(pageIds, havePage);
        }
    }

    // Uses EXPECT because gtest's ASSERT macros work only in functions that return void.
    BoardPage page(const BoardRequest& q)
    {
        BoardPage out;
        std::string error;
        EXPECT_EQ(readBoard(store, q, out, error), StoreResult::ok) << error;
        return out;
    }

    // Every board at `atMs` read whole in pages of `length` going down, going up from the
    // end, and by rank, each against the model; every player's standing too.
    void expectBoards(std::int64_t atMs, int length = 3)
    {
        for (const BoardKind kind : kinds)
            for (const int mode : modes)
                for (const Period period : periods) {
                    const std::vector<Entry> want = model.board(kind, mode, period, atMs);
                    const std::string where = label(kind, mode, period, atMs);
                    BoardRequest q = request(mode, period, atMs, kind, length);
                    std::vector<Entry> down;
                    for (BoardPage p = page(q);; p = page(q)) {
                        // The total counts the whole board, so it must be the same on each page
                        // whatever the cursor.
                        EXPECT_EQ(p.total, static_cast<std::int64_t>(want.size())) << where;
                        for (const BoardRow& row : p.rows) {
                            // Ranks run on across pages: with a length of 3 the second page has to
                            // start at rank 4.
                            EXPECT_EQ(row.rank, static_cast<std::int64_t>(down.size()) + 1) << where;
                            down.push_back(row.entry);
                        }
                        EXPECT_EQ(p.more_before, !p.rows.empty() && p.rows.front().rank > 1) << where;
                        // The last condition ends the loop when the store returns more rows than
                        // the model has, so a cursor that fails to advance gives a failed
                        // comparison and not an endless loop.
                        if (!p.more_after || p.rows.empty() || down.size() > want.size())
                            break;
                        q.from = PageFrom::after;
                        q.cursor = cursorOf(p.rows.back().entry);
                    }
                    EXPECT_EQ(down, want) << where;
                    // The steps below need a last row to start from, and the check past the end
                    // expects rows before it.
                    if (want.empty())
                        continue;
                    // Up from below the last row.
                    std::vector<Entry> up;
                    q.from = PageFrom::before;
                    BoardCursor below = cursorOf(want.back());
                    // A page before a cursor leaves out the cursor's own row. The id is the last
                    // part of the order, so adding one to it gives a place just below the last
                    // row, and that row is then included.
                    ++below.id;
                    q.cursor = below;
                    for (BoardPage p = page(q); !p.rows.empty() && up.size() <= want.size(); p = page(q)) {
                        std::vector<Entry> chunk;
                        for (const BoardRow& row : p.rows)
                            chunk.push_back(row.entry);
                        // Rows within a page are in rank order even when paging up, so each page
                        // goes in whole before the earlier ones. Eight rows in pages of 3 arrive
                        // as ranks 6 to 8, 3 to 5, then 1 and 2.
                        up.insert(up.begin(), chunk.begin(), chunk.end());
                        if (!p.more_before)
                            break;
                        q.cursor = cursorOf(p.rows.front().entry);
                    }
                    EXPECT_EQ(up, want) << where << " upwards";
                    // By rank: every rank once, and past the end an empty page.
                    for (std::size_t rank = 1; rank <= want.size() + 1; ++rank) {
                        q.from = PageFrom::rank;
                        q.rank = static_cast<std::int64_t>(rank);
                        q.length = 1;
                        const BoardPage p = page(q);
                        if (rank > want.size()) {
                            EXPECT_TRUE(p.rows.empty()) << where;
                            EXPECT_TRUE(p.more_before) << where;
                            continue;
                        }
                        // ASSERT leaves the function here, as the next lines index the first row.
                        ASSERT_EQ(p.rows.size(), 1u) << where << " rank " << rank;
                        EXPECT_EQ(p.rows[0].rank, static_cast<std::int64_t>(rank)) << where;
                        EXPECT_EQ(p.rows[0].entry, want[rank - 1]) << where << " rank " << rank;
                    }
                    if (kind == BoardKind::players)
                        expectStandings(mode, period, atMs, want);
                }
    }

    // Asks for the standing of each name in the model, including blocked names and those who
    // played only in another mode or period; for these, played must be false while the two board
    // sizes must still be right.
    void expectStandings(int mode, Period period, std::int64_t atMs, const std::vector<Entry>& players)
    {
        const std::vector<Entry> rounds = model.board(BoardKind::rounds, mode, period, atMs);
        std::set<std::string> names;
        for (const Entry& e : model.rounds)
            names.insert(e.name);
        for (const std::string& name : names) {
            Standing s;
            std::string error;
            ASSERT_EQ(playerStanding(store, name, mode, period, atMs, s, error, 2), StoreResult::ok) << error;
            const auto at = std::find_if(players.begin(), players.end(), [&](const Entry& e) { return e.name == name; });
            const std::string where = label(BoardKind::players, mode, period, atMs) + " " + name;
            EXPECT_EQ(s.players, static_cast<std::int64_t>(players.size())) << where;
            EXPECT_EQ(s.rounds, static_cast<std::int64_t>(rounds.size())) << where;
            EXPECT_EQ(s.played, at != players.end()) << where;
            if (at == players.end())
                continue;
            const auto rank = at - players.begin() + 1;
            EXPECT_EQ(s.best, *at) << where;
            EXPECT_EQ(s.playerRank, rank) << where;
            // The page size given above is 2, and the integer division rounds down to a page
            // start: ranks 3 and 4 both give 3, rank 5 gives 5.
            EXPECT_EQ(s.pageStartRank, (rank - 1) / 2 * 2 + 1) << where;
            // The place of the player's best round among all rounds, which can be lower down than
            // the player rank. If the rounds are by Cy, Ada, Ada and Bob in that order, Bob is
            // player 3 but round 4.
            const auto among = std::find(rounds.begin(), rounds.end(), *at);
            EXPECT_EQ(s.roundRank, among - rounds.begin() + 1) << where;
        }
    }

    // Checks the count of rounds and the latest receive time per name and mode, over all periods.
    // After playAWeek, Ada has 5 rounds in mode 1 and a last time of wednesdayMs.
    void expectTotals()
    {
        std::map<std::pair<std::string, int>, std::pair<std::int64_t, std::int64_t>> want;
        for (const Entry& e : model.rounds) {
            if (model.blocked.contains(e.name))
                continue;
            // The first access to a key creates a pair of zeros, and the binding by reference
            // writes the new count and time back into the map.
            auto& [n, last] = want[{e.name, e.mode}];
            ++n;
            last = std::max(last, e.receivedMs);
        }
        std::set<std::string> names;
        for (const Entry& e : model.rounds)
            names.insert(e.name);
        // Blocked names are asked for too. They have no entry in want, so the store must report
        // zeros for them.
        for (const std::string& name : names) {
            std::array<PlayerTotals, modeCount> totals;
            std::string error;
            ASSERT_EQ(playerTotals(store, name, totals, error), StoreResult::ok) << error;
            for (const PlayerTotals& t : totals) {
                const auto it = want.find({name, t.mode});
                EXPECT_EQ(t.rounds, it == want.end() ? 0 : it->second.first) << name << " mode " << t.mode;
                EXPECT_EQ(t.lastMs, it == want.end() ? 0 : it->second.second) << name << " mode " << t.mode;
            }
        }
    }

    // A week of play: three players in two modes, with ties of points and of time.
    void playAWeek()
    {
        // The rounds are placed by offsets from the start of the week, so a change of these
        // offsets can move a round into another day or week and change what the tests cover.
        const std::int64_t monday = periodStartMs(Period::week, wednesdayMs);
        put("Ada", 1, 501, monday + hourMs);
        put("Ada", 1, 701, monday + dayMs + hourMs);
        put("Bob", 1, 701, monday + dayMs + 2 * hourMs);            // tie with Ada's: later, so after
        put("Cy", 1, 701, monday + dayMs + 3 * hourMs, 4001);       // same points, shorter time: before
        put("Bob", 1, 901, wednesdayMs - hourMs);
        put("Ada", 1, 301, wednesdayMs);
        put("Cy", 1, 301, wednesdayMs + hourMs);
        put("Ada", 1, 1101, monday - hourMs);                      // last Sunday: the week before
        put("Bob", 5, 201, wednesdayMs);
        // Same points and receive time as Bob's round, but a shorter time, so Dee goes first
        // although stored later.
        put("Dee", 5, 201, wednesdayMs, 3001);
        put("Ada", 1, 701, monday + dayMs + hourMs);               // a second equal round, later id
    }

    // The database taken back to the schema before the boards, its rounds kept.
    void backToSchema3()
    {
        closeStore(store);
        // The hidden spellings of blocked names (schema 6) first: their views read players.
        const char* tables[] = {"blocked_forms", "board_best", "board_counts", "board_bucket_counts", "players",
                                "player_charts", "player_chart_points", "player_records"};
        const char* triggers[] = {"scores_board_added", "scores_board_removed", "scores_board_changed",
                                  "scores_chart_added", "scores_chart_removed"};
        const char* blockTriggers[] = {"blocked_forms_added", "blocked_forms_removed"};
        const char* indexes[] = {"scores_day", "scores_week", "scores_name_received", "scores_order"};
        const bool pg = servertest::onPostgres();
        std::string sql = "DROP VIEW name_block_keys;";
        sql += pg ? "DROP FUNCTION name_block_key(bytea);" : "DROP VIEW name_block_half;";
        for (const char* t : tables)
            sql += std::string("DROP TABLE ") + t + (pg ? " CASCADE;" : ";");
        for (const char* t : triggers)
            sql += std::string("DROP TRIGGER ") + t + (pg ? " ON scores;" : ";");
        for (const char* t : blockTriggers)
            sql += std::string("DROP TRIGGER ") + t + (pg ? " ON blocked_names;" : ";");
        for (const char* i : indexes)
            sql += std::string("DROP INDEX IF EXISTS ") + i + ";";
        if (pg) {
            for (const char* f : {"scores_board_added", "scores_board_removed", "scores_board_changed",
                                  "blocked_board_added", "blocked_board_removed", "blocked_forms_added",
                                  "blocked_forms_removed", "board_best_added", "board_best_removed", "board_best_changed",
                                  "scores_chart_added", "scores_chart_removed"})
                sql += std::string("DROP FUNCTION ") + f + "();";
            // and the count rows per connection and span of round time, as schema 3 had them
            sql += "DROP TABLE score_tie_counts;"
                   "ALTER TABLE score_counts DROP COLUMN shard; DELETE FROM score_counts;"
                   "ALTER TABLE score_bucket_counts DROP COLUMN shard; DELETE FROM score_bucket_counts;"
                   "INSERT INTO score_counts SELECT mode, points, count(*) FROM scores GROUP BY 1, 2;"
                   "INSERT INTO score_bucket_counts SELECT mode, points / 100, count(*) FROM scores GROUP BY 1, 2;"
                   "ALTER TABLE score_counts ADD PRIMARY KEY (mode, points);"
                   "ALTER TABLE score_bucket_counts ADD PRIMARY KEY (mode, bucket);"
                   "CREATE INDEX scores_received ON scores (mode, received_ms);"
                   "CREATE INDEX scores_name ON scores (name, mode);"
                   "UPDATE schema_version SET version = 3;";
            PGconn* conn = PQconnectdb(location.c_str());
            PGresult* r = PQexec(conn, sql.c_str());
            EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(conn);
            PQclear(r);
            PQfinish(conn);
        } else {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(location.c_str(), &db), SQLITE_OK);
            char* message = nullptr;
            // And what schema 5 changed: the rounds per points value, the indexes it dropped.
            sql += "DROP TABLE score_counts; DROP TRIGGER scores_counted; DROP TRIGGER scores_uncounted;"
                   "DROP TRIGGER scores_recounted; CREATE INDEX scores_received ON scores (mode, received_ms);"
                   "CREATE INDEX scores_name ON scores (name, mode);" + sqliteTieCountsDropped;
            EXPECT_EQ(sqlite3_exec(db, (sql + "PRAGMA user_version = 3;").c_str(), nullptr, nullptr, &message), SQLITE_OK)
                << (message ? message : "");
            sqlite3_free(message);
            sqlite3_close(db);
        }
        open();
    }

    std::string dir, location;
    Store store;
    Model model;
    int serial = 0;
};

// The game's ranking of every mode (all its rounds, blocked names too): an upload's rank,
// count and top list, the top lists and the rounds around each round, against the model.
class GameRanks : public Boards {
protected:
    Saved upload(const std::string& name, int mode, std::int64_t points, std::int64_t time)
    {
        Entry e;
        e.mode = mode;
        e.name = name;
        e.points = points;
        e.right = 4;
        e.wrong = 2;
        e.time = time;
        e.key = "g" + std::to_string(++serial);
        e.receivedMs = wednesdayMs + serial * 1000;  // in id order, as uploads arrive
        Saved saved;
        std::string error;
        EXPECT_EQ(saveRoundReceivedAt(store, e, saved, error), StoreResult::ok) << error;
        model.rounds.push_back(saved.entry);
        return saved;
    }
    std::vector<Entry> ranking(int mode) const
    {
        std::vector<Entry> in;
        for (const Entry& e : model.rounds)
            if (e.mode == mode)
                in.push_back(e);
        std::sort(in.begin(), in.end(), ranksBefore);
        return in;
    }
    void expectSaved(const Saved& saved)
    {
        const std::vector<Entry> want = ranking(saved.entry.mode);
        const auto at = std::find(want.begin(), want.end(), saved.entry);
        ASSERT_NE(at, want.end());
        EXPECT_EQ(saved.rank, at - want.begin() + 1) << saved.entry.name;
        EXPECT_EQ(saved.entriesInMode, static_cast<std::int64_t>(want.size()));
        const std::size_t shown = std::min<std::size_t>(10, want.size());
        ASSERT_GE(saved.top->size(), shown);
        // By id: PostgreSQL's stored-at path sets the receive time after its answer is read.
        std::vector<std::int64_t> shownIds, wantIds;
        for (std::size_t i = 0; i < shown; ++i) {
            shownIds.push_back((*saved.top)[i].id);
            wantIds.push_back(want[i].id);
        }
        EXPECT_EQ(shownIds, wantIds);
        // The rounds around it, read with its commit on SQLite: the ranking it was stored in.
        if (!servertest::onPostgres()) {
            ASSERT_TRUE(saved.around.has_value());
        }
        if (saved.around) {
            const std::size_t i = static_cast<std::size_t>(at - want.begin());
            const std::size_t from = i >= aroundReach ? i - aroundReach : 0;
            const std::size_t to = std::min(want.size(), i + aroundReach + 1);
            EXPECT_EQ(saved.around->firstRank, static_cast<std::int64_t>(from) + 1) << saved.entry.name;
            EXPECT_EQ(saved.around->entries, std::vector<Entry>(want.begin() + static_cast<std::ptrdiff_t>(from),
                                                                want.begin() + static_cast<std::ptrdiff_t>(to)))
                << saved.entry.name;
        }
    }
    // Every mode's top list and, for every round, the rounds around it.
    void expectRankings()
    {
        for (const int mode : modes) {
            const std::vector<Entry> want = ranking(mode);
            TopEntries top;
            std::string error;
            ASSERT_EQ(topEntries(store, mode, top, error), StoreResult::ok) << error;
            const std::size_t kept = std::min<std::size_t>(keptTopEntries, want.size());
            EXPECT_EQ(*top, std::vector<Entry>(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(kept)))
                << "mode " << mode;
            for (std::size_t i = 0; i < want.size(); ++i) {
                Neighbours around;
                ASSERT_EQ(roundsAround(store, want[i], aroundReach, around, error), StoreResult::ok) << error;
                const std::size_t from = i >= aroundReach ? i - aroundReach : 0;
                const std::size_t to = std::min(want.size(), i + aroundReach + 1);
                EXPECT_EQ(around.firstRank, static_cast<std::int64_t>(from) + 1) << "mode " << mode << " rank " << i + 1;
                EXPECT_EQ(around.entries, std::vector<Entry>(want.begin() + static_cast<std::ptrdiff_t>(from),
                                                             want.begin() + static_cast<std::ptrdiff_t>(to)))
                    << "mode " << mode << " rank " << i + 1;
            }
        }
    }
};

TEST_F(GameRanks, UploadsRanksTopListsAndNeighboursMatchTheModelAcrossRestartsAndRemovals)
{
    // Ties of points and of time, both ends of the points range and beyond them, and more
    // rounds than a top list keeps.
    std::mt19937 random(7);
    const std::int64_t points[] = {0, 1, 2, 501, 501, 501, 20001, 20002, 25000, 777};
    for (int i = 0; i < 60; ++i) {
        const int mode = modes[i % 2 == 0 ? 0 : 1 + static_cast<int>(random() % 3)];
        const Saved saved = upload("P" + std::to_string(random() % 7), mode, points[random() % std::size(points)],
                                   4000 + 500 * static_cast<std::int64_t>(random() % 3));
        expectSaved(saved);
    }
    expectRankings();
    restart();
    expectRankings();
    expectSaved(upload("After", 1, 501, 4500));
    // A top entry, a tie in the middle and a whole name go; the rankings follow at once and after a restart.
    const std::vector<Entry> mode1 = ranking(1);
    remove(mode1.front().id);
    remove(mode1[mode1.size() / 2].id);
    admin({"remove-name", "P3"});
    std::erase_if(model.rounds, [](const Entry& e) { return e.name == "P3"; });
    expectRankings();
    admin({"block-name", "P4"});  // blocked names stay in the game's ranking
    expectRankings();
    expectSaved(upload("Later", 1, 501, 4000));
    restart();
    expectRankings();
}

TEST_F(GameRanks, TheMigrationCountsTheRoundsStoredBefore)
{
    const std::int64_t points[] = {1, 501, 501, 20001, 25000, 777};
    for (int i = 0; i < 24; ++i)
        upload("P" + std::to_string(i % 5), modes[i % 4], points[i % std::size(points)], 4000 + 500 * (i % 3));
    backToSchema3();
    expectRankings();
    expectSaved(upload("After", 1, 501, 4000));
    expectRankings();
}

TEST_F(Boards, EveryPeriodAndKindMatchesTheModelInPagesOfEverySize)
{
    playAWeek();
    // Besides Wednesday these are the day before, a Wednesday whose week holds only Ada's Sunday
    // round, and the next Monday, whose day and week are empty while the board of all time is not.
    for (const std::int64_t at : {wednesdayMs, wednesdayMs - dayMs, wednesdayMs - 7 * dayMs, wednesdayMs + 5 * dayMs})
        expectBoards(at);
    // A length of 1 makes a page boundary after each row; 100 puts each whole board on one page.
    expectBoards(wednesdayMs, 1);
    expectBoards(wednesdayMs, 100);
    expectTotals();
}

TEST_F(Boards, RemovalsBlocksAndUnblocksMoveEveryBoardAndCount)
{
    playAWeek();
    // Bob's best goes: his 701 of Tuesday is his week's best again.
    const auto bobBest = std::find_if(model.rounds.begin(), model.rounds.end(),
                                      [](const Entry& e) { return e.name == "Bob" && e.points == 901; });
    ASSERT_NE(bobBest, model.rounds.end());
    remove(bobBest->id);
    expectBoards(wednesdayMs);
    admin({"block-name", "Ada"});
    model.blocked.insert("Ada");
    expectBoards(wednesdayMs);
    expectTotals();
    // Stored beside the block (as an import would): on no board while the name is blocked.
    put("Ada", 1, 2001, wednesdayMs + 2 * hourMs);
    expectBoards(wednesdayMs);
    admin({"unblock-name", "Ada"});
    // The 2001 points stored during the block now count, and they put Ada first in mode 1.
    model.blocked.erase("Ada");
    expectBoards(wednesdayMs);
    admin({"remove-name", "Cy"});
    std::erase_if(model.rounds, [](const Entry& e) { return e.name == "Cy"; });
    expectBoards(wednesdayMs);
    expectTotals();
    restart();
    expectBoards(wednesdayMs);
}

TEST_F(Boards, TheMigrationBuildsTheBoardsOfRoundsStoredBefore)
{
    playAWeek();
    admin({"block-name", "Dee"});
    model.blocked.insert("Dee");
    backToSchema3();
    expectBoards(wednesdayMs);
    expectBoards(wednesdayMs - 7 * dayMs);
    expectTotals();
    expectCharts();
    // And the triggers work on the migrated tables.
    put("Eve", 1, 1501, wednesdayMs);
    remove(model.rounds.front().id);
    admin({"unblock-name", "Dee"});
    model.blocked.erase("Dee");
    expectBoards(wednesdayMs);
    expectCharts();
}

// Every table kept beside the rounds, as a sorted list of its rows in text (count rows of
// no entries left out: the triggers leave them behind where a removal took the last entry).
std::map<std::string, std::vector<std::string>> keptTables(const std::string& location)
{
    const char* queries[][2] = {
        {"board_best", "SELECT * FROM board_best"},
        {"board_counts", "SELECT * FROM board_counts WHERE entries <> 0"},
        {"board_bucket_counts", "SELECT * FROM board_bucket_counts WHERE entries <> 0"},
        {"players", "SELECT * FROM players"},
        {"score_counts", "SELECT * FROM score_counts WHERE entries <> 0"},
        {"score_tie_counts", "SELECT * FROM score_tie_counts WHERE entries <> 0"},
        {"player_charts", "SELECT * FROM player_charts"},
        {"player_chart_points", "SELECT * FROM player_chart_points"},
        {"player_records", "SELECT * FROM player_records"},
        {"blocked_forms", "SELECT * FROM blocked_forms"},
    };
    std::map<std::string, std::vector<std::string>> out;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(location.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    for (const auto& [table, sql] : queries) {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << table << ": " << sqlite3_errmsg(db);
        std::vector<std::string>& rows = out[table];
        while (st && sqlite3_step(st) == SQLITE_ROW) {
            std::string row;
            for (int c = 0; c < sqlite3_column_count(st); ++c) {
                const auto* text = static_cast<const char*>(sqlite3_column_blob(st, c));
                row += (text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(st, c))) : "NULL") + "|";
            }
            rows.push_back(row);
        }
        sqlite3_finalize(st);
        std::sort(rows.begin(), rows.end());
    }
    sqlite3_close(db);
    return out;
}

// The migration's fill in memory builds exactly the rows that the triggers built round by
// round: ties of points, time and receive time (the id decides), bucket edges, days and
// weeks across a week's end, several modes, charts through merges, removed rounds (their
// bests replaced, their count rows emptied), a blocked name and other spellings of it.
TEST_F(Boards, TheMigrationBuildsTheRowsTheTriggersBuilt)
{
    if (servertest::onPostgres())
        GTEST_SKIP() << "PostgreSQL's migration fills the tables with the triggers' own statements";
    const std::int64_t monday = periodStartMs(Period::week, wednesdayMs);
    std::mt19937 random(26);
    const std::int64_t points[] = {1, 100, 101, 200, 201, 501, 501, 777, 1001};
    const std::string names[] = {"Ann", "Ben", "ann ", "Cat", "Dan", "Eve"};
    for (int i = 0; i < 700; ++i) {
        const std::string& name = names[random() % std::size(names)];
        const int mode = modes[random() % 3];
        // Over nine days around the Monday, a few rounds at the very same millisecond.
        const std::int64_t at = monday - 2 * dayMs + static_cast<std::int64_t>(random() % 9) * dayMs
                                + (i % 5 == 0 ? 0 : static_cast<std::int64_t>(random() % dayMs));
        const std::int64_t p = points[random() % std::size(points)], time = 4000 + 500 * static_cast<std::int64_t>(random() % 3);
        put(name, mode, p, at, time);
        if (i % 7 == 0)
            put(name, mode, p, at, time);  // the same round again: only the id tells them apart
    }
    for (int i = 0; i < 450; ++i)  // past two merges of the chart
        put("Long", 5, 1 + (i * 7919) % 97 + i / 50, monday + i * 1000);
    for (int i = 0; i < 40; ++i)
        remove(model.rounds[static_cast<std::size_t>(random() % model.rounds.size())].id);
    admin({"block-name", "Ann"});
    closeStore(store);
    const auto byTriggers = keptTables(location);
    open();
    backToSchema3();
    const auto byMigration = keptTables(location);
    // The rollback journal of the migration's run gone, the file back in WAL mode.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(location.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
    sqlite3_finalize(st);
    sqlite3_close(db);
    for (const auto& [table, rows] : byTriggers) {
        EXPECT_FALSE(rows.empty()) << table;
        EXPECT_EQ(byMigration.at(table), rows) << table;
    }
    // From schema 6 the charts' fill reads the rounds itself.
    closeStore(store);
    ASSERT_EQ(sqlite3_open(location.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db,
                           ("DROP TRIGGER scores_chart_added; DROP TRIGGER scores_chart_removed; DROP TABLE player_charts;"
                            "DROP TABLE player_chart_points; DROP TABLE player_records;"
                            + sqliteTieCountsDropped + "PRAGMA user_version = 6;")
                               .c_str(),
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    open();
    EXPECT_EQ(keptTables(location), byTriggers);
    // From schema 7 the tie counts alone, from one read of the ranking index.
    closeStore(store);
    ASSERT_EQ(sqlite3_open(location.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, (sqliteTieCountsDropped + "PRAGMA user_version = 7;").c_str(), nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    open();
    EXPECT_EQ(keptTables(location), byTriggers);
}

// Another connection on the file keeps the migration in the WAL (the journal mode cannot
// change under it): the migration still builds the boards, and the file stays in WAL mode.
TEST_F(Boards, TheMigrationBesideAnotherConnectionBuildsTheBoardsInTheWal)
{
    if (servertest::onPostgres())
        GTEST_SKIP() << "the journal mode is SQLite's";
    playAWeek();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(location.c_str(), &other, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "SELECT count(*) FROM scores", nullptr, nullptr, nullptr), SQLITE_OK);
    backToSchema3();
    expectBoards(wednesdayMs);
    expectTotals();
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(other, "PRAGMA journal_mode", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
    sqlite3_finalize(st);
    sqlite3_close(other);
}

// A player's chart through the merges of its stretches (200, 201, 401, 801 rounds of a
// mode), with ties and records, built again by the migration, then after removals (the
// first round, a record, a chart point), a restart and rounds stored after the rebuild.
TEST_F(Boards, PlayerChartsAndRecordsFollowEveryRoundAndRemoval)
{
    const std::set<int> checked = {1, 2, 200, 201, 202, 400, 401, 801};
    for (int i = 1; i <= 801; ++i) {
        put("Chart", 5, 1 + (i * 7919) % 97 + i / 100, wednesdayMs - 3 * dayMs + i * 1000);
        if (i % 3 == 0)
            put("Other", i % 2 ? 1 : 9, 1 + (i * 104729) % 89, wednesdayMs - 3 * dayMs + i * 1000 + 1);
        if (checked.contains(i))
            expectCharts();
    }
    expectCharts(400);
    backToSchema3();  // the migration builds the same charts from the rows
    expectCharts();
    const Entry first = model.rounds.front();
    remove(first.id);
    PlayerHistory shown;
    std::string error;
    ASSERT_EQ(playerHistory(store, "Chart", 0, 50, shown, error), StoreResult::ok) << error;
    ASSERT_FALSE(shown.charts[1].points.empty());
    remove(shown.charts[1].points[shown.charts[1].points.size() / 2].id);
    remove(std::max_element(model.rounds.begin(), model.rounds.end(), [](const Entry& x, const Entry& y) {
               return std::pair(x.name == "Chart", x.points) < std::pair(y.name == "Chart", y.points);
           })->id);
    expectCharts();
    restart();
    expectCharts();
    for (int i = 0; i < 5; ++i)
        put("Chart", 5, 500 + i % 2, wednesdayMs + i);
    expectCharts();
    admin({"block-name", "Chart"});
    model.blocked.insert("Chart");
    expectCharts();
}

TEST_F(Boards, KeysetPagesStayPutWhenRoundsArriveAboveThem)
{
    // Twelve players with 100 to 210 points. In pages of 4 the first shows P11 to P8 and the
    // second P7 to P4.
    for (int i = 0; i < 12; ++i)
        put("P" + std::to_string(i), 9, 100 + 10 * i, wednesdayMs);
    BoardRequest q = request(9, Period::day, wednesdayMs, BoardKind::players, 4);
    const BoardPage first = page(q);
    ASSERT_EQ(first.rows.size(), 4u);
    q.from = PageFrom::after;
    q.cursor = cursorOf(first.rows.back().entry);
    const BoardPage second = page(q);
    // Three new players above the page and one better round of a player on it.
    put("New1", 9, 900, wednesdayMs);
    put("New2", 9, 901, wednesdayMs);
    put("New3", 9, 902, wednesdayMs);
    // The same request with the same cursor. The cursor names a row and not an offset, so the page
    // keeps its rows, while their ranks move down by the three new players: P7 goes from 5 to 8.
    const BoardPage again = page(q);
    ASSERT_EQ(again.rows.size(), second.rows.size());
    for (std::size_t i = 0; i < again.rows.size(); ++i) {
        EXPECT_EQ(again.rows[i].entry, second.rows[i].entry);
        EXPECT_EQ(again.rows[i].rank, second.rows[i].rank + 3);
    }
    EXPECT_EQ(again.total, 15);
    expectBoards(wednesdayMs, 4);
}

TEST_F(Boards, RefusesBadRequestsAndHostileCursorsGiveWellFormedPages)
{
    playAWeek();
    BoardPage out;
    std::string error;
    EXPECT_EQ(readBoard(store, request(2, Period::all, 0, BoardKind::players, 5), out, error), StoreResult::failed);
    for (const int length : {0, -1, maxBoardPageRows + 1}) {
        const BoardRequest q = request(1, Period::all, 0, BoardKind::players, length);
        EXPECT_EQ(readBoard(store, q, out, error), StoreResult::failed) << length;
    }
    BoardCursor c;
    // A cursor is exactly four numbers parted by dots. An empty text, a missing part, a trailing
    // dot, a letter and a number beyond 64 bits are each refused.
    EXPECT_FALSE(parseCursor("", c));
    EXPECT_FALSE(parseCursor("1.2.3", c));
    EXPECT_FALSE(parseCursor("1.2.3.4.", c));
    EXPECT_FALSE(parseCursor("1.2.x.4", c));
    EXPECT_FALSE(parseCursor("99999999999999999999.1.1.1", c));
    // The extremes of the signed 64-bit range must parse and be written back unchanged.
    ASSERT_TRUE(parseCursor("-5.0.-9223372036854775808.9223372036854775807", c));
    EXPECT_EQ(cursorText(c), "-5.0.-9223372036854775808.9223372036854775807");
    for (const PageFrom from : {PageFrom::after, PageFrom::before}) {
        BoardRequest q = request(1, Period::all, 0, BoardKind::rounds, 5);
        q.from = from;
        q.cursor = c;
        EXPECT_EQ(readBoard(store, q, out, error), StoreResult::ok) << error;
        // The total ignores the cursor: mode 1 has nine rounds, five of Ada and two each of Bob
        // and Cy.
        EXPECT_EQ(out.total, 9);
    }
    BoardRequest far = request(1, Period::all, 0, BoardKind::players, 5);
    far.from = PageFrom::rank;
    // A rank far past the end is a good request with an empty page, not a failure.
    far.rank = 1000000000000;
    EXPECT_EQ(readBoard(store, far, out, error), StoreResult::ok) << error;
    EXPECT_TRUE(out.rows.empty());
}

}  // namespace
