// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/store/sqlite_transaction.h"

#include <sqlite3.h>

namespace server {

bool sqliteExec(sqlite3* db, const std::string& sql, std::string& error)
{
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    error = message ? message : db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_free(message);
    return false;
}

SqliteTransaction::SqliteTransaction(sqlite3* db, const char* begin, std::string& error)
    : db_(db), begun_(sqliteExec(db, begin, error))
{
}

SqliteTransaction::~SqliteTransaction()
{
    if (!begun_ || committed_)
        return;
    try {
        std::string ignored;
        sqliteExec(db_, "ROLLBACK", ignored);
    } catch (...) {
        // Out of memory for the message: closing the connection ends the transaction.
    }
}

bool SqliteTransaction::commit(std::string& error)
{
    committed_ = sqliteExec(db_, "COMMIT", error);
    return committed_;
}

}  // namespace server
