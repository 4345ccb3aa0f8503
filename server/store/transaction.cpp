// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/store/transaction.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <memory>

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

bool pgExec(PGconn* conn, const std::string& sql, std::string& error)
{
    const std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(conn, sql.c_str()), PQclear);
    const ExecStatusType status = PQresultStatus(r.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
        return true;
    error = PQerrorMessage(conn);
    return false;
}

}  // namespace server
