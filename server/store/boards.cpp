// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/store/boards.h"

#include "protocol/protocol.h"
#include "server/ops/clock.h"
#include "server/store/board_schema.h"
#include "server/store/pg_store.h"
#include "server/store/sql_rows.h"
#include "server/store/sqlite_store.h"

#include <libpq-fe.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <charconv>
#include <memory>
#include <unordered_map>

namespace server {

// Answers the board questions (pages, a player's standing and totals, the points histogram) from
// the kept count tables, so that a rank is a sum of counts plus a short count of ties. The public
// readers build a Board key and do their queries inside one readSnapshot call, so totals, ranks
// and rows belong together. Pages are cut by a cursor made of the ranking values of a row. SQL is
// written once with numbered ? parameters; sqliteSnapshotQuery runs it as it is and
// pgSnapshotQuery rewrites the marks to $. Both add to a read cost kept per thread.
static_assert(boardBucketPoints == histogramBucketPoints, "the histogram's bars are the kept bucket counts");

namespace {

using Value = SqlValue;
Value num(std::int64_t n) { return sqlNumber(n); }
Value blob(const std::string& b) { return sqlBytes(b); }
using Row = SqlRow;

// Being thread_local, the cost covers the queries of the current thread, so resetting, reading a
// board and asking for the cost have to happen on the same thread.
thread_local BoardReadCost readCost;
thread_local bool explainOnPg = false;

// The statements of one snapshot.
struct Runner {
    // A reference to the snapshot's query function: a Runner must not outlive the callback that
    // received it.
    const SqlQuery& run;
    StoreResult query(const std::string& sql, const std::vector<Value>& params, std::vector<Row>& rows,
                      std::string& error) const
    {
        // The query functions append to rows, so old results are cleared here. Callers can
        // therefore use one vector for several queries.
        rows.clear();
        ++readCost.statements;
        return run(sql, params, rows, error);
    }
};

template <typename Work>
StoreResult withRunner(Store& store, Work work, std::string& error)
{
    if (!store.db) {
        error = "no store is open";
        return StoreResult::failed;
    }
    return store.db->readSnapshot([&](const SqlQuery& q, std::string& e) { return work(Runner{q}, e); }, error);
}

const std::string roundColumns = scoreColumnsOf("s");

Entry entryOf(const Row& row) { return scoreRowAt(SqlRowColumns{row}); }

// The codes are stored in the tables and written out in the SQL of the triggers; changing one here
// would make the readers look at another period's rows.
int periodCode(Period p) { return p == Period::day ? 0 : p == Period::week ? 1 : 2; }
// 0 and 1 are the board codes that countPlayer and countRounds write.
int boardCode(BoardKind k) { return k == BoardKind::players ? 0 : 1; }

// Where a board is: its kind, mode, period and the period's start.
struct Board {
    BoardKind kind;
    int mode;
    Period period;
    std::int64_t startMs;
    // The order fixes the parameters ?1 to ?4 of the count queries; further values are appended
    // from ?5.
    std::vector<Value> key() const
    {
        return {num(boardCode(kind)), num(mode), num(periodCode(period)), num(startMs)};
    }
};

// Must stay the same as the arithmetic of the writers: 201 to 300 points give 2, and 0 points give
// 0.
std::int64_t bucketOf(std::int64_t points) { return (std::max<std::int64_t>(points, 1) - 1) / boardBucketPoints; }

// The rows of a rounds board: the mode's rounds of the period, by an index on the period's start.
std::string roundsOfPeriod(Period period, const std::string& startParam)
{
    // The day and week conditions repeat the expressions of the indexes scores_day and
    // scores_week. For all time there is no condition, and the start parameter is then bound
    // without being used in the text.
    switch (period) {
    case Period::day: return " AND " + sqlDayStart("s.received_ms") + " = " + startParam;
    case Period::week: return " AND " + sqlWeekStart("s.received_ms") + " = " + startParam;
    case Period::all: break;
    }
    return "";
}

// Column names of the ranking of each kind of board, in ranking order.
struct Ranked {
    std::string from, points, time, received, id, filter;
};
Ranked rankedOf(const Board& b, const std::string& modeParam, const std::string& periodParam,
                const std::string& startParam)
{
    if (b.kind == BoardKind::players)
        return {"board_best AS b JOIN scores AS s ON s.id = b.round_id", "b.points", "b.time_ms", "b.received_ms",
                "b.round_id",
                "b.mode = " + modeParam + " AND b.period = " + periodParam + " AND b.start_ms = " + startParam};
    return {"scores AS s", "s.points", "s.time_ms", "s.received_ms", "s.id",
            "s.mode = " + modeParam + roundsOfPeriod(b.period, startParam)
                + " AND s.name NOT IN (SELECT name FROM " SUMSPRINT_BLOCKED_FORMS ")"};
}

// Rows ranked before the cursor's place: the counts of better buckets and points values,
// and the rows of the same points value ranked before it.
StoreResult countBefore(const Runner& run, const Board& b, const BoardCursor& c, std::int64_t& out, std::string& error)
{
    const std::int64_t bucket = bucketOf(c.points);
    // ?1 is the board code in this query, so the filter's parameters start at ?2.
    const Ranked r = rankedOf(b, "?2", "?3", "?4");
    // Ties are counted on the ranking's own table, without the join.
    const std::string tieFrom = b.kind == BoardKind::players ? "board_best AS b" : "scores AS s";
    // For a cursor at 250 points this sums the buckets above 2, then the points values 251 to 300,
    // then counts the rows with exactly 250 points that rank earlier by time, receipt and id. The
    // three parts do not overlap, and the row at the cursor itself is not counted.
    const std::string sql =
        "SELECT CAST(coalesce((SELECT sum(entries) FROM board_bucket_counts WHERE board = ?1 AND mode = ?2"
        " AND period = ?3 AND start_ms = ?4 AND bucket > ?5), 0) AS bigint),"
        " CAST(coalesce((SELECT sum(entries) FROM board_counts WHERE board = ?1 AND mode = ?2 AND period = ?3"
        " AND start_ms = ?4 AND points > ?6 AND points <= ?7), 0) AS bigint),"
        " (SELECT count(*) FROM " + tieFrom + " WHERE " + r.filter + " AND " + r.points + " = ?6 AND (" + r.time + ", "
        + r.received + ", " + r.id + ") < (?8, ?9, ?10))";
    std::vector<Value> p = b.key();
    // These become ?5 to ?10. The upper bound (bucket + 1) * 100 is the highest value of the
    // cursor's own bucket, 300 for bucket 2, so the points rows end where the bucket sum begins.
    for (const std::int64_t v : {bucket, c.points, (bucket + 1) * boardBucketPoints, c.time, c.receivedMs, c.id})
        p.push_back(num(v));
    std::vector<Row> rows;
    if (const StoreResult res = run.query(sql, p, rows, error); res != StoreResult::ok)
        return res;
    out = rows.empty() ? 0 : rows[0][0].number + rows[0][1].number + rows[0][2].number;
    return StoreResult::ok;
}

StoreResult countAll(const Runner& run, const Board& b, std::int64_t& out, std::string& error)
{
    std::vector<Row> rows;
    // The bucket table is summed because it has fewer rows than the one per points value. The cast
    // matters on PostgreSQL, where a sum of bigint is numeric: pgSnapshotQuery would hand that
    // back as bytes with a number of 0. An empty board gives 0 through coalesce.
    const StoreResult res = run.query("SELECT CAST(coalesce(sum(entries), 0) AS bigint) FROM board_bucket_counts"
                                      " WHERE board = ?1 AND mode = ?2 AND period = ?3 AND start_ms = ?4",
                                      b.key(), rows, error);
    out = rows.empty() ? 0 : rows[0][0].number;
    return res;
}

// from includes the row at the cursor itself; after and before leave it out.
enum class Side { after, from, before };

// Up to `length` rows next to the cursor on `side`, best first; none given: from the top.
StoreResult rowsBeside(const Runner& run, const Board& b, const BoardCursor* c, Side side, int length,
                       std::vector<Entry>& out, std::string& error)
{
    // No board code is bound here, so mode, period and start are ?1 to ?3 and the row limit is ?4.
    const Ranked r = rankedOf(b, "?1", "?2", "?3");
    std::string sql = std::string("SELECT ") + roundColumns + " FROM " + r.from + " WHERE " + r.filter;
    const std::string rest = "(" + r.time + ", " + r.received + ", " + r.id + ")";
    const bool down = side != Side::before;
    if (c) {
        // The first comparison with ?5 adds nothing to the result but gives the index a plain
        // range on points. Of two rows with 900 points, the one with the longer time comes after
        // the cursor of the other; a row with 899 points comes after both.
        if (down)
            sql += " AND " + r.points + " <= ?5 AND (" + r.points + " < ?5 OR " + rest + (side == Side::from ? " >= " : " > ")
                   + "(?6, ?7, ?8))";
        else
            sql += " AND " + r.points + " >= ?5 AND (" + r.points + " > ?5 OR " + rest + " < (?6, ?7, ?8))";
    }
    // Going up, the order is turned round so that the limit keeps the rows nearest to the cursor
    // and not the top of the board.
    sql += down ? " ORDER BY " + r.points + " DESC, " + r.time + ", " + r.received + ", " + r.id
                : " ORDER BY " + r.points + ", " + r.time + " DESC, " + r.received + " DESC, " + r.id + " DESC";
    sql += " LIMIT ?4";
    std::vector<Value> p = {num(b.mode), num(periodCode(b.period)), num(b.startMs), num(length)};
    // ?5 to ?8 appear in the text just when a cursor is given, so they are bound under the same
    // condition.
    if (c)
        for (const std::int64_t v : {c->points, c->time, c->receivedMs, c->id})
            p.push_back(num(v));
    std::vector<Row> rows;
    if (const StoreResult res = run.query(sql, p, rows, error); res != StoreResult::ok)
        return res;
    out.clear();
    for (const Row& row : rows)
        out.push_back(entryOf(row));
    // Rows read upwards arrive worst first and are put back into ranking order for the caller.
    if (!down)
        std::reverse(out.begin(), out.end());
    return StoreResult::ok;
}

// Of rows (value, count) best first: the value holding the `left`-th counted row, with
// `left` made its place within that value; -1 past the end.
std::int64_t countedAt(const std::vector<Row>& rows, std::int64_t& left)
{
    for (const Row& row : rows) {
        if (left <= row[1].number)
            return row[0].number;
        left -= row[1].number;
    }
    return -1;
}

// The place of the row at `rank` (1 = best), found from the counts; false past the end.
StoreResult placeAtRank(const Runner& run, const Board& b, std::int64_t rank, BoardCursor& out, bool& found,
                        std::string& error)
{
    found = false;
    std::vector<Row> rows;
    StoreResult res = run.query("SELECT bucket, CAST(sum(entries) AS bigint) FROM board_bucket_counts"
                                " WHERE board = ?1 AND mode = ?2 AND period = ?3 AND start_ms = ?4"
                                " GROUP BY bucket ORDER BY bucket DESC",
                                b.key(), rows, error);
    if (res != StoreResult::ok)
        return res;
    std::int64_t left = rank;
    const std::int64_t bucket = countedAt(rows, left);
    if (bucket < 0)
        return StoreResult::ok;
    std::vector<Value> p = b.key();
    p.push_back(num(bucket * boardBucketPoints));
    p.push_back(num((bucket + 1) * boardBucketPoints));
    res = run.query("SELECT points, CAST(sum(entries) AS bigint) FROM board_counts WHERE board = ?1 AND mode = ?2"
                    " AND period = ?3 AND start_ms = ?4 AND points > ?5 AND points <= ?6"
                    " GROUP BY points ORDER BY points DESC",
                    p, rows, error);
    if (res != StoreResult::ok)
        return res;
    const std::int64_t points = countedAt(rows, left);
    if (points < 0)
        return StoreResult::ok;
    const Ranked r = rankedOf(b, "?1", "?2", "?3");
    std::vector<Row> at;
    res = run.query("SELECT " + r.points + ", " + r.time + ", " + r.received + ", " + r.id + " FROM "
                        + (b.kind == BoardKind::players ? std::string("board_best AS b") : std::string("scores AS s"))
                        + " WHERE " + r.filter + " AND " + r.points + " = ?4 ORDER BY " + r.time + ", " + r.received
                        + ", " + r.id + " LIMIT 1 OFFSET ?5",
                    {num(b.mode), num(periodCode(b.period)), num(b.startMs), num(points), num(left - 1)}, at, error);
    if (res != StoreResult::ok || at.empty())
        return res;
    out = {at[0][0].number, at[0][1].number, at[0][2].number, at[0][3].number};
    found = true;
    return StoreResult::ok;
}

bool validMode(int mode) { return modeIndex(mode) >= 0; }

// The all-time start is 0, the value the triggers and the fill store; a different one would match
// no count row.
std::int64_t startOf(Period period, std::int64_t atMs) { return period == Period::all ? 0 : periodStartMs(period, atMs); }

}  // namespace

StoreResult sqliteSnapshotQuery(sqlite3* lite, sqlite3_stmt* raw, const std::vector<SqlValue>& params,
                                std::vector<SqlRow>& rows, std::string& error)
{
    bindSqliteParams(raw, params);
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW)
        rows.push_back(sqliteRow(raw));
    readCost.steps += sqlite3_stmt_status(raw, SQLITE_STMTSTATUS_VM_STEP, 1);
    if (rc != SQLITE_DONE) {
        error = sqlite3_errmsg(lite);
        const int code = sqlite3_errcode(lite) & 0xff;
        return code == SQLITE_BUSY || code == SQLITE_LOCKED || code == SQLITE_IOERR ? StoreResult::unavailable
                                                                                       : StoreResult::failed;
    }
    return StoreResult::ok;
}

