// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the files of the SQLite store share among themselves (not for other folders): the
// connection helpers and, per file, the calls the others make.
#include "server/store/sql_rows.h"
#include "server/store/sqlite_store.h"
#include "server/store/transaction.h"

#include <sqlite3.h>

#include <string>

namespace server {

// sqlite_store.cpp: connections and statements.
std::string sqliteLastError(sqlite3* db);
inline Entry readSqliteRow(sqlite3_stmt* st) { return scoreRowAt(SqliteColumns{st}); }  // scoreColumns, in order
// A statement compiled for one use, null (with `error`) when the SQL is refused.
SqliteStatement oneShotStatement(sqlite3* db, const std::string& sql, std::string& error);
// A statement kept for the connection's life, run many times.
bool preparePersistent(sqlite3* db, const std::string& sql, SqliteStatement& statement, std::string& error);
bool openSqliteConnection(const std::string& path, int flags, SqliteDb& db, std::string& error);
bool runToCompletion(sqlite3_stmt* st);
// Errors of the disk or of a lock held too long are worth trying again; others are not.
StoreResult sqliteResultOf(sqlite3* db);

// sqlite_ranking.cpp: the counts and top lists in memory, read from the database.
// Reads every mode's counts and best entries on the writer's connection into fresh
// rankings and puts them in place (under rankLock); the caller holds dbLock or is alone.
bool loadSqliteRankings(SqliteStore& store, std::string& error);
// The statements of the rankings on the writer's connection, prepared at open.
bool prepareRankingStatements(SqliteStore& store, std::string& error);
// Adds the committed, not replayed entries of a batch to the rankings and answers every
// upload of it; the caller holds dbLock.
bool rankSqliteBatch(SqliteStore& store, const std::vector<PendingSave*>& batch, const std::vector<bool>& replay,
                     std::string& error);

// sqlite_checkpoint.cpp: the checkpointer's thread.
bool startCheckpointer(SqliteStore& store, std::string& error);
// A write that failed for want of space: from now on the log is kept short.
void noteFailedWrite(SqliteStore& store);
// The log's file size in bytes (0 when there is none).
std::int64_t sqliteWalBytes(const SqliteStore& store);

}  // namespace server
