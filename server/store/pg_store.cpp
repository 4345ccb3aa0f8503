// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/store/pg_store.h"

#include "server/store/board_schema.h"
#include "server/store/boards.h"

#include "server/store/migrations.h"
#include "server/store/sql_rows.h"

#include <libpq-events.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace server {
namespace {

#define ROW_COLUMNS SUMSPRINT_SCORE_COLUMNS
#define BUCKET_POINTS SUMSPRINT_PG_BUCKET_POINTS
#define TIE_SPAN_MS SUMSPRINT_TIE_SPAN_SQL
#define RANKING_ORDER SUMSPRINT_PG_RANKING_ORDER
// Starts with a bare id because the query writes "b." in front of the macro.
#define ROW_COLUMNS_B "id, b.mode, b.name, b.points, b.rights, b.wrongs, b.time_ms, b.key, b.received_ms"

struct Statement {
    const char* name;
    std::string sql;
    int params;
    // In the order of $1, $2 and so on; sized for insert_round, the statement with the most
    // parameters.
    Oid types[7];
};

// Each value is an index into statements[], so both must keep the same order.
enum StatementId { insertRound, roundByKey, roundSummary, topOfMode };

// One round given as SQL expressions of its mode and its place in the ranking.
struct RoundSql {
    std::string mode, points, time, received, id;
};

// The rank among all rounds of its mode of `r`: one more than the rounds of better buckets,
// of better points values in its bucket and of earlier time spans of its own points value,
// all from the count tables (a few hundred rows however many rounds are stored), and the
// rounds of its own span ranked before it, from the ranking index.
std::string rankSql(const RoundSql& r)
{
    const std::string& m = r.mode;
    const std::string& p = r.points;
    return "(1 + (SELECT coalesce(sum(entries), 0) FROM score_bucket_counts WHERE mode = " + m + " AND bucket > " + p
           + " / " BUCKET_POINTS ")::bigint"
             " + (SELECT coalesce(sum(entries), 0) FROM score_counts WHERE mode = " + m + " AND points > " + p
           + " AND points < (" + p + " / " BUCKET_POINTS " + 1) * " BUCKET_POINTS ")::bigint"
             " + (SELECT coalesce(sum(entries), 0) FROM score_tie_counts WHERE mode = " + m + " AND points = " + p
           + " AND span < " + r.time + " / " TIE_SPAN_MS ")::bigint"
             " + (SELECT count(*) FROM scores AS tied WHERE tied.mode = " + m + " AND tied.points = " + p
           + " AND tied.time_ms >= " + r.time + " / " TIE_SPAN_MS " * " TIE_SPAN_MS
             " AND (tied.time_ms, tied.received_ms, tied.id) < (" + r.time + ", " + r.received + ", " + r.id + ")))";
}

// The rounds of a mode, from the count rows of its buckets.
std::string entriesSql(const std::string& mode)
{
    return "(SELECT coalesce(sum(entries), 0) FROM score_bucket_counts WHERE mode = " + mode + ")::bigint";
}

// One count row more for `value` in `table` (column `column`), on this connection's shard.
std::string countedSql(const std::string& name, const std::string& table, const std::string& column,
                       const std::string& value)
{
    return name + " AS (INSERT INTO " + table + " (mode, " + column + ", shard, entries) SELECT $1, " + value + ", "
           + pgCountShard() + ", 1 FROM inserted ON CONFLICT (mode, " + column + ", shard) DO UPDATE SET entries = "
           + table + ".entries + 1)";
}

const std::vector<Statement>& statements()
{
    static const std::vector<Statement> all = {
        {"insert_round",
         "WITH inserted AS (INSERT INTO scores (mode, name, points, rights, wrongs, time_ms, key)"
         "  VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (key) DO NOTHING RETURNING id, received_ms), "
             + countedSql("by_points", "score_counts", "points", "$3") + ", "
             + countedSql("by_bucket", "score_bucket_counts", "bucket", "$3 / " BUCKET_POINTS) + ", "
             + countedSql("by_span", "score_tie_counts", "points, span", "$3, $6 / " TIE_SPAN_MS)
             + " SELECT id, received_ms FROM inserted",
         7,
         {int8Type, byteaType, int8Type, int8Type, int8Type, int8Type, textType}},
        {"round_by_key", "SELECT " ROW_COLUMNS " FROM scores WHERE key = $1", 1, {textType}},
        // The rank of a stored round, the entries of its mode and the mode's best, in one snapshot.
        {"round_summary",
         "SELECT r.rank, r.total, t.* FROM (SELECT " + rankSql({"$1", "$2", "$3", "$4", "$5"}) + " AS rank, "
             + entriesSql("$1") + " AS total) r LEFT JOIN LATERAL (SELECT " ROW_COLUMNS
             " FROM scores WHERE mode = $1 ORDER BY " RANKING_ORDER " LIMIT $6) t ON true ORDER BY " RANKING_ORDER,
         6,
         {int8Type, int8Type, int8Type, int8Type, int8Type, int8Type}},
        {"top_of_mode", "SELECT " ROW_COLUMNS " FROM scores WHERE mode = $1 ORDER BY " RANKING_ORDER " LIMIT $2", 2,
         {int8Type, int8Type}},
    };
    return all;
}

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

bool prepareStatements(PgStore& store, PGconn* conn, std::string& error, bool withOwn = true);

// A library message on one line, without the password.
std::string cleanMessage(const PgStore& store, const char* message)
{
    // Runs of white space become one blank, written only once another character follows, so none
    // is left at either end: "\n a \n b\n" gives "a b".
    std::string out;
    bool blank = false;
    for (const char* p = message ? message : ""; *p; ++p) {
        const bool space = *p == '\n' || *p == '\r' || *p == '\t' || *p == ' ';
        if (space) {
            // Stays false while nothing has been written, which drops leading white space.
            blank = !out.empty();
            continue;
        }
        if (blank)
            out += ' ';
        blank = false;
        out += *p;
    }
    out = withoutPasswords(out, store.uri);
    // Callers show this text, so an empty message is replaced by a general one.
    return out.empty() ? "unknown database error" : out;
}

// A new connection, with every statement prepared when `withStatements`.
PgConnection connect(PgStore& store, bool withStatements, std::string& error)
{
    // A named string, because `values` holds only a pointer into it until the connect call
    // returns.
    const std::string timeout = std::to_string(pgConnectTimeoutSeconds);
    // Defaults first: what the URI itself sets wins.
    const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* values[] = {timeout.c_str(), "sumsprint-highscore", store.uri.c_str(), nullptr};
    // The 1 makes libpq expand the dbname value as a connection string; without it the whole URI
    // would be taken as a database name.
    PgConnection conn(PQconnectdbParams(keys, values, 1));
    if (!conn) {
        error = "out of memory";
        return nullptr;
    }
    // A failed attempt still yields an object. It carries the message and is closed by
    // PgConnection on return.
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        error = cleanMessage(store, PQerrorMessage(conn.get()));
        return nullptr;
    }
    if (withStatements && !prepareStatements(store, conn.get(), error))
        return nullptr;
    return conn;
}

