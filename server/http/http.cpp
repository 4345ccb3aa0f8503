// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/http/http.h"
#include "server/http/http_date.h"

#include "server/http/query.h"
#include "server/ops/clock.h"
#include "server/ops/http_log.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <sys/socket.h>
#include <sys/uio.h>

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto stopPollInterval = std::chrono::milliseconds(10);
constexpr std::size_t maxLoggedTargetBytes = 200;  // of a refused request line
constexpr int acceptBurst = 256;  // connections taken at once after a wake-up
constexpr std::size_t roomBatch = 256;  // connections chosen at once to make room at the total cap

struct Connection;

// One loop and the single thread that runs it, so handlers of its connections never overlap. The
// map holds weak pointers, so being listed keeps no connection alive; the raw pointer is the key
// because the destructor must find its entry when the weak one has already expired.
struct Worker {
    std::mutex lock;  // guards connections: they end on any thread
    std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
    std::thread thread;
    asio::io_context ioc{1};  // declared last: destroyed first, while the rest still stands
};

}  // namespace

struct HttpState {
    HttpHandler handler;
    HttpSettings settings;
    std::vector<std::unique_ptr<Worker>> workers;
    // Connections are accepted on a loop and thread of their own: a new client is taken at
    // once, however busy the workers' loops are with the connections they serve.
    asio::io_context acceptLoop{1};
    std::thread acceptThread;
    std::optional<tcp::acceptor> acceptor;       // on acceptLoop
    std::optional<asio::steady_timer> acceptRetry;
    std::size_t nextWorker = 0;
    std::optional<asio::thread_pool> storePool;   // reads that wait for the database
    std::optional<asio::thread_pool> uploadPool;  // commits: never queued behind the site's reads
    std::size_t storeThreads = 1;  // in each pool, started by runHttp
    std::atomic<int> open{0};
    std::atomic<int> evicting{0};  // connections chosen to make room and not yet closed
    // Connections chosen as the next to make room, best first (acceptor thread only).
    std::vector<std::weak_ptr<Connection>> roomQueue;
    std::atomic<int> storeCalls{0};  // posted to the store pool and not yet done
    std::mutex groupsLock;
    // Keyed by addressGroup's bytes. An entry goes when its count falls to 0, so the map grows
    // with open connections, not with addresses seen.
    std::unordered_map<std::string, int> openPerGroup;
    // Refused connections, logged at most once per refusalLogInterval (acceptor thread only).
    std::uint64_t refusedOverAddressCap = 0;
    std::uint64_t refusedOverTotalCap = 0;
    Clock::time_point lastRefusalLog{};
    std::mutex stopLock;
    std::condition_variable stopWake;
    // Stays set, so a stop requested before runHttp waits is still seen.
    bool stopRequested = false;

    ~HttpState()
    {
        if (storePool)
            storePool->join();
        if (uploadPool)
            uploadPool->join();
        acceptRetry.reset();
        acceptor.reset();
        workers.clear();
    }
};

namespace {

// Read by stopConnection to tell what may be cut off: answering and writing are left to finish
// unless the stop is forced.
enum class Phase {
    waiting,    // for the first byte of a request
    reading,    // the rest of its head
    answering,  // on the store pool
    writing,
    lingering,  // closed on our side, reading what the client still sends
};

// A remainder of 7 ms is padded to ".007Z", six bytes with the terminator.
std::string timeStamp()
{
    const std::int64_t ms = unixNowMs();
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(ms % msPerSecond));
    return utcTime(ms, "%Y-%m-%dT%H:%M:%S") + fraction;
}

// Tells errors of the HTTP parser from those of the socket by the category object's address;
// bad_target merely stands for its category.
bool isHttpError(const beast::error_code& ec)
{
    return &ec.category() == &http::make_error_code(http::error::bad_target).category();
}

thread_local bool ioThread = false;

// The Date header's value, formatted once a second per thread.
const std::string& currentHttpDate()
{
    thread_local std::int64_t second = -1;
    thread_local std::string text;
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    if (now != second) {
        second = now;
        text = httpDate(now);
    }
    return text;
}

