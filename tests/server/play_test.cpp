// SPDX-License-Identifier: GPL-3.0-or-later
// The browser game served by a running service: --web-root and its bound, HEAD, paths sent
// raw over the socket, the site's link to the game, and a service without a web root.
#include "server_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace servertest;
namespace fs = std::filesystem;

namespace {

constexpr const char* scriptName = "sumsprint.0123456789abcdef.js";

class PlayService : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = makeTempDir();
        db = dir + "/scores.db";
        root = dir + "/webroot";
        fs::create_directory(root);
        std::ofstream(root + "/index.html") << "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Play</title>\n"
                                               "<script src=\"/play/" << scriptName << "\"></script>\n</head>"
                                               "<body><canvas></canvas></body></html>\n";
        std::ofstream script(root + "/" + scriptName);
        for (int i = 0; i < 500; ++i)
            script << "Module.pass(" << i << ");\n";
    }
    void TearDown() override
    {
        if (server.pid > 0) {
            EXPECT_EQ(stopServer(server, SIGTERM), 0);
        }
        removeTree(dir);
    }
    void start(std::vector<std::string> extra)
    {
        server = startServer(db, std::move(extra));
        ASSERT_GT(server.port, 0);
    }
    std::string request(const std::string& method, const std::string& target, const std::string& headers = "")
    {
        return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
    }

    std::string dir;
    std::string db;
    std::string root;
    ServerProcess server;
};

TEST_F(PlayService, HeadAnswersTheHeadersOfGetWithoutTheBody)
{
    start({"--web-root", root});
    const int fd = connectFrom(server.port);
    ASSERT_GE(fd, 0);
    std::string pending;
    for (const std::string& encoding : {std::string(""), std::string("Accept-Encoding: gzip\r\n")}) {
        for (const std::string& target : {std::string("/play"), std::string("/play/") + scriptName}) {
            // HEAD, then GET on the same connection: the GET's answer comes right after the
            // HEAD's head, so no body was sent for the HEAD.
            ASSERT_TRUE(sendAll(fd, request("HEAD", target, encoding) + request("GET", target, encoding)));
            const auto head = readAnswer(fd, pending, true);
            const auto get = readAnswer(fd, pending);
            ASSERT_TRUE(head && get) << target;
            EXPECT_EQ(head->status, 200) << target;
            EXPECT_EQ(head->head, get->head) << target;
            EXPECT_EQ(std::to_string(get->body.size()), head->header("Content-Length")) << target;
            EXPECT_EQ(head->header("Content-Encoding"), encoding.empty() ? "" : "gzip") << target;
        }
    }
    EXPECT_TRUE(pending.empty());
    close(fd);
}

TEST_F(PlayService, PathsSentRawDoNotLeaveTheWebRoot)
{
    std::ofstream(dir + "/secret.txt") << "outside the web root";
    start({"--web-root", root});
    for (const char* target : {"/play/../secret.txt", "/play/../../../../etc/passwd", "/play/%2e%2e/secret.txt",
                               "/play/..%2Fsecret.txt", "/play/%2e%2e%2fscores.db", "/play/./../webroot/index.html"}) {
        const std::string answer = rawExchange(server.port, request("GET", target));
        EXPECT_EQ(answer.rfind("HTTP/1.1 404 ", 0), 0u) << target << ": " << answer.substr(0, 80);
        EXPECT_EQ(answer.find("outside the web root"), std::string::npos) << target;
        EXPECT_EQ(answer.find("root:"), std::string::npos) << target;
    }
}

TEST_F(PlayService, TheSiteLinksToTheGameAndTheLogNamesTheWebRoot)
{
    start({"--web-root", root});
    auto c = client(server);
    const auto board = c.Get("/");
    ASSERT_TRUE(board);
    EXPECT_NE(board->body.find("<a class=\"play\" href=\"/play\">"), std::string::npos);
    const auto play = c.Get("/play");
    ASSERT_TRUE(play);
    EXPECT_EQ(play->status, 200);
    EXPECT_NE(play->body.find(scriptName), std::string::npos);
    EXPECT_NE(readFile(server.logPath).find("browser game from " + root + " ("), std::string::npos)
        << readFile(server.logPath);
}

TEST_F(PlayService, WithoutAWebRootPlaySaysSoAndTheServiceRuns)
{
    start({});  // the installed web root, which a build folder does not have
    auto c = client(server);
    for (const char* target : {"/play", "/play/", "/play/sumsprint.0123456789abcdef.wasm"}) {
        const auto answer = c.Get(target);
        ASSERT_TRUE(answer) << target;
        EXPECT_EQ(answer->status, 404) << target;
        EXPECT_NE(answer->body.find("Browser game not installed"), std::string::npos) << target;
    }
    EXPECT_NE(readFile(server.logPath).find("no browser game (no web root at "), std::string::npos)
        << readFile(server.logPath);
    const auto board = c.Get("/");
    ASSERT_TRUE(board);
    EXPECT_EQ(board->status, 200);
}

TEST_F(PlayService, AWebRootThatCannotBeServedStopsTheStartWithTheReason)
{
    {
        std::ofstream big(root + "/sumsprint.00000000aaaaaaaa.wasm", std::ios::binary);
        big << std::string((1 << 20) + 1, 'w');  // one byte over a limit of 1 MiB
    }
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string reason;
    };
    const Case cases[] = {
        {{"--web-root", dir + "/missing"}, 1, "cannot serve the browser game: web root " + dir + "/missing: cannot open"},
        {{"--web-root", root, "--web-root-max-mib", "1"}, 1, "more than 1 MiB (the limit is --web-root-max-mib)"},
        {{"--web-root", ""}, 2, "bad --web-root value"},
        {{"--web-root-max-mib", "0"}, 2, "bad --web-root-max-mib value '0' (expected 1 to 1024)"},
        {{"--web-root-max-mib", "1025"}, 2, "expected 1 to 1024"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--db", db};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string output;
        EXPECT_EQ(runServer(args, output), c.exitCode) << output;
        EXPECT_NE(output.find(c.reason), std::string::npos) << output;
        EXPECT_EQ(output.find("listening"), std::string::npos) << output;
    }
    // Within a larger limit the same folder is served.
    start({"--web-root", root, "--web-root-max-mib", "2"});
    auto c = client(server);
    const auto wasm = c.Get("/play/sumsprint.00000000aaaaaaaa.wasm");
    ASSERT_TRUE(wasm);
    EXPECT_EQ(wasm->status, 200);
    EXPECT_EQ(wasm->body.size(), (1u << 20) + 1);
    EXPECT_EQ(wasm->header("Content-Type"), "application/wasm");
}

}  // namespace
