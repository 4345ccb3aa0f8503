// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/site/site.h"

#include "protocol/protocol.h"
#include "protocol/text.h"
#include "server/http/query.h"
#include "server/http/compress.h"
#include "server/ops/clock.h"
#include "server/site/answers.h"
#include "server/site/pages.h"
#include "server/site/site_web.h"
#include "server/store/boards.h"

#include <boost/beast/http/field.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <thread>
#include <utility>
#include <mutex>
#include <optional>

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
    std::uint64_t buildsRefused = 0;  // waited past siteBuildQueueWait
};

std::shared_ptr<SiteCache> newSiteCache() { return std::make_shared<SiteCache>(); }

int siteBuildSlots()
{
    static const int slots = std::max(1, static_cast<int>(std::thread::hardware_concurrency()) / 2);
    return slots;
}

namespace {

namespace http = boost::beast::http;

constexpr std::string_view jsonContentType = "application/json";
constexpr std::string_view cssContentType = "text/css; charset=utf-8";
constexpr std::string_view pageCacheControl = "max-age=1";
constexpr std::string_view styleCacheControl = "max-age=3600";
constexpr int boardLengths[] = {10, 20, 30};
constexpr const auto& modes = highscore::gameModes;
constexpr std::size_t pageReserveBytes = 16384;

// The game's black and red; every text colour here keeps at least 4.5:1 against its background
// (#ff3b3b on black 5.7:1, #f2f2f2 on black 18:1, black on #ff3b3b 5.7:1).
constexpr std::string_view styleSheet = R"css(:root{color-scheme:dark}
*{box-sizing:border-box}
html{font-size:100%;-webkit-text-size-adjust:100%}
body{margin:0;background:#000;color:#f2f2f2;font-family:system-ui,-apple-system,"Segoe UI",Roboto,"DejaVu Sans",sans-serif;line-height:1.45}
a{color:#ff3b3b}
a:hover,a:focus{color:#fff}
:focus-visible{outline:3px solid #fff;outline-offset:2px}
.hidden{position:absolute;width:1px;height:1px;overflow:hidden;clip:rect(0 0 0 0);white-space:nowrap}
header,main,footer{max-width:72rem;margin:0 auto;padding:0 1rem}
header{border-bottom:3px solid #ff3b3b;padding-top:.5rem;padding-bottom:.5rem;display:flex;flex-wrap:wrap;gap:.4rem 1.5rem;align-items:center;justify-content:space-between}
.brand{color:#ff3b3b;font-weight:800;font-size:clamp(1rem,4vw,1.15rem);text-decoration:none;letter-spacing:.02em;display:inline-block;padding:.2rem 0}
header .play{font-weight:700;display:inline-block;padding:.2rem 0}
h1{color:#ff3b3b;font-size:clamp(1.25rem,4vw,2.25rem);line-height:1.2;margin:.6rem 0 .4rem}
h2{color:#ff3b3b;font-size:1.15rem;margin:0 0 .25rem}
form.search{display:flex;gap:.4rem;align-items:center;flex:1 1 14rem;max-width:24rem}
form.search input{background:#111;color:#f2f2f2;border:2px solid #ff3b3b;border-radius:.25rem;padding:.3rem .5rem;font:inherit;min-width:0;flex:1;min-height:2.25rem}
form.search button{background:#ff3b3b;color:#000;border:0;border-radius:.25rem;padding:.3rem .8rem;font:inherit;font-weight:700;cursor:pointer;min-height:2.25rem}
nav.choices{display:flex;flex-wrap:wrap;gap:.4rem 1rem;align-items:center;margin:.25rem 0 .75rem}
nav.choices ul{list-style:none;display:flex;flex-wrap:wrap;gap:.35rem;margin:0;padding:0}
nav.choices a,.pager a{display:inline-block;min-height:2rem;padding:.2rem .7rem;border:2px solid #ff3b3b;border-radius:1rem;text-decoration:none}
nav.choices a[aria-current]{background:#ff3b3b;color:#000;font-weight:700}
details.more summary{cursor:pointer;display:inline-block;min-height:2rem;padding:.2rem .4rem;color:#ff3b3b}
details.more[open]{flex-basis:100%}
details.more>div{display:flex;flex-wrap:wrap;gap:.5rem 1.25rem;margin-top:.4rem}
.boards{display:grid;grid-template-columns:repeat(auto-fit,minmax(min(100%,30rem),1fr));gap:1rem}
section.card{border:1px solid #5a0000;border-radius:.5rem;padding:.75rem;background:#0b0b0b;min-width:0;margin-bottom:1rem}
.scroll{overflow-x:auto;max-width:100%}
table{border-collapse:collapse;width:100%;font-variant-numeric:tabular-nums}
caption{text-align:left;color:#f2f2f2;padding:0 0 .35rem;font-size:.9rem}
th,td{padding:.3rem .45rem;border-bottom:1px solid #3a0000;text-align:left;vertical-align:top}
thead th{color:#ff3b3b;border-bottom:2px solid #ff3b3b;white-space:nowrap}
td.num,th.num{text-align:right;white-space:nowrap}
tbody th{font-weight:700;color:#ff3b3b}
td.name{overflow-wrap:normal;word-break:keep-all;hyphens:none}
a.show-me{display:block;min-height:1.5rem;font-size:.85em;white-space:normal;text-align:right}
td.name a{display:inline-block;min-height:1.5rem;min-width:1.5rem;padding:.05rem 0}
.narrow{display:none;font-size:.85em}
td.name .narrow{color:#c8c8c8}
time .ago{display:block;color:#c8c8c8;font-size:.85em}
tr.best td,tr.best th{background:#ff3b3b;color:#000}
tr.best a,tr.best .ago{color:#000}
tr.mine td,tr.mine th{background:#161616;border-top:2px solid #fff;border-bottom:2px solid #fff}
.tag{display:inline-block;font-size:.75em;font-weight:700;border:1px solid currentColor;border-radius:.5rem;padding:0 .3rem;margin-left:.3rem;white-space:nowrap}
.empty{color:#f2f2f2;font-style:italic}
.pager{display:flex;flex-wrap:wrap;gap:.5rem;align-items:center;margin:.6rem 0 0;padding:0;list-style:none}
.charts{display:grid;grid-template-columns:repeat(auto-fit,minmax(min(100%,26rem),1fr));gap:1rem;margin-top:.5rem}
figure{margin:0}
figcaption{font-weight:700;margin-bottom:.25rem}
svg.chart{width:100%;height:auto;display:block;background:#000;border:1px solid #3a0000}
svg.chart .axis{stroke:#8c8c8c;stroke-width:1}
svg.chart .line{fill:none;stroke:#ff3b3b;stroke-width:2}
svg.chart .dot{fill:#ff3b3b}
svg.chart .dot.best{fill:#fff;stroke:#ff3b3b;stroke-width:2}
svg.chart .bar{fill:#a30000}
svg.chart .bar.best{fill:#f2f2f2}
svg.chart .mark{stroke:#f2f2f2;stroke-width:2;stroke-dasharray:4 3}
svg.chart text{fill:#f2f2f2;font-size:15px;font-family:inherit}
footer{border-top:1px solid #3a0000;margin-top:1.5rem;padding-top:.75rem;padding-bottom:1.5rem;font-size:.9rem}
@media (min-width:48rem){svg.chart text{font-size:12px}}
@media (max-width:36rem){th,td{padding:.25rem .25rem;font-size:.9rem}thead th,thead th.num{white-space:normal}section.card{padding:.4rem}.wide{display:none}.narrow{display:block}.tag{display:table;margin:.1rem 0 0 auto}header,main,footer{padding-left:.5rem;padding-right:.5rem}}
@media (max-width:22rem){th,td{font-size:.85rem;padding:.2rem .2rem}}
)css";

// ---- text

std::string seconds(std::int64_t ms)
{
    ms = std::max<std::int64_t>(ms, 0);
    const std::int64_t hundredths = ms / 10;
    const std::int64_t frac = hundredths % 100;
    return std::to_string(hundredths / 100) + (frac < 10 ? ".0" : ".") + std::to_string(frac);
}

std::string dateOf(std::int64_t unixMs) { return utcTime(unixMs, "%Y-%m-%d"); }
std::string dateTimeOf(std::int64_t unixMs) { return utcTime(unixMs, "%Y-%m-%d %H:%M"); }

std::string_view periodKey(Period p)
{
    switch (p) {
    case Period::day: return "day";
    case Period::week: return "week";
    case Period::all: break;
    }
    return "all";
}

std::string_view periodTitle(Period p)
{
    switch (p) {
    case Period::day: return "Today";
    case Period::week: return "This week";
    case Period::all: break;
    }
    return "All time";
}

std::string modeName(int mode) { return htmlText(modeTitle(mode)); }

// The mode's operators, for narrow columns.
std::string_view modeSymbol(int mode)
{
    switch (mode) {
    case 1: return "+\xe2\x88\x92";
    case 5: return "\xc3\x97";
    case 9: return "\xc3\xb7";
    default: return "\xc3\x97\xc3\xb7";
    }
}

// The mode's name, or on a phone its operators.
std::string modeLabel(int mode)
{
    return "<span class=\"wide\">" + modeName(mode) + "</span><abbr class=\"narrow\" title=\"" + modeName(mode) + "\">"
           + std::string(modeSymbol(mode)) + "</abbr>";
}

std::string counted(std::size_t n, std::string_view one, std::string_view many)
{
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string playerHref(std::string_view name) { return std::string(playerPathPrefix) + highscore::percentEncode(name); }

// A player's name linked to their page; a round stored without a name is a name of its
// own, shown plainly (it has no page).
std::string playerLink(std::string_view name)
{
    if (name.empty())
        return std::string("<span class=\"noname\">") + std::string(noNameText) + "</span>";
    return "<a href=\"" + playerHref(name) + "\">" + htmlText(name) + "</a>";
}

// ---- requests

struct BoardQuery {
    int mode = 0;  // 0: all four
    int length = 10;
    Period period = Period::all;
    BoardKind kind = BoardKind::players;  // "rounds=all": every round, not each player once
    std::int64_t dateMs = 0;              // the start of a browsed day (day and week boards); 0: now
    PageFrom from = PageFrom::top;        // of a one-mode board: a page after or before a row, or from a rank
    std::int64_t rank = 1;
    BoardCursor cursor;
    std::string mark;  // the name whose row is marked (Windows-1252)
};

inline constexpr int overviewLength = 10;  // rows per mode when all four show
inline constexpr std::int64_t maxBoardRank = 1'000'000'000;
inline constexpr std::int64_t earliestDateMs = 946684800000;  // 2000-01-01: no round is older

// The board's query, each key at most once; empty text when accepted. The JSON API takes
// mode, n and period only.
std::string readBoardQuery(std::string_view target, BoardQuery& out, bool json)
{
    std::vector<QueryPair> query;
    std::string badKey;
    if (!parseQuery(target, query, badKey))
        return "the value of \"" + badKey + "\" is not percent-encoded correctly";
    std::set<std::string> seen;
    bool lengthGiven = false, paged = false;
    for (const QueryPair& p : query) {
        std::int64_t number = 0;
        if (!seen.insert(p.key).second)
            return "\"" + p.key.substr(0, 16) + "\" is given twice";
        if (p.key == "mode") {
            // The mode's word ("multiplication") or its number.
            if (modeOfName(p.value) == 0 && (!parsePlainNumber(p.value, number) || !validMode(number)))
                return "expected mode=1|5|9|13";
            out.mode = modeOfName(p.value) != 0 ? modeOfName(p.value) : static_cast<int>(number);
        } else if (p.key == "n") {
            if (!parsePlainNumber(p.value, number) || (number != 10 && number != 20 && number != 30 && (json || number != boardPageRows)))
                return json ? "expected n=10|20|30" : "expected n=10|20|30|50";
            out.length = static_cast<int>(number);
            lengthGiven = true;
        } else if (p.key == "period") {
            if (p.value == "day")
                out.period = Period::day;
            else if (p.value == "week")
                out.period = Period::week;
            else if (p.value == "all")
                out.period = Period::all;
            else
                return "expected period=day|week|all";
        } else if (json) {
            return "unknown parameter";
        } else if (p.key == "rounds") {
            if (p.value != "all")
                return "expected rounds=all";
            out.kind = BoardKind::rounds;
        } else if (p.key == "date") {
            if (!parseIsoDate(p.value, out.dateMs) || out.dateMs < earliestDateMs || out.dateMs > unixNowMs())
                return "expected date=YYYY-MM-DD, a day up to today";
        } else if (p.key == "after" || p.key == "before") {
            if (!parseCursor(p.value, out.cursor))
                return "expected a page's own link";
            out.from = p.key == "after" ? PageFrom::after : PageFrom::before;
            paged = true;
        } else if (p.key == "rank") {
            if (!parsePlainNumber(p.value, number) || number < 1 || number > maxBoardRank)
                return "expected rank=1 or more";
            out.from = PageFrom::rank;
            out.rank = number;
            paged = true;
        } else if (p.key == "mark") {
            if (p.value.empty() || p.value.size() > static_cast<std::size_t>(maxNameBytes))
                return "expected mark=NAME";
            out.mark = p.value;
            paged = true;
        } else {
            return "unknown parameter";
        }
    }
    if (json && out.mode == 0)
        return "expected mode=1|5|9|13";
    if (seen.count("after") + seen.count("before") + seen.count("rank") > 1)
        return "a page starts after a row, before one or at a rank";
    if (paged && out.mode == 0)
        return "pages, ranks and marks are of one mode's board";
    if (out.dateMs != 0 && out.period == Period::all)
        return "a date is of a day's or a week's board";
    if (!json && !lengthGiven)
        out.length = out.mode == 0 ? overviewLength : boardPageRows;
    if (out.dateMs != 0 && periodStartMs(out.period, out.dateMs) == periodStartMs(out.period, unixNowMs()))
        out.dateMs = 0;  // today, or this week: the board of now
    return {};
}

// The player's name from the rest of the path: percent-encoded Windows-1252 bytes.
bool readPlayerName(std::string_view encoded, std::string& name)
{
    if (encoded.empty() || encoded.size() > static_cast<std::size_t>(maxNameBytes) * 3)
        return false;
    const auto decoded = highscore::percentDecode(encoded);
    if (!decoded || decoded->empty() || decoded->size() > static_cast<std::size_t>(maxNameBytes))
        return false;
    name = *decoded;
    return true;
}

// "?page=N" of a player's rounds: N from 1 to the pages a player's history can fill.
bool readPageNumber(std::string_view query, int& page)
{
    std::int64_t n = 0;
    if (!query.starts_with("?page=") || !parsePlainNumber(query.substr(6), n) || n < 1
        || n > (playerHistoryRounds + roundsPerPage - 1) / roundsPerPage)
        return false;
    page = static_cast<int>(n);
    return true;
}

// The search text of "?q=…" as a form sends it (UTF-8, '+' for spaces), as Windows-1252
// bytes; nullopt when the query is malformed. An empty text is no search.
std::optional<std::string> readSearch(std::string_view target, bool& tooLong, bool& unmappable)
{
    tooLong = unmappable = false;
    const std::size_t q = target.find('?');
    std::string text;
    int seen = 0;
    for (std::string_view rest = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1); !rest.empty();) {
        const std::size_t amp = rest.find('&');
        std::string_view piece = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        if (piece.empty())
            continue;
        if (!piece.starts_with("q=") || ++seen > 1)
            return std::nullopt;
        std::string raw(piece.substr(2));
        std::replace(raw.begin(), raw.end(), '+', ' ');
        const auto decoded = highscore::percentDecode(raw);
        if (!decoded)
            return std::nullopt;
        text = *decoded;
    }
    if (text.size() > maxSearchBytes * 3) {
        tooLong = true;
        return std::string();
    }
    std::string bytes;
    if (!utf8ToCp1252(text, bytes)) {
        unmappable = true;
        return std::string();
    }
    const auto first = bytes.find_first_not_of(' ');
    bytes = first == std::string::npos ? std::string() : bytes.substr(first, bytes.find_last_not_of(' ') - first + 1);
    if (bytes.size() > maxSearchBytes) {
        tooLong = true;
        return std::string();
    }
    return bytes;
}

// ---- page frame

constexpr std::string_view siteName = "Brindle's SumSprint highscores";
constexpr std::string_view siteDescription =
    "The best rounds of Brindle's SumSprint, the mental arithmetic game against the clock: today, this week and of all "
    "time, in four modes, with a page for every player.";

std::string styleHref()
{
    static const std::string href = [] {
        const std::string tag = entityTag(styleSheet);
        return "/style." + tag.substr(1, 12) + ".css";
    }();
    return href;
}

// What the head of a page says of it; every text already escaped.
struct PageMeta {
    std::string title;        // before " – " and the site's name
    std::string description;  // empty: the site's own
    std::string canonical;    // the page's own target; empty: none (error pages)
    std::string search;       // the text of the search form
    std::string siteUrl;      // scheme and host the operator serves the site under; empty: unknown
    bool index = true;        // false: robots are asked not to index it
};

void pageStart(std::string& page, const PageMeta& meta)
{
    page.reserve(pageReserveBytes);
    const std::string description = meta.description.empty() ? std::string(siteDescription) : meta.description;
    page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
    page += meta.title;
    page += " \xe2\x80\x93 ";
    page += siteName;
    page += "</title>\n<meta name=\"description\" content=\"" + description + "\">\n";
    if (!meta.index)
        page += "<meta name=\"robots\" content=\"noindex\">\n";
    page += "<meta property=\"og:type\" content=\"website\">\n<meta property=\"og:site_name\" content=\"";
    page += siteName;
    page += "\">\n<meta property=\"og:title\" content=\"" + meta.title + "\">\n<meta property=\"og:description\" content=\""
            + description + "\">\n";
    if (!meta.canonical.empty() && !meta.siteUrl.empty()) {
        page += "<link rel=\"canonical\" href=\"" + meta.siteUrl + meta.canonical + "\">\n";
        page += "<meta property=\"og:url\" content=\"" + meta.siteUrl + meta.canonical + "\">\n";
    }
    page += "<link rel=\"icon\" href=\"/favicon.ico\" sizes=\"32x32\">\n<link rel=\"stylesheet\" href=\"" + styleHref()
            + "\">\n</head>\n<body>\n<header>\n<a class=\"brand\" href=\"/\">";
    page += siteName;
    page += "</a>\n<a class=\"play\" href=\"/play\">Play in your browser</a>\n<form class=\"search\" action=\"/search\" method=\"get\" role=\"search\">\n"
            "<label for=\"q\" class=\"hidden\">Find a player</label>\n"
            "<input id=\"q\" name=\"q\" type=\"search\" maxlength=\"32\" required placeholder=\"Find a player\"";
    if (!meta.search.empty()) {
        page += " value=\"";
        page += meta.search;
        page += "\"";
    }
    page += ">\n<button type=\"submit\">Search</button>\n</form>\n</header>\n<main>\n";
}

void pageEnd(std::string& page)
{
    page += "</main>\n<footer>Boards in UTC. Points, right answers and times as the game sent them.</footer>\n"
            "</body>\n</html>\n";
}

std::string errorHtml(std::string_view heading, std::string_view sentence)
{
    std::string page;
    PageMeta meta;
    meta.title = htmlText(heading);
    meta.index = false;
    pageStart(page, meta);
    page += "<h1>" + htmlText(heading) + "</h1>\n<p>" + htmlText(sentence) + "</p>\n<p><a href=\"/\">To the boards</a></p>\n";
    pageEnd(page);
    return page;
}

// ---- boards

constexpr std::int64_t dayMs = 86400000;

// The board's address: mode, n, period, kind and date (no page, rank or mark).
std::string boardHref(const BoardQuery& q, std::string_view amp = "&amp;")
{
    std::string href = "/?";
    if (q.mode)
        href += "mode=" + std::string(modeSlug(q.mode)) + std::string(amp);
    href += "n=" + std::to_string(q.length) + std::string(amp) + "period=" + std::string(periodKey(q.period));
    if (q.kind == BoardKind::rounds)
        href += std::string(amp) + "rounds=all";
    if (q.dateMs != 0)
        href += std::string(amp) + "date=" + utcTime(q.dateMs, "%Y-%m-%d");
    return href;
}

// Everything that makes one board page differ from another, for the cache.
std::string boardKey(const BoardQuery& q)
{
    std::string key = boardHref(q, "&") + "|" + std::to_string(static_cast<int>(q.from)) + "|";
    if (q.from == PageFrom::rank)
        key += std::to_string(q.rank);
    else if (q.from != PageFrom::top)
        key += cursorText(q.cursor);
    return key + "|" + q.mark;
}

void choiceLink(std::string& page, const BoardQuery& target, std::string_view label, bool current)
{
    page += "<li><a href=\"" + boardHref(target) + "\"" + (current ? " aria-current=\"page\"" : "") + ">";
    page += label;
    page += "</a></li>";
}

std::string shortDate(std::int64_t ms) { return utcTime(ms, "%d %b %Y"); }

// How the board's period is named: "Today", "17 Dec 2026", "Week of 14 Dec 2026".
std::string periodName(const BoardQuery& q)
{
    if (q.dateMs == 0)
        return std::string(periodTitle(q.period));
    return q.period == Period::day ? shortDate(q.dateMs) : "Week of " + shortDate(periodStartMs(Period::week, q.dateMs));
}

// The period and kind as tabs in one row; date browsing beside; modes and lengths folded
// away until asked for.
void boardChoices(std::string& page, const BoardQuery& q)
{
    BoardQuery base = q;
    base.dateMs = 0;
    page += "<nav class=\"choices\" aria-label=\"Board choices\">\n<ul aria-label=\"Period\">";
    for (Period p : {Period::day, Period::week, Period::all}) {
        BoardQuery t = base;
        t.period = p;
        choiceLink(page, t, periodTitle(p), p == q.period && q.dateMs == 0);
    }
    page += "</ul>\n<ul aria-label=\"Rows\">";
    BoardQuery players = q, rounds = q;
    players.kind = BoardKind::players;
    rounds.kind = BoardKind::rounds;
    choiceLink(page, players, "Players", q.kind == BoardKind::players);
    choiceLink(page, rounds, "All rounds", q.kind == BoardKind::rounds);
    page += "</ul>\n";
    if (q.period != Period::all) {
        const std::int64_t step = q.period == Period::day ? dayMs : 7 * dayMs;
        const std::int64_t shown = periodStartMs(q.period, q.dateMs != 0 ? q.dateMs : unixNowMs());
        const std::int64_t current = periodStartMs(q.period, unixNowMs());
        BoardQuery earlier = q, later = q;
        earlier.dateMs = shown - step;
        later.dateMs = shown + step >= current ? 0 : shown + step;
        const std::string unit = q.period == Period::day ? "day" : "week";
        page += "<ul aria-label=\"Browse by date\"><li><a rel=\"prev\" href=\"" + boardHref(earlier) + "\">\xe2\x86\x90 Previous "
                + unit + "</a></li>";
        if (q.dateMs != 0)
            page += "<li><a rel=\"next\" href=\"" + boardHref(later) + "\">Next " + unit + " \xe2\x86\x92</a></li>";
        page += "</ul>\n";
    }
    page += "<details class=\"more\"><summary>Mode and length</summary><div>\n<ul aria-label=\"Mode\">";
    BoardQuery all = q;
    all.mode = 0;
    all.length = overviewLength;
    choiceLink(page, all, "All modes", q.mode == 0);
    for (int m : modes) {
        BoardQuery t = q;
        t.mode = m;
        if (q.mode == 0)
            t.length = boardPageRows;
        choiceLink(page, t, modeName(m), m == q.mode);
    }
    page += "</ul>\n<ul aria-label=\"Length\">";
    for (int n : {10, 20, 30, boardPageRows}) {
        if (q.mode == 0 && n == boardPageRows)
            continue;
        BoardQuery t = q;
        t.length = n;
        choiceLink(page, t, "Top " + std::to_string(n), n == q.length);
    }
    page += "</ul>\n</div></details>\n</nav>\n";
}

std::string rowsWord(const BoardQuery& q, std::int64_t n)
{
    return q.kind == BoardKind::players ? (n == 1 ? "player" : "players") : (n == 1 ? "round" : "rounds");
}

void boardTable(std::string& page, int mode, const BoardQuery& q, const BoardPage& board, std::int64_t nowMs)
{
    const std::string id = "m" + std::to_string(mode);
    page += "<section class=\"card\">\n<h2 id=\"" + id + "\">" + modeName(mode) + "</h2>\n";
    if (board.rows.empty()) {
        page += std::string("<p class=\"empty\">") + (board.total == 0 ? "No rounds in this period yet." : "No rows here: the board is shorter.")
                + "</p>\n</section>\n";
        return;
    }
    const std::int64_t first = board.rows.front().rank, last = board.rows.back().rank;
    const std::string range = first == 1 && q.from == PageFrom::top ? "Top " + std::to_string(q.length)
                                                                    : "Ranks " + std::to_string(first) + " to " + std::to_string(last);
    page += "<div class=\"scroll\" tabindex=\"0\" role=\"region\" aria-labelledby=\"" + id + "\"><table class=\"board\">\n<caption>"
            + range + ", " + periodName(q) + (q.period == Period::all ? "" : " (UTC)") + ", " + modeName(mode) + ": "
            + std::to_string(board.total) + " " + rowsWord(q, board.total)
            + "</caption>\n<thead><tr><th scope=\"col\" class=\"num\">Rank</th><th scope=\"col\">Name</th>"
              "<th scope=\"col\" class=\"num\">Points</th><th scope=\"col\" class=\"num wide\">Right</th>"
              "<th scope=\"col\" class=\"num wide\">Time (s)</th><th scope=\"col\">When</th></tr></thead>\n<tbody>\n";
    bool marked = false;
    for (const BoardRow& row : board.rows) {
        const Entry& e = row.entry;
        const bool mine = !q.mark.empty() && e.name == q.mark;
        page += std::string(mine ? (marked ? "<tr class=\"mine\">" : "<tr class=\"mine\" id=\"me\">") : "<tr>")
                + "<th scope=\"row\" class=\"num\">" + std::to_string(row.rank) + "</th><td class=\"name\">"
                + (e.name.empty() ? playerLink(e.name)
                                  : "<a href=\"" + playerHref(e.name) + "\"" + (mine ? " aria-current=\"true\"" : "") + ">"
                                        + htmlText(e.name) + "</a>")
                + "</td><td class=\"num\">" + std::to_string(e.points - 1) + "</td><td class=\"num wide\">"
                + std::to_string(e.right - 1) + "</td><td class=\"num wide\">" + seconds(e.time - 1) + "</td><td>"
                + timeElement(e.receivedMs, nowMs) + "</td></tr>\n";
        marked = marked || mine;
    }
    page += "</tbody>\n</table></div>\n";
    if (q.mode == 0) {
        if (board.more_after) {
            BoardQuery whole = q;
            whole.mode = mode;
            whole.length = boardPageRows;
            page += "<p><a href=\"" + boardHref(whole) + "\">The whole board of " + std::to_string(board.total) + " "
                    + rowsWord(q, board.total) + "</a></p>\n";
        }
    } else if (board.more_before || board.more_after) {
        // Keyset pages: the page after a row stays the same when rounds arrive elsewhere.
        const std::string base = boardHref(q);
        page += "<nav aria-label=\"Pages of the board\"><ul class=\"pager\">";
        if (board.more_before)
            page += "<li><a rel=\"prev\" href=\"" + base + "&amp;before=" + cursorText(cursorOf(board.rows.front().entry))
                    + "\">Higher ranks</a></li>";
        if (board.more_after)
            page += "<li><a rel=\"next\" href=\"" + base + "&amp;after=" + cursorText(cursorOf(board.rows.back().entry))
                    + "\">Lower ranks</a></li>";
        page += "</ul></nav>\n";
    }
    page += "</section>\n";
}

std::string boardTitle(const BoardQuery& q)
{
    const std::string what = " top " + std::to_string(q.length) + (q.kind == BoardKind::players ? " players" : " rounds");
    std::string title;
    if (q.dateMs != 0)
        title = "The" + what + (q.period == Period::day ? " of " + shortDate(q.dateMs)
                                                        : " of the week of " + shortDate(periodStartMs(Period::week, q.dateMs)));
    else
        title = (q.period == Period::day ? "Today's" : q.period == Period::week ? "This week's" : "All-time") + what;
    title += q.mode ? " in " + modeName(q.mode) : std::string(", every mode");
    if (q.from == PageFrom::rank)
        title += ", from rank " + std::to_string(q.rank);
    else if (q.from != PageFrom::top)
        title += q.from == PageFrom::after ? ", the next ranks" : ", the ranks above";
    return title;
}

std::string boardPage(const BoardQuery& q, const std::array<BoardPage, modeCount>& boards, std::int64_t nowMs,
                      const std::string& siteUrl)
{
    std::string page;
    PageMeta meta;
    meta.title = boardTitle(q);
    meta.description = meta.title + " of Brindle's SumSprint, the mental arithmetic game against the clock: ranks, "
                                    "points, right answers and times, with a page for every player.";
    BoardQuery plain = q;
    plain.from = PageFrom::top;
    meta.canonical = boardHref(plain);
    meta.siteUrl = siteUrl;
    meta.index = q.from == PageFrom::top && q.mark.empty();
    pageStart(page, meta);
    page += "<h1>" + meta.title + "</h1>\n";
    boardChoices(page, q);
    page += "<div class=\"boards\">\n";
    for (int i = 0; i < modeCount; ++i)
        if (q.mode == 0 || q.mode == modes[i])
            boardTable(page, modes[i], q, boards[static_cast<std::size_t>(i)], nowMs);
    page += "</div>\n";
    pageEnd(page);
    return page;
}

nlohmann::json entryJson(const Entry& e)
{
    return {{"name", cp1252ToUtf8(e.name)}, {"points", e.points - 1}, {"right", e.right - 1},
            {"wrong", e.wrong - 1},         {"timeMs", e.time - 1},   {"date", dateOf(e.receivedMs)},
            {"receivedMs", e.receivedMs}};
}

std::string boardJson(int mode, const BoardQuery& q, std::int64_t nowMs, const std::vector<Entry>& top)
{
    nlohmann::json entries = nlohmann::json::array();
    std::int64_t rank = 0;
    for (const Entry& e : top) {
        nlohmann::json row = entryJson(e);
        row["rank"] = ++rank;
        entries.push_back(std::move(row));
    }
    nlohmann::json doc = {{"mode", mode},
                          {"modeName", cp1252ToUtf8(modeTitle(mode))},
                          {"period", periodKey(q.period)},
                          {"n", q.length},
                          {"entries", std::move(entries)}};
    if (q.period != Period::all)
        doc["periodStartMs"] = periodStartMs(q.period, nowMs);
    return doc.dump();
}

// ---- charts

// Points over time of one mode's rounds (oldest first): at most chartMaxPoints of them, the
// best of each stretch when there are more, as a line with a dot per shown round and the
// player's best drawn larger and named.
std::string pointsChart(int mode, const std::vector<const Entry*>& all)
{
    constexpr int left = 52, right = 10, top = 24, bottom = 30;
    const int w = chartWidth - left - right, h = chartHeight - top - bottom;
    std::vector<std::int64_t> points;
    points.reserve(all.size());
    for (const Entry* e : all)
        points.push_back(e->points);
    std::vector<const Entry*> rounds;
    for (std::size_t i : chartSample(points))
        rounds.push_back(all[i]);
    std::int64_t minT = rounds.front()->receivedMs, maxT = minT, maxP = 1;
    const Entry* best = rounds.front();
    for (const Entry* e : rounds) {
        minT = std::min(minT, e->receivedMs);
        maxT = std::max(maxT, e->receivedMs);
        maxP = std::max(maxP, e->points - 1);
        if (e->points > best->points)
            best = e;
    }
    auto x = [&](std::int64_t t) {
        return maxT == minT ? left + w / 2 : left + static_cast<int>((t - minT) * w / (maxT - minT));
    };
    auto y = [&](std::int64_t p) { return top + h - static_cast<int>(std::max<std::int64_t>(p, 0) * h / maxP); };
    const std::string id = "c" + std::to_string(mode);
    const bool thinned = rounds.size() < all.size();
    std::string svg = "<svg class=\"chart points\" viewBox=\"0 0 " + std::to_string(chartWidth) + " "
                      + std::to_string(chartHeight) + "\" role=\"img\" aria-labelledby=\"" + id + "t\">\n<title id=\"" + id
                      + "t\">Points of " + (thinned ? "the best of every " + std::to_string((all.size() + rounds.size() - 1) / rounds.size()) + " of " : std::string("all "))
                      + counted(all.size(), "round", "rounds") + " in " + modeName(mode) + ", oldest left; best "
                      + std::to_string(best->points - 1) + " points on " + dateOf(best->receivedMs) + "</title>\n";
    svg += "<line class=\"axis\" x1=\"" + std::to_string(left) + "\" y1=\"" + std::to_string(top + h) + "\" x2=\""
           + std::to_string(left + w) + "\" y2=\"" + std::to_string(top + h) + "\"/>\n";
    svg += "<line class=\"axis\" x1=\"" + std::to_string(left) + "\" y1=\"" + std::to_string(top) + "\" x2=\""
           + std::to_string(left) + "\" y2=\"" + std::to_string(top + h) + "\"/>\n";
    svg += "<text x=\"" + std::to_string(left - 5) + "\" y=\"" + std::to_string(top + 10) + "\" text-anchor=\"end\">"
           + std::to_string(maxP) + "</text>\n<text x=\"" + std::to_string(left - 5) + "\" y=\""
           + std::to_string(top + h) + "\" text-anchor=\"end\">0</text>\n";
    svg += "<text x=\"" + std::to_string(left) + "\" y=\"" + std::to_string(chartHeight - 8) + "\">" + dateOf(minT)
           + "</text>\n<text x=\"" + std::to_string(left + w) + "\" y=\"" + std::to_string(chartHeight - 8)
           + "\" text-anchor=\"end\">" + dateOf(maxT) + "</text>\n";
    std::string line;
    std::string dots;
    for (const Entry* e : rounds) {
        const std::string px = std::to_string(x(e->receivedMs)), py = std::to_string(y(e->points - 1));
        line += px + "," + py + " ";
        dots += "<circle class=\"dot" + std::string(e == best ? " best" : "") + "\" cx=\"" + px + "\" cy=\"" + py
                + "\" r=\"" + (e == best ? "6" : "3") + "\"><title>" + std::to_string(e->points - 1) + " points, "
                + dateTimeOf(e->receivedMs) + " UTC" + (e == best ? ", the best" : "") + "</title></circle>\n";
    }
    if (rounds.size() > 1)
        svg += "<polyline class=\"line\" points=\"" + line + "\"/>\n";
    const int bx = x(best->receivedMs);
    svg += dots + "<text x=\"" + std::to_string(bx) + "\" y=\"" + std::to_string(top - 8) + "\" text-anchor=\""
           + (bx > left + w / 2 ? "end" : "start") + "\">best " + std::to_string(best->points - 1) + "</text>\n</svg>\n";
    return svg;
}

// The mode's rounds per range of points, the range of the player's best drawn light and marked.
std::string histogramChart(int mode, const std::vector<HistogramBar>& bars, std::int64_t bestPoints)
{
    constexpr int left = 52, right = 10, top = 24, bottom = 30;
    const int w = chartWidth - left - right, h = chartHeight - top - bottom;
    const std::int64_t highest = std::max(bars.empty() ? 0 : bars.back().fromPoints, bestPoints);
    const std::int64_t buckets = highest / histogramBucketPoints + 1;
    const std::int64_t perBar = (buckets + histogramMaxBars - 1) / histogramMaxBars;  // buckets merged into one bar
    const std::int64_t barCount = (buckets + perBar - 1) / perBar;
    std::vector<std::int64_t> counts(static_cast<std::size_t>(barCount), 0);
    for (const HistogramBar& b : bars)
        counts[static_cast<std::size_t>(b.fromPoints / histogramBucketPoints / perBar)] += b.rounds;
    const std::int64_t maxCount = std::max<std::int64_t>(1, *std::max_element(counts.begin(), counts.end()));
    const std::int64_t bestBar = bestPoints / histogramBucketPoints / perBar;
    const std::int64_t barPoints = perBar * histogramBucketPoints;
    const std::string id = "h" + std::to_string(mode);
    std::string svg = "<svg class=\"chart histogram\" viewBox=\"0 0 " + std::to_string(chartWidth) + " "
                      + std::to_string(chartHeight) + "\" role=\"img\" aria-labelledby=\"" + id + "t\">\n<title id=\"" + id
                      + "t\">Rounds of all players in " + modeName(mode) + " per " + std::to_string(barPoints)
                      + " points; this player's best, " + std::to_string(bestPoints) + " points, marked</title>\n";
    svg += "<line class=\"axis\" x1=\"" + std::to_string(left) + "\" y1=\"" + std::to_string(top + h) + "\" x2=\""
           + std::to_string(left + w) + "\" y2=\"" + std::to_string(top + h) + "\"/>\n";
    svg += "<text x=\"" + std::to_string(left - 6) + "\" y=\"" + std::to_string(top + 10) + "\" text-anchor=\"end\">"
           + std::to_string(maxCount) + "</text>\n<text x=\"" + std::to_string(left - 6) + "\" y=\""
           + std::to_string(top + h) + "\" text-anchor=\"end\">0</text>\n";
    svg += "<text x=\"" + std::to_string(left) + "\" y=\"" + std::to_string(chartHeight - 8) + "\">0</text>\n<text x=\""
           + std::to_string(left + w) + "\" y=\"" + std::to_string(chartHeight - 8) + "\" text-anchor=\"end\">"
           + std::to_string(barCount * barPoints) + " points</text>\n";
    const double slot = static_cast<double>(w) / static_cast<double>(barCount);
    for (std::int64_t i = 0; i < barCount; ++i) {
        const std::int64_t n = counts[static_cast<std::size_t>(i)];
        const int bh = static_cast<int>(n * h / maxCount);
        const int bx = left + static_cast<int>(static_cast<double>(i) * slot);
        const int bw = std::max(1, static_cast<int>(slot) - 1);
        svg += "<rect class=\"bar" + std::string(i == bestBar ? " best" : "") + "\" x=\"" + std::to_string(bx) + "\" y=\""
               + std::to_string(top + h - bh) + "\" width=\"" + std::to_string(bw) + "\" height=\"" + std::to_string(bh)
               + "\"><title>" + std::to_string(i * barPoints) + "\xe2\x80\x93" + std::to_string((i + 1) * barPoints - 1)
               + " points: " + std::to_string(n) + " rounds</title></rect>\n";
    }
    const int mx = left + static_cast<int>((static_cast<double>(bestPoints) / static_cast<double>(barPoints)) * slot);
    svg += "<line class=\"mark best\" x1=\"" + std::to_string(mx) + "\" y1=\"" + std::to_string(top - 4) + "\" x2=\""
           + std::to_string(mx) + "\" y2=\"" + std::to_string(top + h) + "\"/>\n<text x=\"" + std::to_string(mx)
           + "\" y=\"" + std::to_string(top - 8) + "\" text-anchor=\""
           + (mx > left + w / 2 ? "end" : "start") + "\">best " + std::to_string(bestPoints) + "</text>\n</svg>\n";
    return svg;
}

// ---- player page

struct PlayerData {
    std::array<PlayerMode, modeCount> modes;
    std::vector<Entry> rounds;  // newest first, up to playerHistoryRounds
    std::array<std::shared_ptr<const std::vector<HistogramBar>>, modeCount> histograms;
    std::array<Standing, modeCount> standings;  // on each mode's all-time board of players
    bool known() const
    {
        return std::any_of(modes.begin(), modes.end(), [](const PlayerMode& m) { return m.rounds > 0; });
    }
};

std::string ordinal(std::int64_t n)
{
    const std::int64_t tens = n % 100, ones = n % 10;
    const char* suffix = tens >= 11 && tens <= 13 ? "th" : ones == 1 ? "st" : ones == 2 ? "nd" : ones == 3 ? "rd" : "th";
    return std::to_string(n) + suffix;
}

// The ids of the rounds that beat every earlier round of the player in their mode.
std::set<std::int64_t> newBests(const std::vector<Entry>& newestFirst)
{
    std::set<std::int64_t> out;
    std::array<std::int64_t, modeCount> best{};
    for (auto it = newestFirst.rbegin(); it != newestFirst.rend(); ++it) {
        auto& b = best[static_cast<std::size_t>(modeIndex(it->mode))];
        if (it->points > b) {
            b = it->points;
            out.insert(it->id);
        }
    }
    return out;
}

std::string playerPage(const std::string& name, const PlayerData& d, int pageNumber, std::int64_t nowMs,
                       const std::string& siteUrl)
{
    std::string page;
    PageMeta meta;
    meta.title = htmlText(name) + (pageNumber > 1 ? ", rounds page " + std::to_string(pageNumber) : std::string());
    std::int64_t played = 0;
    for (const PlayerMode& m : d.modes)
        played += m.rounds;
    meta.description = htmlText(name) + "'s rounds of Brindle's SumSprint: " + counted(static_cast<std::size_t>(played), "round", "rounds")
                       + ", the best per mode with its rank, points over time and every round played.";
    meta.canonical = playerHref(name) + (pageNumber > 1 ? "?page=" + std::to_string(pageNumber) : std::string());
    meta.siteUrl = siteUrl;
    pageStart(page, meta);
    page += "<h1><span class=\"player-name\">" + htmlText(name) + "</span></h1>\n";
    page += "<section class=\"card\">\n<h2 id=\"best\">Best rounds</h2>\n"
            "<div class=\"scroll\" tabindex=\"0\" role=\"region\" aria-labelledby=\"best\"><table class=\"summary\">\n"
            "<caption>Best round per mode, its rank among all rounds of the mode, and the rounds played</caption>\n"
            "<thead><tr><th scope=\"col\">Mode</th><th scope=\"col\" class=\"num\">Best points</th>"
            "<th scope=\"col\" class=\"num wide\">Rank</th><th scope=\"col\" class=\"num\">Among players</th>"
            "<th scope=\"col\" class=\"num wide\">Rounds played</th>"
            "<th scope=\"col\" class=\"num wide\">Time (s)</th><th scope=\"col\" class=\"wide\">When</th></tr></thead>\n<tbody>\n";
    for (const PlayerMode& m : d.modes) {
        page += "<tr><th scope=\"row\">" + modeName(m.mode) + "</th>";
        if (m.rounds == 0) {
            page += "<td class=\"num\">\xe2\x80\x93</td><td class=\"num wide\">\xe2\x80\x93</td><td class=\"num\">\xe2\x80\x93</td>"
                    "<td class=\"num wide\">0</td>"
                    "<td class=\"num wide\">\xe2\x80\x93</td><td class=\"wide\">\xe2\x80\x93</td></tr>\n";
            continue;
        }
        const Standing& st = d.standings[static_cast<std::size_t>(modeIndex(m.mode))];
        std::string among = "\xe2\x80\x93";
        if (st.played) {
            BoardQuery board;
            board.mode = m.mode;
            board.length = boardPageRows;
            among = ordinal(st.playerRank) + " of " + std::to_string(st.players) + "<a class=\"show-me\" href=\""
                    + boardHref(board) + "&amp;rank=" + std::to_string(st.pageStartRank) + "&amp;mark="
                    + highscore::percentEncode(name) + "#me\">Show me on the board</a>";
        }
        page += "<td class=\"num\">" + std::to_string(m.best.points - 1) + "</td><td class=\"num wide\">"
                + std::to_string(m.rank) + " of " + std::to_string(m.entriesInMode) + "</td><td class=\"num\">" + among
                + "</td><td class=\"num wide\">"
                + std::to_string(m.rounds) + "</td><td class=\"num wide\">" + seconds(m.best.time - 1) + "</td><td class=\"wide\">"
                + timeElement(m.best.receivedMs, nowMs) + "</td></tr>\n";
    }
    page += "</tbody>\n</table></div>\n</section>\n";
    for (std::size_t i = 0; i < modeCount; ++i) {
        const PlayerMode& m = d.modes[i];
        if (m.rounds == 0)
            continue;
        std::vector<const Entry*> history;  // oldest first
        for (auto it = d.rounds.rbegin(); it != d.rounds.rend(); ++it)
            if (it->mode == m.mode)
                history.push_back(&*it);
        page += "<section class=\"card charts-of\">\n<h2 id=\"g"
                + std::to_string(m.mode) + "\">" + modeName(m.mode) + "</h2>\n<div class=\"charts\">\n";
        if (!history.empty())
            page += "<figure>\n<figcaption>Points over time (" + counted(history.size(), "round", "rounds")
                    + ")</figcaption>\n" + pointsChart(m.mode, history) + "</figure>\n";
        if (d.histograms[i])
            page += "<figure>\n<figcaption>All players' points, this player's best marked</figcaption>\n"
                    + histogramChart(m.mode, *d.histograms[i], m.best.points - 1) + "</figure>\n";
        page += "</div>\n</section>\n";
    }
    const std::size_t pages = std::max<std::size_t>(1, (d.rounds.size() + roundsPerPage - 1) / roundsPerPage);
    const std::size_t shown = std::min<std::size_t>(static_cast<std::size_t>(pageNumber), pages);
    const std::size_t from = (shown - 1) * roundsPerPage, to = std::min(d.rounds.size(), from + roundsPerPage);
    const std::set<std::int64_t> records = newBests(d.rounds);
    page += "<section class=\"card\">\n<h2 id=\"last\">Rounds</h2>\n"
            "<div class=\"scroll\" tabindex=\"0\" role=\"region\" aria-labelledby=\"last\"><table class=\"rounds\">\n<caption>"
            + (d.rounds.empty() ? std::string("No rounds") : "Rounds " + std::to_string(from + 1) + " to " + std::to_string(to) + " of "
                                                                 + std::to_string(d.rounds.size()))
            + ", newest first (UTC)</caption>\n<thead><tr><th scope=\"col\">Received</th><th scope=\"col\">Mode</th>"
              "<th scope=\"col\" class=\"num\">Points</th><th scope=\"col\" class=\"num wide\">Right</th>"
              "<th scope=\"col\" class=\"num wide\">Wrong</th><th scope=\"col\" class=\"num wide\">Time (s)</th></tr></thead>\n<tbody>\n";
    for (std::size_t k = from; k < to; ++k) {
        const Entry& e = d.rounds[k];
        const bool best = std::any_of(d.modes.begin(), d.modes.end(), [&](const PlayerMode& m) { return m.best.id == e.id; });
        const bool record = records.contains(e.id);
        page += std::string(best ? "<tr class=\"best\">" : "<tr>") + "<th scope=\"row\">" + timeElement(e.receivedMs, nowMs)
                + "</th><td>" + modeLabel(e.mode) + "</td><td class=\"num\">" + std::to_string(e.points - 1)
                + (best ? "<span class=\"tag\">best</span>" : record ? "<span class=\"tag\">new best</span>" : "")
                + "</td><td class=\"num wide\">" + std::to_string(e.right - 1) + "</td><td class=\"num wide\">"
                + std::to_string(e.wrong - 1) + "</td><td class=\"num wide\">" + seconds(e.time - 1) + "</td></tr>\n";
    }
    page += "</tbody>\n</table></div>\n";
    if (pages > 1) {
        const std::string base = playerHref(name);
        page += "<nav aria-label=\"Pages of rounds\"><ul class=\"pager\">";
        if (shown > 1)
            page += "<li><a rel=\"prev\" href=\"" + base + (shown == 2 ? std::string() : "?page=" + std::to_string(shown - 1))
                    + "\">Newer rounds</a></li>";
        page += "<li>Page " + std::to_string(shown) + " of " + std::to_string(pages) + "</li>";
        if (shown < pages)
            page += "<li><a rel=\"next\" href=\"" + base + "?page=" + std::to_string(shown + 1) + "\">Older rounds</a></li>";
        page += "</ul></nav>\n";
    }
    page += "</section>\n";
    pageEnd(page);
    return page;
}

std::string playerJson(const std::string& name, const PlayerData& d)
{
    nlohmann::json modesJson = nlohmann::json::array();
    for (const PlayerMode& m : d.modes) {
        nlohmann::json one = {{"mode", m.mode}, {"modeName", cp1252ToUtf8(modeTitle(m.mode))}, {"rounds", m.rounds}};
        if (m.rounds > 0) {
            one["best"] = entryJson(m.best);
            one["rank"] = m.rank;
            one["entriesInMode"] = m.entriesInMode;
        } else {
            one["best"] = nullptr;
        }
        modesJson.push_back(std::move(one));
    }
    nlohmann::json rounds = nlohmann::json::array();
    for (const Entry& e : d.rounds) {
        if (rounds.size() == static_cast<std::size_t>(playerRoundsShown))
            break;  // the API keeps to the latest rounds
        nlohmann::json one = entryJson(e);
        one.erase("name");
        one["mode"] = e.mode;
        rounds.push_back(std::move(one));
    }
    return nlohmann::json{{"name", cp1252ToUtf8(name)}, {"modes", std::move(modesJson)}, {"rounds", std::move(rounds)}}
        .dump();
}

// ---- search

// A name as people sort it: letters without case or accents ("Zoë" among the Z, "bob"
// beside "Bob"), the bytes themselves deciding between equals.
std::string collationKey(std::string_view cp1252)
{
    // Windows-1252 0xC0..0xFF folded to their base letters.
    static constexpr std::string_view latin[64] = {
        "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
        "d", "n", "o", "o", "o", "o", "o", "\xd7", "o", "u", "u", "u", "u", "y", "th", "ss",
        "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
        "d", "n", "o", "o", "o", "o", "o", "\xf7", "o", "u", "u", "u", "u", "y", "th", "y"};
    std::string key;
    for (char ch : cp1252) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 'A' && c <= 'Z')
            key += static_cast<char>(c - 'A' + 'a');
        else if (c >= 0xC0)
            key += latin[c - 0xC0];
        else if (c == 0x8A || c == 0x9A)
            key += 's';
        else if (c == 0x8E || c == 0x9E)
            key += 'z';
        else if (c == 0x8C || c == 0x9C)
            key += "oe";
        else if (c == 0x9F)
            key += 'y';
        else
            key += ch;
    }
    return key;
}

struct Found {
    std::string name;
    std::array<PlayerMode, modeCount> modes;
    std::int64_t lastMs = 0;
};

std::string searchPage(const std::string& text, const std::vector<Found>& found, std::string_view problem,
                       std::int64_t nowMs)
{
    std::string page;
    PageMeta meta;
    meta.title = text.empty() ? std::string("Find a player") : "Players named like \xe2\x80\x9c" + htmlText(text) + "\xe2\x80\x9d";
    meta.description = "Find a player of Brindle's SumSprint by a part of the name: best points per mode and when they last played.";
    meta.search = htmlText(text);
    pageStart(page, meta);
    page += "<h1>" + meta.title + "</h1>\n";
    if (!problem.empty()) {
        page += "<p>";
        page += problem;
        page += "</p>\n";
    } else if (found.empty()) {
        page += "<p>No player's name holds \xe2\x80\x9c" + htmlText(text) + "\xe2\x80\x9d.</p>\n";
    } else {
        page += "<section class=\"card\">\n<h2 id=\"found\">"
                + counted(found.size(), "player", "players")
                + (found.size() >= static_cast<std::size_t>(maxSearchResults) ? " (the first " + std::to_string(maxSearchResults) + ")" : std::string())
                + "</h2>\n<div class=\"scroll\" tabindex=\"0\" role=\"region\" aria-labelledby=\"found\"><table class=\"found\">\n"
                  "<caption>Names holding \xe2\x80\x9c" + htmlText(text) + "\xe2\x80\x9d, their best points per mode and their last round</caption>\n"
                  "<thead><tr><th scope=\"col\">Name</th>";
        for (int m : modes)
            page += "<th scope=\"col\" class=\"num\"><abbr title=\"" + modeName(m) + "\">" + std::string(modeSymbol(m)) + "</abbr></th>";
        page += "<th scope=\"col\" class=\"wide\">Last played</th></tr></thead>\n<tbody>\n";
        for (const Found& f : found) {
            // On a phone the last round shows under the name instead of in a column of its own.
            page += "<tr><td class=\"name\"><a href=\"" + playerHref(f.name) + "\">" + htmlText(f.name) + "</a>"
                    + (f.lastMs ? "<span class=\"narrow\" aria-hidden=\"true\">" + relativeTime(f.lastMs, nowMs) + "</span>" : std::string())
                    + "</td>";
            for (const PlayerMode& m : f.modes)
                page += "<td class=\"num\">"
                        + (m.rounds ? std::to_string(m.best.points - 1) : std::string("\xe2\x80\x93")) + "</td>";
            page += "<td class=\"wide\">" + (f.lastMs ? timeElement(f.lastMs, nowMs) : std::string("\xe2\x80\x93")) + "</td></tr>\n";
        }
        page += "</tbody>\n</table></div>\n</section>\n";
    }
    pageEnd(page);
    return page;
}

// ---- answers

Response answerOf(unsigned status, std::string_view type, std::shared_ptr<const std::string> body)
{
    Response res;
    res.status = status;
    res.contentType = type;
    res.body = std::move(body);
    return res;
}

Response fresh(unsigned status, std::string_view type, std::string body)
{
    return answerOf(status, type, std::make_shared<const std::string>(std::move(body)));
}

std::int64_t wallNowSeconds() { return unixNowMs() / 1000; }

// A body in both encodings: as built and gzipped (null when compression gains nothing).
struct Encoded {
    std::shared_ptr<const std::string> plain, gzip;
    std::string tag, gzipTag;  // strong validators differ per encoding
};

Encoded encoded(std::shared_ptr<const std::string> body)
{
    Encoded e;
    e.plain = std::move(body);
    e.tag = entityTag(*e.plain);
    if (e.plain->size() >= minCompressBytes)
        if (auto z = gzipCompress(*e.plain); z && z->size() < e.plain->size()) {
            e.gzip = std::make_shared<const std::string>(std::move(*z));
            e.gzipTag = e.tag.substr(0, e.tag.size() - 1) + "-gz\"";
        }
    return e;
}

bool clientAcceptsGzip(const Request& req)
{
    const auto it = req.find(http::field::accept_encoding);
    return it != req.end() && acceptsGzip(it->value());
}

// The body in the encoding the client takes, with Content-Encoding and Vary.
void chooseEncoding(const Request& req, const Encoded& e, Response& res, std::string* tag = nullptr)
{
    if (tag)
        *tag = e.tag;
    if (!e.gzip)
        return;
    res.headers.emplace_back("Vary", "Accept-Encoding");
    if (!clientAcceptsGzip(req))
        return;
    if (res.status != 304)
        res.body = e.gzip;
    res.headers.emplace_back("Content-Encoding", "gzip");
    if (tag)
        *tag = e.gzipTag;
}

// A 200 answer with its validators, or 304 when the client holds it already: If-None-Match
// decides when sent, else If-Modified-Since against `modified` (Unix seconds).
Response validated(const Request& req, std::string_view type, const Encoded& e, std::int64_t modified,
                   std::string_view cacheControl)
{
    bool holds = false;
    const bool gz = e.gzip && clientAcceptsGzip(req);
    const std::string& tag = gz ? e.gzipTag : e.tag;
    if (const auto match = req.find(http::field::if_none_match); match != req.end()) {
        holds = tagMatches(match->value(), tag);
    } else if (const auto since = req.find(http::field::if_modified_since); since != req.end()) {
        const auto t = parseHttpDate(since->value());
        holds = t && modified <= *t;
    }
    static const auto nothing = std::make_shared<const std::string>();
    Response res = answerOf(holds ? 304 : 200, type, holds ? nothing : e.plain);
    chooseEncoding(req, e, res);
    res.headers.emplace_back("ETag", tag);
    res.headers.emplace_back("Last-Modified", httpDate(modified));
    res.headers.emplace_back("Cache-Control", std::string(cacheControl));
    return res;
}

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

// Called with the shard's lock held. Expired answers go first, then the oldest until the
// new one fits: a shard never holds more than its part, the cache never more than siteCacheBytes.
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

StoreResult histogramOf(SiteService& service, int mode, std::shared_ptr<const std::vector<HistogramBar>>& out,
                        std::string& error)
{
    SiteCache& cache = *service.site;
    const auto index = static_cast<std::size_t>(modeIndex(mode));
    const auto now = Clock::now();
    {
        std::lock_guard guard(cache.histogramLock);
        if (cache.histograms[index].bars && cache.histograms[index].expires > now) {
            out = cache.histograms[index].bars;
            return StoreResult::ok;
        }
    }
    auto bars = std::make_shared<std::vector<HistogramBar>>();
    if (const StoreResult r = pointsHistogram(*service.store, mode, *bars, error); r != StoreResult::ok)
        return r;
    out = bars;
    std::lock_guard guard(cache.histogramLock);
    cache.histograms[index] = {Clock::now() + siteCacheLifetime, out};
    return StoreResult::ok;
}

// What a built answer is: its status and body, or the store's failure.
struct Built {
    unsigned status = 200;
    std::string_view type;
    std::string body;
    StoreResult failure = StoreResult::ok;
    std::string error;
};

Built buildBoard(SiteService& service, const BoardQuery& q, bool json)
{
    Built b;
    const std::int64_t nowMs = unixNowMs();
    if (json) {  // the API lists rounds, as it always did
        std::vector<Entry> top;
        b.failure = periodTop(*service.store, q.mode, q.period, q.length, nowMs, top, b.error);
        b.type = jsonContentType;
        if (b.failure == StoreResult::ok)
            b.body = boardJson(q.mode, q, nowMs, top);
        return b;
    }
    std::array<BoardPage, modeCount> boards;
    for (int i = 0; i < modeCount; ++i) {
        if (q.mode != 0 && q.mode != modes[i])
            continue;
        BoardRequest r;
        r.mode = modes[i];
        r.period = q.period;
        r.atMs = q.dateMs != 0 ? q.dateMs : nowMs;
        r.kind = q.kind;
        r.length = q.length;
        r.from = q.from;
        r.rank = q.rank;
        r.cursor = q.cursor;
        b.failure = readBoard(*service.store, r, boards[static_cast<std::size_t>(i)], b.error);
        if (b.failure != StoreResult::ok)
            return b;
    }
    b.type = sitePageContentType;
    b.body = boardPage(q, boards, nowMs, service.siteUrl);
    return b;
}

Built buildPlayer(SiteService& service, const std::string& name, int pageNumber, bool json)
{
    Built b;
    PlayerData d;
    b.failure = playerSummary(*service.store, name, d.modes, b.error);
    if (b.failure == StoreResult::ok)
        b.failure = playerRounds(*service.store, name, json ? playerRoundsShown : playerHistoryRounds, d.rounds, b.error);
    for (std::size_t i = 0; b.failure == StoreResult::ok && i < modeCount && !json; ++i)
        if (d.modes[i].rounds > 0) {
            b.failure = histogramOf(service, d.modes[i].mode, d.histograms[i], b.error);
            if (b.failure == StoreResult::ok)
                b.failure = playerStanding(*service.store, name, d.modes[i].mode, Period::all, unixNowMs(), d.standings[i],
                                           b.error);
        }
    if (b.failure != StoreResult::ok)
        return b;
    b.type = json ? jsonContentType : sitePageContentType;
    if (!d.known()) {
        b.status = 404;
        b.body = json ? errorJson("no rounds under this name")
                      : errorHtml("Player not found", "There are no rounds under this name.");
        return b;
    }
    if (!json && pageNumber > 1 && static_cast<std::size_t>(pageNumber - 1) * roundsPerPage >= d.rounds.size()) {
        b.status = 404;
        b.body = errorHtml("Page not found", "This player has fewer rounds than this page would show.");
        return b;
    }
    b.body = json ? playerJson(name, d) : playerPage(name, d, pageNumber, unixNowMs(), service.siteUrl);
    return b;
}

Built buildSearch(SiteService& service, std::string_view target)
{
    Built b;
    b.type = sitePageContentType;
    bool tooLong = false, unmappable = false;
    const auto text = readSearch(target, tooLong, unmappable);
    if (!text) {
        b.status = 400;
        b.body = errorHtml("Search refused", "Expected one search text as q=TEXT.");
        return b;
    }
    std::vector<std::string> names;
    std::vector<Found> found;
    std::string_view problem;
    if (tooLong)
        problem = "A search text holds at most 32 characters.";
    else if (unmappable)
        problem = "Player names hold only Windows-1252 characters; this text cannot match one.";
    else if (text->empty())
        problem = "Type a part of a player's name.";
    else {
        // A search reads every name: a few at a time, so that they never hold up the store's threads.
        struct Running {
            std::atomic<int>& n;
            ~Running() { --n; }
        } running{service.site->searches};
        if (++running.n > maxConcurrentSearches) {
            b.status = 503;
            b.body = errorHtml("Search busy", "Many searches are running at the moment. Please try again in a few seconds.");
            return b;
        }
        if ((b.failure = searchNames(*service.store, *text, maxSearchResults, names, b.error)) != StoreResult::ok)
            return b;
        // Each name with its best per mode and its last round: two reads of its own rows.
        for (const std::string& n : names) {
            Found f{n, {}, 0};
            std::vector<Entry> last;
            if ((b.failure = playerSummary(*service.store, n, f.modes, b.error)) != StoreResult::ok
                || (b.failure = playerRounds(*service.store, n, 1, last, b.error)) != StoreResult::ok)
                return b;
            if (!last.empty())
                f.lastMs = last.front().receivedMs;
            found.push_back(std::move(f));
        }
        std::stable_sort(found.begin(), found.end(), [](const Found& x, const Found& y) {
            return std::pair(collationKey(x.name), x.name) < std::pair(collationKey(y.name), y.name);
        });
    }
    b.body = searchPage(*text, found, problem, unixNowMs());
    return b;
}

Response refusal(unsigned status, bool json, std::string_view heading, const std::string& sentence)
{
    return json ? fresh(status, jsonContentType, errorJson(sentence))
                : fresh(status, sitePageContentType, errorHtml(heading, sentence));
}

// A site request read and checked: what it asks for and the key of its cached answer.
struct SiteRequest {
    SiteRoute route = SiteRoute::none;
    bool json = false;
    BoardQuery board;
    std::string name;
    int page = 1;  // of a player's rounds
    std::string key;
    std::optional<Response> refused;  // set when the request is refused before the store
};

SiteRequest readSiteRequest(const Request& req, SiteRoute route)
{
    SiteRequest r;
    r.route = route;
    r.json = route == SiteRoute::apiTop || route == SiteRoute::apiPlayer;
    const std::string_view target = req.target();
    const std::string_view path = targetPath(target);
    switch (route) {
    case SiteRoute::board:
    case SiteRoute::apiTop:
        if (const std::string why = readBoardQuery(target, r.board, r.json); !why.empty()) {
            r.refused = refusal(400, r.json, "Request refused",
                                r.json ? "expected mode=1|5|9|13, optionally n=10|20|30 and period=day|week|all"
                                       : "The board could not be shown: " + why + ".");
            return r;
        }
        r.key = std::string(path) + "?" + (r.json ? std::to_string(r.board.mode) + "," + std::to_string(r.board.length) + ","
                                                     + std::string(periodKey(r.board.period))
                                               : boardKey(r.board));
        break;
    case SiteRoute::player:
    case SiteRoute::apiPlayer:
        if ((target.size() != path.size() && (r.json || !readPageNumber(target.substr(path.size()), r.page)))
            || !readPlayerName(path.substr(r.json ? apiPlayerPathPrefix.size() : playerPathPrefix.size()), r.name)) {
            r.refused = refusal(400, r.json, "Request refused",
                                r.json ? "expected /api/player/NAME, NAME percent-encoded Windows-1252 of 1 to 13 bytes"
                                       : "A player's address is /player/NAME, the name percent-encoded (at most 13 bytes).");
            return r;
        }
        r.key = std::string(r.json ? apiPlayerPathPrefix : playerPathPrefix) + r.name + "?" + std::to_string(r.page);
        break;
    default:
        r.key = std::string(target);
        break;
    }
    return r;
}

Response answerOfCached(const Request& req, const SiteCache::Answer& a)
{
    const Encoded e{a.body, a.gzip, a.tag, a.gzipTag};
    if (a.status == 200)
        return validated(req, a.contentType, e, a.modified, pageCacheControl);
    Response res = answerOf(a.status, a.contentType, a.body);
    chooseEncoding(req, e, res);
    return res;
}

Built build(SiteService& service, const Request& req, const SiteRequest& r)
{
    switch (r.route) {
    case SiteRoute::board:
    case SiteRoute::apiTop: return buildBoard(service, r.board, r.json);
    case SiteRoute::player:
    case SiteRoute::apiPlayer: return buildPlayer(service, r.name, r.page, r.json);
    default: return buildSearch(service, req.target());
    }
}

// When the files built into the service last changed, as far as a client can tell: its start.
std::int64_t startedSeconds()
{
    static const std::int64_t at = wallNowSeconds();
    return at;
}

Response answerStatic(const Request& req, SiteRoute route)
{
    static const Encoded sheet = encoded(std::make_shared<const std::string>(styleSheet));
    static const Encoded icon = [] {
        Encoded e;
        e.plain = std::make_shared<const std::string>(faviconBytes());
        e.tag = entityTag(*e.plain);
        return e;
    }();
    static const Encoded robots = encoded(std::make_shared<const std::string>(robotsText()));
    switch (route) {
    case SiteRoute::favicon: return validated(req, faviconContentType, icon, startedSeconds(), iconCacheControl);
    case SiteRoute::robots: return validated(req, textContentType, robots, startedSeconds(), iconCacheControl);
    default: break;
    }
    // Under its content's name the sheet never changes; under the old name it may.
    const bool named = targetPath(req.target()) == styleHref();
    return validated(req, cssContentType, sheet, startedSeconds(), named ? immutableCacheControl : styleCacheControl);
}

// One of the builds running at once, given back with its owner.
class BuildTurn {
public:
    explicit BuildTurn(SiteCache& cache) : cache_(&cache) {}
    BuildTurn(BuildTurn&& other) noexcept : cache_(std::exchange(other.cache_, nullptr)) {}
    BuildTurn(const BuildTurn&) = delete;
    BuildTurn& operator=(const BuildTurn&) = delete;
    BuildTurn& operator=(BuildTurn&&) = delete;
    ~BuildTurn()
    {
        if (!cache_)
            return;
        {
            std::lock_guard guard(cache_->buildLock);
            --cache_->buildsRunning;
        }
        cache_->buildFree.notify_one();
    }

private:
    SiteCache* cache_;
};

// A turn to build, once fewer than siteBuildSlots() builds run; none after siteBuildQueueWait.
std::optional<BuildTurn> waitForBuildTurn(SiteCache& cache)
{
    std::unique_lock guard(cache.buildLock);
    const int slots = siteBuildSlots();
    if (cache.buildsRunning >= slots) {
        const bool free = cache.buildFree.wait_for(guard, siteBuildQueueWait, [&] { return cache.buildsRunning < slots; });
        if (!free) {
            ++cache.buildsRefused;
            return std::nullopt;
        }
    }
    ++cache.buildsRunning;
    return BuildTurn(cache);
}

// Every build slot stayed taken for the whole wait: come back later.
Response busyAnswer(bool json)
{
    Response res = refusal(503, json, "Service busy",
                           json ? "the service is busy; please try again" : "The service is busy. Please try again in a moment.");
    res.headers.emplace_back("Retry-After", std::to_string(retryAfterSeconds));
    return res;
}

Response answerSiteRoute(SiteService& service, const Request& req, SiteRoute route)
{
    if (route == SiteRoute::style || route == SiteRoute::favicon || route == SiteRoute::robots)
        return answerStatic(req, route);
    const SiteRequest r = readSiteRequest(req, route);
    if (r.refused)
        return *r.refused;
    SiteCache& whole = *service.site;
    SiteCache::Shard& cache = whole.shardOf(r.key);
    std::optional<SiteCache::Answer> previous;  // an expired answer, whose age a same body keeps
    // One request builds a missing answer; the others asking for it meanwhile wait for it.
    {
        std::unique_lock guard(cache.lock);
        const auto waitUntil = Clock::now() + siteBuildWait;
        for (;;) {
            const auto now = Clock::now();
            const auto it = cache.answers.find(r.key);
            if (it != cache.answers.end() && it->second.expires > now)
                return answerOfCached(req, it->second);
            if (!cache.building.contains(r.key)) {
                cache.building.insert(r.key);
                if (it != cache.answers.end())
                    previous = it->second;
                break;
            }
            // One build per answer, always: a second one beside a slow build would only
            // slow both down. Past the wait the visitor is asked to come back.
            if (cache.built.wait_until(guard, waitUntil) == std::cv_status::timeout
                && cache.building.contains(r.key))
                return storeFailure(StoreResult::unavailable, "an answer took longer than its wait to build",
                                    {"Highscores not available",
                                     r.json ? "the answer is still being prepared; please try again"
                                            : "The highscores are still being prepared. Please try again.",
                                     r.json});
        }
    }
    std::optional<BuildTurn> turn = waitForBuildTurn(whole);
    if (!turn) {
        {
            std::lock_guard guard(cache.lock);
            cache.building.erase(r.key);
        }
        cache.built.notify_all();
        return busyAnswer(r.json);
    }
    Built b = build(service, req, r);
    turn.reset();
    // Its life counts from the end of the build: an answer that takes longer than its
    // lifetime to build is still served to those who come after it. Pages are built in a
    // generous reservation; the kept copy holds just its bytes.
    const Encoded e = encoded(std::make_shared<const std::string>(b.body.data(), b.body.size()));
    SiteCache::Answer answer{Clock::now() + siteCacheLifetime, b.status, b.type, e.plain, e.tag, e.gzip, e.gzipTag,
                             previous && previous->tag == e.tag ? previous->modified : wallNowSeconds()};
    {
        std::lock_guard guard(cache.lock);
        if (b.failure == StoreResult::ok && (answer.status == 200 || answer.status == 404))
            remember(cache, r.key, answer, Clock::now());
        cache.building.erase(r.key);
    }
    cache.built.notify_all();
    if (b.failure != StoreResult::ok)
        return storeFailure(b.failure, b.error,
                            {"Highscores not available",
                             r.json ? "the score database cannot be reached at the moment; please try again"
                                    : "The highscores could not be read. Please try again later.",
                             r.json});
    Response res = answerOfCached(req, answer);
    if (res.status == 503)
        res.headers.emplace_back("Retry-After", std::to_string(retryAfterSeconds));
    return res;
}

// Text answers built without the cache (refusals, failures, the 404) compressed on the way out.
void compressIfAccepted(const Request& req, Response& res)
{
    const bool text = res.contentType.starts_with("text/") || res.contentType.starts_with("application/json");
    if (!text || res.status == 304
        || std::any_of(res.headers.begin(), res.headers.end(), [](const auto& h) { return h.first == "Vary"; }))
        return;
    chooseEncoding(req, encoded(res.body), res);
}

}  // namespace

SiteRoute siteRouteOf(std::string_view path)
{
    if (path == "/")
        return SiteRoute::board;
    if (path == "/style.css" || path == styleHref())
        return SiteRoute::style;
    if (path == faviconPath)
        return SiteRoute::favicon;
    if (path == robotsPath)
        return SiteRoute::robots;
    if (path == "/search")
        return SiteRoute::search;
    if (path == "/api/top")
        return SiteRoute::apiTop;
    if (path.starts_with(playerPathPrefix))
        return SiteRoute::player;
    if (path.starts_with(apiPlayerPathPrefix))
        return SiteRoute::apiPlayer;
    return SiteRoute::none;
}

bool siteQueriesDatabase(const SiteService& service, const Request& req)
{
    const SiteRoute route = siteRouteOf(targetPath(req.target()));
    if (route == SiteRoute::style || route == SiteRoute::none || route == SiteRoute::favicon || route == SiteRoute::robots)
        return false;
    const SiteRequest r = readSiteRequest(req, route);
    if (r.refused)
        return false;
    {
        // A cached answer that stays fresh a while longer is answered on the I/O thread.
        SiteCache::Shard& cache = service.site->shardOf(r.key);
        std::lock_guard guard(cache.lock);
        const auto it = cache.answers.find(r.key);
        if (it != cache.answers.end() && it->second.expires > Clock::now() + siteCacheMargin)
            return false;
    }
    if (service.store && service.store->db->readsWait())
        return true;  // every PostgreSQL read waits for the database
    // On SQLite the API's all-time lists come from the ranking in memory; the pages read the board tables.
    return !(route == SiteRoute::apiTop && r.board.period == Period::all);
}

Response answerSite(SiteService& service, const Request& req, const std::string&)
{
    const SiteRoute route = siteRouteOf(targetPath(req.target()));
    if (route == SiteRoute::none)
        return siteNotFound(req);
    Response res = answerSiteRoute(service, req, route);
    compressIfAccepted(req, res);
    addSecurityHeaders(res);
    return res;
}

Response siteNotFound(const Request& req)
{
    static const Encoded page = encoded(std::make_shared<const std::string>(
        errorHtml("Page not found", "There is no page at this address. The boards, the players and the search are "
                                    "all a click away.")));
    Response res = answerOf(404, sitePageContentType, page.plain);
    chooseEncoding(req, page, res);
    addSecurityHeaders(res);
    return res;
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
        out.push_back({"site_builds", "entries", cache.buildsRunning, siteBuildSlots()});
    }
    out.push_back({"site_searches", "entries", std::min(cache.searches.load(), maxConcurrentSearches), maxConcurrentSearches});  // one more counts only while it is refused
}

std::uint64_t siteBuildsRefused(SiteService& service)
{
    std::lock_guard guard(service.site->buildLock);
    return service.site->buildsRefused;
}

Response sitePageAnswer(unsigned status, std::string_view heading, std::string_view sentence)
{
    Response res = fresh(status, sitePageContentType, errorHtml(heading, sentence));
    addSecurityHeaders(res);
    return res;
}

std::string entityTag(std::string_view body)
{
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (char c : body) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string tag = "\"";
    for (int shift = 60; shift >= 0; shift -= 4)
        tag += hex[(h >> shift) & 0xF];
    tag += '"';
    return tag;
}

bool tagMatches(std::string_view ifNoneMatch, std::string_view tag)
{
    while (!ifNoneMatch.empty()) {
        const std::size_t comma = ifNoneMatch.find(',');
        std::string_view one = ifNoneMatch.substr(0, comma);
        ifNoneMatch = comma == std::string_view::npos ? std::string_view{} : ifNoneMatch.substr(comma + 1);
        while (!one.empty() && (one.front() == ' ' || one.front() == '\t'))
            one.remove_prefix(1);
        while (!one.empty() && (one.back() == ' ' || one.back() == '\t'))
            one.remove_suffix(1);
        if (one.starts_with("W/"))
            one.remove_prefix(2);  // weak comparison, as If-None-Match asks
        if (one == "*" || one == tag)
            return true;
    }
    return false;
}

}  // namespace server
