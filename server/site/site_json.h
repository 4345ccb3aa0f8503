// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The leaderboard site's JSON API: a mode's top list and a player's rounds, names in UTF-8.
#include "server/site/site_player.h"
#include "server/site/site_request.h"

#include <cstdint>
#include <string>
#include <vector>

namespace server::site {

std::string boardJson(int mode, const BoardQuery& q, std::int64_t nowMs, const std::vector<Entry>& top);
std::string playerJson(const std::string& name, const PlayerData& d);

}  // namespace server::site
