// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/store/moderation.h"

#include "protocol/text.h"
#include "server/ops/clock.h"
#include "server/store/migrations.h"
#include "server/store/pg_store.h"
#include "server/store/transaction.h"

#include <libpq-fe.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace server {
namespace {

constexpr std::size_t nameColumn = 2;
constexpr std::size_t keyColumn = 7;
constexpr const char* pgApplicationName = "sumsprint-highscore admin";

nlohmann::json rowObject(const SqlRow& row)
{
    static const std::vector<std::string> names = scoreColumnNames();
    nlohmann::json j = nlohmann::json::object();
    for (std::size_t c = 0; c < row.size() && c < names.size(); ++c) {
        if (c == nameColumn)
            j[names[c]] = highscore::cp1252ToUtf8(row[c].bytes);
        else if (c == keyColumn)
            j[names[c]] = row[c].bytes;
        else
            j[names[c]] = row[c].number;
    }
    return j;
}

// The removed rows in the form the services read (removedRows): id, mode, points, time among them.
std::string auditRows(const std::vector<SqlRow>& rows)
{
    nlohmann::json all = nlohmann::json::array();
    for (const SqlRow& row : rows) {
        nlohmann::json j = rowObject(row);
        j["time"] = j["time_ms"];
        all.push_back(std::move(j));
    }
    return all.dump();
}

}  // namespace

std::string scoreRowJson(const SqlRow& row) { return rowObject(row).dump(); }

bool ModerationStore::execOn(ModerationStore* db, const std::string& sql, std::string& error) { return db->exec(sql, error); }

ModerationStore::Outcome ModerationStore::inTransaction(Kind kind, const std::function<bool(std::string&)>& work,
                                                        std::string& error)
{
    Transaction<ModerationStore, execOn> transaction(this, beginText(kind), error);
    if (!transaction.begun())
        return Outcome::notBegun;
    return work(error) && transaction.commit(error) ? Outcome::committed : Outcome::failed;
}

bool ModerationStore::run(const std::string& sql, const std::vector<SqlValue>& params, std::vector<SqlRow>& rows,
                          std::string& error)
{
    rows.clear();
    return query(
        sql, params,
        [&rows](SqlRow&& row) {
            rows.push_back(std::move(row));
            return true;
        },
        error);
}

bool ModerationStore::audited(const std::string& action, const std::string& detail, std::string& error,
                              const std::function<bool(std::string& rows, std::string& error)>& change)
{
    return inTransaction(Kind::write,
                         [&](std::string& e) {
                             std::string rows = "[]";
                             std::vector<SqlRow> ignored;
                             return change(rows, e)
                                    && run("INSERT INTO audit (at_ms, action, detail, rows) VALUES (?1, ?2, ?3, ?4)",
                                           {sqlNumber(unixNowMs()), sqlText(action), sqlText(detail), sqlText(rows)},
                                           ignored, e);
                         },
                         error)
           == Outcome::committed;
}

bool ModerationStore::auditedRead(const std::string& action, const std::string& detail, std::string& error,
                                  const std::function<bool(std::string& error)>& read)
{
    const Outcome outcome = inTransaction(Kind::snapshot, read, error);
    if (outcome == Outcome::notBegun)
        return false;
    // Recorded also when the read failed part way, or only its COMMIT: what was read may have been seen.
    const bool ok = outcome == Outcome::committed;
    std::string auditError;
    const bool recorded = audited(action, ok ? detail : detail + (detail.empty() ? "" : " ") + "(incomplete)",
                                  auditError, [](std::string&, std::string&) { return true; });
    if (ok && !recorded)
        error = "the audit record could not be written: " + auditError;
    return ok && recorded;
}

