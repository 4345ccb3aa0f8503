// SPDX-License-Identifier: GPL-3.0-or-later
// The long forms of the service's hostile floods, each beside an anchor measured in the
// same run on a fresh service of the same build:
//   site cache   32 connections asking for random player pages and boards, RSS growth,
//                against 32 connections asking for the board (one cached page);
//   limiter      uploads from a new address each (IPv4 and IPv6 /64s, behind a trusted
//                proxy), RSS growth, against the same uploads from one address;
//   total cap    12,000 connections from 200 addresses trickling a request head: a normal
//                client's top list every 0.25 s, share answered and median, against the
//                same client without the attack;
//   starvation   a normal upload's median beside 128 clients asking for player pages,
//                against its median alone.
// Usage: bin/server_bounds_bench [SECONDS [FLOOD...]]   (default 30 per flood, every flood;
// FLOOD is cache, limiter, cap or starvation; SQLite in a temp folder)
#include "tests/server/server_process.h"

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <random>
#include <string>
#include <tuple>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace servertest;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Puts four kinds of load on freshly started server processes and prints a table row for each,
// with the loaded figure, its anchor and their ratio. siteCache and limiter compare memory growth,
// while totalCap and starvation compare how fast an ordinary client is answered. A Service object
// owns each process and its folder, so the end of its scope ends the server. Load threads run
// until a shared atomic flag is set, and they are joined before their service goes away.
const std::string topList = "/highmath.php?name=TOP|10&mode=1";

// Looks for the line that starts with the key and a colon. For "VmRSS:   5120 kB" atol skips the
// blanks and stops at the unit, giving 5120. The result is -1 when the file can't be read or has
// no such line.
long statusKb(pid_t pid, const std::string& key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0)
            return std::atol(line.c_str() + key.size() + 1);
    return -1;
}

struct Service {
    // Has to be set before the constructor body runs, which puts the database in this folder.
    std::string dir = makeTempDir();
    ServerProcess process;
    explicit Service(std::vector<std::string> args = {"--uploads-per-minute", "0"})
    {
        process = startServer(dir + "/scores.db", std::move(args));
    }
    ~Service()
    {
        // The server is stopped before its folder is removed, since its database lies there. A pid
        // of zero or less doesn't name a single process, so nothing is signalled then.
        if (process.pid > 0)
            stopServer(process, SIGTERM);
        removeTree(dir);
    }
};

// Runs `request(thread, i)` on `threads` keep-alive connections for `time`: the service's
// RSS growth in MB at the end and the requests answered.
template <typename Request>
std::pair<double, long> flood(const Service& s, int threads, std::chrono::seconds time, Request request)
{
    HttpClient(s.process.port).Get(topList);  // the database opened: not part of the growth
    const long before = statusKb(s.process.pid, "VmRSS");
    std::atomic<bool> done{false};
    std::atomic<long> answered{0};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
            HttpClient c(s.process.port);
            // The flag is checked only between requests, so a thread finishes the one it is in and
            // the joins can outlast `time` a little.
            for (int i = 0; !done; ++i)
                if (c.Get(request(t, i)))
                    ++answered;
        });
    std::this_thread::sleep_for(time);
    done = true;
    for (auto& r : running)
        r.join();
    // Memory is read after the joins, while the service is still running. Growth from 20,480 kB to
    // 71,680 kB is returned as 50.0 MB.
    return {static_cast<double>(statusKb(s.process.pid, "VmRSS") - before) / 1024.0, answered.load()};
}

void siteCache(std::chrono::seconds time)
{
    const char* periods[] = {"day", "week", "all"};
    double attack = 0, anchor = 0;
    long attackAnswers = 0, anchorAnswers = 0;
    {
        // Each side gets its own service, so memory taken by the first run can't count in the
        // second.
        Service s;
        std::tie(attack, attackAnswers) = flood(s, 32, time, [&](int t, int i) {
            // flood starts new threads for each run, so every thread seeds its own generator from
            // its number and asks for the same sequence each time.
            thread_local std::mt19937 rng(static_cast<unsigned>(t + 1));
            // One request in four is for a board, with modes 1, 5, 9 or 13 and three periods, so
            // twelve different boards. One in four goes to the player API and the other two to
            // player pages.
            if (i % 4 == 0)
                return "/?period=" + std::string(periods[rng() % 3]) + "&mode=" + std::to_string(1 + 4 * (rng() % 4));
            return (i % 4 == 1 ? "/api/player/" : "/player/") + randomName(rng);
        });
    }
    {
        Service s;
        std::tie(anchor, anchorAnswers) = flood(s, 32, time, [](int, int) { return std::string("/"); });
    }
    // An anchor of 0.5 MB or less is replaced by 0.5 in the ratio, so that a tiny or negative
    // growth can't blow it up: 12 MB against 0.1 MB gives 24, not 120.
    std::printf("| site cache: RSS growth, random pages / the board | %.1f MB (%ld answers) | %.1f MB (%ld answers) | %.2f |\n",
                attack, attackAnswers, anchor, anchorAnswers, anchor > 0.5 ? attack / anchor : attack / 0.5);
}

