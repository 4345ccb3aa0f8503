// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The leaderboard site's one stylesheet, served under a name made of its content.
#include <string>
#include <string_view>

namespace server::site {

extern const std::string_view styleSheet;
// "/style.HASH.css": the sheet's address, which changes with its content.
std::string styleHref();

}  // namespace server::site
