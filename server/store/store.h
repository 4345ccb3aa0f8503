// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The score store behind one small interface, on one of two databases chosen by the
// location given with --db: a file path opens SQLite (one service per file, ranking kept
// in memory), a postgresql:// URI opens PostgreSQL (any number of services on one
// database, ranking computed by the database).
#include "protocol/protocol.h"
#include "server/ops/metrics.h"
#include "server/ops/proxy.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <string_view>
#include <vector>

namespace server {

inline constexpr int modeCount = static_cast<int>(highscore::gameModes.size());
inline constexpr int keptTopEntries = 30;  // longest top list served
inline constexpr int defaultDbConnections = 16;  // PostgreSQL connections per service
// How often a service looks for admin actions (removals, blocks) made beside it.
inline constexpr auto auditPollInterval = std::chrono::milliseconds(250);

struct Entry {
    std::int64_t id = 0;  // insertion order: the earlier received has the smaller id
    int mode = 0;
    std::string name;  // Windows-1252 bytes
    std::int64_t points = 0, right = 0, wrong = 0, time = 0;  // as sent: raised by one
    std::string key;
    std::int64_t receivedMs = 0;  // Unix time in milliseconds
    std::string address;          // the client's, for the address blocks only: never stored
    bool operator==(const Entry&) const = default;
};

using TopEntries = std::shared_ptr<const std::vector<Entry>>;

struct Neighbours {
    std::int64_t firstRank = 0;  // the rank of entries.front()
    std::vector<Entry> entries;  // best first, the round itself among them; empty once it is removed
};

struct Saved {
    Entry entry;          // the stored row (the earlier one for a replay)
    bool replay = false;  // the key was stored before
    std::int64_t rank = 0;
    std::int64_t entriesInMode = 0;
    TopEntries top;       // at least the mode's best ten
    // The rounds ranked up to aroundReach places either side at the upload's commit, when
    // the store read them with it (its rank and theirs in one view); else ask roundsAround.
    std::optional<Neighbours> around;
};

enum class StoreResult {
    ok,
    unavailable,  // the database cannot be reached at the moment: worth trying again
    failed,
    blockedName,     // the name is blocked by the operator
    blockedAddress,  // the client's address is blocked by the operator
};

// An operator's block: ADDR or ADDR/BITS, IPv4 or IPv6 (an IPv4-mapped IPv6 address counts
// as IPv4), host bits beyond the prefix cleared.
bool parseAddressRange(std::string_view text, AddressRange& out);
bool rangeHolds(const AddressRange& range, std::string_view address);

// The form a name is compared to the name blocks in: no-break spaces as spaces, blanks at
// either end trimmed, Windows-1252 letters in upper case (CHEATER, "cheater " and
// "cheater\xA0" all match a block on cheater).
std::string nameBlockKey(std::string_view cp1252Name);
bool nameIsBlocked(const std::vector<std::string>& blockedNames, std::string_view cp1252Name);

// What the operator blocked; later uploads under these are refused.
struct Blocks {
    std::vector<std::string> names;  // Windows-1252 bytes
    std::vector<AddressRange> addresses;
};

// An admin action read from the audit table.
struct AuditRecord {
    std::int64_t id = 0;
    std::string action;
    std::string rows;  // JSON array of the affected score rows
};

class ScoreStore;

// Top lists of a database that every read waits for (PostgreSQL's) kept a short while per
// service. One read per mode at a time fills it; from topListRefreshAge on, one request reads
// the list again while the others are still answered the kept one, so that under steady
// asking the list never expires. Only a list not kept (or expired) makes requests wait.
inline constexpr auto topListLifetime = std::chrono::seconds(1);  // counted from the end of the read
inline constexpr auto topListRefreshAge = std::chrono::milliseconds(500);  // from the end of the read
struct TopListCache {
    std::mutex lock;  // the fills
    std::condition_variable filled;
    std::atomic<bool> filling{false};
    std::uint64_t generation = 0;  // raised by this service's uploads and admin actions: a read begun before is dropped
    // The kept list and its times, read by every answer under a shared lock. The times are
    // on the steady clock (ns since its epoch), 0 while nothing is kept; as atomics, the I/O
    // threads' check whether the list is fresh needs no lock.
    std::shared_mutex topLock;
    TopEntries top;
    std::atomic<std::int64_t> freshUntilNs{0};
    std::atomic<std::int64_t> refreshFromNs{0};
};

// The open database, closed with its owner. A watcher thread applies admin actions made
// beside the service (removals, blocks) within auditPollInterval.
struct Store {
    std::unique_ptr<ScoreStore> db;
    std::mutex blocksLock;
    std::shared_ptr<const Blocks> blocks;
    std::mutex applyLock;        // one applier at a time
    std::int64_t auditSeen = 0;  // the last audit record applied
    std::thread watcher;
    std::mutex watchLock;
    std::condition_variable watchWake;
    bool stopping = false;
    std::array<TopListCache, modeCount> topLists;
    Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store();
};

int modeIndex(int mode);  // the place of the mode in gameModes, -1 for none

// Sets `stopping` under `lock`, wakes `thread` (which waits on `wake` for it) and joins it;
// nothing when the thread never started.
void stopWaitingThread(std::thread& thread, std::mutex& lock, bool& stopping, std::condition_variable& wake);

// $XDG_DATA_HOME/sumsprint-highscore/scores.db, else ~/.local/share/sumsprint-highscore/scores.db.
std::string defaultDbPath();

// True for a postgresql:// (or postgres://) connection URI.
bool isPostgresLocation(std::string_view location);
// The location as it may be shown: a URI's password replaced by "***".
std::string shownLocation(std::string_view location);
// `text` with every occurrence of the location's password (as written and decoded) hidden.
std::string withoutPasswords(std::string_view text, std::string_view location);

// Opens the store at `location` (creating an SQLite file and its folder, or the PostgreSQL
// schema, if needed). `connections` bounds the PostgreSQL connection pool.
bool openStore(Store& store, const std::string& location, int connections, std::string& error);
void closeStore(Store& store);

// Stores the round unless its key is known or its name or address is blocked; the row is
// on disk before an ok return.
StoreResult saveRound(Store& store, Entry entry, Saved& out, std::string& error);

// Who asks for a cached top list: a caller that may wait reads a list due for a new read
// itself; one that must not wait (an I/O thread) is answered the kept list while it is fresh.
enum class TopListCaller { mayWait, mustNotWait };

// The best entries of a mode (up to keptTopEntries), best first.
StoreResult topEntries(Store& store, int mode, TopEntries& out, std::string& error,
                       TopListCaller caller = TopListCaller::mayWait);
// The same through the service's short cache (topLists), for a database that every read waits for.
StoreResult cachedTopEntries(Store& store, int mode, TopEntries& out, std::string& error,
                             TopListCaller caller = TopListCaller::mayWait);
// True when the mode's top list is answered by a caller that must not wait, without waiting
// for the database: kept in memory, or cached, fresh `margin` more at least and not due for
// a new read (or being read already). A mode that is not played waits for nothing either.
bool topListAnswersAtOnce(Store& store, int mode, std::chrono::steady_clock::duration margin);

// Applies the admin actions recorded since the last call; what the watcher runs.
bool applyAdminActions(Store& store, std::string& error);

// A read of the database: the query of a top list (a round trip on PostgreSQL); on SQLite,
// whose rankings are in memory, the check that the open file is still the one at its path.
StoreResult probeDatabase(Store& store, std::string& error);

// The leaderboard site's reads. Rows of blocked names never show; removed rows are gone.
enum class Period { day, week, all };  // today and this week (from Monday) in UTC, or all time

inline constexpr int playerRoundsShown = 50;
inline constexpr int maxSearchResults = 20;
inline constexpr std::size_t maxSearchBytes = 32;  // longer search texts are refused
inline constexpr std::int64_t histogramBucketPoints = 100;  // points per bar of a mode's histogram

// The Unix time in milliseconds where the period holding `nowMs` starts (0 for all time).
std::int64_t periodStartMs(Period period, std::int64_t nowMs);

// The best `length` rounds of a mode received in the period holding `nowMs`, best first.
StoreResult periodTop(Store& store, int mode, Period period, int length, std::int64_t nowMs, std::vector<Entry>& out,
                      std::string& error);

// One mode of a player: rounds played and the best of them with its rank among all rounds of the mode.
struct PlayerMode {
    int mode = 0;
    std::int64_t rounds = 0;  // 0: never played (best and rank unset)
    Entry best;
    std::int64_t rank = 0;
    std::int64_t entriesInMode = 0;
};
// The four modes in the order 1, 5, 9, 13.
StoreResult playerSummary(Store& store, const std::string& name, std::array<PlayerMode, modeCount>& out,
                          std::string& error);
// The player's latest `limit` rounds of every mode, newest first.
StoreResult playerRounds(Store& store, const std::string& name, int limit, std::vector<Entry>& out, std::string& error);

struct HistogramBar {
    std::int64_t fromPoints = 0;  // shown points, a multiple of histogramBucketPoints
    std::int64_t rounds = 0;
};
// The rounds of a mode per histogramBucketPoints of shown points, bars without rounds left out, in order.
StoreResult pointsHistogram(Store& store, int mode, std::vector<HistogramBar>& out, std::string& error);

// Distinct names holding `text` (ASCII letters compared without case), those starting with
// it first, then in byte order; at most `limit`.
StoreResult searchNames(Store& store, std::string_view text, int limit, std::vector<std::string>& out,
                        std::string& error);

// For tests and imports only (never reached from the network): stores the round with the
// receivedMs it carries instead of the clock's.
StoreResult saveRoundReceivedAt(Store& store, Entry entry, Saved& out, std::string& error);


inline constexpr int aroundReach = 2;  // rounds shown above and below a player's own

// Rounds beside one stored round in its mode's ranking.
// The rounds ranked up to `reach` places above and below `round` (a stored row, as Saved
// gives it), read in one consistent view of the ranking.
StoreResult roundsAround(Store& store, const Entry& round, int reach, Neighbours& out, std::string& error);

// One score database: SQLite (server/store/sqlite_store.h) or PostgreSQL
// (server/store/pg_store.h), behind the Store calls above. Its calls check nothing of what
// those check: a mode, a block, a bound.
// A parameter or a column of a statement: a number, bytes (BLOB, bytea) or text (TEXT,
// text). A column read is a number or bytes.
struct SqlValue {
    enum class Kind { number, bytes, text };
    Kind kind = Kind::number;
    std::int64_t number = 0;
    std::string bytes;  // the bytes or the text
};
inline SqlValue sqlNumber(std::int64_t n) { return {SqlValue::Kind::number, n, {}}; }
inline SqlValue sqlBytes(std::string b) { return {SqlValue::Kind::bytes, 0, std::move(b)}; }
inline SqlValue sqlText(std::string t) { return {SqlValue::Kind::text, 0, std::move(t)}; }
using SqlRow = std::vector<SqlValue>;
// Runs one statement written with SQLite's ?N parameters (PostgreSQL's $N are made of them).
using SqlQuery = std::function<StoreResult(const std::string& sql, const std::vector<SqlValue>& params,
                                           std::vector<SqlRow>& rows, std::string& error)>;
using SnapshotWork = std::function<StoreResult(const SqlQuery& query, std::string& error)>;

class ScoreStore {
public:
    virtual ~ScoreStore() = default;
    // Runs `work`, whose statements all read one snapshot of the database (the boards' reads).
    virtual StoreResult readSnapshot(const SnapshotWork& work, std::string& error) = 0;
    // The last audit record when the store was opened.
    virtual std::int64_t auditAtOpen() const = 0;
    // True where every read is a round trip to the database; false where the rankings and
    // top lists are in memory.
    virtual bool readsWait() const = 0;
    // Stores the round unless its key is known; the row is on disk before an ok return.
    virtual StoreResult save(Entry entry, Saved& out, std::string& error) = 0;
    // The same with the receivedMs the entry carries.
    virtual StoreResult saveAt(Entry entry, Saved& out, std::string& error) = 0;
    virtual StoreResult top(int mode, TopEntries& out, std::string& error) = 0;
    // Whether the database still answers (on SQLite: the open file is still the one at its path).
    virtual StoreResult probe(std::string& error) = 0;
    // Admin actions beside the running services.
    virtual StoreResult auditRecordsSince(std::int64_t after, std::vector<AuditRecord>& out, std::string& error) = 0;
    virtual StoreResult readBlocks(Blocks& out, std::string& error) = 0;
    // Takes removed rows out of rankings kept in memory (rows not ranked are skipped).
    virtual StoreResult unrank(const std::vector<Entry>& removed, std::string& error) = 0;
    // The site's reads (see the calls of the same names below).
    virtual StoreResult periodTop(int mode, std::int64_t sinceMs, int length, std::vector<Entry>& out,
                                  std::string& error) = 0;
    virtual StoreResult playerRounds(const std::string& name, int limit, std::vector<Entry>& out, std::string& error) = 0;
    virtual StoreResult searchNames(std::string_view text, int limit, std::vector<std::string>& out,
                                    std::string& error) = 0;
    virtual StoreResult roundsAround(const Entry& round, int reach, Neighbours& out, std::string& error) = 0;
    // What of the database grows with the uploads, with its limit (shown in /metrics).
    virtual void appendBounds(std::vector<BoundSample>&) const {}
};

}  // namespace server