// The snapshot statements prepared on one connection, kept with it (libpq's instance data)
// and gone with it: parsed and planned once per connection instead of once per read.
struct PreparedTexts {
    std::unordered_map<std::string, std::string> names;  // text and types to statement name
    bool commitSent = false;  // a snapshot's COMMIT went out unanswered: read before the next use
};

int preparedTextsEvents(PGEventId id, void* info, void*)
{
    if (id == PGEVT_CONNDESTROY) {
        PGconn* conn = static_cast<PGEventConnDestroy*>(info)->conn;
        delete static_cast<PreparedTexts*>(PQinstanceData(conn, preparedTextsEvents));
    } else if (id == PGEVT_CONNRESET) {  // a new session holds none
        PGconn* conn = static_cast<PGEventConnReset*>(info)->conn;
        if (auto* kept = static_cast<PreparedTexts*>(PQinstanceData(conn, preparedTextsEvents))) {
            kept->names.clear();
            kept->commitSent = false;
        }
    }
    return 1;
}

PreparedTexts* preparedTextsOf(PGconn* conn)
{
    if (auto* kept = static_cast<PreparedTexts*>(PQinstanceData(conn, preparedTextsEvents)))
        return kept;
    if (!PQregisterEventProc(conn, preparedTextsEvents, "sumsprint snapshot statements", nullptr))
        return nullptr;
    auto made = std::make_unique<PreparedTexts>();
    if (!PQsetInstanceData(conn, preparedTextsEvents, made.get()))
        return nullptr;
    return made.release();
}

std::string textKey(const std::string& sql, const std::vector<Oid>& types)
{
    std::string key = sql;
    for (const Oid t : types)
        key += "/" + std::to_string(t);
    return key;
}

std::string textName(std::size_t place) { return "snapshot_" + std::to_string(place); }

// Sends `count` commands, each by `send(i)`, in one pipeline and reads their results: one
// round trip for all. `ok[i]` says whether command i succeeded (after a failure the server
// skips the rest); false when the pipeline itself failed, `error` then says why.
bool runPipeline(PgStore& store, PGconn* conn, std::size_t count, const std::function<int(std::size_t)>& send,
                 std::vector<bool>& ok, std::string& error)
{
    ok.assign(count, false);
    if (!PQenterPipelineMode(conn)) {
        error = cleanMessage(store, PQerrorMessage(conn));
        return false;
    }
    std::size_t sent = 0;
    while (sent < count && send(sent))
        ++sent;
    bool fine = sent == count && PQpipelineSync(conn) == 1;
    for (std::size_t i = 0; fine && i < sent; ++i) {
        Result r(PQgetResult(conn), PQclear);
        if (!r) {
            fine = false;
            break;
        }
        const ExecStatusType status = PQresultStatus(r.get());
        ok[i] = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
        if (!ok[i] && status != PGRES_PIPELINE_ABORTED && error.empty())
            error = cleanMessage(store, PQresultErrorMessage(r.get()));
        while (PGresult* rest = PQgetResult(conn))  // up to the end of this command's results
            PQclear(rest);
    }
    if (fine) {
        Result sync(PQgetResult(conn), PQclear);
        fine = sync && PQresultStatus(sync.get()) == PGRES_PIPELINE_SYNC;
    }
    if (!PQexitPipelineMode(conn))
        fine = false;
    if (!fine && error.empty())
        error = cleanMessage(store, PQerrorMessage(conn));
    return fine;
}

// Prepares on `conn` the service's settings and statements (unless !withOwn) and every known
// snapshot text it does not hold yet, all in one round trip.
bool prepareStatements(PgStore& store, PGconn* conn, std::string& error, bool withOwn)
{
    // Prepared statements are planned once, not for each of their first runs: their
    // parameters are keys of the indexes they read, whose plans do not depend on the values.
    // No statement here reads more than a few hundred rows, but a generic plan's estimate
    // for a LIMIT given as a parameter grows with the table: past about 5 M rounds it
    // crossed jit_above_cost, and compiling took 25 ms of an upload's 30.
    static const char* const settings[] = {"SET plan_cache_mode = force_generic_plan", "SET jit = off"};
    const std::size_t settingCount = withOwn ? std::size(settings) : 0;
    // The service's statements and every snapshot text known so far, all in one round trip:
    // a new connection answers its first read like any other.
    PreparedTexts* kept = preparedTextsOf(conn);
    std::vector<std::pair<std::size_t, PgSnapshotText>> texts;  // with their places
    {
        std::lock_guard guard(store.textsLock);
        for (std::size_t place = 0; place < store.texts.size(); ++place) {
            const PgSnapshotText& t = store.texts[place];
            if (!t.refused && kept && !kept->names.contains(textKey(t.sql, t.types)))
                texts.emplace_back(place, t);
        }
    }
    const std::size_t own = withOwn ? statements().size() : 0;
    std::vector<bool> ok;
    const bool ran = runPipeline(
        store, conn, settingCount + own + texts.size(),
        [&](std::size_t i) {
            if (i < settingCount)
                return PQsendQueryParams(conn, settings[i], 0, nullptr, nullptr, nullptr, nullptr, textFormat);
            if (i < settingCount + own) {
                const Statement& s = statements()[i - settingCount];
                return PQsendPrepare(conn, s.name, s.sql.c_str(), s.params, s.types);
            }
            const auto& [place, t] = texts[i - settingCount - own];
            return PQsendPrepare(conn, textName(place).c_str(), t.sql.c_str(), static_cast<int>(t.types.size()),
                                 t.types.data());
        },
        ok, error);
    if (!ran || !std::all_of(ok.begin(), ok.begin() + static_cast<std::ptrdiff_t>(settingCount + own), [](bool b) { return b; }))
        return false;
    // A text the server refused here (a table changed under it) is prepared again when a read asks.
    for (std::size_t i = 0; kept && i < texts.size(); ++i) {
        if (ok[settingCount + own + i])
            kept->names.emplace(textKey(texts[i].second.sql, texts[i].second.types), textName(texts[i].first));
    }
    return true;
}

