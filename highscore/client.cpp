#include "highscore/client.h"

#include "app/game_state.h"

// Placeholder until the upload lands.
std::string highscoreHost() { return "127.0.0.1:8080"; }
void submitScore() {}
std::string fetchPage(const std::string&) { return {}; }
void fetchTopList(int) {}
void openTopListFromBoard()
{
    game.screenState = stateWidening;
    game.exerciseNo = 21;
}
void onTopToggle10() {}
void onTopToggle20() {}
void onTopToggle30() {}
