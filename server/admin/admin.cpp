// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/admin/admin.h"

#include "server/ops/clock.h"
#include "server/ops/http_log.h"
#include "server/store/migrations.h"
#include "server/store/pg_store.h"
#include "server/site/pages.h"
#include "server/store/sqlite_store.h"
#include "server/store/store.h"

#include <libpq-fe.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

namespace server {
namespace {

// Implements the command-line moderation of a highscore database, on SQLite or PostgreSQL.
// runAdmin parses the arguments, opens and migrates the database and passes control to one command
// function. The commands' SQL goes through forEachRow, which picks the driver and delivers rows as
// byte strings. Changes run in audited(), where the change and its audit record commit together or
// not at all; list and export run in auditedRead(), a snapshot followed by a separate audit write.
// Errors travel back as a string that failed() prints.
constexpr int exitDone = 0;
constexpr int exitFailed = 1;
constexpr int exitUsage = 2;
// The fixed type id of bytea in PostgreSQL's catalog; pgRow uses it to tell which columns arrive
// escaped.
constexpr Oid byteaOid = 17;

constexpr const char* usage =
    "usage: sumsprint-highscore admin --db LOCATION COMMAND\n"
    "commands:\n"
    "  list [--mode M] [--name NAME] [--since YYYY-MM-DD[THH:MM:SS]] [--limit N]\n"
    "                          entries by mode in ranking order (values as the pages show them;\n"
    "                          --limit 0 for all, default 50; --since in UTC)\n"
    "  remove ID...            remove the entries with these ids\n"
    "  remove-name NAME        remove every entry of that name\n"
    "  block-name NAME         refuse later uploads under that name (in any case, blanks at\n"
    "                          either end and no-break spaces ignored)\n"
    "  unblock-name NAME\n"
    "  block-address ADDR|CIDR [--all]\n"
    "                          refuse later uploads from that address or network (no bits\n"
    "                          beyond the prefix; 0.0.0.0/0 and ::/0 need --all)\n"
    "  unblock-address ADDR|CIDR\n"
    "  export --format csv|json\n"
    "                          every stored row to standard output, as stored\n"
    "  backup FILE             a copy of an SQLite database made while services run\n"
    "                          (PostgreSQL: use pg_dump)\n";

// A statement parameter; `bytes` ones are BLOB (SQLite) or bytea (PostgreSQL).
struct Param {
    // Numbers travel as decimal text too; the statements cast them where a number is needed.
    std::string value;
    bool bytes = false;
};
using Row = std::vector<std::string>;


// The database under moderation: exactly one of the two is open.
struct AdminDb {
    // The code tests db.pg or db.sqlite for null to choose the SQL dialect and the driver, so
    // openAdminDb must fill just one.
    SqliteDb sqlite;
    PgConnection pg;
    // Kept so that withoutPasswords can be applied to later PostgreSQL messages.
    std::string location;
};

using RowSink = std::function<bool(Row&&)>;  // false stops the query

Row pgRow(const PGresult* r, int i)
{
    Row row;
    for (int c = 0; c < PQnfields(r); ++c) {
        const char* text = PQgetvalue(r, i, c);
        if (PQftype(r, c) != byteaOid) {
            row.emplace_back(text);
            continue;
        }
        // Results come in text format, where bytea is escaped. Unescaping yields a length of its
        // own, needed because the bytes may include zeros; the buffer belongs to libpq and is
        // freed with PQfreemem.
        std::size_t length = 0;
        unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &length);
        row.emplace_back(reinterpret_cast<const char*>(raw), length);
        PQfreemem(raw);
    }
    return row;
}

// Rows arrive one at a time, so that an export of any size needs little memory.
bool pgQuery(AdminDb& db, const std::string& sql, const std::vector<Param>& params, const RowSink& sink,
             std::string& error)
{
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    for (const Param& p : params) {
        // These pointers refer into params, which must stay unchanged until the query is sent.
        values.push_back(p.value.data());
        lengths.push_back(static_cast<int>(p.value.size()));
        // 1 is libpq's binary format, which takes its size from lengths; 0 is text, read up to the
        // terminating zero that std::string provides.
        formats.push_back(p.bytes ? 1 : 0);
    }
    PGconn* conn = db.pg.get();
    if (!PQsendQueryParams(conn, sql.c_str(), static_cast<int>(params.size()), nullptr, values.data(), lengths.data(),
                           formats.data(), 0)) {
        error = withoutPasswords(PQerrorMessage(conn), db.location);
        return false;
    }
    // Has to come right after the send and before the first PQgetResult; otherwise libpq collects
    // the whole result in memory.
    PQsetSingleRowMode(conn);
    bool ok = true;
    bool wanted = true;
    // Every result is read, also after a failure, so that the connection is ready again.
    while (PGresult* raw = PQgetResult(conn)) {
        const std::unique_ptr<PGresult, decltype(&PQclear)> r(raw, PQclear);
        const ExecStatusType status = PQresultStatus(raw);
        if (status == PGRES_SINGLE_TUPLE) {
            // Once the sink returns false, wanted stays false: the remaining rows are read and
            // dropped without calling the sink again. Stopping early is not an error, so ok is
            // untouched.
            wanted = wanted && sink(pgRow(raw, 0));
        } else if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && ok) {
            // Only the first failure is kept, as ok is false from then on.
            error = withoutPasswords(PQresultErrorMessage(raw), db.location);
            ok = false;
        }
    }
    return ok;
}

