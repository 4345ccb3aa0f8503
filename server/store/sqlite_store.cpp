// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/store/sqlite_store.h"

#include "server/ops/clock.h"
#include "server/store/board_schema.h"
#include "server/store/boards.h"
#include "server/store/migrations.h"
#include "server/store/sql_rows.h"
#include "server/store/transaction.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace server {
namespace {

constexpr const char* rowColumns = scoreColumns;

std::string lastError(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

bool exec(sqlite3* db, const char* sql, std::string& error) { return sqliteExec(db, sql, error); }

Entry readRow(sqlite3_stmt* st) { return scoreRowAt(SqliteColumns{st}); }

std::size_t pointsSlot(std::int64_t points)
{
    return static_cast<std::size_t>(std::clamp<std::int64_t>(points, 1, maxRaisedPoints));
}

void treeAdd(ModeRanking& r, std::size_t slot, std::int64_t delta = 1)
{
    for (std::size_t i = slot; i < r.tree.size(); i += i & (~i + 1))
        r.tree[i] += delta;
}

// Entries with at most `slot` points.
std::int64_t treeSum(const ModeRanking& r, std::size_t slot)
{
    std::int64_t sum = 0;
    for (std::size_t i = slot; i > 0; i -= i & (~i + 1))
        sum += r.tree[i];
    return sum;
}

std::int64_t rankOf(const ModeRanking& r, const Entry& e)
{
    const std::size_t slot = pointsSlot(e.points);
    const auto& same = r.byPoints[slot];
    const auto before = std::lower_bound(same.begin(), same.end(), TimeId{e.time, e.id}) - same.begin();
    return 1 + (r.count - treeSum(r, slot)) + before;
}

void addToRanking(ModeRanking& r, const Entry& e)
{
    const std::size_t slot = pointsSlot(e.points);
    auto& same = r.byPoints[slot];
    const TimeId t{e.time, e.id};
    same.insert(std::upper_bound(same.begin(), same.end(), t), t);
    treeAdd(r, slot);
    ++r.count;
}

// A statement compiled for one use, null (with `error`) when the SQL is refused.
SqliteStatement oneShotStatement(sqlite3* db, const std::string& sql, std::string& error)
{
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK)
        error = lastError(db);
    return SqliteStatement(raw);
}

// The rankings of every stored row, read from `db`.
bool readRankings(sqlite3* db, std::array<ModeRanking, modeCount>& rankings, std::string& error)
{
    for (ModeRanking& r : rankings) {
        r.tree.assign(static_cast<std::size_t>(maxRaisedPoints) + 1, 0);
        r.byPoints.assign(static_cast<std::size_t>(maxRaisedPoints) + 1, {});
        r.count = 0;
        r.top = std::make_shared<const std::vector<Entry>>();
    }
    const SqliteStatement all = oneShotStatement(db, "SELECT mode, points, time_ms, id FROM scores", error);
    if (!all)
        return false;
    int rc;
    while ((rc = sqlite3_step(all.get())) == SQLITE_ROW) {
        const int index = modeIndex(sqlite3_column_int(all.get(), 0));
        if (index < 0)
            continue;
        ModeRanking& r = rankings[static_cast<std::size_t>(index)];
        const std::size_t slot = pointsSlot(sqlite3_column_int64(all.get(), 1));
        r.byPoints[slot].push_back({sqlite3_column_int64(all.get(), 2), sqlite3_column_int64(all.get(), 3)});
        treeAdd(r, slot);
        ++r.count;
    }
    if (rc != SQLITE_DONE) {
        error = lastError(db);
        return false;
    }
    for (ModeRanking& r : rankings)
        for (auto& same : r.byPoints)
            std::sort(same.begin(), same.end());

    // The best entries of each mode, read by id in ranking order.
    const SqliteStatement byId =
        oneShotStatement(db, std::string("SELECT ") + rowColumns + " FROM scores WHERE id = ?", error);
    if (!byId)
        return false;
    for (ModeRanking& r : rankings) {
        auto top = std::make_shared<std::vector<Entry>>();
        for (std::size_t slot = r.byPoints.size() - 1; slot > 0 && top->size() < keptTopEntries; --slot) {
            for (const TimeId& t : r.byPoints[slot]) {
                if (top->size() >= static_cast<std::size_t>(keptTopEntries))
                    break;
                sqlite3_bind_int64(byId.get(), 1, t.id);
                if (sqlite3_step(byId.get()) == SQLITE_ROW)
                    top->push_back(readRow(byId.get()));
                sqlite3_reset(byId.get());
            }
        }
        r.top = std::move(top);
    }
    return true;
}

bool loadRankings(SqliteStore& store, std::string& error)
{
    return readRankings(store.db.get(), store.rankings, error);
}

bool runToCompletion(sqlite3_stmt* st)
{
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE;
}

// Errors of the disk or of a lock held too long are worth trying again; others are not.
StoreResult resultOf(sqlite3* db)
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

// Never throws: it runs where a throw is being handled.
void failBatch(const std::vector<PendingSave*>& batch, StoreResult result, const std::string& why) noexcept
{
    for (PendingSave* p : batch) {
        p->result = result;
        try {
            *p->error = why;
        } catch (...) {
            p->error->clear();
        }
    }
}

// The write transaction: begun by the constructor, rolled back by the destructor unless
// committed (also after a commit that failed, which may leave it open).
class WriteTransaction {
public:
    explicit WriteTransaction(SqliteStore& store)
        : store_(store), begun_(runToCompletion(store.beginStatement.get()))
    {
    }
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;
    ~WriteTransaction()
    {
        if (begun_ && !committed_)
            runToCompletion(store_.rollbackStatement.get());
    }
    bool begun() const { return begun_; }
    bool commit()
    {
        committed_ = runToCompletion(store_.commitStatement.get());
        return committed_;
    }

private:
    SqliteStore& store_;
    bool begun_;
    bool committed_ = false;
};

// Inserts the row unless its key is known; a replay gets the row stored before.
bool insertOrFind(SqliteStore& store, Entry& e, bool& replay)
{
    sqlite3_stmt* st = store.insert.get();
    sqlite3_bind_int(st, 1, e.mode);
    sqlite3_bind_blob(st, 2, e.name.data(), static_cast<int>(e.name.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st, 3, e.points);
    sqlite3_bind_int64(st, 4, e.right);
    sqlite3_bind_int64(st, 5, e.wrong);
    sqlite3_bind_int64(st, 6, e.time);
    sqlite3_bind_text(st, 7, e.key.data(), static_cast<int>(e.key.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st, 8, e.receivedMs);
    const bool inserted = runToCompletion(st);
    sqlite3_clear_bindings(st);
    if (!inserted)
        return false;
    replay = sqlite3_changes(store.db.get()) == 0;
    if (!replay) {
        e.id = sqlite3_last_insert_rowid(store.db.get());
        return true;
    }
    sqlite3_stmt* q = store.byKey.get();
    sqlite3_bind_text(q, 1, e.key.data(), static_cast<int>(e.key.size()), SQLITE_STATIC);
    const bool found = sqlite3_step(q) == SQLITE_ROW;
    if (found)
        e = readRow(q);
    sqlite3_reset(q);
    sqlite3_clear_bindings(q);
    return found;
}

// Adds the committed entries of a batch to the rankings and answers every upload of it.
void rankBatch(SqliteStore& store, const std::vector<PendingSave*>& batch, const std::vector<bool>& replay)
{
    std::unique_lock ranking(store.rankLock);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (replay[i])
            continue;
        const Entry& e = batch[i]->entry;
        ModeRanking& r = store.rankings[static_cast<std::size_t>(modeIndex(e.mode))];
        addToRanking(r, e);
        const std::int64_t rank = rankOf(r, e);
        if (rank <= keptTopEntries) {
            auto top = std::make_shared<std::vector<Entry>>(*r.top);
            top->insert(top->begin() + (rank - 1), e);
            if (top->size() > static_cast<std::size_t>(keptTopEntries))
                top->pop_back();
            r.top = std::move(top);
        }
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
        PendingSave& p = *batch[i];
        const ModeRanking& r = store.rankings[static_cast<std::size_t>(modeIndex(p.entry.mode))];
        p.out->rank = rankOf(r, p.entry);
        p.out->entriesInMode = r.count;
        p.out->top = r.top;
        p.out->replay = replay[i];
        p.out->entry = p.entry;
        p.result = StoreResult::ok;
    }
}

// A write that failed for want of space: from now on the log is kept short, and the
// checkpointer truncates it at once, so that room freed on the disk serves the uploads.
void noteFailedWrite(SqliteStore& store)
{
    if ((sqlite3_errcode(store.db.get()) & 0xff) != SQLITE_FULL)
        return;
    store.spaceLow = true;
    {
        std::lock_guard guard(store.checkpointLock);
        store.checkpointDue = true;
    }
    store.checkpointWake.notify_one();
}

// Inserts the batch in one transaction, then ranks every entry of it. The file is checked
// before and after the commit, so that no upload is answered as stored in a file that is
// no longer the database at its path.
void commitBatch(SqliteStore& store, const std::vector<PendingSave*>& batch)
{
    std::vector<bool> replay(batch.size(), false);
    std::unique_lock guard(store.dbLock);
    if (std::string problem = sqliteFileProblem(store); !problem.empty()) {
        failBatch(batch, StoreResult::unavailable, problem);
        return;
    }
    WriteTransaction transaction(store);
    if (!transaction.begun()) {
        failBatch(batch, resultOf(store.db.get()), lastError(store.db.get()));
        noteFailedWrite(store);
        return;
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
        bool replayed = false;
        if (!insertOrFind(store, batch[i]->entry, replayed)) {
            failBatch(batch, resultOf(store.db.get()), lastError(store.db.get()));
            noteFailedWrite(store);
            return;
        }
        replay[i] = replayed;
    }
    if (std::string problem = sqliteFileProblem(store); !problem.empty()) {
        failBatch(batch, StoreResult::unavailable, problem);
        return;
    }
    if (!transaction.commit()) {
        failBatch(batch, resultOf(store.db.get()), lastError(store.db.get()));
        noteFailedWrite(store);
        return;
    }
    if (std::string problem = sqliteFileProblem(store); !problem.empty()) {
        failBatch(batch, StoreResult::unavailable, problem);
        return;
    }
    // Ranked before the connection is free: whoever holds it sees every committed row ranked.
    try {
        rankBatch(store, batch, replay);
    } catch (...) {
        // Stored but not ranked (out of memory): rank every row again from the database.
        std::array<ModeRanking, modeCount> fresh;
        std::string ignored;
        if (readRankings(store.db.get(), fresh, ignored)) {
            std::unique_lock ranking(store.rankLock);
            store.rankings.swap(fresh);
        }
        throw;
    }
}

int onWalCommit(void* context, sqlite3*, const char*, int pages)
{
    SqliteStore& store = *static_cast<SqliteStore*>(context);
    if (pages >= (store.spaceLow ? lowSpaceWalPages : checkpointWalPages)) {
        {
            std::lock_guard guard(store.checkpointLock);
            store.checkpointDue = true;
        }
        store.checkpointWake.notify_one();
    }
    return SQLITE_OK;
}

// The bytes free to us on the disk holding `path` (0 when that cannot be told).
std::uint64_t freeBytesBeside(const std::string& path)
{
    struct statvfs disk {};
    const std::string folder = std::filesystem::path(path).parent_path().string();
    if (::statvfs(folder.empty() ? "." : folder.c_str(), &disk) != 0)
        return 0;
    return static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
}

void runCheckpoints(SqliteStore& store)
{
    std::unique_lock guard(store.checkpointLock);
    for (;;) {
        store.checkpointWake.wait(guard, [&] { return store.checkpointDue || store.stopping; });
        if (store.stopping)
            return;
        store.checkpointDue = false;
        guard.unlock();
        if (store.spaceLow) {
            // Short of space: copy the log back and cut it to nothing with the writers held
            // off, so that its pages are free for the next commits.
            {
                std::lock_guard writers(store.dbLock);
                sqlite3_wal_checkpoint_v2(store.checkpointDb.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
            }
            if (freeBytesBeside(store.path) >= roomAgainBytes)
                store.spaceLow = false;
            guard.lock();
            continue;
        }
        int walFrames = 0;
        sqlite3_wal_checkpoint_v2(store.checkpointDb.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &walFrames, nullptr);
        if (walFrames >= walResetFrames) {
            // Under a steady stream of commits the log is never wholly copied back, so it
            // would grow without end: hold the writers off once to copy the rest and let the
            // log start over (the file keeps its size; truncating it stalls for much longer).
            std::lock_guard writers(store.dbLock);
            sqlite3_wal_checkpoint_v2(store.checkpointDb.get(), nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
        }
        guard.lock();
    }
}

// SQLite counts every allocation under one process-wide mutex unless told not to: with
// many readers at once that mutex, not the queries, took most of the CPU. Set before the
// library's first use; later (the library already started) it is left as it is.
void configureSqliteOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

bool openConnection(const std::string& path, int flags, SqliteDb& db, std::string& error)
{
    configureSqliteOnce();
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    db.reset(raw);  // closed with its owner even when the open failed
    if (rc != SQLITE_OK) {
        error = lastError(raw);
        return false;
    }
    sqlite3_busy_timeout(raw, busyTimeoutMs);
    return true;
}

bool startCheckpointer(SqliteStore& store, std::string& error)
{
    if (!openConnection(store.path, SQLITE_OPEN_READWRITE, store.checkpointDb, error))
        return false;
    // A first read makes the connection open the write-ahead log.
    if (!exec(store.checkpointDb.get(), "SELECT count(*) FROM sqlite_master", error)
        || !exec(store.db.get(), "PRAGMA wal_autocheckpoint=0", error))
        return false;
    sqlite3_wal_hook(store.db.get(), onWalCommit, &store);
    store.checkpointer = std::thread([&store] { runCheckpoints(store); });
    return true;
}

// A statement kept for the connection's life, run many times.
bool preparePersistent(sqlite3* db, const std::string& sql, SqliteStatement& statement, std::string& error)
{
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    statement.reset(raw);
    if (rc != SQLITE_OK) {
        error = lastError(db);
        return false;
    }
    return true;
}

bool useWalWithFullSync(sqlite3* db, std::string& error)
{
    sqlite3_stmt* raw = nullptr;
    std::string journal;
    sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &raw, nullptr);
    const SqliteStatement st(raw);
    if (st && sqlite3_step(st.get()) == SQLITE_ROW)
        journal = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
    if (journal != "wal") {
        error = journal.empty() ? lastError(db) : "cannot switch to WAL mode (journal mode " + journal + ")";
        return false;
    }
    // Every commit synced: an answered upload survives a power loss.
    return exec(db, "PRAGMA synchronous=FULL", error);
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
    if (!openConnection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, store.db, error))
        return false;
    // A second service on the same file would rank from a stale memory copy.
    store.lockFd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (store.lockFd.fd < 0 || ::flock(store.lockFd.fd, LOCK_EX | LOCK_NB) != 0) {
        error = "the database is in use by another highscore service";
        return false;
    }
    if (!useWalWithFullSync(store.db.get(), error) || !migrateSqlite(store.db.get(), error))
        return false;
    const std::string insertSql =
        "INSERT INTO scores (mode, name, points, rights, wrongs, time_ms, key, received_ms)"
        " VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (key) DO NOTHING";
    const std::string byKeySql = std::string("SELECT ") + rowColumns + " FROM scores WHERE key = ?";
    sqlite3* db = store.db.get();
    if (!preparePersistent(db, insertSql, store.insert, error) || !preparePersistent(db, byKeySql, store.byKey, error)
        || !preparePersistent(db, "BEGIN IMMEDIATE", store.beginStatement, error)
        || !preparePersistent(db, "COMMIT", store.commitStatement, error)
        || !preparePersistent(db, "ROLLBACK", store.rollbackStatement, error))
        return false;
    // The audit position first: an action after it is applied to the rankings once more
    // (harmless), none is missed.
    if (!openConnection(path, SQLITE_OPEN_READONLY, store.watchDb, error)
        || !preparePersistent(store.watchDb.get(), "SELECT id, action, rows FROM audit WHERE id > ? ORDER BY id",
                              store.auditSince, error)
        || !preparePersistent(store.watchDb.get(), std::string("SELECT ") + rowColumns + " FROM scores WHERE id = ?",
                              store.rowById, error))
        return false;
    std::vector<AuditRecord> seen;
    if (!sqliteAuditSince(store, 0, seen, error))
        return false;
    store.auditAtLoad = seen.empty() ? 0 : seen.back().id;
    return loadRankings(store, error) && startCheckpointer(store, error);
}

}  // namespace

void SqliteCloser::operator()(sqlite3* db) const { sqlite3_close(db); }
void StatementFinalizer::operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }

