// SPDX-License-Identifier: GPL-3.0-or-later
// Three services on a PostgreSQL primary with a synchronous standby, all given both servers
// with target_session_attrs=read-write. Under upload load from 32 connections the primary
// is killed and the standby promoted; then a new standby is made from the new primary and
// the same happens the other way round. No upload answered 200 may be missing or stored
// twice, and every service must answer 200 again soon after the promotion.
#include "protocol/protocol.h"
#include "tests/support/files.h"
#include "tests/support/ports.h"
#include "tests/support/process.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using testsupport::freePort;
using testsupport::makeTempDir;
using testsupport::readFile;
using testsupport::spawn;
using testsupport::waitExit;
using testsupport::waitFor;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int serviceCount = 3;
constexpr int loadConnections = 32;
constexpr int uploadsPerConnection = 20000;  // bounds the load in count...
constexpr auto loadTimeLimit = seconds(40);  // ...and in time, per failover
constexpr auto warmUp = milliseconds(500);
constexpr auto rateWindow = seconds(3);
constexpr auto outage = milliseconds(500);  // from the loss of the primary to the promotion
constexpr auto recoveryLimit = seconds(10);  // from the promotion to a 200 from every service
// The load's pause before sending an upload answered 503 again; a player's game waits for
// Retry-After, the load retries sooner to time the recovery finely.
constexpr auto retryPause = milliseconds(10);
constexpr int ioTimeoutSeconds = 10;
constexpr int scriptTimeLimitSeconds = 60;  // a cluster script that takes longer has hung
constexpr auto serviceStopLimit = seconds(10);  // the service promises 5 s
constexpr std::size_t maxHeadBytes = 64 * 1024;
constexpr std::size_t maxBodyBytes = 1024 * 1024;
constexpr auto startWaitLimit = seconds(20);
constexpr std::size_t keptOddAnswers = 5;
constexpr int modes[] = {1, 5, 9, 13};
constexpr std::string_view tempStem = "sumsprint-failover";  // of the test's folders

long long nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

double secondsBetween(long long fromNs, long long toNs) { return static_cast<double>(toNs - fromNs) / 1e9; }

std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return s;
}

// Runs a cluster script to its end, at most scriptTimeLimitSeconds; whether it succeeded,
// its output in `output` and its errors in `errors` (never mixed: the tools' warnings are no data).
bool runScript(const std::vector<std::string>& args, const std::string& outputPath, std::string& output,
               std::string& errors)
{
    std::vector<std::string> bounded = {"/usr/bin/timeout", "-k", "5", std::to_string(scriptTimeLimitSeconds)};
    bounded.insert(bounded.end(), args.begin(), args.end());
    const int code = waitExit(spawn(bounded, {.outputPath = outputPath, .errorPath = outputPath + ".err"}));
    output = trimmed(readFile(outputPath));
    errors = trimmed(readFile(outputPath + ".err"));
    return code == 0;
}

// Every process working in one of `dirs` (or in a folder below), also once the folder is
// deleted: what is left of the test's clusters and services. Each as "pid command line".
std::vector<std::string> processesIn(const std::vector<std::string>& dirs)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code linkError;
        std::string cwd = std::filesystem::read_symlink(entry.path() / "cwd", linkError);
        if (linkError)
            continue;
        const std::string deleted = " (deleted)";
        if (cwd.size() > deleted.size() && cwd.compare(cwd.size() - deleted.size(), deleted.size(), deleted) == 0)
            cwd.resize(cwd.size() - deleted.size());
        for (const std::string& dir : dirs)
            if (cwd == dir || cwd.rfind(dir + "/", 0) == 0) {
                std::string command = readFile(entry.path() / "cmdline");
                for (char& c : command)
                    c = c == '\0' ? ' ' : c;
                found.push_back(name + " " + trimmed(command));
                break;
            }
    }
    return found;
}

