// SPDX-License-Identifier: GPL-3.0-or-later
// Hostile clients, one table: slow and silent connections, floods of connections, huge
// request heads, pipelining, closing after errors, a stop while clients hang on, and
// bytes in the path that must not reach the log as they are. Every case is bounded in
// time and count, and talks to loopback only.
#include "tests/server/server_process.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <netinet/in.h>
#include <csignal>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace servertest;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto normalAnswerLimit = 200ms;  // for a client on 127.0.0.1 while others attack
constexpr int probes = 10;
constexpr auto probeSpacing = 100ms;
constexpr int addressCap = 64;  // the service's default per address
constexpr auto stopLimit = 5s;
constexpr auto admitTime = 1s;  // for the service to take a burst of thousands of connects from its queue
constexpr long rssGrowthLimitKb = 64 * 1024;
const std::string topList = "/highmath.php?name=TOP|10&mode=1";

struct Socket {
    int fd = -1;
    explicit Socket(int f = -1) : fd(f) {}
    Socket(Socket&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Socket& operator=(Socket&& o) noexcept { std::swap(fd, o.fd); return *this; }
    ~Socket() { if (fd >= 0) close(fd); }
};

// The address of the i-th attacking client in 127.0.A.x, x from 1.
std::string attacker(int block, int i) { return "127.0." + std::to_string(block) + "." + std::to_string(1 + i); }

std::vector<Socket> openMany(int port, int count, int block, int perAddress)
{
    std::vector<Socket> out;
    for (int i = 0; i < count; ++i) {
        Socket s(connectFrom(port, attacker(block, i / perAddress), 2));
        if (s.fd < 0)
            break;
        out.push_back(std::move(s));
    }
    return out;
}

// True when the service closed (or reset) the connection within `limit`.
bool closedByService(int fd, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            return n == 0 || errno == ECONNRESET;
    }
}