bool sqliteQuery(AdminDb& db, const std::string& sql, const std::vector<Param>& params, const RowSink& sink,
                 std::string& error)
{
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.sqlite.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db.sqlite.get());
        return false;
    }
    const SqliteStatement st(raw);
    for (std::size_t i = 0; i < params.size(); ++i) {
        // SQLite treats "$1" as a name, so it is looked up by name, and a parameter used twice in
        // a statement is bound once. Index 0 means the statement does not use it.
        const int index = sqlite3_bind_parameter_index(st.get(), ("$" + std::to_string(i + 1)).c_str());
        const Param& p = params[i];
        if (index > 0 && p.bytes)
            sqlite3_bind_blob(st.get(), index, p.value.data(), static_cast<int>(p.value.size()), SQLITE_TRANSIENT);
        else if (index > 0)
            sqlite3_bind_text(st.get(), index, p.value.data(), static_cast<int>(p.value.size()), SQLITE_TRANSIENT);
    }
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        Row row;
        for (int c = 0; c < sqlite3_column_count(st.get()); ++c) {
            // The type is asked before the value is read, since reading as text may convert the
            // column. The length is asked afterwards, so that it fits the form just fetched.
            const void* bytes = sqlite3_column_type(st.get(), c) == SQLITE_BLOB
                                    ? sqlite3_column_blob(st.get(), c)
                                    : static_cast<const void*>(sqlite3_column_text(st.get(), c));
            // A NULL column gives a null pointer and becomes an empty string.
            row.emplace_back(static_cast<const char*>(bytes ? bytes : ""),
                             static_cast<std::size_t>(sqlite3_column_bytes(st.get(), c)));
        }
        // A sink that stops the query counts as success; a caller that stops because of a failure
        // has to remember that itself, as exportRows does with written.
        if (!sink(std::move(row)))
            return true;
    }
    if (rc != SQLITE_DONE) {
        error = sqlite3_errmsg(db.sqlite.get());
        return false;
    }
    return true;
}

// Runs one statement with $1… parameters on either database; every column as bytes.
bool forEachRow(AdminDb& db, const std::string& sql, const std::vector<Param>& params, const RowSink& sink,
                std::string& error)
{
    // Both drivers share one contract: true when the statement ran without a database error, false
    // with error set.
    return db.pg ? pgQuery(db, sql, params, sink, error) : sqliteQuery(db, sql, params, sink, error);
}

bool query(AdminDb& db, const std::string& sql, const std::vector<Param>& params, std::vector<Row>& rows,
           std::string& error)
{
    rows.clear();
    return forEachRow(
        db, sql, params,
        [&rows](Row&& row) {
            rows.push_back(std::move(row));
            return true;
        },
        error);
}

// For statements whose rows do not matter; the statement is still stepped to its end, which is
// what makes it take effect.
bool run(AdminDb& db, const std::string& sql, const std::vector<Param>& params, std::string& error)
{
    std::vector<Row> ignored;
    return query(db, sql, params, ignored, error);
}