std::string headOf(const Response& res, bool http10)
{
    std::string out;
    out.reserve(160);
    out += "HTTP/1.1 ";
    out += std::to_string(res.status);
    out += ' ';
    out += std::string_view(http::obsolete_reason(static_cast<http::status>(res.status)));
    out += "\r\nContent-Type: ";
    out += res.contentType;
    if (res.status != 304) {  // a 304 describes the body the client holds
        out += "\r\nContent-Length: ";
        out += std::to_string(res.body->size());
    }
    out += "\r\n";
    out += "Date: ";  // RFC 9110 6.6.1: every answer of a server with a clock
    out += currentHttpDate();
    out += "\r\n";
    if (std::none_of(res.headers.begin(), res.headers.end(), [](const auto& h) { return h.first == "Cache-Control"; }))
        out += "Cache-Control: no-cache\r\n";
    for (const auto& [name, value] : res.headers) {
        if (name.find_first_of("\r\n") != std::string_view::npos || value.find_first_of("\r\n") != std::string::npos)
            continue;  // would end the head early
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    if (res.close)
        out += "Connection: close\r\n";
    else if (http10)
        out += "Connection: keep-alive\r\n";
    out += "\r\n";
    return out;
}

std::int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Connection {
    Connection(HttpState& s, Worker& w, tcp::socket socket, std::string address, std::string groupKey)
        : state(s), worker(w), stream(std::move(socket)), peer(std::move(address)), group(std::move(groupKey))
    {
    }

    ~Connection()
    {
        if (evicted)
            --state.evicting;
        {
            std::lock_guard guard(worker.lock);
            worker.connections.erase(this);
        }
        {
            std::lock_guard guard(state.groupsLock);
            if (auto it = state.openPerGroup.find(group); it != state.openPerGroup.end() && --it->second <= 0)
                state.openPerGroup.erase(it);
            state.handler.metrics->connections.groups = static_cast<std::int64_t>(state.openPerGroup.size());
        }
        --state.open;
    }

    HttpState& state;
    Worker& worker;
    OpenConnection counted{*state.handler.metrics};  // in the metrics from acceptance to close
    beast::tcp_stream stream;
    beast::flat_buffer buffer{readBufferBytes};
    std::optional<http::request_parser<http::empty_body>> parser;
    std::string peer;
    std::string group;
    std::atomic<Phase> phase{Phase::waiting};
    std::atomic<std::int64_t> phaseSince{nowNs()};  // when the phase began, on the steady clock
    std::atomic<bool> served{false};                // answered a request before
    std::atomic<bool> evicted{false};               // chosen to make room: closes at its next turn
    std::atomic<bool> stopping{false};  // the service stops: no further request on this connection
    // Held while a store thread hands an answer to the socket, and by closeNow: the socket
    // is never closed under a write from another thread.
    std::mutex sendLock;
    bool keepAlive = true;
    bool headOnly = false;
    bool http10 = false;
    Clock::time_point started{};
    Clock::time_point sent{};  // when the answer's last byte went to the socket
    std::string head;
    Response response;
    std::string logMethod;
    std::string logPath;
    std::size_t lingered = 0;
};

void waitForRequest(const std::shared_ptr<Connection>& c);

void setPhase(Connection& c, Phase phase)
{
    c.phaseSince = nowNs();
    c.phase = phase;
}

void readHead(const std::shared_ptr<Connection>& c);

void closeNow(Connection& c)
{
    std::lock_guard guard(c.sendLock);
    beast::error_code ignored;
    c.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    c.stream.close();
}

// Reads and drops until the client closes, lingerBytes have come or the deadline passes. The
// deadline is set once by closeGracefully and not renewed here, so a client that keeps sending
// cannot prolong it.
void linger(const std::shared_ptr<Connection>& c)
{
    c->buffer.consume(c->buffer.size());
    if (c->stopping || c->lingered >= lingerBytes) {
        c->stream.close();
        return;
    }
    // Without a commit the bytes never become part of the buffer, so each round reuses the same
    // space.
    c->stream.async_read_some(c->buffer.prepare(firstReadBytes), [c](beast::error_code ec, std::size_t n) {
        c->lingered += n;
        if (ec) {
            c->stream.close();
            return;
        }
        linger(c);
    });
}

// Closes our side at once; what the client still sends is read and dropped for a
// moment, so that its stack does not reset the connection before it read our answer.
void closeGracefully(const std::shared_ptr<Connection>& c)
{
    setPhase(*c, Phase::lingering);
    beast::error_code ignored;
    c->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    c->stream.expires_after(lingerTimeout);
    c->lingered = 0;
    linger(c);
}

void logRequest(Connection& c, unsigned status)
{
    const double took = std::chrono::duration<double, std::milli>(c.sent - c.started).count();
    std::string line = timeStamp();
    line += ' ';
    appendEscaped(line, c.response.client.empty() ? c.peer : c.response.client);
    line += ' ';
    appendEscaped(line, c.logMethod.empty() ? "-" : c.logMethod);
    line += ' ';
    appendEscaped(line, c.logPath.empty() ? "-" : c.logPath);
    char tail[48];
    std::snprintf(tail, sizeof tail, " %u %.3fms", status, took);
    line += tail;
    logLine(line);
    c.response.sent = c.sent;
    c.state.handler.answered(c.response);
}

// The answer's head and body as they go out (no body for HEAD).
std::array<asio::const_buffer, 2> answerBuffers(const Connection& c)
{
    return {asio::buffer(c.head), c.headOnly ? asio::const_buffer() : asio::buffer(*c.response.body)};
}

// Keeps `res` and its head on the connection, to be written.
void prepareAnswer(Connection& c, Response res)
{
    static const auto noBody = std::make_shared<const std::string>();
    if (!res.body)
        res.body = noBody;
    if (!c.keepAlive || c.stopping)
        res.close = true;
    c.head = headOf(res, c.http10);
    c.response = std::move(res);
    setPhase(c, Phase::writing);
}

// Once the whole answer was written (or the write failed): the log, then the next request or the close.
void written(const std::shared_ptr<Connection>& c, beast::error_code ec, Clock::time_point sent)
{
    c->sent = sent;
    logRequest(*c, c->response.status);
    const bool close = c->response.close;
    c->response = {};
    if (ec) {
        c->stream.close();
        return;
    }
    c->served = true;
    if (close || c->stopping || c->evicted)
        closeGracefully(c);
    else
        waitForRequest(c);
}

// Writes what is left of the prepared answer after its first `done` bytes, on the connection's loop.
void writeRest(const std::shared_ptr<Connection>& c, std::size_t done)
{
    const std::array<asio::const_buffer, 2> all = answerBuffers(*c);
    if (done >= asio::buffer_size(all)) {
        written(c, {}, Clock::now());
        return;
    }
    c->stream.expires_after(writeTimeout);
    std::array<asio::const_buffer, 2> rest = all;
    const std::size_t inHead = std::min(done, rest[0].size());
    rest[0] += inHead;
    rest[1] += done - inHead;
    asio::async_write(c->stream, rest, [c](beast::error_code ec, std::size_t) { written(c, ec, Clock::now()); });
}

void answer(const std::shared_ptr<Connection>& c, Response res)
{
    prepareAnswer(*c, std::move(res));
    writeRest(c, 0);
}

// On a store thread: the answer goes to the socket from here, as far as the socket takes
// it without waiting; the connection's loop writes the rest and goes on. A busy loop then
// delays only what follows the answer, not the answer.
void answerFromStoreThread(const std::shared_ptr<Connection>& c, Response res)
{
    prepareAnswer(*c, std::move(res));
    const std::array<asio::const_buffer, 2> buffers = answerBuffers(*c);
    std::size_t done = 0;
    bool failed = false;
    Clock::time_point sent{};
    {
        std::lock_guard guard(c->sendLock);
        if (c->stream.socket().is_open()) {
            iovec parts[2];
            for (std::size_t i = 0; i < buffers.size(); ++i)
                parts[i] = {const_cast<void*>(buffers[i].data()), buffers[i].size()};
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = buffers.size();
            const ssize_t n = ::sendmsg(c->stream.socket().native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0)
                done = static_cast<std::size_t>(n);
            else
                failed = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
        }
    }
    if (failed || done >= asio::buffer_size(buffers))
        sent = Clock::now();
    asio::post(c->stream.get_executor(), [c, done, failed, sent] {
        if (!c->stream.socket().is_open())
            return;
        if (failed || done >= asio::buffer_size(answerBuffers(*c)))
            written(c, failed ? beast::error_code(asio::error::broken_pipe) : beast::error_code(), sent);
        else
            writeRest(c, done);
    });
}

// Turns a handler's exception into a 500. On the store pool an exception that escaped would end
// the process; on a loop it would leave the client without an answer.
Response safely(HttpHandler& handler, const Request& req, const std::string& peer)
{
    try {
        return handler.answer(req, peer);
    } catch (const std::exception& e) {
        logLine("request failed: " + escapeForLog(e.what()));
        return handler.refused(500);
    }
}

void refuse(const std::shared_ptr<Connection>& c, unsigned status)
{
    // The method and target as far as they were read, for the log: the parser holds them
    // once the request line is complete, else the buffer begins with it.
    const Request& req = c->parser->get();
    std::string_view method = req.method_string();
    std::string_view target = req.target();
    if (target.empty()) {
        // For "GET /a HTTP/1.1" the first space gives the method GET, the next one cuts the target
        // to "/a". Without a line end, what has arrived is taken as the line.
        const std::string_view raw(static_cast<const char*>(c->buffer.data().data()), c->buffer.size());
        const std::string_view line = raw.substr(0, std::min(raw.find('\n'), raw.size()));
        const std::size_t space = line.find(' ');
        method = line.substr(0, space);
        if (space != std::string_view::npos) {
            target = line.substr(space + 1);
            target = target.substr(0, target.find(' '));
        }
    }
    // Copied now, as the views point into the parser or the buffer.
    c->logMethod = std::string(method.substr(0, maxLoggedTargetBytes));
    c->logPath = std::string(targetPath(target.substr(0, maxLoggedTargetBytes)));
    // Where the next request would begin is unknown after a refusal, so the connection ends. The
    // other two flags are reset because they may still hold the previous request's values.
    c->keepAlive = false;
    c->headOnly = false;
    c->http10 = false;
    Response res = c->state.handler.refused(status);
    res.route = c->state.handler.route(c->logPath, target);
    answer(c, std::move(res));
}

// What the log and the answer need of the request whose head was read.
void noteRequest(Connection& c)
{
    const Request& req = c.parser->get();
    c.logMethod = std::string(req.method_string());
    c.logPath = std::string(targetPath(req.target()));
    c.keepAlive = req.keep_alive();
    c.headOnly = req.method() == http::verb::head;
    c.http10 = req.version() < 11;
}

// The request is answered on a store thread (uploads on theirs), and written from there.
void answerOnStorePool(const std::shared_ptr<Connection>& c)
{
    setPhase(*c, Phase::answering);
    c->stream.expires_never();
    ++c->state.storeCalls;
    const Request& req = c->parser->get();
    asio::thread_pool& pool = c->state.handler.writes && c->state.handler.writes(req) ? *c->state.uploadPool : *c->state.storePool;
    asio::post(pool, [c] {
        struct Done {
            std::atomic<int>& calls;
            ~Done() { --calls; }
        } done{c->state.storeCalls};
        answerFromStoreThread(c, safely(c->state.handler, c->parser->get(), c->peer));
    });
}

void onHead(const std::shared_ptr<Connection>& c, beast::error_code ec)
{
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        // 414 while the request line itself is not complete, else 431.
        refuse(c, c->parser->get().target().empty() ? 414 : 431);
        return;
    }
    if (ec && isHttpError(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message) {
        refuse(c, 400);
        return;
    }
    if (ec) {
        c->stream.close();  // gone, too slow, or stopped
        return;
    }
    noteRequest(*c);
    if (!c->state.handler.mayWait(c->parser->get())) {
        answer(c, safely(c->state.handler, c->parser->get(), c->peer));
        return;
    }
    answerOnStorePool(c);
}

void readHead(const std::shared_ptr<Connection>& c)
{
    setPhase(*c, Phase::reading);
    c->stream.expires_at(c->started + requestTimeout);
    http::async_read_header(c->stream, c->buffer, *c->parser,
                            [c](beast::error_code ec, std::size_t) { onHead(c, ec); });
}

void waitForRequest(const std::shared_ptr<Connection>& c)
{
    if (c->stopping) {
        closeNow(*c);
        return;
    }
    c->parser.emplace();
    c->parser->header_limit(static_cast<std::uint32_t>(maxRequestHeadBytes));
    // No body is ever read: one announced is refused after the head, whatever its length.
    c->parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (c->buffer.size() > 0) {  // pipelined: the next request is here already
        c->started = Clock::now();
        readHead(c);
        return;
    }
    setPhase(*c, Phase::waiting);
    c->stream.expires_after(idleTimeout);
    c->stream.async_read_some(c->buffer.prepare(firstReadBytes), [c](beast::error_code ec, std::size_t n) {
        if (ec) {
            c->stream.close();
            return;
        }
        c->buffer.commit(n);
        c->started = Clock::now();
        readHead(c);
    });
}

// Runs on the worker's loop. Listing comes before the first read, so a stop finds each connection
// that is waiting.
void startConnection(const std::shared_ptr<Connection>& c)
{
    {
        std::lock_guard guard(c->worker.lock);
        c->worker.connections.emplace(c.get(), c);
    }
    waitForRequest(c);
}

// At a stop: a connection between requests, or still reading one, ends now; one whose
// answer is being made ends after it.
void stopConnection(Connection& c, bool force)
{
    // Stays set for a connection that is left to finish: answer then adds "Connection: close", the
    // write's handler goes to closeGracefully, and linger closes without reading on.
    c.stopping = true;
    if (force || c.phase == Phase::waiting || c.phase == Phase::reading || c.phase == Phase::lingering)
        closeNow(c);
}

// Refusals within the interval are only counted and go into a later line. With 3 over a cap of 20
// it reads "3 over 20 from one address"; the last semicolon is cut off.
void logRefusals(HttpState& s, Clock::time_point now, bool atOnce = false)
{
    if ((!atOnce && now - s.lastRefusalLog < refusalLogInterval) || (s.refusedOverAddressCap == 0 && s.refusedOverTotalCap == 0))
        return;
    s.lastRefusalLog = now;
    std::string line = timeStamp() + " refused connections:";
    if (s.refusedOverAddressCap > 0)
        line += " " + std::to_string(s.refusedOverAddressCap) + " over " + std::to_string(s.settings.maxConnectionsPerAddress)
              + " from one address;";
    if (s.refusedOverTotalCap > 0)
        line += " " + std::to_string(s.refusedOverTotalCap) + " over " + std::to_string(s.settings.maxConnections) + " in all;";
    line.pop_back();
    logLine(line);
    s.refusedOverAddressCap = 0;
    s.refusedOverTotalCap = 0;
}

// Which connections make room at the total cap, first to last: those closing anyway, then
// the idle between requests, then those that never sent a byte, then those still sending
// a request's head; within each the one in its phase longest first. Answers being made or
// written are never cut, nor a connection younger than minEvictableAge that has not been
// answered yet (a normal client between its connect and its request).
int roomRank(const Connection& c, std::int64_t now, std::int64_t& since)
{
    const Phase phase = c.phase.load();
    since = c.phaseSince.load();
    const bool young = now - since < std::chrono::duration_cast<std::chrono::nanoseconds>(minEvictableAge).count();
    switch (phase) {
    case Phase::lingering: return 0;
    case Phase::waiting: return c.served ? 1 : young ? -1 : 2;
    case Phase::reading: return young ? -1 : 3;
    default: return -1;
    }
}

// Fills the queue of connections to close for room, best first.
void chooseRoom(HttpState& s)
{
    struct Candidate {
        int rank;
        std::int64_t since;
        std::weak_ptr<Connection> c;
    };
    std::vector<Candidate> found;
    const std::int64_t now = nowNs();
    for (auto& w : s.workers) {
        std::lock_guard guard(w->lock);
        for (auto& [raw, weak] : w->connections) {
            std::int64_t since = 0;
            if (const int rank = roomRank(*raw, now, since); rank >= 0 && !raw->evicted)
                found.push_back({rank, since, weak});
        }
    }
    const std::size_t keep = std::min(found.size(), roomBatch);
    std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(keep), found.end(),
                      [](const Candidate& a, const Candidate& b) { return std::tie(a.rank, a.since) < std::tie(b.rank, b.since); });
    s.roomQueue.clear();
    for (std::size_t i = keep; i-- > 0;)  // taken from the back
        s.roomQueue.push_back(std::move(found[i].c));
}