// A top list on a new connection from 127.0.0.1: its status and how long it took.
std::pair<int, std::chrono::milliseconds> timedTopList(int port)
{
    const auto start = Clock::now();
    HttpClient c(port);
    const auto answer = c.Get(topList);
    return {answer ? answer->status : 0, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
}

// Probes the service as a normal client would, while an attack goes on.
void expectNormalClientServed(int port)
{
    std::chrono::milliseconds slowest{0};
    std::string times;
    for (int i = 0; i < probes; ++i) {
        const auto [status, took] = timedTopList(port);
        EXPECT_EQ(status, 200);
        slowest = std::max(slowest, took);
        times += std::to_string(took.count()) + " ms ";
        std::this_thread::sleep_for(probeSpacing);
    }
    EXPECT_LT(slowest, normalAnswerLimit) << times;
}

// Sends one byte of an endless request head to every connection, every `step`.
struct Trickler {
    std::vector<Socket>& sockets;
    std::chrono::milliseconds step;
    std::atomic<bool> done{false};
    std::thread thread;
    Trickler(std::vector<Socket>& s, std::chrono::milliseconds every) : sockets(s), step(every)
    {
        thread = std::thread([this] {
            const std::string head = "GET " + topList + " HTTP/1.1\r\nHost: x\r\nX-Slow: ";
            for (std::size_t i = 0; !done; ++i) {
                const char byte = i < head.size() ? head[i] : 'a';
                for (Socket& socket : sockets)
                    send(socket.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                std::this_thread::sleep_for(step);
            }
        });
    }
    ~Trickler()
    {
        done = true;
        thread.join();
    }
};

long procStatusKb(pid_t pid, const std::string& key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0)
            return std::atol(line.c_str() + key.size() + 1);
    return -1;
}

void allowManyDescriptors()
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// Sends `prefix`, then `filler` repeated up to `total` bytes, while reading: stops
// sending once the answer came. The answer, or empty.
std::optional<HttpAnswer> floodAndRead(int port, const std::string& prefix, const std::string& filler, std::size_t total)
{
    Socket s(connectFrom(port));
    if (s.fd < 0)
        return std::nullopt;
    std::atomic<bool> answered{false};
    std::thread sender([&] {
        std::string chunk;
        while (chunk.size() < 65536)
            chunk += filler;
        std::size_t sent = prefix.size();
        if (!sendAll(s.fd, prefix))
            return;
        while (sent < total && !answered) {
            pollfd p{s.fd, POLLOUT, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = send(s.fd, chunk.data(), std::min(chunk.size(), total - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN)
                return;
            if (n > 0)
                sent += static_cast<std::size_t>(n);
        }
    });
    std::string pending;
    auto answer = readAnswer(s.fd, pending);
    answered = true;
    sender.join();
    return answer;
}

struct HostileCase {
    const char* name;
    void (*run)(ServerProcess& server, const std::string& db);
};
// A case shows as its name (in the test list and so in ctest's names), never as its bytes.
void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

void tricklingHeadersFromManyAddresses(ServerProcess& server, const std::string&)
{
    constexpr int connections = 200;
    constexpr int addresses = 50;
    std::vector<Socket> slow = openMany(server.port, connections, 1, connections / addresses);
    ASSERT_EQ(slow.size(), static_cast<std::size_t>(connections));
    Trickler trickle(slow, 250ms);
    expectNormalClientServed(server.port);
}

void moreConnectionsThanTheAddressCap(ServerProcess& server, const std::string&)
{
    std::vector<Socket> held = openMany(server.port, addressCap, 3, addressCap);
    ASSERT_EQ(held.size(), static_cast<std::size_t>(addressCap));
    std::this_thread::sleep_for(200ms);  // all of them counted
    Socket extra(connectFrom(server.port, attacker(3, 0)));
    ASSERT_GE(extra.fd, 0);
    EXPECT_TRUE(closedByService(extra.fd, 2000ms));  // at once, not after the idle time
    expectNormalClientServed(server.port);  // another address is served
    held.pop_back();
    std::this_thread::sleep_for(200ms);
    Socket again(connectFrom(server.port, attacker(3, 0)));
    EXPECT_TRUE(sendAll(again.fd, "GET " + topList + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string pending;
    const auto answer = readAnswer(again.fd, pending);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(stopServer(server, SIGTERM), 0);
    EXPECT_NE(readFile(server.logPath).find(" refused connections: 1 over 64 from one address"), std::string::npos);
}

void moreConnectionsThanTheTotalCap(ServerProcess&, const std::string&)
{
    constexpr int cap = 100;
    const std::string dir = makeTempDir();
    ServerProcess capped = startServer(freshDatabase(dir), {"--uploads-per-minute", "0", "--max-connections", std::to_string(cap)});
    ASSERT_GT(capped.port, 0);
    std::vector<Socket> held = openMany(capped.port, cap, 6, 2);
    ASSERT_EQ(held.size(), static_cast<std::size_t>(cap));
    std::this_thread::sleep_for(200ms);
    Socket extra(connectFrom(capped.port, attacker(7, 0)));  // an address of its own
    ASSERT_GE(extra.fd, 0);
    EXPECT_TRUE(closedByService(extra.fd, 2000ms));
    held.pop_back();
    std::this_thread::sleep_for(200ms);
    const auto [status, took] = timedTopList(capped.port);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(stopServer(capped, SIGTERM), 0);
    EXPECT_NE(readFile(capped.logPath).find(" refused connections: 1 over 100 in all"), std::string::npos);
    removeTree(dir);
}

void fiveThousandSilentConnects(ServerProcess& server, const std::string&)
{
    allowManyDescriptors();
    constexpr int connections = 5000;
    std::vector<Socket> silent = openMany(server.port, connections, 2, 50);
    ASSERT_EQ(silent.size(), static_cast<std::size_t>(connections));
    const auto lastOpened = Clock::now();
    std::this_thread::sleep_for(admitTime);
    expectNormalClientServed(server.port);
    // The last one is closed once the idle time (5 s) is over, not before it.
    const auto until = [](Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now());
    };
    EXPECT_FALSE(closedByService(silent.back().fd, until(lastOpened + 4s)));
    EXPECT_TRUE(closedByService(silent.back().fd, until(lastOpened + 8s)));
}

void hugeRequestLineAndHeaders(ServerProcess& server, const std::string&)
{
    struct Flood {
        const char* label;
        std::string prefix;
        std::string filler;
        std::size_t total;
        int status;
    };
    const std::vector<Flood> floods = {
        {"50 MB request line", "GET /", "a", 50u << 20, 414},
        {"20 MB of headers", "GET / HTTP/1.1\r\nHost: x\r\n", "X-F: v\r\n", 20u << 20, 431},
    };
    for (const Flood& f : floods) {
        SCOPED_TRACE(f.label);
        const long before = procStatusKb(server.pid, "VmRSS");
        const auto answer = floodAndRead(server.port, f.prefix, f.filler, f.total);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, f.status);
        EXPECT_EQ(answer->header("Connection"), "close");
        EXPECT_LT(procStatusKb(server.pid, "VmHWM") - before, rssGrowthLimitKb);
    }
    expectNormalClientServed(server.port);
}

void twentyPipelinedRequests(ServerProcess& server, const std::string&)
{
    const int modes[] = {1, 5, 9, 13};
    std::string requests;
    for (int i = 0; i < 20; ++i) {
        const std::string method = i % 5 == 4 ? "HEAD" : "GET";
        requests += method + " /api/top?mode=" + std::to_string(modes[i % 4]) + "&n=" + std::to_string(10 * (1 + i % 3))
                  + " HTTP/1.1\r\nHost: x\r\n\r\n";
    }
    Socket s(connectFrom(server.port));
    ASSERT_TRUE(sendAll(s.fd, requests));
    std::string pending;
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const bool head = i % 5 == 4;
        const auto answer = readAnswer(s.fd, pending, head);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        if (head) {
            EXPECT_TRUE(answer->body.empty());
            continue;
        }
        EXPECT_NE(answer->body.find("\"mode\":" + std::to_string(modes[i % 4])), std::string::npos) << answer->body;
    }
    EXPECT_TRUE(pending.empty());
}

void connectionCloseAfterAnError(ServerProcess& server, const std::string& db)
{
    const std::string next = "GET " + topList + " HTTP/1.1\r\nHost: x\r\n\r\n";  // must not be answered
    struct Case {
        const char* label;
        std::string request;
        int status;
    };
    const std::vector<Case> cases = {
        {"asked for", "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" + next, 404},
        {"body refused", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(next.size()) + "\r\n\r\n" + next, 413},
        {"chunked body refused", "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + next, 413},
        {"headers too large", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'b') + "\r\n\r\n" + next, 431},
        {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\n\r\n" + next, 400},
        {"two Hosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + next, 400},
        {"malformed", "GET / HTTP/1.1\r\nHost x\r\n\r\n" + next, 400},
        {"HTTP/1.0 without keep-alive", "GET " + topList + " HTTP/1.0\r\n\r\n" + next, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Socket s(connectFrom(server.port));
        ASSERT_TRUE(sendAll(s.fd, c.request));
        std::string pending;
        const auto answer = readAnswer(s.fd, pending);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->header("Connection"), "close");
        EXPECT_TRUE(closedByService(s.fd, 3000ms));
        EXPECT_TRUE(pending.empty()) << pending;  // nothing more was answered
    }
    EXPECT_TRUE(storedRows(db).empty());
}

void sigtermWhileClientsHangOn(ServerProcess& server, const std::string&)
{
    std::vector<Socket> hanging = openMany(server.port, 3, 4, 1);
    ASSERT_EQ(hanging.size(), 3u);
    // One idle between requests, one silent from the start, one trickling its head.
    ASSERT_TRUE(sendAll(hanging[0].fd, "GET " + topList + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string pending;
    ASSERT_TRUE(readAnswer(hanging[0].fd, pending));
    std::vector<Socket> trickling;
    trickling.push_back(std::move(hanging[2]));
    Trickler trickle(trickling, 100ms);
    kill(server.pid, SIGHUP);  // not a stop
    std::this_thread::sleep_for(300ms);
    expectNormalClientServed(server.port);
    const auto start = Clock::now();
    EXPECT_EQ(stopServer(server, SIGTERM), 0);
    EXPECT_LT(Clock::now() - start, stopLimit);
    EXPECT_NE(readFile(server.logPath).find("stopped"), std::string::npos);
}

void controlBytesInThePath(ServerProcess& server, const std::string&)
{
    struct Case {
        const char* label;
        std::string target;
        int status;
        std::string logged;  // as the log line must show the path
    };
    const std::vector<Case> cases = {
        {"encoded line feed", "/a%0A2026-01-01T00:00:00.000Z%0D", 404, " /a%0A2026-01-01T00:00:00.000Z%0D 404 "},
        {"encoded escape", "/b%1B[2J", 404, " /b%1B[2J 404 "},
        {"raw escape", "/c\x1b[31mred", 400, " /c\\x1B[31mred 400 "},
        {"raw line feed", "/d\nforged", 400, " /d 400 "},
        {"quote, backslash and Windows-1252", "/e\"\\\xe9", 404, " /e\\x22\\x5C\\xE9 404 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string answer = rawExchange(server.port, "GET " + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status));
    }
    EXPECT_EQ(stopServer(server, SIGTERM), 0);
    const std::string log = readFile(server.logPath);
    for (const Case& c : cases)
        EXPECT_NE(log.find(c.logged), std::string::npos) << c.label << "\n" << log;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(line.rfind("20", 0) == 0 || line.rfind("sumsprint-highscore", 0) == 0) << line;
        for (const char ch : line)
            EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << line;
    }
}

void rangesAreIgnored(ServerProcess& server, const std::string&)
{
    const std::string whole = rawExchange(server.port, "GET " + topList + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string manyRanges = "bytes=0-0";
    for (int i = 1; i < 2700; ++i)
        manyRanges += "," + std::to_string(i) + "-" + std::to_string(i);
    for (const std::string& range : {std::string("bytes=0-10"), std::string("bytes=-5"), manyRanges.substr(0, 7000)}) {
        SCOPED_TRACE(range.substr(0, 20));
        const std::string answer = rawExchange(
            server.port, "GET " + topList + " HTTP/1.1\r\nHost: x\r\nRange: " + range + "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(answer, whole);  // the whole page, 200
    }
}

void requestTrickledPastItsTimeLimit(ServerProcess& server, const std::string&)
{
    std::vector<Socket> slow = openMany(server.port, 1, 5, 1);
    ASSERT_EQ(slow.size(), 1u);
    const auto start = Clock::now();
    Trickler trickle(slow, 250ms);
    // Closed once 10 s have passed since the first byte, although a byte came every 250 ms.
    EXPECT_FALSE(closedByService(slow.front().fd, 8000ms));
    EXPECT_TRUE(closedByService(slow.front().fd, 5000ms));
    EXPECT_GT(Clock::now() - start, 9s);
}

void clientThatNeverReads(ServerProcess& server, const std::string&)
{
    // The answer limit is the connection's, whatever the store: on PostgreSQL each answer
    // waits for the database, so whether the buffers on the way fill within the test's
    // bounds depends on the machine's speed, not on the service.
    if (onPostgres())
        GTEST_SKIP() << "a case of the connection layer; run on SQLite";
    constexpr int requests = 20000;  // about 100 MB of answers: more than every buffer on the way holds
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    Socket s(fd);
    const int small = 4096;  // so that the answers back up soon
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(server.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string many;
    for (int i = 0; i < requests; ++i)
        many += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    const timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const auto sent = Clock::now();
    sendAll(fd, many);  // may stop early: the service reads no further while its answer waits
    // The service gives up on the blocked answer after 10 s and closes (once the buffers
    // on the way are full, which takes a while where each answer waits for PostgreSQL):
    // the close shows while our answers lie unread, and reading then ends before all came.
    const auto closeDeadline = Clock::now() + 40s;
    bool closed = false;
    while (!closed && Clock::now() < closeDeadline) {
        pollfd p{fd, POLLRDHUP, 0};
        closed = poll(&p, 1, 100) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
        if (!closed)
            std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(closed);
    EXPECT_GT(Clock::now() - sent, 9s);  // not before the answer waited its 10 s
    const timeval readLimit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &readLimit, sizeof readLimit);
    std::string pending;
    int answers = 0;
    const auto start = Clock::now();
    while (readAnswer(fd, pending))
        ++answers;
    EXPECT_LT(answers, requests);
    EXPECT_LT(Clock::now() - start, 4s);  // ended by the service's close, not by our time limit
    expectNormalClientServed(server.port);
}

const HostileCase hostileCases[] = {
    {"TricklingHeadersFromFiftyAddresses", tricklingHeadersFromManyAddresses},
    {"MoreConnectionsThanTheAddressCap", moreConnectionsThanTheAddressCap},
    {"MoreConnectionsThanTheTotalCap", moreConnectionsThanTheTotalCap},
    {"FiveThousandSilentConnects", fiveThousandSilentConnects},
    {"HugeRequestLineAndHeaders", hugeRequestLineAndHeaders},
    {"TwentyPipelinedRequests", twentyPipelinedRequests},
    {"ConnectionCloseAfterAnError", connectionCloseAfterAnError},
    {"SigtermWhileClientsHangOn", sigtermWhileClientsHangOn},
    {"ControlBytesInThePath", controlBytesInThePath},
    {"RangesAreIgnored", rangesAreIgnored},
    {"RequestTrickledPastItsTimeLimit", requestTrickledPastItsTimeLimit},
    {"ClientThatNeverReads", clientThatNeverReads},
};

class HostileClients : public HighscoreService, public ::testing::WithParamInterface<HostileCase> {};

}  // namespace

TEST_P(HostileClients, AreBoundedAndOthersStillServed)
{
    // The first top list opens the database connection: not part of what is measured.
    ASSERT_EQ(timedTopList(server.port).first, 200);
    GetParam().run(server, db);
}

INSTANTIATE_TEST_SUITE_P(Table, HostileClients, ::testing::ValuesIn(hostileCases),
                         [](const ::testing::TestParamInfo<HostileCase>& row) { return std::string(row.param.name); });
