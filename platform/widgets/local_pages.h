// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The lines of the pages the game writes itself: the client's local pages (a service
// that could not be reached, an unusable cache folder) and the HTML view's page for a
// service page it could not lay out in time. Plain ASCII, so valid in any charset they
// are read in.
#include <string_view>

namespace platform {

// The head lines of a local page; the page's own lines follow, then the closing line
// the client appends to every page.
inline constexpr std::string_view localPageHead[] = {
    "<html><head><meta charset=\"windows-1252\"><title>Highscore</title></head>",
    "<body><center><font face=\"FixedSys\">",
};
inline constexpr std::string_view localPageTryAgainLine =
    "<p>Press \"Show Top 10\", \"20\" or \"30\" to try again.</p>";
// Shown by the view in place of a service page not laid out within its deadline.
inline constexpr std::string_view localPageTooComplexLine =
    "<p>The highscore service's page was too complex to show.</p>";

}  // namespace platform
