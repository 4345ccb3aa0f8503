// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/site/site.h"

#include "server/http/query.h"
#include "server/ops/clock.h"
#include "server/site/answers.h"
#include "server/site/pages.h"
#include "server/site/site_boards.h"
#include "server/site/site_cache.h"
#include "server/site/site_encoding.h"
#include "server/site/site_frame.h"
#include "server/site/site_json.h"
#include "server/site/site_player.h"
#include "server/site/site_request.h"
#include "server/site/site_search.h"
#include "server/site/site_style.h"
#include "server/site/site_text.h"
#include "server/site/site_web.h"
#include "server/store/boards.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace server::site {
namespace {

constexpr std::string_view jsonContentType = "application/json";
constexpr std::string_view cssContentType = "text/css; charset=utf-8";
constexpr std::string_view pageCacheControl = "max-age=1";
constexpr std::string_view styleCacheControl = "max-age=3600";

std::int64_t wallNowSeconds() { return unixNowMs() / 1000; }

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
    d.firstShown = json ? 0 : std::int64_t{pageNumber - 1} * roundsPerPage;
    PlayerPageData read;
    // readPageNumber keeps the page within the latest playerHistoryRounds.
    b.failure = playerPageData(*service.store, name, d.firstShown, json ? playerRoundsShown : roundsPerPage, read, b.error);
    d.modes = read.modes;
    d.standings = read.standings;
    d.rounds = std::move(read.history.rounds);
    d.charts = std::move(read.history.charts);
    d.newBests = std::move(read.history.newBests);
    for (const PlayerMode& m : d.modes)
        d.roundsShown += m.rounds;
    d.roundsShown = std::min<std::int64_t>(d.roundsShown, playerHistoryRounds);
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
    if (!json && pageNumber > 1 && d.firstShown >= d.roundsShown) {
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
    static const Encoded sheet = encoded(std::make_shared<const std::string>(styleSheet), gzipBestLevel);
    static const Encoded icon = [] {
        Encoded e;
        e.plain = std::make_shared<const std::string>(faviconBytes());
        e.tag = entityTag(*e.plain);
        return e;
    }();
    static const Encoded robots = encoded(std::make_shared<const std::string>(robotsText()), gzipBestLevel);
    switch (route) {
    case SiteRoute::favicon: return validated(req, faviconContentType, icon, startedSeconds(), iconCacheControl);
    case SiteRoute::robots: return validated(req, textContentType, robots, startedSeconds(), iconCacheControl);
    default: break;
    }
    // Under its content's name the sheet never changes; under the old name it may.
    const bool named = targetPath(req.target()) == styleHref();
    return validated(req, cssContentType, sheet, startedSeconds(), named ? immutableCacheControl : styleCacheControl);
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
    std::optional<BuildTurn> turn = waitForBuildTurn(whole, service.buildSlots, service.buildQueueWait);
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

}  // namespace
}  // namespace server::site

namespace server {

SiteRoute siteRouteOf(std::string_view path)
{
    if (path == "/")
        return SiteRoute::board;
    if (path == "/style.css" || path == site::styleHref())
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
    const site::SiteRequest r = site::readSiteRequest(req, route);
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
    Response res = site::answerSiteRoute(service, req, route);
    site::compressIfAccepted(req, res);
    addSecurityHeaders(res);
    return res;
}

Response siteNotFound(const Request& req)
{
    static const site::Encoded page = site::encoded(std::make_shared<const std::string>(
        site::errorHtml("Page not found", "There is no page at this address. The boards, the players and the search are "
                                    "all a click away.")),
        gzipBestLevel);
    Response res = site::answerOf(404, sitePageContentType, page.plain);
    site::chooseEncoding(req, page, res);
    addSecurityHeaders(res);
    return res;
}

Response sitePageAnswer(unsigned status, std::string_view heading, std::string_view sentence)
{
    Response res = site::fresh(status, sitePageContentType, site::errorHtml(heading, sentence));
    addSecurityHeaders(res);
    return res;
}

}  // namespace server
