#include "server/service.h"

#include "highscore/protocol.h"
#include "server/pages.h"
#include "server/query.h"

#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace server {
namespace {

using httplib::Request;
using httplib::Response;
using HandlerResponse = httplib::Server::HandlerResponse;

constexpr std::size_t limiterPruneEvery = 4096;  // calls between sweeps of idle addresses

// When the request on this worker thread reached the routing; unset for requests that
// the HTTP library refused by itself.
thread_local Clock::time_point requestStart{};

void sendPage(Response& res, int status, std::string page)
{
    res.status = status;
    res.set_header("Cache-Control", "no-cache");
    res.set_content(std::move(page), std::string(pageContentType));
}

void sendError(Response& res, int status, std::string_view heading, std::string_view sentence)
{
    sendPage(res, status, errorPage(heading, sentence));
}

std::string_view reasonPhrase(int status)
{
    switch (status) {
    case 400: return "Bad request";
    case 414: return "Request line too long";
    case 431: return "Request headers too large";
    default: return "Request refused";
    }
}

bool hasBody(const Request& req)
{
    if (req.has_header("Transfer-Encoding"))
        return true;
    if (!req.has_header("Content-Length"))
        return false;
    const std::string length = req.get_header_value("Content-Length");
    return length.find_first_not_of('0') != std::string::npos;
}

std::size_t headerBytes(const Request& req)
{
    std::size_t total = req.method.size() + req.target.size() + req.version.size() + 4;
    for (const auto& [key, value] : req.headers) {
        if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT")
            continue;  // added by the library
        total += key.size() + value.size() + 4;
    }
    return total;
}

void sendUnavailable(Response& res, const std::string& error)
{
    logLine("database unavailable: " + error);
    sendError(res, 503, "Service unavailable",
              "The score database cannot be reached at the moment. Please try again in a few seconds.");
    res.set_header("Retry-After", std::to_string(retryAfterSeconds));
}

// The page of a top list, rendered again only when the list changed; null when the store failed.
std::shared_ptr<const std::string> cachedTopPage(Service& service, int mode, int length, StoreResult& result,
                                                 std::string& error)
{
    TopEntries top;
    result = topEntries(*service.store, mode, top, error);
    if (result != StoreResult::ok)
        return nullptr;
    CachedPage& slot = service.topPages[modeIndex(mode)][length / 10 - 1];
    {
        std::lock_guard guard(service.cacheLock);
        if (slot.page && (slot.source == top || *slot.source == *top))
            return slot.page;
    }
    auto page = std::make_shared<const std::string>(topListPage(mode, length, *top));
    std::lock_guard guard(service.cacheLock);
    slot = {top, page};
    return page;
}

std::shared_ptr<const std::string> cachedIndexPage(Service& service, StoreResult& result, std::string& error)
{
    std::array<TopEntries, modeCount> tops;
    const int modes[modeCount] = {1, 5, 9, 13};
    for (int i = 0; i < modeCount; ++i) {
        result = topEntries(*service.store, modes[i], tops[static_cast<std::size_t>(i)], error);
        if (result != StoreResult::ok)
            return nullptr;
    }
    {
        std::lock_guard guard(service.cacheLock);
        if (service.indexPage && service.indexSources == tops)
            return service.indexPage;
    }
    auto page = std::make_shared<const std::string>(indexPage(tops));
    std::lock_guard guard(service.cacheLock);
    service.indexSources = tops;
    service.indexPage = page;
    return page;
}

// Answers a failed store: 503 while the database cannot be reached, else 500.
void sendStoreFailure(Response& res, StoreResult result, const std::string& error, std::string_view heading,
                      std::string_view sentence)
{
    if (result == StoreResult::unavailable) {
        sendUnavailable(res, error);
        return;
    }
    logLine("database error: " + error);
    sendError(res, 500, heading, sentence);
}

void handleHighmath(Service& service, const Request& req, Response& res)
{
    std::vector<QueryPair> query;
    std::string badKey;
    if (!parseQuery(req.target, query, badKey)) {
        sendError(res, 400, "Request refused",
                  "The value \"" + badKey + "\" was refused: it is not percent-encoded correctly.");
        return;
    }
    if (isTopListQuery(query)) {
        TopListRequest top;
        const Refusal refusal = readTopList(query, top);
        if (refusal.refused()) {
            sendError(res, 400, "Request refused", refusal.reason);
            return;
        }
        StoreResult result;
        std::string error;
        const auto page = cachedTopPage(service, top.mode, top.length, result, error);
        if (!page) {
            sendStoreFailure(res, result, error, "Top list not available", "The top list could not be read. Please try again later.");
            return;
        }
        sendPage(res, 200, *page);
        return;
    }

    if (service.uploadsPerMinute > 0
        && !allowUpload(service.limiter, req.remote_addr, service.uploadsPerMinute, Clock::now())) {
        sendError(res, 429, "Too many uploads",
                  "At most " + std::to_string(service.uploadsPerMinute)
                      + " scores a minute can be uploaded from one address. Please wait a minute and try again.");
        return;
    }
    Upload upload;
    const Refusal refusal = readUpload(query, upload);
    if (refusal.refused()) {
        sendError(res, 400, "Score refused", refusal.reason + " Nothing was saved.");
        return;
    }
    Entry entry;
    entry.mode = upload.mode;
    entry.name = std::move(upload.name);
    entry.points = upload.points;
    entry.right = upload.right;
    entry.wrong = upload.wrong;
    entry.time = upload.time;
    entry.key = std::move(upload.key);
    entry.address = req.remote_addr;
    Saved saved;
    std::string error;
    if (const StoreResult result = saveRound(*service.store, std::move(entry), saved, error);
        result != StoreResult::ok) {
        sendStoreFailure(res, result, error, "Score not saved", "The score could not be stored. Please try again later.");
        return;
    }
    sendPage(res, 200, uploadPage(saved));
}

void handleApiTop(Service& service, const Request& req, Response& res)
{
    std::vector<QueryPair> query;
    std::string badKey;
    std::int64_t mode = 0;
    std::int64_t length = 10;
    bool ok = parseQuery(req.target, query, badKey);
    int modes = 0;
    int lengths = 0;
    for (const QueryPair& p : query) {
        if (p.key == "mode") {
            ++modes;
            ok = ok && parsePlainNumber(p.value, mode) && validMode(mode);
        } else if (p.key == "n") {
            ++lengths;
            ok = ok && parsePlainNumber(p.value, length) && (length == 10 || length == 20 || length == 30);
        } else {
            ok = false;
        }
    }
    res.set_header("Cache-Control", "no-cache");
    if (!ok || modes != 1 || lengths > 1) {
        res.status = 400;
        res.set_content(errorJson("expected mode=1|5|9|13 and optionally n=10|20|30"), "application/json");
        return;
    }
    TopEntries top;
    std::string error;
    if (const StoreResult result = topEntries(*service.store, static_cast<int>(mode), top, error);
        result != StoreResult::ok) {
        logLine(std::string(result == StoreResult::unavailable ? "database unavailable: " : "database error: ") + error);
        res.status = result == StoreResult::unavailable ? 503 : 500;
        if (result == StoreResult::unavailable)
            res.set_header("Retry-After", std::to_string(retryAfterSeconds));
        res.set_content(errorJson("the score database cannot be reached at the moment; please try again"),
                        "application/json");
        return;
    }
    res.status = 200;
    res.set_content(topListJson(static_cast<int>(mode), static_cast<int>(length), *top), "application/json");
}

HandlerResponse route(Service& service, const Request& req, Response& res)
{
    requestStart = Clock::now();
    const bool known = req.path == highscore::servicePath || req.path == "/" || req.path == "/api/top";
    if (headerBytes(req) > maxHeaderBytes) {
        sendError(res, 431, "Request headers too large", "The request line and headers exceed 8 KiB.");
        res.set_header("Connection", "close");
    } else if (!known) {
        sendError(res, 404, "Not found", "There is no page at this address.");
    } else if (req.method != "GET" && req.method != "HEAD") {
        sendError(res, 405, "Method not allowed", "Only GET and HEAD are answered here.");
        res.set_header("Allow", "GET, HEAD");
    } else if (hasBody(req)) {
        sendError(res, 413, "Request body refused", "Requests to this service carry no body.");
        res.set_header("Connection", "close");
    } else if (req.path == "/") {
        StoreResult result;
        std::string error;
        if (const auto page = cachedIndexPage(service, result, error))
            sendPage(res, 200, *page);
        else
            sendStoreFailure(res, result, error, "Highscores not available", "The highscores could not be read. Please try again later.");
    } else if (req.path == "/api/top") {
        handleApiTop(service, req, res);
    } else {
        handleHighmath(service, req, res);
    }
    return HandlerResponse::Handled;
}

void logRequest(const Request& req, const Response& res)
{
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char stamp[40];
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
    std::snprintf(stamp + n, sizeof stamp - n, ".%03dZ", static_cast<int>(ms % 1000));

    std::string text = stamp;
    text += ' ';
    text += req.remote_addr.empty() ? "-" : req.remote_addr;
    text += ' ';
    text += req.method.empty() ? "-" : req.method;
    text += ' ';
    text += req.path.empty() ? "-" : req.path;
    text += ' ';
    text += std::to_string(res.status);
    text += ' ';
    if (requestStart != Clock::time_point{}) {
        const double took = std::chrono::duration<double, std::milli>(Clock::now() - requestStart).count();
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.3fms", took);
        text += buf;
    } else {
        text += '-';
    }
    requestStart = {};
    logLine(text);
}

}  // namespace

