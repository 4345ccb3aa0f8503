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
#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace server {

inline constexpr auto rateWindow = std::chrono::seconds(60);
// A cached top list answered on an I/O thread stays fresh at least this long after the check.
inline constexpr auto topListAnswerMargin = std::chrono::milliseconds(50);

// The upload limit's state: a table of fixed size, allocated once, with one slot per
// address group (an IPv4 address or an IPv6 /64, as the connection cap counts them). Each
// slot counts the uploads of the current minute and of the one before (a sliding window:
// the earlier minute weighs what is left of it). A group without a slot takes a free or
// expired one among its probes, else the one idle longest: a flood of new addresses
// evicts, it never allocates.
inline constexpr std::size_t limiterSlots = 1 << 16;   // about 2 MiB
inline constexpr std::size_t limiterProbes = 8;        // slots a group may take

struct LimiterSlot {
    std::array<std::uint8_t, 16> group{};
    std::uint8_t groupBytes = 0;  // 0: free
    std::int64_t windowStart = 0;  // ns on the steady clock, a multiple of rateWindow
    std::int64_t lastSeen = 0;     // ns
    std::uint32_t current = 0;     // uploads counted in the window starting at windowStart
    std::uint32_t previous = 0;    // in the window before it
};

struct RateLimiter {
    std::mutex lock;
    std::vector<LimiterSlot> slots = std::vector<LimiterSlot>(limiterSlots);
    std::size_t used = 0;            // slots holding a group
    std::uint64_t evictions = 0;     // groups that lost their slot to another before their time
};

// The group an address (text, as clientAddress gives it) is limited and capped in: the
// IPv4 address (also when mapped into IPv6), or the /64 of an IPv6 address. As bytes;
// text that is no address is its own group (at most 16 bytes of it).
std::string addressGroupOf(std::string_view address);

// Counts an upload of `address`; false when its group already made `perMinute` in the last minute.
bool allowUpload(RateLimiter& limiter, const std::string& address, int perMinute, Clock::time_point now);
// Slots in use, and evictions so far (for /metrics).
std::size_t limiterUsed(RateLimiter& limiter);
std::uint64_t limiterEvictions(RateLimiter& limiter);

struct CachedPage {
    TopEntries source;  // the list the page was rendered from
    std::shared_ptr<const std::string> page;
};

struct WebRoot;  // server/site/webroot.h

// The store and the site's answers (SiteService), and what the service's own routes keep.
struct Service : SiteService {
    // False while the store is still opening (a migration, the rankings read): every
    // request is then answered 503 with Retry-After at once, without touching the store.
    std::atomic<bool> storeReady{true};
    int uploadsPerMinute = 0;
    RateLimiter limiter;
    std::shared_mutex cacheLock;  // shared by the answers that find their page
    CachedPage topPages[modeCount][3];  // lengths 10, 20, 30
    TrustedProxies proxies;      // whose X-Forwarded-For names the client
    bool metricsPublic = false;  // /healthz and /metrics for everyone
    Metrics metrics;
    std::shared_ptr<const WebRoot> web;  // the browser game; none: /play says it is not installed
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
// True for requests that commit (uploads): they have store threads of their own, so that
// the site's reads, however many, never hold them up.
bool writesToStore(const Service& service, const Request& request);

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
