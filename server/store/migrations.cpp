// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/store/migrations.h"

#include "server/store/board_schema.h"
#include "server/store/transaction.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace server {
namespace {

// Index i brings a database from version i to version i + 1.
constexpr const char* sqliteMigrations[sqliteSchemaVersion] = {
    // 1: the scores (the first release's schema, so IF NOT EXISTS: its files have version 0).
    // Ranking happens in memory, so the table needs no ranking index to keep up to date.
    "CREATE TABLE IF NOT EXISTS scores ("
    " id INTEGER PRIMARY KEY,"
    " mode INTEGER NOT NULL,"
    " name BLOB NOT NULL,"          // Windows-1252 bytes as sent
    " points INTEGER NOT NULL,"     // the four counts as sent, each raised by one
    " rights INTEGER NOT NULL,"
    " wrongs INTEGER NOT NULL,"
    " time_ms INTEGER NOT NULL,"
    " key TEXT NOT NULL UNIQUE,"
    " received_ms INTEGER NOT NULL"  // Unix time
    ");",
    // 2: moderation. Every admin action in the audit (its affected rows as a JSON array),
    // and the blocks that refuse later uploads.
    "CREATE TABLE audit ("
    " id INTEGER PRIMARY KEY,"
    " at_ms INTEGER NOT NULL,"   // Unix time
    " action TEXT NOT NULL,"
    " detail TEXT NOT NULL,"     // the action's arguments as given
    " rows TEXT NOT NULL"
    ");"
    "CREATE TABLE blocked_names (name BLOB PRIMARY KEY, since_ms INTEGER NOT NULL);"
    "CREATE TABLE blocked_addresses (address TEXT PRIMARY KEY, since_ms INTEGER NOT NULL);",
    // 3: the site's reads: boards of a period and a player's rounds.
    "CREATE INDEX scores_received ON scores (mode, received_ms);"
    "CREATE INDEX scores_name ON scores (name, mode);",
    // 4: the boards' tables (board_schema.cpp), built step by step.
    nullptr,
    // 5: the rounds per points value, read at start instead of every round (board_schema.cpp).
    nullptr,
    // 6: every stored spelling of a blocked name hidden (board_schema.cpp).
    nullptr,
    // 7: a player's chart and record rounds kept per mode (board_schema.cpp).
    nullptr,
    // 8: the rounds per points value and span of round time (board_schema.cpp).
    nullptr,
};

// While a migration builds indexes over many rounds: sorter threads and pages of memory
// (in KiB; also the size of each sorted run the threads hand on). At ten million rounds
// 8 threads with 32 MiB took 23-26 s for the four index builds against 34 s with 4 and 64 MiB.
constexpr int migrationSortThreads = 8;
constexpr int migrationCacheKib = 32 * 1024;

#define PG_NOW_MS "(floor(extract(epoch FROM clock_timestamp()) * 1000))::bigint"

constexpr const char* pgMigrations[schemaVersion] = {
    // 1: the first release's schema.
    "CREATE TABLE IF NOT EXISTS scores ("
    " id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " mode bigint NOT NULL,"
    " name bytea NOT NULL,"         // Windows-1252 bytes as sent
    " points bigint NOT NULL,"      // the four counts as sent, each raised by one
    " rights bigint NOT NULL,"
    " wrongs bigint NOT NULL,"
    " time_ms bigint NOT NULL,"
    " key text NOT NULL UNIQUE,"
    // Unix time in milliseconds, from the database's clock so that all services agree.
    " received_ms bigint NOT NULL DEFAULT " PG_NOW_MS
    ");"
    "CREATE INDEX IF NOT EXISTS scores_ranking ON scores (mode, points DESC, time_ms, received_ms, id);"
    // Entries per mode and points value, and per mode and bucket of points values, kept
    // with every insert: rank and entry count come from a few hundred rows at most
    // instead of counting every better entry.
    "CREATE TABLE IF NOT EXISTS score_counts ("
    " mode bigint, points bigint, entries bigint NOT NULL, PRIMARY KEY (mode, points));"
    "CREATE TABLE IF NOT EXISTS score_bucket_counts ("
    " mode bigint, bucket bigint, entries bigint NOT NULL, PRIMARY KEY (mode, bucket));",
    // 2: moderation, as on SQLite; removed rows leave the counts by a trigger, whoever removes them.
    "CREATE TABLE audit ("
    " id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " at_ms bigint NOT NULL DEFAULT " PG_NOW_MS ","
    " action text NOT NULL,"
    " detail text NOT NULL,"
    " rows text NOT NULL"
    ");"
    "CREATE TABLE blocked_names (name bytea PRIMARY KEY, since_ms bigint NOT NULL DEFAULT " PG_NOW_MS ");"
    "CREATE TABLE blocked_addresses (address text PRIMARY KEY, since_ms bigint NOT NULL DEFAULT " PG_NOW_MS ");"
    "CREATE FUNCTION scores_removed() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
    " UPDATE score_counts SET entries = entries - 1 WHERE mode = OLD.mode AND points = OLD.points;"
    " UPDATE score_bucket_counts SET entries = entries - 1"
    " WHERE mode = OLD.mode AND bucket = OLD.points / " SUMSPRINT_PG_BUCKET_POINTS ";"
    " RETURN NULL; END $$;"
    "CREATE TRIGGER scores_removed AFTER DELETE ON scores FOR EACH ROW EXECUTE FUNCTION scores_removed();",
    // 3: as on SQLite.
    "CREATE INDEX scores_received ON scores (mode, received_ms);"
    "CREATE INDEX scores_name ON scores (name, mode);",
    // 4: as on SQLite.
    nullptr,
    // 5: count rows without a hot spot. Each connection adds to a shard of its own (the
    // board tables' triggers likewise), and the rounds of one points value are counted per
    // span of round time as well, so that the rank of one of many equal points values
    // counts no more than one span's rounds. A removal takes its round off its own
    // connection's shard: only the sums over the shards mean anything.
    nullptr,
    // 6: as on SQLite.
    nullptr,
    // 7: as on SQLite.
    nullptr,
};

// The removed round OLD taken off the count rows of `table` on this connection's shard.
std::string countRemoved(const std::string& table, const std::string& columns, const std::string& values)
{
    return " INSERT INTO " + table + " (mode, " + columns + ", shard, entries) VALUES (OLD.mode, " + values + ", "
           + pgCountShard() + ", -1) ON CONFLICT (mode, " + columns + ", shard) DO UPDATE SET entries = " + table
           + ".entries - 1;";
}

// Migration 5 on PostgreSQL (its text holds the shard expression and the board functions).
std::string pgShardedCounts()
{
    return "ALTER TABLE score_counts ADD COLUMN shard bigint NOT NULL DEFAULT 0;"
           "ALTER TABLE score_counts DROP CONSTRAINT score_counts_pkey, ADD PRIMARY KEY (mode, points, shard);"
           "ALTER TABLE score_bucket_counts ADD COLUMN shard bigint NOT NULL DEFAULT 0;"
           "ALTER TABLE score_bucket_counts DROP CONSTRAINT score_bucket_counts_pkey,"
           " ADD PRIMARY KEY (mode, bucket, shard);"
           "CREATE TABLE score_tie_counts (mode bigint, points bigint, span bigint, shard bigint,"
           " entries bigint NOT NULL, PRIMARY KEY (mode, points, span, shard));"
           "INSERT INTO score_tie_counts SELECT mode, points, time_ms / " SUMSPRINT_TIE_SPAN_SQL ", 0, count(*)"
           " FROM scores GROUP BY 1, 2, 3;"
           // Read by nothing since the boards (the ranking and the player's (name, received_ms,
           // id) serve their reads): two index entries fewer per upload.
           "DROP INDEX scores_received; DROP INDEX scores_name;"
           "CREATE OR REPLACE FUNCTION scores_removed() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
           + countRemoved("score_counts", "points", "OLD.points")
           + countRemoved("score_bucket_counts", "bucket", "OLD.points / " SUMSPRINT_PG_BUCKET_POINTS)
           + countRemoved("score_tie_counts", "points, span", "OLD.points, OLD.time_ms / " SUMSPRINT_TIE_SPAN_SQL)
           + " RETURN NULL; END $$;" + pgBoardFunctions();
}

int sqliteUserVersion(sqlite3* db)
{
    sqlite3_stmt* st = nullptr;
    int version = -1;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        version = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return version;
}

std::string newerSchema(int version, int known)
{
    return "the database has schema version " + std::to_string(version) + ", newer than this release's "
           + std::to_string(known);
}

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Runs a migration given as steps, saying on stderr how far it got (seconds since `start`):
// a build over many stored rounds takes a while. Quiet on a database without rounds:
// there is nothing to wait for.
template <typename Run>
bool runSteps(const std::vector<MigrationStep>& steps, int version, bool say, Run run,
              std::chrono::steady_clock::time_point start, std::string& error)
{
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (say)
            std::fprintf(stderr, "sumsprint-highscore migrating to schema %d: step %zu of %zu, %s (at %.1f s)\n",
                         version + 1, i + 1, steps.size(), steps[i].label.c_str(),
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!run(steps[i], error))
            return false;
    }
    return true;
}

