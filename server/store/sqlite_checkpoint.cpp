// SPDX-License-Identifier: GPL-3.0-or-later
// The SQLite store's checkpoints: on a connection and thread of their own, so that their
// disk syncs never hold up a commit; woken by the writer's commits as the log grows.
#include "server/store/sqlite_parts.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <sys/statvfs.h>

namespace server {
namespace {

int onWalCommit(void* context, sqlite3*, const char*, int pages)
{
    SqliteStore& store = *static_cast<SqliteStore*>(context);
    if (pages >= (store.spaceLow ? lowSpaceWalPages : std::min(checkpointWalPages, store.walLimitPages))) {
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
        if (walFrames >= store.walLimitPages) {
            // Under a steady stream of commits the log is never wholly copied back, so it
            // would grow without end: hold the writers off once to copy the rest and let the
            // log start over; the next commit cuts its file back to the limit (truncating it
            // to nothing stalls for much longer).
            std::lock_guard writers(store.dbLock);
            sqlite3_wal_checkpoint_v2(store.checkpointDb.get(), nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
        }
        guard.lock();
    }
}

}  // namespace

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

std::int64_t sqliteWalBytes(const SqliteStore& store)
{
    std::error_code ec;
    const std::uintmax_t bytes = std::filesystem::file_size(store.path + "-wal", ec);
    return ec ? 0 : static_cast<std::int64_t>(bytes);
}

bool startCheckpointer(SqliteStore& store, std::string& error)
{
    if (!openSqliteConnection(store.path, SQLITE_OPEN_READWRITE, store.checkpointDb, error))
        return false;
    // A restart that waits longer for readers holds the uploads up: it is tried again later.
    sqlite3_busy_timeout(store.checkpointDb.get(), walRestartWaitMs);
    // A first read makes the connection open the write-ahead log.
    if (!sqliteExec(store.checkpointDb.get(), "SELECT count(*) FROM sqlite_master", error)
        || !sqliteExec(store.db.get(), "PRAGMA wal_autocheckpoint=0", error))
        return false;
    sqlite3_wal_hook(store.db.get(), onWalCommit, &store);
    store.checkpointer = std::thread([&store] { runCheckpoints(store); });
    return true;
}

}  // namespace server
