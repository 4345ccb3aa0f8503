// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/site/site_text.h"

#include "protocol/protocol.h"
#include "server/ops/clock.h"
#include "server/site/pages.h"

#include <algorithm>

namespace server::site {

std::string seconds(std::int64_t ms)
{
    ms = std::max<std::int64_t>(ms, 0);
    const std::int64_t hundredths = ms / 10;
    const std::int64_t frac = hundredths % 100;
    return std::to_string(hundredths / 100) + (frac < 10 ? ".0" : ".") + std::to_string(frac);
}

std::string dateOf(std::int64_t unixMs) { return utcTime(unixMs, "%Y-%m-%d"); }
std::string dateTimeOf(std::int64_t unixMs) { return utcTime(unixMs, "%Y-%m-%d %H:%M"); }

namespace {

struct PeriodNames {
    std::string_view key, title;
};

PeriodNames namesOf(Period p)
{
    switch (p) {
    case Period::day: return {"day", "Today"};
    case Period::week: return {"week", "This week"};
    case Period::all: break;
    }
    return {"all", "All time"};
}

}  // namespace

std::string_view periodKey(Period p) { return namesOf(p).key; }
std::string_view periodTitle(Period p) { return namesOf(p).title; }

std::string modeName(int mode) { return htmlText(modeTitle(mode)); }

std::string_view modeSymbol(int mode)
{
    switch (mode) {
    case 1: return "+\xe2\x88\x92";
    case 5: return "\xc3\x97";
    case 9: return "\xc3\xb7";
    default: return "\xc3\x97\xc3\xb7";
    }
}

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

std::string playerLink(std::string_view name)
{
    if (name.empty())
        return std::string("<span class=\"noname\">") + std::string(noNameText) + "</span>";
    return "<a href=\"" + playerHref(name) + "\">" + htmlText(name) + "</a>";
}

}  // namespace server::site
