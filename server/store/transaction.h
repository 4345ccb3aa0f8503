// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Statements run whole on a connection of either database, and transactions as owners:
// begun by the constructor, rolled back by the destructor unless committed.
#include <string>

struct sqlite3;
typedef struct pg_conn PGconn;

namespace server {

// Runs `sql` (one or more statements) to completion; false with the library's message.
bool sqliteExec(sqlite3* db, const std::string& sql, std::string& error);
// The same on PostgreSQL, with the server's message.
bool pgExec(PGconn* conn, const std::string& sql, std::string& error);

// A transaction on one connection, whose statements `exec` runs, begun with `begin`
// ("BEGIN IMMEDIATE", or "BEGIN; …" with statements that belong to its start, such as
// taking a lock). The destructor rolls back whatever is open unless it was committed:
// also after a `begin` that failed part way, or a COMMIT that failed.
template <typename Connection, bool (*exec)(Connection*, const std::string&, std::string&)>
class Transaction {
public:
    Transaction(Connection* connection, const std::string& begin, std::string& error)
        : connection_(connection), begun_(exec(connection, begin, error))
    {
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction()
    {
        if (committed_)
            return;
        try {
            std::string ignored;
            exec(connection_, "ROLLBACK", ignored);
        } catch (...) {
            // Out of memory for the message: closing the connection ends the transaction.
        }
    }
    bool begun() const { return begun_; }
    bool commit(std::string& error)
    {
        committed_ = exec(connection_, "COMMIT", error);
        return committed_;
    }

private:
    Connection* connection_;
    bool begun_;
    bool committed_ = false;
};

using SqliteTransaction = Transaction<sqlite3, sqliteExec>;
using PgTransaction = Transaction<PGconn, pgExec>;

}  // namespace server
