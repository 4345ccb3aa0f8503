// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The name search's page, and the order its names are shown in.
#include "server/store/store.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace server::site {

// A name as people sort it: letters without case or accents ("Zoë" among the Z, "bob"
// beside "Bob"), the bytes themselves deciding between equals.
std::string collationKey(std::string_view cp1252);

// A name found, with its best per mode and its last round.
struct Found {
    std::string name;
    std::array<PlayerMode, modeCount> modes;
    std::int64_t lastMs = 0;
};

// The results, or `problem` (HTML) in their place when it is not empty.
std::string searchPage(const std::string& text, const std::vector<Found>& found, std::string_view problem,
                       std::int64_t nowMs);

}  // namespace server::site