using PgResult = std::unique_ptr<PGresult, decltype(&PQclear)>;

StoreResult pgSnapshotQuery(PgStore& pg, PGconn* pgConn, PgSnapshot& snapshot, const std::string& liteSql,
                            const std::vector<SqlValue>& params, std::vector<SqlRow>& rows, std::string& error)
{
    const std::string sql = pgPlaceholders(liteSql);
    const PgParams p(params);
    const int n = p.count();
    if (explainOnPg) {
        const std::string explain = "EXPLAIN (ANALYZE, BUFFERS, FORMAT JSON) " + sql;
        PGresult* e =
            PQexecParams(pgConn, explain.c_str(), n, p.types.data(), p.values.data(), p.lengths.data(), p.formats.data(), 0);
        if (PQresultStatus(e) == PGRES_TUPLES_OK && PQntuples(e) == 1) {
            const auto plan = nlohmann::json::parse(PQgetvalue(e, 0, 0), nullptr, false);
            if (plan.is_array() && !plan.empty() && plan[0].contains("Plan")) {
                const auto& top = plan[0]["Plan"];
                readCost.buffers += top.value("Shared Hit Blocks", 0) + top.value("Shared Read Blocks", 0);
            }
        }
        PQclear(e);
    }
    const PgResult r = pgSnapshotExec(pg, pgConn, snapshot, sql, p);
    if (const StoreResult res = pgStatementResult(pg, pgConn, r.get(), error); res != StoreResult::ok)
        return res;
    for (int i = 0; i < PQntuples(r.get()); ++i)
        rows.push_back(pgRow(r.get(), i));
    return StoreResult::ok;
}

