#include "highscore/client.h"

#include "app/game_state.h"
#include "highscore/protocol.h"
#include "platform/download.h"
#include "platform/window.h"

#include <cstdlib>

#ifndef SUMSPRINT_HIGHSCORE_HOST_DEFAULT
#error "SUMSPRINT_HIGHSCORE_HOST_DEFAULT comes from the build (highscore/CMakeLists.txt)"
#endif

namespace {

constexpr std::string_view lineEnd = "\r\n";

// Windows-1252 text, one line per entry, closed by pageClosingLine.
constexpr std::string_view unreachableLines[] = {
    "<html><head><meta charset=\"windows-1252\"><title>Highscore</title></head>",
    "<body><center><font face=\"FixedSys\">",
    "<p>The highscore service could not be reached.</p>",
    "<p>Press \"Show Top 10\", \"20\" or \"30\" to try again.</p>",
};

}  // namespace

std::string highscoreHost()
{
    if (const char* host = std::getenv("SUMSPRINT_HIGHSCORE_HOST"); host && *host)
        return host;
    return SUMSPRINT_HIGHSCORE_HOST_DEFAULT;
}

void submitScore() { submitScoreWithName(platform::nameFieldText()); }

bool submitScoreWithName(const std::string& name)
{
    if (!highscore::nameAccepted(name))
        return false;
    platform::startNetwork();
    const highscore::RaisedValues raised =
        highscore::raise(game.points, game.rightCount, game.wrongCount, game.totalTimeMs);
    const std::string url = "http://" + highscoreHost() + highscore::uploadQuery(raised, name, game.mode);
    game.scorePagePath = fetchPage(url);
    game.screenState = stateScoreSent;
    return true;
}

std::string pageFromAnswer(std::string_view answer)
{
    std::string page;
    page.reserve(answer.size() + pageClosingLine.size() + 2 * lineEnd.size());
    std::size_t pos = 0;
    for (;;) {
        const std::size_t start = pos;
        while (pos < answer.size() && answer[pos] != '\r' && answer[pos] != '\n')
            ++pos;
        const std::size_t end = pos;
        if (pos < answer.size())
            pos += (answer[pos] == '\r' && pos + 1 < answer.size() && answer[pos + 1] == '\n') ? 2 : 1;
        if (pos >= answer.size())
            break;  // the last line is never copied
        page.append(answer.substr(start, end - start));
        page.append(lineEnd);
    }
    page.append(pageClosingLine);
    page.append(lineEnd);
    return page;
}

std::string unreachablePage()
{
    std::string page;
    for (std::string_view line : unreachableLines) {
        page.append(line);
        page.append(lineEnd);
    }
    page.append(pageClosingLine);
    page.append(lineEnd);
    return page;
}

std::string fetchPage(const std::string& url)
{
    const platform::CacheDownload download = platform::downloadToCache(url);
    const std::string pagePath = download.cachePath + "l";
    std::optional<std::string> answer;
    if (download.stored)
        answer = platform::readFileBounded(download.cachePath, platform::downloadMaxBytes);
    platform::replaceFile(pagePath, answer ? pageFromAnswer(*answer) : unreachablePage());
    return pagePath;
}

void fetchTopList(int topListLength)
{
    const std::string url = "http://" + highscoreHost() + highscore::topListQuery(topListLength, game.mode);
    platform::showPage(topListViewNo, fetchPage(url));
}

void openTopListFromBoard()
{
    game.screenState = stateWidening;
    game.exerciseNo = 21;
    fetchTopList(10);
    platform::setToggleDown(topToggle10No, true);
}

void onTopToggle10()
{
    fetchTopList(10);
    platform::setToggleDown(topToggle10No, true);
    platform::setToggleDown(topToggle20No, false);
    platform::setToggleDown(topToggle30No, false);
}

void onTopToggle20()
{
    fetchTopList(20);
    platform::setToggleDown(topToggle20No, true);
    platform::setToggleDown(topToggle30No, false);
    platform::setToggleDown(topToggle10No, false);
}

void onTopToggle30()
{
    fetchTopList(30);
    platform::setToggleDown(topToggle30No, true);
    platform::setToggleDown(topToggle20No, false);
    platform::setToggleDown(topToggle10No, false);
}
