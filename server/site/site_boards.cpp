// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/site/site_boards.h"

#include "server/ops/clock.h"
#include "server/site/site.h"
#include "server/site/site_frame.h"
#include "server/site/site_text.h"
#include "server/site/site_web.h"

namespace server::site {

namespace {

constexpr std::int64_t dayMs = 86400000;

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

}  // namespace

std::string boardHref(const BoardQuery& q, std::string_view amp)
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

std::string boardKey(const BoardQuery& q)
{
    std::string key = boardHref(q, "&") + "|" + std::to_string(static_cast<int>(q.from)) + "|";
    if (q.from == PageFrom::rank)
        key += std::to_string(q.rank);
    else if (q.from != PageFrom::top)
        key += cursorText(q.cursor);
    return key + "|" + q.mark;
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

}  // namespace server::site