BoardCursor cursorOf(const Entry& round) { return {round.points, round.time, round.receivedMs, round.id}; }

// Gives points, time, receipt and id joined by dots, for instance 900.60000.1000.42. parseCursor
// reads the same order.
std::string cursorText(const BoardCursor& c)
{
    return std::to_string(c.points) + "." + std::to_string(c.time) + "." + std::to_string(c.receivedMs) + "."
           + std::to_string(c.id);
}

// Accepts exactly four decimal integers with single dots between them, and writes out just when
// the whole text fits. An empty text, a missing part or a number beyond 64 bits gives false.
bool parseCursor(std::string_view text, BoardCursor& out)
{
    std::int64_t parts[4];
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (p == end || *p != '.')
                return false;
            ++p;
        }
        // from_chars takes a minus sign but no plus sign or leading space, and it reports overflow
        // through ec.
        const auto [next, ec] = std::from_chars(p, end, parts[i]);
        if (ec != std::errc() || next == p)
            return false;
        p = next;
    }
    // Anything left after the fourth number makes the text invalid.
    if (p != end)
        return false;
    out = {parts[0], parts[1], parts[2], parts[3]};
    return true;
}

StoreResult readBoard(Store& store, const BoardRequest& q, BoardPage& out, std::string& error)
{
    out = {};
    if (!validMode(q.mode) || q.length < 1 || q.length > maxBoardPageRows || (q.from == PageFrom::rank && q.rank < 1)) {
        error = "bad mode, length or rank";
        return StoreResult::failed;
    }
    const Board b{q.kind, q.mode, q.period, startOf(q.period, q.atMs)};
    out.periodStartMs = b.startMs;
    return withRunner(
        store,
        [&](const Runner& run, std::string& e) {
            StoreResult r = countAll(run, b, out.total, e);
            if (r != StoreResult::ok)
                return r;
            std::vector<Entry> rows;
            switch (q.from) {
            case PageFrom::top: r = rowsBeside(run, b, nullptr, Side::after, q.length, rows, e); break;
            case PageFrom::after: r = rowsBeside(run, b, &q.cursor, Side::after, q.length, rows, e); break;
            case PageFrom::before: r = rowsBeside(run, b, &q.cursor, Side::before, q.length, rows, e); break;
            case PageFrom::rank: {
                BoardCursor at;
                bool found = false;
                r = placeAtRank(run, b, q.rank, at, found, e);
                if (r == StoreResult::ok && found)
                    r = rowsBeside(run, b, &at, Side::from, q.length, rows, e);
                break;
            }
            }
            if (r != StoreResult::ok)
                return r;
            if (rows.empty()) {
                out.more_before = out.total > 0 && q.from != PageFrom::before;
                out.more_after = out.total > 0 && q.from == PageFrom::before;
                return StoreResult::ok;
            }
            std::int64_t before = 0;  // a page from the top has nothing before it
            if (q.from != PageFrom::top)
                r = countBefore(run, b, cursorOf(rows.front()), before, e);
            if (r != StoreResult::ok)
                return r;
            for (std::size_t i = 0; i < rows.size(); ++i)
                out.rows.push_back({before + 1 + static_cast<std::int64_t>(i), std::move(rows[i])});
            out.more_before = before > 0;
            out.more_after = out.rows.back().rank < out.total;
            return StoreResult::ok;
        },
        error);
}

