// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The board pages of the leaderboard site: tables per mode, their choices and pages.
#include "server/site/site_request.h"
#include "server/store/boards.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace server::site {

// The board's address: mode, n, period, kind and date (no page, rank or mark).
std::string boardHref(const BoardQuery& q, std::string_view amp = "&amp;");
// Everything that makes one board page differ from another, for the cache.
std::string boardKey(const BoardQuery& q);
std::string boardPage(const BoardQuery& q, const std::array<BoardPage, modeCount>& boards, std::int64_t nowMs,
                      const std::string& siteUrl);

}  // namespace server::site
