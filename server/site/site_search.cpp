// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/site/site_search.h"

#include "server/site/site.h"
#include "server/site/site_frame.h"
#include "server/site/site_text.h"
#include "server/site/site_web.h"

namespace server::site {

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

}  // namespace server::site