// A guard that outlives this process: when the test ends in any way (passed, failed, killed
// at its time-out, or by a signal) the pipe it reads from closes, and it stops the clusters
// and ends every process working in the test's folders before removing them.
class Guard {
public:
    explicit Guard(const std::vector<std::string>& dirs)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2 failed";
            return;
        }
        const std::string script = "read -r _; stop=$1; shift; for d; do \"$stop\" stop \"$d\"; done";
        std::vector<std::string> args = {"/bin/bash", "-c", script, "guard", SUMSPRINT_PG_CLUSTER_SCRIPT};
        args.insert(args.end(), dirs.begin(), dirs.end());
        // A group of its own: a signal to the test's group spares it.
        pid_ = spawn(args, {.outputPath = "/dev/null", .inputFd = fds[0], .workDir = "/", .ownGroup = true});
        if (pid_ < 0)
            ADD_FAILURE() << "cannot start the clean-up guard";
        close(fds[0]);
        write_ = fds[1];
    }
    ~Guard() { finish(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    // Lets the guard do its work now and waits for it (bounded by the scripts' own bounds).
    void finish()
    {
        if (write_ >= 0)
            close(write_);
        write_ = -1;
        if (pid_ > 0)
            waitExit(pid_);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int write_ = -1;
};

// One keep-alive HTTP/1.1 connection to a service on loopback, every read and write bounded in time.
class Connection {
public:
    struct Answer {
        int status = 0;  // 0: no answer
        bool retryAfter = false;
        std::string body;
    };

    explicit Connection(int port) : port_(port) {}
    ~Connection() { drop(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Answer get(const std::string& target)
    {
        // A kept connection the service has just closed is opened again once.
        const bool reused = fd_ >= 0;
        Answer a = exchange(target);
        if (a.status == 0 && reused)
            a = exchange(target);
        return a;
    }

private:
    void drop()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        pending_.clear();
    }

    bool open()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{ioTimeoutSeconds, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            drop();
            return false;
        }
        return true;
    }

    // Reads until `pending_` holds `size` bytes; false when the connection failed first.
    bool fill(std::size_t size)
    {
        char buf[16384];
        while (pending_.size() < size) {
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                return false;
            pending_.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

    Answer exchange(const std::string& target)
    {
        Answer a;
        if (fd_ < 0 && !open())
            return a;
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            drop();
            return a;
        }
        std::size_t headEnd;
        while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
            if (pending_.size() > maxHeadBytes || !fill(pending_.size() + 1)) {
                drop();
                return a;
            }
        }
        std::istringstream head(pending_.substr(0, headEnd));
        std::string line, version;
        std::getline(head, line);
        std::istringstream(line) >> version >> a.status;
        std::size_t length = 0;
        bool closing = false;
        while (std::getline(head, line)) {
            line = trimmed(line);
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::string name = line.substr(0, colon);
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const std::string value = line.substr(line.find_first_not_of(' ', colon + 1));
            if (name == "content-length")
                length = std::strtoul(value.c_str(), nullptr, 10);
            else if (name == "connection")
                closing = value == "close";
            else if (name == "retry-after")
                a.retryAfter = !value.empty();
        }
        if (length > maxBodyBytes || !fill(headEnd + 4 + length)) {
            drop();
            return Answer{};
        }
        a.body = pending_.substr(headEnd + 4, length);
        pending_.erase(0, headEnd + 4 + length);
        if (closing)
            drop();
        return a;
    }

    int port_;
    int fd_ = -1;
    std::string pending_;
};

struct Service {
    pid_t pid = -1;
    int port = 0;
    std::string logPath;
};

Service startService(const std::string& uri, const std::string& logPath)
{
    Service s;
    s.logPath = logPath;
    // Working in the logs' folder: whatever of it outlives the test is found there.
    s.pid = spawn({SUMSPRINT_HIGHSCORE_BINARY, "--listen", "127.0.0.1:0", "--db", uri, "--uploads-per-minute", "0"},
                  {.outputPath = logPath, .workDir = std::filesystem::path(logPath).parent_path()});
    const std::string marker = "listening on 127.0.0.1:";
    const bool started = s.pid > 0 && waitFor([&] {
        const std::string log = readFile(logPath);
        const std::size_t at = log.find(marker);
        if (at == std::string::npos || log.find(',', at) == std::string::npos)
            return false;
        s.port = std::atoi(log.c_str() + at + marker.size());
        return true;
    }, startWaitLimit);
    if (!started)
        ADD_FAILURE() << "service did not start: " << readFile(logPath);
    return s;
}

// The throwaway clusters, the services and their logs; all ended and removed at the end,
// whichever way the test ends. Anything of them still running then fails the test.
struct Scene {
    std::string logs = makeTempDir(tempStem);
    std::array<std::string, 2> servers = {makeTempDir(tempStem), makeTempDir(tempStem)};
    std::vector<std::string> folders = {servers[0], servers[1], logs};
    Guard guard{folders};
    std::array<std::string, 2> uris;
    std::vector<Service> services;
    int scripts = 0;
    std::size_t loadsRun = 0;

    ~Scene()
    {
        for (Service& s : services) {
            if (s.pid <= 0)
                continue;
            kill(s.pid, SIGTERM);
            // A service that outlives its stop limit is a failure, never a hang of the test.
            int status = 0;
            if (!waitFor([&] { return waitpid(s.pid, &status, WNOHANG) != 0; }, serviceStopLimit)) {
                ADD_FAILURE() << "service " << s.pid << " did not stop within its limit: " << readFile(s.logPath);
                kill(s.pid, SIGKILL);
                waitExit(s.pid);
            }
        }
        std::string output;
        for (const std::string& dir : servers)
            script({SUMSPRINT_PG_CLUSTER_SCRIPT, "stop", dir}, output);
        for (const std::string& left : processesIn(folders))
            ADD_FAILURE() << "still running after the clusters' stop: " << left;
        guard.finish();  // ends whatever is left and removes the folders
        for (const std::string& left : processesIn(folders))
            ADD_FAILURE() << "still running after the clean-up: " << left;
        std::error_code ec;
        for (const std::string& dir : folders)
            std::filesystem::remove_all(dir, ec);
    }

    bool script(const std::vector<std::string>& args, std::string& output)
    {
        std::string errors;
        const bool ok = runScript(args, logs + "/script" + std::to_string(++scripts), output, errors);
        if (!ok)
            ADD_FAILURE() << args[0] << " " << args[1] << ": " << output << "\n" << errors;
        return ok;
    }
    bool replica(const std::string& action, int server, int primary = -1)
    {
        std::vector<std::string> args = {SUMSPRINT_PG_REPLICA_SCRIPT, action, servers[static_cast<std::size_t>(server)]};
        if (primary >= 0)
            args.push_back(servers[static_cast<std::size_t>(primary)]);
        std::string output;
        const bool ok = script(args, output);
        if (ok && action == "standby")
            uris[static_cast<std::size_t>(server)] = trimmed(readFile(servers[static_cast<std::size_t>(server)] + "/uri"));
        return ok;
    }
};

struct Upload {
    std::string target;
    std::string key;
};

// A valid upload with a key of its own for every failover, connection and index. Its points
// stay within 1000 for each right answer but one, which every total time allows.
Upload uploadFor(int failover, int connection, int index)
{
    const std::int64_t right = 2 + index % 20;
    const highscore::RaisedValues v{1 + (index * 37 + connection) % (1000 * (right - 2) + 1), right, 22 - right,
                                    10000 + index};
    const std::string name = "f" + std::to_string(failover) + "c" + std::to_string(connection) + "-" + std::to_string(index);
    const int mode = modes[(index + connection) % 4];
    return {highscore::uploadQuery(v, name, mode), highscore::scoreKey(v, name)};
}

// The upload load: each connection sends its uploads in turn, an upload answered 503
// again until it is answered 200.
struct Load {
    std::atomic<bool> stop{false};
    std::atomic<long> answered{0}, unavailable{0}, odd{0}, withoutRetryAfter{0};
    // Set at the loss: a 200 to a request begun after it came from the promoted server.
    std::atomic<long long> lostAtNs{0};
    std::array<std::atomic<long long>, serviceCount> firstAnsweredAfterLossNs{};
    std::array<std::vector<std::string>, loadConnections> acknowledged;  // keys, per connection
    std::mutex lock;
    std::vector<std::string> oddAnswers;  // the first few
    std::vector<std::thread> threads;

    void start(int failover, const std::vector<Service>& services)
    {
        for (int c = 0; c < loadConnections; ++c) {
            const int service = c % serviceCount;
            threads.emplace_back([this, failover, c, service, port = services[static_cast<std::size_t>(service)].port] {
                run(failover, c, service, port);
            });
        }
    }
    void finish()
    {
        stop = true;
        for (std::thread& t : threads)
            t.join();
        threads.clear();
    }
    // Uploads answered 200 per second over the next `window`.
    double rate(Clock::duration window)
    {
        const long before = answered;
        const long long from = nowNs();
        std::this_thread::sleep_for(window);
        return static_cast<double>(answered - before) / secondsBetween(from, nowNs());
    }

    void run(int failover, int connection, int service, int port)
    {
        Connection http(port);
        const auto deadline = Clock::now() + loadTimeLimit;
        for (int i = 0; i < uploadsPerConnection && !stop && Clock::now() < deadline;) {
            const Upload u = uploadFor(failover, connection, i);
            const long long begun = nowNs();
            const Connection::Answer a = http.get(u.target);
            if (a.status == 200) {
                acknowledged[static_cast<std::size_t>(connection)].push_back(u.key);
                ++answered;
                long long unset = 0;
                const long long lost = lostAtNs;
                if (lost != 0 && begun > lost)
                    firstAnsweredAfterLossNs[static_cast<std::size_t>(service)].compare_exchange_strong(unset, nowNs());
                ++i;
                continue;
            }
            if (a.status == 503) {
                ++unavailable;
                if (!a.retryAfter)
                    ++withoutRetryAfter;
            } else {
                ++odd;
                std::lock_guard guard(lock);
                if (oddAnswers.size() < keptOddAnswers)
                    oddAnswers.push_back(std::to_string(a.status) + " " + a.body.substr(0, 200));
            }
            std::this_thread::sleep_for(retryPause);
        }
    }
};

struct Figures {
    double singleRate = 0;  // uploads answered per second on the primary alone
    double syncRate = 0;    // ... with the synchronous standby
    double afterRate = 0;   // ... on the promoted server
    double lossToFirst = 0;       // seconds from the kill to the first 200 of any service
    double lossToAll = 0;         // ... to a 200 from every service
    double promotionToAll = 0;    // seconds from the start of the promotion to a 200 from every service
    long unavailable = 0;         // uploads answered 503 meanwhile
};

struct Connected {
    PGconn* conn;
    explicit Connected(const std::string& uri) : conn(PQconnectdb(uri.c_str())) {}
    ~Connected() { PQfinish(conn); }
    // The rows of `sql` (text results); a failure is reported and gives none.
    std::vector<std::vector<std::string>> rows(const std::string& sql)
    {
        std::vector<std::vector<std::string>> out;
        PGresult* r = PQexec(conn, sql.c_str());
        if (PQresultStatus(r) != PGRES_TUPLES_OK)
            ADD_FAILURE() << sql << ": " << PQerrorMessage(conn);
        else
            for (int row = 0; row < PQntuples(r); ++row) {
                std::vector<std::string> cells;
                for (int column = 0; column < PQnfields(r); ++column)
                    cells.emplace_back(PQgetvalue(r, row, column));
                out.push_back(std::move(cells));
            }
        PQclear(r);
        return out;
    }
};

// Every acknowledged upload stored on the server at `uri`, none twice, no more than
// `unanswered` others (uploads answered 503 and not sent again), the counts of the ranking
// tables agreeing with the rows.
void expectStored(const std::string& uri, const std::vector<std::string>& acknowledged, std::size_t unanswered)
{
    Connected db(uri);
    ASSERT_EQ(PQstatus(db.conn), CONNECTION_OK) << PQerrorMessage(db.conn);
    std::set<std::string> stored;
    for (const auto& row : db.rows("SELECT key FROM scores"))
        stored.insert(row[0]);
    long missing = 0;
    for (const std::string& key : acknowledged)
        if (!stored.count(key) && ++missing <= static_cast<long>(keptOddAnswers))
            ADD_FAILURE() << "upload answered 200 but not stored: " << key;
    EXPECT_EQ(missing, 0);
    EXPECT_LE(stored.size(), acknowledged.size() + unanswered);
    const auto checks = db.rows("SELECT count(*) - count(DISTINCT key),"
                                " count(*) - (SELECT coalesce(sum(entries), 0) FROM score_counts),"
                                " count(*) - (SELECT coalesce(sum(entries), 0) FROM score_bucket_counts) FROM scores");
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0], (std::vector<std::string>{"0", "0", "0"})) << "stored twice / counts by points / by bucket";
}

