// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/service.h"

#include "protocol/protocol.h"
#include "server/ops/http_log.h"
#include "server/site/pages.h"
#include "server/http/query.h"
#include "server/site/site.h"
#include "server/site/webroot.h"

#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <cstring>
#include <functional>

namespace server {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view healthContentType = "text/plain; charset=utf-8";
// Tells a SumSprint service from any other server on its port (scripts/play asks /healthz).
constexpr std::string_view serviceHeader = "X-SumSprint-Service";
constexpr std::string_view serviceHeaderValue = "sumsprint-highscore " SUMSPRINT_SERVER_VERSION;

Response cachedPage(std::shared_ptr<const std::string> body)
{
    Response res;
    res.contentType = pageContentType;
    res.body = std::move(body);
    return res;
}

// A failed store call: counted, then answered as storeFailure says.
Response failedStore(Service& service, StoreResult result, const std::string& error, const FailureText& text)
{
    if (result == StoreResult::unavailable || result == StoreResult::failed)
        countDatabaseError(service.metrics);
    return storeFailure(result, error, text);
}

// The page of a top list, rendered again only when the list changed; null when the store failed.
std::shared_ptr<const std::string> cachedTopPage(Service& service, int mode, int length, StoreResult& result,
                                                 std::string& error)
{
    TopEntries top;
    result = topEntries(*service.store, mode, top, error,
                        onIoThread() ? TopListCaller::mustNotWait : TopListCaller::mayWait);
    if (result != StoreResult::ok)
        return nullptr;
    CachedPage& slot = service.topPages[modeIndex(mode)][length / 10 - 1];
    std::shared_ptr<const std::string> page;
    {
        std::shared_lock guard(service.cacheLock);
        if (slot.page && slot.source == top)
            return slot.page;
        if (slot.page && *slot.source == *top)
            page = slot.page;
    }
    // A list read again with the same entries keeps its page; the slot takes the new list,
    // so that the next answers compare pointers only, not every entry.
    if (!page)
        page = std::make_shared<const std::string>(topListPage(mode, length, *top));
    std::unique_lock guard(service.cacheLock);
    slot = {top, page};
    return page;
}

Response answerTopList(Service& service, const std::vector<QueryPair>& query)
{
    TopListRequest top;
    if (const Refusal refusal = readTopList(query, top); refusal.refused())
        return errorAnswer(400, "Request refused", refusal.reason);
    StoreResult result;
    std::string error;
    if (auto body = cachedTopPage(service, top.mode, top.length, result, error))
        return cachedPage(std::move(body));
    return failedStore(service, result, error, {"Top list not available", "The top list could not be read. Please try again later."});
}

UploadOutcome outcomeOf(StoreResult result)
{
    switch (result) {
    case StoreResult::ok: return UploadOutcome::saved;
    case StoreResult::unavailable: return UploadOutcome::unavailable;
    case StoreResult::blockedName:
    case StoreResult::blockedAddress: return UploadOutcome::blocked;
    case StoreResult::failed: break;
    }
    return UploadOutcome::failed;
}

Response answerUpload(Service& service, const std::vector<QueryPair>& query, const std::string& client)
{
    if (service.uploadsPerMinute > 0 && !allowUpload(service.limiter, client, service.uploadsPerMinute, Clock::now())) {
        countUpload(service.metrics, UploadOutcome::rateLimited);
        countRateLimitHit(service.metrics);
        return errorAnswer(429, "Too many uploads",
                           "At most " + std::to_string(service.uploadsPerMinute)
                               + " scores a minute can be uploaded from one address. Please wait a minute and try again.");
    }
    Upload upload;
    if (const Refusal refusal = readUpload(query, upload); refusal.refused()) {
        countRefusal(service.metrics, refusal.refusedKey, refusal.rule);
        return errorAnswer(400, "Score refused", refusal.reason + " Nothing was saved.");
    }
    Entry entry;
    entry.mode = upload.mode;
    entry.name = std::move(upload.name);
    entry.points = upload.points;
    entry.right = upload.right;
    entry.wrong = upload.wrong;
    entry.time = upload.time;
    entry.key = std::move(upload.key);
    entry.address = client;
    Saved saved;
    std::string error;
    const int mode = entry.mode;
    const StoreResult result = saveRound(*service.store, std::move(entry), saved, error);
    // The key leaves the mode out: a round stored before in another mode is refused, never
    // answered "saved" while nothing was stored in this one.
    if (result == StoreResult::ok && saved.replay && saved.entry.mode != mode) {
        countRefusal(service.metrics, {"mode", {}});
        return errorAnswer(409, "Score refused",
                           "This round was uploaded before in mode " + std::to_string(saved.entry.mode)
                               + ", and a round counts in one mode only. Nothing was saved.");
    }
    countUpload(service.metrics, result == StoreResult::ok && saved.replay ? UploadOutcome::replay : outcomeOf(result));
    if (result == StoreResult::blockedName || result == StoreResult::blockedAddress)
        countBlockHit(service.metrics, result == StoreResult::blockedName ? BlockKind::name : BlockKind::address);
    if (result != StoreResult::ok)
        return failedStore(service, result, error, {"Score not saved", "The score could not be stored. Please try again later."});
    // Best effort: the round is stored; without its neighbours the page shows it alone.
    Neighbours around;
    if (saved.rank > uploadTopLength) {
        if (saved.around)
            around = std::move(*saved.around);
        else if (roundsAround(*service.store, saved.entry, aroundReach, around, error) != StoreResult::ok)
            around = {};
    }
    return pageAnswer(200, uploadPage(saved, around));
}

Response answerHighmath(Service& service, const Request& req, const std::string& client)
{
    std::vector<QueryPair> query;
    std::string badKey;
    if (!parseQuery(req.target(), query, badKey)) {
        countRefusal(service.metrics, badKey);  // counted as an upload, as routeOf does
        return errorAnswer(400, "Request refused",
                           "The value \"" + badKey + "\" was refused: it is not percent-encoded correctly.");
    }
    if (isTopListQuery(query))
        return answerTopList(service, query);
    return answerUpload(service, query, client);
}

// Every structure that grows with what clients send, with its limit.
std::vector<BoundSample> boundsOf(Service& service)
{
    std::vector<BoundSample> out;
    appendSiteBounds(service, out);
    out.push_back({"upload_limiter", "entries", static_cast<std::int64_t>(limiterUsed(service.limiter)),
                   static_cast<std::int64_t>(limiterSlots)});
    const ConnectionGauges& c = service.metrics.connections;
    out.push_back({"connection_groups", "entries", c.groups.load(), c.limit.load()});  // each group holds a connection
    out.push_back({"log_queue", "bytes", static_cast<std::int64_t>(pendingLogBytes()),
                   static_cast<std::int64_t>(maxPendingLogBytes)});
    if (service.storeReady && service.store && service.store->db)
        service.store->db->appendBounds(out);
    return out;
}

// /healthz and /metrics, for the operator's machines only (unless public).
Response answerOperatorPage(Service& service, const Request& req, const std::string& client)
{
    if (!mayReadOperatorPages(service.proxies, service.metricsPublic, client))
        return errorAnswer(403, "Forbidden", "This page answers only the service's own machine and its trusted proxies.");
    if (targetPath(req.target()) == metricsPath) {
        std::string text = renderMetrics(service.metrics, SUMSPRINT_SERVER_VERSION);
        appendBounds(text, boundsOf(service));
        text += "# HELP sumsprint_upload_limiter_evictions_total Clients whose upload counts were pushed out of the "
                "limiter's table by others before their minute was over.\n"
                "# TYPE sumsprint_upload_limiter_evictions_total counter\n"
                "sumsprint_upload_limiter_evictions_total "
                + std::to_string(limiterEvictions(service.limiter)) + "\n"
                "# HELP sumsprint_site_builds_refused_total Site requests answered 503 because every build slot "
                "stayed taken for the whole wait.\n"
                "# TYPE sumsprint_site_builds_refused_total counter\n"
                "sumsprint_site_builds_refused_total "
                + std::to_string(siteBuildsRefused(service)) + "\n";
        Response res = pageAnswer(200, std::move(text));
        res.contentType = metricsContentType;
        return res;
    }
    std::string error;
    const StoreResult probe = probeDatabase(*service.store, error);
    if (probe != StoreResult::ok) {
        countDatabaseError(service.metrics);
        logLine("health check: the database does not answer: " + escapeForLog(error));
    }
    HealthAnswer health = healthAnswer(probe);
    Response res = pageAnswer(static_cast<unsigned>(health.status), std::move(health.body));
    res.contentType = healthContentType;
    res.headers.emplace_back(serviceHeader, serviceHeaderValue);
    return res;
}

// Whether a route's answer may wait for the database.
enum class StoreUse {
    none,
    reads,   // in memory on SQLite, a query on PostgreSQL
    writes,  // a commit
};

struct Handler {
    std::string_view path;
    Response (*answer)(Service&, const Request&, const std::string& client);
    StoreUse (*storeUse)(const Service&, const Request&);
};

StoreUse highmathStoreUse(const Service& service, const Request& req)
{
    std::vector<QueryPair> query;
    std::string badKey;
    if (!parseQuery(req.target(), query, badKey))
        return StoreUse::none;
    if (!isTopListQuery(query))
        return StoreUse::writes;
    // A refused query, and a list the short cache holds a while longer, wait for nothing.
    TopListRequest top;
    if (readTopList(query, top).refused()
        || (service.store && topListAnswersAtOnce(*service.store, top.mode, topListAnswerMargin)))
        return StoreUse::none;
    return StoreUse::reads;
}

StoreUse readsStore(const Service&, const Request&) { return StoreUse::reads; }
StoreUse noStore(const Service&, const Request&) { return StoreUse::none; }

const Handler handlers[] = {
    {highscore::servicePath, answerHighmath, highmathStoreUse},
    {healthPath, answerOperatorPage, readsStore},
    {metricsPath, answerOperatorPage, noStore},
};
const Handler siteHandler = {"/", [](Service& s, const Request& r, const std::string& c) { return answerSite(s, r, c); },
                             nullptr};  // server/site/site.h
const Handler playHandler = {playPath, [](Service& s, const Request& r, const std::string&) { return answerPlay(s.web.get(), r); },
                             noStore};  // server/site/webroot.h, from memory

const Handler* findHandler(std::string_view path)
{
    for (const Handler& r : handlers)
        if (r.path == path)
            return &r;
    if (isPlayPath(path))
        return &playHandler;
    return siteRouteOf(path) != SiteRoute::none ? &siteHandler : nullptr;
}

bool carriesBody(const Request& req)
{
    if (req.find(http::field::transfer_encoding) != req.end())
        return true;
    const auto [first, last] = req.equal_range(http::field::content_length);
    for (auto it = first; it != last; ++it)
        if (it->value().find_first_not_of('0') != std::string_view::npos)
            return true;
    return false;
}

// A protocol-level refusal that no route decides: missing Host, a body, another method.
const char* protocolProblem(const Request& req, unsigned& status)
{
    if (req.version() >= 11 && req.count(http::field::host) != 1) {
        status = 400;
        return "An HTTP/1.1 request needs exactly one Host header.";
    }
    if (carriesBody(req)) {
        status = 413;
        return "Requests to this service carry no body.";
    }
    return nullptr;
}

bool isGetOrHead(const Request& req) { return req.method() == http::verb::get || req.method() == http::verb::head; }

// The address the request counts under: the peer, or the client a trusted proxy names.
std::string clientOf(const Service& service, const Request& req, const std::string& peer)
{
    std::vector<std::string_view> forwarded;
    const auto [first, last] = req.equal_range("X-Forwarded-For");
    for (auto it = first; it != last; ++it)
        forwarded.push_back(it->value());
    return clientAddress(service.proxies, peer, forwarded);
}

Response answer(Service& service, const Request& req, const std::string& client)
{
    unsigned status = 0;
    if (const char* problem = protocolProblem(req, status)) {
        Response res = errorAnswer(status, status == 413 ? "Request body refused" : "Bad request", problem);
        res.close = true;  // a body left unread would be taken for the next request
        return res;
    }
    const Handler* handler = findHandler(targetPath(req.target()));
    if (!handler)  // the game's own page below its address, the site's everywhere else
        return targetPath(req.target()).starts_with(highscore::servicePath)
                   ? errorAnswer(404, "Not found", "There is no page at this address.")
                   : siteNotFound(req);  // server/site/site.h
    if (!isGetOrHead(req)) {
        Response res = errorAnswer(405, "Method not allowed", "Only GET and HEAD are answered here.");
        res.headers.emplace_back("Allow", "GET, HEAD");
        return res;
    }
    if (!service.storeReady.load(std::memory_order_acquire)) {
        Response res = errorAnswer(503, "Starting", "The service is still opening its score database. Please try again in a few seconds.");
        res.headers.emplace_back("Retry-After", std::to_string(retryAfterSeconds));
        return res;
    }
    return handler->answer(service, req, client);
}

}  // namespace