bool openAdminDb(AdminDb& db, const std::string& location, std::string& error)
{
    db.location = location;
    if (isPostgresLocation(location)) {
        const std::string timeout = std::to_string(5);
        const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
        const char* values[] = {timeout.c_str(), "sumsprint-highscore admin", location.c_str(), nullptr};
        // The last argument lets dbname hold a whole connection string or URI, which is how the
        // location is passed.
        db.pg.reset(PQconnectdbParams(keys, values, 1));
        if (!db.pg || PQstatus(db.pg.get()) != CONNECTION_OK) {
            error = db.pg ? withoutPasswords(PQerrorMessage(db.pg.get()), location) : "out of memory";
            return false;
        }
        std::string why;
        // The schema is brought up to date before any command runs, so the SQL below can rely on
        // the current tables.
        if (!migratePg(db.pg.get(), why)) {
            error = "cannot update the schema: " + withoutPasswords(why, location);
            return false;
        }
        return true;
    }
    // Gives a plain message for a mistyped path. The open below does not create files either, as
    // it lacks SQLITE_OPEN_CREATE.
    if (!std::filesystem::is_regular_file(location)) {
        error = "there is no database file " + location;
        return false;
    }
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(location.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    // Taken over before the result is checked, because SQLite usually hands out a handle even when
    // opening fails, and that handle must be closed.
    db.sqlite.reset(raw);
    if (rc != SQLITE_OK) {
        error = raw ? sqlite3_errmsg(raw) : "out of memory";
        return false;
    }
    sqlite3_busy_timeout(raw, busyTimeoutMs);
    return run(db, "PRAGMA synchronous=FULL", {}, error) && migrateSqlite(raw, error);
}

// A transaction: begun by the constructor, rolled back by the destructor unless committed.
// On PostgreSQL write transactions of admin actions run one after the other, so that audit
// ids follow the order of the commits that the services watch. A snapshot never holds up
// the writer (on SQLite in WAL mode neither).
class AdminTransaction {
public:
    enum class Kind { write, snapshot };
    AdminTransaction(AdminDb& db, Kind kind, std::string& error) : db_(db)
    {
        if (kind == Kind::snapshot) {
            // The PostgreSQL level gives all reads of the transaction one view of the data.
            // SQLite's deferred form takes no lock until the first read.
            begun_ = run(db, db.sqlite ? "BEGIN DEFERRED" : "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", {},
                         error);
            ready_ = begun_;
            return;
        }
        // IMMEDIATE takes SQLite's write lock at the start, so waiting for another writer happens
        // here and not in the middle of the change.
        begun_ = run(db, db.sqlite ? "BEGIN IMMEDIATE" : "BEGIN", {}, error);
        // begun_ and ready_ differ when BEGIN worked but the lock did not: the caller must not go
        // on, yet the destructor still has to roll back. The advisory lock is released by
        // PostgreSQL when the transaction ends.
        ready_ = begun_
                 && (db.sqlite
                     || run(db, "SELECT pg_advisory_xact_lock(" + std::to_string(pgSchemaLockKey) + ")", {}, error));
    }
    AdminTransaction(const AdminTransaction&) = delete;
    AdminTransaction& operator=(const AdminTransaction&) = delete;
    ~AdminTransaction()
    {
        // A failed COMMIT leaves committed_ false, so a rollback is still attempted.
        if (!begun_ || committed_)
            return;
        try {
            std::string ignored;
            run(db_, "ROLLBACK", {}, ignored);
        } catch (...) {
            // Out of memory: the connection closes with the program, which ends the transaction.
        }
    }
    // Begun and, for a write on PostgreSQL, holding the admin lock.
    bool ready() const { return ready_; }
    bool commit(std::string& error)
    {
        committed_ = run(db_, "COMMIT", {}, error);
        return committed_;
    }

private:
    // A reference only: the AdminDb must outlive the transaction.
    AdminDb& db_;
    bool begun_ = false;
    bool ready_ = false;
    bool committed_ = false;
};

// A command-line text (UTF-8) as the Windows-1252 bytes that names are stored in.
std::optional<std::string> toCp1252(const std::string& text)
{
    // Built on first use by converting each byte from 1 to 255 with cp1252ToUtf8, so the two
    // directions agree. Undefined bytes are included: unlike utf8ToCp1252, this accepts U+0081 and
    // gives back 0x81, so a stored name with such a byte can be named here.
    static const std::map<std::string, char> byUtf8 = [] {
        std::map<std::string, char> m;
        for (int b = 1; b < 256; ++b) {
            const char c = static_cast<char>(b);
            m.emplace(cp1252ToUtf8(std::string_view(&c, 1)), c);
        }
        return m;
    }();
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // Only guesses the length from the lead byte; the map lookup does the checking. A stray
        // continuation byte, a cut-off sequence or a four-byte character matches no key and gives
        // nullopt.
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
        const auto found = byUtf8.find(text.substr(i, length));
        if (found == byUtf8.end())
            return std::nullopt;
        out += found->second;
        i += length;
    }
    return out;
}

// A name for the terminal: UTF-8, control characters as \xNN.
std::string shownName(const std::string& cp1252)
{
    std::string out;
    for (const char c : cp1252) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f || (b >= 0x80 && b < 0xa0 && cp1252ToUtf8(std::string_view(&c, 1)).size() == 2)) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
        } else {
            out += cp1252ToUtf8(std::string_view(&c, 1));
        }
    }
    return out;
}

// Fixes the column order that columnNames, nameColumn, keyColumn and the indexes in list() depend
// on; change them together.
constexpr const char* rowColumns = "id, mode, name, points, rights, wrongs, time_ms, key, received_ms";
constexpr const char* columnNames[] = {"id", "mode", "name", "points", "rights", "wrongs", "time_ms", "key", "received_ms"};
constexpr std::size_t nameColumn = 2;
constexpr std::size_t keyColumn = 7;

