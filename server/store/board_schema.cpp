// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/store/board_schema.h"

#include "server/store/migrations.h"

#include <cstdio>
#include <functional>

namespace server {
namespace {

// Texts shared by the statements below; `d` tells the dialects apart where they differ.
struct Sql {
    SqlDialect d;
    bool pg() const { return d == SqlDialect::postgresql; }
    std::string integer() const { return pg() ? "bigint" : "INTEGER"; }
    std::string bytes() const { return pg() ? "bytea" : "BLOB"; }
    std::string greatest() const { return pg() ? "greatest" : "max"; }
    // SQLite has one writer: one count row per value is enough.
    std::string shard() const { return pg() ? pgCountShard() : "0"; }
};

// Joined without a condition, this turns one round into three rows, one for each period code. The
// codes are those startOf tests and the ones stored in the period columns.
const std::string periods = "(SELECT 0 AS period UNION ALL SELECT 1 UNION ALL SELECT 2) AS k";

// Yields a CASE expression over the period code; code 2 falls to ELSE and gets start 0, so a
// player's all-time rounds share one key.
std::string startOf(const std::string& period, const std::string& column)
{
    return "CASE " + period + " WHEN 0 THEN " + sqlDayStart(column) + " WHEN 1 THEN " + sqlWeekStart(column)
           + " ELSE 0 END";
}

// One row of a trigger (NEW or OLD) as a relation named s, shaped like scores.
std::string rowOf(const std::string& r)
{
    // With the same alias and columns as the whole table, one changed row can be passed wherever a
    // builder below takes a source.
    return "(SELECT " + r + ".id AS id, " + r + ".mode AS mode, " + r + ".name AS name, " + r + ".points AS points, " + r
           + ".time_ms AS time_ms, " + r + ".received_ms AS received_ms) AS s";
}

const std::string allRounds = "scores AS s";
// Schemas 4 and 5 hid the names in blocked_names byte for byte; from schema 6 on the
// hidden names are every stored spelling of a blocked name (blockedFormsTable). `hidden`
// below is the table of hidden names.
const std::string hiddenBefore6 = "blocked_names";

std::string notBlockedBy(const std::string& hidden) { return "s.name NOT IN (SELECT name FROM " + hidden + ")"; }

std::string unblocked(const std::string& r, const std::string& hidden)
{
    return r + ".name NOT IN (SELECT name FROM " + hidden + ")";
}

// An offer replaces the kept best only when it ranks before it.
const std::string keepBetterBest =
    " ON CONFLICT (mode, period, start_ms, name) DO UPDATE SET points = excluded.points,"
    " time_ms = excluded.time_ms, received_ms = excluded.received_ms, round_id = excluded.round_id"
    " WHERE excluded.points > board_best.points OR (excluded.points = board_best.points"
    " AND (excluded.time_ms, excluded.received_ms, excluded.round_id)"
    " < (board_best.time_ms, board_best.received_ms, board_best.round_id));";

// Every round of `source` passing `filter` offered as its player's best of each period;
// an offer replaces the kept best only when it ranks before it.
std::string offerBest(const std::string& source, const std::string& filter)
{
    const std::string start = startOf("k.period", "s.received_ms");
    return "INSERT INTO board_best (mode, period, start_ms, name, points, time_ms, received_ms, round_id)"
           " SELECT mode, period, start_ms, name, points, time_ms, received_ms, id FROM ("
           "SELECT s.mode AS mode, k.period AS period, "
           + start
           + " AS start_ms, s.name AS name, s.points AS points, s.time_ms AS time_ms, s.received_ms AS received_ms,"
             " s.id AS id, row_number() OVER (PARTITION BY s.mode, k.period, "
           + start + ", s.name ORDER BY s.points DESC, s.time_ms, s.received_ms, s.id) AS place FROM " + source + ", "
           + periods + " WHERE " + filter
           + ") AS c WHERE place = 1" + keepBetterBest;
}

// SQLite: one row's offers as its player's best of each period, without the window of
// offerBest (which sorts, for every upload).
std::string offerBestOfRow(const std::string& r, const std::string& hidden)
{
    return "INSERT INTO board_best (mode, period, start_ms, name, points, time_ms, received_ms, round_id) SELECT " + r
           + ".mode, k.period, " + startOf("k.period", r + ".received_ms") + ", " + r + ".name, " + r + ".points, " + r
           + ".time_ms, " + r + ".received_ms, " + r + ".id FROM " + periods + " WHERE " + unblocked(r, hidden)
           + keepBetterBest;
}

// SQLite: one row added to the round counts of its periods.
std::string countRoundOfRow(const std::string& r, const std::string& hidden)
{
    std::string out;
    for (const bool bucket : {false, true}) {
        const std::string table = bucket ? "board_bucket_counts" : "board_counts";
        const std::string column = bucket ? "bucket" : "points";
        const std::string value = bucket ? "(" + r + ".points - 1) / " + std::to_string(boardBucketPoints) : r + ".points";
        out += "INSERT INTO " + table + " (board, mode, period, start_ms, " + column + ", shard, entries) SELECT 1, " + r
               + ".mode, k.period, " + startOf("k.period", r + ".received_ms") + ", " + value + ", 0, 1 FROM " + periods
               + " WHERE " + unblocked(r, hidden) + " ON CONFLICT (board, mode, period, start_ms, " + column + ", shard) DO UPDATE SET entries = "
               + table + ".entries + 1;";
    }
    return out;
}

// The rounds of `source` passing `filter` added to (sign "") or taken from (sign "-") the
// round counts of their periods.
std::string countRounds(const Sql& q, const std::string& source, const std::string& filter, const std::string& sign)
{
    const std::string start = startOf("k.period", "s.received_ms");
    std::string out;
    for (const bool bucket : {false, true}) {
        const std::string table = bucket ? "board_bucket_counts" : "board_counts";
        const std::string column = bucket ? "bucket" : "points";
        const std::string value = bucket ? "(s.points - 1) / " + std::to_string(boardBucketPoints) : "s.points";
        out += "INSERT INTO " + table + " (board, mode, period, start_ms, " + column
               + ", shard, entries) SELECT 1, s.mode, k.period, " + start + ", " + value + ", " + q.shard() + ", "
               + sign + "count(*) FROM " + source + ", " + periods + " WHERE " + filter
               + " GROUP BY 2, 3, 4, 5, 6 ON CONFLICT (board, mode, period, start_ms, " + column
               + ", shard) DO UPDATE SET entries = " + table + ".entries + excluded.entries;";
    }
    return out;
}

// One row of board_best (NEW or OLD) added to or taken from the player counts.
std::string countPlayer(const Sql& q, const std::string& r, const std::string& sign)
{
    std::string out;
    for (const bool bucket : {false, true}) {
        const std::string table = bucket ? "board_bucket_counts" : "board_counts";
        const std::string column = bucket ? "bucket" : "points";
        const std::string value =
            bucket ? "(" + r + ".points - 1) / " + std::to_string(boardBucketPoints) : r + ".points";
        out += "INSERT INTO " + table + " (board, mode, period, start_ms, " + column + ", shard, entries) VALUES (0, " + r
               + ".mode, " + r + ".period, " + r + ".start_ms, " + value + ", " + q.shard() + ", " + sign
               + "1) ON CONFLICT (board, mode, period, start_ms, " + column + ", shard) DO UPDATE SET entries = " + table
               + ".entries + excluded.entries;";
    }
    return out;
}

// Blocked names are counted here too, since no filter is applied. WHERE true looks idle, but
// without it SQLite may read the ON of ON CONFLICT as a join condition.
std::string addPlayerRounds(const Sql& q, const std::string& source)
{
    return "INSERT INTO players (name, mode, rounds, last_ms) SELECT s.name, s.mode, count(*), max(s.received_ms) FROM "
           + source + " WHERE true GROUP BY 1, 2 ON CONFLICT (name, mode) DO UPDATE SET rounds = players.rounds"
           " + excluded.rounds, last_ms = " + q.greatest() + "(players.last_ms, excluded.last_ms);";
}

// Expects the round to have left scores already, so that the maximum is taken over what remains. A
// player's last round makes rounds 0 and last_ms 0 through coalesce, and the DELETE then drops the
// row.
std::string removePlayerRound(const std::string& r)
{
    const std::string key = "name = " + r + ".name AND mode = " + r + ".mode";
    return "UPDATE players SET rounds = rounds - 1, last_ms = coalesce((SELECT max(received_ms) FROM scores WHERE " + key
           + "), 0) WHERE " + key + ";DELETE FROM players WHERE " + key + " AND rounds <= 0;";
}

std::string roundAdded(const Sql& q, const std::string& r, const std::string& hidden)
{
    if (!q.pg())
        return "INSERT INTO players (name, mode, rounds, last_ms) VALUES (" + r + ".name, " + r + ".mode, 1, " + r
               + ".received_ms) ON CONFLICT (name, mode) DO UPDATE SET rounds = players.rounds + 1,"
                 " last_ms = max(players.last_ms, excluded.last_ms);"
               + offerBestOfRow(r, hidden) + countRoundOfRow(r, hidden);
    const std::string notBlocked = notBlockedBy(hidden);
    return offerBest(rowOf(r), notBlocked) + countRounds(q, rowOf(r), notBlocked, "") + addPlayerRounds(q, rowOf(r));
}

// After the row left scores: its counts go, and where it was its player's best the next
// best of that period takes its place.
std::string roundRemoved(const Sql& q, const std::string& r, const std::string& hidden)
{
    const std::string notBlocked = notBlockedBy(hidden);
    return countRounds(q, rowOf(r), notBlocked, "-") + "DELETE FROM board_best WHERE round_id = " + r + ".id;"
           + offerBest(allRounds, "s.name = " + r + ".name AND s.mode = " + r + ".mode AND " + notBlocked + " AND "
                                      + startOf("k.period", "s.received_ms") + " = "
                                      + startOf("k.period", r + ".received_ms"))
           + removePlayerRound(r);
}

// The name is in blocked_names by the time this runs, so a notBlocked filter would match nothing
// and is left out. Player counts follow through the trigger on board_best; players keeps its rows.
std::string nameBlocked(const Sql& q, const std::string& r)
{
    return "DELETE FROM board_best WHERE name = " + r + ".name;"
           + countRounds(q, allRounds, "s.name = " + r + ".name", "-");
}

// The mirror of nameBlocked: the player's round counts are added again and the best rounds,
// deleted at the block, are chosen afresh from scores.
std::string nameUnblocked(const Sql& q, const std::string& r)
{
    return countRounds(q, allRounds, "s.name = " + r + ".name", "")
           + offerBest(allRounds, "s.name = " + r + ".name");
}

struct Trigger {
    std::string name, event, body;
};

// The triggers that keep the player counts following board_best, whoever changes it.
std::vector<Trigger> countTriggers(const Sql& q)
{
    return {{"board_best_added", "INSERT ON board_best", countPlayer(q, "NEW", "")},
            {"board_best_removed", "DELETE ON board_best", countPlayer(q, "OLD", "-")},
            {"board_best_changed", "UPDATE ON board_best", countPlayer(q, "OLD", "-") + countPlayer(q, "NEW", "")}};
}

// The triggers that keep the boards following the rounds and the hidden names (the table
// `hidden`).
std::vector<Trigger> roundTriggers(const Sql& q, const std::string& hidden)
{
    return {{"scores_board_added", "INSERT ON scores", roundAdded(q, "NEW", hidden)},
            {"scores_board_removed", "DELETE ON scores", roundRemoved(q, "OLD", hidden)},
            {"scores_board_changed", "UPDATE OF mode, name, points, time_ms, received_ms ON scores",
             roundRemoved(q, "OLD", hidden) + roundAdded(q, "NEW", hidden)},
            {"blocked_board_added", "INSERT ON " + hidden, nameBlocked(q, "NEW")},
            {"blocked_board_removed", "DELETE ON " + hidden, nameUnblocked(q, "OLD")}};
}

// PostgreSQL runs a trigger's body through a function of the same name.
std::string functionOf(const Trigger& t)
{
    return "CREATE OR REPLACE FUNCTION " + t.name + "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN " + t.body
           + " RETURN NULL; END $$;";
}

// The triggers dropped (on PostgreSQL their functions stay, to be replaced).
std::string dropped(const Sql& q, const std::vector<Trigger>& triggers)
{
    std::string out;
    for (const Trigger& t : triggers)
        out += "DROP TRIGGER " + t.name + (q.pg() ? " ON " + t.event.substr(t.event.rfind(" ON ") + 4) : "") + ";";
    return out;
}

// Triggers running their bodies for each row.
std::string created(const Sql& q, const std::vector<Trigger>& triggers)
{
    std::string out;
    for (const Trigger& t : triggers)
        out += q.pg() ? functionOf(t) + "CREATE TRIGGER " + t.name + " AFTER " + t.event
                            + " FOR EACH ROW EXECUTE FUNCTION " + t.name + "();"
                      : "CREATE TRIGGER " + t.name + " AFTER " + t.event + " FOR EACH ROW BEGIN " + t.body + " END;";
    return out;
}

// The triggers of a round stored or changed.
std::vector<Trigger> addedAndChanged(const Sql& q, const std::string& hidden)
{
    std::vector<Trigger> out;
    for (Trigger& t : roundTriggers(q, hidden))
        if (t.name == "scores_board_added" || t.name == "scores_board_changed")
            out.push_back(std::move(t));
    return out;
}

}  // namespace

namespace {

// The stretch of a chart of `rounds` rounds as SQL: the smallest power of two that leaves
// at most playerChartPoints stretches.
std::string chartStretchOf(const std::string& rounds)
{
    std::string out = "CASE";
    for (std::int64_t stretch = 1; stretch <= (std::int64_t{1} << 40); stretch *= 2)
        out += " WHEN " + rounds + " <= " + std::to_string(stretch * playerChartPoints) + " THEN " + std::to_string(stretch);
    return out + " ELSE " + std::to_string(std::int64_t{1} << 41) + " END";
}

// The charts and records of the player and mode pairs passing `pairs` (a condition on the
// columns name and mode of the table or alias it is given) built again from their rounds.
// While they are built a pair's stretch is negative.
std::string chartsRebuilt(const std::function<std::string(const std::string&)>& pairs)
{
    const std::string c = "c.name = s.name AND c.mode = s.mode AND c.stretch < 0 AND " + pairs("c");
    return "DELETE FROM player_charts WHERE " + pairs("player_charts") + ";"
           "DELETE FROM player_chart_points WHERE " + pairs("player_chart_points") + ";"
           "DELETE FROM player_records WHERE " + pairs("player_records") + ";"
           "INSERT INTO player_charts (name, mode, rounds, stretch, best) SELECT s.name, s.mode, count(*), -("
           + chartStretchOf("count(*)") + "), max(s.points) FROM scores AS s WHERE " + pairs("s")
           + " GROUP BY s.name, s.mode;"
           // The best of each stretch; of equal points the earlier round.
           "INSERT INTO player_chart_points (name, mode, slot, points, round_id) SELECT name, mode, slot, points, id"
           " FROM (SELECT name, mode, slot, points, id, row_number() OVER (PARTITION BY name, mode, slot"
           " ORDER BY points DESC, id) AS place FROM (SELECT s.name AS name, s.mode AS mode, s.points AS points,"
           " s.id AS id, (row_number() OVER (PARTITION BY s.name, s.mode ORDER BY s.id) - 1) / (-c.stretch) AS slot"
           " FROM scores AS s JOIN player_charts AS c ON " + c + ") AS numbered) AS ranked WHERE place = 1;"
           "INSERT INTO player_records (name, round_id, mode) SELECT name, id, mode FROM (SELECT s.name AS name,"
           " s.mode AS mode, s.id AS id, s.points AS points, max(s.points) OVER (PARTITION BY s.name, s.mode"
           " ORDER BY s.id ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING) AS before FROM scores AS s JOIN"
           " player_charts AS c ON " + c + ") AS w WHERE before IS NULL OR points > before;"
           "UPDATE player_charts SET stretch = -stretch WHERE stretch < 0 AND " + pairs("player_charts") + ";";
}

// NEW counted into its player's chart and records of its mode.
std::string chartRoundAdded()
{
    const std::string pair = "name = NEW.name AND mode = NEW.mode";
    const std::string full = "EXISTS (SELECT 1 FROM player_charts AS c WHERE c.name = NEW.name AND c.mode = NEW.mode"
                             " AND c.stretch > 0 AND c.rounds = " + std::to_string(playerChartPoints) + " * c.stretch)";
    const std::string partner = "(player_chart_points.slot + 1 - 2 * (player_chart_points.slot % 2))";
    return "INSERT INTO player_charts (name, mode, rounds, stretch, best) VALUES (NEW.name, NEW.mode, 0, 1, 0)"
           " ON CONFLICT (name, mode) DO NOTHING;"
           "INSERT INTO player_records (name, round_id, mode) SELECT NEW.name, NEW.id, NEW.mode FROM player_charts"
           " WHERE " + pair + " AND stretch > 0 AND NEW.points > best;"
           // A full chart: of each two neighbouring stretches the better best stays (the
           // earlier of equals), numbered by the doubled stretch.
           "DELETE FROM player_chart_points WHERE " + pair + " AND " + full
           + " AND EXISTS (SELECT 1 FROM player_chart_points AS o WHERE o.name = NEW.name AND o.mode = NEW.mode"
             " AND o.slot = " + partner + " AND (o.points > player_chart_points.points OR (o.points ="
             " player_chart_points.points AND o.slot < player_chart_points.slot)));"
           "UPDATE player_chart_points SET slot = -1 - slot / 2 WHERE " + pair + " AND " + full + ";"
           "UPDATE player_chart_points SET slot = -1 - slot WHERE " + pair + " AND slot < 0;"
           "UPDATE player_charts SET stretch = 2 * stretch WHERE " + pair + " AND stretch > 0 AND rounds = "
           + std::to_string(playerChartPoints) + " * stretch;"
           "INSERT INTO player_chart_points (name, mode, slot, points, round_id) SELECT NEW.name, NEW.mode,"
           " rounds / stretch, NEW.points, NEW.id FROM player_charts WHERE " + pair + " AND stretch > 0"
           " ON CONFLICT (name, mode, slot) DO UPDATE SET points = excluded.points, round_id = excluded.round_id"
           " WHERE excluded.points > player_chart_points.points;"
           "UPDATE player_charts SET rounds = rounds + 1, best = CASE WHEN NEW.points > best THEN NEW.points ELSE best"
           " END WHERE " + pair + " AND stretch > 0;";
}

}  // namespace

std::vector<MigrationStep> sqliteRankCountMigration()
{
    const Sql q{SqlDialect::sqlite};
    const std::string counted = "INSERT INTO score_counts (mode, points, entries) VALUES (NEW.mode, NEW.points, 1)"
                                " ON CONFLICT (mode, points) DO UPDATE SET entries = score_counts.entries + 1;";
    const std::string uncounted = "UPDATE score_counts SET entries = entries - 1 WHERE mode = OLD.mode AND points = OLD.points;"
                                  "DELETE FROM score_counts WHERE mode = OLD.mode AND points = OLD.points AND entries <= 0;";
    return {
        {"rounds per points value",
         "CREATE TABLE score_counts (mode INTEGER NOT NULL, points INTEGER NOT NULL, entries INTEGER NOT NULL,"
         " PRIMARY KEY (mode, points)) WITHOUT ROWID;"
         "INSERT INTO score_counts (mode, points, entries) SELECT mode, points, count(*) FROM scores GROUP BY mode, points;"
             + created(q, {{"scores_counted", "INSERT ON scores", counted},
                           {"scores_uncounted", "DELETE ON scores", uncounted},
                           {"scores_recounted", "UPDATE OF mode, points ON scores", uncounted + counted}})},
        {"board triggers of one row",
         "DROP TRIGGER scores_board_added; DROP TRIGGER scores_board_changed;" + created(q, addedAndChanged(q, hiddenBefore6))},
        // The boards' indexes serve what these did, and every upload kept them.
        {"indexes no longer read", "DROP INDEX IF EXISTS scores_received; DROP INDEX IF EXISTS scores_name;"},
    };
}

std::vector<MigrationStep> sqliteTieCountMigration()
{
    const Sql q{SqlDialect::sqlite};
    const std::string counted =
        "INSERT INTO score_tie_counts (mode, points, span, entries)"
        " VALUES (NEW.mode, NEW.points, NEW.time_ms / " SUMSPRINT_TIE_SPAN_SQL ", 1)"
        " ON CONFLICT (mode, points, span) DO UPDATE SET entries = score_tie_counts.entries + 1;";
    const std::string oldSpan = "mode = OLD.mode AND points = OLD.points AND span = OLD.time_ms / " SUMSPRINT_TIE_SPAN_SQL;
    const std::string uncounted = "UPDATE score_tie_counts SET entries = entries - 1 WHERE " + oldSpan + ";"
                                  "DELETE FROM score_tie_counts WHERE " + oldSpan + " AND entries <= 0;";
    return {
        {"tie count table and triggers",
         "CREATE TABLE score_tie_counts (mode INTEGER NOT NULL, points INTEGER NOT NULL, span INTEGER NOT NULL,"
         " entries INTEGER NOT NULL, PRIMARY KEY (mode, points DESC, span)) WITHOUT ROWID;"
             + created(q, {{"scores_tie_counted", "INSERT ON scores", counted},
                           {"scores_tie_uncounted", "DELETE ON scores", uncounted},
                           {"scores_tie_recounted", "UPDATE OF mode, points, time_ms ON scores", uncounted + counted}})},
        {"rounds per points value and span of round time", "", fillSqliteTieCounts},
    };
}

std::string sqlDayStart(const std::string& column)
{
    // The remainder keeps the sign of its operand, so a day is added and the remainder taken again
    // for times before 1970. For -1 that gives 86399999, and -1 - 86399999 = -86400000, the
    // midnight before.
    return "(" + column + " - ((" + column + " % 86400000) + 86400000) % 86400000)";
}

std::string sqlWeekStart(const std::string& column)
{
    // The day start divides by 86400000 without a rest. Day 0 gives (0 + 3) % 7 = 3 and goes back
    // three days to Monday; day 4, a Monday, gives 0 and stays. Adding 7 handles days before 1970.
    const std::string day = sqlDayStart(column);
    // 1970-01-01, day 0, was a Thursday: three days after a Monday.
    return "(" + day + " - (((" + day + " / 86400000 + 3) % 7 + 7) % 7) * 86400000)";
}

std::string pgCountShard() { return "(pg_backend_pid() % " + std::to_string(pgCountShards) + ")"; }

std::string pgBoardFunctions()
{
    const Sql q{SqlDialect::postgresql};
    std::string out;
    for (const std::vector<Trigger>& triggers : {countTriggers(q), roundTriggers(q, hiddenBefore6)})
        for (const Trigger& t : triggers)
            out += functionOf(t);
    return out;
}

std::vector<MigrationStep> boardFillHiding(SqlDialect dialect, const std::string& hidden)
{
    const Sql q{dialect};
    const std::string notBlocked = notBlockedBy(hidden);
    return {
        {"best round of each player", offerBest(allRounds, notBlocked)},
        {"round counts", countRounds(q, allRounds, notBlocked, "")},
        {"players", addPlayerRounds(q, allRounds)},
    };
}

std::vector<MigrationStep> boardFill(SqlDialect dialect) { return boardFillHiding(dialect, blockedFormsTable); }

const char* const sqliteBackToSchema3 =
    "DROP TRIGGER scores_chart_added; DROP TRIGGER scores_chart_removed; DROP TABLE player_charts;"
    "DROP TABLE player_chart_points; DROP TABLE player_records;"
    "DROP VIEW name_block_keys; DROP VIEW name_block_half; DROP TABLE blocked_forms;"
    "DROP TRIGGER blocked_forms_added; DROP TRIGGER blocked_forms_removed;"
    "DROP TABLE board_best; DROP TABLE board_counts; DROP TABLE board_bucket_counts; DROP TABLE players;"
    "DROP TRIGGER scores_board_added; DROP TRIGGER scores_board_removed; DROP TRIGGER scores_board_changed;"
    "DROP INDEX scores_day; DROP INDEX scores_week; DROP INDEX scores_name_received; DROP INDEX scores_order;"
    "DROP TABLE score_counts; DROP TRIGGER scores_counted; DROP TRIGGER scores_uncounted;"
    "DROP TRIGGER scores_recounted; CREATE INDEX scores_received ON scores (mode, received_ms);"
    "DROP TABLE score_tie_counts; DROP TRIGGER scores_tie_counted; DROP TRIGGER scores_tie_uncounted;"
    "DROP TRIGGER scores_tie_recounted;"
    "CREATE INDEX scores_name ON scores (name, mode);"
    "PRAGMA user_version = 3;";

std::vector<MigrationStep> boardRebuild(SqlDialect dialect)
{
    std::vector<MigrationStep> steps = {
        {"emptied board tables",
         "DELETE FROM board_best; DELETE FROM board_counts; DELETE FROM board_bucket_counts; DELETE FROM players;"}};
    for (MigrationStep& step : boardFill(dialect))
        steps.push_back(std::move(step));
    steps.push_back({"player charts and records", chartsRebuilt([](const std::string&) { return std::string("true"); })});
    return steps;
}

std::vector<MigrationStep> boardMigration(SqlDialect dialect)
{
    const Sql q{dialect};
    const std::string i = q.integer() + " NOT NULL";
    std::vector<MigrationStep> steps;
    std::string tables =
        "CREATE TABLE board_best (mode " + i + ", period " + i + ", start_ms " + i + ", name " + q.bytes()
        + " NOT NULL, points " + i + ", time_ms " + i + ", received_ms " + i + ", round_id " + i
        + ", PRIMARY KEY (mode, period, start_ms, name));";
    const std::string bestIndexes =
        "CREATE INDEX board_best_ranking ON board_best (mode, period, start_ms, points DESC, time_ms, received_ms,"
        " round_id);"
        "CREATE INDEX board_best_name ON board_best (name);"
        "CREATE INDEX board_best_round ON board_best (round_id);";
    for (const char* column : {"points", "bucket"})
        tables += std::string("CREATE TABLE board_") + (column[0] == 'p' ? "counts" : "bucket_counts")
                  + " (board " + i + ", mode " + i + ", period " + i + ", start_ms " + i + ", " + column + " " + i
                  + ", shard " + i + ", entries " + i + ", PRIMARY KEY (board, mode, period, start_ms, " + column
                  + ", shard))" + (q.pg() ? "" : " WITHOUT ROWID") + ";";
    tables += "CREATE TABLE players (name " + q.bytes() + " NOT NULL, mode " + i + ", rounds " + i + ", last_ms " + i
              + ", PRIMARY KEY (name, mode));";
    const std::vector<MigrationStep> roundIndexes = {
        {"rounds by day", "CREATE INDEX scores_day ON scores (mode, " + sqlDayStart("received_ms")
                              + ", points DESC, time_ms, received_ms, id);"},
        {"rounds by week", "CREATE INDEX scores_week ON scores (mode, " + sqlWeekStart("received_ms")
                               + ", points DESC, time_ms, received_ms, id);"},
        {"rounds by player", "CREATE INDEX scores_name_received ON scores (name, received_ms, id);"},
        {"rounds in ranking order", "CREATE INDEX scores_order ON scores (mode, points DESC, time_ms, received_ms, id);"},
    };
    if (q.pg()) {
        steps.push_back({"board tables", tables + bestIndexes + created(q, countTriggers(q))});
        // PostgreSQL has the ranking index of schema 1.
        steps.push_back({"rounds by day and week", roundIndexes[0].sql + roundIndexes[1].sql + roundIndexes[2].sql});
        for (MigrationStep& step : boardFillHiding(dialect, hiddenBefore6))
            steps.push_back(std::move(step));
        steps.push_back({"board triggers", created(q, roundTriggers(q, hiddenBefore6))});
        return steps;
    }
    // SQLite: an index at a time, so that the log tells how far a long build got; the
    // best rounds go in before board_best's indexes and counting triggers, whose rows the
    // fill writes itself.
    steps.push_back({"board tables", tables});
    for (const MigrationStep& step : roundIndexes)
        steps.push_back(step);
    steps.push_back({"best rounds, counts and players", "", fillSqliteBoards});
    steps.push_back({"board indexes and triggers",
                     bestIndexes + created(q, countTriggers(q)) + created(q, roundTriggers(q, hiddenBefore6))});
    return steps;
}

namespace {

// The view name_block_keys: every stored, blocked or hidden name with its block key (as
// nameBlockKey in store.h computes it). PostgreSQL has a function for it; SQLite has no
// functions of its own in the schema, and too deep an expression overflows its parser, so
// there it is two views of half the replacements each.
std::string nameBlockKeyViews(const Sql& q)
{
    const std::string names = "SELECT name FROM players UNION SELECT name FROM blocked_names UNION SELECT name FROM "
                              + std::string(blockedFormsTable);
    if (q.pg())
        return std::string(pgNameBlockKeyFunction) + "CREATE VIEW name_block_keys AS SELECT n.name AS name, "
               "name_block_key(n.name) AS key FROM (" + names + ") AS n;";
    // Windows-1252 bytes as text, compared byte for byte: no-break spaces and tabs as
    // spaces, lower-case letters beyond ASCII raised one by one, then ASCII by upper(); trimmed.
    std::vector<std::pair<int, int>> replacements = {{0xA0, ' '}, {'\t', ' '}};
    for (int c = 0xE0; c <= 0xFE; ++c)
        if (c != 0xF7)
            replacements.emplace_back(c, c - 32);
    for (int c : {0x9A, 0x9C, 0x9E})
        replacements.emplace_back(c, c - 16);
    replacements.emplace_back(0xFF, 0x9F);
    const auto replaced = [&](std::string e, std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            char text[40];
            std::snprintf(text, sizeof text, ", x'%02X', x'%02X')", replacements[i].first, replacements[i].second);
            e = "replace(" + e + text;
        }
        return e;
    };
    const std::size_t half = replacements.size() / 2;
    return "CREATE VIEW name_block_half AS SELECT name, " + replaced("CAST(name AS TEXT)", 0, half)
           + " AS half FROM (" + names + ");"
           "CREATE VIEW name_block_keys AS SELECT name, trim(upper(" + replaced("half", half, replacements.size())
           + "), ' ') AS key FROM name_block_half;";
}

std::string keyOf(const std::string& name)
{
    return "(SELECT key FROM name_block_keys WHERE name = " + name + ")";
}

}  // namespace