Response handleRequest(Service& service, const Request& req, const std::string& peer)
{
    const Clock::time_point routed = Clock::now();
    std::string client = clientOf(service, req, peer);
    Response res = answer(service, req, client);
    addSecurityHeaders(res);
    res.client = std::move(client);
    res.route = routeOf(targetPath(req.target()), req.target());
    res.routed = routed;
    return res;
}

void countAnswered(Service& service, const Response& res)
{
    std::optional<std::chrono::nanoseconds> took;
    if (res.routed)
        took = res.sent.value_or(Clock::now()) - *res.routed;
    countRequest(service.metrics, res.route, static_cast<int>(res.status), took);
}

bool runsOnStorePool(const Service& service, const Request& req)
{
    const Handler* handler = findHandler(targetPath(req.target()));
    if (!handler || !isGetOrHead(req) || !service.storeReady.load(std::memory_order_acquire))
        return false;
    if (handler == &siteHandler)
        return siteQueriesDatabase(service, req);
    switch (handler->storeUse(service, req)) {
    case StoreUse::none: return false;
    case StoreUse::reads: return service.store && service.store->db->readsWait();
    case StoreUse::writes: return true;
    }
    return true;
}

bool writesToStore(const Service& service, const Request& req)
{
    const Handler* handler = findHandler(targetPath(req.target()));
    return handler && handler != &siteHandler && isGetOrHead(req) && handler->storeUse(service, req) == StoreUse::writes;
}