// Closes one connection to make room for a new one; false when none may be closed.
bool makeRoom(HttpState& s)
{
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1)
            chooseRoom(s);
        while (!s.roomQueue.empty()) {
            std::shared_ptr<Connection> c = s.roomQueue.back().lock();
            s.roomQueue.pop_back();
            std::int64_t since = 0;
            if (!c || roomRank(*c, nowNs(), since) < 0 || c->evicted.exchange(true))
                continue;  // gone, busy or already chosen since
            ++s.evicting;
            countEviction(*s.handler.metrics, c->phase == Phase::waiting && c->served ? EvictionKind::idle : EvictionKind::slow);
            asio::post(c->stream.get_executor(), [c] {
                const Phase phase = c->phase.load();
                if (phase == Phase::waiting || phase == Phase::reading || phase == Phase::lingering)
                    closeNow(*c);  // else it closes once its answer is written
            });
            return true;
        }
    }
    return false;
}

// The connection made for an accepted socket; null when it is refused (and so closed).
std::shared_ptr<Connection> admit(HttpState& s, Worker& w, tcp::socket socket)
{
    beast::error_code ec;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec)
        return nullptr;  // already gone
    std::string group = addressGroup(remote.address());
    const Clock::time_point now = Clock::now();
    // The group's cap first: a connection it refuses makes no room. Only this thread adds
    // to the counts, so the count read here can only have fallen when it is raised below.
    bool overGroupCap = false;
    {
        std::lock_guard guard(s.groupsLock);
        const auto it = s.openPerGroup.find(group);
        overGroupCap = s.settings.maxConnectionsPerAddress > 0 && it != s.openPerGroup.end()
                       && it->second >= s.settings.maxConnectionsPerAddress;
    }
    if (overGroupCap) {
        ++s.refusedOverAddressCap;
        logRefusals(s, now);
        return nullptr;  // closed by the socket's destructor
    }
    if (s.open.load() - s.evicting.load() >= s.settings.maxConnections && !makeRoom(s)) {
        ++s.refusedOverTotalCap;
        logRefusals(s, now);
        return nullptr;
    }
    {
        std::lock_guard guard(s.groupsLock);
        ++s.openPerGroup[group];
        s.handler.metrics->connections.groups = static_cast<std::int64_t>(s.openPerGroup.size());
    }
    ++s.open;
    socket.set_option(tcp::no_delay(true), ec);
    auto address = remote.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return std::make_shared<Connection>(s, w, std::move(socket), address.to_string(), std::move(group));
}