// Every service answers every top list, each the same as the others.
void expectTopListsAgree(const std::vector<Service>& services)
{
    for (const int mode : modes) {
        for (const std::string& target : {highscore::topListQuery(30, mode), "/api/top?mode=" + std::to_string(mode) + "&n=30"}) {
            std::vector<Connection::Answer> answers;
            for (const Service& s : services) {
                Connection http(s.port);
                answers.push_back(http.get(target));
                EXPECT_EQ(answers.back().status, 200) << target << ": " << answers.back().body;
            }
            for (const Connection::Answer& a : answers)
                EXPECT_EQ(a.body, answers[0].body) << target;
        }
    }
}

// The primary `from` is killed under load and the standby `to` promoted; the load goes on.
void failOver(Scene& scene, int from, int to, bool measureSingle, Figures& figures, std::vector<std::string>& acknowledged)
{
    SCOPED_TRACE("failover from server " + std::to_string(from) + " to server " + std::to_string(to));
    Load load;
    load.start(to, scene.services);
    std::this_thread::sleep_for(warmUp);
    if (measureSingle) {
        figures.singleRate = load.rate(rateWindow);
        // The standby made and made synchronous while the load goes on.
        const bool ready = scene.replica("standby", to, from) && scene.replica("sync", from);
        if (!ready)
            load.finish();
        ASSERT_TRUE(ready);
    }
    figures.syncRate = load.rate(rateWindow);

    const bool killed = scene.replica("kill", from);
    const long long lostAt = nowNs();  // every process of the primary is gone by now
    for (const std::string& left : processesIn({scene.servers[static_cast<std::size_t>(from)]}))
        ADD_FAILURE() << "outlived the server's loss: " << left;
    load.lostAtNs = lostAt;
    std::this_thread::sleep_for(outage);
    const long long promotedAt = nowNs();  // the promotion begins
    const bool promoted = killed && scene.replica("promote", to);
    const auto recovered = [&] {
        for (const auto& first : load.firstAnsweredAfterLossNs)
            if (first == 0)
                return false;
        return true;
    };
    if (promoted)
        waitFor(recovered, recoveryLimit - std::chrono::nanoseconds(nowNs() - promotedAt));
    figures.unavailable = load.unavailable;
    if (recovered())
        figures.afterRate = load.rate(rateWindow);
    load.finish();
    ASSERT_TRUE(promoted);

    long long first = 0, last = 0;
    for (std::size_t s = 0; s < load.firstAnsweredAfterLossNs.size(); ++s) {
        const long long at = load.firstAnsweredAfterLossNs[s];
        EXPECT_NE(at, 0) << "service " << s << " answered no upload 200 after the promotion";
        EXPECT_LE(secondsBetween(promotedAt, at), std::chrono::duration<double>(recoveryLimit).count()) << "service " << s;
        first = first == 0 || at < first ? at : first;
        last = std::max(last, at);
    }
    figures.lossToFirst = secondsBetween(lostAt, first);
    figures.lossToAll = secondsBetween(lostAt, last);
    figures.promotionToAll = secondsBetween(promotedAt, last);
    EXPECT_GT(load.unavailable, 0) << "the loss went unnoticed";
    EXPECT_EQ(load.withoutRetryAfter, 0) << "503 without Retry-After";
    EXPECT_EQ(load.odd, 0) << "answers neither 200 nor 503, e.g. " << (load.oddAnswers.empty() ? "" : load.oddAnswers[0]);
    for (const auto& keys : load.acknowledged)
        acknowledged.insert(acknowledged.end(), keys.begin(), keys.end());
    // The load stops without sending its last uploads answered 503 again: at most one per connection.
    scene.loadsRun += 1;
    expectStored(scene.uris[static_cast<std::size_t>(to)], acknowledged, scene.loadsRun * loadConnections);
    expectTopListsAgree(scene.services);
}

