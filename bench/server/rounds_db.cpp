// SPDX-License-Identifier: GPL-3.0-or-later
// A database for the service's benchmarks: ROUNDS rounds of PLAYERS players ("player0" …)
// over the last fourteen days, written in bulk into a new SQLite file. With
// --before-boards the file has the schema before the board tables, so that the service's
// start-up migrates it (the scale benchmark times that); without, the current schema (the
// site's benchmark).
// Usage: server_bench_rounds_db [--before-boards] PATH ROUNDS [PLAYERS]
#include "server/store/board_schema.h"
#include "server/store/store.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr std::int64_t spanMs = 14LL * 24 * 3600 * 1000;
constexpr long roundsPerCommit = 1000000;
constexpr long defaultPlayers = 1000;


bool exec(sqlite3* db, const char* sql)
{
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    std::fprintf(stderr, "%s\n", message ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    return false;
}

bool fill(const std::string& path, long rounds, long players, bool withoutBoards)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
        return false;
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    sqlite3_stmt* st = nullptr;
    bool ok = (!withoutBoards || exec(db, server::sqliteBackToSchema3)) && exec(db, "PRAGMA synchronous=OFF; BEGIN")
              && sqlite3_prepare_v2(db,
                                    "INSERT INTO scores (mode, name, points, rights, wrongs, time_ms, key, received_ms)"
                                    " VALUES (?, ?, ?, 21, 1, ?, ?, ?)",
                                    -1, &st, nullptr) == SQLITE_OK;
    for (long i = 0; ok && i < rounds; ++i) {
        const std::string name = "player" + std::to_string(i % players);
        const std::string key = "bench-" + std::to_string(i);
        sqlite3_bind_int(st, 1, static_cast<int>(1 + 4 * (i % 4)));
        sqlite3_bind_blob(st, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 3, 1 + (i * 7919) % 19000);
        sqlite3_bind_int64(st, 4, 6000 + (i * 31) % 14000);
        sqlite3_bind_text(st, 5, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 6, now - spanMs + spanMs * i / rounds);
        ok = sqlite3_step(st) == SQLITE_DONE;
        if (!ok)
            std::fprintf(stderr, "%s\n", sqlite3_errmsg(db));
        sqlite3_reset(st);
        if (ok && (i + 1) % roundsPerCommit == 0)
            ok = exec(db, "COMMIT; BEGIN");
    }
    sqlite3_finalize(st);
    ok = ok && exec(db, "COMMIT");
    sqlite3_close(db);
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool withoutBoards = argc > 1 && std::string_view(argv[1]) == "--before-boards";
    const int first = withoutBoards ? 2 : 1;  // PATH
    if (argc < first + 2) {
        std::fprintf(stderr, "usage: %s [--before-boards] PATH ROUNDS [PLAYERS]\n", argv[0]);
        return 2;
    }
    const long rounds = std::atol(argv[first + 1]);
    const long players = argc > first + 2 ? std::atol(argv[first + 2]) : defaultPlayers;
    if (rounds <= 0 || players <= 0)
        return 2;
    {
        server::Store store;  // creates the schema
        std::string error;
        if (!server::openStore(store, argv[first], 1, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
    }
    return fill(argv[first], rounds, players, withoutBoards) ? 0 : 1;
}