// A client usually sends its request together with its connect: when the whole head of
// a request for the store threads has arrived by the time it is accepted, it is read and
// handed to them from the accepting thread, without a turn through a worker's loop. True
// when it was; else the connection starts on its worker as any other (with what was read).
bool startedOnAccept(const std::shared_ptr<Connection>& c)
{
    const auto room = c->buffer.prepare(firstReadBytes);
    const ssize_t n = ::recv(c->stream.socket().native_handle(), room.data(), room.size(), MSG_DONTWAIT);
    if (n <= 0)
        return false;  // nothing yet, or gone: the worker's read finds out
    c->buffer.commit(static_cast<std::size_t>(n));
    c->started = Clock::now();
    auto& parser = c->parser.emplace();
    parser.header_limit(static_cast<std::uint32_t>(maxRequestHeadBytes));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    const std::size_t used = parser.put(c->buffer.data(), ec);
    if (ec || !parser.is_header_done() || !c->state.handler.mayWait(parser.get()))
        return false;  // read again from the start (with a new parser) on the worker's loop
    c->buffer.consume(used);
    noteRequest(*c);
    {
        std::lock_guard guard(c->worker.lock);
        c->worker.connections.emplace(c.get(), c);
    }
    answerOnStorePool(c);
    return true;
}

