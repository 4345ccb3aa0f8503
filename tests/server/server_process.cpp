// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/server/server_process.h"

#include "tests/support/process.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <mutex>
#include <random>
#include <unistd.h>

namespace servertest {
namespace {

constexpr auto startWaitLimit = std::chrono::seconds(20);

// A folder for the logs of services without a database file, removed when the process ends.
struct LogFolder {
    std::string path = makeTempDir();
    ~LogFolder() { removeTree(path); }
};

// Created at first use, so a run that needs no such folder makes none. The initialisation of a
// local static is thread-safe, which matters because tests start services from several threads.
const std::string& logFolder()
{
    static const LogFolder folder;
    return folder.path;
}

// Keeps the text outside the tags: "<b>12</b>" gives "12". Character entities stay as they are
// written.
std::string cellText(const std::string& html)
{
    std::string out;
    bool inTag = false;
    for (char c : html) {
        if (c == '<')
            inTag = true;
        else if (c == '>')
            inTag = false;
        else if (!inTag)
            out += c;
    }
    return out;
}

}  // namespace

std::string makeTempDir() { return testsupport::makeTempDir("sumsprint-server-test"); }

ServerProcess startServer(const std::string& dbPath, std::vector<std::string> extraArgs)
{
    static std::atomic<int> serial{0};
    ServerProcess server;
    // The log lies beside an SQLite file, else in a folder of the test process.
    server.logPath = (dbPath.empty() || dbPath.find("://") != std::string::npos ? logFolder() + "/service" : dbPath)
                   + ".log" + std::to_string(++serial);
    // Without a database path the service uses its default one.
    std::vector<std::string> args = {SUMSPRINT_HIGHSCORE_BINARY};
    if (!dbPath.empty())
        args.insert(args.end(), {"--listen", "127.0.0.1:0", "--db", dbPath});
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    server.pid = testsupport::spawn(args, {.outputPath = server.logPath});
    if (server.pid < 0) {
        ADD_FAILURE() << "cannot start " << SUMSPRINT_HIGHSCORE_BINARY;
        return server;
    }
    // "listening on HOST:PORT," with an IPv6 host in brackets
    const std::string marker = "listening on ";
    std::string log;
    bool ended = false;
    const bool reported = testsupport::waitFor([&] {
        log = readFile(server.logPath);
        const std::size_t at = log.find(marker);
        const std::size_t end = at == std::string::npos ? at : log.find(',', at);
        if (end != std::string::npos) {
            server.port = std::atoi(log.c_str() + log.rfind(':', end) + 1);
            return true;
        }
        int status = 0;
        ended = waitpid(server.pid, &status, WNOHANG) == server.pid;
        return ended;
    }, startWaitLimit);
    if (ended) {
        ADD_FAILURE() << "service ended at start: " << log;
        server.pid = -1;
    } else if (!reported) {
        ADD_FAILURE() << "service did not report its port";
    }
    return server;
}

int stopServer(ServerProcess& server, int signal)
{
    if (server.pid <= 0)
        return -1;
    kill(server.pid, signal);
    const int code = testsupport::waitExit(server.pid);
    server.pid = -1;
    return code;
}

int runServer(const std::vector<std::string>& args, std::string& output)
{
    const std::string dir = makeTempDir();
    const std::string outPath = dir + "/out";
    std::vector<std::string> all = {SUMSPRINT_HIGHSCORE_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    const int code = testsupport::waitExit(testsupport::spawn(all, {.outputPath = outPath}));
    output = readFile(outPath);
    removeTree(dir);
    return code;
}

pid_t startServerWriting(const std::vector<std::string>& args, int stdoutFd, const std::string& stderrPath)
{
    std::vector<std::string> all = {SUMSPRINT_HIGHSCORE_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    return testsupport::spawn(all, {.outputFd = stdoutFd, .errorPath = stderrPath});
}

// Finds the first header of that name, ignoring case, and returns its value without leading
// spaces. An absent header and an empty one both give an empty string.
std::string HttpAnswer::header(std::string_view name) const
{
    // The first line is the status line, so the search starts at its end. The head keeps its last
    // line break, and the loop ends when nothing follows it.
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
        const std::size_t start = at + 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string_view line = std::string_view(head).substr(start, end - start);
        const std::size_t colon = line.find(':');
        // The length is compared first: it keeps the comparison within the line and stops
        // "Content" from matching "Content-Length".
        if (colon == name.size() && std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.remove_prefix(1);
            return std::string(value);
        }
        at = end;
    }
    return {};
}

namespace {

// A stream socket of `family` whose reads and writes give up after timeoutSeconds.
int timedSocket(int family, int timeoutSeconds)
{
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    timeval tv{timeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

// `fd` connected to `addr`, or -1 (and `fd` closed) when it cannot be.
template <typename Address>
int connectedOrClosed(int fd, const Address& addr)
{
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int connectFrom(int port, const std::string& source, int timeoutSeconds)
{
    const int fd = timedSocket(AF_INET, timeoutSeconds);
    if (fd < 0)
        return -1;
    if (!source.empty()) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connectedOrClosed(fd, addr);
}

int connectToIpv6Loopback(int port, int timeoutSeconds)
{
    const int fd = timedSocket(AF_INET6, timeoutSeconds);
    if (fd < 0)
        return -1;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<std::uint16_t>(port));
    addr.sin6_addr = in6addr_loopback;
    return connectedOrClosed(fd, addr);
}

bool hasIpv6Loopback()
{
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return bound;
}

// Reads exactly one answer. Bytes received beyond it stay in the pending string, which must be
// passed again for the next answer on the same connection. The result is empty when the connection
// closes or times out too early, or when the text is not HTTP/1.x.
std::optional<HttpAnswer> readAnswer(int fd, std::string& pending, bool head)
{
    char buf[16384];
    std::size_t end = pending.find("\r\n\r\n");
    while (end == std::string::npos) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return std::nullopt;
        pending.append(buf, static_cast<std::size_t>(n));
        end = pending.find("\r\n\r\n");
    }
    HttpAnswer answer;
    // Keeps the line break of the last header but not the blank line, so each header line ends the
    // same way for the lookup.
    answer.head = pending.substr(0, end + 2);
    // "HTTP/1.1 200" is 12 characters long and the status begins at position 9; anything shorter
    // could not hold one.
    if (answer.head.rfind("HTTP/1.", 0) != 0 || answer.head.size() < 12)
        return std::nullopt;
    answer.status = std::atoi(answer.head.c_str() + 9);
    // An answer to HEAD may state a length but carries no body, and waiting for one would run into
    // the timeout. Without the header the length is 0.
    const std::size_t length = head ? 0 : std::strtoul(answer.header("Content-Length").c_str(), nullptr, 10);
    while (pending.size() < end + 4 + length) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return std::nullopt;
        pending.append(buf, static_cast<std::size_t>(n));
    }
    answer.body = pending.substr(end + 4, length);
    // 4 is the length of the blank line's "\r\n\r\n". What remains is the start of the next
    // answer.
    pending.erase(0, end + 4 + length);
    return answer;
}

// One send may take only part of the bytes, so it repeats until none are left. The flag turns a
// write to a closed connection into an error; otherwise SIGPIPE would end the test process.
bool sendAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Sends the target as it is given, without escaping. The connection is kept for the next call
// unless the answer says close.
std::optional<HttpAnswer> HttpClient::Get(const std::string& target)
{
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // A kept connection may have been closed by the service in the meantime: then once more on a new one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Noted before connecting, because only a kept connection earns a second try. If that one
        // fails, it is closed, the next round opens a new one, and its outcome is final.
        const bool reused = fd_ >= 0;
        if (fd_ < 0)
            fd_ = connectFrom(port_);
        if (fd_ < 0)
            return std::nullopt;
        // Can start empty each time, as the next request is sent after the previous answer has
        // been read whole.
        std::string pending;
        std::optional<HttpAnswer> answer;
        if (sendAll(fd_, request))
            answer = readAnswer(fd_, pending);
        if (answer && answer->header("Connection") == "close")
            stop();
        if (answer || !reused)
            return answer;
        stop();
    }
    return std::nullopt;
}

void HttpClient::stop()
{
    if (fd_ >= 0)
        close(fd_);
    // Marks the connection as closed, so that a repeated call does not close a descriptor that has
    // since been given to something else.
    fd_ = -1;
}

HttpClient client(const ServerProcess& server) { return HttpClient(server.port); }

// Sends the bytes unchanged, so tests can send requests that a proper client would not. Returns
// what arrived, head and body together; that is empty without a connection and may be cut short by
// a timeout.
std::string rawExchange(int port, const std::string& bytes)
{
    const int fd = connectFrom(port);
    std::string answer;
    if (fd >= 0) {
        sendAll(fd, bytes);
        // Read one answer: up to the close, or to the end of the body its Content-Length gives.
        const bool head = bytes.rfind("HEAD ", 0) == 0;
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
            answer.append(buf, static_cast<std::size_t>(n));
            const std::size_t end = answer.find("\r\n\r\n");
            if (end == std::string::npos)
                continue;
            const std::size_t length = answer.find("Content-Length: ");
            // A match behind the head belongs to the body and does not count. Without a stated
            // length the answer ends when the service closes the connection.
            if (length == std::string::npos || length > end)
                continue;
            // 16 is the length of "Content-Length: ", so the number starts right behind it.
            const std::size_t body = head ? 0 : std::strtoul(answer.c_str() + length + 16, nullptr, 10);
            if (answer.size() >= end + 4 + body)
                break;
        }
        close(fd);
    }
    return answer;
}

highscore::RaisedValues raised(const Round& r) { return {r.points, r.right, r.wrong, r.time}; }

std::string uploadTarget(const Round& r) { return highscore::uploadQuery(raised(r), r.name, r.mode); }

// Gives a round that depends on its arguments alone, so a test can build it again later. Name and
// time differ for each index. Points lie between 1 and 4001 and do repeat, but not within 4001
// consecutive indexes, as 37 and 4001 share no factor. Index 110 gives 1 + 4070 % 4001 = 70. The
// index must not be negative.
Round distinctRound(int index, int mode)
{
    Round r;
    r.mode = mode;
    r.points = 1 + (index * 37) % 4001;
    r.time = 10000 + index;
    r.name = "p" + std::to_string(index);
    return r;
}

// The generator belongs to the caller, so a fixed seed gives the same names again. The size is
// reduced by one to leave out the terminating zero.
std::string randomName(std::mt19937& rng)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string name;
    for (int i = 0; i < 13; ++i)
        name += letters[rng() % (sizeof letters - 1)];
    return name;
}