bool ModerationStore::list(const RoundFilter& filter, std::vector<RankedEntry>& out, std::string& error)
{
    out.clear();
    // Ranks over the whole mode, then the filters.
    const std::string sql = std::string("SELECT rank, ") + scoreColumns + " FROM (SELECT " + scoreColumns
                            + ", row_number() OVER (PARTITION BY mode ORDER BY " + rankingOrder()
                            + ") AS rank FROM scores) ranked WHERE (?1 = 0 OR mode = ?1) AND received_ms >= ?2"
                            + (filter.name ? " AND name = ?3" : "") + " ORDER BY mode, rank"
                            + (filter.limit > 0 ? " LIMIT " + std::to_string(filter.limit) : "");
    std::vector<SqlValue> params = {sqlNumber(filter.mode), sqlNumber(filter.sinceMs)};
    if (filter.name)
        params.push_back(sqlBytes(*filter.name));
    return auditedRead("list", "", error, [&](std::string& e) {
        return query(
            sql, params,
            [&out](SqlRow&& row) {
                out.push_back({row[0].number, scoreRowAt(SqlRowColumns{row}, 1)});
                return true;
            },
            e);
    });
}

bool ModerationStore::exportRows(const std::string& detail, const ScoreRowSink& sink, std::string& error)
{
    const std::string sql = std::string("SELECT ") + scoreColumns + " FROM scores ORDER BY id";
    return auditedRead("export", detail, error, [&](std::string& e) {
        bool wanted = true;
        const bool read = query(
            sql, {},
            [&](SqlRow&& row) {
                wanted = sink(row);
                return wanted;
            },
            e);
        if (read && !wanted)
            e = "the export stopped";
        return read && wanted;
    });
}

bool ModerationStore::remove(RemoveBy by, const std::vector<std::string>& keys, const std::string& detail,
                             std::vector<Entry>& removed, std::vector<bool>& matched, std::string& error)
{
    removed.clear();
    matched.assign(keys.size(), false);
    const bool byName = by == RemoveBy::name;
    const std::string condition = byName ? "name = ?1" : "id = ?1";
    auto keyOf = [&](const std::string& k) { return byName ? sqlBytes(k) : sqlNumber(std::stoll(k)); };
    return audited(byName ? "remove-name" : "remove", detail, error, [&](std::string& rows, std::string& e) {
        std::vector<SqlValue> values;
        for (const std::string& k : keys)
            values.push_back(keyOf(k));
        if (!lockForRemoval(condition, values, e))
            return false;
        std::vector<SqlRow> all, some;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (!run("DELETE FROM scores WHERE " + condition + " RETURNING " + scoreColumns, {values[i]}, some, e))
                return false;
            matched[i] = !some.empty();
            all.insert(all.end(), some.begin(), some.end());
        }
        for (const SqlRow& row : all)
            removed.push_back(scoreRowAt(SqlRowColumns{row}));
        rows = auditRows(all);
        return true;
    });
}

bool ModerationStore::setBlock(BlockOf what, bool blocking, const std::string& value, const std::string& detail,
                               bool& changed, std::string& error)
{
    const bool address = what == BlockOf::address;
    const std::string table = address ? "blocked_addresses" : "blocked_names";
    const std::string column = address ? "address" : "name";
    const std::string sql = blocking ? "INSERT INTO " + table + " (" + column + ", since_ms) VALUES (?1, ?2)"
                                           + " ON CONFLICT (" + column + ") DO NOTHING RETURNING " + column
                                     : "DELETE FROM " + table + " WHERE " + column + " = ?1 RETURNING " + column;
    std::vector<SqlValue> params = {address ? sqlText(value) : sqlBytes(value)};
    if (blocking)
        params.push_back(sqlNumber(unixNowMs()));
    const std::string action = std::string(blocking ? "" : "un") + "block-" + column;
    std::vector<SqlRow> rows;
    changed = false;
    return audited(action, detail, error, [&](std::string&, std::string& e) {
        if (!run(sql, params, rows, e))
            return false;
        changed = !rows.empty();
        return true;
    });
}

// ---- SQLite

SqliteModeration::SqliteModeration(SqliteDb db, std::string path) : db_(std::move(db)), path_(std::move(path)) {}

bool SqliteModeration::exec(const std::string& sql, std::string& error) { return sqliteExec(db_.get(), sql, error); }

