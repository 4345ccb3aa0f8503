#pragma once
// Score upload and top lists: the game's side of the highscore service.
#include <string>
#include <string_view>

// Host (and optional port) of the highscore service: the environment variable
// SUMSPRINT_HIGHSCORE_HOST when set, else the value the program was built with.
std::string highscoreHost();

// Uploads the round's result under the text of the name field.
void submitScore();
// The upload for a given name (Windows-1252 bytes). False when the name is refused;
// then nothing is sent and no game value changes.
bool submitScoreWithName(const std::string& name);

// Downloads url into the cache and builds its local page; returns the page's path.
// A failed download gives a local page saying the service could not be reached.
std::string fetchPage(const std::string& url);
// The local page of a service answer: every line but the last, each ended by CR LF,
// then the closing line.
std::string pageFromAnswer(std::string_view answer);
// The local page shown when the service could not be reached.
std::string unreachablePage();

inline constexpr std::string_view pageClosingLine = "</font></center></body></html>";

void fetchTopList(int topListLength);
// The top-list shortcut of the headline bar before a round.
void openTopListFromBoard();
// Toggle handlers of "Show Top 10", "20" and "30".
void onTopToggle10();
void onTopToggle20();
void onTopToggle30();
