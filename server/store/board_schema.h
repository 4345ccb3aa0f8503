// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The tables behind the boards, on both databases: each player's best round per mode and
// period (day and week in UTC, all time), counts of players and of rounds per points value
// and per bucket of points values, and per player and mode their rounds and last upload.
// Triggers on the scores and the blocked names keep them in the transaction that changes
// a round (an upload, an admin removal or import, a block or unblock), so that a board is
// an index range read and a rank a sum over a few hundred count rows.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct sqlite3;

namespace server {

inline constexpr std::int64_t boardBucketPoints = 100;  // points values per bucket count row (shown points)
// Count rows per value on PostgreSQL: each connection adds to the row of its own shard, so
// that uploads of one points value on different connections never queue on one row.
inline constexpr int pgCountShards = 8;

enum class SqlDialect { sqlite, postgresql };

// The period start of a received_ms column as SQL: the UTC midnight of its day, or the
// Monday of its week. The boards' expression indexes use exactly these texts.
std::string sqlDayStart(const std::string& column);
std::string sqlWeekStart(const std::string& column);

// What the pass over the rounds of one SQLite fill gathers for a later fill of the same
// migration: a migration from schema 3 reads the rounds once (a second pass cost 2 s at
// ten million rounds). The rounds do not change while a migration runs.
struct RoundPass;
struct RoundPassDeleter {
    void operator()(RoundPass* pass) const;
};
using RoundPassPtr = std::unique_ptr<RoundPass, RoundPassDeleter>;

// The migration that creates the tables, indexes and triggers and fills them from the
// rounds already stored; its steps one by one (so that a long build can say where it is).
struct MigrationStep {
    std::string label;
    std::string sql;
    // SQLite: instead of `sql`, a fill in one pass over the rounds (fillSqliteBoards,
    // fillSqlitePlayerCharts), handed what earlier fills of the migration gathered.
    bool (*fill)(sqlite3* db, RoundPassPtr& pass, std::string& error) = nullptr;
};
std::vector<MigrationStep> boardMigration(SqlDialect dialect);
// SQLite: the rounds per points value of each mode kept in score_counts (what the ranks in
// memory are read from at start), the board triggers of schema 4 replaced by ones without
// a sort per upload, and the indexes the boards made unused dropped.
std::vector<MigrationStep> sqliteRankCountMigration();
// SQLite, schema 8: the rounds of each mode, points value and span of round time kept in
// score_tie_counts (as PostgreSQL keeps them since its schema 5), so that a rank counts on
// the ranking index only the tied rounds of its own span.
std::vector<MigrationStep> sqliteTieCountMigration();
// Its fill: one read of the ranking index in its order, each span's count written as it ends.
bool fillSqliteTieCounts(sqlite3* db, RoundPassPtr& pass, std::string& error);
// PostgreSQL: the shard a count row written by this connection goes to, as SQL.
std::string pgCountShard();
// PostgreSQL: the functions of the board triggers written again as schema 5 has them.
std::string pgBoardFunctions();
// Schema 6: a block hides every stored spelling of the blocked name (any case, blanks at
// either end, no-break spaces), not only the name as written. The spellings are kept in
// blockedFormsTable by triggers on blocked_names (so also for blocks made by the admin
// tool), and the board triggers and the site's reads hide the names in it.
#define SUMSPRINT_BLOCKED_FORMS "blocked_forms"  // for SQL written as literals
inline constexpr const char* blockedFormsTable = SUMSPRINT_BLOCKED_FORMS;
std::vector<MigrationStep> blockedFormsMigration(SqlDialect dialect);
// The view name_block_keys (name, key) holds each stored, blocked or hidden name with the
// key it is compared to blocks in (nameBlockKey in store.h); on PostgreSQL through this function.
inline constexpr const char* pgNameBlockKeyFunction =
    "CREATE FUNCTION name_block_key(n bytea) RETURNS bytea LANGUAGE plpgsql IMMUTABLE STRICT AS $$"
    " DECLARE out bytea := n; c int; first int := 0; last int := length(n) - 1; BEGIN"
    " FOR i IN 0 .. length(n) - 1 LOOP c := get_byte(n, i);"
    " IF c BETWEEN 97 AND 122 OR (c BETWEEN 224 AND 254 AND c <> 247) THEN c := c - 32;"
    " ELSIF c IN (154, 156, 158) THEN c := c - 16; ELSIF c = 255 THEN c := 159;"
    " ELSIF c IN (9, 160) THEN c := 32; END IF; out := set_byte(out, i, c); END LOOP;"
    " WHILE first <= last AND get_byte(out, first) = 32 LOOP first := first + 1; END LOOP;"
    " WHILE last >= first AND get_byte(out, last) = 32 LOOP last := last - 1; END LOOP;"
    " RETURN substring(out FROM first + 1 FOR last - first + 1); END $$;";

// Schema 7: what a player's page draws, kept per player and mode by triggers on the
// scores, so that the page reads a fixed number of rows whatever the player's rounds:
//   - player_charts: the rounds counted and the stretch (a power of two) of the points chart;
//   - player_chart_points: the best round of each stretch of `stretch` rounds in upload (id)
//     order, at most playerChartPoints of them: when they would be more, neighbouring
//     stretches merge and the stretch doubles;
//   - player_records: the rounds that beat every earlier round of their player and mode.
// A removed round rebuilds its player's mode from the rows, as the boards do.
inline constexpr std::int64_t playerChartPoints = 200;  // points of a player's chart per mode, at most
std::vector<MigrationStep> playerChartMigration(SqlDialect dialect);

// The board tables filled from the stored rounds (empty tables assumed), and emptied and
// filled again: for rounds stored with the board triggers off, as a bulk load does.
std::vector<MigrationStep> boardFill(SqlDialect dialect);
// SQLite: the board tables, triggers and indexes of schemas 4 to 6 dropped again, so that a
// file is as the release before the boards made it (a bulk load that the next start migrates,
// for benchmarks and tests). Kept beside the schema so that a new schema step extends it.
extern const char* const sqliteBackToSchema3;
std::vector<MigrationStep> boardRebuild(SqlDialect dialect);

// The board tables filled in one pass over the stored rounds, sums kept in memory (one
// entry per player, mode and day): much faster than the statements of boardFill on
// SQLite, whose aggregates sort. The tables are empty and board_best has neither its
// indexes nor its counting triggers yet: the player counts are written here too.
// Its pass gathers the player charts as well, for fillSqlitePlayerCharts.
bool fillSqliteBoards(sqlite3* db, RoundPassPtr& pass, std::string& error);
// The tables of schema 7 (empty ones assumed) filled in one pass over the rounds in upload
// order, as their triggers would have kept them: the window statements that PostgreSQL
// runs sort the whole table three times on SQLite.
// Reads the rounds only when no earlier fill gathered the charts.
bool fillSqlitePlayerCharts(sqlite3* db, RoundPassPtr& pass, std::string& error);

}  // namespace server
