#pragma once
// The score store behind one small interface, on one of two databases chosen by the
// location given with --db: a file path opens SQLite (one service per file, ranking kept
// in memory), a postgresql:// URI opens PostgreSQL (any number of services on one
// database, ranking computed by the database).
#include "server/proxy.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

namespace server {

inline constexpr int modeCount = 4;        // modes 1, 5, 9, 13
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

struct Saved {
    Entry entry;          // the stored row (the earlier one for a replay)
    bool replay = false;  // the key was stored before
    std::int64_t rank = 0;
    std::int64_t entriesInMode = 0;
    TopEntries top;       // at least the mode's best ten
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


struct SqliteStore;
struct PgStore;

// Exactly one of the two is open; closed with its owner. A watcher thread applies admin
// actions made beside the service (removals, blocks) within auditPollInterval.
struct Store {
    std::unique_ptr<SqliteStore> sqlite;
    std::unique_ptr<PgStore> pg;
    std::mutex blocksLock;
    std::shared_ptr<const Blocks> blocks;
    std::mutex applyLock;        // one applier at a time
    std::int64_t auditSeen = 0;  // the last audit record applied
    std::thread watcher;
    std::mutex watchLock;
    std::condition_variable watchWake;
    bool stopping = false;
    Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store();
};

int modeIndex(int mode);  // 1, 5, 9, 13 -> 0..3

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

// The best entries of a mode (up to keptTopEntries), best first.
StoreResult topEntries(Store& store, int mode, TopEntries& out, std::string& error);

// Applies the admin actions recorded since the last call; what the watcher runs.
bool applyAdminActions(Store& store, std::string& error);

}  // namespace server

namespace server {

inline constexpr int aroundReach = 2;  // rounds shown above and below a player's own

// Rounds beside one stored round in its mode's ranking.
struct Neighbours {
    std::int64_t firstRank = 0;  // the rank of entries.front()
    std::vector<Entry> entries;  // best first, the round itself among them; empty once it is removed
};

// The rounds ranked up to `reach` places above and below `round` (a stored row, as Saved
// gives it), read in one consistent view of the ranking.
StoreResult roundsAround(Store& store, const Entry& round, int reach, Neighbours& out, std::string& error);

}  // namespace server
