// SPDX-License-Identifier: GPL-3.0-or-later
// The SQLite store's open and close, its connections and the calls of its interface.
#include "server/store/sqlite_parts.h"

#include "server/store/migrations.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace server {

std::string sqliteLastError(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

SqliteStatement oneShotStatement(sqlite3* db, const std::string& sql, std::string& error)
{
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK)
        error = sqliteLastError(db);
    return SqliteStatement(raw);
}

// For statements that return no rows: one step does all the work. The reset ends the statement, so
// it can be run again and holds no lock, and SQLite's error code stays readable on the connection
// afterwards.
bool runToCompletion(sqlite3_stmt* st)
{
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE;
}

StoreResult sqliteResultOf(sqlite3* db)
{
    switch (sqlite3_errcode(db) & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
        return StoreResult::unavailable;
    default:
        return StoreResult::failed;
    }
}

namespace {

// SQLite counts every allocation under one process-wide mutex unless told not to: with
// many readers at once that mutex, not the queries, took most of the CPU. Set before the
// library's first use; later (the library already started) it is left as it is.
void configureSqliteOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

bool openSqliteConnection(const std::string& path, int flags, SqliteDb& db, std::string& error)
{
    configureSqliteOnce();
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    db.reset(raw);  // closed with its owner even when the open failed
    if (rc != SQLITE_OK) {
        error = sqliteLastError(raw);
        return false;
    }
    sqlite3_busy_timeout(raw, busyTimeoutMs);
    return true;
}

bool preparePersistent(sqlite3* db, const std::string& sql, SqliteStatement& statement, std::string& error)
{
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    statement.reset(raw);
    if (rc != SQLITE_OK) {
        error = sqliteLastError(db);
        return false;
    }
    return true;
}

namespace {

bool useWalWithFullSync(sqlite3* db, std::string& error)
{
    sqlite3_stmt* raw = nullptr;
    std::string journal;
    sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &raw, nullptr);
    const SqliteStatement st(raw);
    if (st && sqlite3_step(st.get()) == SQLITE_ROW)
        journal = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
    if (journal != "wal") {
        error = journal.empty() ? sqliteLastError(db) : "cannot switch to WAL mode (journal mode " + journal + ")";
        return false;
    }
    // Every commit synced: an answered upload survives a power loss.
    return sqliteExec(db, "PRAGMA synchronous=FULL", error);
}

// The log's limit in pages, and its file cut back to the limit whenever it starts over.
bool limitWal(SqliteStore& store, std::string& error)
{
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(store.db.get(), "PRAGMA page_size", -1, &raw, nullptr);
    const SqliteStatement st(raw);
    if (!st || sqlite3_step(st.get()) != SQLITE_ROW) {
        error = sqliteLastError(store.db.get());
        return false;
    }
    const std::int64_t pageBytes = std::max<std::int64_t>(512, sqlite3_column_int64(st.get(), 0));
    store.walLimitPages = static_cast<int>(std::clamp<std::int64_t>(store.walLimitBytes / pageBytes, 1, INT32_MAX));
    return sqliteExec(store.db.get(), "PRAGMA journal_size_limit = " + std::to_string(store.walLimitBytes), error);
}

bool openSqliteStoreInner(SqliteStore& store, const std::string& path, std::string& error)
{
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            error = "cannot create folder " + folder.string() + ": " + ec.message();
            return false;
        }
    }
    store.path = path;
    if (!openSqliteConnection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, store.db, error))
        return false;
    // A second service on the same file would rank from a stale memory copy.
    store.lockFd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (store.lockFd.fd < 0 || ::flock(store.lockFd.fd, LOCK_EX | LOCK_NB) != 0) {
        error = "the database is in use by another highscore service";
        return false;
    }
    if (!useWalWithFullSync(store.db.get(), error) || !migrateSqlite(store.db.get(), error)
        || !sqliteExec(store.db.get(), "PRAGMA cache_size = -" + std::to_string(sqliteWriterCacheKib), error)
        || !limitWal(store, error))
        return false;
    const std::string insertSql =
        "INSERT INTO scores (mode, name, points, rights, wrongs, time_ms, key, received_ms)"
        " VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (key) DO NOTHING";
    const std::string byKeySql = std::string("SELECT ") + scoreColumns + " FROM scores WHERE key = ?";
    sqlite3* db = store.db.get();
    if (!preparePersistent(db, insertSql, store.insert, error) || !preparePersistent(db, byKeySql, store.byKey, error)
        || !preparePersistent(db, "BEGIN IMMEDIATE", store.beginStatement, error)
        || !preparePersistent(db, "COMMIT", store.commitStatement, error)
        || !preparePersistent(db, "ROLLBACK", store.rollbackStatement, error)
        || !prepareRankingStatements(store, error))
        return false;
    // The audit position first: an action after it is applied to the rankings once more
    // (harmless: they are read again from the counts), none is missed.
    if (!openSqliteConnection(path, SQLITE_OPEN_READONLY, store.watchDb, error)
        || !preparePersistent(store.watchDb.get(), "SELECT id, action, rows FROM audit WHERE id > ? ORDER BY id",
                              store.auditSince, error))
        return false;
    std::vector<AuditRecord> seen;
    if (!sqliteAuditSince(store, 0, seen, error))
        return false;
    store.auditAtLoad = seen.empty() ? 0 : seen.back().id;
    if (!loadSqliteRankings(store, error) || !startCheckpointer(store, error))
        return false;
    store.readerWarmer = std::thread([&store] { warmSqliteReaders(store); });
    return true;
}

}  // namespace

