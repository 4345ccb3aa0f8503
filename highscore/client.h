// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Score upload and top lists: the game's side of the highscore service.
#include <string>
#include <string_view>

namespace highscore {

// The highscore service: the environment variable SUMSPRINT_HIGHSCORE_HOST when set,
// else the value the program was built with. Either a host with an optional port (HTTP)
// or a prefix "https://host[:port]" or "http://host[:port]".
std::string highscoreHost();
// The start of every request URL for a highscoreHost value: "http://" before a bare
// host, a prefix as given without trailing slashes.
std::string serviceUrl(std::string_view host);

// Uploads the round's result under the text of the name field.
void submitScore();
// The upload for a given name (Windows-1252 bytes). False when the name is refused;
// then nothing is sent and no game value changes.
bool submitScoreWithName(const std::string& name);

// Downloads url into the cache and builds its local page; returns the page's path.
// Every answer with a body is kept, whatever its status. A failed download gives a
// local page saying the service could not be reached (or that its certificate was not
// accepted); a cache folder that cannot be used gives one saying so, in a private
// folder of the process.
std::string fetchPage(const std::string& url);
// The local page of a service answer: every line but the last, each ended by CR LF,
// then the closing line.
std::string pageFromAnswer(std::string_view answer);
// The local pages shown when the service could not be reached, when its certificate
// was refused and when the cache folder cannot be used.
std::string unreachablePage();
std::string certificateRefusedPage();
std::string cacheUnusablePage();

inline constexpr std::string_view pageClosingLine = "</font></center></body></html>";

void fetchTopList(int topListLength);
// The top-list shortcut of the headline bar before a round.
void openTopListFromBoard();
// Toggle handlers of "Show Top 10", "20" and "30".
void onTopToggle10();
void onTopToggle20();
void onTopToggle30();

}  // namespace highscore