void acceptNext(HttpState& s)
{
    const std::size_t first = s.nextWorker++ % s.workers.size();
    s.acceptor->async_accept(s.workers[first]->ioc, [&s, first](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !s.acceptor->is_open())
            return;
        if (ec) {
            // Out of descriptors, most likely: wait instead of spinning on the error.
            s.acceptRetry->expires_after(acceptRetryDelay);
            s.acceptRetry->async_wait([&s](beast::error_code waitError) {
                if (!waitError && s.acceptor->is_open())
                    acceptNext(s);
            });
            return;
        }
        // Take whatever else is waiting without a round through the loop, and hand each
        // worker its new connections at once: a burst of connects is then admitted (or
        // refused) quickly.
        std::vector<std::vector<std::shared_ptr<Connection>>> fresh(s.workers.size());
        if (auto c = admit(s, *s.workers[first], std::move(socket)); c && !startedOnAccept(c))
            fresh[first].push_back(std::move(c));
        for (int i = 0; i < acceptBurst; ++i) {
            const std::size_t next = s.nextWorker++ % s.workers.size();
            beast::error_code more;
            tcp::socket another = s.acceptor->accept(s.workers[next]->ioc, more);
            if (more)
                break;
            if (auto c = admit(s, *s.workers[next], std::move(another)); c && !startedOnAccept(c))
                fresh[next].push_back(std::move(c));
        }
        for (std::size_t w = 0; w < fresh.size(); ++w) {
            if (!fresh[w].empty())
                asio::post(s.workers[w]->ioc, [batch = std::move(fresh[w])] {
                    for (const auto& c : batch)
                        startConnection(c);
                });
        }
        acceptNext(s);
    });
}