// sqlite3_close refuses to close a connection that still has statements, so each statement has to
// be finalized before its connection goes.
void SqliteCloser::operator()(sqlite3* db) const { sqlite3_close(db); }
void StatementFinalizer::operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }

// Closes the descriptor held before taking the new one. For the store's lock file this also gives
// up the flock, as no other descriptor shares it here.
void UniqueFd::reset(int f)
{
    if (fd >= 0)
        ::close(fd);
    fd = f;
}

SqliteStore::~SqliteStore() { closeSqliteStore(*this); }

bool openSqliteStore(SqliteStore& store, const std::string& path, std::string& error)
{
    if (openSqliteStoreInner(store, path, error))
        return true;
    if (error.empty())
        error = sqliteLastError(store.db.get());
    closeSqliteStore(store);
    return false;
}

void closeSqliteStore(SqliteStore& store)
{
    if (store.readerWarmer.joinable())
        store.readerWarmer.join();
    stopWaitingThread(store.checkpointer, store.checkpointLock, store.stopping, store.checkpointWake);
    store.checkpointDb.reset();
    store.auditSince.reset();
    store.watchDb.reset();
    {
        std::lock_guard readers(store.reads.lock);
        store.reads.idle.clear();
    }
    std::lock_guard guard(store.dbLock);
    RankingStatements& r = store.ranking;
    for (SqliteStatement* st :
         {&store.insert, &store.byKey, &store.beginStatement, &store.commitStatement, &store.rollbackStatement, &r.before,
          &r.top, &r.counts, &r.byId, &r.sameAbove, &r.betterAbove, &r.sameBelow, &r.worseBelow})
        st->reset();
    store.db.reset();
    store.lockFd.reset();  // after the database: closing a descriptor drops the process's file locks
}

// Returns an empty string while the path still names the file the service has open. The held
// descriptor keeps pointing to the original file, so comparing device and inode shows a change:
// after a deletion stat fails with ENOENT, and after another file is renamed onto the path the
// inode differs.
std::string sqliteFileProblem(const SqliteStore& store)
{
    struct stat open {};
    struct stat named {};
    if (::fstat(store.lockFd.fd, &open) != 0)
        return "cannot check the database file " + store.path + ": " + std::strerror(errno);
    if (::stat(store.path.c_str(), &named) != 0) {
        if (errno == ENOENT || errno == ENOTDIR || open.st_nlink == 0)
            return "the database file " + store.path + " was removed under the running service";
        return "cannot check the database file " + store.path + ": " + std::strerror(errno);
    }
    if (named.st_dev != open.st_dev || named.st_ino != open.st_ino)
        return "the database file " + store.path + " was replaced under the running service";
    return {};
}

bool SqliteStore::readsWait() const { return false; }
void SqliteStore::appendBounds(std::vector<BoundSample>& out) const
{
    out.push_back({"sqlite_wal", "bytes", sqliteWalBytes(*this), walLimitBytes});
}
StoreResult SqliteStore::save(Entry entry, Saved& out, std::string& error)
{
    return saveSqliteRound(*this, std::move(entry), out, error);
}
StoreResult SqliteStore::saveAt(Entry entry, Saved& out, std::string& error)
{
    return saveSqliteRoundAt(*this, std::move(entry), out, error);
}
StoreResult SqliteStore::top(int mode, TopEntries& out, std::string&)
{
    out = sqliteTopEntries(*this, mode);
    return StoreResult::ok;
}
StoreResult SqliteStore::probe(std::string& error)
{
    // The rankings are in memory: what can fail is the file under them.
    if (std::string problem = sqliteFileProblem(*this); !problem.empty()) {
        error = std::move(problem);
        return StoreResult::unavailable;
    }
    return StoreResult::ok;
}
StoreResult SqliteStore::auditRecordsSince(std::int64_t after, std::vector<AuditRecord>& out, std::string& error)
{
    return sqliteAuditSince(*this, after, out, error) ? StoreResult::ok : StoreResult::failed;
}
StoreResult SqliteStore::readBlocks(Blocks& out, std::string& error)
{
    return sqliteReadBlocks(*this, out, error) ? StoreResult::ok : StoreResult::failed;
}
StoreResult SqliteStore::unrank(const std::vector<Entry>& removed, std::string& error)
{
    return sqliteUnrank(*this, removed, error) ? StoreResult::ok : StoreResult::failed;
}
StoreResult SqliteStore::periodTop(int mode, std::int64_t sinceMs, int length, std::vector<Entry>& out,
                                   std::string& error)
{
    return sqlitePeriodTop(*this, mode, sinceMs, length, out, error);
}
StoreResult SqliteStore::playerRounds(const std::string& name, int limit, std::vector<Entry>& out, std::string& error)
{
    return sqlitePlayerRounds(*this, name, limit, out, error);
}
StoreResult SqliteStore::searchNames(std::string_view text, int limit, std::vector<std::string>& out,
                                     std::string& error)
{
    return sqliteSearchNames(*this, text, limit, out, error);
}
StoreResult SqliteStore::roundsAround(const Entry& round, int reach, Neighbours& out, std::string& error)
{
    return sqliteRoundsAround(*this, round, reach, out, error);
}

}  // namespace server