// A stored row as JSON: numbers as numbers, the name in UTF-8.
nlohmann::json rowJson(const Row& row)
{
    nlohmann::json j = nlohmann::json::object();
    for (std::size_t c = 0; c < row.size(); ++c) {
        if (c == nameColumn)
            j[columnNames[c]] = cp1252ToUtf8(row[c]);
        else if (c == keyColumn)
            j[columnNames[c]] = row[c];
        else
            j[columnNames[c]] = std::stoll(row[c]);
    }
    return j;
}

// The removed rows in the form the services read: id, mode, points, time among them.
std::string auditRows(const std::vector<Row>& rows)
{
    nlohmann::json all = nlohmann::json::array();
    for (const Row& row : rows) {
        nlohmann::json j = rowJson(row);
        // The same value under a second key; time_ms stays as well.
        j["time"] = j["time_ms"];
        all.push_back(std::move(j));
    }
    return all.dump();
}

bool audit(AdminDb& db, const std::string& action, const std::string& detail, const std::string& rows,
           std::string& error)
{
    // On PostgreSQL and SQLite alike the values are sent as text and stored under the types of the
    // table's columns.
    return run(db, "INSERT INTO audit (at_ms, action, detail, rows) VALUES ($1, $2, $3, $4)",
               {{std::to_string(unixNowMs())}, {action}, {detail}, {rows}}, error);
}

// An action in one transaction with its audit record.
template <typename Action>
bool audited(AdminDb& db, const std::string& action, const std::string& detail, std::string& error, Action&& body)
{
    // Declared first so that every early return below goes through its destructor, which rolls
    // back.
    AdminTransaction transaction(db, AdminTransaction::Kind::write, error);
    if (!transaction.ready())
        return false;
    // An empty JSON list unless the body fills it in, as removeRows does.
    std::string rows = "[]";
    // The order matters: body, audit record, commit. The first failure skips the rest, so a change
    // never commits without its record. The body must set error when it returns false.
    return body(rows) && audit(db, action, detail, rows, error) && transaction.commit(error);
}

// A read in a transaction of its own (a snapshot: on SQLite in WAL mode it never holds up
// the writer), then its audit record in a short write transaction after it. The record is
// written also when the read failed part way, since what was read may have been seen.
template <typename Read>
bool auditedRead(AdminDb& db, const std::string& action, const std::string& detail, std::string& error, Read&& body)
{
    bool ok = false;
    {
        // The inner scope ends the snapshot before audited() begins its own transaction on the
        // same connection, which cannot hold two at once.
        AdminTransaction snapshot(db, AdminTransaction::Kind::snapshot, error);
        if (!snapshot.ready())
            return false;
        ok = body();
        if (ok)
            snapshot.commit(error);
    }
    std::string auditError;
    // A failed read is recorded with its detail marked: "--format csv" becomes "--format csv
    // (incomplete)", and an empty detail becomes just "(incomplete)".
    const bool recorded = audited(db, action, ok ? detail : detail + (detail.empty() ? "" : " ") + "(incomplete)", auditError,
                                  [](std::string&) { return true; });
    // After a failed read the first error is kept, since it explains more than a failure to record
    // it.
    if (ok && !recorded)
        error = "the audit record could not be written: " + auditError;
    return ok && recorded;
}

bool parseCount(const std::string& text, std::int64_t& out)
{
    // Digits only, so no sign or blank. Eighteen digits always fit in 64 bits, so stoll cannot
    // overflow.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = std::stoll(text);
    return true;
}

// YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS (UTC) as Unix milliseconds.
bool parseSince(const std::string& text, std::int64_t& out)
{
    std::tm tm{};
    const char* end = strptime(text.c_str(), "%Y-%m-%d", &tm);
    // The second call adds hours, minutes and seconds to the same tm; without a time they stay 0,
    // which means midnight.
    if (end && *end == 'T')
        end = strptime(end + 1, "%H:%M:%S", &tm);
    // Rejects trailing text as well as a failed parse.
    if (!end || *end != '\0')
        return false;
    // timegm reads the fields as UTC whatever the local time zone is, then seconds become
    // milliseconds.
    out = static_cast<std::int64_t>(timegm(&tm)) * 1000;
    return true;
}

struct Command {
    std::string name;
    std::vector<std::string> args;
};

int usageError(const std::string& why)
{
    // Mistakes in the arguments print the whole usage to standard error; --help sends it to
    // standard output.
    std::fprintf(stderr, "%s admin: %s\n%s", programName, why.c_str(), usage);
    return exitUsage;
}

// The reason on one line (the database's messages may span several).
int failed(const std::string& why)
{
    std::string line;
    for (const char c : why) {
        const bool space = c == '\n' || c == '\r' || c == '\t';
        if (!space)
            line += c;
        else if (!line.empty() && line.back() != ' ')
            line += ' ';
    }
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    std::fprintf(stderr, "%s admin: %s\n", programName, line.c_str());
    return exitFailed;
}