StoreResult playerStanding(Store& store, const std::string& name, int mode, Period period, std::int64_t atMs,
                           Standing& out, std::string& error, int pageLength)
{
    out = {};
    if (!validMode(mode) || pageLength < 1) {
        error = "bad mode or page length";
        return StoreResult::failed;
    }
    const Board players{BoardKind::players, mode, period, startOf(period, atMs)};
    // Reuses the start computed for the players board, so both boards refer to the same period.
    const Board rounds{BoardKind::rounds, mode, period, players.startMs};
    out.periodStartMs = players.startMs;
    return withRunner(
        store,
        [&](const Runner& run, std::string& e) {
            StoreResult r = countAll(run, players, out.players, e);
            if (r == StoreResult::ok)
                r = countAll(run, rounds, out.rounds, e);
            if (r != StoreResult::ok)
                return r;
            std::vector<Row> rows;
            r = run.query(std::string("SELECT ") + roundColumns
                              + " FROM board_best AS b JOIN scores AS s ON s.id = b.round_id"
                                " WHERE b.mode = ?1 AND b.period = ?2 AND b.start_ms = ?3 AND b.name = ?4",
                          {num(mode), num(periodCode(period)), num(players.startMs), blob(name)}, rows, e);
            // A player without a best round in this period is no error: the result is ok, played
            // stays false and the board totals are still given.
            if (r != StoreResult::ok || rows.empty())
                return r;
            out.played = true;
            out.best = entryOf(rows[0]);
            std::int64_t before = 0;
            r = countBefore(run, players, cursorOf(out.best), before, e);
            if (r != StoreResult::ok)
                return r;
            out.playerRank = before + 1;
            // Integer division finds the page: 37 players before and a page length of 20 give 37 /
            // 20 * 20 + 1 = 21.
            out.pageStartRank = (before / pageLength) * pageLength + 1;
            // The same round is placed among all rounds of the period, where the better rounds of
            // one player count one by one, so this rank can be lower than the player rank.
            r = countBefore(run, rounds, cursorOf(out.best), before, e);
            out.roundRank = before + 1;
            return r;
        },
        error);
}

