// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the service counts for its operator, and the two pages that show it: /metrics in
// the Prometheus text exposition format and /healthz for load balancers. Every counter is
// a relaxed atomic, striped over shards by thread, so that worker threads update them
// without a lock and rarely on a shared cache line; /metrics adds the shards up. The labels
// come from fixed sets only, never from a request.
#include "server/ops/proxy.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace server {

inline constexpr std::string_view metricsPath = "/metrics";
inline constexpr std::string_view healthPath = "/healthz";
inline constexpr std::string_view metricsContentType = "text/plain; version=0.0.4; charset=utf-8";

enum class Route { upload, topList, index, apiTop, healthz, metrics, other };
inline constexpr std::size_t routeCount = 7;

enum class UploadOutcome {
    saved,
    replay,       // the key was stored before: answered with the stored row
    refused,      // a value was refused (see the refusal reasons)
    rateLimited,  // too many uploads from the address
    blocked,      // the name or the address is blocked
    unavailable,  // the database could not be reached
    failed,       // the database failed otherwise
};
inline constexpr std::size_t uploadOutcomeCount = 7;

enum class BlockKind { name, address };

// Upper bounds of the latency buckets, in microseconds (100 us to 10 s).
inline constexpr std::array<std::int64_t, 16> latencyBucketsMicros = {
    100, 250, 500, 1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 500000, 1000000, 2500000, 5000000, 10000000};

// Refusal reasons: the refused upload key, the unknown-key case, the points-for-time rule.
inline constexpr std::array<std::string_view, 9> refusalReasons = {
    "points", "name", "right", "wrong", "time", "key", "mode", "unknown_key", "points_for_time"};

// The statuses counted one by one; any other is counted as "other".
inline constexpr std::array<int, 24> countedStatuses = {200, 204, 301, 302, 304, 400, 401, 403,
                                                        404, 405, 408, 411, 413, 414, 415, 426,
                                                        429, 431, 500, 501, 502, 503, 504, 505};
inline constexpr std::size_t metricShards = 32;
inline constexpr std::size_t cacheLineBytes = 64;

using Counter = std::atomic<std::uint64_t>;

struct LatencyHistogram {
    std::array<Counter, latencyBucketsMicros.size() + 1> buckets{};  // per bucket, the last beyond 10 s
    Counter sumNanos{0};
};

struct alignas(cacheLineBytes) MetricShard {
    std::array<std::array<Counter, countedStatuses.size() + 1>, routeCount> requests{};
    std::array<LatencyHistogram, routeCount> latency{};
    std::array<Counter, uploadOutcomeCount> uploads{};
    std::array<Counter, refusalReasons.size()> refusals{};
    std::atomic<std::int64_t> openConnections{0};  // opened less closed on this shard: may be negative
    Counter databaseErrors{0};  // every failed store call: unavailable or failed
    Counter rateLimitHits{0};
    std::array<Counter, 2> blockHits{};  // by BlockKind
};

struct Metrics {
    std::array<MetricShard, metricShards> shards{};
    std::int64_t startUnixSeconds = 0;  // when the service started
};

// One answered request: its route, status and the time from its routing to the answer
// (none for a request refused before the routing: counted, but not in the histogram).
void countRequest(Metrics& m, Route route, int status, std::optional<std::chrono::nanoseconds> took);
void countUpload(Metrics& m, UploadOutcome outcome);
// An upload refused at `refusedKey`, or by `rule` ("points_for_time") beyond the key's own
// checks (also counted as the outcome "refused").
void countRefusal(Metrics& m, std::string_view refusedKey, std::string_view rule = {});
void countDatabaseError(Metrics& m);
void countRateLimitHit(Metrics& m);
void countBlockHit(Metrics& m, BlockKind kind);
void connectionOpened(Metrics& m);
void connectionClosed(Metrics& m);

// An open connection, counted for its lifetime.
class OpenConnection {
public:
    explicit OpenConnection(Metrics& m) : metrics_(m) { connectionOpened(metrics_); }
    ~OpenConnection() { connectionClosed(metrics_); }
    OpenConnection(const OpenConnection&) = delete;
    OpenConnection& operator=(const OpenConnection&) = delete;

private:
    Metrics& metrics_;
};

// The exposition of every counter; `version` is the service's.
std::string renderMetrics(const Metrics& m, std::string_view version);

// /healthz and /metrics answer a client on loopback or at a trusted proxy, or anyone with
// --metrics-public. `client` is the request's client address (see clientAddress), so a
// request that a proxy forwards for someone else is refused.
bool mayReadOperatorPages(const TrustedProxies& proxies, bool metricsPublic, std::string_view client);

}  // namespace server
