// SPDX-License-Identifier: GPL-3.0-or-later
// Hostile clients, one table: slow and silent connections, floods of connections, huge
// request heads, pipelining, closing after errors, a stop while clients hang on, and
// bytes in the path that must not reach the log as they are. Every case is bounded in
// time and count, and talks to loopback only.
#include "tests/server/exposition_check.h"
#include "tests/server/server_process.h"
#include "tests/support/wait.h"

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <netinet/in.h>
#include <csignal>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <map>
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
    // Connections younger than the service's 500 ms make no room: a burst beyond the cap
    // is refused. (Where opening them took that long already, that part proves nothing.)
    const auto opening = Clock::now();
    std::vector<Socket> held = openMany(capped.port, cap, 6, 2);
    ASSERT_EQ(held.size(), static_cast<std::size_t>(cap));
    std::this_thread::sleep_for(100ms);
    Socket extra(connectFrom(capped.port, attacker(7, 0)));  // an address of its own
    ASSERT_GE(extra.fd, 0);
    const bool allYoung = Clock::now() - opening < 400ms;
    if (allYoung) {
        EXPECT_TRUE(closedByService(extra.fd, 2000ms));
    }
    held.pop_back();
    std::this_thread::sleep_for(200ms);
    const auto [status, took] = timedTopList(capped.port);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(stopServer(capped, SIGTERM), 0);
    if (allYoung) {
        EXPECT_NE(readFile(capped.logPath).find(" refused connections: 1 over 100 in all"), std::string::npos);
    }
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

// An answer without its Date header, which changes with the second it was sent in.
std::string withoutDate(std::string answer)
{
    const std::size_t at = answer.find("\r\nDate: ");
    if (at != std::string::npos)
        answer.erase(at, answer.find("\r\n", at + 2) - at);
    return answer;
}