void print(const Figures& f, int from, int to)
{
    std::printf("failover %d -> %d: kill to first 200 %.3f s, to a 200 from every service %.3f s"
                " (%.3f s after the promotion, begun %.3f s after the kill); %ld uploads answered 503 meanwhile\n",
                from, to, f.lossToFirst, f.lossToAll, f.promotionToAll, std::chrono::duration<double>(outage).count(),
                f.unavailable);
    std::printf("failover %d -> %d: uploads/s before (synchronous standby) %.0f, after (promoted server alone) %.0f,"
                " after/before %.2f\n",
                from, to, f.syncRate, f.afterRate, f.syncRate > 0 ? f.afterRate / f.syncRate : 0.0);
}

}  // namespace

TEST(Failover, PrimaryLostUnderLoadThenTheOtherWayRoundLosesNoAcknowledgedUpload)
{
    Scene scene;
    // Both ports are fixed from the start: the services are given both servers at once.
    const std::array<int, 2> ports = {freePort(), freePort()};
    ASSERT_NE(ports[0], ports[1]);
    std::string output;
    ASSERT_TRUE(scene.script({SUMSPRINT_PG_CLUSTER_SCRIPT, "start", scene.servers[0], "durable"}, output));
    ASSERT_TRUE(scene.script({SUMSPRINT_PG_CLUSTER_SCRIPT, "halt", scene.servers[0]}, output));
    for (std::size_t i = 0; i < ports.size(); ++i)
        std::ofstream(scene.servers[i] + "/port") << ports[i] << "\n";
    ASSERT_TRUE(scene.script({SUMSPRINT_PG_CLUSTER_SCRIPT, "resume", scene.servers[0]}, output));
    scene.uris[0] = "postgresql://sumsprint@127.0.0.1:" + std::to_string(ports[0]) + "/postgres";
    const std::string uri = "postgresql://sumsprint@127.0.0.1:" + std::to_string(ports[0]) + ",127.0.0.1:"
                          + std::to_string(ports[1]) + "/postgres?target_session_attrs=read-write";
    for (int s = 0; s < serviceCount; ++s) {
        scene.services.push_back(startService(uri, scene.logs + "/service" + std::to_string(s) + ".log"));
        ASSERT_GT(scene.services.back().port, 0);
    }

    std::vector<std::string> acknowledged;
    Figures there, back;
    ASSERT_NO_FATAL_FAILURE(failOver(scene, 0, 1, true, there, acknowledged));
    // The lost server comes back as a new standby of the promoted one; its data is given up.
    ASSERT_TRUE(scene.replica("standby", 0, 1));
    ASSERT_TRUE(scene.replica("sync", 1));
    ASSERT_NO_FATAL_FAILURE(failOver(scene, 1, 0, false, back, acknowledged));

    std::printf("primary alone %.0f uploads/s, with a synchronous standby %.0f uploads/s: ratio %.2f\n", there.singleRate,
                there.syncRate, there.singleRate > 0 ? there.syncRate / there.singleRate : 0.0);
    print(there, 0, 1);
    print(back, 1, 0);
    std::printf("%zu uploads answered 200 in all\n", acknowledged.size());
    for (const Service& s : scene.services) {
        int status = 0;
        EXPECT_EQ(waitpid(s.pid, &status, WNOHANG), 0) << "a service ended: " << readFile(s.logPath);
    }
}
