// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The SQLite store: one database in WAL mode with full syncs (the durable record) and, in
// memory, per mode the count of rounds of each points value and the best entries (read
// from the database's kept counts at start, so that a start costs the same whatever the
// rounds stored). One service process owns a database file; uploads arriving together are
// written by one writer in one transaction (group commit). Its files by job:
// sqlite_store.cpp (open, close, connections), sqlite_commit.cpp (group commit),
// sqlite_ranking.cpp (ranks and top lists), sqlite_checkpoint.cpp (the log's checkpoints)
// and sqlite_reads.cpp (the site's reads on a pool of read-only connections).
#include "server/store/store.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

struct sqlite3;
struct sqlite3_stmt;

namespace server {

// Page cache of the writer's connection, in KiB: every upload enters a few indexes at
// scattered places, and their inner pages (some MB at ten million rounds) stay cached
// instead of being read from the system for each. Within the service's memory bound.
inline constexpr int sqliteWriterCacheKib = 24 * 1024;

inline constexpr std::int64_t maxRaisedPoints = 20001;  // 1000 * 20 + 1
inline constexpr int busyTimeoutMs = 5000;
// The order of a mode's ranking in SQL, as the rankings in memory keep it: ids follow arrival.
inline constexpr const char* sqliteRankingOrder = "points DESC, time_ms, id";
inline constexpr int checkpointWalPages = 1000;  // WAL size in pages that wakes the checkpointer
// The log's size in bytes at which it starts over with the writers held off for the last
// frames; then its file is cut back to this size. Under a steady stream of commits the log
// is otherwise never wholly copied back, and a longer log costs every upload more (64 MiB
// against 400 MiB: 0.83-0.94 against 0.69-0.80 of an empty store's uploads at ten million
// rounds, alternated runs).
inline constexpr std::int64_t sqliteWalLimitBytes = std::int64_t{64} << 20;
// How long the log's restart waits, with the writers held off, for readers of an older
// snapshot; past it the restart is tried again after the next commits.
inline constexpr int walRestartWaitMs = 50;
// After a write failed for want of space: the log is checkpointed and truncated at once and
// from then on whenever it holds this many pages, until the disk has room again.
inline constexpr int lowSpaceWalPages = 16;
inline constexpr std::uint64_t roomAgainBytes = 64u << 20;  // free on the database's disk: room again

struct SqliteCloser {
    void operator()(sqlite3* db) const;
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* st) const;
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteCloser>;
using SqliteStatement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// A file descriptor, closed with its owner.
struct UniqueFd {
    int fd = -1;
    UniqueFd() = default;
    explicit UniqueFd(int f) : fd(f) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }
    void reset(int f = -1);
};

// Order statistics of one mode, ranked by points, then the shorter time, then the id: the
// rounds per points value (score_counts) in a Fenwick tree. A rank is the rounds of better
// points values from the tree plus the rounds of the same value ranked before: the kept
// counts of its earlier spans of round time (score_tie_counts) and, within its own span,
// a count on the ranking index.
struct ModeRanking {
    std::vector<std::int64_t> tree;
    std::int64_t count = 0;
    TopEntries top;  // best keptTopEntries entries, best first
};

// The writer connection's statements of the rankings.
struct RankingStatements {
    SqliteStatement before;  // rounds of the same points slot ranked before a round
    SqliteStatement top;     // a mode's best rounds
    SqliteStatement counts;  // a mode's rounds per points value
    SqliteStatement byId;
    // The rounds next to a round: of the same points before and after it, of better and of worse points.
    SqliteStatement sameAbove, betterAbove, sameBelow, worseBelow;
};

// An upload waiting for the next group commit.
struct PendingSave {
    Entry entry;
    Saved* out = nullptr;
    std::string* error = nullptr;
    StoreResult result = StoreResult::failed;
    bool done = false;
};

// Uploads queue up while one of them commits the previous batch for all.
struct GroupCommit {
    std::mutex lock;
    std::condition_variable batchDone;
    std::vector<PendingSave*> queue;
    bool committing = false;
};
using CommitBatch = std::function<void(const std::vector<PendingSave*>&)>;

// Queues `me` and returns once a batch holding it was committed by `commit`, which runs on
// one of the waiting threads and sets each upload's result. A commit that throws fails its
// whole batch; the waiting uploads go on with the next one.
void joinGroupCommit(GroupCommit& group, PendingSave& me, const CommitBatch& commit);

// A read-only connection with the statements it compiled, kept for its life: compiling
// each query again took about a third of the CPU of a site read.
inline constexpr std::size_t maxReaderStatements = 64;  // per connection; at the limit it starts over
struct SqliteReader {
    SqliteDb db;
    std::map<std::string, SqliteStatement, std::less<>> statements;  // finalized before db closes
};

// Read-only connections for the site's queries: in WAL mode they read beside the writer.
struct SqliteReadPool {
    std::mutex lock;
    std::vector<SqliteReader> idle;
};

