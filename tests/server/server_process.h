// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Starting the highscore service as a child process on a free loopback port, and talking
// to it over HTTP.
#include "protocol/protocol.h"
#include "tests/support/files.h"

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace servertest {

struct ServerProcess {
    pid_t pid = -1;
    int port = 0;
    std::string logPath;
};

using testsupport::readFile;
using testsupport::removeTree;
// A fresh folder of the service's tests under the temporary directory, removed by removeTree.
std::string makeTempDir();

// The store the tests run against: SQLite unless SUMSPRINT_TEST_STORE is "postgresql"
// (a cluster started for this test process) or "postgresql:DIR" (the running cluster of
// tests/server/pg_cluster.sh in DIR, shared by many test processes).
bool onPostgres();
// The password in every PostgreSQL URI the tests give the service (the test clusters
// trust every local connection, so it is never checked); it must show nowhere.
inline constexpr const char* testPassword = "Secret-Test-Pw";
// A fresh, empty database: a file in `dir` for SQLite, a new database for PostgreSQL.
std::string freshDatabase(const std::string& dir);

// A PostgreSQL cluster of the test's own, under `dir` (created afresh).
struct PgCluster {
    std::string dir;
    std::string uri;  // of its "postgres" database, without a password
};
PgCluster startPgCluster(const std::string& dir);
// halt: stop, keeping the data; resume: start again on the same port; stop: stop and remove.
bool pgClusterControl(const PgCluster& cluster, const std::string& action);
// The one bigint that `sql` answers on the database at `uri` (-1 after a failure).
std::int64_t pgNumber(const std::string& uri, const std::string& sql);
// `uri` with testPassword added as its password.
std::string withTestPassword(const std::string& uri);

// Starts the service on 127.0.0.1 port 0 with the given database and extra arguments
// (default: no upload limit) and waits (bounded) for its "listening" line. With an empty
// path the arguments are only the extra ones.
ServerProcess startServer(const std::string& dbPath, std::vector<std::string> extraArgs = {"--uploads-per-minute", "0"});
// Sends `signal` and waits for the exit; the exit code, or 128 + signal when killed.
int stopServer(ServerProcess& server, int signal);
// Runs the service binary to its end with the given arguments; its exit code and stderr.
int runServer(const std::vector<std::string>& args, std::string& output);
// Starts the service binary with the given arguments, its standard output on `stdoutFd`
// (a pipe, say) and its stderr in `stderrPath`; its pid, or -1. The caller waits for it.
pid_t startServerWriting(const std::vector<std::string>& args, int stdoutFd, const std::string& stderrPath);

// One answer read from a connection.
struct HttpAnswer {
    int status = 0;
    std::string head;  // status line and headers, up to the blank line
    std::string body;
    // The value of the header `name` (case-insensitive); empty when absent.
    std::string header(std::string_view name) const;
};

// A client that keeps its connection to the service open between requests (bounded in
// time by clientTimeoutSeconds each).
class HttpClient {
public:
    explicit HttpClient(int port) : port_(port) {}
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;
    HttpClient(HttpClient&& other) noexcept : port_(other.port_), fd_(std::exchange(other.fd_, -1)) {}
    ~HttpClient() { stop(); }
    // GET of `target` (sent as given); empty when no answer came.
    std::optional<HttpAnswer> Get(const std::string& target);
    void stop();

private:
    int port_;
    int fd_ = -1;
};

inline constexpr int clientTimeoutSeconds = 10;

HttpClient client(const ServerProcess& server);
// A TCP connection to 127.0.0.1:`port` from the loopback address `source` (any when
// empty), with send and receive timeouts of `timeoutSeconds`; -1 when it failed.
int connectFrom(int port, const std::string& source = "", int timeoutSeconds = clientTimeoutSeconds);
// A TCP connection to [::1]:`port`, as connectFrom; -1 when it failed.
int connectToIpv6Loopback(int port, int timeoutSeconds = clientTimeoutSeconds);
// Whether this machine has the IPv6 loopback address (a socket can bind ::1).
bool hasIpv6Loopback();
// Reads one answer from `fd` (the headers and, unless `head`, the body its
// Content-Length gives); empty when none came.
std::optional<HttpAnswer> readAnswer(int fd, std::string& pending, bool head = false);
// Sends all of `bytes`; false when the connection failed first.
bool sendAll(int fd, std::string_view bytes);
// Writes `bytes` to the port and reads the answer until the service closes the connection.
std::string rawExchange(int port, const std::string& bytes);

struct Round {
    std::int64_t points = 97, right = 5, wrong = 17, time = 999;  // as sent: raised
    std::string name = "Player1";
    int mode = 5;
};
highscore::RaisedValues raised(const Round& r);
std::string uploadTarget(const Round& r);
// An upload with a distinct valid key per index.
Round distinctRound(int index, int mode = 1);

// A player name of 13 random letters and digits, as a flood of new pages asks for.
std::string randomName(std::mt19937& rng);

// Query pieces joined as "/highmath.php?k=v&..." (values used as given: already encoded).
std::string targetOf(const std::vector<std::pair<std::string, std::string>>& pieces);

// Rows of a page's tables: the cell texts of each <tr> with <td> cells.
std::vector<std::vector<std::string>> tableRows(const std::string& page);
// Every line of the page (split at CR LF); the last element is the text after the final CR LF.
std::vector<std::string> pageLines(const std::string& page);
// The page as the game keeps it: every line but the last, each ended by CR LF, then the closing line.
std::string gamePage(const std::string& page);

// Rows of the scores table, read directly from the database (a file or a URI), in insertion order.
struct StoredRow {
    int mode = 0;
    std::string name;
    std::int64_t points = 0, right = 0, wrong = 0, time = 0;
    std::string key;
};
std::vector<StoredRow> storedRows(const std::string& dbPath);

}  // namespace servertest

#include <gtest/gtest.h>
#include <csignal>

namespace servertest {

// A service with a fresh database per test, stopped by SIGTERM at the end.
class HighscoreService : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = makeTempDir();
        db = freshDatabase(dir);
        server = startServer(db, serverArgs());
        ASSERT_GT(server.port, 0);
    }
    void TearDown() override
    {
        if (server.pid > 0) {
            EXPECT_EQ(stopServer(server, SIGTERM), 0);
        }
        removeTree(dir);
    }
    virtual std::vector<std::string> serverArgs() { return {"--uploads-per-minute", "0"}; }

    // GET of `target`; the status and the body.
    std::pair<int, std::string> get(const std::string& target)
    {
        auto c = client(server);
        auto res = c.Get(target.c_str());
        if (!res)
            return {0, ""};
        return {res->status, res->body};
    }
    std::string upload(const Round& r)
    {
        auto [status, body] = get(uploadTarget(r));
        EXPECT_EQ(status, 200) << body;
        return body;
    }

    std::string dir;
    std::string db;
    ServerProcess server;
};

}  // namespace servertest