// Reads the answer to the COMMIT a snapshot sent without waiting (it has normally arrived
// long before): true when there was none or it committed.
bool endedSnapshot(PGconn* conn)
{
    PreparedTexts* kept = static_cast<PreparedTexts*>(PQinstanceData(conn, preparedTextsEvents));
    if (!kept || !kept->commitSent)
        return true;
    kept->commitSent = false;
    bool committed = true;
    while (PGresult* r = PQgetResult(conn)) {
        committed = committed && PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
    }
    return committed && PQtransactionStatus(conn) == PQTRANS_IDLE;
}

// The division rounds down, and the floor of 1 keeps site reads possible in a small pool: at 50
// percent, 5 connections would give 2, and 1 connection would give 0 without it.
int siteConnections(const PgStore& store) { return std::max(1, store.maxConnections * siteConnectionsPercent / 100); }

// A pooled connection, waiting while all are in use (for a site read: while the site holds
// its share); null (with `error`) when none can be made.
PgConnection acquire(PgStore& store, bool siteRead, std::string& error)
{
    std::unique_lock guard(store.poolLock);
    store.connectionFree.wait(guard, [&] {
        return (!store.idle.empty() || store.connections < store.maxConnections)
               && (!siteRead || store.siteInUse < siteConnections(store));
    });
    if (siteRead)
        ++store.siteInUse;
    if (!store.idle.empty()) {
        PgConnection pooled = std::move(store.idle.back());
        store.idle.pop_back();
        guard.unlock();
        // A server that went away has usually said so and closed the connection: the first
        // read takes what it said, the second meets the close. Neither waits.
        if (PQconsumeInput(pooled.get()) && PQconsumeInput(pooled.get()) && PQstatus(pooled.get()) == CONNECTION_OK
            && endedSnapshot(pooled.get()))
            return pooled;
    } else {
        ++store.connections;
        guard.unlock();
    }
    PgConnection conn = connect(store, true, error);
    if (!conn) {
        {
            std::lock_guard again(store.poolLock);
            --store.connections;
            if (siteRead)
                --store.siteInUse;
        }
        store.connectionFree.notify_all();  // waiters wait for different things
    }
    return conn;
}

// The counterpart of acquire: `siteRead` must be the value given there, or siteInUse drifts.
void release(PgStore& store, PgConnection conn, bool keep, bool siteRead)
{
    // Closing talks to the server, so it is done before the lock is taken.
    if (!keep)
        conn.reset();
    {
        std::lock_guard guard(store.poolLock);
        // A kept connection stays in `connections` while idle; a dropped one leaves the count, so
        // that a waiter may open a new one.
        if (keep)
            store.idle.push_back(std::move(conn));
        else
            --store.connections;
        if (siteRead)
            --store.siteInUse;
    }
    // All are woken because a waiter held back by the site's share could take a single wake-up
    // while another waiter could have gone on.
    store.connectionFree.notify_all();
}

// Errors of the connection or of the server's availability, as opposed to a refused statement.
bool unavailable(PGconn* conn, const PGresult* r)
{
    // Checked first: once the connection is lost, the result says nothing about the statement
    // itself.
    if (PQstatus(conn) != CONNECTION_OK)
        return true;
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    if (!state)
        return true;  // raised by the client library: the connection is in doubt
    // The first two characters of an SQLSTATE are its class: 40P01, a deadlock, counts as
    // unavailable, while 23505, a unique violation, is a refused statement.
    const std::string_view s = state;
    // 08 connection, 57 operator intervention, 53 resources, 40 serialization or deadlock
    return s.starts_with("08") || s.starts_with("57") || s.starts_with("53") || s.starts_with("40");
}

// One connection borrowed from the pool; given back (or dropped when it failed) at the end.
struct BorrowedConnection {
    // Only notes the pool; the connection arrives with borrowConnection.
    explicit BorrowedConnection(PgStore& from) : store(from) {}
    // Not copyable, as each loan must be given back exactly once.
    BorrowedConnection(const BorrowedConnection&) = delete;
    BorrowedConnection& operator=(const BorrowedConnection&) = delete;
    PgStore& store;
    // Null until borrowConnection succeeds. After a failure it stays null and the destructor does
    // nothing, since acquire has already undone its counts.
    PgConnection conn;
    // Makes the destructor close the connection instead of returning it to the idle list.
    bool broken = false;
    // Must be set before borrowConnection and left alone after it, because acquire and release
    // both count by it.
    bool siteRead = false;  // counted in the site's share of the pool
    ~BorrowedConnection()
    {
        if (conn)
            release(store, std::move(conn), !broken, siteRead);
    }
};

// What a statement's result means: ok, or the reason with the connection marked broken
// when the database cannot be reached.
StoreResult outcomeOf(BorrowedConnection& borrowed, const Result& out, std::string& error)
{
    // A refused statement returns failed and leaves the connection usable; only unavailable costs
    // the pool a connection.
    const StoreResult r = pgStatementResult(borrowed.store, borrowed.conn.get(), out.get(), error);
    if (r == StoreResult::unavailable)
        borrowed.broken = true;
    return r;
}

