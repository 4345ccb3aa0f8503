#pragma once
// Score upload and top lists: the game's side of the highscore service.
#include <string>

// Host (and optional port) of the highscore service.
std::string highscoreHost();

void submitScore();
std::string fetchPage(const std::string& url);
void fetchTopList(int topListLength);
void openTopListFromBoard();
// Toggle handlers of "Show Top 10", "20" and "30".
void onTopToggle10();
void onTopToggle20();
void onTopToggle30();
