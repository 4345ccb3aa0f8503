// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/ops/metrics.h"

#include <algorithm>
#include <charconv>

namespace server {
namespace {

// Counts service events into per-thread shards of atomics and renders their sums as Prometheus
// text. Each count function picks the calling thread's shard through mine() and changes single
// counters there; renderMetrics reads all shards through total(), or a loop of its own for the
// gauge, while counting goes on. The label tables are indexed by enum value or bucket number, so
// their order must follow the enums and arrays in the header. mayReadOperatorPages decides
// separately which clients may see the pages.
constexpr std::array<std::string_view, routeCount> routeLabels = {"upload",  "top_list", "index", "api_top",
                                                                   "healthz", "metrics",  "other"};
constexpr std::array<std::string_view, uploadOutcomeCount> outcomeLabels = {
    "saved", "replay", "refused", "rate_limited", "blocked", "unavailable", "failed"};
constexpr std::array<std::string_view, 2> blockLabels = {"name", "address"};
// The bounds of latencyBucketsMicros in seconds, index by index: 100 us is "0.0001". A change to
// one array needs the same change in the other.
constexpr std::array<std::string_view, latencyBucketsMicros.size()> bucketLabels = {
    "0.0001", "0.00025", "0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025",
    "0.05",   "0.1",     "0.25",   "0.5",   "1",      "2.5",   "5",    "10"};
// Positions in refusalReasons. The entries before this one are upload keys, and countRefusal
// searches only those, so a new key must go in front and both indices must move.
constexpr std::size_t unknownKeyReason = 7;
constexpr std::size_t pointsForTimeReason = 8;
constexpr double nanosPerSecond = 1e9;
constexpr std::int64_t nanosPerMicro = 1000;

// Relaxed order is enough because no other data is published through a counter. The price is that
// one rendering may show counters from slightly different moments.
constexpr auto relaxed = std::memory_order_relaxed;

void add(Counter& c) { c.fetch_add(1, relaxed); }

// This thread's shard: threads take the shards in turn at their first count.
MetricShard& mine(Metrics& m)
{
    // The shard number is settled once per thread and holds for whatever Metrics is passed. With
    // 32 shards the 33rd thread shares shard 0 with the first, so the counters must stay atomic.
    static std::atomic<std::size_t> nextShard{0};
    thread_local const std::size_t shard = nextShard.fetch_add(1, relaxed) % metricShards;
    return m.shards[shard];
}

// The sum of one counter over every shard.
template <typename Pick>
std::uint64_t total(const Metrics& m, Pick pick)
{
    std::uint64_t sum = 0;
    for (const MetricShard& shard : m.shards)
        sum += pick(shard).load(relaxed);
    return sum;
}

// The result is a slot in a shard's `requests` row, which has one slot more than there are listed
// statuses: 404 gives 8, and an unlisted 418 gives 24, the last slot.
std::size_t statusSlot(int status)
{
    const auto it = std::find(countedStatuses.begin(), countedStatuses.end(), status);
    return static_cast<std::size_t>(it - countedStatuses.begin());  // countedStatuses.size(): other
}

// Must come before the family's samples, as the exposition format wants HELP and TYPE ahead of
// them.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help)
{
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// `name{labels} value`; `labels` already in the form a="b",c="d" (fixed texts, nothing to escape).
void sample(std::string& out, std::string_view name, std::string_view labels, std::string_view value)
{
    out.append(name);
    if (!labels.empty())
        out.append("{").append(labels).append("}");
    out.append(" ").append(value).append("\n");
}

std::string number(std::uint64_t v) { return std::to_string(v); }
std::string number(std::int64_t v) { return std::to_string(v); }

// to_chars without a precision writes the shortest text that reads back as the same double,
// whatever the locale: 1500000000 ns becomes "1.5".
std::string seconds(std::uint64_t nanos)
{
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(nanos) / nanosPerSecond);
    return std::string(buf, r.ptr);
}

// Backslash, quote and newline are the characters the exposition format escapes in a label value.
// The fixed labels have none of them, but the version text comes from the caller.
std::string label(std::string_view key, std::string_view value)
{
    std::string s(key);
    s.append("=\"");
    for (char c : value) {
        if (c == '\\' || c == '"')
            s += '\\';
        if (c == '\n')
            s.append("\\n");
        else
            s += c;
    }
    s += '"';
    return s;
}

}  // namespace

void countRequest(Metrics& m, Route route, int status, std::optional<std::chrono::nanoseconds> took)
{
    const auto r = static_cast<std::size_t>(route);
    MetricShard& shard = mine(m);
    add(shard.requests[r][statusSlot(status)]);
    if (!took)
        return;
    // A negative duration counts as zero; cast to unsigned it would add a huge amount to the sum.
    const std::int64_t nanos = std::max<std::int64_t>(took->count(), 0);
    // Picks the first bucket whose upper bound is not exceeded: 100000 ns falls in bucket 0,
    // 100001 ns in bucket 1. Beyond 10 s find_if returns end, which is index 16, the extra last
    // bucket. Buckets are stored separately here and made cumulative only when rendered.
    const auto bucket = static_cast<std::size_t>(
        std::find_if(latencyBucketsMicros.begin(), latencyBucketsMicros.end(),
                     [nanos](std::int64_t upper) { return nanos <= upper * nanosPerMicro; })
        - latencyBucketsMicros.begin());
    LatencyHistogram& h = shard.latency[r];
    add(h.buckets[bucket]);
    h.sumNanos.fetch_add(static_cast<std::uint64_t>(nanos), relaxed);
}

void countUpload(Metrics& m, UploadOutcome outcome) { add(mine(m).uploads[static_cast<std::size_t>(outcome)]); }

// Counts the upload under the outcome and under exactly one reason, so both families grow
// together. A matching `rule` wins over the key; a key that is not among the first seven reasons
// falls to "unknown_key", which keeps text from a request out of the labels.
void countRefusal(Metrics& m, std::string_view refusedKey, std::string_view rule)
{
    countUpload(m, UploadOutcome::refused);
    std::size_t reason = unknownKeyReason;
    if (rule == refusalReasons[pointsForTimeReason])
        reason = pointsForTimeReason;
    else
        for (std::size_t i = 0; i < unknownKeyReason; ++i)
            if (refusedKey == refusalReasons[i])
                reason = i;
    add(mine(m).refusals[reason]);
}

void countDatabaseError(Metrics& m) { add(mine(m).databaseErrors); }
void countRateLimitHit(Metrics& m) { add(mine(m).rateLimitHits); }
void countBlockHit(Metrics& m, BlockKind kind) { add(mine(m).blockHits[static_cast<std::size_t>(kind)]); }
void connectionOpened(Metrics& m) { mine(m).openConnections.fetch_add(1, relaxed); }
// May run on another thread than the matching connectionOpened. One shard can then stand at 1 and
// another at -1, and only their sum means anything.
void connectionClosed(Metrics& m) { mine(m).openConnections.fetch_sub(1, relaxed); }

std::string renderMetrics(const Metrics& m, std::string_view version)
{
    std::string out;
    out.reserve(8192);

    family(out, "sumsprint_http_requests_total", "counter", "HTTP requests answered, by route and status.");
    // Only combinations that have occurred are written, since there are 7 x 25 = 175 possible
    // ones.
    for (std::size_t r = 0; r < routeCount; ++r)
        for (std::size_t s = 0; s <= countedStatuses.size(); ++s)
            if (const std::uint64_t n = total(m, [&](const MetricShard& x) -> const Counter& { return x.requests[r][s]; });
                n > 0) {
                const std::string status = s < countedStatuses.size() ? std::to_string(countedStatuses[s]) : "other";
                sample(out, "sumsprint_http_requests_total", label("route", routeLabels[r]) + "," + label("status", status),
                       number(n));
            }

    family(out, "sumsprint_http_request_duration_seconds", "histogram",
           "Time from a request's arrival at the routing to its answer, by route.");
    for (std::size_t r = 0; r < routeCount; ++r) {
        std::array<std::uint64_t, latencyBucketsMicros.size() + 1> counts{};
        std::uint64_t all = 0;
        // Each bucket is loaded once into `counts`. The cumulative lines, "+Inf" and the count all
        // derive from these values, so they agree even if requests are counted meanwhile.
        for (std::size_t b = 0; b < counts.size(); ++b)
            all += counts[b] = total(m, [&](const MetricShard& x) -> const Counter& { return x.latency[r].buckets[b]; });
        if (all == 0)
            continue;
        const std::string route = label("route", routeLabels[r]);
        std::uint64_t cumulative = 0;
        for (std::size_t b = 0; b < bucketLabels.size(); ++b) {
            // Prometheus buckets include all smaller ones: counts of 3, 2, 0 are written as 3, 5,
            // 5. The bucket beyond 10 s shows only in "+Inf".
            cumulative += counts[b];
            sample(out, "sumsprint_http_request_duration_seconds_bucket", route + "," + label("le", bucketLabels[b]),
                   number(cumulative));
        }
        sample(out, "sumsprint_http_request_duration_seconds_bucket", route + "," + label("le", "+Inf"), number(all));
        // Read after the buckets, so the sum may already include a request that the count does
        // not.
        sample(out, "sumsprint_http_request_duration_seconds_sum", route,
               seconds(total(m, [&](const MetricShard& x) -> const Counter& { return x.latency[r].sumNanos; })));
        sample(out, "sumsprint_http_request_duration_seconds_count", route, number(all));
    }

    family(out, "sumsprint_uploads_total", "counter", "Score uploads, by outcome.");
    for (std::size_t i = 0; i < uploadOutcomeCount; ++i)
        sample(out, "sumsprint_uploads_total", label("outcome", outcomeLabels[i]), number(total(m, [&](const MetricShard& x) -> const Counter& { return x.uploads[i]; })));

    family(out, "sumsprint_upload_refusals_total", "counter",
           "Refused score uploads, by the refused value or rule.");
    // Unlike the requests by status, these are written at zero too, so each series exists before
    // its first event.
    for (std::size_t i = 0; i < refusalReasons.size(); ++i)
        sample(out, "sumsprint_upload_refusals_total", label("reason", refusalReasons[i]), number(total(m, [&](const MetricShard& x) -> const Counter& { return x.refusals[i]; })));

    family(out, "sumsprint_open_connections", "gauge", "Client connections open now.");
    // Signed, because single shards may be negative.
    std::int64_t open = 0;
    for (const MetricShard& shard : m.shards)
        open += shard.openConnections.load(relaxed);
    sample(out, "sumsprint_open_connections", "", number(open));

    family(out, "sumsprint_database_errors_total", "counter",
           "Database calls that failed, the database unreachable included.");
    sample(out, "sumsprint_database_errors_total", "", number(total(m, [](const MetricShard& x) -> const Counter& { return x.databaseErrors; })));

    family(out, "sumsprint_rate_limit_hits_total", "counter", "Uploads refused by the per-address rate limit.");
    sample(out, "sumsprint_rate_limit_hits_total", "", number(total(m, [](const MetricShard& x) -> const Counter& { return x.rateLimitHits; })));

    family(out, "sumsprint_block_hits_total", "counter", "Uploads refused for a blocked name or address.");
    for (std::size_t i = 0; i < blockLabels.size(); ++i)
        sample(out, "sumsprint_block_hits_total", label("kind", blockLabels[i]), number(total(m, [&](const MetricShard& x) -> const Counter& { return x.blockHits[i]; })));

    family(out, "sumsprint_build_info", "gauge", "The service's version, as a label; always 1.");
    sample(out, "sumsprint_build_info", label("version", version), "1");

    family(out, "process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch in seconds.");
    sample(out, "process_start_time_seconds", "", number(m.startUnixSeconds));
    return out;
}

bool mayReadOperatorPages(const TrustedProxies& proxies, bool metricsPublic, std::string_view client)
{
    if (metricsPublic)
        return true;
    IpAddress a;
    // An address that does not parse is refused before the loopback and proxy checks.
    return parseIpAddress(client, a) && (isLoopback(a) || isTrusted(proxies, client));
}

}  // namespace server