void rangesAreIgnored(ServerProcess& server, const std::string&)
{
    const std::string whole =
        withoutDate(rawExchange(server.port, "GET " + topList + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    ASSERT_EQ(whole.substr(0, 12), "HTTP/1.1 200");
    std::string manyRanges = "bytes=0-0";
    for (int i = 1; i < 2700; ++i)
        manyRanges += "," + std::to_string(i) + "-" + std::to_string(i);
    for (const std::string& range : {std::string("bytes=0-10"), std::string("bytes=-5"), manyRanges.substr(0, 7000)}) {
        SCOPED_TRACE(range.substr(0, 20));
        const std::string answer = rawExchange(
            server.port, "GET " + topList + " HTTP/1.1\r\nHost: x\r\nRange: " + range + "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(withoutDate(answer), whole);  // the whole page, 200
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

// ---- bounds: memory, the total cap, headers and reads beside uploads

constexpr auto floodTime = 3s;  // the suite's short form; bench/ runs the long ones
constexpr int floodThreads = 16;
constexpr auto minEvictableAgeInTest = 700ms;  // past the service's 500 ms, after which a connection may make room

// The value of one series of /metrics (-1 when absent).
double metric(int port, const std::string& series)
{
    HttpClient c(port);
    const auto answer = c.Get("/metrics");
    if (!answer)
        return -1;
    const Exposition e = parseExposition(answer->body);
    const auto it = e.series.find(series);
    return it == e.series.end() ? -1 : it->second;
}

std::string boundSeries(const std::string& name, const std::string& structure, const std::string& unit)
{
    return name + "{structure=\"" + structure + "\",unit=\"" + unit + "\",}";
}

// Runs `request(thread, i)` on floodThreads keep-alive connections for `time`, while a
// normal client is probed; the RSS growth of the service meanwhile, in KiB.
template <typename Request>
long flood(ServerProcess& server, std::chrono::milliseconds time, Request request)
{
    const long before = procStatusKb(server.pid, "VmRSS");
    std::atomic<bool> done{false};
    std::atomic<long> sent{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < floodThreads; ++t) {
        threads.emplace_back([&, t] {
            HttpClient c(server.port);
            for (int i = 0; !done; ++i) {
                if (!c.Get(request(t, i)))
                    c.stop();  // a new connection next time
                ++sent;
            }
        });
    }
    const auto until = Clock::now() + time;
    long grown = 0;
    while (Clock::now() < until) {
        const auto [status, took] = timedTopList(server.port);
        EXPECT_EQ(status, 200);
        EXPECT_LT(took, normalAnswerLimit * 5) << "while flooded";  // served, if slower: the machine is shared
        grown = std::max(grown, procStatusKb(server.pid, "VmRSS") - before);
        std::this_thread::sleep_for(probeSpacing);
    }
    done = true;
    for (auto& t : threads)
        t.join();
    EXPECT_GT(sent.load(), 100) << "the flood never got going";
    return std::max(grown, procStatusKb(server.pid, "VmRSS") - before);
}

void siteCacheUnderRandomPages(ServerProcess& server, const std::string&)
{
    const char* periods[] = {"day", "week", "all"};
    const long grown = flood(server, floodTime, [&](int t, int i) {
        thread_local std::mt19937 rng(static_cast<unsigned>(t * 7919 + 1));
        switch (i % 4) {
        case 0: return "/?period=" + std::string(periods[rng() % 3]) + "&mode=" + std::to_string(1 + 4 * (rng() % 4));
        case 1: return "/api/player/" + randomName(rng);
        default: return "/player/" + randomName(rng);
        }
    });
    EXPECT_LT(grown, rssGrowthLimitKb);
    const double bytes = metric(server.port, boundSeries("sumsprint_bound_size", "site_cache", "bytes"));
    const double limit = metric(server.port, boundSeries("sumsprint_bound_limit", "site_cache", "bytes"));
    EXPECT_GT(bytes, 0);
    EXPECT_LE(bytes, limit);
}

// A service behind a trusted proxy (127.0.0.1) with the default upload limit.
ServerProcess limitedService(const std::string& dir)
{
    return startServer(freshDatabase(dir), {"--uploads-per-minute", "10", "--trusted-proxy", "127.0.0.1"});
}

std::string forwardedGet(const std::string& target, const std::string& client)
{
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: " + client + "\r\n\r\n";
}

void uploadLimiterUnderNewAddresses(ServerProcess&, const std::string&)
{
    const std::string dir = makeTempDir();
    ServerProcess limited = limitedService(dir);
    ASSERT_GT(limited.port, 0);
    std::atomic<bool> done{false};
    std::atomic<long> sent{0};
    const long before = procStatusKb(limited.pid, "VmRSS");
    std::vector<std::thread> threads;
    for (int t = 0; t < floodThreads; ++t) {
        threads.emplace_back([&, t] {
            // Pipelined batches of uploads, each from an address of its own: half IPv4, half IPv6 /64s.
            Socket s(connectFrom(limited.port));
            std::string pending;
            for (std::uint32_t i = 0; !done; ++i) {
                std::string batch;
                for (std::uint32_t k = 0; k < 64; ++k) {
                    const std::uint32_t n = (static_cast<std::uint32_t>(t) << 24) + i * 64 + k;
                    char address[64];
                    if (k % 2)
                        std::snprintf(address, sizeof address, "%u.%u.%u.%u", 1 + (n >> 24) % 200, (n >> 16) & 255, (n >> 8) & 255, n & 255);
                    else
                        std::snprintf(address, sizeof address, "2001:db8:%x:%x::1", n >> 16, n & 0xffff);
                    batch += forwardedGet(uploadTarget(distinctRound(static_cast<int>(n % 1000))), address);
                }
                if (!sendAll(s.fd, batch))
                    return;
                for (int k = 0; k < 64; ++k)
                    if (!readAnswer(s.fd, pending))
                        return;
                sent += 64;
            }
        });
    }
    std::this_thread::sleep_for(floodTime);
    done = true;
    for (auto& t : threads)
        t.join();
    EXPECT_GT(sent.load(), 1000);
    EXPECT_LT(procStatusKb(limited.pid, "VmRSS") - before, rssGrowthLimitKb);
    const double used = metric(limited.port, boundSeries("sumsprint_bound_size", "upload_limiter", "entries"));
    EXPECT_GT(used, 0);
    EXPECT_LE(used, metric(limited.port, boundSeries("sumsprint_bound_limit", "upload_limiter", "entries")));
    EXPECT_GE(metric(limited.port, "sumsprint_upload_limiter_evictions_total{}"), 0) << "shown";
    EXPECT_EQ(stopServer(limited, SIGTERM), 0);
    removeTree(dir);
}

void uploadLimitPerIpv6Slash64(ServerProcess&, const std::string&)
{
    const std::string dir = makeTempDir();
    ServerProcess limited = limitedService(dir);
    ASSERT_GT(limited.port, 0);
    struct Step {
        const char* label;
        std::string (*client)(int i);
        int uploads;
        int stored;
    };
    const Step steps[] = {
        {"one /64, a new address each time", [](int i) { return "2001:db8:1:2::" + std::to_string(i + 1); }, 12, 10},
        {"the next /64 is a client of its own", [](int i) { return "2001:db8:1:3::" + std::to_string(i + 1); }, 2, 2},
        {"IPv4: per address", [](int i) { return "203.0.113." + std::to_string(i + 1); }, 3, 3},
        {"IPv4-mapped: the IPv4 address", [](int i) { return std::string(i % 2 ? "::ffff:198.51.100.7" : "198.51.100.7"); }, 12, 10},
    };
    int serial = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        int stored = 0;
        for (int i = 0; i < step.uploads; ++i) {
            Socket s(connectFrom(limited.port));
            ASSERT_TRUE(sendAll(s.fd, forwardedGet(uploadTarget(distinctRound(serial++)), step.client(i))));
            std::string pending;
            const auto answer = readAnswer(s.fd, pending);
            ASSERT_TRUE(answer);
            stored += answer->status == 200;
        }
        EXPECT_EQ(stored, step.stored);
    }
    EXPECT_EQ(stopServer(limited, SIGTERM), 0);
    removeTree(dir);
}

// Runs `body` on the port of a service of its own on the IPv6 loopback (the caller skips
// where the machine has none): peers are real IPv6 sockets, not forwarded addresses.
// (Loopback has one IPv6 address, so a /64 holding many is shown with X-Forwarded-For
// above.) Gives the service's log once it stopped.
std::string onIpv6Service(const std::string& uploadsPerMinute, const std::function<void(int port)>& body)
{
    const std::string dir = makeTempDir();
    ServerProcess service =
        startServer(freshDatabase(dir), {"--listen", "[::1]:0", "--uploads-per-minute", uploadsPerMinute});
    EXPECT_GT(service.port, 0);
    if (service.port > 0)
        body(service.port);
    EXPECT_EQ(stopServer(service, SIGTERM), 0);
    std::string log = readFile(service.logPath);
    removeTree(dir);
    return log;
}

void uploadLimitOnTheIpv6Loopback(ServerProcess&, const std::string&)
{
    if (!hasIpv6Loopback())
        GTEST_SKIP() << "this machine has no IPv6 loopback";
    onIpv6Service("10", [](int port) {
        std::map<int, int> statuses;
        for (int i = 0; i < 12; ++i) {
            Socket s(connectToIpv6Loopback(port));
            ASSERT_GE(s.fd, 0);
            ASSERT_TRUE(sendAll(s.fd, "GET " + uploadTarget(distinctRound(i)) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
            std::string pending;
            const auto answer = readAnswer(s.fd, pending);
            ASSERT_TRUE(answer);
            ++statuses[answer->status];
        }
        EXPECT_EQ(statuses, (std::map<int, int>{{200, 10}, {429, 2}}));
    });
}

void addressCapOnTheIpv6Loopback(ServerProcess&, const std::string&)
{
    if (!hasIpv6Loopback())
        GTEST_SKIP() << "this machine has no IPv6 loopback";
    const std::string log = onIpv6Service("0", [](int port) {
        std::vector<Socket> held;
        for (int i = 0; i < addressCap; ++i)
            held.emplace_back(connectToIpv6Loopback(port, 2));
        ASSERT_TRUE(std::all_of(held.begin(), held.end(), [](const Socket& s) { return s.fd >= 0; }));
        // Each connection answered once: all of them taken in and counted before the next one.
        for (Socket& s : held) {
            ASSERT_TRUE(sendAll(s.fd, "GET " + topList + " HTTP/1.1\r\nHost: x\r\n\r\n"));
            std::string pending;
            ASSERT_TRUE(readAnswer(s.fd, pending));
        }
        Socket extra(connectToIpv6Loopback(port));
        ASSERT_GE(extra.fd, 0);
        EXPECT_TRUE(closedByService(extra.fd, 2000ms));  // at once, not after the idle time
        held.pop_back();
        std::this_thread::sleep_for(200ms);
        Socket again(connectToIpv6Loopback(port));
        EXPECT_TRUE(sendAll(again.fd, "GET " + topList + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        std::string pending;
        const auto answer = readAnswer(again.fd, pending);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
    });
    EXPECT_NE(log.find(" refused connections: 1 over 64 from one address"), std::string::npos);
}

void tricklingConnectionsAtTheTotalCap(ServerProcess&, const std::string&)
{
    allowManyDescriptors();
    constexpr int cap = 300;
    constexpr int connections = 600;  // twice the cap, 30 from each of 20 addresses
    const std::string dir = makeTempDir();
    ServerProcess capped = startServer(freshDatabase(dir), {"--uploads-per-minute", "0", "--max-connections", std::to_string(cap)});
    ASSERT_GT(capped.port, 0);
    std::vector<Socket> slow = openMany(capped.port, connections, 8, connections / 20);
    ASSERT_EQ(slow.size(), static_cast<std::size_t>(connections));
    Trickler trickle(slow, 250ms);
    std::this_thread::sleep_for(minEvictableAgeInTest);
    expectNormalClientServed(capped.port);
    const double evicted = metric(capped.port, "sumsprint_connection_evictions_total{kind=\"slow\",}");
    EXPECT_GT(evicted, 0);
    EXPECT_LE(metric(capped.port, "sumsprint_open_connections{}"), cap + 1);
    EXPECT_EQ(stopServer(capped, SIGTERM), 0);
    removeTree(dir);
}

void idleConnectionsMakeRoomFirst(ServerProcess&, const std::string&)
{
    constexpr int cap = 40;
    const std::string dir = makeTempDir();
    ServerProcess capped = startServer(freshDatabase(dir), {"--uploads-per-minute", "0", "--max-connections", std::to_string(cap)});
    ASSERT_GT(capped.port, 0);
    // Half of them idle after an answer, half trickling a request.
    std::vector<Socket> idle = openMany(capped.port, cap / 2, 9, 10);
    for (Socket& s : idle) {
        ASSERT_TRUE(sendAll(s.fd, "GET " + topList + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        std::string pending;
        ASSERT_TRUE(readAnswer(s.fd, pending));
    }
    std::vector<Socket> slow = openMany(capped.port, cap / 2, 10, 10);
    Trickler trickle(slow, 100ms);
    std::this_thread::sleep_for(minEvictableAgeInTest);
    // New clients that stay: each takes the place of the idle connection idle longest.
    std::vector<HttpClient> fresh;
    for (int i = 0; i < cap / 4; ++i) {
        fresh.emplace_back(capped.port);
        const auto answer = fresh.back().Get(topList);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
    }
    EXPECT_EQ(metric(capped.port, "sumsprint_connection_evictions_total{kind=\"slow\",}"), 0);
    EXPECT_GE(metric(capped.port, "sumsprint_connection_evictions_total{kind=\"idle\",}"), cap / 4);
    EXPECT_EQ(stopServer(capped, SIGTERM), 0);
    removeTree(dir);
}

void securityHeadersOnEveryAnswer(ServerProcess& server, const std::string&)
{
    struct Case {
        const char* label;
        std::string request;
        int status;
    };
    const std::string h = " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    const std::vector<Case> cases = {
        {"site", "GET /" + h + "\r\n", 200},
        {"style", "GET /style.css" + h + "\r\n", 200},
        {"unknown path", "GET /nothing" + h + "\r\n", 404},
        {"unknown under the game's path", "GET /highmath.php/x" + h + "\r\n", 404},
        {"method", "POST /" + h + "Content-Length: 0\r\n\r\n", 405},
        {"body", "GET /" + h + "Content-Length: 5\r\n\r\nhello", 413},
        {"no Host", "GET / HTTP/1.1\r\n\r\n", 400},
        {"malformed", "GET / HTTP/1.1\r\nHost x\r\n\r\n", 400},
        {"request line too long", "GET /" + std::string(9000, 'a') + h + "\r\n", 414},
        {"headers too large", "GET /" + h + "X-Big: " + std::string(9000, 'b') + "\r\n\r\n", 431},
        {"game top list", "GET " + topList + h + "\r\n", 200},
        {"game upload refused", "GET /highmath.php?points=1" + h + "\r\n", 400},
        {"game query badly encoded", "GET /highmath.php?a=%zz" + h + "\r\n", 400},
        {"health", "GET /healthz" + h + "\r\n", 200},
        {"metrics", "GET /metrics" + h + "\r\n", 200},
        {"player refused", "GET /player/" + std::string(40, 'x') + h + "\r\n", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Socket s(connectFrom(server.port));
        ASSERT_TRUE(sendAll(s.fd, c.request));
        std::string pending;
        const auto answer = readAnswer(s.fd, pending);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        EXPECT_NE(answer->header("Content-Security-Policy").find("default-src 'self'"), std::string::npos) << answer->head;
        EXPECT_EQ(answer->header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(answer->header("Referrer-Policy"), "no-referrer");
        EXPECT_EQ(answer->header("X-Frame-Options"), "DENY");
        EXPECT_EQ(answer->head.find("Content-Security-Policy", answer->head.find("Content-Security-Policy") + 1),
                  std::string::npos) << "sent once";
    }
    // An unknown path is the site's own page, in UTF-8; the game's path keeps its page.
    const auto site = HttpClient(server.port).Get("/nothing");
    ASSERT_TRUE(site);
    EXPECT_EQ(site->header("Content-Type"), "text/html; charset=utf-8");
    const auto game = HttpClient(server.port).Get("/highmath.php/x");
    ASSERT_TRUE(game);
    EXPECT_NE(game->body.find("windows-1252"), std::string::npos);
}

void uploadsDuringAnExportIntoAnUnreadPipe(ServerProcess& server, const std::string& db)
{
    // Rows enough that the export fills a pipe (64 KiB) and then waits for its reader.
    constexpr int rows = 1500;
    {
        Socket s(connectFrom(server.port));
        std::string pending;
        for (int start = 0; start < rows; start += 100) {
            std::string batch;
            for (int i = start; i < start + 100; ++i)
                batch += "GET " + uploadTarget(distinctRound(i)) + " HTTP/1.1\r\nHost: x\r\n\r\n";
            ASSERT_TRUE(sendAll(s.fd, batch));
            for (int i = 0; i < 100; ++i)
                ASSERT_TRUE(readAnswer(s.fd, pending));
        }
    }
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    Socket readEnd(pipeFds[0]);
    const std::string dir = makeTempDir();
    const pid_t exporter = startServerWriting({"admin", "--db", db, "export", "--format", "csv"}, pipeFds[1], dir + "/err");
    close(pipeFds[1]);
    ASSERT_GT(exporter, 0);
    // Wait until the pipe is full: the export now stands in the middle of its read.
    const auto deadline = Clock::now() + 10s;
    int queued = 0;
    while (Clock::now() < deadline && (ioctl(readEnd.fd, FIONREAD, &queued) != 0 || queued < 60000))
        std::this_thread::sleep_for(20ms);
    EXPECT_GE(queued, 60000);
    std::chrono::milliseconds slowest{0};
    for (int i = 0; i < 30; ++i) {
        const auto start = Clock::now();
        HttpClient c(server.port);
        const auto answer = c.Get(uploadTarget(distinctRound(rows + i)));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200) << answer->body;
        slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
    }
    EXPECT_LT(slowest, 1000ms);
    int status = 0;
    EXPECT_EQ(waitpid(exporter, &status, WNOHANG), 0) << "the export still waits for its reader";
    readEnd = Socket();  // the export meets a closed pipe and ends
    waitpid(exporter, &status, 0);
    removeTree(dir);
    EXPECT_EQ(storedRows(db).size(), static_cast<std::size_t>(rows + 30));
}

void sameRoundInASecondMode(ServerProcess& server, const std::string& db)
{
    Round first = distinctRound(1, 1);
    Round second = first;
    second.mode = 5;  // the same values and name: the same key
    ASSERT_EQ(highscore::scoreKey(raised(first), first.name), highscore::scoreKey(raised(second), second.name));
    HttpClient c(server.port);
    const auto stored = c.Get(uploadTarget(first));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, 200);
    const auto again = c.Get(uploadTarget(second));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 409);
    EXPECT_EQ(again->body.find("has been saved"), std::string::npos) << again->body;
    EXPECT_NE(again->body.find("Nothing was saved"), std::string::npos) << again->body;
    const auto replay = c.Get(uploadTarget(first));  // in its own mode still a replay
    ASSERT_TRUE(replay);
    EXPECT_EQ(replay->status, 200);
    const auto rows = storedRows(db);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].mode, 1);
}

void siteReadsOfARemovedDatabase(ServerProcess& server, const std::string& db)
{
    if (onPostgres())
        GTEST_SKIP() << "a file removed under the service: SQLite's case";
    ASSERT_EQ(HttpClient(server.port).Get(uploadTarget(distinctRound(1)))->status, 200);
    // Read before: the pooled readers stay open on the file that is removed.
    ASSERT_EQ(HttpClient(server.port).Get("/player/p2")->status, 404);
    for (const char* suffix : {"", "-wal", "-shm"})
        std::remove((db + suffix).c_str());
    const std::vector<std::string> reads = {"/?period=day", "/?period=week&mode=1", "/player/p1", "/api/player/p1",
                                            "/api/top?mode=1&period=day", "/search?q=p"};
    for (const std::string& target : reads) {
        SCOPED_TRACE(target);
        // Past the cache's second: what was cached before the removal may still be served.
        std::optional<HttpAnswer> answer;
        const auto deadline = Clock::now() + 3s;
        do {
            answer = HttpClient(server.port).Get(target);
            if (answer && answer->status == 503)
                break;
            std::this_thread::sleep_for(100ms);
        } while (Clock::now() < deadline);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 503);
        EXPECT_FALSE(answer->header("Retry-After").empty());
    }
}

void anEmptyNameIsANameOfItsOwn(ServerProcess& server, const std::string&)
{
    Round nameless = distinctRound(1);
    nameless.name = "";
    const auto stored = HttpClient(server.port).Get(uploadTarget(nameless));
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->status, 200) << stored->body;
    for (const std::string& target : {std::string("/"), std::string("/?period=day&mode=1")}) {
        SCOPED_TRACE(target);
        const auto board = HttpClient(server.port).Get(target);
        ASSERT_TRUE(board);
        EXPECT_EQ(board->status, 200);
        EXPECT_NE(board->body.find("(no name)"), std::string::npos);
        EXPECT_EQ(board->body.find("href=\"/player/\""), std::string::npos) << "no link to a page that is none";
        // Every player link on the board is a page that answers.
        for (std::size_t at = board->body.find("href=\"/player/"); at != std::string::npos;
             at = board->body.find("href=\"/player/", at + 1)) {
            const std::size_t start = at + 6;
            const std::string href = board->body.substr(start, board->body.find('"', start) - start);
            const auto page = HttpClient(server.port).Get(href);
            ASSERT_TRUE(page);
            EXPECT_EQ(page->status, 200) << href;
        }
    }
}

// 128 clients asking for player pages, half of them pages of names never seen (each a
// build from the database): the builds running at once stay below the cores, and a normal
// upload keeps its pace. Uploads alone and beside the readers are measured in turns, so
// that the machine's load changes both alike.
void storeStarvationBySiteReaders(ServerProcess& server, const std::string& db)
{
    constexpr int readers = 128;
    constexpr int samples = 15;
    constexpr int turns = 3;
    constexpr auto generous = 60s;  // for readers to get going on a loaded machine
    // Refusals after the build wait are the handler test's: here the wait outlasts any
    // load, so that every reader is served and only the uploads' pace is measured.
    ASSERT_EQ(stopServer(server, SIGTERM), 0);
    server = startServer(db, {"--uploads-per-minute", "0", "--site-build-wait-ms", "60000"});
    ASSERT_GT(server.port, 0);
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(HttpClient(server.port).Get(uploadTarget(distinctRound(i)))->status, 200);
    int serial = 1000;
    // The service's own mean upload time (from routing to the last byte sent), per phase.
    std::vector<double> inService[2];
    const auto medianUpload = [&] {
        const auto uploadTime = [&](const char* part) {
            return metric(server.port, std::string("sumsprint_http_request_duration_seconds_") + part + "{route=\"upload\",}");
        };
        const double sumBefore = uploadTime("sum"), countBefore = uploadTime("count");
        std::vector<std::chrono::microseconds> took;
        for (int i = 0; i < samples; ++i) {
            HttpClient c(server.port);
            const auto start = Clock::now();
            const auto answer = c.Get(uploadTarget(distinctRound(serial++)));
            took.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start));
            EXPECT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "no answer");
        }
        std::sort(took.begin(), took.end());
        inService[inService[0].size() > inService[1].size()].push_back(
            1e6 * (uploadTime("sum") - sumBefore) / std::max(1.0, uploadTime("count") - countBefore));
        return took[samples / 2];
    };
    const double limit = metric(server.port, boundSeries("sumsprint_bound_limit", "site_builds", "entries"));
    const double cores = std::thread::hardware_concurrency();
    EXPECT_GE(limit, 1);
    EXPECT_LE(limit, std::max(1.0, cores / 2));
    std::vector<std::chrono::microseconds> idle, loaded;
    std::atomic<long> pages{0}, refused{0};
    double mostBuilds = 0;
    for (int turn = 0; turn < turns; ++turn) {
        idle.push_back(medianUpload());
        std::atomic<bool> done{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < readers; ++t)
            threads.emplace_back([&, t] {
                // From 32 addresses, each under the connection cap per address.
                std::mt19937 rng(static_cast<unsigned>(turn * readers + t + 1));
                while (!done) {
                    Socket s(connectFrom(server.port, attacker(11, t % 32)));
                    std::string pending;
                    while (!done) {
                        const std::string name = rng() % 2 ? "p" + std::to_string(rng() % 200) : randomName(rng);
                        const std::string target = (rng() % 2 ? "/player/" : "/api/player/") + name;
                        if (!sendAll(s.fd, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"))
                            break;
                        const auto answer = readAnswer(s.fd, pending);
                        if (!answer)
                            break;
                        ++(answer->status == 503 ? refused : pages);
                    }
                }
            });
        const long before = pages.load();
        EXPECT_TRUE(testsupport::waitFor([&] { return pages.load() - before >= readers; }, generous))
            << "the readers never got going";
        // Sampled while the readers run: never more builds than the limit, which leaves cores free.
        for (int i = 0; i < 20; ++i)
            mostBuilds = std::max(mostBuilds, metric(server.port, boundSeries("sumsprint_bound_size", "site_builds", "entries")));
        loaded.push_back(medianUpload());
        done = true;
        for (auto& t : threads)
            t.join();
    }
    EXPECT_LE(mostBuilds, limit);
    EXPECT_EQ(refused.load(), 0) << "a build turn comes free within its wait";
    std::sort(idle.begin(), idle.end());
    std::sort(loaded.begin(), loaded.end());
    const auto idleMedian = idle[turns / 2], loadedMedian = loaded[turns / 2];
    std::sort(inService[0].begin(), inService[0].end());
    std::sort(inService[1].begin(), inService[1].end());
    std::printf("upload median of %d turns: alone %lld us, beside %d site readers %lld us;"
                " inside the service %.0f us and %.0f us\n",
                turns, static_cast<long long>(idleMedian.count()), readers, static_cast<long long>(loadedMedian.count()),
                inService[0][turns / 2], inService[1][turns / 2]);
    // The ratio is the bench's figure (server_bounds_bench); here a bound that a loaded
    // machine of two cores keeps, and that uploads queued behind the readers break.
    EXPECT_LT(loadedMedian, std::max(idleMedian * 10, idleMedian + std::chrono::microseconds(100000)))
        << "alone " << idleMedian.count() << " us, beside the readers " << loadedMedian.count() << " us";
}

// A disk of 2 MiB of its own for the database: a tmpfs in a mount namespace of this test
// process (each case runs in a process of its own); the service started after inherits it.
bool mountSmallDisk(const std::string& at)
{
    if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0)
        return false;
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    return mount("tmpfs", at.c_str(), "tmpfs", 0, "size=2m") == 0;
}

void diskFullAndRoomAgain(ServerProcess&, const std::string&)
{
    if (onPostgres())
        GTEST_SKIP() << "the database's own disk: SQLite's case";
    const std::string dir = makeTempDir();
    if (!mountSmallDisk(dir)) {
        removeTree(dir);
        GTEST_SKIP() << "mounting a small disk needs root";
    }
    ServerProcess small = startServer(dir + "/scores.db");
    ASSERT_GT(small.port, 0);
    HttpClient c(small.port);
    int serial = 0;
    ASSERT_EQ(c.Get(uploadTarget(distinctRound(serial++)))->status, 200);
    // Fill the disk with files of 100 KiB, then upload until the uploads fail.
    constexpr std::size_t fillerBytes = 100 << 10;
    const std::string block(fillerBytes, 'f');
    std::vector<std::string> fillers;
    for (int i = 0; i < 40; ++i) {
        const std::string path = dir + "/filler" + std::to_string(i);
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (!f)
            break;
        fillers.push_back(path);
        const bool whole = std::fwrite(block.data(), 1, block.size(), f) == block.size();
        if (std::fclose(f) != 0 || !whole)
            break;
    }
    int failed = 0;
    for (int i = 0; i < 400 && failed == 0; ++i) {
        const auto answer = c.Get(uploadTarget(distinctRound(serial++)));
        ASSERT_TRUE(answer);
        if (answer->status != 200) {
            EXPECT_EQ(answer->status, 503) << answer->body;
            ++failed;
        }
    }
    ASSERT_GT(failed, 0) << "the disk never filled";
    // Free 1.4 MB: every upload works again at once.
    for (int i = 0; i < 14 && !fillers.empty(); ++i) {
        std::remove(fillers.back().c_str());
        fillers.pop_back();
    }
    int stored = 0;
    for (int i = 0; i < 200; ++i) {
        const auto answer = c.Get(uploadTarget(distinctRound(serial++)));
        stored += answer && answer->status == 200;
    }
    EXPECT_EQ(stored, 200);
    c.stop();
    EXPECT_EQ(stopServer(small, SIGTERM), 0);
    umount2(dir.c_str(), MNT_DETACH);
    removeTree(dir);
}

void backupOntoAFullDisk(ServerProcess& server, const std::string& db)
{
    if (onPostgres())
        GTEST_SKIP() << "backups copy SQLite databases";
    const std::string dir = makeTempDir();
    if (!mountSmallDisk(dir)) {
        removeTree(dir);
        GTEST_SKIP() << "mounting a small disk needs root";
    }
    {
        Socket s(connectFrom(server.port));
        std::string pending;
        std::string batch;
        for (int i = 0; i < 300; ++i)
            batch += "GET " + uploadTarget(distinctRound(i)) + " HTTP/1.1\r\nHost: x\r\n\r\n";
        ASSERT_TRUE(sendAll(s.fd, batch));
        for (int i = 0; i < 300; ++i)
            ASSERT_TRUE(readAnswer(s.fd, pending));
    }
    // The small disk full but for a few KiB: the copy fails part way.
    const std::string block(4096, 'f');
    std::FILE* filler = std::fopen((dir + "/filler").c_str(), "wb");
    ASSERT_NE(filler, nullptr);
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
    }
    std::fclose(filler);
    truncate((dir + "/filler").c_str(), static_cast<off_t>(std::filesystem::file_size(dir + "/filler") - 16384));
    const std::string file = dir + "/backup.db";
    std::string output;
    EXPECT_EQ(runServer({"admin", "--db", db, "backup", file}, output), 1) << output;
    for (const std::string& left : {file, file + ".partial", file + ".partial-journal"})
        EXPECT_FALSE(std::filesystem::exists(left)) << left << " left behind";
    umount2(dir.c_str(), MNT_DETACH);
    removeTree(dir);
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
    {"SiteCacheUnderRandomPages", siteCacheUnderRandomPages},
    {"UploadLimiterUnderNewAddresses", uploadLimiterUnderNewAddresses},
    {"UploadLimitPerIpv6Slash64", uploadLimitPerIpv6Slash64},
    {"UploadLimitOnTheIpv6Loopback", uploadLimitOnTheIpv6Loopback},
    {"AddressCapOnTheIpv6Loopback", addressCapOnTheIpv6Loopback},
    {"TricklingConnectionsAtTheTotalCap", tricklingConnectionsAtTheTotalCap},
    {"IdleConnectionsMakeRoomFirst", idleConnectionsMakeRoomFirst},
    {"SecurityHeadersOnEveryAnswer", securityHeadersOnEveryAnswer},
    {"UploadsDuringAnExportIntoAnUnreadPipe", uploadsDuringAnExportIntoAnUnreadPipe},
    {"SameRoundInASecondMode", sameRoundInASecondMode},
    {"SiteReadsOfARemovedDatabase", siteReadsOfARemovedDatabase},
    {"AnEmptyNameIsANameOfItsOwn", anEmptyNameIsANameOfItsOwn},
    {"StoreStarvationBySiteReaders", storeStarvationBySiteReaders},
    {"DiskFullAndRoomAgain", diskFullAndRoomAgain},
    {"BackupOntoAFullDisk", backupOntoAFullDisk},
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