Response refusedRequest(unsigned status)
{
    Response res;
    switch (status) {
    case 414: res = errorAnswer(414, "Request line too long", "The request line and headers exceed 8 KiB."); break;
    case 431: res = errorAnswer(431, "Request headers too large", "The request line and headers exceed 8 KiB."); break;
    case 500: res = errorAnswer(500, "Request failed", "The request could not be answered. Please try again later."); break;
    default: res = errorAnswer(400, "Bad request", "The request could not be read."); break;
    }
    res.close = true;
    addSecurityHeaders(res);
    return res;
}

Route routeOf(std::string_view path, std::string_view target)
{
    if (path == highscore::servicePath) {
        std::vector<QueryPair> query;
        std::string badKey;
        return parseQuery(target, query, badKey) && isTopListQuery(query) ? Route::topList : Route::upload;
    }
    if (path == "/")
        return Route::index;
    if (path == "/api/top")
        return Route::apiTop;
    if (path == healthPath)
        return Route::healthz;
    if (path == metricsPath)
        return Route::metrics;
    return Route::other;
}

HealthAnswer healthAnswer(StoreResult probe)
{
    if (probe == StoreResult::ok)
        return {200, "ok\n"};
    return {503, "the score database does not answer\n"};
}

HttpHandler httpHandler(Service& service)
{
    HttpHandler h;
    h.metrics = &service.metrics;
    h.answer = [&service](const Request& req, const std::string& peer) { return handleRequest(service, req, peer); };
    h.mayWait = [&service](const Request& req) { return runsOnStorePool(service, req); };
    h.writes = [&service](const Request& req) { return writesToStore(service, req); };
    h.answered = [&service](const Response& res) { countAnswered(service, res); };
    h.refused = refusedRequest;
    h.route = routeOf;
    return h;
}

