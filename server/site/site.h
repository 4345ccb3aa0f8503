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
inline constexpr std::string_view sitePageContentType = "text/html; charset=utf-8";
inline constexpr std::string_view playerPathPrefix = "/player/";
inline constexpr std::string_view apiPlayerPathPrefix = "/api/player/";
inline constexpr int chartWidth = 600;   // SVG user units
inline constexpr int chartHeight = 220;
inline constexpr int histogramMaxBars = 40;
inline constexpr int maxConcurrentSearches = 2;  // more at once are answered 503 with Retry-After

struct SiteCache;
std::shared_ptr<SiteCache> newSiteCache();

// What the site reads of the service around it: the store, and the answers it keeps.
struct SiteService {
    Store* store = nullptr;
    std::shared_ptr<SiteCache> site = newSiteCache();
};

// Which of the site's routes a path is, if any.
enum class SiteRoute { none, board, style, player, search, apiTop, apiPlayer };
SiteRoute siteRouteOf(std::string_view path);

// Whether answering may query the database (a miss of the cache does): all but the
// stylesheet and, on SQLite, the all-time boards, which come from the ranking in memory.
bool siteQueriesDatabase(const SiteService& service, const Request& request);

// The answer to a GET or HEAD of a site route; waits for the store on a cache miss.
Response answerSite(SiteService& service, const Request& request, const std::string& peer);

// The text module's HTML text and decoding (protocol/text.h), as the site uses them.
using highscore::htmlText;
using highscore::utf8ToCp1252;
// A strong validator of the body: a quoted hex digest.
std::string entityTag(std::string_view body);
// Whether an If-None-Match value (a list of tags, or "*") matches `tag`.
bool tagMatches(std::string_view ifNoneMatch, std::string_view tag);

}  // namespace server
