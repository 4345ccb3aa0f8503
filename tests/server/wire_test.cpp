// SPDX-License-Identifier: GPL-3.0-or-later
// The service's answers on the wire at their edges: HTTP/1.0 keep-alive, 304 without the
// body's headers, refused requests counted under their route, the longest search text,
// and pipelined requests that together take longer than one request may.
#include "server/http/http.h"
#include "server/store/store.h"
#include "tests/server/exposition_check.h"
#include "tests/server/server_process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

using namespace servertest;

namespace {

const std::string topList = "/highmath.php?name=TOP|10&mode=1";

struct Socket {
    int fd;
    explicit Socket(int f) : fd(f) {}
    ~Socket()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
};

std::string requestOf(const std::string& target, const std::string& version = "1.1", const std::string& headers = "Host: t\r\n")
{
    return "GET " + target + " HTTP/" + version + "\r\n" + headers + "\r\n";
}

}  // namespace

TEST_F(HighscoreService, Http10ClientsAskingForKeepAliveAreToldSoAndKept)
{
    Socket s(connectFrom(server.port));
    ASSERT_GE(s.fd, 0);
    std::string pending;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(sendAll(s.fd, requestOf(topList, "1.0", "Connection: keep-alive\r\n")));
        const auto answer = readAnswer(s.fd, pending);
        ASSERT_TRUE(answer) << "the connection was not kept";
        EXPECT_EQ(answer->status, 200);
        // without this header an HTTP/1.0 client takes the end of the connection for the end of the answer
        EXPECT_EQ(answer->header("Connection"), "keep-alive") << answer->head;
    }
}

TEST_F(HighscoreService, NotModifiedAnswersCarryNoBodyHeaders)
{
    upload(distinctRound(1, 1));
    for (const std::string target : {"/", "/api/top?mode=1", "/style.css"}) {
        SCOPED_TRACE(target);
        Socket s(connectFrom(server.port));
        ASSERT_GE(s.fd, 0);
        std::string pending;
        ASSERT_TRUE(sendAll(s.fd, requestOf(target)));
        const auto first = readAnswer(s.fd, pending);
        ASSERT_TRUE(first);
        const std::string tag = first->header("ETag");
        ASSERT_FALSE(tag.empty());
        ASSERT_TRUE(sendAll(s.fd, requestOf(target, "1.1", "Host: t\r\nIf-None-Match: " + tag + "\r\n")));
        const auto again = readAnswer(s.fd, pending, true);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->status, 304);
        EXPECT_EQ(again->header("Content-Length"), "") << again->head;
        EXPECT_EQ(again->header("ETag"), tag);
        // nothing follows the head: the next answer on the connection starts right after it
        ASSERT_TRUE(sendAll(s.fd, requestOf(topList)));
        const auto next = readAnswer(s.fd, pending);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->status, 200) << next->head;
    }
}

TEST_F(HighscoreService, RefusedRequestsAreCountedUnderTheirRoute)
{
    const struct {
        std::string request;
        const char* series;
    } cases[] = {
        {"GET " + topList + " HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello",
         "sumsprint_http_requests_total{route=\"top_list\",status=\"413\",}"},
        {"GET /api/top?mode=1 HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "sumsprint_http_requests_total{route=\"api_top\",status=\"413\",}"},
        // refused by the HTTP layer before the service saw them
        {"GET / HTTP/1.1\r\nHost t\r\n\r\n", "sumsprint_http_requests_total{route=\"index\",status=\"400\",}"},
        {"GET /api/top?mode=1 HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(9000, 'b') + "\r\n\r\n",
         "sumsprint_http_requests_total{route=\"api_top\",status=\"431\",}"},
    };
    for (const auto& c : cases) {
        const std::string answer = rawExchange(server.port, c.request);
        EXPECT_EQ(answer.substr(0, 9), "HTTP/1.1 ") << c.request;
    }
    // Each is counted once its answer is written: wait (bounded) until all are.
    Exposition e;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const auto allCounted = [&] {
        for (const auto& c : cases)
            if (valueOf(e, c.series) != 1)
                return false;
        return true;
    };
    do {
        e = parseExposition(get("/metrics").second);
        if (allCounted())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    for (const auto& c : cases)
        EXPECT_EQ(valueOf(e, c.series), 1) << c.series;
}

TEST_F(HighscoreService, SearchTextsOfTheLongestLengthAreSearched)
{
    const std::string tooLong = "at most " + std::to_string(server::maxSearchBytes) + " characters";
    std::string umlauts;  // one byte each in Windows-1252, two in UTF-8
    for (std::size_t i = 0; i < server::maxSearchBytes; ++i)
        umlauts += "%C3%BC";
    const struct {
        std::string query;
        bool refused;
    } cases[] = {
        {std::string(server::maxSearchBytes, 'a'), false},
        {std::string(server::maxSearchBytes + 1, 'a'), true},
        {umlauts, false},
        {umlauts + "a", true},
        {"++" + std::string(server::maxSearchBytes, 'b') + "++", false},  // blanks around are no part of it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto [status, page] = get("/search?q=" + c.query);
        EXPECT_EQ(status, 200);
        EXPECT_EQ(page.find(tooLong) != std::string::npos, c.refused);
    }
}

// Each request of a pipelined connection has the whole request deadline from its own first
// byte: two requests trickled over 1.1 deadlines in all are both answered.
TEST_F(HighscoreService, PipelinedRequestsSpreadOverMoreThanTheRequestDeadlineAreAllAnswered)
{
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const auto deadline = duration_cast<milliseconds>(server::requestTimeout);
    Socket s(connectFrom(server.port, "", static_cast<int>(duration_cast<std::chrono::seconds>(server::requestTimeout).count()) * 3));
    ASSERT_GE(s.fd, 0);
    const std::string whole = requestOf(topList);
    const std::size_t half = whole.size() / 2;
    std::string pending;
    ASSERT_TRUE(sendAll(s.fd, whole.substr(0, half)));  // the first request's first byte
    std::this_thread::sleep_for(deadline * 3 / 10);
    // the first request's rest and the front of the second in one piece: the second is pipelined
    ASSERT_TRUE(sendAll(s.fd, whole.substr(half) + whole.substr(0, half)));
    const auto first = readAnswer(s.fd, pending);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    std::this_thread::sleep_for(deadline * 8 / 10);  // the second ends 1.1 deadlines after the first began
    ASSERT_TRUE(sendAll(s.fd, whole.substr(half)));
    const auto second = readAnswer(s.fd, pending);
    ASSERT_TRUE(second) << "the pipelined request was timed from the one before it";
    EXPECT_EQ(second->status, 200);
}
