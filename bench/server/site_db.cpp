// SPDX-License-Identifier: GPL-3.0-or-later
// A database for the site's benchmark: ROUNDS rounds of PLAYERS players ("player0" …) over
// the last fourteen days, written in one transaction into a new SQLite file.
// Usage: server_bench_site_db PATH ROUNDS [PLAYERS]
#include "server/store/store.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr std::int64_t spanMs = 14LL * 24 * 3600 * 1000;

bool fill(const std::string& path, long rounds, long players)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
        return false;
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    sqlite3_stmt* st = nullptr;
    bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK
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
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok)
        std::fprintf(stderr, "%s\n", sqlite3_errmsg(db));
    sqlite3_close(db);
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PATH ROUNDS [PLAYERS]\n", argv[0]);
        return 2;
    }
    const long rounds = std::atol(argv[2]);
    const long players = argc > 3 ? std::atol(argv[3]) : 1000;
    if (rounds <= 0 || players <= 0)
        return 2;
    {
        server::Store store;  // creates the schema
        std::string error;
        if (!server::openStore(store, argv[1], 1, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
    }
    return fill(argv[1], rounds, players) ? 0 : 1;
}
