// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The answer cache of the site, bounded by the bytes it holds (siteCacheBytes).
#include "server/http/http.h"
#include "server/site/site.h"
#include "server/store/store.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server {

// Answers built recently, by request; and the modes' histograms, shared by every player page.
struct SiteCache {
    struct Answer {
        Clock::time_point expires;
        unsigned status = 200;
        std::string_view contentType;
        std::shared_ptr<const std::string> body;
        std::string tag;
        std::shared_ptr<const std::string> gzip;  // null: sent as it is
        std::string gzipTag;
        std::int64_t modified = 0;  // Unix seconds since the body is as it is
    };
    struct Histogram {
        Clock::time_point expires;
        std::shared_ptr<const std::vector<HistogramBar>> bars;
    };
    // The answers in shards by key, each with a lock and an equal part of siteCacheBytes:
    // every request looks its answer up, and under one lock those lookups queued up.
    struct Shard {
        std::mutex lock;
        std::condition_variable built;
        std::set<std::string, std::less<>> building;  // keys being built
        std::map<std::string, Answer, std::less<>> answers;
        std::size_t bytes = 0;  // what the answers hold, as cachedBytes counts them
        // Keys in the order they were stored, with their expiry: the oldest are dropped first.
        // A key stored again leaves its earlier record behind, skipped once it comes first.
        std::deque<std::pair<Clock::time_point, std::string>> order;
    };
    std::array<Shard, siteCacheShards> shards;
    Shard& shardOf(std::string_view key) { return shards[std::hash<std::string_view>{}(key) % shards.size()]; }
    std::mutex histogramLock;
    std::array<Histogram, modeCount> histograms;
    std::atomic<int> searches{0};  // running now
    // Builds running at once, below the cores: the rest wait their turn (bounded in time),
    // so that uploads and cached answers always find a core.
    std::mutex buildLock;
    std::condition_variable buildFree;
    int buildsRunning = 0;
    std::uint64_t buildsRefused = 0;  // waited for a turn past the service's buildQueueWait
};

}  // namespace server

namespace server::site {

// Called with the shard's lock held. Expired answers go first, then the oldest until the
// new one fits: a shard never holds more than its part, the cache never more than siteCacheBytes.
void remember(SiteCache::Shard& cache, const std::string& key, const SiteCache::Answer& answer, Clock::time_point now);

// One of the builds running at once, given back with its owner.
class BuildTurn {
public:
    explicit BuildTurn(SiteCache& cache) : cache_(&cache) {}
    BuildTurn(BuildTurn&& other) noexcept : cache_(std::exchange(other.cache_, nullptr)) {}
    BuildTurn(const BuildTurn&) = delete;
    BuildTurn& operator=(const BuildTurn&) = delete;
    BuildTurn& operator=(BuildTurn&&) = delete;
    ~BuildTurn();

private:
    SiteCache* cache_;
};

// A turn to build, once fewer than `slots` builds run; none after `wait`.
std::optional<BuildTurn> waitForBuildTurn(SiteCache& cache, int slots, std::chrono::milliseconds wait);

}  // namespace server::site
