// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The database as the operator's command opens it beside running services: one
// connection of its own, no rankings loaded, no lock on an SQLite file. Every action runs
// in a transaction of its own and is written to the audit table, which the running
// services watch (applyAdminActions) to apply removals and blocks without a restart.
#include "server/store/sql_rows.h"
#include "server/store/sqlite_store.h"
#include "server/store/store.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace server {

// The rounds a list shows.
struct RoundFilter {
    int mode = 0;                     // 0: every mode
    std::int64_t sinceMs = 0;         // received at or after, Unix milliseconds
    std::optional<std::string> name;  // Windows-1252 bytes; none: every name
    std::int64_t limit = 0;           // 0: all
};

struct RankedEntry {
    std::int64_t rank = 0;  // among every round of its mode
    Entry entry;
};

// One row in scoreColumns order; false stops the reading.
using ScoreRowSink = std::function<bool(const SqlRow& row)>;

// A stored row as JSON: numbers as numbers, the name in UTF-8, keyed by column name.
std::string scoreRowJson(const SqlRow& row);

class ModerationStore {
public:
    virtual ~ModerationStore() = default;

    // Reads run in a snapshot, which never holds up a writer; their audit record follows in
    // a short write transaction of its own, also after a read that failed part way (what
    // was read may have been seen). A read that reports success read everything and ended
    // its snapshot with a COMMIT that succeeded.
    //
    // The rounds the filter picks, by mode and rank (ranked over the whole mode).
    bool list(const RoundFilter& filter, std::vector<RankedEntry>& out, std::string& error);
    // Every stored row in id order, one at a time, so that an export of any size holds one
    // row. False also when `sink` stopped it.
    bool exportRows(const std::string& detail, const ScoreRowSink& sink, std::string& error);

    // Changes run in one write transaction with their audit record. On PostgreSQL they
    // hold the schema lock: admin actions commit one after the other, so that audit ids
    // follow the order of the commits the services watch.
    //
    // Removes the rounds with these ids (decimal digits) or (Windows-1252) names; matched[i]
    // tells whether keys[i] found any. Audited as "remove" or "remove-name" with the removed rows.
    enum class RemoveBy { id, name };
    bool remove(RemoveBy by, const std::vector<std::string>& keys, const std::string& detail,
                std::vector<Entry>& removed, std::vector<bool>& matched, std::string& error);
    // Blocks a name (Windows-1252 bytes) or an address range (its text), or lifts the block;
    // `changed` is false where it was so already. Audited as "block-name", "unblock-address"….
    enum class BlockOf { name, address };
    bool setBlock(BlockOf what, bool blocking, const std::string& value, const std::string& detail, bool& changed,
                  std::string& error);
    // A copy of the database, made while services run, under the new name `file`; a copy
    // that failed never stands under that name. Audited as "backup". SQLite only.
    virtual bool backup(const std::string& file, std::string& error) = 0;

protected:
    enum class Kind { write, snapshot };
    // What only the database knows. `exec` runs a statement without rows (BEGIN, COMMIT,
    // ROLLBACK among them); `query` one written with ?N parameters, every row to `sink`
    // until it says stop.
    virtual bool exec(const std::string& sql, std::string& error) = 0;
    virtual bool query(const std::string& sql, const std::vector<SqlValue>& params,
                       const std::function<bool(SqlRow&&)>& sink, std::string& error) = 0;
    virtual std::string beginText(Kind kind) const = 0;
    // The ORDER BY of a mode's ranking on this database.
    virtual const char* rankingOrder() const = 0;
    // Before the rounds matching `condition` (on ?1, for each of `keys`) are removed:
    // whatever the database needs locked first.
    virtual bool lockForRemoval(const std::string& condition, const std::vector<SqlValue>& keys,
                                std::string& error) = 0;
    // `change` in a write transaction with the audit record of `action`; `rows` is what the
    // record lists (a JSON array).
    bool audited(const std::string& action, const std::string& detail, std::string& error,
                 const std::function<bool(std::string& rows, std::string& error)>& change);

private:
    static bool execOn(ModerationStore* db, const std::string& sql, std::string& error);
    enum class Outcome { notBegun, failed, committed };
    // Runs `work` in a transaction and commits it; anything else rolls back.
    Outcome inTransaction(Kind kind, const std::function<bool(std::string&)>& work, std::string& error);
    bool run(const std::string& sql, const std::vector<SqlValue>& params, std::vector<SqlRow>& rows,
             std::string& error);
    bool auditedRead(const std::string& action, const std::string& detail, std::string& error,
                     const std::function<bool(std::string& error)>& read);
};

// SQLite's, declared here so that a test can stand between it and its connection.
class SqliteModeration : public ModerationStore {
public:
    SqliteModeration(SqliteDb db, std::string path);
    bool backup(const std::string& file, std::string& error) override;

protected:
    bool exec(const std::string& sql, std::string& error) override;
    bool query(const std::string& sql, const std::vector<SqlValue>& params, const std::function<bool(SqlRow&&)>& sink,
               std::string& error) override;
    std::string beginText(Kind kind) const override;
    const char* rankingOrder() const override;
    bool lockForRemoval(const std::string& condition, const std::vector<SqlValue>& keys, std::string& error) override;

private:
    SqliteDb db_;
    std::string path_;
};

// An SQLite file that exists, opened as the operator's command opens it (waiting for
// services' writes, syncing fully, its schema brought up to date).
bool openSqliteForModeration(const std::string& path, SqliteDb& out, std::string& error);

// Opens an SQLite file that exists, or a postgresql:// URI, and brings its schema up to date.
std::unique_ptr<ModerationStore> openModerationStore(const std::string& location, std::string& error);

}  // namespace server