void sayMigrated(bool say, int version, std::chrono::steady_clock::time_point start)
{
    if (say)
        std::fprintf(stderr, "sumsprint-highscore migrated to schema %d in %.1f s\n", version,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

bool pgExec(PGconn* conn, const std::string& sql, Result& out, std::string& error)
{
    out.reset(PQexec(conn, sql.c_str()));
    const ExecStatusType status = PQresultStatus(out.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
        return true;
    error = PQerrorMessage(conn);
    return false;
}

bool sqliteHoldsRounds(sqlite3* db)
{
    sqlite3_stmt* st = nullptr;
    bool holds = false;
    if (sqlite3_prepare_v2(db, "SELECT EXISTS (SELECT 1 FROM scores)", -1, &st, nullptr) == SQLITE_OK
        && sqlite3_step(st) == SQLITE_ROW)
        holds = sqlite3_column_int(st, 0) != 0;
    sqlite3_finalize(st);
    return holds;
}

// The text of the first column of the first row of `sql` (a pragma's value), empty on failure.
std::string sqliteValue(sqlite3* db, const std::string& sql)
{
    sqlite3_stmt* st = nullptr;
    std::string value;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW
        && sqlite3_column_text(st, 0))
        value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return value;
}

// The connection set up for a migration over many rounds and put back after it, also
// when it fails:
//   - a rollback journal instead of the WAL: the rounds' pages stay as they are, and the
//     new tables and indexes (gigabytes at ten million rounds) go once into the file, not
//     into the WAL and then again into the file, nor make every page read search the WAL.
//     The transaction stays atomic: a migration stopped part way is rolled back from the
//     journal at the next open. Left in WAL mode when another connection holds the file;
//   - freed pages not overwritten: the indexes a migration drops hold nothing that the
//     rounds do not (this library is built to zero every freed page);
//   - sorter threads and a larger page cache for the index builds.
class BuildSettings {
public:
    explicit BuildSettings(sqlite3* db) : db_(db) {}
    BuildSettings(const BuildSettings&) = delete;
    BuildSettings& operator=(const BuildSettings&) = delete;
    ~BuildSettings()
    {
        std::string ignored;
        restore(ignored);
    }
    bool apply(std::string& error)
    {
        applied_ = true;
        secureDelete_ = sqliteValue(db_, "PRAGMA secure_delete");
        journal_ = sqliteValue(db_, "PRAGMA journal_mode");
        switched_ = !journal_.empty() && journal_ != "delete" && sqliteValue(db_, "PRAGMA journal_mode = DELETE") == "delete";
        return sqliteExec(db_, "PRAGMA secure_delete = 0; PRAGMA threads = " + std::to_string(migrationSortThreads)
                                   + "; PRAGMA cache_size = -" + std::to_string(migrationCacheKib), error);
    }
    // Back to the journal mode before (WAL for the store) and the defaults (the store sets
    // its writer's cache after).
    bool restore(std::string& error)
    {
        if (!applied_)
            return true;
        applied_ = false;
        std::string ignored;
        sqliteExec(db_, "PRAGMA threads = 0; PRAGMA cache_size = -2000; PRAGMA secure_delete = "
                            + (secureDelete_.empty() ? std::string("1") : secureDelete_), ignored);
        if (switched_ && sqliteValue(db_, "PRAGMA journal_mode = " + journal_) != journal_) {
            error = "cannot switch back to journal mode " + journal_ + " after the migration: " + sqlite3_errmsg(db_);
            return false;
        }
        return true;
    }

private:
    sqlite3* db_;
    bool applied_ = false, switched_ = false;
    std::string secureDelete_, journal_;
};

// The migration itself; `holdsRounds` tells whether it had rounds to build from.
bool migrateSqliteInTransaction(sqlite3* db, std::chrono::steady_clock::time_point start, bool& holdsRounds,
                                std::string& error)
{
    SqliteTransaction migration(db, "BEGIN IMMEDIATE", error);
    if (!migration.begun())
        return false;
    const int version = sqliteUserVersion(db);
    bool ok = version >= 0;
    if (!ok)
        error = sqlite3_errmsg(db);
    if (ok && version > sqliteSchemaVersion) {
        error = newerSchema(version, sqliteSchemaVersion);
        ok = false;
    }
    holdsRounds = ok && version > 0 && version < sqliteSchemaVersion && sqliteHoldsRounds(db);
    RoundPassPtr pass;
    const auto run = [&](const MigrationStep& step, std::string& e) {
        return step.fill ? step.fill(db, pass, e) : sqliteExec(db, step.sql, e);
    };
    for (int v = version; ok && v < sqliteSchemaVersion; ++v) {
        if (sqliteMigrations[v])
            ok = sqliteExec(db, sqliteMigrations[v], error);
        else if (v == 3)
            ok = runSteps(boardMigration(SqlDialect::sqlite), v, holdsRounds, run, start, error);
        else if (v == 4)
            ok = runSteps(sqliteRankCountMigration(), v, holdsRounds, run, start, error);
        else if (v == 5)
            ok = runSteps(blockedFormsMigration(SqlDialect::sqlite), v, holdsRounds, run, start, error);
        else if (v == 6)
            ok = runSteps(playerChartMigration(SqlDialect::sqlite), v, holdsRounds, run, start, error);
        else
            ok = runSteps(sqliteTieCountMigration(), v, holdsRounds, run, start, error);
    }
    if (ok && version < sqliteSchemaVersion)
        ok = sqliteExec(db, "PRAGMA user_version = " + std::to_string(sqliteSchemaVersion), error);
    return ok && migration.commit(error);
}

}  // namespace

bool migrateSqlite(sqlite3* db, std::string& error)
{
    // Whether there is a long build to set the connection up for, asked before the
    // transaction (the journal mode cannot change inside one) and again inside it.
    const auto start = std::chrono::steady_clock::now();
    const int before = sqliteUserVersion(db);
    BuildSettings settings(db);
    if (before > 0 && before < sqliteSchemaVersion && sqliteHoldsRounds(db) && !settings.apply(error))
        return false;
    bool holdsRounds = false;
    if (!migrateSqliteInTransaction(db, start, holdsRounds, error) || !settings.restore(error))
        return false;
    sayMigrated(holdsRounds, sqliteSchemaVersion, start);
    return true;
}

bool migratePg(PGconn* conn, std::string& error)
{
    Result r(nullptr, PQclear);
    // Services starting together migrate one after the other.
    PgTransaction migration(conn,
                            "BEGIN; SET LOCAL client_min_messages = warning;"
                            "SELECT pg_advisory_xact_lock(" + std::to_string(pgSchemaLockKey) + ");"
                            "CREATE TABLE IF NOT EXISTS schema_version (version bigint NOT NULL)",
                            error);
    if (!migration.begun() || !pgExec(conn, "SELECT coalesce(max(version), 0)::int FROM schema_version", r, error))
        return false;
    const int version = std::atoi(PQgetvalue(r.get(), 0, 0));
    bool ok = true;
    if (version > schemaVersion) {
        error = newerSchema(version, schemaVersion);
        ok = false;
    }
    bool holdsRounds = false;
    if (ok && version > 0 && version < schemaVersion) {
        ok = pgExec(conn, "SELECT EXISTS (SELECT 1 FROM scores)", r, error);
        holdsRounds = ok && PQgetvalue(r.get(), 0, 0)[0] == 't';
    }
    const auto start = std::chrono::steady_clock::now();
    const auto pgStep = [&](const MigrationStep& step, std::string& e) { return pgExec(conn, step.sql, r, e); };
    for (int v = version; ok && v < schemaVersion; ++v) {
        if (pgMigrations[v])
            ok = pgExec(conn, pgMigrations[v], r, error);
        else if (v == 3)
            ok = runSteps(boardMigration(SqlDialect::postgresql), v, holdsRounds, pgStep, start, error);
        else if (v == 4)
            ok = runSteps({{"count rows per connection and per span of round time", pgShardedCounts()}}, v, holdsRounds,
                          pgStep, start, error);
        else if (v == 5)
            ok = runSteps(blockedFormsMigration(SqlDialect::postgresql), v, holdsRounds, pgStep, start, error);
        else
            ok = runSteps(playerChartMigration(SqlDialect::postgresql), v, holdsRounds, pgStep, start, error);
    }
    if (ok && version < schemaVersion)
        ok = pgExec(conn, "DELETE FROM schema_version; INSERT INTO schema_version VALUES ("
                              + std::to_string(schemaVersion) + ")", r, error);
    ok = ok && migration.commit(error);
    if (ok)
        sayMigrated(holdsRounds, schemaVersion, start);
    return ok;
}

}  // namespace server