// Runs `f(connection)` on the loop of every worker for each of its connections.
template <class F>
void forEachConnection(HttpState& s, F f)
{
    for (auto& w : s.workers) {
        // Posted, since a connection may be touched on its own loop only; f is copied into each
        // post and must not refer to locals of the caller.
        asio::post(w->ioc, [worker = w.get(), f] {
            // Outlives the lock below. Should one of these be the last reference, the destructor
            // takes the same lock and would deadlock under it.
            std::vector<std::shared_ptr<Connection>> open;
            {
                std::lock_guard guard(worker->lock);
                for (auto& [raw, weak] : worker->connections)
                    if (auto c = weak.lock())
                        open.push_back(std::move(c));
            }
            for (auto& c : open)
                f(*c);
        });
    }
}

// Polls, as connections end on several threads without signalling. The count is read once more at
// the end, so a close right at the deadline still counts.
bool waitUntilClosed(HttpState& s, Clock::time_point deadline)
{
    while (s.open.load() > 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(stopPollInterval);
    return s.open.load() == 0;
}

}  // namespace

HttpServer::HttpServer() = default;
HttpServer::~HttpServer() = default;

// The key for the limit per address: four bytes for IPv4, the first eight for IPv6, so that all
// addresses of a /64 share one count. Mapped IPv4 addresses get the plain IPv4 key. The lengths
// differ, so keys of the two kinds never collide.
std::string addressGroup(const asio::ip::address& address)
{
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        return std::string(bytes.begin(), bytes.end());
    }
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped())
        return addressGroup(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
    const auto bytes = v6.to_bytes();
    return std::string(bytes.begin(), bytes.begin() + 8);
}

