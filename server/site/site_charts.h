// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The charts of a player's page as inline SVG, each with a title that says what it shows.
#include "server/store/boards.h"
#include "server/store/store.h"

#include <cstdint>
#include <string>
#include <vector>

namespace server::site {

// Points over time of one mode's rounds, as the store keeps them (each point the best of a
// stretch of rounds when there are more than chartMaxPoints): a line with a dot per shown
// round and the player's best drawn larger and named.
std::string pointsChart(const PlayerChart& chart);
// The mode's rounds per range of points, the range of the player's best drawn light and marked.
std::string histogramChart(int mode, const std::vector<HistogramBar>& bars, std::int64_t bestPoints);

}  // namespace server::site
