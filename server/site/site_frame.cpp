// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/site/site_frame.h"

#include "server/site/site.h"
#include "server/site/site_style.h"

#include <cstddef>

namespace server::site {

namespace {

constexpr std::size_t pageReserveBytes = 16384;

constexpr std::string_view siteName = "Brindle's SumSprint highscores";
constexpr std::string_view siteDescription =
    "The best rounds of Brindle's SumSprint, the mental arithmetic game against the clock: today, this week and of all "
    "time, in four modes, with a page for every player.";

}  // namespace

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

}  // namespace server::site