std::vector<MigrationStep> playerChartMigration(SqlDialect dialect)
{
    const Sql q{dialect};
    const std::string i = q.integer() + " NOT NULL";
    const std::string name = "name " + q.bytes() + " NOT NULL";
    const std::string noRowid = q.pg() ? "" : " WITHOUT ROWID";
    const auto oldPair = [](const std::string& t) { return t + ".name = OLD.name AND " + t + ".mode = OLD.mode"; };
    return {
        {"player chart tables",
         "CREATE TABLE player_charts (" + name + ", mode " + i + ", rounds " + i + ", stretch " + i + ", best " + i
             + ", PRIMARY KEY (name, mode))" + noRowid + ";"
             "CREATE TABLE player_chart_points (" + name + ", mode " + i + ", slot " + i + ", points " + i
             + ", round_id " + i + ", PRIMARY KEY (name, mode, slot))" + noRowid + ";"
             "CREATE TABLE player_records (" + name + ", round_id " + i + ", mode " + i
             + ", PRIMARY KEY (name, round_id))" + noRowid + ";"},
        q.pg() ? MigrationStep{"player charts and records", chartsRebuilt([](const std::string&) { return std::string("true"); })}
               : MigrationStep{"player charts and records", "", fillSqlitePlayerCharts},
        {"player chart triggers", created(q, {{"scores_chart_added", "INSERT ON scores", chartRoundAdded()},
                                              {"scores_chart_removed", "DELETE ON scores", chartsRebuilt(oldPair)}})},
    };
}

