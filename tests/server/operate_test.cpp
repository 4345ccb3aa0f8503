// SPDX-License-Identifier: GPL-3.0-or-later
// The operator's side of the running service: client addresses behind trusted proxies
// (for the rate limit, the blocks and the log), /healthz and /metrics and who may read
// them, and the flags that set them.
#include "tests/server/exposition_check.h"
#include "tests/server/server_process.h"
#include "tests/support/wait.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

using namespace servertest;

namespace {

// Each request goes to a running server process over a connection of its own, and the answers are
// compared with the counters on /metrics and with the server's log. The fixtures differ only in
// the flags that `serverArgs` hands to the process. Counters add up over a test, so the expected
// totals follow from the requests sent before the scrape, and inserting a request shifts them.
// Tests that read the log stop the server first.
constexpr auto countWaitLimit = std::chrono::seconds(5);
constexpr auto pollStep = std::chrono::milliseconds(20);

// GET of `target` on a connection of its own, with one X-Forwarded-For header per value
// (in their order); status 0 when no answer came.
HttpAnswer getForwarded(const ServerProcess& server, const std::string& target,
                        const std::vector<std::string>& forwardedFor = {})
{
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // One header per value lets a test tell a comma-separated list in one header from the same
    // list spread over repeated headers.
    for (const std::string& value : forwardedFor)
        request += "X-Forwarded-For: " + value + "\r\n";
    request += "Connection: close\r\n\r\n";
    const int fd = connectFrom(server.port);
    if (fd < 0)
        return {};
    std::string pending;
    std::optional<HttpAnswer> answer;
    // A failed send leaves `answer` empty but still reaches the close below, so the descriptor is
    // released on both outcomes.
    if (sendAll(fd, request))
        answer = readAnswer(fd, pending);
    close(fd);
    return answer ? *answer : HttpAnswer{};
}

// Polls `done` until it holds or `countWaitLimit` has passed; true when it held.
template <typename Done>
bool soon(Done&& done)
{
    return testsupport::waitFor(std::forward<Done>(done), countWaitLimit, pollStep);
}

class TrustingService : public HighscoreService {
    std::vector<std::string> serverArgs() override
    {
        return {"--trusted-proxy", "127.0.0.1", "--trusted-proxy", "10.0.0.0/8", "--uploads-per-minute", "2"};
    }
};

// Trusts a proxy other than the loopback peer the tests connect from, so their X-Forwarded-For
// headers must have no effect.
class DistrustingService : public HighscoreService {
    std::vector<std::string> serverArgs() override { return {"--trusted-proxy", "10.0.0.1", "--uploads-per-minute", "2"}; }
};

// The loopback peer stays trusted here, so a forwarded address still makes the request an outside
// client's; only the public flag lets it in.
class PublicMetricsService : public HighscoreService {
    std::vector<std::string> serverArgs() override { return {"--trusted-proxy", "127.0.0.1", "--metrics-public"}; }
};

// A limit of 0 turns the rate limit off, so repeated polling uploads from one address meet the
// block and never a 429.
class UnlimitedTrustingService : public HighscoreService {
    std::vector<std::string> serverArgs() override { return {"--trusted-proxy", "127.0.0.1", "--uploads-per-minute", "0"}; }
};

}  // namespace

