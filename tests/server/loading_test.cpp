// SPDX-License-Identifier: GPL-3.0-or-later
// A service whose store takes a while to open (here: the migration that builds the boards
// of 200,000 stored rounds) listens at once, answers 503 with Retry-After meanwhile, and
// ends at once on SIGTERM; the next start finishes the migration.
#include "server/store/board_schema.h"
#include "server/store/migrations.h"
#include "server/store/store.h"
#include "tests/server/server_process.h"
#include "tests/support/ports.h"
#include "tests/support/process.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <sys/wait.h>

using namespace servertest;

namespace {

// Has to be large enough that the migration is still running when the first request and then the
// SIGTERM arrive; with too few rounds the 503 checks fail.
constexpr int storedRounds = 200000;
constexpr auto waitLimit = std::chrono::seconds(20);

// An SQLite file of the schema before the boards holding `rounds` rounds.
void oldFileWithRounds(const std::string& path, int rounds)
{
    {
        server::Store created;
        std::string error;
        ASSERT_TRUE(server::openStore(created, path, 1, error)) << error;
    }
    const std::string sql =
        std::string(server::sqliteBackToSchema3) + "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
        + std::to_string(rounds)
        + ") INSERT INTO scores (mode, name, points, rights, wrongs, time_ms, key, received_ms)"
          " SELECT 1 + 4 * (i % 4), CAST('p' || (i % 700) AS BLOB), 1 + (i * 7919) % 19000, 21, 1, 6000 + i % 9000,"
          " 'k' || i, 1797422400000 - i * 3000 FROM n; COMMIT;";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
}

// The first column of the first row of `sql`, as text.
std::string valueOf(sqlite3* db, const char* sql)
{
    sqlite3_stmt* st = nullptr;
    std::string value = "(none)";
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    else
        value = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    return value;
}

}  // namespace

TEST(Loading, ThePortAnswers503WhileTheStoreOpensAndSigtermEndsTheServiceAtOnce)
{
    if (onPostgres())
        GTEST_SKIP() << "the migration of a PostgreSQL database is timed by bench/server/scale.sh";
    const std::string dir = makeTempDir();
    const std::string db = dir + "/old.db";
    oldFileWithRounds(db, storedRounds);
    const int port = testsupport::freePort();
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    const std::string log = dir + "/service.log";
    const pid_t pid = testsupport::spawn({SUMSPRINT_HIGHSCORE_BINARY, "--listen", listen, "--db", db}, {.errorPath = log});
    ASSERT_GT(pid, 0);

    std::optional<HttpAnswer> answer;
    testsupport::waitFor([&] {
        HttpClient c(port);
        answer = c.Get("/highmath.php?name=TOP|10&mode=1");
        return answer.has_value();
    }, waitLimit);
    ASSERT_TRUE(answer) << readFile(log);
    EXPECT_EQ(answer->status, 503) << readFile(log);
    EXPECT_FALSE(answer->header("Retry-After").empty());
    {
        HttpClient c(port);
        const auto site = c.Get("/?period=week");
        ASSERT_TRUE(site);
        EXPECT_EQ(site->status, 503);
    }

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = -1;
    testsupport::waitFor([&] { return ::waitpid(pid, &status, WNOHANG) != 0; }, waitLimit);
    ASSERT_TRUE(WIFEXITED(status)) << readFile(log);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string said = readFile(log);
    EXPECT_EQ(said.find("migrated to schema"), std::string::npos) << said;
    EXPECT_NE(said.find("stopped while opening the database"), std::string::npos) << said;
    // Stopped part way, the file is the old one again: schema 3, every round, no board table.
    {
        sqlite3* check = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &check), SQLITE_OK);
        EXPECT_EQ(valueOf(check, "PRAGMA user_version"), "3");
        EXPECT_EQ(valueOf(check, "SELECT count(*) FROM scores"), std::to_string(storedRounds));
        EXPECT_EQ(valueOf(check, "SELECT count(*) FROM sqlite_master WHERE name = 'board_best'"), "0");
        EXPECT_EQ(valueOf(check, "PRAGMA quick_check"), "ok");
        sqlite3_close(check);
    }

    // The next start migrates from the beginning and serves the boards.
    ServerProcess server = startServer(db);
    ASSERT_GT(server.port, 0);
    HttpClient c(server.port);
    const auto top = c.Get("/api/top?mode=1&n=30&period=all");
    ASSERT_TRUE(top);
    EXPECT_EQ(top->status, 200);
    EXPECT_NE(readFile(server.logPath).find("migrated to schema " + std::to_string(server::sqliteSchemaVersion)),
              std::string::npos);
    EXPECT_EQ(stopServer(server, SIGTERM), 0);
    removeTree(dir);
}