void UniqueFd::reset(int f)
{
    if (fd >= 0)
        ::close(fd);
    fd = f;
}

SqliteStore::~SqliteStore() { closeSqliteStore(*this); }

void joinGroupCommit(GroupCommit& group, PendingSave& me, const CommitBatch& commit)
{
    std::unique_lock queued(group.lock);
    group.queue.push_back(&me);
    while (!me.done) {
        if (group.committing) {
            group.batchDone.wait(queued);
            continue;
        }
        group.committing = true;
        std::vector<PendingSave*> batch;
        batch.swap(group.queue);
        queued.unlock();
        try {
            commit(batch);
        } catch (const std::exception& e) {
            failBatch(batch, StoreResult::failed, std::string("the commit failed: ") + e.what());
        } catch (...) {
            failBatch(batch, StoreResult::failed, "the commit failed");
        }
        queued.lock();
        group.committing = false;
        for (PendingSave* p : batch)
            p->done = true;
        group.batchDone.notify_all();
    }
}

bool openSqliteStore(SqliteStore& store, const std::string& path, std::string& error)
{
    if (openSqliteStoreInner(store, path, error))
        return true;
    if (error.empty())
        error = lastError(store.db.get());
    closeSqliteStore(store);
    return false;
}

void closeSqliteStore(SqliteStore& store)
{
    stopWaitingThread(store.checkpointer, store.checkpointLock, store.stopping, store.checkpointWake);
    store.checkpointDb.reset();
    store.auditSince.reset();
    store.rowById.reset();
    store.watchDb.reset();
    {
        std::lock_guard readers(store.reads.lock);
        store.reads.idle.clear();
    }
    std::lock_guard guard(store.dbLock);
    for (SqliteStatement* st :
         {&store.insert, &store.byKey, &store.beginStatement, &store.commitStatement, &store.rollbackStatement})
        st->reset();
    store.db.reset();
    store.lockFd.reset();  // after the database: closing a descriptor drops the process's file locks
}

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

