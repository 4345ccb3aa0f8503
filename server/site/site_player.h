// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A player's page: the best round per mode with its ranks, the charts, every round in pages.
#include "server/store/boards.h"
#include "server/store/store.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace server::site {

// What a player's page shows, read from the store.
struct PlayerData {
    std::array<PlayerMode, modeCount> modes;
    std::vector<Entry> rounds;          // the page's rounds, newest first
    std::int64_t roundsShown = 0;       // the rounds the table's pages go through: the latest playerHistoryRounds
    std::int64_t firstShown = 0;        // 0-based place of rounds.front() among them
    std::array<PlayerChart, modeCount> charts;
    std::vector<std::int64_t> newBests;  // ids among `rounds` that beat every earlier round of their mode
    std::array<std::shared_ptr<const std::vector<HistogramBar>>, modeCount> histograms;
    std::array<Standing, modeCount> standings;  // on each mode's all-time board of players
    bool known() const
    {
        return std::any_of(modes.begin(), modes.end(), [](const PlayerMode& m) { return m.rounds > 0; });
    }
};

std::string playerPage(const std::string& name, const PlayerData& d, int pageNumber, std::int64_t nowMs,
                       const std::string& siteUrl);

}  // namespace server::site
