// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/site/site_player.h"

#include "protocol/protocol.h"
#include "server/site/site.h"
#include "server/site/site_boards.h"
#include "server/site/site_charts.h"
#include "server/site/site_frame.h"
#include "server/site/site_text.h"
#include "server/site/site_web.h"

#include <set>

namespace server::site {

namespace {

std::string ordinal(std::int64_t n)
{
    const std::int64_t tens = n % 100, ones = n % 10;
    const char* suffix = tens >= 11 && tens <= 13 ? "th" : ones == 1 ? "st" : ones == 2 ? "nd" : ones == 3 ? "rd" : "th";
    return std::to_string(n) + suffix;
}

}  // namespace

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
        const PlayerChart& chart = d.charts[i];
        page += "<section class=\"card charts-of\">\n<h2 id=\"g"
                + std::to_string(m.mode) + "\">" + modeName(m.mode) + "</h2>\n<div class=\"charts\">\n";
        if (!chart.points.empty())
            page += "<figure>\n<figcaption>Points over time (" + counted(static_cast<std::size_t>(chart.rounds), "round", "rounds")
                    + ")</figcaption>\n" + pointsChart(chart) + "</figure>\n";
        if (d.histograms[i])
            page += "<figure>\n<figcaption>All players' points, this player's best marked</figcaption>\n"
                    + histogramChart(m.mode, *d.histograms[i], m.best.points - 1) + "</figure>\n";
        page += "</div>\n</section>\n";
    }
    const auto total = static_cast<std::size_t>(d.roundsShown);
    const std::size_t pages = std::max<std::size_t>(1, (total + roundsPerPage - 1) / roundsPerPage);
    const std::size_t shown = std::min<std::size_t>(static_cast<std::size_t>(pageNumber), pages);
    const auto from = static_cast<std::size_t>(d.firstShown);
    const std::size_t to = std::min(total, from + std::min<std::size_t>(d.rounds.size(), roundsPerPage));
    const std::set<std::int64_t> records(d.newBests.begin(), d.newBests.end());
    page += "<section class=\"card\">\n<h2 id=\"last\">Rounds</h2>\n"
            "<div class=\"scroll\" tabindex=\"0\" role=\"region\" aria-labelledby=\"last\"><table class=\"rounds\">\n<caption>"
            + (d.rounds.empty() ? std::string("No rounds") : "Rounds " + std::to_string(from + 1) + " to " + std::to_string(to) + " of "
                                                                 + std::to_string(total))
            + ", newest first (UTC)</caption>\n<thead><tr><th scope=\"col\">Received</th><th scope=\"col\">Mode</th>"
              "<th scope=\"col\" class=\"num\">Points</th><th scope=\"col\" class=\"num wide\">Right</th>"
              "<th scope=\"col\" class=\"num wide\">Wrong</th><th scope=\"col\" class=\"num wide\">Time (s)</th></tr></thead>\n<tbody>\n";
    for (std::size_t k = from; k < to; ++k) {
        const Entry& e = d.rounds[k - from];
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

}  // namespace server::site
