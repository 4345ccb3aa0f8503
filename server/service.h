// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the service answers: a request (its parsed header and the client's address) goes
// in, a response value comes out. No socket here, so routing, validation and pages are
// tested as plain calls; server/http/http.h reads and writes the connections.
#include "server/http/http.h"
#include "server/ops/metrics.h"
#include "server/ops/proxy.h"
#include "server/site/answers.h"
#include "server/site/site.h"
#include "server/store/store.h"

#include <array>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace server {

inline constexpr auto rateWindow = std::chrono::seconds(60);

struct RateLimiter {
    std::mutex lock;
    std::unordered_map<std::string, std::deque<Clock::time_point>> recent;  // per client address
    std::uint64_t calls = 0;
};

// Counts an upload of `address`; false when it already made `perMinute` in the last minute.
bool allowUpload(RateLimiter& limiter, const std::string& address, int perMinute, Clock::time_point now);

struct CachedPage {
    TopEntries source;  // the list the page was rendered from
    std::shared_ptr<const std::string> page;
};

// The store and the site's answers (SiteService), and what the service's own routes keep.
struct Service : SiteService {
    int uploadsPerMinute = 0;
    RateLimiter limiter;
    std::mutex cacheLock;
    CachedPage topPages[modeCount][3];  // lengths 10, 20, 30
    TrustedProxies proxies;      // whose X-Forwarded-For names the client
    bool metricsPublic = false;  // /healthz and /metrics for everyone
    Metrics metrics;
};

// The answer to one request from `peer` (the connection's address as text). It may wait
// for the store: call it on an I/O thread only where runsOnStorePool says no.
Response handleRequest(Service& service, const Request& request, const std::string& peer);

// Counts an answered request (its route, status and time since routing); called where its
// log line is written.
void countAnswered(Service& service, const Response& response);

// True when answering may wait for the database (a commit, or any PostgreSQL call); such
// requests are answered on the store's worker threads, never on an I/O thread.
bool runsOnStorePool(const Service& service, const Request& request);

// The answer to a request that could not be read as HTTP (400, 414, 431), or could not be
// answered (500); it closes the connection.
Response refusedRequest(unsigned status);

// The route of a request, from its path and (for the game's path) its query.
Route routeOf(std::string_view path, std::string_view target);

// The connections' handler: the calls above, and the service's metrics.
HttpHandler httpHandler(Service& service);
// Binds and listens for `service` (see listenHttp in server/http/http.h).
bool listenHttp(HttpServer& server, Service& service, const HttpSettings& settings, std::string& error);

struct HealthAnswer {
    int status = 200;
    std::string body;  // one line of plain text
};
// 200 while the database answered the probe, 503 otherwise (the reason goes to the log only).
HealthAnswer healthAnswer(StoreResult probe);

}  // namespace server
