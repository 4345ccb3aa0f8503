// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/site/site_cache.h"

#include "server/site/site.h"

#include <algorithm>
#include <thread>

namespace server::site {

namespace {

// What an answer kept under `key` holds in memory: its body, tag and key as allocated,
// its map node and its record in the order, and the shared bodies' control blocks.
std::size_t cachedBytes(const std::string& key, const SiteCache::Answer& answer)
{
    constexpr std::size_t nodeBytes = 96;    // a map node beside its key and value
    constexpr std::size_t recordBytes = 48;  // an order record beside its key copy
    constexpr std::size_t sharedBytes = 32;  // the body's control block and allocation header
    return 2 * (key.capacity() + 1) + answer.body->capacity() + 1 + answer.tag.capacity() + 1 + sizeof answer
           + (answer.gzip ? answer.gzip->capacity() + 1 + sharedBytes : 0) + answer.gzipTag.capacity() + 1
           + nodeBytes + recordBytes + sharedBytes;
}

constexpr std::size_t shardBytes = siteCacheBytes / siteCacheShards;

// Drops the answer under the order's first record if that record is its own.
void dropOldest(SiteCache::Shard& cache)
{
    const auto& [expires, key] = cache.order.front();
    if (const auto it = cache.answers.find(key); it != cache.answers.end() && it->second.expires == expires) {
        cache.bytes -= cachedBytes(it->first, it->second);
        cache.answers.erase(it);
    }
    cache.order.pop_front();
}

}  // namespace

void remember(SiteCache::Shard& cache, const std::string& key, const SiteCache::Answer& answer, Clock::time_point now)
{
    if (const auto it = cache.answers.find(key); it != cache.answers.end()) {
        cache.bytes -= cachedBytes(it->first, it->second);
        cache.answers.erase(it);
    }
    const std::size_t size = cachedBytes(key, answer);
    if (size > shardBytes / 4)
        return;  // not worth what it would push out
    while (!cache.order.empty() && (cache.order.front().first <= now || cache.bytes + size > shardBytes))
        dropOldest(cache);
    cache.answers.emplace(key, answer);
    cache.order.emplace_back(answer.expires, key);
    cache.bytes += size;
}

BuildTurn::~BuildTurn()
{
    if (!cache_)
        return;
    {
        std::lock_guard guard(cache_->buildLock);
        --cache_->buildsRunning;
    }
    cache_->buildFree.notify_one();
}

std::optional<BuildTurn> waitForBuildTurn(SiteCache& cache, int slots, std::chrono::milliseconds wait)
{
    std::unique_lock guard(cache.buildLock);
    if (cache.buildsRunning >= slots) {
        const bool free = cache.buildFree.wait_for(guard, wait, [&] { return cache.buildsRunning < slots; });
        if (!free) {
            ++cache.buildsRefused;
            return std::nullopt;
        }
    }
    ++cache.buildsRunning;
    return BuildTurn(cache);
}

}  // namespace server::site

namespace server {

std::shared_ptr<SiteCache> newSiteCache() { return std::make_shared<SiteCache>(); }

int defaultSiteBuildSlots()
{
    static const int slots = std::max(1, static_cast<int>(std::thread::hardware_concurrency()) / 2);
    return slots;
}

std::uint64_t siteBuildsRefused(SiteService& service)
{
    std::lock_guard guard(service.site->buildLock);
    return service.site->buildsRefused;
}

void appendSiteBounds(SiteService& service, std::vector<BoundSample>& out)
{
    SiteCache& cache = *service.site;
    std::size_t bytes = 0, entries = 0;
    for (SiteCache::Shard& shard : cache.shards) {
        std::lock_guard guard(shard.lock);
        bytes += shard.bytes;
        entries += shard.answers.size();
    }
    out.push_back({"site_cache", "bytes", static_cast<std::int64_t>(bytes), static_cast<std::int64_t>(siteCacheBytes)});
    out.push_back({"site_cache", "entries", static_cast<std::int64_t>(entries),
                   static_cast<std::int64_t>(siteCacheBytes / 256)});  // no answer is counted below 256 bytes
    {
        std::lock_guard builds(cache.buildLock);
        out.push_back({"site_builds", "entries", cache.buildsRunning, service.buildSlots});
    }
    out.push_back({"site_searches", "entries", std::min(cache.searches.load(), maxConcurrentSearches), maxConcurrentSearches});  // one more counts only while it is refused
}

}  // namespace server