void limiter(std::chrono::seconds time)
{
    const auto uploads = [&](bool newAddresses) {
        // The load comes from this machine, so the service is told that its proxy is local; the
        // X-Forwarded-For header can then stand for the client's address.
        Service s({"--uploads-per-minute", "10", "--trusted-proxy", "127.0.0.1"});
        HttpClient(s.process.port).Get(topList);
        const long before = statusKb(s.process.pid, "VmRSS");
        std::atomic<bool> done{false};
        std::atomic<long> sent{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 16; ++t)
            threads.emplace_back([&, t] {
                const int fd = connectFrom(s.process.port);
                // Kept for the whole connection, because answers to requests sent together can
                // also arrive together.
                std::string pending;
                for (std::uint32_t i = 0; !done; ++i) {
                    std::string batch;
                    for (std::uint32_t k = 0; k < 64; ++k) {
                        // The thread number fills the top 8 bits and the thread's own upload count
                        // the lower 24. Thread 3 in batch 2 at k = 5 gets 3 * 2^24 + 133. Numbers
                        // stay unique across threads for the first 16,777,216 uploads of each.
                        const std::uint32_t n = (static_cast<std::uint32_t>(t) << 24) + i * 64 + k;
                        char address[64];
                        // Odd k makes an IPv4 address: the number above becomes the octets 4, 0, 0
                        // and 133. Even k puts the two 16-bit halves of n into the third and
                        // fourth IPv6 groups, so each n lands in a /64 of its own.
                        if (!newAddresses)
                            std::snprintf(address, sizeof address, "198.51.100.7");
                        else if (k % 2)
                            std::snprintf(address, sizeof address, "%u.%u.%u.%u", 1 + (n >> 24) % 200, (n >> 16) & 255,
                                          (n >> 8) & 255, n & 255);
                        else
                            std::snprintf(address, sizeof address, "2001:db8:%x:%x::1", n >> 16, n & 0xffff);
                        batch += "GET " + uploadTarget(distinctRound(static_cast<int>(n % 1000)))
                                 + " HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: " + address + "\r\n\r\n";
                    }
                    // All 64 requests go out in one write before any answer is read, which saves a
                    // round trip per upload.
                    if (!sendAll(fd, batch))
                        break;
                    bool ok = true;
                    for (int k = 0; k < 64 && ok; ++k)
                        ok = readAnswer(fd, pending).has_value();
                    if (!ok)
                        break;
                    // Counts answers of any status, refused uploads included. A batch that breaks
                    // off partway adds nothing.
                    sent += 64;
                }
                close(fd);
            });
        std::this_thread::sleep_for(time);
        done = true;
        for (auto& t : threads)
            t.join();
        return std::make_pair(static_cast<double>(statusKb(s.process.pid, "VmRSS") - before) / 1024.0, sent.load());
    };
    const auto [attack, attackSent] = uploads(true);
    const auto [anchor, anchorSent] = uploads(false);
    std::printf("| limiter: RSS growth, uploads from new addresses / from one | %.1f MB (%ld uploads) | %.1f MB (%ld uploads) | %.2f |\n",
                attack, attackSent, anchor, anchorSent, anchor > 0.5 ? attack / anchor : attack / 0.5);
}

// A normal client's top lists every 0.25 s for `time`: the share answered 200 and the median in ms.
std::pair<double, double> probe(int port, std::chrono::seconds time)
{
    std::vector<double> took;
    int ok = 0, all = 0;
    // The pause comes on top of the answer time, so requests start slightly more than 0.25 s
    // apart.
    for (const auto until = Clock::now() + time; Clock::now() < until; ++all) {
        const auto start = Clock::now();
        const auto answer = HttpClient(port).Get(topList);
        ok += answer && answer->status == 200;
        // Failed requests are timed too, so the median covers every attempt and not just the share
        // answered.
        took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        std::this_thread::sleep_for(250ms);
    }
    std::sort(took.begin(), took.end());
    return {all ? 100.0 * ok / all : 0.0, took.empty() ? 0.0 : took[took.size() / 2]};
}