bool listenHttp(HttpServer& server, HttpHandler handler, const HttpSettings& settings, std::string& error)
{
    auto s = std::make_unique<HttpState>();
    s->handler = std::move(handler);
    s->settings = settings;
    for (int i = 0; i < std::max(1, settings.ioThreads); ++i)
        s->workers.push_back(std::make_unique<Worker>());
    asio::io_context& first = s->acceptLoop;
    beast::error_code ec;
    tcp::resolver resolver(first);
    const auto found = resolver.resolve(settings.host, std::to_string(settings.port),
                                        tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || found.empty()) {
        error = ec ? ec.message() : "the host has no address";
        return false;
    }
    const tcp::endpoint endpoint = *found.begin();
    s->acceptor.emplace(first);
    // SO_REUSEADDR only: SO_REUSEPORT would let a second service share the port instead of failing.
    s->acceptor->open(endpoint.protocol(), ec);
    if (!ec)
        s->acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        s->acceptor->bind(endpoint, ec);
    if (!ec)
        s->acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error = ec.message();
        return false;
    }
    s->acceptor->non_blocking(true, ec);  // accepts in a burst stop when none is waiting
    s->acceptRetry.emplace(first);
    s->storeThreads = static_cast<std::size_t>(std::max(1, settings.storeThreads));
    server.port = s->acceptor->local_endpoint().port();
    s->handler.metrics->connections.limit = settings.maxConnections;
    s->handler.metrics->connections.groupLimit = settings.maxConnectionsPerAddress;
    server.state = std::move(s);
    return true;
}

