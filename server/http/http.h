// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The service's HTTP/1.1 server: a few I/O threads, each with an event loop of its own,
// reading requests with Boost.Beast and answering them with the handler the service gives
// it. Answers that may wait for the database are made on a pool of store threads and
// handed back to the connection. Every input is bounded: the size of a request's head, the time a request
// may take to arrive, the idle time between requests, the connections per client
// address and in all; at the cap in all, idle and slow connections make room for new ones.
#include "server/ops/metrics.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server {

inline constexpr std::size_t maxRequestHeadBytes = 8192;          // request line and headers together
inline constexpr std::size_t readBufferBytes = 2 * maxRequestHeadBytes;  // per connection, pipelined requests included
inline constexpr std::size_t firstReadBytes = 2048;               // read while waiting for a request
inline constexpr auto requestTimeout = std::chrono::seconds(10);   // from a request's first byte to its end
inline constexpr auto idleTimeout = std::chrono::seconds(5);       // waiting for the next request
inline constexpr auto writeTimeout = std::chrono::seconds(10);     // for one answer to be taken by the client
inline constexpr auto lingerTimeout = std::chrono::seconds(1);     // reading what a client sends after our close
inline constexpr std::size_t lingerBytes = 1 << 20;               // at most, then the connection is reset
inline constexpr auto stopGrace = std::chrono::milliseconds(3000);   // for requests in flight at a stop
inline constexpr auto stopDrain = std::chrono::milliseconds(500);    // for closed connections to unwind
inline constexpr auto stopStoreWait = std::chrono::milliseconds(1000);  // then store calls the database never answers are left behind
inline constexpr auto acceptRetryDelay = std::chrono::milliseconds(50);  // after a failed accept (no descriptors)
inline constexpr auto refusalLogInterval = std::chrono::seconds(1);  // at most one line on refused connections
// At the total cap a new connection takes the place of an idle or slow one, never of one
// younger than this that was not answered yet.
inline constexpr auto minEvictableAge = std::chrono::milliseconds(500);
inline constexpr int defaultMaxConnections = 10000;
inline constexpr int defaultMaxConnectionsPerAddress = 64;  // IPv4 address, or IPv6 /64
inline constexpr int defaultStoreThreads = 64;  // for reads, and as many for uploads (waiting together, they share one commit)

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
    std::optional<Clock::time_point> sent;    // when its last byte went to the socket
};

// What the connections ask of the service above them.
struct HttpHandler {
    Metrics* metrics = nullptr;  // open connections are counted here
    // The answer to one request from `peer` (the connection's address as text).
    std::function<Response(const Request&, const std::string& peer)> answer;
    // True when answering may wait for the database: answered on the store threads.
    std::function<bool(const Request&)> mayWait;
    // True for a request that commits (an upload): it has store threads of its own, so
    // that reads, however many, never queue it. None: every one shares the read threads.
    std::function<bool(const Request&)> writes;
    // Counts an answered request; called where its log line is written.
    std::function<void(const Response&)> answered;
    // The answer to a request that could not be read (400, 414, 431) or answered (500);
    // it closes the connection.
    std::function<Response(unsigned status)> refused;
    // The route a request is counted under, from its path and its target.
    std::function<Route(std::string_view path, std::string_view target)> route;
};

struct HttpSettings {
    std::string host = "127.0.0.1";
    int port = 0;
    int ioThreads = 1;
    int storeThreads = defaultStoreThreads;
    int maxConnections = defaultMaxConnections;
    int maxConnectionsPerAddress = defaultMaxConnectionsPerAddress;  // 0: no cap
};

struct HttpState;

struct HttpServer {
    std::unique_ptr<HttpState> state;
    int port = 0;  // bound, once listenHttp succeeded
    HttpServer();
    ~HttpServer();
};

// True on the I/O threads, which serve many connections each: what they answer never waits
// for the database.
bool onIoThread();

// Binds and listens; false with a reason.
bool listenHttp(HttpServer& server, HttpHandler handler, const HttpSettings& settings, std::string& error);
// Serves until stopHttp, then stops accepting, lets the requests in flight finish (up to
// stopGrace), closes every connection and returns once no thread is left: true. False when
// store calls were still waiting for the database after stopStoreWait more; their threads
// are left running, so the caller must end the process without tearing anything down.
bool runHttp(HttpServer& server);
// Asks runHttp to stop; callable from any thread, also before runHttp.
void stopHttp(HttpServer& server);

// The group a client's connections are counted in: an IPv4 address (also when mapped
// into IPv6), or the /64 prefix of an IPv6 address. As bytes.
std::string addressGroup(const boost::asio::ip::address& address);

}  // namespace server
