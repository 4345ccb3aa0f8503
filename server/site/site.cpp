// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/site/site.h"

#include "protocol/protocol.h"
#include "protocol/text.h"
#include "server/http/query.h"
#include "server/ops/clock.h"
#include "server/site/answers.h"
#include "server/site/pages.h"

#include <boost/beast/http/field.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <condition_variable>
#include <map>
#include <set>
#include <mutex>
#include <optional>

namespace server {

// Answers built recently, by request; and the modes' histograms, shared by every player page.
struct SiteCache {
    // One finished answer. contentType is a view, so it must point at text that outlives the
    // entry, such as the constants below. body is shared, so a response can go on using it after
    // the entry is evicted.
    struct Answer {
        Clock::time_point expires;
        unsigned status = 200;
        std::string_view contentType;
        std::shared_ptr<const std::string> body;
        std::string tag;
    };
    struct Histogram {
        Clock::time_point expires;
        std::shared_ptr<const std::vector<HistogramBar>> bars;
    };
    // Guards building, answers, bytes and histograms. Database reads and page rendering run
    // without it, so a slow build does not block requests for other keys.
    std::mutex lock;
    // One condition serves all keys, so it is signalled with notify_all, and a woken waiter must
    // look up its own key again.
    std::condition_variable built;
    std::set<std::string, std::less<>> building;  // keys being built
    std::map<std::string, Answer, std::less<>> answers;
    // Sum of the key and body sizes in answers. Each insert and erase in remember has to adjust
    // it, or the limit siteCacheBytes is applied to a wrong total.
    std::size_t bytes = 0;
    std::array<Histogram, modeCount> histograms;
    std::atomic<int> searches{0};  // running now
};

std::shared_ptr<SiteCache> newSiteCache() { return std::make_shared<SiteCache>(); }

namespace {

namespace http = boost::beast::http;

constexpr std::string_view jsonContentType = "application/json";
constexpr std::string_view cssContentType = "text/css; charset=utf-8";
// Forbids scripts and framing and limits the rest to this origin. That also rules out inline
// styles, so the tables and charts built here are styled through classes and /style.css; browsers
// would ignore a style attribute added to them.
constexpr std::string_view contentSecurityPolicy =
    "default-src 'self'; script-src 'none'; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";
// Seconds a client may reuse an answer before it asks again with the ETag: one for pages and JSON,
// 3600 for the stylesheet. A changed stylesheet can therefore take up to an hour to reach a
// browser.
constexpr std::string_view pageCacheControl = "max-age=1";
constexpr std::string_view styleCacheControl = "max-age=3600";
// readBoardQuery tests the same three lengths by value, so a new length has to be added in both
// places.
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
header,main,footer{max-width:72rem;margin:0 auto;padding:0 1rem}
header{border-bottom:3px solid #ff3b3b;padding-top:1rem;padding-bottom:.75rem;display:flex;flex-wrap:wrap;gap:.75rem 1.5rem;align-items:center;justify-content:space-between}
.brand{color:#ff3b3b;font-weight:800;font-size:1.25rem;text-decoration:none;letter-spacing:.02em}
h1{color:#ff3b3b;font-size:clamp(1.5rem,4vw,2.25rem);margin:1.25rem 0 .5rem;overflow-wrap:anywhere}
h2{color:#ff3b3b;font-size:1.25rem;margin:0 0 .5rem}
form.search{display:flex;flex-wrap:wrap;gap:.5rem;align-items:center}
form.search input{background:#111;color:#f2f2f2;border:2px solid #ff3b3b;border-radius:.25rem;padding:.35rem .5rem;font:inherit;min-width:0;width:12rem;max-width:100%}
form.search button{background:#ff3b3b;color:#000;border:0;border-radius:.25rem;padding:.45rem .9rem;font:inherit;font-weight:700;cursor:pointer}
nav.choices{display:flex;flex-wrap:wrap;gap:.5rem 1.5rem;margin:.5rem 0 1rem}
nav.choices ul{list-style:none;display:flex;flex-wrap:wrap;gap:.4rem;margin:0;padding:0}
nav.choices span{color:#f2f2f2;margin-right:.25rem}
nav.choices a{display:inline-block;padding:.2rem .6rem;border:2px solid #ff3b3b;border-radius:1rem;text-decoration:none}
nav.choices a[aria-current]{background:#ff3b3b;color:#000;font-weight:700}
.boards{display:grid;grid-template-columns:repeat(auto-fit,minmax(min(100%,30rem),1fr));gap:1.5rem}
section.card{border:1px solid #5a0000;border-radius:.5rem;padding:1rem;background:#0b0b0b;min-width:0;margin-bottom:1rem}
.scroll{overflow-x:auto;max-width:100%}
table{border-collapse:collapse;width:100%;font-variant-numeric:tabular-nums}
caption{text-align:left;color:#f2f2f2;font-weight:700;padding:.25rem 0 .5rem}
th,td{padding:.3rem .5rem;border-bottom:1px solid #3a0000;text-align:left;white-space:nowrap}
thead th{color:#ff3b3b;border-bottom:2px solid #ff3b3b}
td.num,th.num{text-align:right}
tbody th{font-weight:700;color:#ff3b3b}
td.name{white-space:normal;overflow-wrap:anywhere}
tr.best td,tr.best th{background:#ff3b3b;color:#000}
tr.best a{color:#000}
.empty{color:#f2f2f2;font-style:italic}
.charts{display:grid;grid-template-columns:repeat(auto-fit,minmax(min(100%,26rem),1fr));gap:1rem;margin-top:1rem}
figure{margin:0}
figcaption{font-weight:700;margin-bottom:.25rem}
svg.chart{width:100%;height:auto;display:block;background:#000;border:1px solid #3a0000}
svg.chart .axis{stroke:#8c8c8c;stroke-width:1}
svg.chart .line{fill:none;stroke:#ff3b3b;stroke-width:2}
svg.chart .dot{fill:#ff3b3b}
svg.chart .bar{fill:#a30000}
svg.chart .bar.best{fill:#f2f2f2}
svg.chart .mark{stroke:#f2f2f2;stroke-width:2;stroke-dasharray:4 3}
svg.chart text{fill:#f2f2f2;font-size:13px;font-family:inherit}
ul.names{columns:14rem;padding-left:1.25rem}
footer{border-top:1px solid #3a0000;margin-top:2rem;padding-top:.75rem;padding-bottom:1.5rem;font-size:.9rem}
@media (max-width:30rem){th,td{padding:.25rem .3rem;font-size:.9rem}section.card{padding:.6rem}}
)css";

// ---- text

std::string seconds(std::int64_t ms)
{
    // Negative times are shown as 0.00. The division cuts instead of rounding: 61239 ms gives 6123
    // hundredths and the text 61.23. For 5049 ms the fraction is 4, which needs the extra zero to
    // read 5.04.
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

std::string counted(std::size_t n, std::string_view one, std::string_view many)
{
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string playerHref(std::string_view name) { return std::string(playerPathPrefix) + highscore::percentEncode(name); }

// ---- requests

struct BoardQuery {
    int mode = 0;  // 0: all four
    int length = 10;
    Period period = Period::all;
};

// The board's query: mode, n and period, each at most once; empty text when accepted.
std::string readBoardQuery(std::string_view target, BoardQuery& out, bool modeRequired)
{
    // out keeps its defaults for keys that are absent, so "/" alone means all modes, ten rows, all
    // time. After an error it may be partly filled; use it only when the returned text is empty.
    std::vector<QueryPair> query;
    std::string badKey;
    if (!parseQuery(target, query, badKey))
        return "the value of \"" + badKey + "\" is not percent-encoded correctly";
    int seenMode = 0, seenLength = 0, seenPeriod = 0;
    for (const QueryPair& p : query) {
        std::int64_t number = 0;
        if (p.key == "mode") {
            // The count goes up first, so a repeated key is refused even when both values are
            // good. number is narrowed to int only after it has passed the checks.
            if (++seenMode > 1 || !parsePlainNumber(p.value, number) || !validMode(number))
                return "expected mode=1|5|9|13";
            out.mode = static_cast<int>(number);
        } else if (p.key == "n") {
            if (++seenLength > 1 || !parsePlainNumber(p.value, number) || (number != 10 && number != 20 && number != 30))
                return "expected n=10|20|30";
            out.length = static_cast<int>(number);
        } else if (p.key == "period") {
            if (++seenPeriod > 1)
                return "expected period=day|week|all";
            if (p.value == "day")
                out.period = Period::day;
            else if (p.value == "week")
                out.period = Period::week;
            else if (p.value == "all")
                out.period = Period::all;
            else
                return "expected period=day|week|all";
        } else {
            return "unknown parameter";
        }
    }
    if (modeRequired && seenMode == 0)
        return "expected mode=1|5|9|13";
    return {};
}

// The player's name from the rest of the path: percent-encoded Windows-1252 bytes.
bool readPlayerName(std::string_view encoded, std::string& name)
{
    // A percent-encoded byte takes three characters, so a longer text cannot decode to an allowed
    // name and is refused before decoding. For the 13 bytes named in the refusal text, that is 39
    // characters.
    if (encoded.empty() || encoded.size() > static_cast<std::size_t>(maxNameBytes) * 3)
        return false;
    const auto decoded = highscore::percentDecode(encoded);
    // The decoded size needs its own check: 39 plain letters pass the first test but make 39
    // bytes.
    if (!decoded || decoded->empty() || decoded->size() > static_cast<std::size_t>(maxNameBytes))
        return false;
    name = *decoded;
    return true;
}

// The search text of "?q=…" as a form sends it (UTF-8, '+' for spaces), as Windows-1252
// bytes; nullopt when the query is malformed. An empty text is no search.
std::optional<std::string> readSearch(std::string_view target, bool& tooLong, bool& unmappable)
{
    // Besides a text there are three outcomes: nullopt for a malformed query, which becomes a 400,
    // and an empty string with tooLong or unmappable set, which becomes a page with an
    // explanation. The caller must check both flags before it takes an empty result as no search.
    tooLong = unmappable = false;
    const std::size_t q = target.find('?');
    std::string text;
    int seen = 0;
    // Walks the pieces between ampersands. Empty pieces are skipped, so "?&q=ann&" reads as ann;
    // another key, or a second q, makes the query malformed.
    for (std::string_view rest = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1); !rest.empty();) {
        const std::size_t amp = rest.find('&');
        std::string_view piece = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        if (piece.empty())
            continue;
        if (!piece.starts_with("q=") || ++seen > 1)
            return std::nullopt;
        std::string raw(piece.substr(2));
        // Plus signs must become spaces before decoding: "a%2Bb+c" then gives "a+b c". In the
        // other order the encoded plus would turn into a space as well.
        std::replace(raw.begin(), raw.end(), '+', ' ');
        const auto decoded = highscore::percentDecode(raw);
        if (!decoded)
            return std::nullopt;
        text = *decoded;
    }
    // A Windows-1252 character takes at most three bytes in UTF-8, as the euro sign does. A text
    // past this size therefore holds more than maxSearchBytes characters, spaces at the ends
    // included, and is not worth converting. The exact limit is checked after trimming.
    if (text.size() > maxSearchBytes * 3) {
        tooLong = true;
        return std::string();
    }
    std::string bytes;
    if (!utf8ToCp1252(text, bytes)) {
        unmappable = true;
        return std::string();
    }
    // Trims spaces at both ends; a text of spaces alone becomes empty. For "  ann " the first
    // letter is at 2 and the last at 4, so 4 - 2 + 1 = 3 bytes are kept.
    const auto first = bytes.find_first_not_of(' ');
    bytes = first == std::string::npos ? std::string() : bytes.substr(first, bytes.find_last_not_of(' ') - first + 1);
    if (bytes.size() > maxSearchBytes) {
        tooLong = true;
        return std::string();
    }
    return bytes;
}

// ---- page frame

// `search`: the text of the search form, escaped.
void pageStart(std::string& page, std::string_view title, std::string_view search = {})
{
    // title and search go in as they are, so callers pass fixed or escaped text. body and main
    // stay open until pageEnd closes them, so each page needs both calls.
    page.reserve(pageReserveBytes);
    page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
    page += title;
    page += " \xe2\x80\x93 Brindle's SumSprint highscores</title>\n<link rel=\"stylesheet\" href=\"/style.css\">\n"
            "</head>\n<body>\n<header>\n<a class=\"brand\" href=\"/\">Brindle's SumSprint highscores</a>\n"
            "<form class=\"search\" action=\"/search\" method=\"get\" role=\"search\">\n"
            "<label for=\"q\">Find a player</label>\n<input id=\"q\" name=\"q\" type=\"search\" maxlength=\"32\" required";
    if (!search.empty()) {
        page += " value=\"";
        page += search;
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
    pageStart(page, htmlText(heading));
    page += "<h1>" + htmlText(heading) + "</h1>\n<p>" + htmlText(sentence) + "</p>\n<p><a href=\"/\">To the boards</a></p>\n";
    pageEnd(page);
    return page;
}

// ---- boards

std::string boardHref(const BoardQuery& q)
{
    // Mode 0 is left out, because readBoardQuery takes a missing mode as all modes. The ampersands
    // are written as entities, since the result goes straight into an href attribute.
    std::string href = "/?";
    if (q.mode)
        href += "mode=" + std::to_string(q.mode) + "&amp;";
    href += "n=" + std::to_string(q.length) + "&amp;period=" + std::string(periodKey(q.period));
    return href;
}

void choiceLink(std::string& page, const BoardQuery& target, std::string_view label, bool current)
{
    page += "<li><a href=\"" + boardHref(target) + "\"" + (current ? " aria-current=\"page\"" : "") + ">";
    page += label;
    page += "</a></li>";
}

// Each link copies the current choice and changes one field, so picking another period keeps the
// length and the mode.
void boardChoices(std::string& page, const BoardQuery& q)
{
    page += "<nav class=\"choices\" aria-label=\"Board choices\">\n<div><span>Period:</span><ul>";
    for (Period p : {Period::day, Period::week, Period::all}) {
        BoardQuery t = q;
        t.period = p;
        choiceLink(page, t, periodTitle(p), p == q.period);
    }
    page += "</ul></div>\n<div><span>Length:</span><ul>";
    for (int n : boardLengths) {
        BoardQuery t = q;
        t.length = n;
        choiceLink(page, t, "Top " + std::to_string(n), n == q.length);
    }
    page += "</ul></div>\n<div><span>Mode:</span><ul>";
    BoardQuery all = q;
    all.mode = 0;
    choiceLink(page, all, "All modes", q.mode == 0);
    for (int m : modes) {
        BoardQuery t = q;
        t.mode = m;
        choiceLink(page, t, modeName(m), m == q.mode);
    }
    page += "</ul></div>\n</nav>\n";
}

void boardTable(std::string& page, int mode, const BoardQuery& q, const std::vector<Entry>& top)
{
    page += "<section class=\"card\" aria-labelledby=\"m" + std::to_string(mode) + "\">\n<h2 id=\"m" + std::to_string(mode)
            + "\">" + modeName(mode) + "</h2>\n";
    if (top.empty()) {
        page += "<p class=\"empty\">No rounds in this period yet.</p>\n</section>\n";
        return;
    }
    page += "<div class=\"scroll\"><table class=\"board\">\n<caption>Top " + std::to_string(q.length) + ", "
            + std::string(periodTitle(q.period)) + (q.period == Period::all ? "" : " (UTC)") + ", " + modeName(mode)
            + "</caption>\n<thead><tr><th scope=\"col\" class=\"num\">Rank</th><th scope=\"col\">Name</th>"
              "<th scope=\"col\" class=\"num\">Points</th><th scope=\"col\" class=\"num\">Right</th>"
              "<th scope=\"col\" class=\"num\">Time (s)</th><th scope=\"col\">Date</th></tr></thead>\n<tbody>\n";
    // Ranks are counted from the order of top, which must be best first. The list is printed in
    // full, without a cut at q.length: buildBoard already gave that length to periodTop.
    std::int64_t rank = 0;
    for (const Entry& e : top) {
        page += "<tr><th scope=\"row\" class=\"num\">" + std::to_string(++rank) + "</th><td class=\"name\"><a href=\""
                + playerHref(e.name) + "\">" + htmlText(e.name) + "</a></td><td class=\"num\">"
                + std::to_string(e.points - 1) + "</td><td class=\"num\">" + std::to_string(e.right - 1)
                + "</td><td class=\"num\">" + seconds(e.time - 1) + "</td><td>" + dateOf(e.receivedMs) + "</td></tr>\n";
    }
    page += "</tbody>\n</table></div>\n</section>\n";
}

std::string boardPage(const BoardQuery& q, const std::array<std::vector<Entry>, modeCount>& tops)
{
    std::string page;
    pageStart(page, "Highscores");
    page += "<h1>Highscores: " + std::string(periodTitle(q.period)) + "</h1>\n";
    boardChoices(page, q);
    page += "<div class=\"boards\">\n";
    // tops has a slot for each mode even when only one was asked for. The unread slots are empty
    // and must be skipped here, or they would show as boards without rounds.
    for (int i = 0; i < modeCount; ++i)
        if (q.mode == 0 || q.mode == modes[i])
            boardTable(page, modes[i], q, tops[static_cast<std::size_t>(i)]);
    page += "</div>\n";
    pageEnd(page);
    return page;
}

// Points, right, wrong and time are stored one higher than their real values, so 1 is taken off;
// receivedMs is a plain timestamp and stays. The name must become UTF-8, because dump throws on
// invalid UTF-8. Callers add the rank or the mode themselves.
nlohmann::json entryJson(const Entry& e)
{
    return {{"name", cp1252ToUtf8(e.name)}, {"points", e.points - 1}, {"right", e.right - 1},
            {"wrong", e.wrong - 1},         {"timeMs", e.time - 1},   {"date", dateOf(e.receivedMs)},
            {"receivedMs", e.receivedMs}};
}

// Needs one definite mode, which readBoardQuery enforces for the JSON route. The period's start is
// worked out from the same nowMs that buildBoard gave to periodTop, so it belongs to the list sent
// with it. All time has no start, and the field is left out.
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

// Points over time of one mode's rounds (oldest first), as a line with a dot per round.
std::string pointsChart(int mode, const std::vector<const Entry*>& rounds)
{
    // rounds must not be empty, since front() is read below. The margins leave room for the
    // labels; the plot itself is w by h with its top left corner at (left, top).
    constexpr int left = 56, right = 12, top = 12, bottom = 34;
    const int w = chartWidth - left - right, h = chartHeight - top - bottom;
    // maxP starts at 1, so that rounds of zero points do not make y divide by zero.
    std::int64_t minT = rounds.front()->receivedMs, maxT = minT, maxP = 1;
    for (const Entry* e : rounds) {
        minT = std::min(minT, e->receivedMs);
        maxT = std::max(maxT, e->receivedMs);
        maxP = std::max(maxP, e->points - 1);
    }
    // Scales time linearly over the width. When the rounds share one time, as a single round does,
    // the span is zero and the dot goes to the middle instead. Multiplying by w before dividing
    // matters: the integer quotient alone would be 0 for each round but the newest.
    auto x = [&](std::int64_t t) {
        return maxT == minT ? left + w / 2 : left + static_cast<int>((t - minT) * w / (maxT - minT));
    };
    // SVG's y grows downwards, so the height is taken off the baseline top + h. With maxP 200, 50
    // points stand a quarter of h above it; negative points are drawn on the baseline.
    auto y = [&](std::int64_t p) { return top + h - static_cast<int>(std::max<std::int64_t>(p, 0) * h / maxP); };
    const std::string id = "c" + std::to_string(mode);
    std::string svg = "<svg class=\"chart points\" viewBox=\"0 0 " + std::to_string(chartWidth) + " "
                      + std::to_string(chartHeight) + "\" role=\"img\" aria-labelledby=\"" + id + "t\">\n<title id=\"" + id
                      + "t\">Points of the last " + counted(rounds.size(), "round", "rounds") + " in " + modeName(mode)
                      + ", oldest left</title>\n";
    svg += "<line class=\"axis\" x1=\"" + std::to_string(left) + "\" y1=\"" + std::to_string(top + h) + "\" x2=\""
           + std::to_string(left + w) + "\" y2=\"" + std::to_string(top + h) + "\"/>\n";
    svg += "<line class=\"axis\" x1=\"" + std::to_string(left) + "\" y1=\"" + std::to_string(top) + "\" x2=\""
           + std::to_string(left) + "\" y2=\"" + std::to_string(top + h) + "\"/>\n";
    svg += "<text x=\"" + std::to_string(left - 6) + "\" y=\"" + std::to_string(top + 10) + "\" text-anchor=\"end\">"
           + std::to_string(maxP) + "</text>\n<text x=\"" + std::to_string(left - 6) + "\" y=\""
           + std::to_string(top + h) + "\" text-anchor=\"end\">0</text>\n";
    svg += "<text x=\"" + std::to_string(left) + "\" y=\"" + std::to_string(chartHeight - 10) + "\">" + dateOf(minT)
           + "</text>\n<text x=\"" + std::to_string(left + w) + "\" y=\"" + std::to_string(chartHeight - 10)
           + "\" text-anchor=\"end\">" + dateOf(maxT) + "</text>\n";
    std::string points;
    std::string dots;
    for (const Entry* e : rounds) {
        const std::string px = std::to_string(x(e->receivedMs)), py = std::to_string(y(e->points - 1));
        points += px + "," + py + " ";
        dots += "<circle class=\"dot\" cx=\"" + px + "\" cy=\"" + py + "\" r=\"3.5\"><title>" + std::to_string(e->points - 1)
                + " points, " + dateTimeOf(e->receivedMs) + " UTC</title></circle>\n";
    }
    if (rounds.size() > 1)
        svg += "<polyline class=\"line\" points=\"" + points + "\"/>\n";
    // The dots follow the line because SVG paints later elements over earlier ones.
    svg += dots + "</svg>\n";
    return svg;
}

// The mode's rounds per range of points, the range of the player's best drawn light and marked.
std::string histogramChart(int mode, const std::vector<HistogramBar>& bars, std::int64_t bestPoints)
{
    constexpr int left = 56, right = 12, top = 24, bottom = 34;
    const int w = chartWidth - left - right, h = chartHeight - top - bottom;
    // bars must be sorted by fromPoints, since its last element gives the top of the scale. The
    // player's best is included because the shared histogram can be older than the player's newest
    // round; without it, bestBar could fall past the last bar.
    const std::int64_t highest = std::max(bars.empty() ? 0 : bars.back().fromPoints, bestPoints);
    const std::int64_t buckets = highest / histogramBucketPoints + 1;
    // This division and the next round up. If histogramMaxBars were 40, 95 buckets would give (95
    // + 39) / 40 = 3 buckets per bar and (95 + 2) / 3 = 32 bars, while 40 buckets would keep one
    // bar each.
    const std::int64_t perBar = (buckets + histogramMaxBars - 1) / histogramMaxBars;  // buckets merged into one bar
    const std::int64_t barCount = (buckets + perBar - 1) / perBar;
    std::vector<std::int64_t> counts(static_cast<std::size_t>(barCount), 0);
    // Adds each range to its merged bar: with 3 buckets per bar, bucket 7 counts towards bar 2.
    for (const HistogramBar& b : bars)
        counts[static_cast<std::size_t>(b.fromPoints / histogramBucketPoints / perBar)] += b.rounds;
    // At least 1, so that a histogram without rounds gives bars of height 0 instead of a division
    // by zero.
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
    svg += "<text x=\"" + std::to_string(left) + "\" y=\"" + std::to_string(chartHeight - 10) + "\">0</text>\n<text x=\""
           + std::to_string(left + w) + "\" y=\"" + std::to_string(chartHeight - 10) + "\" text-anchor=\"end\">"
           + std::to_string(barCount * barPoints) + " points</text>\n";
    // Kept as a fraction so that rounding does not add up across the bars. A width of 500 over 32
    // bars gives 15.625: the last bar starts 484 from the left, where whole slots of 15 would put
    // it at 465. Each bar is 14 wide, which leaves a gap.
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
    // The mark goes to the exact points within the bar: with 50 points per bar and a best of 125,
    // it stands 2.5 slots from the left. In the right half the label is anchored at its end, so
    // that it runs back into the picture.
    const int mx = left + static_cast<int>((static_cast<double>(bestPoints) / static_cast<double>(barPoints)) * slot);
    svg += "<line class=\"mark best\" x1=\"" + std::to_string(mx) + "\" y1=\"" + std::to_string(top - 4) + "\" x2=\""
           + std::to_string(mx) + "\" y2=\"" + std::to_string(top + h) + "\"/>\n<text x=\"" + std::to_string(mx)
           + "\" y=\"" + std::to_string(top - 8) + "\" text-anchor=\""
           + (mx > left + w / 2 ? "end" : "start") + "\">best " + std::to_string(bestPoints) + "</text>\n</svg>\n";
    return svg;
}

// ---- player page

struct PlayerData {
    // modes and histograms share one index. A histogram stays null for a mode without rounds, and
    // for each mode when the answer is JSON.
    std::array<PlayerMode, modeCount> modes;
    std::vector<Entry> rounds;
    std::array<std::shared_ptr<const std::vector<HistogramBar>>, modeCount> histograms;
    bool known() const
    {
        return std::any_of(modes.begin(), modes.end(), [](const PlayerMode& m) { return m.rounds > 0; });
    }
};

std::string playerPage(const std::string& name, const PlayerData& d)
{
    std::string page;
    pageStart(page, htmlText(name));
    page += "<h1>" + htmlText(name) + "</h1>\n";
    page += "<section class=\"card\" aria-labelledby=\"best\">\n<h2 id=\"best\">Best rounds</h2>\n"
            "<div class=\"scroll\"><table class=\"summary\">\n<caption>Best round per mode, its rank among all rounds of "
            "the mode, and the rounds played</caption>\n<thead><tr><th scope=\"col\">Mode</th>"
            "<th scope=\"col\" class=\"num\">Best points</th><th scope=\"col\" class=\"num\">Rank</th>"
            "<th scope=\"col\" class=\"num\">Rounds played</th><th scope=\"col\" class=\"num\">Time (s)</th>"
            "<th scope=\"col\">Date</th></tr></thead>\n<tbody>\n";
    for (const PlayerMode& m : d.modes) {
        page += "<tr><th scope=\"row\">" + modeName(m.mode) + "</th>";
        if (m.rounds == 0) {
            page += "<td class=\"num\">\xe2\x80\x93</td><td class=\"num\">\xe2\x80\x93</td><td class=\"num\">0</td>"
                    "<td class=\"num\">\xe2\x80\x93</td><td>\xe2\x80\x93</td></tr>\n";
            continue;
        }
        page += "<td class=\"num\">" + std::to_string(m.best.points - 1) + "</td><td class=\"num\">"
                + std::to_string(m.rank) + " of " + std::to_string(m.entriesInMode) + "</td><td class=\"num\">"
                + std::to_string(m.rounds) + "</td><td class=\"num\">" + seconds(m.best.time - 1) + "</td><td>"
                + dateOf(m.best.receivedMs) + "</td></tr>\n";
    }
    page += "</tbody>\n</table></div>\n</section>\n";
    for (std::size_t i = 0; i < modeCount; ++i) {
        const PlayerMode& m = d.modes[i];
        if (m.rounds == 0)
            continue;
        // d.rounds runs newest first, as the table below presents it; walking it backwards gives
        // the oldest-first order that pointsChart expects. The pointers refer into d.rounds, which
        // must not change while they are in use.
        std::vector<const Entry*> recent;
        for (auto it = d.rounds.rbegin(); it != d.rounds.rend(); ++it)
            if (it->mode == m.mode)
                recent.push_back(&*it);
        page += "<section class=\"card charts-of\" aria-labelledby=\"g" + std::to_string(m.mode) + "\">\n<h2 id=\"g"
                + std::to_string(m.mode) + "\">" + modeName(m.mode) + "</h2>\n<div class=\"charts\">\n";
        // d.rounds holds only the latest rounds over all modes, so a mode can have rounds and
        // still none among them. pointsChart must not get an empty list.
        if (!recent.empty())
            page += "<figure>\n<figcaption>Points over time (last " + counted(recent.size(), "round", "rounds")
                    + ")</figcaption>\n" + pointsChart(m.mode, recent) + "</figure>\n";
        if (d.histograms[i])
            page += "<figure>\n<figcaption>All players' points, this player's best marked</figcaption>\n"
                    + histogramChart(m.mode, *d.histograms[i], m.best.points - 1) + "</figure>\n";
        page += "</div>\n</section>\n";
    }
    page += "<section class=\"card\" aria-labelledby=\"last\">\n<h2 id=\"last\">Latest rounds</h2>\n"
            "<div class=\"scroll\"><table class=\"rounds\">\n<caption>The last "
            + counted(d.rounds.size(), "round", "rounds")
            + ", newest first (UTC)</caption>\n<thead><tr><th scope=\"col\">Received</th><th scope=\"col\">Mode</th>"
              "<th scope=\"col\" class=\"num\">Points</th><th scope=\"col\" class=\"num\">Right</th>"
              "<th scope=\"col\" class=\"num\">Wrong</th><th scope=\"col\" class=\"num\">Time (s)</th></tr></thead>\n<tbody>\n";
    for (const Entry& e : d.rounds) {
        // Compared by id, so that the round that set the best is marked and not others with equal
        // points.
        const bool best = std::any_of(d.modes.begin(), d.modes.end(), [&](const PlayerMode& m) { return m.best.id == e.id; });
        page += std::string(best ? "<tr class=\"best\">" : "<tr>") + "<th scope=\"row\">" + dateTimeOf(e.receivedMs)
                + "</th><td>" + modeName(e.mode) + "</td><td class=\"num\">" + std::to_string(e.points - 1)
                + "</td><td class=\"num\">" + std::to_string(e.right - 1) + "</td><td class=\"num\">"
                + std::to_string(e.wrong - 1) + "</td><td class=\"num\">" + seconds(e.time - 1) + "</td></tr>\n";
    }
    page += "</tbody>\n</table></div>\n</section>\n";
    pageEnd(page);
    return page;
}

// A mode without rounds keeps its place in the list, with best null and no rank or entriesInMode,
// so clients must test rounds or best first. The name stands once at the top and is taken out of
// the single rounds.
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
        nlohmann::json one = entryJson(e);
        one.erase("name");
        one["mode"] = e.mode;
        rounds.push_back(std::move(one));
    }
    return nlohmann::json{{"name", cp1252ToUtf8(name)}, {"modes", std::move(modesJson)}, {"rounds", std::move(rounds)}}
        .dump();
}

// problem wins over names and is inserted without escaping, so it must be fixed text. text comes
// from the request and goes through htmlText wherever it appears, also when it is put back into
// the search field.
std::string searchPage(const std::string& text, const std::vector<std::string>& names, std::string_view problem)
{
    std::string page;
    pageStart(page, "Find a player", htmlText(text));
    page += "<h1>Find a player</h1>\n";
    if (!problem.empty()) {
        page += "<p>";
        page += problem;
        page += "</p>\n";
    } else if (names.empty()) {
        page += "<p>No player's name holds \xe2\x80\x9c" + htmlText(text) + "\xe2\x80\x9d.</p>\n";
    } else {
        page += "<p>Names holding \xe2\x80\x9c" + htmlText(text) + "\xe2\x80\x9d"
                + (names.size() >= static_cast<std::size_t>(maxSearchResults)
                       ? " (the first " + std::to_string(maxSearchResults) + ")"
                       : std::string())
                + ":</p>\n<ul class=\"names\">\n";
        for (const std::string& n : names)
            page += "<li><a href=\"" + playerHref(n) + "\">" + htmlText(n) + "</a></li>\n";
        page += "</ul>\n";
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

void addSecurityHeaders(Response& res)
{
    res.headers.emplace_back("Content-Security-Policy", std::string(contentSecurityPolicy));
    res.headers.emplace_back("X-Content-Type-Options", "nosniff");
    res.headers.emplace_back("Referrer-Policy", "no-referrer");
    res.headers.emplace_back("X-Frame-Options", "DENY");
}

// A 200 answer with its validator, or 304 when the client holds it already.
Response validated(const Request& req, std::string_view type, std::shared_ptr<const std::string> body,
                   const std::string& tag, std::string_view cacheControl)
{
    const auto match = req.find(http::field::if_none_match);
    const bool holds = match != req.end() && tagMatches(match->value(), tag);
    // A 304 has no body, so they all share one empty string. It still carries the ETag and
    // Cache-Control, which renew the copy the client holds.
    static const auto nothing = std::make_shared<const std::string>();
    Response res = answerOf(holds ? 304 : 200, type, holds ? nothing : std::move(body));
    res.headers.emplace_back("ETag", tag);
    res.headers.emplace_back("Cache-Control", std::string(cacheControl));
    return res;
}

// Called with the cache's lock held.
void remember(SiteCache& cache, const std::string& key, const SiteCache::Answer& answer, Clock::time_point now)
{
    // An old entry for the key goes first, because emplace would leave it in place, and its size
    // has to leave the total. answer must not refer into the map, since it is read again after
    // this erase.
    if (const auto it = cache.answers.find(key); it != cache.answers.end()) {
        cache.bytes -= it->first.size() + it->second.body->size();
        cache.answers.erase(it);
    }
    const std::size_t size = key.size() + answer.body->size();
    // Expired entries are swept only when room runs out, so answers can hold stale ones and a
    // lookup must check expires itself.
    if (cache.bytes + size > siteCacheBytes) {
        for (auto it = cache.answers.begin(); it != cache.answers.end();) {
            if (it->second.expires <= now) {
                cache.bytes -= it->first.size() + it->second.body->size();
                it = cache.answers.erase(it);
            } else {
                ++it;
            }
        }
        if (cache.bytes + size > siteCacheBytes) {  // all fresh: start over rather than grow
            cache.answers.clear();
            cache.bytes = 0;
        }
    }
    cache.answers.emplace(key, answer);
    cache.bytes += size;
}

// Looks in the cache under the lock, reads the database without it, then stores under it again.
// Two requests can therefore read the same mode at once; the later one replaces the entry, and
// each keeps its own bars through the shared pointer. A failure changes neither out nor the cache.
StoreResult histogramOf(SiteService& service, int mode, std::shared_ptr<const std::vector<HistogramBar>>& out,
                        std::string& error)
{
    SiteCache& cache = *service.site;
    const auto index = static_cast<std::size_t>(modeIndex(mode));
    const auto now = Clock::now();
    {
        std::lock_guard guard(cache.lock);
        if (cache.histograms[index].bars && cache.histograms[index].expires > now) {
            out = cache.histograms[index].bars;
            return StoreResult::ok;
        }
    }
    auto bars = std::make_shared<std::vector<HistogramBar>>();
    if (const StoreResult r = pointsHistogram(*service.store, mode, *bars, error); r != StoreResult::ok)
        return r;
    out = bars;
    std::lock_guard guard(cache.lock);
    cache.histograms[index] = {now + siteCacheLifetime, out};
    return StoreResult::ok;
}

// What a built answer is: its status and body, or the store's failure.
struct Built {
    // status, type and body count only while failure is ok; otherwise error holds the text for the
    // log. A refusal made while building, such as the 400 and 503 in buildSearch, leaves failure
    // at ok and sets status.
    unsigned status = 200;
    std::string_view type;
    std::string body;
    StoreResult failure = StoreResult::ok;
    std::string error;
};

Built buildBoard(SiteService& service, const BoardQuery& q, bool json)
{
    Built b;
    // Read once, so that each mode is cut at the same moment. With a clock read per mode, a
    // request around midnight could mix two days on one page.
    const std::int64_t nowMs = unixNowMs();
    std::array<std::vector<Entry>, modeCount> tops;
    for (int i = 0; i < modeCount; ++i) {
        if (q.mode != 0 && q.mode != modes[i])
            continue;
        b.failure = periodTop(*service.store, modes[i], q.period, q.length, nowMs, tops[static_cast<std::size_t>(i)], b.error);
        if (b.failure != StoreResult::ok)
            return b;
    }
    if (json) {
        b.type = jsonContentType;
        b.body = boardJson(q.mode, q, nowMs, tops[static_cast<std::size_t>(modeIndex(q.mode))]);
    } else {
        b.type = sitePageContentType;
        b.body = boardPage(q, tops);
    }
    return b;
}

Built buildPlayer(SiteService& service, const std::string& name, bool json)
{
    Built b;
    PlayerData d;
    b.failure = playerSummary(*service.store, name, d.modes, b.error);
    if (b.failure == StoreResult::ok)
        b.failure = playerRounds(*service.store, name, playerRoundsShown, d.rounds, b.error);
    // Stops at the first failure, which then fails the whole page rather than leaving a chart out.
    // playerJson has no histograms, so none are read for it.
    for (std::size_t i = 0; b.failure == StoreResult::ok && i < modeCount && !json; ++i)
        if (d.modes[i].rounds > 0)
            b.failure = histogramOf(service, d.modes[i].mode, d.histograms[i], b.error);
    if (b.failure != StoreResult::ok)
        return b;
    b.type = json ? jsonContentType : sitePageContentType;
    if (!d.known()) {
        b.status = 404;
        b.body = json ? errorJson("no rounds under this name")
                      : errorHtml("Player not found", "There are no rounds under this name.");
        return b;
    }
    b.body = json ? playerJson(name, d) : playerPage(name, d);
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
    std::string_view problem;
    // These three cases never reach the store: names stays empty and the page answers 200 with the
    // explanation.
    if (tooLong)
        problem = "A search text holds at most 32 characters.";
    else if (unmappable)
        problem = "Player names hold only Windows-1252 characters; this text cannot match one.";
    else if (text->empty())
        problem = "Type a part of a player's name.";
    else {
        // A search reads every name: a few at a time, so that they never hold up the store's threads.
        struct Running {
            // Refers to the shared counter; the destructor lowers it on each way out of this
            // block, also when searchNames fails or throws. The test below raises it before
            // comparing, so a refused search is balanced too: were the limit 4, the fifth would
            // raise the count to 5, be refused and put it back to 4.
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
    }
    b.body = searchPage(*text, names, problem);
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
    std::string key;
    std::optional<Response> refused;  // set when the request is refused before the store
};

// Checks the request and derives its key without touching the store, so siteQueriesDatabase can
// call it to choose a thread and answerSiteRoute can call it again with the same result. route
// must be the one siteRouteOf gave for this path, since the prefix is cut off by its length.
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
        // Built from the values read, not from the text sent, so "/", "/?n=10" and
        // "/?period=all&n=10" share the key "/?0,10,all". The path keeps the page and the JSON
        // apart.
        r.key = std::string(path) + "?" + std::to_string(r.board.mode) + "," + std::to_string(r.board.length) + ","
                + std::string(periodKey(r.board.period));
        break;
    case SiteRoute::player:
    case SiteRoute::apiPlayer:
        // A target longer than its path carries a query, which these routes do not take.
        if (target.size() != path.size()
            || !readPlayerName(path.substr(r.json ? apiPlayerPathPrefix.size() : playerPathPrefix.size()), r.name)) {
            r.refused = refusal(400, r.json, "Request refused",
                                r.json ? "expected /api/player/NAME, NAME percent-encoded Windows-1252 of 1 to 13 bytes"
                                       : "A player's address is /player/NAME, the name percent-encoded (at most 13 bytes).");
            return r;
        }
        // Uses the decoded name, so "A" and "%41" share one answer.
        r.key = std::string(r.json ? apiPlayerPathPrefix : playerPathPrefix) + r.name;
        break;
    default:
        // A search is keyed by its target as sent, so two spellings of the same search are built
        // and kept separately.
        r.key = std::string(target);
        break;
    }
    return r;
}

// Only a 200 gets an ETag and Cache-Control; a cached 404 is sent without them and cannot become a
// 304.
Response answerOfCached(const Request& req, const SiteCache::Answer& a)
{
    return a.status == 200 ? validated(req, a.contentType, a.body, a.tag, pageCacheControl)
                           : answerOf(a.status, a.contentType, a.body);
}

Built build(SiteService& service, const Request& req, const SiteRequest& r)
{
    switch (r.route) {
    case SiteRoute::board:
    case SiteRoute::apiTop: return buildBoard(service, r.board, r.json);
    case SiteRoute::player:
    case SiteRoute::apiPlayer: return buildPlayer(service, r.name, r.json);
    default: return buildSearch(service, req.target());
    }
}

// The stylesheet is answered at once and a refused request next; then the cache is asked, and a
// miss goes on to build. The lock is held for the lookup and for storing, not for the build. The
// reply is made from the local answer, so it goes out even when it was not cached.
Response answerSiteRoute(SiteService& service, const Request& req, SiteRoute route)
{
    if (route == SiteRoute::style) {
        // Function-local statics are initialised once even when several threads arrive together,
        // so the sheet is not copied and hashed for each request.
        static const auto sheet = std::make_shared<const std::string>(styleSheet);
        static const std::string tag = entityTag(styleSheet);
        return validated(req, cssContentType, sheet, tag, styleCacheControl);
    }
    const SiteRequest r = readSiteRequest(req, route);
    if (r.refused)
        return *r.refused;
    SiteCache& cache = *service.site;
    // One request builds a missing answer; the others asking for it meanwhile wait for it.
    {
        std::unique_lock guard(cache.lock);
        // Set once before the loop, so that wake-ups for other keys do not push the deadline back.
        const auto waitUntil = Clock::now() + siteBuildWait;
        for (;;) {
            const auto now = Clock::now();
            if (const auto it = cache.answers.find(r.key); it != cache.answers.end() && it->second.expires > now)
                return answerOfCached(req, it->second);
            // No fresh answer and no builder: this request takes the job. That also happens after
            // a wait, when the builder failed or its status is not cached; one of the waiters then
            // becomes the next builder.
            if (!cache.building.contains(r.key)) {
                cache.building.insert(r.key);
                break;
            }
            if (cache.built.wait_until(guard, waitUntil) == std::cv_status::timeout)
                break;  // build it too rather than wait on
        }
    }
    // Taken before the build, so the lifetime includes the time the store took. Counting from the
    // end instead would keep slowly read data for longer than siteCacheLifetime.
    const auto started = Clock::now();
    Built b = build(service, req, r);
    SiteCache::Answer answer{started + siteCacheLifetime, b.status, b.type,
                             std::make_shared<const std::string>(std::move(b.body)), {}};
    answer.tag = entityTag(*answer.body);
    {
        std::lock_guard guard(cache.lock);
        // A 404 is kept as well, so repeated requests for an unknown name do not reach the store
        // each time. A 503 is not kept: a busy search would otherwise stay refused until the entry
        // expired.
        if (b.failure == StoreResult::ok && (answer.status == 200 || answer.status == 404))
            remember(cache, r.key, answer, Clock::now());
        // Done for failures too, and under the same lock as storing, so a woken waiter finds
        // either the answer or a free key. A key left behind would hold later requests until their
        // deadline.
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
    // This 503 comes from a busy search. One for an unreachable database has already left through
    // storeFailure, which adds Retry-After itself.
    if (res.status == 503)
        res.headers.emplace_back("Retry-After", std::to_string(retryAfterSeconds));
    return res;
}

}  // namespace

// Fixed paths need an exact match, while the player routes match by prefix. The bare prefix is
// therefore still a player request, and readSiteRequest refuses it for its empty name.
SiteRoute siteRouteOf(std::string_view path)
{
    if (path == "/")
        return SiteRoute::board;
    if (path == "/style.css")
        return SiteRoute::style;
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

// Chooses the thread before the answer is made, using the same reading of the request as
// answerSiteRoute. The stylesheet, unknown paths and refused requests end without the store, hence
// false.
bool siteQueriesDatabase(const SiteService& service, const Request& req)
{
    const SiteRoute route = siteRouteOf(targetPath(req.target()));
    if (route == SiteRoute::style || route == SiteRoute::none)
        return false;
    const SiteRequest r = readSiteRequest(req, route);
    if (r.refused)
        return false;
    {
        // A cached answer that stays fresh a while longer is answered on the I/O thread.
        std::lock_guard guard(service.site->lock);
        const auto it = service.site->answers.find(r.key);
        // The margin covers the time until answerSiteRoute looks again. An answer about to expire
        // could be stale by then, and the I/O thread would have to build it.
        if (it != service.site->answers.end() && it->second.expires > Clock::now() + siteCacheMargin)
            return false;
    }
    if (service.store && service.store->db->readsWait())
        return true;  // every PostgreSQL read waits for the database
    // On SQLite the all-time boards come from the ranking in memory.
    return !((route == SiteRoute::board || route == SiteRoute::apiTop) && r.board.period == Period::all);
}

Response answerSite(SiteService& service, const Request& req, const std::string&)
{
    const SiteRoute route = siteRouteOf(targetPath(req.target()));
    Response res = route == SiteRoute::none
                       ? fresh(404, sitePageContentType, errorHtml("Not found", "There is no page at this address."))
                       : answerSiteRoute(service, req, route);
    // Added last, so that refusals, 304s and store failures get the headers as well as the pages.
    addSecurityHeaders(res);
    return res;
}

// Depends on the body alone, so an answer rebuilt with the same content keeps its tag and clients
// that hold it still get a 304.
std::string entityTag(std::string_view body)
{
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (char c : body) {
        // The cast matters where char is signed: a byte such as 0xE2 would otherwise be
        // sign-extended and flip the upper bits of the hash too.
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string tag = "\"";
    // Goes from the top four bits down to the lowest, which gives 16 digits with leading zeros
    // kept. With the quotes, which are part of the tag, it is 18 characters long.
    for (int shift = 60; shift >= 0; shift -= 4)
        tag += hex[(h >> shift) & 0xF];
    tag += '"';
    return tag;
}

// Splits at commas, which fits the tags of entityTag because they hold only hex digits between
// their quotes. The quotes are compared too, so tag must include them. An empty header matches
// nothing.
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
