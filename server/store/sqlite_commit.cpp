// SPDX-License-Identifier: GPL-3.0-or-later
// The SQLite store's uploads: queued while one of them commits the batch before for all
// (group commit), inserted in one transaction, then ranked.
#include "server/store/sqlite_parts.h"

#include "server/ops/clock.h"

#include <mutex>

namespace server {
namespace {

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
        e = readSqliteRow(q);
    sqlite3_reset(q);
    sqlite3_clear_bindings(q);
    return found;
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
        failBatch(batch, sqliteResultOf(store.db.get()), sqliteLastError(store.db.get()));
        noteFailedWrite(store);
        return;
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
        bool replayed = false;
        if (!insertOrFind(store, batch[i]->entry, replayed)) {
            failBatch(batch, sqliteResultOf(store.db.get()), sqliteLastError(store.db.get()));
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
        failBatch(batch, sqliteResultOf(store.db.get()), sqliteLastError(store.db.get()));
        noteFailedWrite(store);
        return;
    }
    if (std::string problem = sqliteFileProblem(store); !problem.empty()) {
        failBatch(batch, StoreResult::unavailable, problem);
        return;
    }
    // Ranked before the connection is free: whoever holds it sees every committed row ranked.
    std::string error;
    StoreResult failure = StoreResult::failed;
    try {
        if (rankSqliteBatch(store, batch, replay, error))
            return;
        failure = sqliteResultOf(store.db.get());
    } catch (...) {
        error = "out of memory";
    }
    // Stored but not ranked: the rankings are read again from the database and the uploads
    // fail (sent again, they are replays of the stored rows).
    std::string ignored;
    loadSqliteRankings(store, ignored);
    failBatch(batch, failure, "the round was stored but not ranked: " + error);
}

}  // namespace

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

}  // namespace server