TEST_F(TrustingService, TheRateLimitCountsPerForwardedAddress)
{
    struct Step {
        std::vector<std::string> forwardedFor;  // one header per value
        int status;
    };
    // The order matters, as each step draws on its client's allowance of two. Five steps expect
    // 200 and five expect 429, which gives the three totals checked after the loop.
    const Step steps[] = {
        {{"198.51.100.1"}, 200},
        {{"198.51.100.1"}, 200},
        {{"198.51.100.1"}, 429},
        {{"198.51.100.2"}, 200},                      // another client behind the same proxy
        {{"6.6.6.6, 198.51.100.1"}, 429},             // the client's own entry changes nothing
        {{"198.51.100.1, 10.0.0.5"}, 429},            // past a trusted hop: still the same client
        {{"198.51.100.1", "10.0.0.5"}, 429},          // the same, in two headers
        {{"198.51.100.3, 10.0.0.5, 10.1.1.1"}, 200},
        {{"198.51.100.3", "10.0.0.5, 10.1.1.1"}, 200},
        {{"198.51.100.3"}, 429},
    };
    int index = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.forwardedFor.front() + " ... (" + std::to_string(s.forwardedFor.size()) + " headers)");
        // A new index per step makes every round different, so no upload is taken for a replay of
        // an earlier one.
        EXPECT_EQ(getForwarded(server, uploadTarget(distinctRound(index++)), s.forwardedFor).status, s.status);
    }
    const Exposition e = parseExposition(getForwarded(server, "/metrics").body);
    EXPECT_EQ(valueOf(e, "sumsprint_rate_limit_hits_total{}"), 5);
    EXPECT_EQ(valueOf(e, "sumsprint_uploads_total{outcome=\"rate_limited\",}"), 5);
    EXPECT_EQ(valueOf(e, "sumsprint_uploads_total{outcome=\"saved\",}"), 5);
    ASSERT_EQ(stopServer(server, SIGTERM), 0);
    const std::string log = readFile(server.logPath);
    EXPECT_NE(log.find(" 198.51.100.1 GET /highmath.php 429 "), std::string::npos) << log;
    EXPECT_NE(log.find(" 198.51.100.3 GET /highmath.php 200 "), std::string::npos) << log;
    EXPECT_EQ(log.find(" 6.6.6.6 "), std::string::npos) << log;
    // The proxy's address must not stand in for the client's on the upload lines; the /metrics
    // request made directly from loopback is not covered by this search.
    EXPECT_EQ(log.find(" 127.0.0.1 GET /highmath.php"), std::string::npos) << log;
}

TEST_F(DistrustingService, ForwardedAddressesFromAnUntrustedPeerAreIgnored)
{
    const char* claimed[] = {"198.51.100.1", "198.51.100.2", "198.51.100.3", "10.0.0.1"};
    const int expected[] = {200, 200, 429, 429};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(getForwarded(server, uploadTarget(distinctRound(i)), {claimed[i]}).status, expected[i]) << claimed[i];
    ASSERT_EQ(stopServer(server, SIGTERM), 0);
    const std::string log = readFile(server.logPath);
    EXPECT_EQ(log.find("198.51.100."), std::string::npos) << log;
    EXPECT_NE(log.find(" 127.0.0.1 GET /highmath.php 429 "), std::string::npos) << log;
}

// The block is written to the database by a second process while the service runs, so an unknown
// number of uploads is saved before it takes hold. They are counted, and the final totals are
// stated relative to them.
TEST_F(UnlimitedTrustingService, AddressBlocksHoldTheForwardedClient)
{
    std::string output;
    ASSERT_EQ(runServer({"admin", "--db", db, "block-address", "203.0.113.0/24"}, output), 0) << output;
    int serial = 0;
    int savedBefore = 0;
    // The block reaches the service within its poll interval.
    EXPECT_TRUE(soon([&] {
        // A new round on each poll keeps the early ones "saved"; a repeated round would also be
        // answered 200 but counted as a replay.
        const int status = getForwarded(server, uploadTarget(distinctRound(serial++)), {"203.0.113.7"}).status;
        savedBefore += status == 200;
        return status == 403;
    }));
    // Polling ends at the first 403. If two polls were saved and the third blocked, `serial` is 3,
    // `savedBefore` 2 and this is 1.
    const int blockedBefore = serial - savedBefore;
    struct Case {
        std::vector<std::string> forwardedFor;
        int status;
    };
    const Case cases[] = {
        {{"203.0.113.7"}, 403},
        {{"203.0.113.200, 127.0.0.1"}, 403},  // past the trusted hop
        {{"198.51.100.1"}, 200},
        {{"203.0.113.7, 198.51.100.1"}, 200},  // a claimed entry left of the client is not believed
        {{}, 200},                             // the proxy's own request
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.forwardedFor.empty() ? "none" : c.forwardedFor.front());
        EXPECT_EQ(getForwarded(server, uploadTarget(distinctRound(serial++)), c.forwardedFor).status, c.status);
    }
    const Exposition e = parseExposition(getForwarded(server, "/metrics").body);
    // The table adds two blocked uploads and three saved ones to what the polling left, hence + 2
    // here and + 3 below.
    EXPECT_EQ(valueOf(e, "sumsprint_block_hits_total{kind=\"address\",}"), blockedBefore + 2) << e.fault;
    EXPECT_EQ(valueOf(e, "sumsprint_uploads_total{outcome=\"blocked\",}"), blockedBefore + 2);
    EXPECT_EQ(valueOf(e, "sumsprint_uploads_total{outcome=\"saved\",}"), savedBefore + 3);
}