// Joins the pieces in the order given and without escaping, so a test can repeat, reorder or
// malform them. The pairs name=a and mode=1 give "?name=a&mode=1" behind the service path.
std::string targetOf(const std::vector<std::pair<std::string, std::string>>& pieces)
{
    std::string t(highscore::servicePath);
    char sep = '?';
    for (const auto& [k, v] : pieces) {
        t += sep;
        t += k + "=" + v;
        sep = '&';
    }
    return t;
}

// Returns the cell texts of the table rows. A row has to stand on one line of the page; rows
// without a td cell, such as headings, are left out.
std::vector<std::vector<std::string>> tableRows(const std::string& page)
{
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : pageLines(page)) {
        if (line.rfind("<tr", 0) != 0 || line.find("<td") == std::string::npos)
            continue;
        std::vector<std::string> cells;
        std::size_t at = 0;
        while ((at = line.find("<td", at)) != std::string::npos) {
            const std::size_t open = line.find('>', at);
            const std::size_t close = line.find("</td>", open);
            cells.push_back(cellText(line.substr(open + 1, close - open - 1)));
            // The search goes on from the closing tag. If that is missing, the cell takes the rest
            // of the line and the loop ends.
            at = close;
        }
        rows.push_back(cells);
    }
    return rows;
}

