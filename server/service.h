// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the service answers: a request (its parsed header and the client's address) goes
// in, a response value comes out. No socket here, so routing, validation and pages are
// tested as plain calls; server/http/http.h reads and writes the connections.
#include "server/ops/metrics.h"
#include "server/ops/proxy.h"
#include "server/store/store.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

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
inline constexpr int retryAfterSeconds = 2;  // suggested to clients while the database cannot be reached

using Clock = std::chrono::steady_clock;
using Request = boost::beast::http::request<boost::beast::http::empty_body>;

struct Response {
    unsigned status = 200;
    std::string_view contentType;
    std::shared_ptr<const std::string> body;  // shared with the page caches; never null
    std::vector<std::pair<std::string_view, std::string>> headers;  // besides Content-Type and -Length
    bool close = false;  // the connection ends after this answer
    // For the log line and the request counters:
    std::string client;          // the address the request counts under; empty: the connection's peer
    Route route = Route::other;
    std::optional<Clock::time_point> routed;  // when its routing began; none when refused before
};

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

struct SiteCache;
std::shared_ptr<SiteCache> newSiteCache();  // server/site/site.h

struct Service {
    Store* store = nullptr;
    int uploadsPerMinute = 0;
    RateLimiter limiter;
    std::mutex cacheLock;
    CachedPage topPages[modeCount][3];  // lengths 10, 20, 30
    TrustedProxies proxies;      // whose X-Forwarded-For names the client
    bool metricsPublic = false;  // /healthz and /metrics for everyone
    Metrics metrics;
    std::shared_ptr<SiteCache> site = newSiteCache();
    std::string siteUrl;  // scheme and host of the site's canonical links ("https://scores.example.org"); empty: none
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

// What a route says when the store fails: a page's heading and sentence, or the API's JSON.
struct FailureText {
    std::string_view heading;
    std::string_view sentence;
    bool json = false;
};

// The one mapping of a failed store call to an answer (and a log line): 503 with
// Retry-After while the database cannot be reached, 500 for anything else.
Response storeFailure(StoreResult result, const std::string& error, const FailureText& text);

// The path of a request target: what comes before '?', as sent (not decoded).
std::string_view targetPath(std::string_view target);

}  // namespace server