bool listenHttp(HttpServer& server, Service& service, const HttpSettings& settings, std::string& error)
{
    return listenHttp(server, httpHandler(service), settings, error);
}

std::string addressGroupOf(std::string_view address)
{
    IpAddress ip;
    if (!parseIpAddress(address, ip))
        return std::string(address.substr(0, 16));
    const std::size_t bytes = ip.v6 ? 8 : 4;  // a /64, or the IPv4 address
    return std::string(ip.bytes.begin(), ip.bytes.begin() + static_cast<std::ptrdiff_t>(bytes));
}

bool allowUpload(RateLimiter& limiter, const std::string& address, int perMinute, Clock::time_point now)
{
    const std::string group = addressGroupOf(address);
    const std::int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const std::int64_t windowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(rateWindow).count();
    const std::int64_t windowStart = nowNs - nowNs % windowNs;
    const std::size_t home = std::hash<std::string>{}(group) % limiterSlots;
    const auto holds = [&](const LimiterSlot& slot) {
        return slot.groupBytes == group.size() && std::memcmp(slot.group.data(), group.data(), group.size()) == 0;
    };
    // A slot idle for two windows counts nothing any more: free to take.
    const auto expired = [&](const LimiterSlot& slot) { return slot.groupBytes == 0 || nowNs - slot.lastSeen >= 2 * windowNs; };

    std::lock_guard guard(limiter.lock);
    LimiterSlot* found = nullptr;
    LimiterSlot* free = nullptr;
    LimiterSlot* idlest = nullptr;
    for (std::size_t i = 0; i < limiterProbes && !found; ++i) {
        LimiterSlot& slot = limiter.slots[(home + i) % limiterSlots];
        if (holds(slot))
            found = &slot;
        else if (!free && expired(slot))
            free = &slot;
        else if (!idlest || slot.lastSeen < idlest->lastSeen)
            idlest = &slot;
    }
    if (!found) {
        found = free ? free : idlest;
        if (found->groupBytes == 0)
            ++limiter.used;
        else if (!free)
            ++limiter.evictions;
        *found = {};
        std::memcpy(found->group.data(), group.data(), group.size());
        found->groupBytes = static_cast<std::uint8_t>(group.size());
        found->windowStart = windowStart;
    }
    LimiterSlot& slot = *found;
    if (slot.windowStart != windowStart) {
        slot.previous = slot.windowStart == windowStart - windowNs ? slot.current : 0;
        slot.current = 0;
        slot.windowStart = windowStart;
    }
    slot.lastSeen = nowNs;
    // The earlier window's uploads, weighed by the part of it still within the last minute.
    const double earlierShare = 1.0 - static_cast<double>(nowNs - windowStart) / static_cast<double>(windowNs);
    const double recent = static_cast<double>(slot.previous) * earlierShare + static_cast<double>(slot.current);
    if (recent + 1.0 > static_cast<double>(perMinute) + 1e-9)
        return false;
    ++slot.current;
    return true;
}

std::size_t limiterUsed(RateLimiter& limiter)
{
    std::lock_guard guard(limiter.lock);
    return limiter.used;
}

std::uint64_t limiterEvictions(RateLimiter& limiter)
{
    std::lock_guard guard(limiter.lock);
    return limiter.evictions;
}

}  // namespace server
