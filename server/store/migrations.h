// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The schema of both stores as numbered migrations, run at start-up (and by the admin
// command), so that a release opens the database of an older one on purpose. SQLite keeps
// the version in PRAGMA user_version, PostgreSQL in the table schema_version.
#include <cstdint>
#include <string>

struct sqlite3;
typedef struct pg_conn PGconn;

namespace server {

inline constexpr int schemaVersion = 7;        // PostgreSQL's
inline constexpr int sqliteSchemaVersion = 8;  // SQLite's
// Points values per bucket of PostgreSQL's score_bucket_counts (a literal: it goes into SQL text).
#define SUMSPRINT_PG_BUCKET_POINTS "100"
// Milliseconds of round time per row of score_tie_counts (both stores; a round's span is
// time_ms / tieSpanMs, truncated as SQL divides): the rounds of one points value are
// counted per span, so that a rank counts the stored rounds of one span at most.
#define SUMSPRINT_TIE_SPAN_MS 1000
#define SUMSPRINT_SQL_TEXT_OF(x) #x
#define SUMSPRINT_SQL_TEXT(x) SUMSPRINT_SQL_TEXT_OF(x)
#define SUMSPRINT_TIE_SPAN_SQL SUMSPRINT_SQL_TEXT(SUMSPRINT_TIE_SPAN_MS)  // for SQL written as literals
inline constexpr std::int64_t tieSpanMs = SUMSPRINT_TIE_SPAN_MS;
// Held by every PostgreSQL schema change and admin action, so that they run one after the other.
inline constexpr long long pgSchemaLockKey = 6013220577391070836LL;

// Runs every migration above the file's version in one transaction. Refuses a database of
// a newer schema than this release knows.
bool migrateSqlite(sqlite3* db, std::string& error);
// The same under the advisory lock; `error` is the server's message as it came.
bool migratePg(PGconn* conn, std::string& error);

}  // namespace server
