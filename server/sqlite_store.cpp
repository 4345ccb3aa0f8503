#include "server/sqlite_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace server {
namespace {

constexpr const char* schemaSql =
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
    ");";

constexpr const char* rowColumns = "id, mode, name, points, rights, wrongs, time_ms, key, received_ms";

std::string lastError(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

bool exec(sqlite3* db, const char* sql, std::string& error)
{
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        error = message ? message : lastError(db);
        sqlite3_free(message);
        return false;
    }
    return true;
}

Entry readRow(sqlite3_stmt* st)
{
    Entry e;
    e.id = sqlite3_column_int64(st, 0);
    e.mode = sqlite3_column_int(st, 1);
    const void* blob = sqlite3_column_blob(st, 2);
    e.name.assign(static_cast<const char*>(blob ? blob : ""), static_cast<std::size_t>(sqlite3_column_bytes(st, 2)));
    e.points = sqlite3_column_int64(st, 3);
    e.right = sqlite3_column_int64(st, 4);
    e.wrong = sqlite3_column_int64(st, 5);
    e.time = sqlite3_column_int64(st, 6);
    const unsigned char* key = sqlite3_column_text(st, 7);
    e.key = key ? reinterpret_cast<const char*>(key) : "";
    e.receivedMs = sqlite3_column_int64(st, 8);
    return e;
}

std::size_t pointsSlot(std::int64_t points)
{
    return static_cast<std::size_t>(std::clamp<std::int64_t>(points, 1, maxRaisedPoints));
}

void treeAdd(ModeRanking& r, std::size_t slot)
{
    for (std::size_t i = slot; i < r.tree.size(); i += i & (~i + 1))
        ++r.tree[i];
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

bool loadRankings(SqliteStore& store, std::string& error)
{
    for (ModeRanking& r : store.rankings) {
        r.tree.assign(static_cast<std::size_t>(maxRaisedPoints) + 1, 0);
        r.byPoints.assign(static_cast<std::size_t>(maxRaisedPoints) + 1, {});
        r.count = 0;
        r.top = std::make_shared<const std::vector<Entry>>();
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(store.db, "SELECT mode, points, time_ms, id FROM scores", -1, &st, nullptr) != SQLITE_OK) {
        error = lastError(store.db);
        return false;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const int index = modeIndex(sqlite3_column_int(st, 0));
        if (index < 0)
            continue;
        ModeRanking& r = store.rankings[static_cast<std::size_t>(index)];
        const std::size_t slot = pointsSlot(sqlite3_column_int64(st, 1));
        r.byPoints[slot].push_back({sqlite3_column_int64(st, 2), sqlite3_column_int64(st, 3)});
        treeAdd(r, slot);
        ++r.count;
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) {
        error = lastError(store.db);
        return false;
    }
    for (ModeRanking& r : store.rankings)
        for (auto& same : r.byPoints)
            std::sort(same.begin(), same.end());

    // The best entries of each mode, read by id in ranking order.
    const std::string byIdSql = std::string("SELECT ") + rowColumns + " FROM scores WHERE id = ?";
    if (sqlite3_prepare_v2(store.db, byIdSql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        error = lastError(store.db);
        return false;
    }
    for (ModeRanking& r : store.rankings) {
        auto top = std::make_shared<std::vector<Entry>>();
        for (std::size_t slot = r.byPoints.size() - 1; slot > 0 && top->size() < keptTopEntries; --slot) {
            for (const TimeId& t : r.byPoints[slot]) {
                if (top->size() >= static_cast<std::size_t>(keptTopEntries))
                    break;
                sqlite3_bind_int64(st, 1, t.id);
                if (sqlite3_step(st) == SQLITE_ROW)
                    top->push_back(readRow(st));
                sqlite3_reset(st);
            }
        }
        r.top = std::move(top);
    }
    sqlite3_finalize(st);
    return true;
}

bool step(sqlite3_stmt* st)
{
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE;
}

void failBatch(const std::vector<PendingSave*>& batch, const std::string& why)
{
    for (PendingSave* p : batch) {
        p->ok = false;
        *p->error = why;
    }
}

// Inserts the batch in one transaction, then ranks every entry of it.
void commitBatch(SqliteStore& store, const std::vector<PendingSave*>& batch)
{
    std::unique_lock guard(store.dbLock);
    if (!step(store.begin)) {
        failBatch(batch, lastError(store.db));
        return;
    }
    std::vector<bool> replay(batch.size(), false);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        Entry& e = batch[i]->entry;
        sqlite3_stmt* st = store.insert;
        sqlite3_bind_int(st, 1, e.mode);
        sqlite3_bind_blob(st, 2, e.name.data(), static_cast<int>(e.name.size()), SQLITE_STATIC);
        sqlite3_bind_int64(st, 3, e.points);
        sqlite3_bind_int64(st, 4, e.right);
        sqlite3_bind_int64(st, 5, e.wrong);
        sqlite3_bind_int64(st, 6, e.time);
        sqlite3_bind_text(st, 7, e.key.data(), static_cast<int>(e.key.size()), SQLITE_STATIC);
        sqlite3_bind_int64(st, 8, e.receivedMs);
        const bool inserted = step(st);
        sqlite3_clear_bindings(st);
        bool found = inserted;
        if (inserted && sqlite3_changes(store.db) == 0) {
            // A replay: answer with the row stored before.
            replay[i] = true;
            sqlite3_stmt* q = store.byKey;
            sqlite3_bind_text(q, 1, e.key.data(), static_cast<int>(e.key.size()), SQLITE_STATIC);
            found = sqlite3_step(q) == SQLITE_ROW;
            if (found)
                e = readRow(q);
            sqlite3_reset(q);
            sqlite3_clear_bindings(q);
        } else if (inserted) {
            e.id = sqlite3_last_insert_rowid(store.db);
        }
        if (!found) {
            const std::string why = lastError(store.db);
            step(store.rollback);
            failBatch(batch, why);
            return;
        }
    }
    if (!step(store.commit)) {
        const std::string why = lastError(store.db);
        step(store.rollback);
        failBatch(batch, why);
        return;
    }
    guard.unlock();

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
        p.ok = true;
    }
}

int onWalCommit(void* context, sqlite3*, const char*, int pages)
{
    if (pages >= checkpointWalPages) {
        SqliteStore& store = *static_cast<SqliteStore*>(context);
        {
            std::lock_guard guard(store.checkpointLock);
            store.checkpointDue = true;
        }
        store.checkpointWake.notify_one();
    }
    return SQLITE_OK;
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
        int walFrames = 0;
        sqlite3_wal_checkpoint_v2(store.checkpointDb, nullptr, SQLITE_CHECKPOINT_PASSIVE, &walFrames, nullptr);
        if (walFrames >= walResetFrames) {
            // Under a steady stream of commits the log is never wholly copied back, so it
            // would grow without end: hold the writers off once to copy the rest and let the
            // log start over (the file keeps its size; truncating it stalls for much longer).
            std::lock_guard writers(store.dbLock);
            sqlite3_wal_checkpoint_v2(store.checkpointDb, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
        }
        guard.lock();
    }
}

bool startCheckpointer(SqliteStore& store, const std::string& path, std::string& error)
{
    if (sqlite3_open_v2(path.c_str(), &store.checkpointDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr)
        != SQLITE_OK) {
        error = lastError(store.checkpointDb);
        return false;
    }
    sqlite3_busy_timeout(store.checkpointDb, busyTimeoutMs);
    // A first read makes the connection open the write-ahead log.
    if (!exec(store.checkpointDb, "SELECT count(*) FROM sqlite_master", error)
        || !exec(store.db, "PRAGMA wal_autocheckpoint=0", error))
        return false;
    sqlite3_wal_hook(store.db, onWalCommit, &store);
    store.checkpointer = std::thread([&store] { runCheckpoints(store); });
    return true;
}

}  // namespace