StoreResult playerTotals(Store& store, const std::string& name, std::array<PlayerTotals, modeCount>& out,
                         std::string& error)
{
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = {highscore::gameModes[i], 0, 0};
    return withRunner(
        store,
        [&](const Runner& run, std::string& e) {
            std::vector<Row> rows;
            const StoreResult r = run.query("SELECT mode, rounds, last_ms FROM players WHERE name = ?1"
                                            " AND name NOT IN (SELECT name FROM " SUMSPRINT_BLOCKED_FORMS ")",
                                            {blob(name)}, rows, e);
            for (const Row& row : rows)
                if (const int index = modeIndex(static_cast<int>(row[0].number)); index >= 0)
                    out[static_cast<std::size_t>(index)] = {static_cast<int>(row[0].number), row[1].number, row[2].number};
            return r;
        },
        error);
}

namespace {

// The summary's reads inside a snapshot; with `standings`, also where the player stands on
// each played mode's all-time board of players (its best there is the same round).
StoreResult summaryIn(const Runner& run, const std::string& name, std::array<PlayerMode, modeCount>& out,
                      std::array<Standing, modeCount>* standings, std::string& e)
{
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = PlayerMode{highscore::gameModes[i], 0, {}, 0, 0};
    std::vector<Row> rows;
    StoreResult r = run.query(std::string("SELECT ") + roundColumns
                                  + ", p.rounds FROM board_best AS b JOIN scores AS s ON s.id = b.round_id"
                                    " JOIN players AS p ON p.name = b.name AND p.mode = b.mode"
                                    " WHERE b.name = ?1 AND b.period = 2 AND b.start_ms = 0",
                              {blob(name)}, rows, e);
    if (r != StoreResult::ok)
        return r;
    for (const Row& row : rows) {
        const Entry best = entryOf(row);
        if (const int index = modeIndex(best.mode); index >= 0)
            out[static_cast<std::size_t>(index)] = PlayerMode{best.mode, row[9].number, best, 0, 0};
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        PlayerMode& m = out[i];
        if (m.rounds == 0)
            continue;  // rank and rounds of the mode unset, as for a mode never played
        const Board rounds{BoardKind::rounds, m.mode, Period::all, 0};
        r = countAll(run, rounds, m.entriesInMode, e);
        if (r == StoreResult::ok) {
            r = countBefore(run, rounds, cursorOf(m.best), m.rank, e);
            ++m.rank;
        }
        if (r == StoreResult::ok && standings) {
            Standing& st = (*standings)[i];
            st = {};
            const Board players{BoardKind::players, m.mode, Period::all, 0};
            std::int64_t before = 0;
            r = countAll(run, players, st.players, e);
            if (r == StoreResult::ok)
                r = countBefore(run, players, cursorOf(m.best), before, e);
            st.played = true;
            st.best = m.best;
            st.playerRank = before + 1;
            st.pageStartRank = (before / boardPageRows) * boardPageRows + 1;
            st.roundRank = m.rank;
            st.rounds = m.entriesInMode;
        }
        if (r != StoreResult::ok)
            return r;
    }
    return StoreResult::ok;
}

StoreResult historyIn(const Runner& run, const std::string& name, std::int64_t offset, int limit, PlayerHistory& out,
                      std::string& e);

}  // namespace