std::string rankingOrder(const AdminDb& db)
{
    // The order each store ranks in: the SQLite ids follow arrival already.
    return db.pg ? "points DESC, time_ms, received_ms, id" : "points DESC, time_ms, id";
}

// The defaults describe a list without options; a since of 0 lets through every entry received
// from the epoch on.
struct ListFilter {
    std::int64_t mode = 0;  // 0: every mode
    std::int64_t limit = defaultListLimit;
    std::int64_t since = 0;  // Unix milliseconds
    std::optional<std::string> name;
};

// Empty when the options are good, else why not.
std::string parseListOptions(const std::vector<std::string>& args, ListFilter& f)
{
    // Options come in pairs of name and value, hence the step of 2. A repeated option overrides
    // the earlier one.
    for (std::size_t i = 0; i < args.size(); i += 2) {
        if (i + 1 >= args.size())
            return args[i] + " needs a value";
        const std::string& value = args[i + 1];
        if (args[i] == "--mode") {
            if (!parseCount(value, f.mode) || modeIndex(static_cast<int>(f.mode)) < 0)
                return "--mode takes 1, 5, 9 or 13";
        } else if (args[i] == "--limit") {
            if (!parseCount(value, f.limit))
                return "--limit takes a count";
        } else if (args[i] == "--since") {
            if (!parseSince(value, f.since))
                return "--since takes YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS (UTC)";
        } else if (args[i] == "--name") {
            f.name = toCp1252(value);
            if (!f.name)
                return "the name has characters that Windows-1252 cannot hold";
        } else {
            return "unknown list option " + args[i];
        }
    }
    return {};
}

int list(AdminDb& db, const std::vector<std::string>& args)
{
    ListFilter f;
    if (const std::string problem = parseListOptions(args, f); !problem.empty())
        return usageError(problem);
    const std::int64_t mode = f.mode, limit = f.limit, since = f.since;
    const std::optional<std::string>& name = f.name;
    // Ranks over the whole mode, then the filters.
    const std::string sql = std::string("SELECT rank, ") + rowColumns + " FROM (SELECT " + rowColumns
                            + ", row_number() OVER (PARTITION BY mode ORDER BY " + rankingOrder(db)
                            + ") AS rank FROM scores) ranked WHERE ($1 = '0' OR mode = CAST($1 AS bigint))"
                            + " AND received_ms >= CAST($2 AS bigint)" + (name ? " AND name = $3" : "")
                            + " ORDER BY mode, rank" + (limit > 0 ? " LIMIT " + std::to_string(limit) : "");
    std::vector<Param> params = {{std::to_string(mode)}, {std::to_string(since)}};
    // Added only when the statement contains $3, because PostgreSQL rejects a parameter count that
    // differs from the statement's.
    if (name)
        params.push_back({*name, true});
    std::vector<Row> rows;
    std::string error;
    if (!auditedRead(db, "list", "", error, [&] { return query(db, sql, params, rows, error); }))
        return failed(error);
    std::printf("%-8s %-4s %-6s %-20s %6s %5s %5s %9s  %s\n", "id", "mode", "rank", "name", "points", "right", "wrong",
                "time_s", "received (UTC)");
    for (const Row& r : rows) {
        // The rank comes first, so each column sits one place after its position in rowColumns:
        // time_ms is r[7]. Stored values are one higher than the real ones, so 12346 is shown as
        // 12.345 seconds.
        const double seconds = static_cast<double>(std::stoll(r[7]) - 1) / 1000.0;
        std::printf("%-8s %-4s %-6s %-20s %6lld %5lld %5lld %9.3f  %s\n", r[1].c_str(), r[2].c_str(), r[0].c_str(),
                    shownName(r[3]).c_str(), std::stoll(r[4]) - 1, std::stoll(r[5]) - 1, std::stoll(r[6]) - 1, seconds,
                    utcTime(std::stoll(r[9]), "%Y-%m-%dT%H:%M:%SZ").c_str());
    }
    return exitDone;
}

