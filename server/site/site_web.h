// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the leaderboard site owes every browser beyond its boards: HTTP dates and
// If-Modified-Since, compressed variants of cached answers, the favicon and robots.txt,
// the site's own "not found" page, mode names readable in addresses, times as people read
// them ("3 h ago") and charts thinned to what a screen can show.
#include "server/http/http_date.h"
#include "server/ops/clock.h"
#include "server/store/board_schema.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server {

inline constexpr std::string_view faviconPath = "/favicon.ico";
inline constexpr std::string_view robotsPath = "/robots.txt";
inline constexpr std::string_view faviconContentType = "image/x-icon";
inline constexpr std::string_view textContentType = "text/plain; charset=utf-8";
// A style sheet under its content's name never changes: cached for a year (in seconds).
inline constexpr std::string_view immutableCacheControl = "public, max-age=31536000, immutable";
inline constexpr std::string_view iconCacheControl = "public, max-age=86400";
inline constexpr auto chartMaxPoints = static_cast<std::size_t>(playerChartPoints);  // a line chart shows at most this many rounds
inline constexpr int roundsPerPage = 50;            // rows of a player's rounds table

// "YYYY-MM-DD" as the Unix milliseconds of the day's start (UTC); false for anything else.
bool parseIsoDate(std::string_view text, std::int64_t& ms);

// The mode named in an address: its number (1, 5, 9, 13) or its word; 0 when neither.
int modeOfName(std::string_view text);
// The word that names the mode in addresses ("multiplication").
std::string_view modeSlug(int mode);

// How long ago `thenMs` was at `nowMs`, as people say it: "just now", "12 min ago",
// "3 h ago", "yesterday", "5 days ago"; the date itself beyond four weeks.
std::string relativeTime(std::int64_t thenMs, std::int64_t nowMs);
// A <time> element: machine-readable datetime, the time of day (or date) and how long ago.
std::string timeElement(std::int64_t unixMs, std::int64_t nowMs);

// The favicon (the game's own 32-pixel icon, carried inside at build time: a source the
// build writes with server/bytes_to_c.cmake) and robots.txt, as served.
std::string_view faviconBytes();
std::string_view robotsText();

// Which rounds of a series (oldest first) a chart draws: every one while there are at
// most `limit`, else the best of each of `limit` equal runs of rounds (so the overall
// best is always among them, and the highs of every stretch show). Indices in order.
std::vector<std::size_t> chartSample(const std::vector<std::int64_t>& points, std::size_t limit = chartMaxPoints);

}  // namespace server