StoreResult boardPlayerSummary(Store& store, const std::string& name, std::array<PlayerMode, modeCount>& out,
                               std::string& error)
{
    return withRunner(
        store, [&](const Runner& run, std::string& e) { return summaryIn(run, name, out, nullptr, e); }, error);
}

StoreResult playerPageData(Store& store, const std::string& name, std::int64_t offset, int limit, PlayerPageData& out,
                           std::string& error)
{
    out = {};
    return withRunner(
        store,
        [&](const Runner& run, std::string& e) {
            StoreResult r = summaryIn(run, name, out.modes, &out.standings, e);
            const bool played = std::any_of(out.modes.begin(), out.modes.end(), [](const PlayerMode& m) { return m.rounds > 0; });
            if (r == StoreResult::ok && played)
                r = historyIn(run, name, offset, limit, out.history, e);
            return r;
        },
        error);
}

StoreResult boardRounds(Store& store, int mode, Period period, int length, std::int64_t atMs, std::vector<Entry>& out,
                        std::string& error)
{
    out.clear();
    BoardRequest q;
    q.mode = mode;
    q.period = period;
    q.atMs = atMs;
    q.kind = BoardKind::rounds;
    // Collects pages until length is reached or the board ends; a length of 0 or less gives an
    // empty list. The pages are separate readBoard calls and so separate snapshots.
    while (static_cast<int>(out.size()) < length) {
        q.length = std::min(maxBoardPageRows, length - static_cast<int>(out.size()));
        BoardPage page;
        if (const StoreResult r = readBoard(store, q, page, error); r != StoreResult::ok)
            return r;
        for (BoardRow& row : page.rows)
            out.push_back(std::move(row.entry));
        if (!page.more_after || page.rows.empty())
            break;
        q.from = PageFrom::after;
        // Continuing from the last row and not from a rank means that rounds added higher up
        // between two pages do not cause repeated rows.
        q.cursor = cursorOf(out.back());
    }
    return StoreResult::ok;
}

