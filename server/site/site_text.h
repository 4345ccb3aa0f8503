// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The leaderboard site's small texts: times, periods and modes as people read them, a
// player's name as a link. Every text returned is HTML already.
#include "server/site/site.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace server::site {

inline constexpr const auto& modes = highscore::gameModes;

// Milliseconds as seconds with two decimals ("12.34").
std::string seconds(std::int64_t ms);
std::string dateOf(std::int64_t unixMs);      // UTC, YYYY-MM-DD
std::string dateTimeOf(std::int64_t unixMs);  // UTC, YYYY-MM-DD HH:MM
std::string_view periodKey(Period p);    // as in addresses: day, week, all
std::string_view periodTitle(Period p);  // as headings: Today, This week, All time
std::string modeName(int mode);
// The mode's operators, for narrow columns.
std::string_view modeSymbol(int mode);
// The mode's name, or on a phone its operators.
std::string modeLabel(int mode);
// "1 round", "2 rounds".
std::string counted(std::size_t n, std::string_view one, std::string_view many);
std::string playerHref(std::string_view name);
// A player's name linked to their page; a round stored without a name is a name of its
// own, shown plainly (it has no page).
std::string playerLink(std::string_view name);

}  // namespace server::site