struct SqliteStore final : ScoreStore {
    UniqueFd lockFd;  // advisory lock: one service per database; closed after the connections
    std::string path;
    SqliteDb db;
    SqliteStatement insert, byKey, beginStatement, commitStatement, rollbackStatement;
    GroupCommit group;
    // Checkpoints run on their own connection and thread, so that their disk syncs never
    // hold up a commit.
    SqliteDb checkpointDb;
    std::thread checkpointer;
    std::mutex checkpointLock;
    std::condition_variable checkpointWake;
    bool checkpointDue = false;
    bool stopping = false;
    std::atomic<bool> spaceLow{false};  // a write failed for want of space, and room has not come back
    std::int64_t walLimitBytes = sqliteWalLimitBytes;  // before the open (tests set less)
    int walLimitPages = 0;                             // walLimitBytes in the database's pages, from the open
    std::mutex dbLock;             // guards the connection and its statements
    std::shared_mutex rankLock;    // guards the rankings
    std::array<ModeRanking, modeCount> rankings;
    RankingStatements ranking;  // on db, guarded by dbLock
    // The watcher's own connection: admin actions made beside the service.
    SqliteDb watchDb;
    SqliteStatement auditSince;
    std::int64_t auditAtLoad = 0;  // the last audit record when the rankings were loaded
    SqliteReadPool reads;
    std::thread readerWarmer;  // opens the first readers beside the start (warmSqliteReaders)
    ~SqliteStore() override;

    // As a ScoreStore: the calls below.
    std::int64_t auditAtOpen() const override { return auditAtLoad; }
    bool readsWait() const override;
    StoreResult readSnapshot(const SnapshotWork& work, std::string& error) override;
    StoreResult save(Entry entry, Saved& out, std::string& error) override;
    StoreResult saveAt(Entry entry, Saved& out, std::string& error) override;
    StoreResult top(int mode, TopEntries& out, std::string& error) override;
    StoreResult probe(std::string& error) override;
    StoreResult auditRecordsSince(std::int64_t after, std::vector<AuditRecord>& out, std::string& error) override;
    StoreResult readBlocks(Blocks& out, std::string& error) override;
    StoreResult unrank(const std::vector<Entry>& removed, std::string& error) override;
    StoreResult periodTop(int mode, std::int64_t sinceMs, int length, std::vector<Entry>& out,
                          std::string& error) override;
    StoreResult playerRounds(const std::string& name, int limit, std::vector<Entry>& out, std::string& error) override;
    StoreResult searchNames(std::string_view text, int limit, std::vector<std::string>& out,
                            std::string& error) override;
    StoreResult roundsAround(const Entry& round, int reach, Neighbours& out, std::string& error) override;
    void appendBounds(std::vector<BoundSample>& out) const override;
};

// Opens (creating the file and its folder if needed) and loads the rankings.
bool openSqliteStore(SqliteStore& store, const std::string& path, std::string& error);
void closeSqliteStore(SqliteStore& store);
// Empty while the open database file is still the file at its path, else what happened to it.
std::string sqliteFileProblem(const SqliteStore& store);
// Stores the round unless its key is known; the row is on disk before an ok return. Rounds
// arriving together are committed in one transaction.
StoreResult saveSqliteRound(SqliteStore& store, Entry entry, Saved& out, std::string& error);
TopEntries sqliteTopEntries(SqliteStore& store, int mode);
// The rank `round` has (or would have) among the stored rounds of its mode, and their count.
bool sqliteRankOf(SqliteStore& store, const Entry& round, std::int64_t& rank, std::int64_t& entriesInMode,
                  std::string& error);

// Admin actions beside the running service, read on the watcher's connection.
bool sqliteAuditSince(SqliteStore& store, std::int64_t after, std::vector<AuditRecord>& out, std::string& error);
bool sqliteReadBlocks(SqliteStore& store, Blocks& out, std::string& error);
// Takes removed rows out of the rankings: their modes' counts and best entries read again.
bool sqliteUnrank(SqliteStore& store, const std::vector<Entry>& removed, std::string& error);

// The site's reads (see store.h), on the read pool's connections.
inline constexpr std::size_t sqliteIdleReaders = 32;  // kept open between reads; more are opened while busy
// Readers opened with the schema read, beside the start: a new connection parses the whole
// schema (its views and triggers, about 2 ms) before its first statement, which the first
// pages after a start would otherwise pay.
inline constexpr std::size_t sqliteWarmReaders = 4;
void warmSqliteReaders(SqliteStore& store);
StoreResult saveSqliteRoundAt(SqliteStore& store, Entry entry, Saved& out, std::string& error);
StoreResult sqlitePeriodTop(SqliteStore& store, int mode, std::int64_t sinceMs, int length, std::vector<Entry>& out,
                            std::string& error);
StoreResult sqlitePlayerRounds(SqliteStore& store, const std::string& name, int limit, std::vector<Entry>& out,
                               std::string& error);
StoreResult sqliteSearchNames(SqliteStore& store, std::string_view text, int limit, std::vector<std::string>& out,
                              std::string& error);


// The reader's compiled statement for `sql` (compiled at its first use), reset and without
// bindings; null with `error` when the SQL is refused.
sqlite3_stmt* readerStatement(SqliteReader& reader, const std::string& sql, std::string& error);

// Runs `work` on a connection of the read pool inside one read transaction (one snapshot).
StoreResult sqliteRead(SqliteStore& store, const std::function<StoreResult(SqliteReader&, std::string&)>& work,
                       std::string& error);

// The rounds ranked up to `reach` places above and below `round`; empty when it is not ranked.
StoreResult sqliteRoundsAround(SqliteStore& store, const Entry& round, int reach, Neighbours& out, std::string& error);

}  // namespace server
