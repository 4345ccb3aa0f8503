// SPDX-License-Identifier: GPL-3.0-or-later
// The cost of the operator's counters: counting one request (from 1 to 8 threads at once)
// against the same counts kept under one mutex, and rendering /metrics against
// rendering the page of a top list of 30.
#include "server/ops/metrics.h"
#include "server/site/pages.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <mutex>

namespace {

using namespace server;

server::Metrics sharedMetrics;

// The anchor: the same counts as plain integers under one lock.
struct LockedCounts {
    std::mutex lock;
    std::uint64_t requests[routeCount][countedStatuses.size() + 1] = {};
    std::uint64_t buckets[routeCount][latencyBucketsMicros.size() + 1] = {};
    std::uint64_t sumNanos[routeCount] = {};
} lockedCounts;

void countUnderLock(Route route, int status, std::chrono::nanoseconds took)
{
    const auto r = static_cast<std::size_t>(route);
    std::lock_guard guard(lockedCounts.lock);
    const auto slot = std::find(countedStatuses.begin(), countedStatuses.end(), status) - countedStatuses.begin();
    ++lockedCounts.requests[r][static_cast<std::size_t>(slot)];
    std::size_t b = 0;
    while (b < latencyBucketsMicros.size() && took.count() > latencyBucketsMicros[b] * 1000)
        ++b;
    ++lockedCounts.buckets[r][b];
    lockedCounts.sumNanos[r] += static_cast<std::uint64_t>(took.count());
}

void BM_CountRequestUnderOneMutex(benchmark::State& state)
{
    for (auto _ : state)
        countUnderLock(Route::upload, 200, std::chrono::microseconds(300));
}
BENCHMARK(BM_CountRequestUnderOneMutex)->ThreadRange(1, 8)->UseRealTime();

void BM_CountRequest(benchmark::State& state)
{
    for (auto _ : state)
        countRequest(sharedMetrics, Route::upload, 200, std::chrono::microseconds(300));
}
BENCHMARK(BM_CountRequest)->ThreadRange(1, 8)->UseRealTime();

std::vector<Entry> fullList()
{
    std::vector<Entry> entries;
    for (int i = 0; i < keptTopEntries; ++i)
        entries.push_back({i + 1, 1, "Player" + std::to_string(i), 20000 - i * 100, 21, 1, 30000 + i, "k", 0, {}});
    return entries;
}

void BM_RenderTopListPageOf30(benchmark::State& state)
{
    const std::vector<Entry> entries = fullList();
    for (auto _ : state)
        benchmark::DoNotOptimize(topListPage(1, 30, entries));
}
BENCHMARK(BM_RenderTopListPageOf30);

void BM_RenderMetrics(benchmark::State& state)
{
    Metrics m;
    // Every route with a few statuses, so that every histogram is shown.
    for (std::size_t r = 0; r < routeCount; ++r)
        for (int status : {200, 400, 404, 429, 503})
            countRequest(m, static_cast<Route>(r), status, std::chrono::microseconds(700));
    for (auto _ : state)
        benchmark::DoNotOptimize(renderMetrics(m, "1.1.0"));
}
BENCHMARK(BM_RenderMetrics);

}  // namespace

BENCHMARK_MAIN();