bool openSqliteStore(SqliteStore& store, const std::string& path, std::string& error)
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
    if (sqlite3_open_v2(path.c_str(), &store.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        error = lastError(store.db);
        closeSqliteStore(store);
        return false;
    }
    // A second service on the same file would rank from a stale memory copy.
    store.lockFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (store.lockFd < 0 || ::flock(store.lockFd, LOCK_EX | LOCK_NB) != 0) {
        error = "the database is in use by another highscore service";
        closeSqliteStore(store);
        return false;
    }
    sqlite3_busy_timeout(store.db, busyTimeoutMs);
    sqlite3_stmt* st = nullptr;
    std::string journal;
    if (sqlite3_prepare_v2(store.db, "PRAGMA journal_mode=WAL", -1, &st, nullptr) == SQLITE_OK
        && sqlite3_step(st) == SQLITE_ROW)
        journal = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    if (journal != "wal") {
        error = journal.empty() ? lastError(store.db) : "cannot switch to WAL mode (journal mode " + journal + ")";
        closeSqliteStore(store);
        return false;
    }
    if (!exec(store.db, "PRAGMA synchronous=NORMAL", error) || !exec(store.db, schemaSql, error)) {
        closeSqliteStore(store);
        return false;
    }
    const std::string insertSql =
        "INSERT INTO scores (mode, name, points, rights, wrongs, time_ms, key, received_ms)"
        " VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (key) DO NOTHING";
    const std::string byKeySql = std::string("SELECT ") + rowColumns + " FROM scores WHERE key = ?";
    auto prepare = [&](const std::string& sql, sqlite3_stmt** statement) {
        return sqlite3_prepare_v3(store.db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr) == SQLITE_OK;
    };
    if (!prepare(insertSql, &store.insert) || !prepare(byKeySql, &store.byKey) || !prepare("BEGIN IMMEDIATE", &store.begin)
        || !prepare("COMMIT", &store.commit) || !prepare("ROLLBACK", &store.rollback)
        || !loadRankings(store, error) || !startCheckpointer(store, path, error)) {
        if (error.empty())
            error = lastError(store.db);
        closeSqliteStore(store);
        return false;
    }
    return true;
}

