// SPDX-License-Identifier: GPL-3.0-or-later
// What the boards' reads cost does not grow with the rounds stored: each read against
// 1,000 rounds and again once 100,000 more are stored, counting what the database itself
// reports (SQLite: virtual machine steps of the statements; PostgreSQL: shared buffers of
// EXPLAIN (ANALYZE, BUFFERS)). A scan of the table would cost a hundred times as much.
#include "server/store/board_schema.h"
#include "server/store/boards.h"
#include "server/store/migrations.h"
#include "server/store/pg_store.h"
#include "server/store/sqlite_store.h"
#include "server/store/store.h"
#include "tests/server/server_process.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

using namespace server;

namespace {

// Runs one fixed set of board reads on a small and then on a much larger table, and compares what
// each read cost. Opening a Store first creates the tables; execute then loads the rows from
// bulkRounds over a connection of its own, and costs runs everything that reads() returns. The two
// results are matched by the reads' names. The formulas and the clock are fixed, so every run
// stores the same rounds.
constexpr std::int64_t dayMs = 86400000;
constexpr std::int64_t nowMs = 1797422400000;  // Wednesday 2026-12-16 12:00 UTC
constexpr int smallRounds = 1000;
constexpr int addedRounds = 100000;
// 7919 shares no factor with 500, so 500 rounds in a row reach every player once.
constexpr int playersStored = 500;
constexpr int pageRows = 10;  // pages the small table fills too
// Allowed growth from the small table to the large: a B-tree a level deeper and count
// rows that fill up, never the hundredfold of a scan.
constexpr double allowedGrowth = 2.0;
// Leaves room for reads that are cheap to begin with: one that cost 100 may rise to 2 * 100 + 200
// = 400.
constexpr std::int64_t allowedSlack = 200;

// Rounds `from`..`to` (1-based), spread over modes, players, points and the last 7 days.
// All of one player's when `player` is given.
std::string bulkRounds(bool pg, int from, int to, const std::string& player = "")
{
    const std::string i = "n.i";
    const std::string spelled = player.empty() ? "'p' || (" + i + " * 7919 % " + std::to_string(playersStored) + ")"
                                               : "'" + player + "'";
    const std::string name = pg ? "convert_to(" + spelled + ", 'UTF8')" : "CAST(" + spelled + " AS BLOB)";
    const std::string select = "SELECT 1 + 4 * (" + i + " % 4), " + name + ", 1 + (" + i + " * 104729) % 5000, 10, 2, 1000 + ("
                               + i + " * 31) % 60000, 'bulk' || " + i + ", " + std::to_string(nowMs) + " - (" + i
                               + " * 86400007) % " + std::to_string(7 * dayMs);
    const std::string insert = "INSERT INTO scores (mode, name, points, rights, wrongs, time_ms, key, received_ms) ";
    if (pg)
        return insert + select + " FROM generate_series(CAST(" + std::to_string(from) + " AS bigint), " + std::to_string(to) + ") AS n(i)";
    return "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) + " UNION ALL SELECT i + 1 FROM n WHERE i < "
           + std::to_string(to) + ") " + insert + select + " FROM n";
}

void execute(const std::string& location, const std::string& sql)
{
    if (location.starts_with("postgres")) {
        // Row by row the triggers would take a minute: loaded with them off, the boards
        // rebuilt after, as an operator's bulk load would.
        std::string load = "BEGIN; ALTER TABLE scores DISABLE TRIGGER scores_board_added;"
                           "ALTER TABLE scores DISABLE TRIGGER scores_chart_added;" + sql
                           + "; ALTER TABLE scores ENABLE TRIGGER scores_board_added;"
                             "ALTER TABLE scores ENABLE TRIGGER scores_chart_added;";
        for (const MigrationStep& step : boardRebuild(SqlDialect::postgresql))
            load += step.sql;
        PGconn* conn = PQconnectdb(location.c_str());
        for (const std::string& statement : {load + "COMMIT", std::string("VACUUM ANALYZE")}) {
            PGresult* r = PQexec(conn, statement.c_str());
            EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(conn);
            PQclear(r);
        }
        PQfinish(conn);
        return;
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(location.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, ("BEGIN;" + sql + ";COMMIT;ANALYZE").c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
}

using Read = std::function<StoreResult(Store&, std::string&)>;

BoardRequest request(int mode, Period period, BoardKind kind, PageFrom from, std::int64_t rank = 1)
{
    BoardRequest q;
    q.mode = mode;
    q.period = period;
    q.atMs = nowMs;
    q.kind = kind;
    q.from = from;
    q.rank = rank;
    q.length = pageRows;
    return q;
}

// Gives 22 reads: three starting points for each of two kinds and three periods, three standings
// and the totals. The names must be unique, as a repeated one would replace the earlier read.
std::map<std::string, Read> reads()
{
    std::map<std::string, Read> out;
    for (const BoardKind kind : {BoardKind::players, BoardKind::rounds})
        for (const Period period : {Period::day, Period::week, Period::all}) {
            const std::string name = std::string(kind == BoardKind::players ? "players " : "rounds ")
                                     + (period == Period::day ? "day" : period == Period::week ? "week" : "all");
            // Captures by value, because the lambda runs long after the loop variables are gone.
            out[name + " top"] = [=](Store& s, std::string& e) {
                BoardPage p;
                return readBoard(s, request(5, period, kind, PageFrom::top), p, e);
            };
            // The small table has this page too: 35 of its mode 5 rounds were received within the
            // last 7 seconds before nowMs, enough for ranks 20 to 29.
            out[name + " rank 20"] = [=](Store& s, std::string& e) {
                BoardPage p;
                return readBoard(s, request(5, period, kind, PageFrom::rank, 20), p, e);
            };
            out[name + " after"] = [=](Store& s, std::string& e) {
                BoardPage p;
                BoardRequest q = request(9, period, kind, PageFrom::after);
                q.cursor = {2000, 30000, nowMs, 500};
                return readBoard(s, q, p, e);
            };
        }
    for (const Period period : {Period::day, Period::week, Period::all})
        out["standing " + std::to_string(static_cast<int>(period))] = [=](Store& s, std::string& e) {
            Standing st;
            return playerStanding(s, "p7", 1, period, nowMs, st, e);
        };
    out["totals"] = [](Store& s, std::string& e) {
        std::array<PlayerTotals, modeCount> t;
        return playerTotals(s, "p7", t, e);
    };
    return out;
}

// What a player's page reads: its summary, standings, charts and first page of rounds in
// one snapshot, and the parts on their own.
std::map<std::string, Read> playerPageReads(const std::string& player)
{
    std::map<std::string, Read> out;
    out["summary"] = [=](Store& s, std::string& e) {
        std::array<PlayerMode, modeCount> m;
        return playerSummary(s, player, m, e);
    };
    out["page, one snapshot"] = [=](Store& s, std::string& e) {
        PlayerPageData d;
        const StoreResult r = playerPageData(s, player, 0, playerRoundsShown, d, e);
        EXPECT_TRUE(d.standings[1].played);
        EXPECT_FALSE(d.history.rounds.empty());
        return r;
    };
    out["charts and rounds"] = [=](Store& s, std::string& e) {
        PlayerHistory h;
        const StoreResult r = playerHistory(s, player, 0, playerRoundsShown, h, e);
        std::size_t points = 0;
        for (const PlayerChart& c : h.charts)
            points += c.points.size();
        EXPECT_LE(points, static_cast<std::size_t>(modeCount * playerChartPoints));
        EXPECT_FALSE(h.rounds.empty());
        return r;
    };
    return out;
}

std::map<std::string, std::int64_t> costs(Store& store, bool pg, const std::map<std::string, Read>& which = reads())
{
    std::map<std::string, std::int64_t> out;
    for (const auto& [name, read] : which) {
        resetBoardReadCost(pg);
        std::string error;
        EXPECT_EQ(read(store, error), StoreResult::ok) << name << ": " << error;
        const BoardReadCost c = boardReadCost();
        out[name] = pg ? c.buffers : c.steps;
        EXPECT_GT(out[name], 0) << name;
    }
    resetBoardReadCost(false);
    return out;
}

TEST(BoardCost, ReadsCostTheSameAtAHundredTimesTheRounds)
{
    const std::string dir = servertest::makeTempDir();
    const std::string location = servertest::freshDatabase(dir);
    const bool pg = servertest::onPostgres();
    std::string error;
    {
        // Opened only for its effect on the new database: the inserts below need the scores table.
        // The scope closes it before execute connects.
        Store created;
        ASSERT_TRUE(openStore(created, location, 2, error)) << error;
    }
    execute(location, bulkRounds(pg, 1, smallRounds));
    std::map<std::string, std::int64_t> small, large;
    {
        // A store opened after the load starts with fresh connections and the new statistics, the
        // same way for both sizes.
        Store store;
        ASSERT_TRUE(openStore(store, location, 2, error)) << error;
        small = costs(store, pg);
    }
    // Continues the numbering, so no key is stored twice.
    execute(location, bulkRounds(pg, smallRounds + 1, smallRounds + addedRounds));
    {
        Store store;
        ASSERT_TRUE(openStore(store, location, 2, error)) << error;
        large = costs(store, pg);
        BoardPage p;
        ASSERT_EQ(readBoard(store, request(1, Period::all, BoardKind::rounds, PageFrom::top), p, error), StoreResult::ok);
        // Mode 1 gets the rounds whose number divides by 4, so 25,250 of 101,000. This also shows
        // that the bulk load reached the boards and the reads did not run on empty ones.
        EXPECT_EQ(p.total, (smallRounds + addedRounds) / 4);
    }
    for (const auto& [name, cost] : large) {
        // Each read is held against its own earlier cost, since steps and buffers are different
        // units and the reads differ widely among themselves.
        EXPECT_LE(cost, allowedGrowth * static_cast<double>(small[name]) + allowedSlack)
            << name << ": " << small[name] << " at " << smallRounds << " rounds, " << cost << " at "
            << smallRounds + addedRounds;
        std::printf("%-24s %8lld %8lld\n", name.c_str(), static_cast<long long>(small[name]), static_cast<long long>(cost));
    }
    servertest::removeTree(dir);
}

// A player's page reads the same rows at 1,000 and at 5,000 rounds of the player (its
// charts are full from 800 rounds of a mode on). Reading the
// player's rounds would cost five times as much. The rows with 10 rounds are printed beside.
TEST(BoardCost, APlayersPageCostsTheSameWhateverThePlayersRounds)
{
    const std::string dir = servertest::makeTempDir();
    const std::string location = servertest::freshDatabase(dir);
    const bool pg = servertest::onPostgres();
    std::string error;
    {
        Store created;
        ASSERT_TRUE(openStore(created, location, 2, error)) << error;
    }
    execute(location, bulkRounds(pg, 1, smallRounds));
    const int sizes[] = {10, 1000, 5000};
    std::vector<std::map<std::string, std::int64_t>> measured;
    int stored = 0;
    for (const int size : sizes) {
        execute(location, bulkRounds(pg, smallRounds + stored + 1, smallRounds + size, "solo"));
        stored = size;
        Store store;
        ASSERT_TRUE(openStore(store, location, 2, error)) << error;
        measured.push_back(costs(store, pg, playerPageReads("solo")));
        std::array<PlayerMode, modeCount> summary;
        ASSERT_EQ(playerSummary(store, "solo", summary, error), StoreResult::ok) << error;
        std::int64_t rounds = 0;
        for (const PlayerMode& m : summary)
            rounds += m.rounds;
        EXPECT_EQ(rounds, size);
    }
    for (const auto& [name, cost] : measured[2]) {
        EXPECT_LE(cost, allowedGrowth * static_cast<double>(measured[1][name]) + allowedSlack)
            << name << ": " << measured[1][name] << " at 1,000 rounds of the player, " << cost << " at 5,000";
        std::printf("%-24s %8lld %8lld %8lld\n", name.c_str(), static_cast<long long>(measured[0][name]),
                    static_cast<long long>(measured[1][name]), static_cast<long long>(cost));
    }
    servertest::removeTree(dir);
}

// Rounds `from`..`to` (0-based) all of mode 5 and one points value above every other
// round's, the i-th with round time 20,000 + i ms: ties of each other on points, one a
// millisecond, as the benchmark's uploads of one points value come.
constexpr std::int64_t tiedPoints = 5001;
std::string tiedRounds(int from, int to)
{
    return "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) + " UNION ALL SELECT i + 1 FROM n WHERE i < "
           + std::to_string(to) + ") INSERT INTO scores (mode, name, points, rights, wrongs, time_ms, key, received_ms)"
             " SELECT 5, CAST('tie' || (i % 50) AS BLOB), " + std::to_string(tiedPoints) + ", 21, 1, 20000 + i,"
             " 'tie' || i, " + std::to_string(nowMs) + " - i FROM n";
}

// Ranking a round tied on points with many stored rounds reads no more rows at a hundred
// times the ties: the ties of earlier spans of round time come from their kept counts,
// only those of its own span from the ranking index. Counting every tie ranked before it
// would cost a hundred times as much.
TEST(RankCost, RankingAmongManyTiesCostsTheSameAtAHundredTimesTheTies)
{
    if (servertest::onPostgres())
        GTEST_SKIP() << "the statement counted is the SQLite ranking's";
    const std::string dir = servertest::makeTempDir();
    const std::string location = servertest::freshDatabase(dir);
    std::string error;
    {
        Store created;
        ASSERT_TRUE(openStore(created, location, 2, error)) << error;
    }
    execute(location, bulkRounds(false, 1, smallRounds));
    // The steps of ranking a round of the tied points value in the last span of round time
    // of the ties, `into` ms into it (after every tie of a shorter time and the one of its
    // time: its id is larger).
    constexpr int fewTies = 500, manyTies = 100 * fewTies, into = 250;
    const auto rankingSteps = [&](int ties) {
        Store store;
        EXPECT_TRUE(openStore(store, location, 2, error)) << error;
        auto& lite = dynamic_cast<SqliteStore&>(*store.db);
        Entry e;
        e.mode = 5;
        e.points = tiedPoints;
        e.time = 20000 + (ties - 1) / tieSpanMs * tieSpanMs + into;
        e.id = std::numeric_limits<std::int64_t>::max();
        sqlite3_stmt* before = lite.ranking.before.get();
        sqlite3_stmt_status(before, SQLITE_STMTSTATUS_VM_STEP, 1);
        std::int64_t rank = 0, entries = 0;
        EXPECT_TRUE(sqliteRankOf(lite, e, rank, entries, error)) << error;
        const std::int64_t steps = sqlite3_stmt_status(before, SQLITE_STMTSTATUS_VM_STEP, 1);
        EXPECT_EQ(rank, e.time - 20000 + 2) << ties << " ties";
        EXPECT_EQ(entries, smallRounds / 4 + ties) << ties << " ties";
        EXPECT_GT(steps, 0);
        return steps;
    };
    execute(location, tiedRounds(0, fewTies - 1));
    const std::int64_t few = rankingSteps(fewTies);
    execute(location, tiedRounds(fewTies, manyTies - 1));
    const std::int64_t many = rankingSteps(manyTies);
    EXPECT_LE(many, allowedGrowth * static_cast<double>(few) + allowedSlack)
        << few << " steps at " << fewTies << " ties, " << many << " at " << manyTies;
    std::printf("ranking among ties       %8lld %8lld\n", static_cast<long long>(few), static_cast<long long>(many));
    servertest::removeTree(dir);
}

// The rows of `sql` on a plain connection to `location`, as text.
std::vector<std::string> plainRows(const std::string& location, const std::string& sql)
{
    std::vector<std::string> out;
    PGconn* conn = PQconnectdb(location.c_str());
    PGresult* r = PQexec(conn, sql.c_str());
    EXPECT_TRUE(PQresultStatus(r) == PGRES_TUPLES_OK || PQresultStatus(r) == PGRES_COMMAND_OK) << PQerrorMessage(conn);
    for (int i = 0; i < PQntuples(r); ++i)
        out.emplace_back(PQgetvalue(r, i, 0));
    PQclear(r);
    PQfinish(conn);
    return out;
}

bool mentionsJit(const std::vector<std::string>& plan)
{
    for (const std::string& line : plan)
        if (line.find("JIT:") != std::string::npos)
            return true;
    return false;
}

// No statement of the service is compiled by PostgreSQL's JIT: a generic plan's estimate
// for a LIMIT given as a parameter grows with the table, and at 10 M rounds compiling an
// upload's summary took 25 ms of its 30. Here the database compiles every statement of a
// connection that allows it, as the large table did.
TEST(UploadCost, NoStatementOfTheServiceIsCompiled)
{
    if (!servertest::onPostgres())
        GTEST_SKIP() << "PostgreSQL only";
    const std::string dir = servertest::makeTempDir();
    const std::string location = servertest::freshDatabase(dir);
    std::string error;
    {
        Store created;
        ASSERT_TRUE(openStore(created, location, 2, error)) << error;
    }
    plainRows(location, "DO $$ BEGIN EXECUTE format('ALTER DATABASE %I SET jit_above_cost = 0', current_database()); END $$");
    plainRows(location, "CREATE FUNCTION plan_of(statement text) RETURNS SETOF text LANGUAGE plpgsql AS $$"
                        " DECLARE line text; BEGIN FOR line IN EXECUTE 'EXPLAIN (ANALYZE) ' || statement LOOP"
                        " RETURN NEXT line; END LOOP; END $$");
    if (!mentionsJit(plainRows(location, "SELECT plan_of('SELECT count(*) FROM scores')")))
        GTEST_SKIP() << "this server has no JIT";
    Store store;
    ASSERT_TRUE(openStore(store, location, 2, error)) << error;
    Entry e;
    e.mode = 1;
    e.name = "p1";
    e.points = 100;
    e.right = 10;
    e.wrong = 1;
    e.time = 1000;
    e.key = "jit-round";
    Saved saved;
    ASSERT_EQ(saveRound(store, e, saved, error), StoreResult::ok) << error;
    // The upload's summary, as the service's own connection runs it.
    std::vector<std::string> plan;
    const std::string summary = "SELECT plan_of('EXECUTE round_summary(1, 100, 1000, " + std::to_string(saved.entry.receivedMs)
                                + ", " + std::to_string(saved.entry.id) + ", 10)')";
    ASSERT_EQ(store.db->readSnapshot(
                  [&](const SqlQuery& query, std::string& e) {
                      std::vector<SqlRow> rows;
                      const StoreResult r = query(summary, {}, rows, e);
                      for (const SqlRow& row : rows)
                          plan.push_back(row.at(0).bytes);
                      return r;
                  },
                  error),
              StoreResult::ok)
        << error;
    ASSERT_FALSE(plan.empty());
    EXPECT_FALSE(mentionsJit(plan)) << plan.back();
    servertest::removeTree(dir);
}


// The site's statements, once known, are prepared by every connection as it opens: a
// connection the server ended and the pool made again answers the site's reads alike,
// and prepares none of them while a read waits.
TEST(ConnectionWarmUp, AConnectionMadeAgainPreparesTheKnownStatementsAsItOpens)
{
    if (!servertest::onPostgres())
        GTEST_SKIP() << "PostgreSQL only";
    const std::string dir = servertest::makeTempDir();
    const std::string location = servertest::freshDatabase(dir);
    std::string error;
    Store store;
    ASSERT_TRUE(openStore(store, location, 2, error)) << error;
    auto& pg = dynamic_cast<PgStore&>(*store.db);
    for (int i = 0; i < 3; ++i) {
        Entry e;
        e.mode = 1;
        e.name = "warm" + std::to_string(i);
        e.points = 100 + i;
        e.right = 10;
        e.wrong = 1;
        e.time = 1000;
        e.key = "warm-round-" + std::to_string(i);
        Saved saved;
        ASSERT_EQ(saveRound(store, e, saved, error), StoreResult::ok) << error;
    }
    const auto board = [&](bool mayFail = false) {
        BoardRequest q;
        q.period = Period::all;
        BoardPage page;
        const StoreResult r = readBoard(store, q, page, error);
        if (!mayFail)
            EXPECT_EQ(r, StoreResult::ok) << error;
        std::vector<std::string> names;
        for (const BoardRow& row : page.rows)
            names.push_back(row.entry.name);
        return names;
    };
    ASSERT_EQ(warmUpReads(store, error), StoreResult::ok) << error;
    const std::vector<std::string> before = board();
    ASSERT_EQ(before.size(), 3u);
    std::size_t known = 0;
    {
        std::lock_guard guard(pg.textsLock);
        known = pg.texts.size();
    }
    EXPECT_GE(known, 10u);  // the boards' and the player page's statements
    const std::uint64_t prepared = pg.preparedOnDemand.load();
    ASSERT_EQ(warmUpReads(store, error), StoreResult::ok) << error;
    EXPECT_EQ(pg.preparedOnDemand.load(), prepared) << "a connection prepared a known statement twice";

    // Every connection of the service ended by the server, as a restart or a failover does.
    const std::string ours = "application_name = 'sumsprint-highscore' AND datname = current_database()";
    plainRows(location, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE " + ours);
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return plainRows(location, "SELECT count(*) FROM pg_stat_activity WHERE " + ours) == std::vector<std::string>{"0"}; },
        std::chrono::seconds(30)));
    // A read that meets an ended connection before the pool has noticed answers unavailable,
    // as after a restart, and the pool makes that connection again: at most once for each.
    std::vector<std::string> after;
    for (int attempt = 0; attempt < 8 && after != before; ++attempt)
        after = board(true);
    EXPECT_EQ(after, before) << error;
    ASSERT_EQ(warmUpReads(store, error), StoreResult::ok) << error;
    EXPECT_EQ(pg.preparedOnDemand.load(), prepared) << "the new connection did not prepare the known statements";
    servertest::removeTree(dir);
}

}  // namespace