int removeRows(AdminDb& db, const Command& c)
{
    std::string error;
    std::vector<Row> removed;
    // Arguments that matched nothing. They do not undo the other removals; they are reported after
    // the commit and turn the exit code to 1.
    std::vector<std::string> missing;
    const std::string deleteSql = std::string("DELETE FROM scores WHERE ") + "%" + " RETURNING " + rowColumns;
    auto removeWhere = [&](const std::string& condition, const Param& p) {
        std::vector<Row> rows;
        std::string sql = deleteSql;
        // The placeholder is replaced by one of the two fixed conditions below; what the user
        // typed is passed only as a parameter.
        sql.replace(sql.find('%'), 1, condition);
        if (!query(db, sql, {p}, rows, error))
            return false;
        // The same id given twice lands here the second time, because its row is already gone
        // within this transaction.
        if (rows.empty())
            missing.push_back(p.bytes ? shownName(p.value) : p.value);
        removed.insert(removed.end(), rows.begin(), rows.end());
        return true;
    };
    std::string detail;
    for (const std::string& a : c.args)
        detail += (detail.empty() ? "" : " ") + a;
    const bool byName = c.name == "remove-name";
    const std::string condition = byName ? "name = $1" : "id = CAST($1 AS bigint)";
    // Dereferencing is allowed because runAdmin has already checked that the name of remove-name
    // converts.
    auto param = [&](const std::string& a) { return byName ? Param{*toCp1252(a), true} : Param{a}; };
    const bool ok = audited(db, c.name, detail, error, [&](std::string& rows) {
        // An upload locks its count row, then its bucket row; the removal's trigger does
        // the same row by row. Taking every count row first, then every bucket row, keeps
        // the two from waiting for each other.
        for (const char* table : {"score_counts c", "score_bucket_counts c"}) {
            // A count row is matched by mode and exact points, a bucket row by mode and the points
            // divided by the bucket width in integer division.
            const std::string match = std::string(table).starts_with("score_counts")
                                          ? "c.points = s.points" : "c.bucket = s.points / " SUMSPRINT_PG_BUCKET_POINTS;
            // SQLite gets an empty list and skips the locking, since BEGIN IMMEDIATE already keeps
            // other writers out.
            for (const std::string& a : db.pg ? c.args : std::vector<std::string>{}) {
                // FOR UPDATE OF c locks the counter rows alone, not the score rows that are joined
                // to find them.
                if (!run(db, std::string("SELECT 1 FROM ") + table + " JOIN scores s ON c.mode = s.mode AND " + match
                                 + " WHERE s." + condition + " FOR UPDATE OF c",
                         {param(a)}, error))
                    return false;
            }
        }
        for (const std::string& a : c.args)
            if (!removeWhere(condition, param(a)))
                return false;
        // Filled from what RETURNING delivered, so the audit record lists the rows really deleted.
        rows = auditRows(removed);
        return true;
    });
    if (!ok)
        return failed(error);
    std::printf("removed %zu %s\n", removed.size(), removed.size() == 1 ? "entry" : "entries");
    for (const std::string& m : missing)
        std::fprintf(stderr, "%s admin: no entry %s %s\n", programName, c.name == "remove-name" ? "named" : "with id",
                     m.c_str());
    return missing.empty() ? exitDone : exitFailed;
}

int changeBlock(AdminDb& db, const Command& c)
{
    const bool address = c.name.ends_with("address");
    // "unblock-…" does not start with "block", so this separates the two directions.
    const bool blocking = c.name.starts_with("block");
    Param value;
    std::string detail;
    // --all counts only as the second argument and passes the argument check only for addresses.
    const bool all = c.args.size() == 2 && c.args[1] == "--all";
    if (c.args.size() != 1 && !(address && all))
        return usageError(c.name + " takes one argument" + (address ? " (and --all for every address)" : ""));
    if (address) {
        AddressRange range;
        std::string why;
        // A network with bits set beyond its prefix is refused, not shortened. The reason in why
        // is used when there is one, otherwise a general message.
        if (!parseAddressRange(c.args[0], range, why, HostBits::refuse))
            return usageError(why.empty() ? c.args[0] + " is not an address or network (ADDR or ADDR/BITS)" : why);
        // A prefix of 0 bits covers every address. Only blocking asks for --all; unblocking such a
        // range needs no confirmation.
        if (range.prefixBits == 0 && blocking && !all)
            return usageError(c.args[0] + " is every address: add --all if that is meant");
        // The database gets the text made from the parsed range, not the typed one, for blocking
        // and unblocking alike, so both look for the same key.
        value = {addressRangeText(range)};
        detail = value.value;
    } else {
        const auto name = toCp1252(c.args[0]);
        if (!name)
            return usageError("the name has characters that Windows-1252 cannot hold");
        value = {*name, true};
        detail = c.args[0];
    }
    const std::string table = address ? "blocked_addresses" : "blocked_names";
    const std::string column = address ? "address" : "name";
    // RETURNING shows whether anything changed: an entry that exists already, or one that is
    // missing on unblocking, returns no row. That is still a success and is recorded in the audit
    // too.
    const std::string sql = blocking ? "INSERT INTO " + table + " (" + column + ", since_ms) VALUES ($1, CAST($2 AS bigint))"
                                           + " ON CONFLICT (" + column + ") DO NOTHING RETURNING " + column
                                     : "DELETE FROM " + table + " WHERE " + column + " = $1 RETURNING " + column;
    std::vector<Param> params = {value};
    if (blocking)
        params.push_back({std::to_string(unixNowMs())});
    std::string error;
    std::vector<Row> changed;
    if (!audited(db, c.name, detail, error, [&](std::string&) { return query(db, sql, params, changed, error); }))
        return failed(error);
    const std::string what = address ? detail : "name " + detail;
    if (changed.empty())
        std::printf("%s was %s\n", what.c_str(), blocking ? "blocked already" : "not blocked");
    else
        std::printf("%s %s\n", blocking ? "blocked" : "unblocked", what.c_str());
    return exitDone;
}

