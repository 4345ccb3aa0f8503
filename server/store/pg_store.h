// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The PostgreSQL store: the scores table shared by any number of services, ranking and
// top lists computed by the database from an index in ranking order, and a bounded pool
// of connections per service. A connection found broken is dropped and a new one made
// for the next request; the request that met it is answered "unavailable".
#include "server/store/store.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace server {

// Closes a connection with its owner.
struct PgConnectionCloser {
    void operator()(PGconn* conn) const;
};
using PgConnection = std::unique_ptr<PGconn, PgConnectionCloser>;

inline constexpr int pgConnectTimeoutSeconds = 5;
// The order of a mode's ranking (a literal: it goes into SQL text).
#define SUMSPRINT_PG_RANKING_ORDER "points DESC, time_ms, received_ms, id"
inline constexpr int summaryTopEntries = 10;  // the best entries returned with a saved round
// The share of the pool the site's reads may hold together: the rest stays for uploads and
// the game's top lists, however many site readers wait.
inline constexpr int siteConnectionsPercent = 75;

// A statement text of the snapshot reads with its parameter types (Oids), as first
// prepared on one of the pool's connections: every connection made later prepares it as it
// opens, beside the service's own statements, in one round trip.
struct PgSnapshotText {
    std::string sql;
    std::vector<unsigned int> types;
    bool refused = false;  // by the server when first prepared: left to the reads that ask for it
};

struct PgStore final : ScoreStore {
    std::string uri;  // carries the password: never shown
    std::mutex poolLock;
    std::condition_variable connectionFree;
    std::vector<PgConnection> idle;
    int connections = 0;  // open or being opened, idle or in use
    int maxConnections = 0;
    int siteInUse = 0;    // held by the site's reads, which may take siteConnections() at most
    std::int64_t auditAtLoad = 0;  // the last audit record at the start
    std::mutex textsLock;
    std::vector<PgSnapshotText> texts;  // at most preparedStatementsPerConnection
    std::unordered_map<std::string, std::size_t> textPlaces;  // text and types to its place in `texts`
    // Snapshot statements prepared while a read waited for them (a connection made before
    // the text was known, or one whose warm-up failed).
    std::atomic<std::uint64_t> preparedOnDemand{0};
    ~PgStore() override;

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
};

// Connects once, creates the schema if missing and keeps that connection in the pool.
bool openPgStore(PgStore& store, const std::string& uri, int maxConnections, std::string& error);
void closePgStore(PgStore& store);
// One more connection in the pool, idle, when the pool has room: a warm-up's reads then
// leave the first one to the requests arriving meanwhile.
void pgOpenSpareConnection(PgStore& store);
// Prepares on each idle connection the snapshot texts known since it opened, one
// connection at a time.
void pgPrepareKnownTexts(PgStore& store);
StoreResult savePgRound(PgStore& store, Entry entry, Saved& out, std::string& error);
StoreResult pgTopEntries(PgStore& store, int mode, TopEntries& out, std::string& error);
// Admin actions beside the running services.
StoreResult pgAuditSince(PgStore& store, std::int64_t after, std::vector<AuditRecord>& out, std::string& error);
StoreResult pgReadBlocks(PgStore& store, Blocks& out, std::string& error);

// The site's reads (see store.h).
StoreResult savePgRoundAt(PgStore& store, Entry entry, Saved& out, std::string& error);
StoreResult pgPeriodTop(PgStore& store, int mode, std::int64_t sinceMs, int length, std::vector<Entry>& out,
                        std::string& error);
StoreResult pgPlayerRounds(PgStore& store, const std::string& name, int limit, std::vector<Entry>& out,
                           std::string& error);
StoreResult pgSearchNames(PgStore& store, std::string_view text, int limit, std::vector<std::string>& out,
                          std::string& error);


// What a statement's result means: ok, or `error` set and unavailable or failed.
StoreResult pgStatementResult(PgStore& store, PGconn* conn, const PGresult* result, std::string& error);

// One snapshot on a connection: its BEGIN goes out with its first statement.
struct PgSnapshot {
    bool begun = false;
};
struct PgParams;
// Runs the snapshot statement `sql` on `conn`: prepared there (first preparing it when a
// new connection did not already), or unprepared past preparedStatementsPerConnection texts.
std::unique_ptr<PGresult, void (*)(PGresult*)> pgSnapshotExec(PgStore& store, PGconn* conn, PgSnapshot& snapshot,
                                                              const std::string& sql, const PgParams& params);

// The rounds ranked up to `reach` places above and below `round`; empty when it is not stored.
StoreResult pgRoundsAround(PgStore& store, const Entry& round, int reach, Neighbours& out, std::string& error);

}  // namespace server
