// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The leaderboard site: UTF-8 HTML5 pages with one stylesheet of their own (no script, no
// external resource), boards of today, this week and all time, a page per player with
// inline SVG charts, a name search and their JSON. Answers built from the database are
// kept for at most siteCacheLifetime and carry an ETag; every answer carries the security
// headers.
#include "protocol/text.h"
#include "server/http/http.h"
#include "server/store/store.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace server {

inline constexpr auto siteCacheLifetime = std::chrono::seconds(1);
// A cached answer fresh for at least this much longer is answered without the store pool.
inline constexpr auto siteCacheMargin = std::chrono::milliseconds(50);
// How long a request waits for another one building the same answer before building it too.
inline constexpr auto siteBuildWait = std::chrono::seconds(5);
inline constexpr std::size_t siteCacheBytes = 32u << 20;  // every cached answer together
inline constexpr std::size_t siteCacheShards = 8;  // each with its lock and an eighth of the bytes
inline constexpr std::string_view sitePageContentType = "text/html; charset=utf-8";
inline constexpr std::string_view playerPathPrefix = "/player/";
inline constexpr std::string_view apiPlayerPathPrefix = "/api/player/";
inline constexpr std::string_view noNameText = "(no name)";  // a round stored with an empty name
inline constexpr int chartWidth = 360;   // SVG user units: 15-unit text stays 11 px on a 320 px phone
inline constexpr int chartHeight = 200;
inline constexpr int histogramMaxBars = 40;
// A player's page reads at most this many of the latest rounds (charts and paged table);
// about 200 bytes each held while the page is built.
inline constexpr int playerHistoryRounds = 20000;
inline constexpr int maxConcurrentSearches = 2;  // more at once are answered 503 with Retry-After
// Answers built from the database at once (cache misses): by default half the cores, so
// that uploads and cached answers are served beside any number of misses (--site-builds).
// The others wait up to siteBuildQueueWait for a turn (--site-build-wait-ms), then get 503
// with Retry-After.
int defaultSiteBuildSlots();
inline constexpr int maxSiteBuildSlots = 4096;
inline constexpr auto siteBuildQueueWait = std::chrono::milliseconds(2000);
inline constexpr auto maxSiteBuildQueueWait = std::chrono::milliseconds(60000);

struct SiteCache;
std::shared_ptr<SiteCache> newSiteCache();

// What the site reads of the service around it: the store, and the answers it keeps.
struct SiteService {
    Store* store = nullptr;
    std::shared_ptr<SiteCache> site = newSiteCache();
    std::string siteUrl;  // scheme and host of the site's canonical links ("https://scores.example.org"); empty: none
    int buildSlots = defaultSiteBuildSlots();  // answers built from the database at once
    std::chrono::milliseconds buildQueueWait = siteBuildQueueWait;  // for a build turn, then 503
};

// Which of the site's routes a path is, if any.
enum class SiteRoute { none, board, style, player, search, apiTop, apiPlayer, favicon, robots };
SiteRoute siteRouteOf(std::string_view path);

// Whether answering may query the database (a miss of the cache does): all but the
// stylesheet and, on SQLite, the all-time boards, which come from the ranking in memory.
bool siteQueriesDatabase(const SiteService& service, const Request& request);

// The answer to a GET or HEAD of a site route; waits for the store on a cache miss.
Response answerSite(SiteService& service, const Request& request, const std::string& peer);

// The site's bounded structures for /metrics: the answer cache (bytes and entries), the
// builds running and the searches running.
void appendSiteBounds(SiteService& service, std::vector<BoundSample>& out);
// Requests answered 503 because no build slot came free within the service's buildQueueWait.
std::uint64_t siteBuildsRefused(SiteService& service);

// A page of the site with a heading and one sentence (UTF-8), and the site's security headers.
Response sitePageAnswer(unsigned status, std::string_view heading, std::string_view sentence);

// The site's own "not found" page (404) for any path that nothing else answers, with the
// security headers, compressed when the client accepts it.
Response siteNotFound(const Request& request);

// The text module's HTML text and decoding (protocol/text.h), as the site uses them.
using highscore::htmlText;
using highscore::utf8ToCp1252;
// A strong validator of the body: a quoted hex digest.
std::string entityTag(std::string_view body);
// Whether an If-None-Match value (a list of tags, or "*") matches `tag`.
bool tagMatches(std::string_view ifNoneMatch, std::string_view tag);

}  // namespace server