// A cell as CSV. One that a spreadsheet would take for a formula (starting with = + - @,
// a tab or a carriage return) is written with a leading apostrophe, so that it stays text.
std::string csvField(const std::string& cell)
{
    // "=1+1" becomes "'=1+1". The test looks only at the first character, and it comes before the
    // quoting so that the apostrophe ends up inside the quotes.
    const bool formula = !cell.empty() && std::string_view("=+-@\t\r").find(cell.front()) != std::string_view::npos;
    const std::string text = formula ? "'" + cell : cell;
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string out = "\"";
    // Quotes inside the cell are doubled: a"b is written as "a""b".
    for (const char ch : text)
        out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    return out + "\"";
}

bool writeOut(const std::string& text) { return std::fwrite(text.data(), 1, text.size(), stdout) == text.size(); }

// Written row by row: an export of any size needs little memory. A failure leaves a
// partial export behind and exits 1.
int exportRows(AdminDb& db, const std::vector<std::string>& args)
{
    if (args.size() != 2 || args[0] != "--format" || (args[1] != "csv" && args[1] != "json"))
        return usageError("export takes --format csv or --format json");
    const bool json = args[1] == "json";
    std::string header = rowColumns;
    // The SQL column list doubles as the header line once its blanks are removed:
    // "id,mode,name,...".
    header.erase(std::remove(header.begin(), header.end(), ' '), header.end());
    // Remembers a failed write from here on, also when the table is empty and writeRow never runs.
    bool written = writeOut(json ? "[" : header + "\r\n");
    bool first = true;
    auto writeRow = [&](Row&& r) {
        std::string line;
        if (json) {
            // The separator goes before each row except the first, so no comma trails at the end.
            // An empty table gives "[", a line break and "]", which is valid JSON.
            line = std::string(first ? "\n " : ",\n ") + rowJson(r).dump();
        } else {
            for (std::size_t c = 0; c < r.size(); ++c)
                line += (c ? "," : "") + csvField(c == nameColumn ? cp1252ToUtf8(r[c]) : r[c]);
            line += "\r\n";
        }
        first = false;
        written = written && writeOut(line);
        // False ends the query early. The query itself then reports success, which is why the call
        // below also tests written.
        return written;
    };
    std::string error;
    const std::string sql = std::string("SELECT ") + rowColumns + " FROM scores ORDER BY id";
    if (!auditedRead(db, "export", "--format " + args[1], error,
                     [&] { return forEachRow(db, sql, {}, writeRow, error) && written; }))
        return failed(written ? error : "cannot write the export");
    // Output is buffered, so a full disk may show only at the flush; without this check a cut-off
    // export could exit 0.
    if (!writeOut(json ? "\n]\n" : "") || std::fflush(stdout) != 0)
        return failed("cannot write the export");
    return exitDone;
}

