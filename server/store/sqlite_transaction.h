// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Statements on an SQLite connection run whole, and its transactions as owners: begun by
// the constructor, rolled back by the destructor unless committed.
#include <string>

struct sqlite3;

namespace server {

// Runs `sql` (one or more statements) to completion; false with the library's message.
bool sqliteExec(sqlite3* db, const std::string& sql, std::string& error);

// A transaction on one connection, begun with `begin` ("BEGIN", "BEGIN IMMEDIATE"). A
// COMMIT that failed leaves it to the destructor, which rolls back what may still be open.
class SqliteTransaction {
public:
    SqliteTransaction(sqlite3* db, const char* begin, std::string& error);
    SqliteTransaction(const SqliteTransaction&) = delete;
    SqliteTransaction& operator=(const SqliteTransaction&) = delete;
    ~SqliteTransaction();
    bool begun() const { return begun_; }
    bool commit(std::string& error);

private:
    sqlite3* db_;
    bool begun_;
    bool committed_ = false;
};

}  // namespace server
