// SPDX-License-Identifier: GPL-3.0-or-later
// The SQLite store's reads beside the writer: the site's queries on a pool of read-only
// connections (in WAL mode they read beside the writer), and the admin actions and blocks
// on the watcher's connection.
#include "server/store/board_schema.h"
#include "server/store/boards.h"
#include "server/store/sqlite_parts.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace server {

bool sqliteAuditSince(SqliteStore& store, std::int64_t after, std::vector<AuditRecord>& out, std::string& error)
{
    sqlite3_stmt* st = store.auditSince.get();
    sqlite3_bind_int64(st, 1, after);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        AuditRecord a;
        a.id = sqlite3_column_int64(st, 0);
        const unsigned char* action = sqlite3_column_text(st, 1);
        const unsigned char* rows = sqlite3_column_text(st, 2);
        a.action = action ? reinterpret_cast<const char*>(action) : "";
        a.rows = rows ? reinterpret_cast<const char*>(rows) : "[]";
        out.push_back(std::move(a));
    }
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) {
        error = sqliteLastError(store.watchDb.get());
        return false;
    }
    return true;
}

bool sqliteReadBlocks(SqliteStore& store, Blocks& out, std::string& error)
{
    sqlite3* db = store.watchDb.get();
    const SqliteStatement names = oneShotStatement(db, "SELECT name FROM blocked_names", error);
    const SqliteStatement addresses = oneShotStatement(db, "SELECT address FROM blocked_addresses", error);
    if (!names || !addresses)
        return false;
    int rc;
    while ((rc = sqlite3_step(names.get())) == SQLITE_ROW) {
        const void* blob = sqlite3_column_blob(names.get(), 0);
        out.names.emplace_back(static_cast<const char*>(blob ? blob : ""),
                               static_cast<std::size_t>(sqlite3_column_bytes(names.get(), 0)));
    }
    if (rc == SQLITE_DONE) {
        while ((rc = sqlite3_step(addresses.get())) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(addresses.get(), 0);
            AddressRange range;
            if (text && parseAddressRange(reinterpret_cast<const char*>(text), range))
                out.addresses.push_back(range);
        }
    }
    if (rc != SQLITE_DONE) {
        error = sqliteLastError(db);
        return false;
    }
    return true;
}

namespace {

constexpr const char* notBlocked = " AND name NOT IN (SELECT name FROM " SUMSPRINT_BLOCKED_FORMS ")";

// Steps a compiled statement of a reader once, for BEGIN, COMMIT and ROLLBACK.
bool runReaderStatement(SqliteReader& reader, const char* sql, std::string& error)
{
    sqlite3_stmt* st = readerStatement(reader, sql, error);
    if (!st)
        return false;
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) {
        error = sqliteLastError(reader.db.get());
        return false;
    }
    return true;
}

// A read transaction (one snapshot) on a pooled connection, through its compiled
// statements: begun by the constructor, rolled back by the destructor unless committed.
class ReadTransaction {
public:
    ReadTransaction(SqliteReader& reader, std::string& error)
        : reader_(reader), begun_(runReaderStatement(reader, "BEGIN", error))
    {
    }
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;
    ~ReadTransaction()
    {
        std::string ignored;
        if (begun_ && !committed_)
            runReaderStatement(reader_, "ROLLBACK", ignored);
    }
    bool begun() const { return begun_; }
    bool commit()
    {
        std::string ignored;
        committed_ = runReaderStatement(reader_, "COMMIT", ignored);
        return committed_;
    }

private:
    SqliteReader& reader_;
    bool begun_;
    bool committed_ = false;
};

// A connection of the read pool for one call, given back after it unless it failed.
struct Reader {
    SqliteStore& store;
    SqliteReader connection;
    bool failed = false;
    ~Reader()
    {
        if (!connection.db || failed)
            return;
        std::lock_guard guard(store.reads.lock);
        if (store.reads.idle.size() < sqliteIdleReaders)
            store.reads.idle.push_back(std::move(connection));
    }
};

bool borrow(Reader& reader, std::string& error)
{
    {
        std::lock_guard guard(reader.store.reads.lock);
        if (!reader.store.reads.idle.empty()) {
            reader.connection = std::move(reader.store.reads.idle.back());
            reader.store.reads.idle.pop_back();
            return true;
        }
    }
    return openSqliteConnection(reader.store.path, SQLITE_OPEN_READONLY, reader.connection.db, error);
}

}  // namespace

void warmSqliteReaders(SqliteStore& store)
{
    for (std::size_t i = 0; i < sqliteWarmReaders; ++i) {
        SqliteReader reader;
        std::string error;
        if (!openSqliteConnection(store.path, SQLITE_OPEN_READONLY, reader.db, error)
            || !sqliteExec(reader.db.get(), "SELECT count(*) FROM " SUMSPRINT_BLOCKED_FORMS, error))
            return;  // the reads open their own, and report what fails
        std::lock_guard guard(store.reads.lock);
        if (store.reads.idle.size() >= sqliteIdleReaders)
            return;
        store.reads.idle.push_back(std::move(reader));
    }
}