bool SqliteModeration::query(const std::string& sql, const std::vector<SqlValue>& params,
                             const std::function<bool(SqlRow&&)>& sink, std::string& error)
{
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db_.get());
        return false;
    }
    const SqliteStatement st(raw);
    bindSqliteParams(raw, params);
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW)
        if (!sink(sqliteRow(raw)))
            return true;
    if (rc != SQLITE_DONE) {
        error = sqlite3_errmsg(db_.get());
        return false;
    }
    return true;
}

// A snapshot in WAL mode never holds up the writer.
std::string SqliteModeration::beginText(Kind kind) const
{
    return kind == Kind::snapshot ? "BEGIN DEFERRED" : "BEGIN IMMEDIATE";
}

const char* SqliteModeration::rankingOrder() const { return sqliteRankingOrder; }

// A write transaction holds the whole file: nothing to lock first.
bool SqliteModeration::lockForRemoval(const std::string&, const std::vector<SqlValue>&, std::string&) { return true; }

bool SqliteModeration::backup(const std::string& file, std::string& error)
{
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) {
        error = file + " exists already; give a new file name";
        return false;
    }
    // Written under another name first: a failed copy never stands under the given one.
    const std::string partial = file + ".partial";
    // The copy, its journal and what a failure leaves: removed, never followed.
    const auto removePartial = [&] {
        std::error_code ignored;
        for (const char* suffix : {"", "-journal", "-wal", "-shm"})
            std::filesystem::remove(partial + suffix, ignored);
    };
    {
        // Made here, new and not through a link: a name planted beforehand (a symbolic
        // link to another file, say) makes the backup fail instead of writing through it.
        const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            const int why = errno;
            error = "cannot create " + partial + ": " + std::strerror(why)
                    + (why == EEXIST ? " (left by an earlier backup? remove it first)" : "");
            return false;
        }
        ::close(fd);
        sqlite3* raw = nullptr;
        const int rc = sqlite3_open_v2(partial.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
        SqliteDb target(raw);
        if (rc != SQLITE_OK) {
            const std::string why = raw ? sqlite3_errmsg(raw) : "out of memory";
            target.reset();
            removePartial();
            error = "cannot create " + partial + ": " + why;
            return false;
        }
        sqlite3_backup* copy = sqlite3_backup_init(raw, "main", db_.get(), "main");
        int step = copy ? sqlite3_backup_step(copy, -1) : SQLITE_ERROR;
        while (step == SQLITE_BUSY || step == SQLITE_LOCKED) {
            sqlite3_sleep(10);
            step = sqlite3_backup_step(copy, -1);
        }
        const int done = copy ? sqlite3_backup_finish(copy) : SQLITE_ERROR;
        if (step != SQLITE_DONE || done != SQLITE_OK) {
            error = "the backup failed: " + std::string(sqlite3_errmsg(raw));
            target.reset();  // closed first, so that nothing is written after the removal
            removePartial();
            return false;
        }
    }
    std::filesystem::rename(partial, file, ec);
    if (ec) {
        removePartial();
        error = "cannot name the backup " + file + ": " + ec.message();
        return false;
    }
    std::string auditError;
    if (!audited("backup", file, auditError, [](std::string&, std::string&) { return true; })) {
        error = "the backup is made, but the audit failed: " + auditError;
        return false;
    }
    return true;
}

bool openSqliteForModeration(const std::string& path, SqliteDb& out, std::string& error)
{
    if (!std::filesystem::is_regular_file(path)) {
        error = "there is no database file " + path;
        return false;
    }
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    out.reset(raw);
    if (rc != SQLITE_OK) {
        error = raw ? sqlite3_errmsg(raw) : "out of memory";
        return false;
    }
    sqlite3_busy_timeout(raw, busyTimeoutMs);
    return sqliteExec(raw, "PRAGMA synchronous=FULL", error) && migrateSqlite(raw, error);
}

// ---- PostgreSQL

