// SPDX-License-Identifier: GPL-3.0-or-later
// A service whose store takes a while to open (here: the migration that builds the boards
// of 200,000 stored rounds) listens at once, answers 503 with Retry-After meanwhile, and
// ends at once on SIGTERM; the next start finishes the migration.
#include "server/store/migrations.h"
#include "server/store/store.h"
#include "tests/server/server_process.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using namespace servertest;

namespace {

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
        "DROP TABLE board_best; DROP TABLE board_counts; DROP TABLE board_bucket_counts; DROP TABLE players;"
        "DROP TRIGGER scores_board_added; DROP TRIGGER scores_board_removed; DROP TRIGGER scores_board_changed;"
        "DROP TRIGGER blocked_board_added; DROP TRIGGER blocked_board_removed;"
        "DROP INDEX scores_day; DROP INDEX scores_week; DROP INDEX scores_name_received; DROP INDEX scores_order;"
        "DROP TABLE score_counts; DROP TRIGGER scores_counted; DROP TRIGGER scores_uncounted;"
        "DROP TRIGGER scores_recounted; CREATE INDEX scores_received ON scores (mode, received_ms);"
        "CREATE INDEX scores_name ON scores (name, mode);"
        "PRAGMA user_version = 3; BEGIN;"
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

int freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace

TEST(Loading, ThePortAnswers503WhileTheStoreOpensAndSigtermEndsTheServiceAtOnce)
{
    if (onPostgres())
        GTEST_SKIP() << "the migration of a PostgreSQL database is timed by bench/server/scale.sh";
    const std::string dir = makeTempDir();
    const std::string db = dir + "/old.db";
    oldFileWithRounds(db, storedRounds);
    const int port = freePort();
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    const std::string log = dir + "/service.log";
    std::vector<std::string> args = {SUMSPRINT_HIGHSCORE_BINARY, "--listen", listen, "--db", db};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    std::optional<HttpAnswer> answer;
    const auto deadline = std::chrono::steady_clock::now() + waitLimit;
    while (!answer && std::chrono::steady_clock::now() < deadline) {
        HttpClient c(port);
        answer = c.Get("/highmath.php?name=TOP|10&mode=1");
        if (!answer)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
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
    const auto stopBy = std::chrono::steady_clock::now() + waitLimit;
    while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < stopBy)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(WIFEXITED(status)) << readFile(log);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string said = readFile(log);
    EXPECT_EQ(said.find("migrated to schema"), std::string::npos) << said;
    EXPECT_NE(said.find("stopped while opening the database"), std::string::npos) << said;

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