StoreResult boardPointsHistogram(Store& store, int mode, std::vector<HistogramBar>& out, std::string& error)
{
    out.clear();
    // An unknown mode gives an empty histogram and ok, unlike readBoard, which reports an error.
    if (!validMode(mode))
        return StoreResult::ok;
    return withRunner(
        store,
        [&](const Runner& run, std::string& e) {
            std::vector<Row> rows;
            // Rows whose count fell to 0 stay in the table after removals, so HAVING leaves them
            // out. Buckets without rounds are therefore absent from the result, not shown as 0.
            const StoreResult r = run.query(
                "SELECT bucket, CAST(sum(entries) AS bigint) FROM board_bucket_counts WHERE board = 1 AND mode = ?1"
                " AND period = 2 AND start_ms = 0 GROUP BY bucket HAVING sum(entries) > 0 ORDER BY bucket",
                {num(mode)}, rows, e);
            // A bar is labelled with its bucket times the bucket size: bucket 2 gives 200 and
            // stands for 201 to 300 points.
            for (const Row& row : rows)
                out.push_back({row[0].number * histogramBucketPoints, row[1].number});
            return r;
        },
        error);
}

namespace {

StoreResult historyIn(const Runner& run, const std::string& name, std::int64_t offset, int limit, PlayerHistory& out,
                      std::string& e)
{
    out = {};
    for (std::size_t i = 0; i < out.charts.size(); ++i)
        out.charts[i].mode = highscore::gameModes[i];
    if (limit <= 0 || offset < 0)
        return StoreResult::ok;
    const std::string shown = " AND NOT EXISTS (SELECT 1 FROM " SUMSPRINT_BLOCKED_FORMS " WHERE name = ?1)";
    // Each chart point with its chart's counts: one statement for the four modes.
    std::vector<Row> rows;
    StoreResult r = run.query(std::string("SELECT ") + roundColumns
                                  + ", c.rounds, c.stretch FROM player_charts AS c JOIN player_chart_points AS p"
                                    " ON p.name = c.name AND p.mode = c.mode JOIN scores AS s ON s.id = p.round_id"
                                    " WHERE c.name = ?1 AND c.stretch > 0" + shown + " ORDER BY c.mode, p.slot",
                              {blob(name)}, rows, e);
    for (const Row& row : rows) {
        const Entry point = entryOf(row);
        if (const int index = modeIndex(point.mode); index >= 0) {
            PlayerChart& chart = out.charts[static_cast<std::size_t>(index)];
            chart.rounds = row[9].number;
            chart.stretch = row[10].number;
            chart.points.push_back(point);
        }
    }
    // The page's rounds, each with whether it beat every earlier round of its mode.
    if (r == StoreResult::ok)
        r = run.query(std::string("SELECT ") + roundColumns
                          + ", CASE WHEN EXISTS (SELECT 1 FROM player_records AS k WHERE k.name = ?1"
                            " AND k.round_id = s.id) THEN 1 ELSE 0 END FROM scores AS s WHERE s.name = ?1" + shown
                          + " ORDER BY s.received_ms DESC, s.id DESC LIMIT ?2 OFFSET ?3",
                      {blob(name), num(limit), num(offset)}, rows, e);
    for (const Row& row : rows) {
        out.rounds.push_back(entryOf(row));
        if (row[9].number != 0)
            out.newBests.push_back(out.rounds.back().id);
    }
    return r;
}

}  // namespace