// Spreads connections evenly over the addresses: with 200 of them, indexes 0 and 200 share one,
// and 12,000 connections make 60 for each.
std::string trickleSource(std::size_t i, int addresses)
{
    return "127.0.20." + std::to_string(1 + static_cast<int>(i % static_cast<std::size_t>(addresses)));
}

void totalCap(std::chrono::seconds time)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Raises the soft limit on open files to the hard one, as this process holds up to 12,000
    // sockets. It is done before the service starts because a child process inherits the limit.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    constexpr int connections = 12000, addresses = 200;
    double share = 0, median = 0;
    {
        Service s;
        std::vector<int> fds;
        for (int i = 0; i < connections; ++i) {
            // A connection that can't be made is left out, so the list may hold fewer than 12,000.
            const int fd = connectFrom(s.process.port, trickleSource(static_cast<std::size_t>(i), addresses), 2);
            if (fd >= 0)
                fds.push_back(fd);
        }
        std::atomic<bool> done{false};
        std::thread trickle([&] {
            // Stops inside a header value, without the blank line that would end the request head.
            const std::string head = "GET " + topList + " HTTP/1.1\r\nHost: x\r\nX-Slow: ";
            for (std::size_t i = 0; !done; ++i) {
                // Every connection gets one byte per round. The 64 bytes of the head take at least
                // 16 s at 250 ms a round; after that each 'a' only lengthens the last header, so
                // the request never completes.
                const char byte = i < head.size() ? head[i] : 'a';
                for (std::size_t k = 0; k < fds.size(); ++k) {
                    // MSG_DONTWAIT keeps one full socket from holding up all the others, and
                    // MSG_NOSIGNAL turns a closed one into an error instead of a signal.
                    if (fds[k] >= 0 && send(fds[k], &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0)
                        continue;
                    // A full send buffer means that the connection is still open; it just misses
                    // this byte.
                    if (fds[k] >= 0 && errno == EAGAIN)
                        continue;
                    if (fds[k] >= 0)
                        close(fds[k]);  // closed by the service: opened again, from the same address
                    // A failed attempt leaves a negative number here, and the next round tries
                    // again.
                    fds[k] = connectFrom(s.process.port, trickleSource(k, addresses), 2);
                }
                std::this_thread::sleep_for(250ms);
            }
        });
        // Gives the slow senders a second to get going before the normal client is measured.
        std::this_thread::sleep_for(1s);
        std::tie(share, median) = probe(s.process.port, time);
        done = true;
        // The thread replaces entries in fds, so it must have ended before they are closed.
        trickle.join();
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
    // Started only after the loaded service has gone, so the two don't compete for the machine.
    Service quiet;
    const auto [anchorShare, anchorMedian] = probe(quiet.process.port, time);
    std::printf("| total cap: normal top lists beside 12,000 trickling from 200 addresses / alone | %.0f %% answered, median %.2f ms"
                " | %.0f %% answered, median %.2f ms | %.2f |\n",
                share, median, anchorShare, anchorMedian, anchorMedian > 0 ? median / anchorMedian : 0.0);
}

// CPU time in seconds: this process's (user and system), or the service's from /proc.
double ownCpuSeconds()
{
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec)
           + static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

double processCpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t end = text.rfind(')');
    if (end == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field && i <= 15; ++i)
        if (i == 14 || i == 15)  // utime, stime
            ticks += std::atof(field.c_str());
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The service's own count of upload time: the sum in seconds and the uploads, from /metrics.
std::pair<double, double> uploadTimeInService(int port)
{
    const auto answer = HttpClient(port).Get("/metrics");
    double sum = 0, count = 0;
    if (!answer)
        return {sum, count};
    std::istringstream lines(answer->body);
    for (std::string line; std::getline(lines, line);) {
        const auto value = [&] { return std::atof(line.c_str() + line.rfind(' ') + 1); };
        if (line.rfind("sumsprint_http_request_duration_seconds_sum{route=\"upload\"}", 0) == 0)
            sum = value();
        else if (line.rfind("sumsprint_http_request_duration_seconds_count{route=\"upload\"}", 0) == 0)
            count = value();
    }
    return {sum, count};
}

// The machine's 1-minute load average: the figures depend on what else runs.
double machineLoad()
{
    double load = 0;
    return getloadavg(&load, 1) == 1 ? load : -1;
}

double medianOf(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Phases of uploads alone and beside 128 readers, taken in turns (the machine's load
// changes under both alike); each figure the median of the phases' medians.
void starvation(std::chrono::seconds time)
{
    constexpr int turns = 3, readersCount = 128, players = 200;
    const auto phase = std::max(std::chrono::seconds(2), time / (2 * turns));
    Service s;
    for (int i = 0; i < players; ++i)
        HttpClient(s.process.port).Get(uploadTarget(distinctRound(i)));
    int serial = 1000;
    std::vector<double> inService[2];  // mean ms from routing to answer: alone, loaded
    const auto median = [&](std::chrono::seconds during) {
        const auto [sumBefore, countBefore] = uploadTimeInService(s.process.port);
        std::vector<double> took;
        for (const auto until = Clock::now() + during; Clock::now() < until;) {
            HttpClient c(s.process.port);
            const auto start = Clock::now();
            c.Get(uploadTarget(distinctRound(serial++)));
            took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            std::this_thread::sleep_for(50ms);
        }
        const auto [sumAfter, countAfter] = uploadTimeInService(s.process.port);
        inService[inService[0].size() > inService[1].size()].push_back(
            countAfter > countBefore ? 1000 * (sumAfter - sumBefore) / (countAfter - countBefore) : 0);
        return medianOf(took);
    };
    std::vector<double> idle, loaded, clientCores, serviceCores;
    std::atomic<long> pages{0}, busy{0};
    const double loadBefore = machineLoad();
    for (int turn = 0; turn < turns; ++turn) {
        idle.push_back(median(phase));
        std::atomic<bool> done{false};
        std::vector<std::thread> readers;
        for (int t = 0; t < readersCount; ++t)
            readers.emplace_back([&, t] {
                std::mt19937 rng(static_cast<unsigned>(turn * readersCount + t + 1));
                while (!done) {
                    const int fd = connectFrom(s.process.port, "127.0.11." + std::to_string(1 + t % 32), 2);
                    std::string pending;
                    while (!done) {
                        // half stored players, half names never seen (each a miss of the cache)
                        const std::string name = rng() % 2 ? "p" + std::to_string(rng() % players) : randomName(rng);
                        const std::string target = (rng() % 2 ? "/player/" : "/api/player/") + name;
                        if (!sendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"))
                            break;
                        const auto answer = readAnswer(fd, pending);
                        if (!answer)
                            break;
                        ++(answer->status == 503 ? busy : pages);
                    }
                    close(fd);
                }
            });
        std::this_thread::sleep_for(500ms);
        const double clientBefore = ownCpuSeconds(), serviceBefore = processCpuSeconds(s.process.pid);
        const auto start = Clock::now();
        loaded.push_back(median(phase));
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        clientCores.push_back((ownCpuSeconds() - clientBefore) / wall);
        serviceCores.push_back((processCpuSeconds(s.process.pid) - serviceBefore) / wall);
        done = true;
        for (auto& r : readers)
            r.join();
    }
    const double idleMedian = medianOf(idle), loadedMedian = medianOf(loaded);
    std::printf("| starvation: a normal upload's median beside %d site readers / alone (%d turns of %lld s)"
                " | %.2f ms | %.2f ms | %.2f |\n",
                readersCount, turns, static_cast<long long>(phase.count()), loadedMedian, idleMedian,
                idleMedian > 0 ? loadedMedian / idleMedian : 0.0);
    std::printf("|   readers: %ld pages, %ld answered 503; CPU while loaded: service %.1f cores, this client %.1f cores"
                " (of %ld, machine load %.1f to %.1f); upload time inside the service (mean, routing to the last byte"
                " sent): %.2f ms | | %.2f ms | |\n",
                pages.load(), busy.load(), medianOf(serviceCores), medianOf(clientCores), sysconf(_SC_NPROCESSORS_ONLN),
                loadBefore, machineLoad(), medianOf(inService[1]), medianOf(inService[0]));
}

}  // namespace

int main(int argc, char** argv)
{
    const std::chrono::seconds time(argc > 1 ? std::max(1, std::atoi(argv[1])) : 30);
    const std::pair<const char*, void (*)(std::chrono::seconds)> floods[] = {
        {"cache", siteCache}, {"limiter", limiter}, {"cap", totalCap}, {"starvation", starvation}};
    std::vector<std::string> chosen(argv + std::min(argc, 2), argv + argc);
    for (const std::string& name : chosen)
        if (std::none_of(std::begin(floods), std::end(floods), [&](const auto& f) { return name == f.first; })) {
            std::fprintf(stderr, "unknown flood %s (cache, limiter, cap, starvation)\n", name.c_str());
            return 2;
        }
    std::signal(SIGPIPE, SIG_IGN);
    std::printf("| flood (%lld s each) | under attack | anchor | ratio |\n| --- | --- | --- | --- |\n",
                static_cast<long long>(time.count()));
    std::fflush(stdout);
    for (const auto& [name, run] : floods)
        if (chosen.empty() || std::find(chosen.begin(), chosen.end(), name) != chosen.end()) {
            run(time);
            std::fflush(stdout);
        }
    return 0;
}