namespace {

// Resets a reader's statement after its use, whichever way the use ends.
struct StatementReset {
    sqlite3_stmt* st;
    ~StatementReset()
    {
        if (st) {
            sqlite3_reset(st);
            sqlite3_clear_bindings(st);
        }
    }
};

using Binder = std::function<void(sqlite3_stmt*)>;
using RowReader = std::function<void(sqlite3_stmt*)>;

// Runs one query on a pooled reader: `bind` sets its parameters, `row` takes each row.
StoreResult readQuery(SqliteStore& store, const std::string& sql, const Binder& bind, const RowReader& row,
                      std::string& error)
{
    // A file removed or replaced under the service is unavailable (503), as for uploads;
    // so is one that cannot be opened or read now.
    if (std::string problem = sqliteFileProblem(store); !problem.empty()) {
        error = std::move(problem);
        return StoreResult::unavailable;
    }
    Reader reader{store, {}, false};
    if (!borrow(reader, error))
        return StoreResult::unavailable;
    sqlite3* db = reader.connection.db.get();
    const StatementReset st{readerStatement(reader.connection, sql, error)};
    if (!st.st) {
        reader.failed = true;
        return sqliteResultOf(db);
    }
    bind(st.st);
    int rc;
    while ((rc = sqlite3_step(st.st)) == SQLITE_ROW)
        row(st.st);
    if (rc != SQLITE_DONE) {
        error = sqliteLastError(db);
        reader.failed = true;
        return sqliteResultOf(db);
    }
    return StoreResult::ok;
}

void bindName(sqlite3_stmt* st, int index, const std::string& name)
{
    sqlite3_bind_blob(st, index, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
}

}  // namespace

sqlite3_stmt* readerStatement(SqliteReader& reader, const std::string& sql, std::string& error)
{
    if (const auto it = reader.statements.find(sql); it != reader.statements.end())
        return it->second.get();
    if (reader.statements.size() >= maxReaderStatements)
        reader.statements.clear();
    SqliteStatement st;
    if (!preparePersistent(reader.db.get(), sql, st, error))
        return nullptr;
    return reader.statements.emplace(sql, std::move(st)).first->second.get();
}

StoreResult sqliteRead(SqliteStore& store, const std::function<StoreResult(SqliteReader&, std::string&)>& work,
                       std::string& error)
{
    // As readQuery: pooled readers would go on reading a removed or replaced file.
    if (std::string problem = sqliteFileProblem(store); !problem.empty()) {
        error = std::move(problem);
        return StoreResult::unavailable;
    }
    Reader reader{store, {}, false};
    if (!borrow(reader, error))
        return StoreResult::failed;
    // One snapshot for every statement of the work.
    ReadTransaction snapshot(reader.connection, error);
    if (!snapshot.begun()) {
        reader.failed = true;
        return sqliteResultOf(reader.connection.db.get());
    }
    const StoreResult r = work(reader.connection, error);
    if (!snapshot.commit())
        reader.failed = true;
    if (r != StoreResult::ok)
        reader.failed = true;
    return r;
}

StoreResult sqlitePeriodTop(SqliteStore& store, int mode, std::int64_t sinceMs, int length, std::vector<Entry>& out,
                            std::string& error)
{
    out.clear();
    const std::string sql = std::string("SELECT ") + scoreColumns + " FROM scores WHERE mode = ?1 AND received_ms >= ?2"
                            + notBlocked + " ORDER BY points DESC, time_ms, id LIMIT ?3";
    return readQuery(
        store, sql,
        [&](sqlite3_stmt* st) {
            sqlite3_bind_int(st, 1, mode);
            sqlite3_bind_int64(st, 2, sinceMs);
            sqlite3_bind_int(st, 3, length);
        },
        [&](sqlite3_stmt* st) { out.push_back(readSqliteRow(st)); }, error);
}

StoreResult sqlitePlayerRounds(SqliteStore& store, const std::string& name, int limit, std::vector<Entry>& out,
                               std::string& error)
{
    out.clear();
    const std::string sql = std::string("SELECT ") + scoreColumns + " FROM scores WHERE name = ?1" + notBlocked
                            + " ORDER BY received_ms DESC, id DESC LIMIT ?2";
    return readQuery(
        store, sql,
        [&](sqlite3_stmt* st) {
            bindName(st, 1, name);
            sqlite3_bind_int(st, 2, limit);
        },
        [&](sqlite3_stmt* st) { out.push_back(readSqliteRow(st)); }, error);
}

StoreResult sqliteSearchNames(SqliteStore& store, std::string_view text, int limit, std::vector<std::string>& out,
                              std::string& error)
{
    out.clear();
    const std::string needle(text);
    // lower() folds ASCII letters only; names are compared as bytes otherwise. The kept
    // players (one row per name and mode) hold every stored name.
    const std::string sql = "SELECT name FROM players WHERE instr(lower(CAST(name AS TEXT)), lower(CAST(?1 AS TEXT))) > 0"
                            + std::string(notBlocked)
                            + " GROUP BY name ORDER BY instr(lower(CAST(name AS TEXT)), lower(CAST(?1 AS TEXT))) != 1,"
                              " name LIMIT ?2";
    return readQuery(
        store, sql,
        [&](sqlite3_stmt* st) {
            bindName(st, 1, needle);
            sqlite3_bind_int(st, 2, limit);
        },
        [&](sqlite3_stmt* st) {
            const void* blob = sqlite3_column_blob(st, 0);
            out.emplace_back(static_cast<const char*>(blob ? blob : ""), static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
        },
        error);
}

StoreResult SqliteStore::readSnapshot(const SnapshotWork& work, std::string& error)
{
    return sqliteRead(
        *this,
        [&](SqliteReader& reader, std::string& e) {
            const SqlQuery query = [&reader](const std::string& sql, const std::vector<SqlValue>& params,
                                             std::vector<SqlRow>& rows, std::string& qe) {
                sqlite3_stmt* st = readerStatement(reader, sql, qe);
                if (!st)
                    return StoreResult::failed;
                const StatementReset reset{st};
                return sqliteSnapshotQuery(reader.db.get(), st, params, rows, qe);
            };
            return work(query, e);
        },
        error);
}

}  // namespace server