// Returns at once; runHttp does the stopping. The flag changes under the lock so that the wake-up
// cannot fall between its test and its wait. Needs a server that listenHttp has set up.
void stopHttp(HttpServer& server)
{
    HttpState& s = *server.state;
    {
        std::lock_guard guard(s.stopLock);
        s.stopRequested = true;
    }
    s.stopWake.notify_all();
}

bool onIoThread() { return ioThread; }

bool runHttp(HttpServer& server)
{
    HttpState& s = *server.state;
    // Started here, not with the listener: a hundred threads take tens of ms on a loaded
    // machine, which the store's opening, begun after listenHttp, does beside them.
    s.storePool.emplace(s.storeThreads);
    s.uploadPool.emplace(s.storeThreads);
    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
    std::vector<Guard> guards;
    for (auto& w : s.workers)
        guards.push_back(asio::make_work_guard(w->ioc));
    // Every loop here is an I/O loop: nothing on it may wait for the database.
    const auto runLoop = [](asio::io_context& ioc) {
        ioThread = true;
        for (;;) {
            try {
                ioc.run();
                return;
            } catch (const std::exception& e) {
                logLine(std::string("unexpected error on an I/O thread: ") + e.what());
            }
        }
    };
    for (auto& w : s.workers)
        w->thread = std::thread([&ioc = w->ioc, runLoop] { runLoop(ioc); });
    std::optional<Guard> acceptGuard(asio::make_work_guard(s.acceptLoop));
    asio::post(s.acceptLoop, [&s] { acceptNext(s); });
    s.acceptThread = std::thread([&s, runLoop] { runLoop(s.acceptLoop); });

    {
        std::unique_lock guard(s.stopLock);
        s.stopWake.wait(guard, [&] { return s.stopRequested; });
    }
    const Clock::time_point stopAt = Clock::now();
    asio::post(s.acceptLoop, [&s] {
        beast::error_code ignored;
        s.acceptor->close(ignored);
        s.acceptRetry->cancel();
        logRefusals(s, Clock::now(), true);  // those not yet in the log
    });
    // Every connection accepted so far is on its worker (or a store thread) before they stop.
    acceptGuard.reset();
    s.acceptThread.join();
    forEachConnection(s, [](Connection& c) { stopConnection(c, false); });
    if (!waitUntilClosed(s, stopAt + stopGrace)) {
        forEachConnection(s, [](Connection& c) { stopConnection(c, true); });
        waitUntilClosed(s, Clock::now() + stopDrain);
    }
    guards.clear();
    for (auto& w : s.workers) {
        w->ioc.stop();
        w->thread.join();
    }
    // A database that never answers must not keep the service from stopping.
    const Clock::time_point storeDeadline = Clock::now() + stopStoreWait;
    while (s.storeCalls.load() > 0 && Clock::now() < storeDeadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (const int waiting = s.storeCalls.load(); waiting > 0) {
        logLine(std::to_string(waiting) + " store calls still wait for the database; stopping without them");
        return false;
    }
    s.storePool->join();
    s.uploadPool->join();
    return true;
}

}  // namespace server