// Splits at "\r\n" only; a single "\r" or "\n" stays within its line. A page that ends in a line
// break gives an empty last line, and an empty page gives one empty line.
std::vector<std::string> pageLines(const std::string& page)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = page.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(page.substr(start));
            return lines;
        }
        lines.push_back(page.substr(start, end - start));
        start = end + 2;
    }
}

// Splits the page at any kind of line break, drops the last line and puts a fixed ending in its
// place, with "\r\n" throughout. So "a\nb\r\nc" becomes the lines a and b followed by the ending.
std::string gamePage(const std::string& page)
{
    std::vector<std::string> lines;
    std::string current;
    bool pending = false;
    for (std::size_t i = 0; i < page.size(); ++i) {
        const char c = page[i];
        pending = true;
        if (c == '\r' || c == '\n') {
            // Takes "\r\n" as one break; otherwise it would add an empty line.
            if (c == '\r' && i + 1 < page.size() && page[i + 1] == '\n')
                ++i;
            lines.push_back(current);
            current.clear();
            pending = false;
        } else {
            current += c;
        }
    }
    // True only for a last line without a line break, so a break at the end of the page adds no
    // empty line.
    if (pending)
        lines.push_back(current);
    std::string out;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        out += lines[i] + "\r\n";
    out += "</font></center></body></html>\r\n";
    return out;
}