void closeSqliteStore(SqliteStore& store)
{
    if (store.checkpointer.joinable()) {
        {
            std::lock_guard guard(store.checkpointLock);
            store.stopping = true;
        }
        store.checkpointWake.notify_one();
        store.checkpointer.join();
    }
    if (store.checkpointDb)
        sqlite3_close(store.checkpointDb);
    store.checkpointDb = nullptr;
    std::lock_guard guard(store.dbLock);
    for (sqlite3_stmt** st : {&store.insert, &store.byKey, &store.begin, &store.commit, &store.rollback}) {
        sqlite3_finalize(*st);
        *st = nullptr;
    }
    if (store.db)
        sqlite3_close(store.db);
    store.db = nullptr;
    if (store.lockFd >= 0)
        ::close(store.lockFd);  // after the database: closing a descriptor drops the process's file locks
    store.lockFd = -1;
}

bool saveSqliteRound(SqliteStore& store, Entry entry, Saved& out, std::string& error)
{
    if (modeIndex(entry.mode) < 0) {
        error = "bad mode";
        return false;
    }
    entry.receivedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    PendingSave me{std::move(entry), &out, &error};
    std::unique_lock queued(store.queueLock);
    store.queue.push_back(&me);
    while (!me.done) {
        if (store.committing) {
            store.batchDone.wait(queued);
            continue;
        }
        store.committing = true;
        std::vector<PendingSave*> batch;
        batch.swap(store.queue);
        queued.unlock();
        commitBatch(store, batch);
        queued.lock();
        store.committing = false;
        for (PendingSave* p : batch)
            p->done = true;
        store.batchDone.notify_all();
    }
    return me.ok;
}

TopEntries sqliteTopEntries(SqliteStore& store, int mode)
{
    const int index = modeIndex(mode);
    std::shared_lock guard(store.rankLock);
    return index < 0 ? std::make_shared<const std::vector<Entry>>() : store.rankings[static_cast<std::size_t>(index)].top;
}

}  // namespace server