std::vector<MigrationStep> blockedFormsMigration(SqlDialect dialect)
{
    const Sql q{dialect};
    const std::string forms = blockedFormsTable;
    std::vector<MigrationStep> steps;
    // The names blocked so far are hidden already: no board trigger for them.
    steps.push_back({"stored spellings of blocked names",
                     "CREATE TABLE " + forms + " (name " + q.bytes() + " PRIMARY KEY);" + nameBlockKeyViews(q)
                         + "INSERT INTO " + forms + " (name) SELECT name FROM blocked_names;"});

    // The board triggers as before, hiding the names in `forms` and following its rows.
    std::string triggers = dropped(q, roundTriggers(q, hiddenBefore6)) + created(q, roundTriggers(q, forms));
    // A block hides the name and every stored name of the same key; an unblock shows them
    // again unless another block of that key stays.
    const std::string insertForms = (q.pg() ? "INSERT INTO " : "INSERT OR IGNORE INTO ") + forms + " (name) ";
    const std::string ignoreTaken = q.pg() ? " ON CONFLICT DO NOTHING;" : ";";
    triggers += created(
        q, {{"blocked_forms_added", "INSERT ON blocked_names",
             insertForms + "SELECT NEW.name UNION SELECT k.name FROM name_block_keys AS k WHERE k.key = "
                 + keyOf("NEW.name") + ignoreTaken},
            {"blocked_forms_removed", "DELETE ON blocked_names",
             "DELETE FROM " + forms + " WHERE name IN (SELECT k.name FROM name_block_keys AS k WHERE k.key = "
                 + keyOf("OLD.name") + ") AND NOT EXISTS (SELECT 1 FROM name_block_keys AS k JOIN blocked_names"
                 " AS b ON b.name = k.name WHERE k.key = " + keyOf("OLD.name") + ");"}});
    steps.push_back({"board triggers", triggers});
    // Stored spellings of the names blocked so far leave the boards now.
    steps.push_back({"stored spellings hidden",
                     insertForms + "SELECT k.name FROM name_block_keys AS k WHERE k.key IN (SELECT b.key FROM "
                         "name_block_keys AS b JOIN blocked_names AS n ON n.name = b.name)" + ignoreTaken});
    return steps;
}

}  // namespace server