int backup(AdminDb& db, const std::vector<std::string>& args)
{
    if (args.size() != 1)
        return usageError("backup takes one file name");
    if (db.pg)
        return failed("backup copies SQLite databases; for PostgreSQL use pg_dump, e.g. "
                      "pg_dump --format=custom --file BACKUP DATABASE-URI");
    const std::string& file = args[0];
    std::error_code ec;
    // Checked because the final rename would replace an existing file.
    if (std::filesystem::exists(file, ec))
        return failed(file + " exists already; give a new file name");
    // Written under another name first: a failed copy never stands under the given one.
    const std::string partial = file + ".partial";
    // The copy, its journal and what a failure leaves: removed, never followed.
    const auto removePartial = [&] {
        std::error_code ignored;
        for (const char* suffix : {"", "-journal", "-wal", "-shm"})
            std::filesystem::remove(partial + suffix, ignored);
    };
    std::string error;
    {
        // Made here, new and not through a link: a name planted beforehand (a symbolic
        // link to another file, say) makes the backup fail instead of writing through it.
        const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            // Saved at once, as building the message may change errno. The file is left alone
            // here, since this run did not create it.
            const int why = errno;
            return failed("cannot create " + partial + ": " + std::strerror(why)
                          + (why == EEXIST ? " (left by an earlier backup? remove it first)" : ""));
        }
        ::close(fd);
        sqlite3* raw = nullptr;
        // Opens the empty file just made, which SQLite accepts as an empty database; without the
        // create flag it does not make a new one if that file has gone.
        const int rc = sqlite3_open_v2(partial.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
        SqliteDb target(raw);
        if (rc != SQLITE_OK) {
            // Copied before the handle is closed, because the message belongs to the handle.
            const std::string why = raw ? sqlite3_errmsg(raw) : "out of memory";
            target.reset();
            removePartial();
            return failed("cannot create " + partial + ": " + why);
        }
        sqlite3_backup* copy = sqlite3_backup_init(raw, "main", db.sqlite.get(), "main");
        // -1 copies all remaining pages in one step. When the backup could not be started, copy is
        // null and the error code keeps the loop below from running.
        int step = copy ? sqlite3_backup_step(copy, -1) : SQLITE_ERROR;
        // Busy and locked are temporary: it waits 10 ms and tries again, with no limit on the
        // number of attempts.
        while (step == SQLITE_BUSY || step == SQLITE_LOCKED) {
            sqlite3_sleep(10);
            step = sqlite3_backup_step(copy, -1);
        }
        // Finish releases the backup object and has to be called even after a failed step. Both
        // results are checked, since either can report the failure.
        const int done = copy ? sqlite3_backup_finish(copy) : SQLITE_ERROR;
        if (step != SQLITE_DONE || done != SQLITE_OK) {
            error = sqlite3_errmsg(raw);
            target.reset();  // closed first, so that nothing is written after the removal
            removePartial();
            return failed("the backup failed: " + error);
        }
    }
    // By now the scope above has closed the copy. The new name is in the same directory, so this
    // is a rename within one file system.
    std::filesystem::rename(partial, file, ec);
    if (ec) {
        removePartial();
        return failed("cannot name the backup " + file + ": " + ec.message());
    }
    // Recorded in the source database, after the copy, so the copy does not contain its own
    // record. If recording fails, the finished file stays, but the command exits 1.
    if (!audited(db, "backup", file, error, [](std::string&) { return true; }))
        return failed("the backup is made, but the audit failed: " + error);
    std::printf("backed up to %s\n", file.c_str());
    return exitDone;
}

}  // namespace

int runAdmin(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string location;
    std::size_t at = 0;
    // Options before the command belong to runAdmin; everything after the command name goes to the
    // command untouched, so its own "--" options are not read here.
    while (at < args.size() && args[at].starts_with("--")) {
        if (args[at] == "--help") {
            std::fputs(usage, stdout);
            return exitDone;
        }
        if (args[at].starts_with("--db=")) {
            location = args[at].substr(5);
            ++at;
        } else if (args[at] == "--db" && at + 1 < args.size()) {
            location = args[at + 1];
            at += 2;
        } else {
            return usageError("unknown option " + args[at]);
        }
    }
    if (at >= args.size())
        return usageError("no command given");
    if (location.empty())
        location = defaultDbPath();
    const Command c{args[at], std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(at) + 1, args.end())};
    const bool takesOne = c.name == "remove-name" || c.name.ends_with("block-name") || c.name.ends_with("block-address");
    const bool known = takesOne || c.name == "list" || c.name == "remove" || c.name == "export" || c.name == "backup";
    if (!known)
        return usageError("unknown command " + c.name);
    // block-address and unblock-address may carry --all, so changeBlock counts their arguments
    // itself.
    if (takesOne && c.args.size() != 1 && !c.name.ends_with("block-address"))
        return usageError(c.name + " takes one argument");
    if (c.name == "remove") {
        if (c.args.empty())
            return usageError("remove takes one or more ids");
        // All ids are checked before the database is opened, so one bad id means that nothing is
        // removed and no migration has run.
        for (const std::string& id : c.args) {
            std::int64_t ignored = 0;
            if (!parseCount(id, ignored))
                return usageError(id + " is not an id");
        }
    }
    // args[0] exists, as the count was checked above. removeRows relies on this check when it
    // converts the name again.
    if (c.name == "remove-name" && !toCp1252(c.args[0]))
        return usageError("the name has characters that Windows-1252 cannot hold");

    AdminDb db;
    std::string error;
    // Opening may already change the database by migrating it. The location goes through
    // shownLocation before it is printed.
    if (!openAdminDb(db, location, error))
        return failed("cannot open database " + shownLocation(location) + ": " + error);
    if (c.name == "list")
        return list(db, c.args);
    if (c.name == "remove" || c.name == "remove-name")
        return removeRows(db, c);
    if (c.name == "export")
        return exportRows(db, c.args);
    if (c.name == "backup")
        return backup(db, c.args);
    // Reached only by the commands that block or unblock, the others having returned above.
    return changeBlock(db, c);
}

}  // namespace server
