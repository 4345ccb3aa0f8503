#pragma once
// The HTTP side of the service: routing, limits, rate limiting, page caches and the
// request log, on a cpp-httplib server.
#include "server/store.h"

#include <chrono>
#include <deque>
#include <httplib.h>
#include <mutex>
#include <string>
#include <unordered_map>

namespace server {

inline constexpr std::size_t keepAliveMaxRequests = 1000;  // per connection
inline constexpr time_t keepAliveIdleSeconds = 3;
inline constexpr time_t readTimeoutSeconds = 5;
inline constexpr time_t writeTimeoutSeconds = 5;
inline constexpr std::size_t maxHeaderBytes = 8192;  // request line and headers together
inline constexpr auto rateWindow = std::chrono::seconds(60);
inline constexpr int retryAfterSeconds = 2;  // suggested to clients while the database cannot be reached

using Clock = std::chrono::steady_clock;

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

struct Service {
    Store* store = nullptr;
    int uploadsPerMinute = 0;
    RateLimiter limiter;
    std::mutex cacheLock;
    CachedPage topPages[modeCount][3];  // lengths 10, 20, 30
    std::array<TopEntries, modeCount> indexSources;
    std::shared_ptr<const std::string> indexPage;
};

// Installs the routing, the limits, the thread pool of `threads` workers and the log.
void setUpServer(httplib::Server& http, Service& service, int threads);

// One line on stderr, written at once.
void logLine(const std::string& text);

}  // namespace server