StoreResult run(BorrowedConnection& borrowed, StatementId id, const std::vector<std::string>& params, const Entry* name,
                Result& out, std::string& error)
{
    const Statement& s = statements()[id];
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    for (const std::string& p : params) {
        values.push_back(p.c_str());
        lengths.push_back(static_cast<int>(p.size()));
        formats.push_back(textFormat);
    }
    if (name) {  // the name goes second, as raw bytes
        values.insert(values.begin() + 1, name->name.data());
        lengths.insert(lengths.begin() + 1, static_cast<int>(name->name.size()));
        formats.insert(formats.begin() + 1, binaryFormat);
    }
    out.reset(PQexecPrepared(borrowed.conn.get(), s.name, s.params, values.data(), lengths.data(), formats.data(),
                             binaryFormat));
    return outcomeOf(borrowed, out, error);
}

std::int64_t int8At(const PGresult* r, int row, int column) { return PgColumns{r, row}.number(column); }
std::string bytesAt(const PGresult* r, int row, int column) { return PgColumns{r, row}.bytes(column); }

// The row columns starting at `first`.
Entry entryAt(const PGresult* r, int row, int first) { return scoreRowAt(PgColumns{r, row}, first); }

// Every failure to get a connection is reported as unavailable, a wrong password or a failed
// prepare included.
StoreResult borrowConnection(BorrowedConnection& borrowed, std::string& error)
{
    borrowed.conn = acquire(borrowed.store, borrowed.siteRead, error);
    return borrowed.conn ? StoreResult::ok : StoreResult::unavailable;
}

}  // namespace

// PQfinish is also needed for a connection that was never established, as it frees the object.
void PgConnectionCloser::operator()(PGconn* conn) const { PQfinish(conn); }

bool openPgStore(PgStore& store, const std::string& uri, int maxConnections, std::string& error)
{
    store.uri = uri;
    store.maxConnections = maxConnections;
    // Without statements at first: on a new database their tables do not exist until the migration
    // has run.
    PgConnection conn = connect(store, false, error);
    if (!conn)
        return false;
    if (std::string why; !migratePg(conn.get(), why)) {
        error = "cannot create or update the schema: " + cleanMessage(store, why.c_str());
        return false;
    }
    if (!prepareStatements(store, conn.get(), error))
        return false;
    // Written without poolLock, so no other thread may use the store until this function returns.
    store.connections = 1;
    store.idle.push_back(std::move(conn));
    std::vector<AuditRecord> seen;
    // Borrows from the pool, so the connection has to be in the idle list by now.
    if (pgAuditSince(store, 0, seen, error) != StoreResult::ok)
        return false;
    // The records come in id order, so the last has the highest id; 0 stands for an empty audit
    // table.
    store.auditAtLoad = seen.empty() ? 0 : seen.back().id;
    return true;
}

PgStore::~PgStore() { closePgStore(*this); }

// Call it only when no operation is running: the count drops to 0 whatever is on loan, and a later
// release would still put its connection back or count it off. A second call finds nothing left to
// close.
void closePgStore(PgStore& store)
{
    std::lock_guard guard(store.poolLock);
    store.idle.clear();
    store.connections = 0;
}

void pgOpenSpareConnection(PgStore& store)
{
    {
        std::lock_guard guard(store.poolLock);
        if (store.connections >= store.maxConnections)
            return;
        ++store.connections;
    }
    std::string error;
    PgConnection conn = connect(store, true, error);
    {
        std::lock_guard guard(store.poolLock);
        if (conn)
            store.idle.push_back(std::move(conn));
        else
            --store.connections;
    }
    store.connectionFree.notify_all();
}

void pgPrepareKnownTexts(PgStore& store)
{
    std::size_t count = 0;
    {
        std::lock_guard guard(store.poolLock);
        count = store.idle.size();
    }
    // One idle connection at a time, the longest idle first, each put back as the next to be
    // handed out: the others stay free for requests meanwhile.
    for (std::size_t i = 0; i < count; ++i) {
        PgConnection conn;
        {
            std::lock_guard guard(store.poolLock);
            if (store.idle.empty())
                return;
            conn = std::move(store.idle.front());
            store.idle.erase(store.idle.begin());
        }
        std::string error;
        const bool fine = PQconsumeInput(conn.get()) && PQstatus(conn.get()) == CONNECTION_OK && endedSnapshot(conn.get())
                          && prepareStatements(store, conn.get(), error, false);
        if (!fine)
            conn.reset();
        {
            std::lock_guard guard(store.poolLock);
            if (conn)
                store.idle.push_back(std::move(conn));  // behind the ones still to do
            else
                --store.connections;
        }
        store.connectionFree.notify_all();
    }
}

// Stores the round, or finds the one already stored under its key, then asks for the summary, all
// on one borrowed connection. `entry` is taken by value because a replay overwrites it with the
// stored row.
StoreResult savePgRound(PgStore& store, Entry entry, Saved& out, std::string& error)
{
    BorrowedConnection borrowed{store};
    if (const StoreResult r = borrowConnection(borrowed, error); r != StoreResult::ok)
        return r;
    Result result(nullptr, PQclear);
    StoreResult r = run(borrowed, insertRound,
                        {std::to_string(entry.mode), std::to_string(entry.points), std::to_string(entry.right),
                         std::to_string(entry.wrong), std::to_string(entry.time), entry.key},
                        &entry, result, error);
    if (r != StoreResult::ok)
        return r;
    // ON CONFLICT DO NOTHING returns no row for a key that is already there.
    out.replay = PQntuples(result.get()) == 0;
    if (out.replay) {
        // Stored before, by this service or another: answer with that row.
        r = run(borrowed, roundByKey, {entry.key}, nullptr, result, error);
        if (r != StoreResult::ok)
            return r;
        // The row may have been deleted between the two statements; there is then nothing to
        // answer with.
        if (PQntuples(result.get()) != 1) {
            error = "the stored round of a known key was not found";
            return StoreResult::failed;
        }
        // The answer uses the stored values, even where those just sent differ. They are copied
        // out before the next run replaces the result.
        entry = entryAt(result.get(), 0, 0);
    } else {
        // received_ms is not among the inserted columns, so the database supplies it and it has to
        // be read back for the tie order.
        entry.id = int8At(result.get(), 0, 0);
        entry.receivedMs = int8At(result.get(), 0, 1);
    }
    // A statement of its own, because the insert's snapshot would not show the new row to a query
    // within it. Rounds stored by others in between are counted too.
    r = run(borrowed, roundSummary,
            {std::to_string(entry.mode), std::to_string(entry.points), std::to_string(entry.time),
             std::to_string(entry.receivedMs), std::to_string(entry.id), std::to_string(summaryTopEntries)},
            nullptr, result, error);
    if (r != StoreResult::ok)
        return r;
    const PGresult* summary = result.get();
    auto top = std::make_shared<std::vector<Entry>>();
    for (int row = 0; row < PQntuples(summary); ++row) {
        // With no rounds in the mode, the LEFT JOIN gives one row whose entry columns are null; it
        // carries only rank and total.
        if (!PQgetisnull(summary, row, 2))
            top->push_back(entryAt(summary, row, 2));
    }
    // Rank and total repeat on each row, so the first is enough.
    out.rank = PQntuples(summary) > 0 ? int8At(summary, 0, 0) : 1;
    out.entriesInMode = PQntuples(summary) > 0 ? int8At(summary, 0, 1) : 1;
    out.top = std::move(top);
    out.entry = std::move(entry);
    return StoreResult::ok;
}