namespace {

constexpr const char* storeVariable = "SUMSPRINT_TEST_STORE";
constexpr std::string_view postgresStore = "postgresql";

// Binary results carry integers with the highest byte first, whatever the machine uses. The bytes
// 01 2C at the end give 1 * 256 + 44 = 300. A NULL has length 0 and gives 0.
std::int64_t int8At(const PGresult* r, int row, int column)
{
    const auto* p = reinterpret_cast<const unsigned char*>(PQgetvalue(r, row, column));
    std::uint64_t v = 0;
    for (int i = 0; i < 8 && i < PQgetlength(r, row, column); ++i)
        v = (v << 8) | p[i];
    return static_cast<std::int64_t>(v);
}

std::string bytesAt(const PGresult* r, int row, int column)
{
    // The length is passed on, so zero bytes within the value are kept.
    return std::string(PQgetvalue(r, row, column), static_cast<std::size_t>(PQgetlength(r, row, column)));
}

// Runs one statement; binary results. Null (after a failure) when it failed.
PGresult* pgRun(const std::string& uri, const std::string& sql)
{
    PGconn* conn = PQconnectdb(uri.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        ADD_FAILURE() << "cannot connect: " << PQerrorMessage(conn);
        // A failed connection still has an object that must be freed, but only after its message
        // has been read.
        PQfinish(conn);
        return nullptr;
    }
    // The final 1 asks for binary results, which int8At and bytesAt depend on.
    PGresult* r = PQexecParams(conn, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1);
    const ExecStatusType status = PQresultStatus(r);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        ADD_FAILURE() << sql << ": " << PQerrorMessage(conn);
        PQclear(r);
        r = nullptr;
    }
    // The result does not belong to the connection and stays valid after it is closed.
    PQfinish(conn);
    return r;
}

// Reads the same columns in the same order as the SQLite query in storedRows, so tests can treat
// both stores alike. After a failed query the list is empty.
std::vector<StoredRow> pgStoredRows(const std::string& uri)
{
    std::vector<StoredRow> rows;
    PGresult* r = pgRun(uri, "SELECT mode, name, points, rights, wrongs, time_ms, key FROM scores ORDER BY id");
    for (int i = 0; r && i < PQntuples(r); ++i) {
        StoredRow row;
        row.mode = static_cast<int>(int8At(r, i, 0));
        row.name = bytesAt(r, i, 1);
        row.points = int8At(r, i, 2);
        row.right = int8At(r, i, 3);
        row.wrong = int8At(r, i, 4);
        row.time = int8At(r, i, 5);
        row.key = bytesAt(r, i, 6);
        rows.push_back(row);
    }
    PQclear(r);
    return rows;
}

// The cluster the test process shares: a running one named by the environment, or one
// started at first use and stopped when the process ends.
struct SharedCluster {
    std::mutex lock;
    PgCluster cluster;
    // Set only for a cluster started here; one named by the environment is left running for other
    // test processes.
    bool ours = false;
    ~SharedCluster()
    {
        if (ours)
            pgClusterControl(cluster, "stop");
    }
};

// The lock keeps parallel callers from starting two clusters. An empty URI means not set up yet,
// so a failed attempt is made again at the next call. Once set, the cluster no longer changes and
// can be read without the lock.
SharedCluster& sharedCluster()
{
    static SharedCluster shared;
    std::lock_guard guard(shared.lock);
    if (shared.cluster.uri.empty()) {
        const std::string setting = std::getenv(storeVariable) ? std::getenv(storeVariable) : "";
        // The folder follows the store name and one separating character: "postgresql:/tmp/c"
        // gives "/tmp/c". The bare name means that this process starts a cluster.
        if (setting.size() > postgresStore.size() + 1) {
            shared.cluster.dir = setting.substr(postgresStore.size() + 1);
            std::string uri = readFile(shared.cluster.dir + "/uri");
            while (!uri.empty() && (uri.back() == '\n' || uri.back() == '\r'))
                uri.pop_back();
            shared.cluster.uri = uri;
            if (uri.empty())
                ADD_FAILURE() << "no cluster running in " << shared.cluster.dir;
        } else {
            shared.cluster = startPgCluster(makeTempDir());
            shared.ours = true;
        }
    }
    return shared;
}

// The URI of another database of the same cluster.
std::string withDatabase(const std::string& uri, const std::string& database)
{
    const std::size_t slash = uri.find('/', uri.find("://") + 3);
    return uri.substr(0, slash) + "/" + database;
}

}  // namespace

bool onPostgres()
{
    const char* setting = std::getenv(storeVariable);
    return setting && std::string_view(setting).starts_with(postgresStore);
}

