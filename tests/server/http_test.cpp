// SPDX-License-Identifier: GPL-3.0-or-later
// The HTTP surface: paths, methods, limits, HEAD, the log, and the command line.
#include "tests/server/server_process.h"

#include <filesystem>

using namespace servertest;

namespace {

int statusOf(const std::string& answer)
{
    return answer.size() > 12 && answer.rfind("HTTP/1.", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

}  // namespace

TEST_F(HighscoreService, RequestsOutsideTheProtocolAreRefused)
{
    const std::string close = "Host: x\r\nConnection: close\r\n\r\n";
    std::string manyHeaders;
    for (int i = 0; i < 90; ++i)
        manyHeaders += "X-Filler-" + std::to_string(i) + ": " + std::string(100, 'f') + "\r\n";
    struct Case {
        const char* label;
        std::string request;
        int status;
    };
    const std::vector<Case> cases = {
        {"other path", "GET /index.php HTTP/1.1\r\n" + close, 404},
        {"other method", "POST /highmath.php HTTP/1.1\r\nContent-Length: 0\r\n" + close, 405},
        {"delete", "DELETE / HTTP/1.1\r\n" + close, 405},
        {"long request line", "GET /highmath.php?name=" + std::string(9000, 'a') + " HTTP/1.1\r\n" + close, 414},
        {"headers over 8 KiB", "GET / HTTP/1.1\r\n" + manyHeaders + close, 431},
        {"a body", "GET /highmath.php?name=TOP|10&mode=1 HTTP/1.1\r\nContent-Length: 5\r\n" + close + "hello", 413},
        {"a chunked body", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + close + "5\r\nhello\r\n0\r\n\r\n", 413},
        {"top list", "GET /highmath.php?name=TOP|10&mode=1 HTTP/1.1\r\n" + close, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(statusOf(rawExchange(server.port, c.request)), c.status);
    }
    EXPECT_NE(rawExchange(server.port, "PUT / HTTP/1.1\r\n" + close).find("Allow: GET, HEAD"), std::string::npos);
    EXPECT_TRUE(storedRows(db).empty());
}

TEST_F(HighscoreService, HeadAnswersTheHeadersWithoutTheBody)
{
    upload(distinctRound(1));
    for (const std::string target : {"/", "/highmath.php?name=TOP|20&mode=1", "/nothing"}) {
        SCOPED_TRACE(target);
        const std::string full = rawExchange(server.port, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        const std::string head = rawExchange(server.port, "HEAD " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(statusOf(head), statusOf(full));
        const std::size_t length = full.find("Content-Length: ");
        ASSERT_NE(length, std::string::npos);
        const std::string lengthLine = full.substr(length, full.find("\r\n", length) - length);
        EXPECT_NE(head.find(lengthLine + "\r\n"), std::string::npos);
        EXPECT_EQ(head.find("\r\n\r\n"), head.size() - 4);  // no body
    }
}

TEST_F(HighscoreService, EveryRequestIsLoggedOnOneLine)
{
    upload(distinctRound(7));
    get("/nothing");
    rawExchange(server.port, "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(stopServer(server, SIGTERM), 0);
    const std::string log = readFile(server.logPath);
    EXPECT_NE(log.find(" 127.0.0.1 GET /highmath.php 200 "), std::string::npos) << log;
    EXPECT_NE(log.find(" 127.0.0.1 GET /nothing 404 "), std::string::npos) << log;
    EXPECT_NE(log.find(" 414 "), std::string::npos) << log;
    EXPECT_EQ(log.find("key="), std::string::npos);  // no query in the log
    EXPECT_EQ(log.find(testPassword), std::string::npos);
    // time stamp, address, method, path, status, duration
    const std::size_t at = log.find("GET /nothing");
    const std::string line = log.substr(log.rfind('\n', at) + 1, log.find('\n', at) - log.rfind('\n', at) - 1);
    EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 5) << line;
    EXPECT_EQ(line.substr(line.size() - 2), "ms") << line;
}

TEST(ServiceCommandLine, VersionHelpAndBadArguments)
{
    std::string out;
    EXPECT_EQ(runServer({"--version"}, out), 0);
    EXPECT_EQ(out, "sumsprint-highscore 1.1.0\n");
    EXPECT_EQ(runServer({"--help"}, out), 0);
    for (const char* option : {"--listen", "--db", "--db-connections", "--threads", "--store-threads", "--max-connections",
                               "--max-connections-per-address", "--uploads-per-minute", "--site-builds", "--site-build-wait-ms",
                               "--version"})
        EXPECT_NE(out.find(option), std::string::npos);

    const std::vector<std::vector<std::string>> bad = {
        {"--bogus"},          {"--listen"},          {"--listen", "8080"},         {"--listen", "host:99999"},
        {"--threads", "0"},   {"--threads", "many"}, {"--uploads-per-minute", "-1"}, {"--db", ""},
        {"--version=2"},      {"extra"},             {"--db-connections", "0"},  {"--db-connections", "1001"},
        {"--store-threads", "0"}, {"--max-connections", "0"}, {"--max-connections-per-address", "-1"},
        {"--max-connections-per-address"}, {"--site-builds", "0"}, {"--site-builds", "4097"},
        {"--site-build-wait-ms", "-1"}, {"--site-build-wait-ms", "60001"},
    };
    for (const auto& args : bad) {
        SCOPED_TRACE(args[0]);
        EXPECT_EQ(runServer(args, out), 2);
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
}

TEST(ServiceCommandLine, UnusablePortOrDatabaseEndsWithCodeOne)
{
    const std::string dir = makeTempDir();
    const std::string db = freshDatabase(dir);
    ServerProcess running = startServer(db);
    ASSERT_GT(running.port, 0);
    std::string out;
    const std::string taken = "127.0.0.1:" + std::to_string(running.port);
    EXPECT_EQ(runServer({"--listen", taken, "--db", dir + "/b.db"}, out), 1);
    EXPECT_NE(out.find("cannot listen on " + taken), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;

    EXPECT_EQ(runServer({"--listen", "127.0.0.1:0", "--db", dir}, out), 1);  // a folder
    EXPECT_NE(out.find("cannot open database"), std::string::npos) << out;
    if (!onPostgres()) {  // services share a PostgreSQL database, but not an SQLite file
        EXPECT_EQ(runServer({"--listen", "127.0.0.1:0", "--db", db}, out), 1);  // in use
        EXPECT_NE(out.find("cannot open database"), std::string::npos) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
    EXPECT_EQ(stopServer(running, SIGINT), 0);
    removeTree(dir);
}

TEST(ServiceCommandLine, UnreachablePostgresqlEndsWithCodeOneAndHidesThePassword)
{
    const std::string pw = testPassword;
    struct Case {
        std::string uri;
        std::string shown;
        std::vector<std::string> hidden;  // none of these may show
    };
    const std::vector<Case> cases = {
        {"postgresql://player:" + pw + "@127.0.0.1:1/scores", "postgresql://player:***@127.0.0.1:1/scores", {pw}},
        {"postgres://player@127.0.0.1:1/scores?password=" + pw + "&sslmode=disable",
         "postgres://player@127.0.0.1:1/scores?password=***&sslmode=disable", {pw}},
        {"postgresql://player:Secret%2DTest%2DPw@127.0.0.1:1/scores", "postgresql://player:***@127.0.0.1:1/scores",
         {pw, "Secret%2DTest%2DPw"}},
        {"postgresql://player:pa%zzword@127.0.0.1:1/scores", "postgresql://player:***@127.0.0.1:1/scores",
         {"pa%zzword", "zzword"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        std::string out;
        EXPECT_EQ(runServer({"--listen", "127.0.0.1:0", "--db", c.uri}, out), 1);
        EXPECT_EQ(out.rfind("sumsprint-highscore: cannot open database " + c.shown + ": ", 0), 0u) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        for (const std::string& secret : c.hidden)
            EXPECT_EQ(out.find(secret), std::string::npos) << out;
    }
}

TEST(ServiceCommandLine, DefaultDatabaseLiesUnderTheDataFolder)
{
    const std::string dir = makeTempDir();
    setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    ServerProcess s = startServer("", {"--listen", "127.0.0.1:0", "--uploads-per-minute", "0"});
    unsetenv("XDG_DATA_HOME");
    ASSERT_GT(s.port, 0);
    const std::string expected = dir + "/data/sumsprint-highscore/scores.db";
    EXPECT_NE(readFile(s.logPath).find("database " + expected), std::string::npos);
    EXPECT_EQ(stopServer(s, SIGTERM), 0);
    EXPECT_TRUE(std::filesystem::exists(expected));
    removeTree(dir);
}