StoreResult pgTopEntries(PgStore& store, int mode, TopEntries& out, std::string& error)
{
    // siteRead stays false, so this read may use the whole pool and does not wait for the site's
    // share.
    BorrowedConnection borrowed{store};
    if (const StoreResult r = borrowConnection(borrowed, error); r != StoreResult::ok)
        return r;
    Result result(nullptr, PQclear);
    const StoreResult r =
        run(borrowed, topOfMode, {std::to_string(mode), std::to_string(keptTopEntries)}, nullptr, result, error);
    if (r != StoreResult::ok)
        return r;
    auto top = std::make_shared<std::vector<Entry>>();
    for (int row = 0; row < PQntuples(result.get()); ++row)
        top->push_back(entryAt(result.get(), row, 0));
    // Assigned only on success; after an error the caller keeps its former list.
    out = std::move(top);
    return StoreResult::ok;
}

namespace {

// A statement run once, with text parameters and results in `resultFormat`.
StoreResult runOnce(BorrowedConnection& borrowed, const char* sql, const std::vector<std::string>& params, Result& out,
                    std::string& error, int resultFormat)
{
    // The values go as C strings without lengths, so they must not contain a zero byte; names need
    // run or runSql instead.
    std::vector<const char*> values;
    for (const std::string& p : params)
        values.push_back(p.c_str());
    // No types are passed, so the server infers them from the SQL; where the context does not
    // settle a type, the SQL needs a cast.
    out.reset(PQexecParams(borrowed.conn.get(), sql, static_cast<int>(params.size()), nullptr, values.data(), nullptr,
                           nullptr, resultFormat));
    return outcomeOf(borrowed, out, error);
}

// A statement run once, with text parameters and text results.
StoreResult runText(BorrowedConnection& borrowed, const char* sql, const std::vector<std::string>& params, Result& out,
                    std::string& error)
{
    return runOnce(borrowed, sql, params, out, error, textFormat);
}

}  // namespace

// Appends to `out` without clearing it. The comparison is strict, so passing the last id seen
// brings only newer records.
StoreResult pgAuditSince(PgStore& store, std::int64_t after, std::vector<AuditRecord>& out, std::string& error)
{
    BorrowedConnection borrowed{store};
    if (const StoreResult r = borrowConnection(borrowed, error); r != StoreResult::ok)
        return r;
    Result result(nullptr, PQclear);
    const StoreResult r = runText(borrowed, "SELECT id, action, rows FROM audit WHERE id > $1 ORDER BY id",
                                  {std::to_string(after)}, result, error);
    if (r != StoreResult::ok)
        return r;
    for (int row = 0; row < PQntuples(result.get()); ++row)
        out.push_back({std::strtoll(PQgetvalue(result.get(), row, 0), nullptr, 10), PQgetvalue(result.get(), row, 1),
                       PQgetvalue(result.get(), row, 2)});
    return StoreResult::ok;
}

// Appends both lists to `out`. Each row carries a tag, 'n' for a name and 'a' for an address,
// since one UNION returns both kinds.
StoreResult pgReadBlocks(PgStore& store, Blocks& out, std::string& error)
{
    BorrowedConnection borrowed{store};
    if (const StoreResult r = borrowConnection(borrowed, error); r != StoreResult::ok)
        return r;
    Result result(nullptr, PQclear);
    // Both lists in one snapshot; names as hex, so that any byte arrives.
    StoreResult r = runText(borrowed,
                            "SELECT 'n', encode(name, 'hex') FROM blocked_names"
                            " UNION ALL SELECT 'a', address FROM blocked_addresses",
                            {}, result, error);
    if (r != StoreResult::ok)
        return r;
    for (int row = 0; row < PQntuples(result.get()); ++row) {
        const std::string value = PQgetvalue(result.get(), row, 1);
        if (*PQgetvalue(result.get(), row, 0) == 'a') {
            AddressRange range;
            // Text that does not parse as a range is left out, and the remaining rows are still
            // read.
            if (parseAddressRange(value, range))
                out.addresses.push_back(range);
            continue;
        }
        std::string name;
        // Two hex digits make one byte: "4a6f" gives 0x4a and 0x6f, the name "Jo".
        for (std::size_t i = 0; i + 1 < value.size(); i += 2)
            name += static_cast<char>(std::stoi(value.substr(i, 2), nullptr, 16));
        out.names.push_back(std::move(name));
    }
    return StoreResult::ok;
}

