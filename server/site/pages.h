// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The service's pages: line-based HTML in Windows-1252, lines ended by CR LF, the html,
// body, center and font elements left open and a last line (a comment) that the game
// drops before it closes them itself. Also the JSON form of the top lists.
#include "protocol/text.h"
#include "server/store/store.h"

#include <string>
#include <string_view>

namespace server {

inline constexpr std::string_view pageContentType = "text/html; charset=windows-1252";
inline constexpr std::string_view droppedLastLine = "<!-- end of page -->";
inline constexpr int uploadTopLength = 10;

// The text module's escaping and encoding (protocol/text.h), as the pages use them.
using highscore::cp1252ToUtf8;
using highscore::htmlEscape;

// The mode's name as shown on pages, in English.
std::string_view modeTitle(int mode);

// The mode's best ten with the player's row marked and, when the round is not among them,
// the rounds around it (`around` may be empty: the round alone is shown).
std::string uploadPage(const Saved& saved, const Neighbours& around = {});
std::string topListPage(int mode, int length, const std::vector<Entry>& top);
// An error page: a heading and one sentence (plain Windows-1252 text, escaped here).
std::string errorPage(std::string_view heading, std::string_view sentence);

std::string topListJson(int mode, int length, const std::vector<Entry>& top);
std::string errorJson(std::string_view message);

}  // namespace server
