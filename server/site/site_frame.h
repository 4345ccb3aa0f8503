// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The frame every page of the leaderboard site shares: its head, the header with the
// search form, the footer; and the error page.
#include <string>
#include <string_view>

namespace server::site {

// What the head of a page says of it; every text already escaped.
struct PageMeta {
    std::string title;        // before " – " and the site's name
    std::string description;  // empty: the site's own
    std::string canonical;    // the page's own target; empty: none (error pages)
    std::string search;       // the text of the search form
    std::string siteUrl;      // scheme and host the operator serves the site under; empty: unknown
    bool index = true;        // false: robots are asked not to index it
};

// Starts `page` (reserving room for a whole page) up to the opening of its main part.
void pageStart(std::string& page, const PageMeta& meta);
void pageEnd(std::string& page);
// A page with a heading and one sentence (UTF-8 text, escaped here), not to be indexed.
std::string errorHtml(std::string_view heading, std::string_view sentence);

}  // namespace server::site