bool allowUpload(RateLimiter& limiter, const std::string& address, int perMinute, Clock::time_point now)
{
    std::lock_guard guard(limiter.lock);
    if (++limiter.calls % limiterPruneEvery == 0) {
        for (auto it = limiter.recent.begin(); it != limiter.recent.end();) {
            if (it->second.empty() || now - it->second.back() >= rateWindow)
                it = limiter.recent.erase(it);
            else
                ++it;
        }
    }
    auto& times = limiter.recent[address];
    while (!times.empty() && now - times.front() >= rateWindow)
        times.pop_front();
    if (times.size() >= static_cast<std::size_t>(perMinute))
        return false;
    times.push_back(now);
    return true;
}

void logLine(const std::string& text)
{
    std::string out = text;
    out += '\n';
    const char* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, p, left);
        if (written <= 0)
            return;
        p += written;
        left -= static_cast<std::size_t>(written);
    }
}

void setUpServer(httplib::Server& http, Service& service, int threads)
{
    const auto workers = static_cast<std::size_t>(threads);
    http.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    // Only SO_REUSEADDR: the library's default also sets SO_REUSEPORT, which would let a
    // second service share the port instead of failing.
    http.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    http.set_tcp_nodelay(true);
    http.set_keep_alive_max_count(keepAliveMaxRequests);
    http.set_keep_alive_timeout(keepAliveIdleSeconds);
    http.set_read_timeout(readTimeoutSeconds, 0);
    http.set_write_timeout(writeTimeoutSeconds, 0);
    http.set_payload_max_length(0);
    http.set_pre_routing_handler(
        [&service](const Request& req, Response& res) { return route(service, req, res); });
    // Requests the library refuses by itself (bad request line, URI too long) get a page too.
    http.set_error_handler(httplib::Server::HandlerWithResponse([](const Request&, Response& res) {
        if (!res.body.empty())
            return HandlerResponse::Unhandled;
        sendError(res, res.status, reasonPhrase(res.status), "The request could not be read.");
        return HandlerResponse::Handled;
    }));
    http.set_logger([](const Request& req, const Response& res) { logRequest(req, res); });
}

}  // namespace server