namespace {

#define PG_NOT_BLOCKED " AND name NOT IN (SELECT name FROM " SUMSPRINT_BLOCKED_FORMS ")"

// A parameter of a site query: text, or raw bytes (names).
struct Param {
    std::string value;
    // When false, runSql declares the parameter as bigint, so the text has to be a whole number.
    bool bytes = false;
};

// One unprepared statement on a pooled connection, rows in binary.
StoreResult runSql(PgStore& store, const char* sql, const std::vector<Param>& params, Result& out, std::string& error)
{
    BorrowedConnection borrowed{store};
    // Set before borrowing, so that acquire applies the site's share.
    borrowed.siteRead = true;
    if (const StoreResult r = borrowConnection(borrowed, error); r != StoreResult::ok)
        return r;
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    std::vector<Oid> types;
    for (const Param& p : params) {
        values.push_back(p.value.data());
        lengths.push_back(static_cast<int>(p.value.size()));
        formats.push_back(p.bytes ? binaryFormat : textFormat);
        types.push_back(p.bytes ? byteaType : int8Type);
    }
    // The result does not depend on the connection, so callers read the rows after it has gone
    // back to the pool.
    out.reset(PQexecParams(borrowed.conn.get(), sql, static_cast<int>(params.size()), types.data(), values.data(),
                           lengths.data(), formats.data(), binaryFormat));
    const ExecStatusType status = PQresultStatus(out.get());
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK)
        return StoreResult::ok;
    // Read while the connection is still held; the message belongs to it and changes with its next
    // use.
    error = cleanMessage(store, PQerrorMessage(borrowed.conn.get()));
    if (unavailable(borrowed.conn.get(), out.get())) {
        borrowed.broken = true;
        return StoreResult::unavailable;
    }
    return StoreResult::failed;
}

}  // namespace

StoreResult savePgRoundAt(PgStore& store, Entry entry, Saved& out, std::string& error)
{
    // Kept aside because savePgRound replaces entry.receivedMs with the database's own time.
    const std::int64_t receivedMs = entry.receivedMs;
    StoreResult r = savePgRound(store, std::move(entry), out, error);
    // A replay keeps the time it was first stored with.
    if (r != StoreResult::ok || out.replay)
        return r;
    Result result(nullptr, PQclear);
    // savePgRound has already returned its connection, so this second loan cannot wait on the
    // first, even in a pool of one.
    r = runSql(store, "UPDATE scores SET received_ms = $1 WHERE id = $2",
               {{std::to_string(receivedMs)}, {std::to_string(out.entry.id)}}, result, error);
    if (r == StoreResult::ok)
        out.entry.receivedMs = receivedMs;
    return r;
}

StoreResult pgPeriodTop(PgStore& store, int mode, std::int64_t sinceMs, int length, std::vector<Entry>& out,
                        std::string& error)
{
    // Cleared first, so that after an error the caller holds an empty list and no old rows.
    out.clear();
    Result r(nullptr, PQclear);
    // The lower bound is inclusive: a round received exactly at sinceMs counts.
    const StoreResult res = runSql(store,
                                   "SELECT " ROW_COLUMNS " FROM scores WHERE mode = $1 AND received_ms >= $2" PG_NOT_BLOCKED
                                   " ORDER BY " RANKING_ORDER " LIMIT $3",
                                   {{std::to_string(mode)}, {std::to_string(sinceMs)}, {std::to_string(length)}}, r, error);
    if (res != StoreResult::ok)
        return res;
    for (int row = 0; row < PQntuples(r.get()); ++row)
        out.push_back(entryAt(r.get(), row, 0));
    return StoreResult::ok;
}

StoreResult pgPlayerRounds(PgStore& store, const std::string& name, int limit, std::vector<Entry>& out,
                           std::string& error)
{
    out.clear();
    Result r(nullptr, PQclear);
    // Newest first; the id settles rounds received in the same millisecond, so the LIMIT cuts at a
    // definite place.
    const StoreResult res = runSql(store,
                                   "SELECT " ROW_COLUMNS " FROM scores WHERE name = $1" PG_NOT_BLOCKED
                                   " ORDER BY received_ms DESC, id DESC LIMIT $2",
                                   {{name, true}, {std::to_string(limit)}}, r, error);
    if (res != StoreResult::ok)
        return res;
    for (int row = 0; row < PQntuples(r.get()); ++row)
        out.push_back(entryAt(r.get(), row, 0));
    return StoreResult::ok;
}

StoreResult pgSearchNames(PgStore& store, std::string_view text, int limit, std::vector<std::string>& out,
                          std::string& error)
{
    out.clear();
    Result r(nullptr, PQclear);
    // Compared in the escape form (bytes above 0x7E as \ooo), where lower() folds ASCII letters only.
    const StoreResult res = runSql(store,
                                   "SELECT name FROM scores"
                                   " WHERE position(lower(encode($1, 'escape')) IN lower(encode(name, 'escape'))) > 0"
                                   PG_NOT_BLOCKED " GROUP BY name ORDER BY"
                                   " position(lower(encode($1, 'escape')) IN lower(encode(name, 'escape'))) != 1, name"
                                   " LIMIT $2",
                                   {{std::string(text), true}, {std::to_string(limit)}}, r, error);
    if (res != StoreResult::ok)
        return res;
    for (int row = 0; row < PQntuples(r.get()); ++row)
        out.push_back(bytesAt(r.get(), row, 0));
    return StoreResult::ok;
}