StoreResult saveSqliteRound(SqliteStore& store, Entry entry, Saved& out, std::string& error)
{
    if (modeIndex(entry.mode) < 0) {
        error = "bad mode";
        return StoreResult::failed;
    }
    entry.receivedMs = unixNowMs();
    return saveSqliteRoundAt(store, std::move(entry), out, error);
}

StoreResult saveSqliteRoundAt(SqliteStore& store, Entry entry, Saved& out, std::string& error)
{
    if (modeIndex(entry.mode) < 0) {
        error = "bad mode";
        return StoreResult::failed;
    }
    PendingSave me{std::move(entry), &out, &error};
    joinGroupCommit(store.group, me, [&store](const std::vector<PendingSave*>& batch) { commitBatch(store, batch); });
    return me.result;
}

TopEntries sqliteTopEntries(SqliteStore& store, int mode)
{
    const int index = modeIndex(mode);
    std::shared_lock guard(store.rankLock);
    return index < 0 ? std::make_shared<const std::vector<Entry>>() : store.rankings[static_cast<std::size_t>(index)].top;
}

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
        error = lastError(store.watchDb.get());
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
        error = lastError(db);
        return false;
    }
    return true;
}

bool sqliteUnrank(SqliteStore& store, const std::vector<Entry>& removed, std::string& error)
{
    // With the writer held, every committed row is ranked: none is ranked after its removal.
    std::lock_guard writer(store.dbLock);
    std::unique_lock ranking(store.rankLock);
    std::array<bool, modeCount> topChanged{};
    for (const Entry& e : removed) {
        const int index = modeIndex(e.mode);
        if (index < 0)
            continue;
        ModeRanking& r = store.rankings[static_cast<std::size_t>(index)];
        const std::size_t slot = pointsSlot(e.points);
        auto& same = r.byPoints[slot];
        const TimeId t{e.time, e.id};
        const auto at = std::lower_bound(same.begin(), same.end(), t);
        if (at == same.end() || *at != t)
            continue;
        same.erase(at);
        treeAdd(r, slot, -1);
        --r.count;
        for (const Entry& shown : *r.top)
            topChanged[static_cast<std::size_t>(index)] = topChanged[static_cast<std::size_t>(index)] || shown.id == e.id;
    }
    sqlite3_stmt* byId = store.rowById.get();
    for (std::size_t index = 0; index < modeCount; ++index) {
        if (!topChanged[index])
            continue;
        ModeRanking& r = store.rankings[index];
        auto top = std::make_shared<std::vector<Entry>>();
        for (std::size_t slot = r.byPoints.size() - 1; slot > 0 && top->size() < keptTopEntries; --slot) {
            for (const TimeId& t : r.byPoints[slot]) {
                if (top->size() >= static_cast<std::size_t>(keptTopEntries))
                    break;
                const auto known = std::find_if(r.top->begin(), r.top->end(), [&](const Entry& e) { return e.id == t.id; });
                if (known != r.top->end()) {
                    top->push_back(*known);
                    continue;
                }
                sqlite3_bind_int64(byId, 1, t.id);
                const int rc = sqlite3_step(byId);
                if (rc == SQLITE_ROW)
                    top->push_back(readRow(byId));
                sqlite3_reset(byId);
                if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
                    error = lastError(store.watchDb.get());
                    return false;
                }
            }
        }
        r.top = std::move(top);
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
        error = lastError(reader.db.get());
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
    return openConnection(reader.store.path, SQLITE_OPEN_READONLY, reader.connection.db, error);
}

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
        return resultOf(db);
    }
    bind(st.st);
    int rc;
    while ((rc = sqlite3_step(st.st)) == SQLITE_ROW)
        row(st.st);
    if (rc != SQLITE_DONE) {
        error = lastError(db);
        reader.failed = true;
        return resultOf(db);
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
    Reader reader{store, {}, false};
    if (!borrow(reader, error))
        return StoreResult::failed;
    // One snapshot for every statement of the work.
    ReadTransaction snapshot(reader.connection, error);
    if (!snapshot.begun()) {
        reader.failed = true;
        return resultOf(reader.connection.db.get());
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
    const std::string sql = std::string("SELECT ") + rowColumns + " FROM scores WHERE mode = ?1 AND received_ms >= ?2"
                            + notBlocked + " ORDER BY points DESC, time_ms, id LIMIT ?3";
    return readQuery(
        store, sql,
        [&](sqlite3_stmt* st) {
            sqlite3_bind_int(st, 1, mode);
            sqlite3_bind_int64(st, 2, sinceMs);
            sqlite3_bind_int(st, 3, length);
        },
        [&](sqlite3_stmt* st) { out.push_back(readRow(st)); }, error);
}

StoreResult sqlitePlayerSummary(SqliteStore& store, const std::string& name, std::array<PlayerMode, modeCount>& out,
                                std::string& error)
{
    const auto& modes = highscore::gameModes;
    for (int i = 0; i < modeCount; ++i)
        out[static_cast<std::size_t>(i)] = PlayerMode{modes[i], 0, {}, 0, 0};
    // The best round of each mode and the mode's round count, in one pass over the name's rows.
    const std::string sql = std::string("SELECT ") + rowColumns
                            + ", count(*) OVER (PARTITION BY mode) AS n,"
                              " row_number() OVER (PARTITION BY mode ORDER BY points DESC, time_ms, id) AS k"
                              " FROM scores WHERE name = ?1"
                            + notBlocked;
    const std::string outer = "SELECT * FROM (" + sql + ") WHERE k = 1";
    const StoreResult r = readQuery(
        store, outer, [&](sqlite3_stmt* st) { bindName(st, 1, name); },
        [&](sqlite3_stmt* st) {
            const Entry e = readRow(st);
            const int index = modeIndex(e.mode);
            if (index < 0)
                return;
            PlayerMode& m = out[static_cast<std::size_t>(index)];
            m.best = e;
            m.rounds = sqlite3_column_int64(st, 9);
        },
        error);
    if (r != StoreResult::ok)
        return r;
    std::shared_lock guard(store.rankLock);
    for (PlayerMode& m : out) {
        const ModeRanking& ranking = store.rankings[static_cast<std::size_t>(modeIndex(m.mode))];
        m.entriesInMode = ranking.count;
        if (m.rounds > 0)
            m.rank = rankOf(ranking, m.best);
    }
    return StoreResult::ok;
}

StoreResult sqlitePlayerRounds(SqliteStore& store, const std::string& name, int limit, std::vector<Entry>& out,
                               std::string& error)
{
    out.clear();
    const std::string sql = std::string("SELECT ") + rowColumns + " FROM scores WHERE name = ?1" + notBlocked
                            + " ORDER BY received_ms DESC, id DESC LIMIT ?2";
    return readQuery(
        store, sql,
        [&](sqlite3_stmt* st) {
            bindName(st, 1, name);
            sqlite3_bind_int(st, 2, limit);
        },
        [&](sqlite3_stmt* st) { out.push_back(readRow(st)); }, error);
}

StoreResult sqlitePointsHistogram(SqliteStore& store, int mode, std::vector<HistogramBar>& out, std::string& error)
{
    out.clear();
    // The rounds of blocked names, from the name index, taken off the counts of the ranking in memory.
    std::map<std::int64_t, std::int64_t> blocked;
    const std::string sql = "SELECT (points - 1) / ?2 AS b, count(*) FROM scores WHERE mode = ?1"
                            " AND name IN (SELECT name FROM " SUMSPRINT_BLOCKED_FORMS ") GROUP BY b";
    const StoreResult r = readQuery(
        store, sql,
        [&](sqlite3_stmt* st) {
            sqlite3_bind_int(st, 1, mode);
            sqlite3_bind_int64(st, 2, histogramBucketPoints);
        },
        [&](sqlite3_stmt* st) { blocked[sqlite3_column_int64(st, 0)] += sqlite3_column_int64(st, 1); }, error);
    if (r != StoreResult::ok)
        return r;
    std::shared_lock guard(store.rankLock);
    const ModeRanking& ranking = store.rankings[static_cast<std::size_t>(modeIndex(mode))];
    for (std::size_t slot = 1; slot < ranking.byPoints.size(); ++slot) {
        const auto n = static_cast<std::int64_t>(ranking.byPoints[slot].size());
        if (n == 0)
            continue;
        const std::int64_t bucket = static_cast<std::int64_t>(slot - 1) / histogramBucketPoints;
        if (out.empty() || out.back().fromPoints != bucket * histogramBucketPoints)
            out.push_back({bucket * histogramBucketPoints, 0});
        out.back().rounds += n;
    }
    for (HistogramBar& bar : out)
        if (const auto it = blocked.find(bar.fromPoints / histogramBucketPoints); it != blocked.end())
            bar.rounds -= it->second;
    std::erase_if(out, [](const HistogramBar& bar) { return bar.rounds <= 0; });
    return StoreResult::ok;
}

StoreResult sqliteSearchNames(SqliteStore& store, std::string_view text, int limit, std::vector<std::string>& out,
                              std::string& error)
{
    out.clear();
    const std::string needle(text);
    // lower() folds ASCII letters only; names are compared as bytes otherwise.
    const std::string sql = "SELECT name FROM scores WHERE instr(lower(CAST(name AS TEXT)), lower(CAST(?1 AS TEXT))) > 0"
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

namespace {

// The ranking position of the entry at `rank` (1 = best), for 1 <= rank <= r.count: a
// descent of the tree to the largest points value whose entries, with all worse ones, still
// rank below `rank`; the entry has the next points value.
TimeId entryAtRank(const ModeRanking& r, std::int64_t rank)
{
    std::int64_t below = r.count - rank;
    std::size_t slot = 0;
    std::size_t step = 1;
    while (step * 2 < r.tree.size())
        step *= 2;
    for (; step > 0; step /= 2) {
        const std::size_t next = slot + step;
        if (next < r.tree.size() && r.tree[next] <= below) {
            slot = next;
            below -= r.tree[next];
        }
    }
    const auto& same = r.byPoints[slot + 1];
    return same[same.size() - 1 - static_cast<std::size_t>(below)];
}

}  // namespace

StoreResult sqliteRoundsAround(SqliteStore& store, const Entry& round, int reach, Neighbours& out, std::string& error)
{
    out = {};
    const int index = modeIndex(round.mode);
    if (index < 0 || reach < 0) {
        error = "bad mode or reach";
        return StoreResult::failed;
    }
    // With the writer held, the rows and the rankings agree.
    std::lock_guard writer(store.dbLock);
    std::vector<std::int64_t> ids;
    std::int64_t firstRank = 0;
    {
        std::shared_lock ranking(store.rankLock);
        const ModeRanking& r = store.rankings[static_cast<std::size_t>(index)];
        const auto& same = r.byPoints[pointsSlot(round.points)];
        if (!std::binary_search(same.begin(), same.end(), TimeId{round.time, round.id}))
            return StoreResult::ok;  // removed meanwhile
        const std::int64_t rank = rankOf(r, round);
        firstRank = std::max<std::int64_t>(1, rank - reach);
        const std::int64_t lastRank = std::min(r.count, rank + reach);
        for (std::int64_t k = firstRank; k <= lastRank; ++k)
            ids.push_back(entryAtRank(r, k).id);
    }
    const SqliteStatement byId =
        oneShotStatement(store.db.get(), std::string("SELECT ") + rowColumns + " FROM scores WHERE id = ?", error);
    if (!byId)
        return resultOf(store.db.get());
    std::vector<Entry> rows;
    for (const std::int64_t id : ids) {
        sqlite3_bind_int64(byId.get(), 1, id);
        const int rc = sqlite3_step(byId.get());
        if (rc == SQLITE_ROW)
            rows.push_back(readRow(byId.get()));  // a row deleted beside the service is skipped
        sqlite3_reset(byId.get());
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            error = lastError(store.db.get());
            return resultOf(store.db.get());
        }
    }
    out.firstRank = firstRank;
    out.entries = std::move(rows);
    return StoreResult::ok;
}


bool SqliteStore::readsWait() const { return false; }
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
StoreResult SqliteStore::playerSummary(const std::string& name, std::array<PlayerMode, modeCount>& out,
                                       std::string& error)
{
    return sqlitePlayerSummary(*this, name, out, error);
}
StoreResult SqliteStore::playerRounds(const std::string& name, int limit, std::vector<Entry>& out, std::string& error)
{
    return sqlitePlayerRounds(*this, name, limit, out, error);
}
StoreResult SqliteStore::pointsHistogram(int mode, std::vector<HistogramBar>& out, std::string& error)
{
    return sqlitePointsHistogram(*this, mode, out, error);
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

namespace server {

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