// Gives each call a database of its own. For SQLite that is a path in the folder, with no file
// created yet; for PostgreSQL the database is created here and its URI returned with the test
// password.
std::string freshDatabase(const std::string& dir)
{
    if (!onPostgres())
        return dir + "/scores.db";
    static std::atomic<int> serial{0};
    // The cluster outlives many test processes, and pids come round again on a busy machine:
    // a random part keeps a later process with an earlier one's pid off its databases.
    static const std::string tag = [] {
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(std::random_device{}()));
        return std::string(hex);
    }();
    // Made of lower-case letters, digits and underscores, so it can stand in the statement without
    // quotes, as in test_4711_0a1b2c3d_1.
    const std::string name = "test_" + std::to_string(getpid()) + "_" + tag + "_" + std::to_string(++serial);
    const std::string admin = sharedCluster().cluster.uri;
    PQclear(pgRun(admin, "CREATE DATABASE " + name + " STRATEGY FILE_COPY"));
    return withTestPassword(withDatabase(admin, name));
}

// Meant for queries that yield one 8-byte integer, such as count(*). A failed query, another
// number of rows or a narrower type gives -1.
std::int64_t pgNumber(const std::string& uri, const std::string& sql)
{
    PGresult* r = pgRun(uri, sql);
    const std::int64_t n = r && PQntuples(r) == 1 && PQgetlength(r, 0, 0) == 8 ? int8At(r, 0, 0) : -1;
    PQclear(r);
    return n;
}

std::string withTestPassword(const std::string& uri)
{
    const std::size_t at = uri.find('@');
    return at == std::string::npos ? uri : uri.substr(0, at) + ":" + testPassword + uri.substr(at);
}

// The script's first output line is taken as the URI of the cluster. An empty URI tells the caller
// that the start failed. The folder is put in single quotes for the shell, so its path must not
// contain one.
PgCluster startPgCluster(const std::string& dir)
{
    PgCluster cluster;
    cluster.dir = dir;
    const std::string command = std::string(SUMSPRINT_PG_CLUSTER_SCRIPT) + " start '" + dir + "'";
    if (FILE* out = popen(command.c_str(), "r")) {
        char line[512];
        if (std::fgets(line, sizeof line, out))
            cluster.uri = line;
        const int status = pclose(out);
        while (!cluster.uri.empty() && (cluster.uri.back() == '\n' || cluster.uri.back() == '\r'))
            cluster.uri.pop_back();
        // A script may print a line and still fail, so its exit status decides.
        if (status != 0)
            cluster.uri.clear();
    }
    if (cluster.uri.empty())
        ADD_FAILURE() << "cannot start a PostgreSQL cluster in " << dir;
    return cluster;
}

// Waits for the script to finish and is true only when it exits with 0, so the next step can rely
// on the cluster having been halted, resumed or stopped.
bool pgClusterControl(const PgCluster& cluster, const std::string& action)
{
    const std::string command = std::string(SUMSPRINT_PG_CLUSTER_SCRIPT) + " " + action + " '" + cluster.dir + "'";
    return std::system(command.c_str()) == 0;
}

std::vector<StoredRow> storedRows(const std::string& dbPath)
{
    // A "://" marks a PostgreSQL URI; anything else is taken as the path of an SQLite file.
    if (dbPath.find("://") != std::string::npos)
        return pgStoredRows(dbPath);
    std::vector<StoredRow> rows;
    sqlite3* db = nullptr;
    // Opened without the create flag, so a missing file is reported and not turned into an empty
    // database.
    if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << dbPath;
        sqlite3_close(db);
        return rows;
    }
    // The service may be writing at this moment; the read then waits up to 5 seconds for the lock.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT mode, name, points, rights, wrongs, time_ms, key FROM scores ORDER BY id", -1, &st,
                       nullptr);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        StoredRow r;
        r.mode = sqlite3_column_int(st, 0);
        // SQLite returns a null pointer for an empty blob, and a string must not be assigned from
        // null, not even with length 0.
        r.name.assign(static_cast<const char*>(sqlite3_column_blob(st, 1)) ? static_cast<const char*>(sqlite3_column_blob(st, 1)) : "",
                      static_cast<std::size_t>(sqlite3_column_bytes(st, 1)));
        r.points = sqlite3_column_int64(st, 2);
        r.right = sqlite3_column_int64(st, 3);
        r.wrong = sqlite3_column_int64(st, 4);
        r.time = sqlite3_column_int64(st, 5);
        r.key = reinterpret_cast<const char*>(sqlite3_column_text(st, 6));
        rows.push_back(r);
    }
    // The statement goes first, as SQLite refuses to close a connection that still has one open.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

}  // namespace servertest