namespace {

class PgModeration final : public ModerationStore {
public:
    PgModeration(PgConnection conn, std::string location) : conn_(std::move(conn)), location_(std::move(location)) {}
    bool backup(const std::string&, std::string& error) override
    {
        error = "backup copies SQLite databases; for PostgreSQL use pg_dump, e.g. "
                "pg_dump --format=custom --file BACKUP DATABASE-URI";
        return false;
    }

protected:
    bool exec(const std::string& sql, std::string& error) override
    {
        if (pgExec(conn_.get(), sql, error))
            return true;
        error = withoutPasswords(error, location_);
        return false;
    }
    // Rows arrive one at a time, so that an export of any size needs little memory.
    bool query(const std::string& liteSql, const std::vector<SqlValue>& params, const std::function<bool(SqlRow&&)>& sink,
               std::string& error) override
    {
        const std::string sql = pgPlaceholders(liteSql);
        const PgParams p(params);
        PGconn* conn = conn_.get();
        if (!PQsendQueryParams(conn, sql.c_str(), p.count(), p.types.data(), p.values.data(), p.lengths.data(),
                               p.formats.data(), 1)) {
            error = withoutPasswords(PQerrorMessage(conn), location_);
            return false;
        }
        PQsetSingleRowMode(conn);
        bool ok = true;
        bool wanted = true;
        // Every result is read, also after a failure, so that the connection is ready again.
        while (PGresult* raw = PQgetResult(conn)) {
            const std::unique_ptr<PGresult, decltype(&PQclear)> r(raw, PQclear);
            const ExecStatusType status = PQresultStatus(raw);
            if (status == PGRES_SINGLE_TUPLE) {
                wanted = wanted && sink(pgRow(raw, 0));
            } else if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && ok) {
                error = withoutPasswords(PQresultErrorMessage(raw), location_);
                ok = false;
            }
        }
        return ok;
    }
    std::string beginText(Kind kind) const override
    {
        return kind == Kind::snapshot ? "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"
                                      : "BEGIN; SELECT pg_advisory_xact_lock(" + std::to_string(pgSchemaLockKey) + ")";
    }
    const char* rankingOrder() const override { return SUMSPRINT_PG_RANKING_ORDER; }
    // An upload locks its count row, then its bucket row; the removal's trigger does the
    // same row by row. Taking every count row first, then every bucket row, keeps the two
    // from waiting for each other.
    bool lockForRemoval(const std::string& condition, const std::vector<SqlValue>& keys, std::string& error) override
    {
        for (const char* lock : {"score_counts c JOIN scores s ON c.mode = s.mode AND c.points = s.points",
                                 "score_bucket_counts c JOIN scores s ON c.mode = s.mode"
                                 " AND c.bucket = s.points / " SUMSPRINT_PG_BUCKET_POINTS})
            for (const SqlValue& key : keys)
                if (!query(std::string("SELECT 1 FROM ") + lock + " WHERE s." + condition + " FOR UPDATE OF c", {key},
                           [](SqlRow&&) { return true; }, error))
                    return false;
        return true;
    }

private:
    PgConnection conn_;
    std::string location_;
};

std::unique_ptr<ModerationStore> openPg(const std::string& location, std::string& error)
{
    const std::string timeout = std::to_string(pgConnectTimeoutSeconds);
    const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* values[] = {timeout.c_str(), pgApplicationName, location.c_str(), nullptr};
    PgConnection conn(PQconnectdbParams(keys, values, 1));
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
        error = conn ? withoutPasswords(PQerrorMessage(conn.get()), location) : "out of memory";
        return nullptr;
    }
    std::string why;
    if (!migratePg(conn.get(), why)) {
        error = "cannot update the schema: " + withoutPasswords(why, location);
        return nullptr;
    }
    return std::make_unique<PgModeration>(std::move(conn), location);
}

}  // namespace

std::unique_ptr<ModerationStore> openModerationStore(const std::string& location, std::string& error)
{
    if (isPostgresLocation(location))
        return openPg(location, error);
    SqliteDb db;
    if (!openSqliteForModeration(location, db, error))
        return nullptr;
    return std::make_unique<SqliteModeration>(std::move(db), location);
}

}  // namespace server
