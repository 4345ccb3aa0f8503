// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The charts of a player's page as inline SVG, each with a title that says what it shows.
#include "server/store/store.h"

#include <cstdint>
#include <string>
#include <vector>

namespace server::site {

// Points over time of one mode's rounds (oldest first): at most chartMaxPoints of them, the
// best of each stretch when there are more, as a line with a dot per shown round and the
// player's best drawn larger and named.
std::string pointsChart(int mode, const std::vector<const Entry*>& all);
// The mode's rounds per range of points, the range of the player's best drawn light and marked.
std::string histogramChart(int mode, const std::vector<HistogramBar>& bars, std::int64_t bestPoints);

}  // namespace server::site