// Six kinds of result are produced once or more and then looked up in a single scrape. The upload
// route gets five requests: two answered 200 (saved and replay) and three answered 400.
TEST_F(HighscoreService, MetricsParseAndCountWhatWasDone)
{
    upload(distinctRound(1));
    upload(distinctRound(1));                                                    // a replay
    EXPECT_EQ(get(uploadTarget({20001, 21, 1, 60001, "Cheat", 1})).first, 400);  // beyond its time
    // Refused for its name; together with the broken escape in the next request it makes the two
    // refusals counted under reason "name".
    EXPECT_EQ(get(uploadTarget({97, 5, 17, 999, "nAmE", 1})).first, 400);
    EXPECT_EQ(get("/highmath.php?name=%zz").first, 400);                         // not percent-encoded
    EXPECT_EQ(get("/highmath.php?name=TOP|10&mode=1").first, 200);
    EXPECT_EQ(get("/nowhere").first, 404);
    // The first 12 characters of the raw reply are the protocol and the status code, so the reason
    // phrase is left open.
    EXPECT_EQ(rawExchange(server.port, "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n").substr(0, 12),
              "HTTP/1.1 414");  // refused before routing: counted, but not timed

    // Requests are counted once answered, connections once the service saw them closed:
    // wait (bounded) until the last request is counted and only the asking one is open.
    const std::string lastCounted = "sumsprint_http_requests_total{route=\"other\",status=\"414\",}";
    // Declared outside the lambda so that the scrape that met the condition is also the one
    // checked below; a fresh scrape could see other open connections.
    HttpAnswer metrics;
    Exposition e;
    EXPECT_TRUE(soon([&] {
        metrics = getForwarded(server, "/metrics");
        e = parseExposition(metrics.body);
        return valueOf(e, lastCounted) == 1 && valueOf(e, "sumsprint_open_connections{}") == 1;
    }));
    ASSERT_EQ(metrics.status, 200);
    EXPECT_EQ(metrics.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    ASSERT_EQ(e.fault, "") << metrics.body;
    // The number of /metrics requests depends on how long the polling took, so no series that
    // counts them is listed with a fixed value.
    const std::pair<const char*, double> expected[] = {
        {"sumsprint_http_requests_total{route=\"other\",status=\"404\",}", 1},
        {"sumsprint_http_requests_total{route=\"other\",status=\"414\",}", 1},
        {"sumsprint_http_requests_total{route=\"upload\",status=\"200\",}", 2},
        {"sumsprint_http_requests_total{route=\"upload\",status=\"400\",}", 3},
        {"sumsprint_http_requests_total{route=\"top_list\",status=\"200\",}", 1},
        {"sumsprint_http_request_duration_seconds_count{route=\"upload\",}", 5},
        {"sumsprint_http_request_duration_seconds_count{route=\"other\",}", 1},  // the 404 only
        {"sumsprint_uploads_total{outcome=\"saved\",}", 1},
        {"sumsprint_uploads_total{outcome=\"replay\",}", 1},
        {"sumsprint_uploads_total{outcome=\"refused\",}", 3},
        {"sumsprint_upload_refusals_total{reason=\"points_for_time\",}", 1},
        {"sumsprint_upload_refusals_total{reason=\"name\",}", 2},
        {"sumsprint_database_errors_total{}", 0},
        {"sumsprint_open_connections{}", 1},  // the connection asking
    };
    for (const auto& [series, count] : expected)
        EXPECT_EQ(valueOf(e, series), count) << series << "\n" << metrics.body;
}

TEST_F(HighscoreService, HealthAnswersOkWhileTheDatabaseAnswers)
{
    const HttpAnswer health = getForwarded(server, "/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok\n");
    EXPECT_EQ(health.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(health.header("Cache-Control"), "no-cache");
    // scripts/play tells its own service from another server on the port by this header
    EXPECT_EQ(health.header("X-SumSprint-Service").rfind("sumsprint-highscore ", 0), 0u) << health.head;
}

// On POSIX systems an open file survives being renamed, so a query through the service's existing
// handle could still succeed. The test demands that the service notice what happened to the path
// itself.
TEST_F(HighscoreService, HealthIsUnavailableOnceTheDatabaseFileIsGone)
{
    if (onPostgres())
        GTEST_SKIP() << "an SQLite file";
    const struct {
        const char* label;
        bool replace;
    } cases[] = {{"removed", false}, {"replaced", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // In the second pass this also proves that the service recovered once the first pass had
        // put the file back.
        ASSERT_EQ(getForwarded(server, "/healthz").status, 200);
        ASSERT_EQ(std::rename(db.c_str(), (db + ".moved").c_str()), 0);
        // Creates an empty file under the old name: the path exists again, but it is not the file
        // the service opened.
        if (c.replace) {
            std::FILE* f = std::fopen(db.c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fclose(f);
        }
        const HttpAnswer health = getForwarded(server, "/healthz");
        EXPECT_EQ(health.status, 503);
        EXPECT_EQ(health.body, "the score database does not answer\n");
        EXPECT_EQ(getForwarded(server, uploadTarget(distinctRound(1))).status, 503);  // uploads agree
        // In the "removed" case there is nothing to delete, so the result is ignored.
        std::remove(db.c_str());
        ASSERT_EQ(std::rename((db + ".moved").c_str(), db.c_str()), 0);  // the same file back: healthy again
    }
    const Exposition e = parseExposition(getForwarded(server, "/metrics").body);
    // Two cases, each with one failed health check and one failed upload, make 4 errors; only the
    // uploads count as "unavailable", hence 2 below.
    EXPECT_EQ(valueOf(e, "sumsprint_database_errors_total{}"), 4);
    EXPECT_EQ(valueOf(e, "sumsprint_uploads_total{outcome=\"unavailable\",}"), 2);
    ASSERT_EQ(stopServer(server, SIGTERM), 0);
    const std::string log = readFile(server.logPath);
    EXPECT_NE(log.find("health check: the database does not answer: the database file " + db + " was removed"),
              std::string::npos) << log;
    EXPECT_NE(log.find("health check: the database does not answer: the database file " + db + " was replaced"),
              std::string::npos) << log;
}

TEST_F(TrustingService, OperatorPagesAnswerTheProxyButNotTheClientsItForwards)
{
    for (const char* page : {"/healthz", "/metrics"}) {
        SCOPED_TRACE(page);
        EXPECT_EQ(getForwarded(server, page).status, 200);                // loopback, no forwarding
        EXPECT_EQ(getForwarded(server, page, {"10.0.0.7"}).status, 200);  // a trusted proxy's own request
        const HttpAnswer refused = getForwarded(server, page, {"203.0.113.9"});
        EXPECT_EQ(refused.status, 403);
        // The refusal must not carry any of the page it withholds: no metric names, and no "ok"
        // from the health answer.
        EXPECT_EQ(refused.body.find("sumsprint_"), std::string::npos);
        EXPECT_EQ(refused.body.find("ok"), std::string::npos);
    }
}

// The same forwarded address gets 403 under `TrustingService`. The one flag opens both pages,
// /healthz as well as /metrics.
TEST_F(PublicMetricsService, OperatorPagesAnswerEveryoneWhenPublic)
{
    EXPECT_EQ(getForwarded(server, "/metrics", {"203.0.113.9"}).status, 200);
    EXPECT_EQ(getForwarded(server, "/healthz", {"203.0.113.9"}).status, 200);
}

TEST(ServiceCommandLine, ProxyAndMetricsFlags)
{
    std::string out;
    EXPECT_EQ(runServer({"--help"}, out), 0);
    for (const char* text : {"--trusted-proxy", "--metrics-public", " admin "})
        EXPECT_NE(out.find(text), std::string::npos) << text;
    // In turn: a missing value, a host name instead of an address, bits set beyond the prefix, a
    // prefix longer than the 128 bits of IPv6, and a value given to a flag that takes none.
    const std::vector<std::vector<std::string>> bad = {
        {"--trusted-proxy"},
        {"--trusted-proxy", "proxy.example"},
        {"--trusted-proxy", "10.0.0.1/8"},  // host bits: a typo must not widen the trust
        {"--trusted-proxy", "::1/129"},
        {"--metrics-public=yes"},
    };
    for (const auto& args : bad) {
        SCOPED_TRACE(args.back());
        EXPECT_EQ(runServer(args, out), 2);
        // Exactly one newline means a one-line message rather than the whole usage text. `out` is
        // reused between runs, so the count holds only if each run replaces its content.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
}

TEST(HealthOnPostgresql, UnavailableWhileTheDatabaseIsDownAndBackAfter)
{
    if (!onPostgres())
        GTEST_SKIP() << "needs PostgreSQL";
    // A cluster of this test's own: the shared one must keep running for the others.
    PgCluster cluster = startPgCluster(makeTempDir());  // removed by its "stop"
    ASSERT_FALSE(cluster.uri.empty());
    ServerProcess server = startServer(withTestPassword(cluster.uri));
    ASSERT_GT(server.port, 0);
    // Waits (bounded) for the health answer `status`.
    const auto healthBecomes = [&](int status) { return soon([&] { return getForwarded(server, "/healthz").status == status; }); };
    // From here on the checks are EXPECT, not ASSERT, so a failure does not return early and the
    // cluster's final "stop" is still reached.
    EXPECT_TRUE(healthBecomes(200));
    EXPECT_TRUE(pgClusterControl(cluster, "halt"));
    EXPECT_TRUE(healthBecomes(503));
    const HttpAnswer down = getForwarded(server, "/healthz");
    EXPECT_EQ(down.body, "the score database does not answer\n");
    // The connection URI holds the password, and database errors can quote connection details, so
    // both this answer and the log are searched for it.
    EXPECT_EQ(down.body.find(testPassword), std::string::npos);
    EXPECT_TRUE(pgClusterControl(cluster, "resume"));
    EXPECT_TRUE(healthBecomes(200));
    const Exposition e = parseExposition(getForwarded(server, "/metrics").body);
    // A lower bound only: the number of failed checks depends on how often the polling asked while
    // the cluster was down.
    EXPECT_GE(valueOf(e, "sumsprint_database_errors_total{}"), 1);
    EXPECT_EQ(stopServer(server, SIGTERM), 0);
    EXPECT_EQ(readFile(server.logPath).find(testPassword), std::string::npos);
    pgClusterControl(cluster, "stop");
}
