#pragma once
// The SQLite store: one database in WAL mode (the durable record) and, in memory, the
// per-mode ranking and the best entries of each mode (rebuilt from the database at
// start). One service process owns a database file; writes are serialised by one lock.
#include "server/store.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

struct sqlite3;
struct sqlite3_stmt;

namespace server {

inline constexpr std::int64_t maxRaisedPoints = 20001;  // 1000 * 20 + 1
inline constexpr int busyTimeoutMs = 5000;
inline constexpr int checkpointWalPages = 1000;  // WAL size in pages that wakes the checkpointer
inline constexpr int walResetFrames = 100000;    // WAL size in pages (about 400 MB) restarted with writers held off

struct TimeId {
    std::int64_t time = 0;
    std::int64_t id = 0;
    auto operator<=>(const TimeId&) const = default;
};

// Order statistics of one mode: counts per points value in a Fenwick tree, and per points
// value the (time, id) pairs in ranking order.
struct ModeRanking {
    std::vector<std::int64_t> tree;
    std::vector<std::vector<TimeId>> byPoints;
    std::int64_t count = 0;
    TopEntries top;  // best keptTopEntries entries, best first
};

// An upload waiting for the next group commit.
struct PendingSave {
    Entry entry;
    Saved* out = nullptr;
    std::string* error = nullptr;
    bool ok = false;
    bool done = false;
};

struct SqliteStore {
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* byKey = nullptr;
    sqlite3_stmt* begin = nullptr;
    sqlite3_stmt* commit = nullptr;
    sqlite3_stmt* rollback = nullptr;
    // Group commit: uploads queue up while one thread commits the previous batch.
    std::mutex queueLock;
    std::condition_variable batchDone;
    std::vector<PendingSave*> queue;
    bool committing = false;
    // Checkpoints run on their own connection and thread, so that their disk syncs never
    // hold up a commit.
    sqlite3* checkpointDb = nullptr;
    std::thread checkpointer;
    std::mutex checkpointLock;
    std::condition_variable checkpointWake;
    bool checkpointDue = false;
    bool stopping = false;
    int lockFd = -1;               // advisory lock: one service per database
    std::mutex dbLock;             // guards the connection and its statements
    std::shared_mutex rankLock;    // guards the rankings
    std::array<ModeRanking, modeCount> rankings;
};

// Opens (creating the file and its folder if needed) and loads the rankings.
bool openSqliteStore(SqliteStore& store, const std::string& path, std::string& error);
void closeSqliteStore(SqliteStore& store);
// Stores the round unless its key is known; the row is committed on return. Rounds
// arriving together are committed in one transaction.
bool saveSqliteRound(SqliteStore& store, Entry entry, Saved& out, std::string& error);
TopEntries sqliteTopEntries(SqliteStore& store, int mode);

}  // namespace server
