// SPDX-License-Identifier: GPL-3.0-or-later
// PostgreSQL errors of the server's availability (class 57, operator intervention: a
// statement cancelled, a server shutting down) answer 503 with Retry-After, not 500, while
// the connection itself stays good; the service answers 200 again once they end.
#include "tests/server/server_process.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

using namespace servertest;

namespace {

const std::string topList = "/highmath.php?name=TOP|10&mode=1";

struct Pg {
    PGconn* conn;
    explicit Pg(const std::string& uri) : conn(PQconnectdb(uri.c_str())) {}
    ~Pg() { PQfinish(conn); }
    Pg(const Pg&) = delete;
    Pg& operator=(const Pg&) = delete;
    bool run(const std::string& sql)
    {
        PGresult* r = PQexec(conn, sql.c_str());
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
        if (!ok)
            ADD_FAILURE() << sql << ": " << PQerrorMessage(conn);
        PQclear(r);
        return ok;
    }
};

HttpAnswer getOnce(const ServerProcess& server, const std::string& target)
{
    HttpAnswer a;
    const int fd = connectFrom(server.port);
    if (fd < 0)
        return a;
    std::string pending;
    if (sendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"))
        if (auto answer = readAnswer(fd, pending))
            a = *answer;
    ::close(fd);
    return a;
}

}  // namespace

// Every statement of the service on its database is cancelled by the server after a short
// time (SQLSTATE 57014) while another session holds the scores table locked.
TEST(PostgresqlAvailability, StatementsCancelledByTheServerAnswer503WithRetryAfter)
{
    if (!onPostgres())
        GTEST_SKIP() << "a PostgreSQL server";
    const std::string dir = makeTempDir();
    const std::string db = freshDatabase(dir);
    {
        Pg admin(db);
        ASSERT_EQ(PQstatus(admin.conn), CONNECTION_OK) << PQerrorMessage(admin.conn);
        // for the service's sessions, opened after this
        ASSERT_TRUE(admin.run("DO $$ BEGIN EXECUTE format('ALTER DATABASE %I SET statement_timeout = 300', "
                              "current_database()); END $$"));
    }
    ServerProcess server = startServer(db);
    ASSERT_GT(server.port, 0);
    EXPECT_EQ(getOnce(server, uploadTarget(distinctRound(1))).status, 200);

    {
        Pg holder(db);
        ASSERT_EQ(PQstatus(holder.conn), CONNECTION_OK) << PQerrorMessage(holder.conn);
        ASSERT_TRUE(holder.run("SET statement_timeout = 0"));
        ASSERT_TRUE(holder.run("BEGIN"));
        ASSERT_TRUE(holder.run("LOCK TABLE scores IN ACCESS EXCLUSIVE MODE"));
        for (const std::string& target : {uploadTarget(distinctRound(2)), topList, std::string("/api/top?mode=1")}) {
            SCOPED_TRACE(target);
            const HttpAnswer a = getOnce(server, target);
            EXPECT_EQ(a.status, 503) << a.head << a.body;
            EXPECT_FALSE(a.header("Retry-After").empty()) << a.head;
        }
        ASSERT_TRUE(holder.run("ROLLBACK"));
    }
    EXPECT_EQ(getOnce(server, uploadTarget(distinctRound(3))).status, 200);
    EXPECT_EQ(stopServer(server, SIGTERM), 0);
    removeTree(dir);
}

// A stop lets the request in flight finish: an upload waiting for a lock of another
// session when SIGTERM comes is answered in full once the lock goes, and the service then
// exits 0.
TEST(PostgresqlAvailability, SigtermWithAnUploadInFlightAnswersItInFull)
{
    if (!onPostgres())
        GTEST_SKIP() << "a PostgreSQL server";
    const std::string dir = makeTempDir();
    const std::string db = freshDatabase(dir);
    ServerProcess server = startServer(db);
    ASSERT_GT(server.port, 0);
    ASSERT_EQ(getOnce(server, uploadTarget(distinctRound(1))).status, 200);

    Pg holder(db);
    ASSERT_EQ(PQstatus(holder.conn), CONNECTION_OK) << PQerrorMessage(holder.conn);
    ASSERT_TRUE(holder.run("BEGIN"));
    ASSERT_TRUE(holder.run("LOCK TABLE scores IN ACCESS EXCLUSIVE MODE"));
    const int fd = connectFrom(server.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "GET " + uploadTarget(distinctRound(2)) + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    // the upload waits for the lock (bounded wait for that condition); the cluster is shared
    // with other tests, so only a session of this test's database counts
    bool waiting = false;
    for (int i = 0; i < 500 && !waiting; ++i) {
        PGresult* r = PQexec(holder.conn, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                                          " AND wait_event_type = 'Lock' AND pid <> pg_backend_pid()");
        waiting = PQresultStatus(r) == PGRES_TUPLES_OK && std::string(PQgetvalue(r, 0, 0)) != "0";
        PQclear(r);
        if (!waiting)
            usleep(10'000);
    }
    ASSERT_TRUE(waiting) << "the upload never reached the database";
    ASSERT_EQ(kill(server.pid, SIGTERM), 0);
    usleep(200'000);  // the stop is under way while the upload still waits
    ASSERT_TRUE(holder.run("ROLLBACK"));

    std::string pending;
    const auto answer = readAnswer(fd, pending);
    ::close(fd);
    ASSERT_TRUE(answer) << "the upload in flight was cut off by the stop";
    EXPECT_EQ(answer->status, 200) << answer->head;
    EXPECT_EQ(answer->body.size(), std::stoul(answer->header("Content-Length")));
    EXPECT_EQ(answer->header("Connection"), "close");  // the last answer of a stopping service
    int status = 0;
    ASSERT_EQ(waitpid(server.pid, &status, 0), server.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    server.pid = -1;
    EXPECT_EQ(storedRows(db).size(), 2u);
    removeTree(dir);
}
