// SPDX-License-Identifier: GPL-3.0-or-later
// The browser game served by a running service: --web-root and its bound, HEAD, paths sent
// raw over the socket, the site's link to the game, and a service without a web root.
#include "server_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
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

// A module exporting add(i32, i32), padded by a custom section so that it is sent gzipped.
std::string wasmModule()
{
    std::string m("\0asm\1\0\0\0", 8);
    m += std::string("\x01\x07\x01\x60\x02\x7f\x7f\x01\x7f", 9);          // type: (i32, i32) -> i32
    m += std::string("\x03\x02\x01\x00", 4);                                // one function of that type
    m += std::string("\x07\x07\x01\x03" "add" "\x00\x00", 9);                // exported as "add"
    m += std::string("\x0a\x09\x01\x07\x00\x20\x00\x20\x01\x6a\x0b", 11);  // local.get 0, 1; i32.add
    m += std::string("\x00\xd4\x0f\x03" "pad", 7) + std::string(2000, '\0');  // custom section of 2004 bytes
    return m;
}

// In Debian's chromium, headless: the page's script (a file) compiles and runs the module
// through streaming compilation, which needs application/wasm and 'wasm-unsafe-eval', and
// finds eval refused; the page's inline script runs by the hash the service's policy
// gives it, and a script it writes into the page, which no hash names, does not. The page
// shows what happened.
TEST_F(PlayService, InChromiumTheWasmRunsAndEvalIsRefused)
{
    std::ofstream(root + "/index.html")
        << "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Play</title>\n"
           "<script>\ndocument.documentElement.dataset.inline = 'ran';\n"
           "const other = document.createElement('script');\n"
           "other.textContent = \"document.documentElement.dataset.written = 'ran';\";\n"
           "document.head.appendChild(other);\n</script>\n"
           "<script src=\"/play/" << scriptName << "\"></script>\n</head><body><canvas></canvas></body></html>\n";
    const std::string wasmName = "add.00000000000000aa.wasm";
    std::ofstream(root + "/" + wasmName, std::ios::binary) << wasmModule();
    std::ofstream(root + "/" + scriptName)
        << "let evalRefused = 'no';\n"
           "try { eval('1'); } catch (e) { evalRefused = 'yes'; }\n"
           "WebAssembly.instantiateStreaming(fetch('play/" << wasmName << "'))\n"
           "  .then(r => { document.body.dataset.result = 'sum ' + r.instance.exports.add(2, 3) + ', eval refused ' + evalRefused; })\n"
           "  .catch(e => { document.body.dataset.result = 'failed: ' + e; });\n";
    start({"--web-root", root});
    auto c = client(server);
    const auto wasm = c.Get("/play/" + wasmName);
    ASSERT_TRUE(wasm);
    EXPECT_EQ(wasm->header("Content-Type"), "application/wasm");

    const std::string profile = dir + "/profile";
    fs::create_directories(profile);
    std::string command = "timeout -k 5 60 chromium --headless --disable-gpu --disable-quic --no-first-run"
                          " --disable-background-networking --disable-component-update --disable-sync"
                          " --virtual-time-budget=10000 --user-data-dir='" + profile + "'";
    if (::geteuid() == 0)
        command += " --no-sandbox";  // chromium refuses to run as root with its sandbox
    command += " --dump-dom http://127.0.0.1:" + std::to_string(server.port) + "/play >'" + dir + "/dom' 2>'" + dir
             + "/dom.err'";
    ASSERT_EQ(std::system(command.c_str()), 0) << readFile(dir + "/dom.err");
    const std::string dom = readFile(dir + "/dom");
    EXPECT_NE(dom.find("data-result=\"sum 5, eval refused yes\""), std::string::npos) << dom;
    EXPECT_NE(dom.find("data-inline=\"ran\""), std::string::npos) << dom;
    EXPECT_EQ(dom.find("data-written"), std::string::npos) << dom;
    // the module came from the service
    const std::string log = readFile(server.logPath);
    EXPECT_NE(log.find("GET /play/" + wasmName + " 200"), std::string::npos) << log;
}

// The web build of this tree (scripts/build-web), where it was made: the service takes it
// as it is, and every file its page names answers, compressed where that pays.
TEST_F(PlayService, TheWebBuildOfThisTreeIsServed)
{
    const std::string built = SUMSPRINT_WEB_ROOT;
    if (!fs::is_regular_file(built + "/index.html"))
        GTEST_SKIP() << "no web build in " << built << " (scripts/build-web makes it)";
    start({"--web-root", built});
    auto c = client(server);
    const auto page = c.Get("/play");
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("rel=\"manifest\""), std::string::npos);
    int files = 0;
    for (const auto& entry : fs::directory_iterator(built)) {
        const std::string name = entry.path().filename().string();
        if (name == "index.html")
            continue;
        const auto answer = c.Get("/play/" + name);
        ASSERT_TRUE(answer) << name;
        EXPECT_EQ(answer->status, 200) << name;
        EXPECT_EQ(answer->header("Cache-Control"), "public, max-age=31536000, immutable") << name;
        EXPECT_EQ(answer->body, readFile(entry.path().string())) << name;
        ++files;
    }
    EXPECT_GT(files, 0);
}

}  // namespace