namespace {

// The round's rank and the rounds up to $6 places above and below it, best first, in one
// snapshot. Both halves walk the ranking index from the round outwards.
#define AROUND_MODE "mode = $1::bigint"
#define AROUND_AFTER "(time_ms, received_ms, id) >= ($3::bigint, $4::bigint, $5::bigint)"
#define AROUND_BEFORE "(time_ms, received_ms, id) < ($3::bigint, $4::bigint, $5::bigint)"
#define REVERSED_ORDER "points, time_ms DESC, received_ms DESC, id DESC"
const std::string& aroundSql()
{
    static const std::string sql =
        "WITH above AS (SELECT * FROM ("
        "  (SELECT " ROW_COLUMNS " FROM scores WHERE " AROUND_MODE " AND points = $2::bigint AND " AROUND_BEFORE
        "   ORDER BY time_ms DESC, received_ms DESC, id DESC LIMIT $6::bigint)"
        "  UNION ALL (SELECT " ROW_COLUMNS " FROM scores WHERE " AROUND_MODE " AND points > $2::bigint"
        "   ORDER BY " REVERSED_ORDER " LIMIT $6::bigint)) a ORDER BY " REVERSED_ORDER " LIMIT $6::bigint),"
        " below AS (SELECT * FROM ("
        "  (SELECT " ROW_COLUMNS " FROM scores WHERE " AROUND_MODE " AND points = $2::bigint AND " AROUND_AFTER
        "   ORDER BY time_ms, received_ms, id LIMIT $6::bigint + 1)"
        "  UNION ALL (SELECT " ROW_COLUMNS " FROM scores WHERE " AROUND_MODE " AND points < $2::bigint"
        "   ORDER BY " RANKING_ORDER " LIMIT $6::bigint + 1)) b ORDER BY " RANKING_ORDER " LIMIT $6::bigint + 1)"
        " SELECT "
        + rankSql({"$1::bigint", "$2::bigint", "$3::bigint", "$4::bigint", "$5::bigint"})
        + " AS rank, n.* FROM (SELECT * FROM above UNION ALL SELECT * FROM below) n ORDER BY " RANKING_ORDER;
    return sql;
}
#undef AROUND_MODE
#undef AROUND_AFTER
#undef AROUND_BEFORE
#undef REVERSED_ORDER

// A statement run once, with text parameters and binary results.
StoreResult runBinary(BorrowedConnection& borrowed, const char* sql, const std::vector<std::string>& params,
                      Result& out, std::string& error)
{
    return runOnce(borrowed, sql, params, out, error, binaryFormat);
}

}  // namespace

StoreResult pgRoundsAround(PgStore& store, const Entry& round, int reach, Neighbours& out, std::string& error)
{
    out = {};
    if (reach < 0) {
        error = "bad reach";
        return StoreResult::failed;
    }
    BorrowedConnection borrowed{store};
    if (const StoreResult r = borrowConnection(borrowed, error); r != StoreResult::ok)
        return r;
    Result result(nullptr, PQclear);
    const StoreResult r = runBinary(borrowed, aroundSql().c_str(),
                                    {std::to_string(round.mode), std::to_string(round.points), std::to_string(round.time),
                                     std::to_string(round.receivedMs), std::to_string(round.id), std::to_string(reach)},
                                    result, error);
    if (r != StoreResult::ok)
        return r;
    std::vector<Entry> rows;
    std::int64_t firstRank = 0;
    for (int row = 0; row < PQntuples(result.get()); ++row) {
        rows.push_back(entryAt(result.get(), row, 1));
        if (rows.back().id == round.id)
            firstRank = int8At(result.get(), row, 0) - row;
    }
    if (firstRank > 0) {  // else the round was removed meanwhile
        out.firstRank = firstRank;
        out.entries = std::move(rows);
    }
    return StoreResult::ok;
}


namespace {

// How a snapshot text is to run on one connection: prepared under `name` (first preparing
// it when `prepare`), or unprepared when `name` is empty.
struct TextOnConnection {
    std::string key;
    std::string name;
    std::size_t place = 0;
    bool prepare = false;
};

TextOnConnection textOnConnection(PgStore& store, PGconn* conn, const std::string& sql, const std::vector<Oid>& types)
{
    TextOnConnection t;
    PreparedTexts* kept = preparedTextsOf(conn);
    if (!kept)
        return t;
    t.key = textKey(sql, types);
    if (const auto it = kept->names.find(t.key); it != kept->names.end()) {
        t.name = it->second;
        return t;
    }
    // Its place among the store's texts, the same on every connection; a new text takes the
    // next, at once, so that two connections preparing new texts never share a name.
    {
        std::lock_guard guard(store.textsLock);
        if (const auto it = store.textPlaces.find(t.key); it != store.textPlaces.end()) {
            t.place = it->second;
        } else if (store.texts.size() >= preparedStatementsPerConnection) {
            return t;
        } else {
            t.place = store.texts.size();
            store.texts.push_back({sql, types});
            store.textPlaces.emplace(t.key, t.place);
        }
    }
    t.name = textName(t.place);
    t.prepare = true;
    return t;
}

// Notes what preparing `t` on `conn` gave: kept with the connection, or refused by the
// server (then left to the reads that ask for it, not prepared on new connections).
void notePrepared(PgStore& store, PGconn* conn, const TextOnConnection& t, const PGresult* outcome)
{
    if (PQresultStatus(outcome) == PGRES_COMMAND_OK) {
        ++store.preparedOnDemand;
        if (PreparedTexts* kept = preparedTextsOf(conn))
            kept->names.emplace(t.key, t.name);
    } else if (!unavailable(conn, outcome)) {
        std::lock_guard guard(store.textsLock);
        store.texts[t.place].refused = true;
    }
}

constexpr const char* snapshotBegin = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";

// The snapshot's first statement in one round trip with its BEGIN (and its preparing):
// the result of the first of them that failed, or the statement's.
Result firstInSnapshot(PgStore& store, PGconn* conn, const TextOnConnection& t, const std::string& sql,
                       const PgParams& p, bool& begun)
{
    const int n = p.count();
    const bool prepared = !t.name.empty();
    const std::size_t count = t.prepare ? 3 : 2;
    Result failure(nullptr, PQclear);
    Result answer(nullptr, PQclear);
    if (!PQenterPipelineMode(conn))
        return Result(PQmakeEmptyPGresult(conn, PGRES_FATAL_ERROR), PQclear);
    bool sent = PQsendQueryParams(conn, snapshotBegin, 0, nullptr, nullptr, nullptr, nullptr, textFormat) == 1;
    if (sent && t.prepare)
        sent = PQsendPrepare(conn, t.name.c_str(), sql.c_str(), n, p.types.data()) == 1;
    if (sent)
        sent = (prepared ? PQsendQueryPrepared(conn, t.name.c_str(), n, p.values.data(), p.lengths.data(),
                                               p.formats.data(), binaryFormat)
                         : PQsendQueryParams(conn, sql.c_str(), n, p.types.data(), p.values.data(), p.lengths.data(),
                                             p.formats.data(), binaryFormat))
               == 1;
    sent = sent && PQpipelineSync(conn) == 1;
    for (std::size_t i = 0; sent && i < count; ++i) {
        Result r(PQgetResult(conn), PQclear);
        if (!r) {
            sent = false;
            break;
        }
        while (PGresult* rest = PQgetResult(conn))  // up to the end of this command's results
            PQclear(rest);
        const ExecStatusType status = PQresultStatus(r.get());
        if (i == 0)
            begun = status == PGRES_COMMAND_OK;
        if (t.prepare && i == 1)
            notePrepared(store, conn, t, r.get());
        if (i + 1 == count)
            answer = std::move(r);
        else if (status != PGRES_COMMAND_OK && !failure)
            failure = std::move(r);
    }
    if (sent) {
        Result sync(PQgetResult(conn), PQclear);
        sent = sync && PQresultStatus(sync.get()) == PGRES_PIPELINE_SYNC;
    }
    if (!PQexitPipelineMode(conn) || !sent)  // the connection is in doubt
        return Result(PQmakeEmptyPGresult(conn, PGRES_FATAL_ERROR), PQclear);
    return failure ? std::move(failure) : std::move(answer);
}

}  // namespace