StoreResult playerHistory(Store& store, const std::string& name, std::int64_t offset, int limit, PlayerHistory& out,
                          std::string& error)
{
    return withRunner(
        store, [&](const Runner& run, std::string& e) { return historyIn(run, name, offset, limit, out, e); }, error);
}

void resetBoardReadCost(bool explainOnPostgres)
{
    // Clears the cost of the calling thread and sets the explain switch for it; other threads keep
    // theirs.
    readCost = {};
    explainOnPg = explainOnPostgres;
}

BoardReadCost boardReadCost() { return readCost; }

namespace {

// The warm-up's reads run on this many threads at once, each with a connection of its own
// on PostgreSQL: done sooner after the start (about 35 ms on one thread at 1 M rounds), and
// more of the pool's connections hold the statements when the first visitors come.
constexpr int warmUpThreads = 4;

using WarmUpRead = std::function<StoreResult(Store&, std::string&)>;

// Every kind of read the site makes, in groups that each run in order.
std::vector<WarmUpRead> warmUpGroups()
{
    // Any mode: the mode is a parameter of every statement.
    const int mode = highscore::gameModes[0];
    const std::int64_t nowMs = unixNowMs();
    std::vector<WarmUpRead> groups;
    for (const BoardKind kind : {BoardKind::players, BoardKind::rounds}) {
        for (const Period period : {Period::day, Period::week, Period::all}) {
            groups.push_back([=](Store& store, std::string& error) {
                BoardCursor cursor;  // the top row's, for the pages before and after it
                for (const PageFrom from : {PageFrom::top, PageFrom::rank, PageFrom::after, PageFrom::before}) {
                    BoardRequest q;
                    q.mode = mode;
                    q.period = period;
                    q.atMs = nowMs;
                    q.kind = kind;
                    q.from = from;
                    q.rank = 2;
                    q.cursor = cursor;
                    BoardPage page;
                    if (const StoreResult r = readBoard(store, q, page, error); r != StoreResult::ok)
                        return r;
                    if (!page.rows.empty() && from == PageFrom::top)
                        cursor = cursorOf(page.rows.front().entry);
                }
                std::vector<Entry> top;
                return periodTop(store, mode, period, boardPageRows, nowMs, top, error);
            });
        }
    }
    groups.push_back([=](Store& store, std::string& error) {
        // A player with rounds, when there is one: a page of nobody skips statements.
        TopEntries top;
        if (const StoreResult r = store.db->top(mode, top, error); r != StoreResult::ok)
            return r;
        const std::string name = top && !top->empty() ? top->front().name : std::string("-");
        PlayerPageData page;
        if (const StoreResult r = playerPageData(store, name, 0, playerRoundsShown, page, error); r != StoreResult::ok)
            return r;
        std::vector<HistogramBar> bars;
        return pointsHistogram(store, mode, bars, error);
    });
    return groups;
}

}  // namespace

StoreResult warmUpReads(Store& store, std::string& error)
{
    auto* pg = dynamic_cast<PgStore*>(store.db.get());
    const std::vector<WarmUpRead> groups = warmUpGroups();
    std::atomic<std::size_t> next{0};
    std::array<StoreResult, warmUpThreads> results;
    results.fill(StoreResult::ok);
    std::array<std::string, warmUpThreads> errors;
    std::vector<std::thread> threads;
    for (int t = 0; t < warmUpThreads; ++t) {
        threads.emplace_back([&, t] {
            if (pg)
                pgOpenSpareConnection(*pg);  // the first connection stays free for the requests meanwhile
            for (std::size_t i = next++; i < groups.size() && results[t] == StoreResult::ok; i = next++)
                results[t] = groups[i](store, errors[t]);
        });
    }
    for (std::thread& t : threads)
        t.join();
    for (int t = 0; t < warmUpThreads; ++t) {
        if (results[t] != StoreResult::ok) {
            error = errors[t];
            return results[t];
        }
    }
    if (pg)
        pgPrepareKnownTexts(*pg);  // the texts the reads made known, on the connections that did not run them
    return StoreResult::ok;
}

}  // namespace server