Result pgSnapshotExec(PgStore& store, PGconn* conn, PgSnapshot& snapshot, const std::string& sql, const PgParams& p)
{
    const TextOnConnection t = textOnConnection(store, conn, sql, p.types);
    if (!snapshot.begun)
        return firstInSnapshot(store, conn, t, sql, p, snapshot.begun);
    if (t.prepare) {
        Result r(PQprepare(conn, t.name.c_str(), sql.c_str(), p.count(), p.types.data()), PQclear);
        notePrepared(store, conn, t, r.get());
        if (PQresultStatus(r.get()) != PGRES_COMMAND_OK)
            return r;
    }
    return Result(t.name.empty() ? PQexecParams(conn, sql.c_str(), p.count(), p.types.data(), p.values.data(),
                                                p.lengths.data(), p.formats.data(), binaryFormat)
                                 : PQexecPrepared(conn, t.name.c_str(), p.count(), p.values.data(), p.lengths.data(),
                                                  p.formats.data(), binaryFormat),
                  PQclear);
}

bool PgStore::readsWait() const { return true; }
StoreResult PgStore::save(Entry entry, Saved& out, std::string& error)
{
    return savePgRound(*this, std::move(entry), out, error);
}
StoreResult PgStore::saveAt(Entry entry, Saved& out, std::string& error)
{
    return savePgRoundAt(*this, std::move(entry), out, error);
}
StoreResult PgStore::top(int mode, TopEntries& out, std::string& error) { return pgTopEntries(*this, mode, out, error); }
StoreResult PgStore::probe(std::string& error)
{
    TopEntries top;
    return pgTopEntries(*this, 1, top, error);
}
StoreResult PgStore::auditRecordsSince(std::int64_t after, std::vector<AuditRecord>& out, std::string& error)
{
    return pgAuditSince(*this, after, out, error);
}
StoreResult PgStore::readBlocks(Blocks& out, std::string& error) { return pgReadBlocks(*this, out, error); }
// The database ranks: nothing is kept in memory.
StoreResult PgStore::unrank(const std::vector<Entry>&, std::string&) { return StoreResult::ok; }
StoreResult PgStore::periodTop(int mode, std::int64_t sinceMs, int length, std::vector<Entry>& out, std::string& error)
{
    return pgPeriodTop(*this, mode, sinceMs, length, out, error);
}
StoreResult PgStore::playerRounds(const std::string& name, int limit, std::vector<Entry>& out, std::string& error)
{
    return pgPlayerRounds(*this, name, limit, out, error);
}
StoreResult PgStore::searchNames(std::string_view text, int limit, std::vector<std::string>& out, std::string& error)
{
    return pgSearchNames(*this, text, limit, out, error);
}
StoreResult PgStore::roundsAround(const Entry& round, int reach, Neighbours& out, std::string& error)
{
    return pgRoundsAround(*this, round, reach, out, error);
}

StoreResult PgStore::readSnapshot(const SnapshotWork& work, std::string& error)
{
    BorrowedConnection borrowed{*this};
    if (const StoreResult r = borrowConnection(borrowed, error); r != StoreResult::ok)
        return r;
    PGconn* conn = borrowed.conn.get();
    PgSnapshot snapshot;  // begun by its first statement
    const SqlQuery query = [&](const std::string& sql, const std::vector<SqlValue>& params, std::vector<SqlRow>& rows,
                               std::string& qe) { return pgSnapshotQuery(*this, conn, snapshot, sql, params, rows, qe); };
    const StoreResult r = work(query, error);
    if (r == StoreResult::unavailable)
        borrowed.broken = true;
    if (!snapshot.begun || borrowed.broken)
        return r;  // nothing to end, or a connection that is dropped
    if (r == StoreResult::ok) {
        // Read only: its COMMIT changes nothing and the answer is complete, so the read does
        // not wait for it. The connection's next use reads the answer first, and a connection
        // whose COMMIT failed is dropped there.
        PreparedTexts* kept = preparedTextsOf(conn);
        if (kept && PQsendQueryParams(conn, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, textFormat) == 1)
            kept->commitSent = true;
        else
            borrowed.broken = true;
        return r;
    }
    Result rollback(nullptr, PQclear);
    std::string ignored;
    if (runText(borrowed, "ROLLBACK", {}, rollback, ignored) != StoreResult::ok)
        borrowed.broken = true;
    return r;
}

StoreResult pgStatementResult(PgStore& store, PGconn* conn, const PGresult* result, std::string& error)
{
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK)
        return StoreResult::ok;
    // The result's own message: in a pipeline the connection's may be another command's, or none.
    const char* message = result ? PQresultErrorMessage(result) : "";
    error = cleanMessage(store, *message ? message : PQerrorMessage(conn));
    return unavailable(conn, result) ? StoreResult::unavailable : StoreResult::failed;
}

}  // namespace server
