// SPDX-License-Identifier: GPL-3.0-or-later
#include "highscore/client.h"

#include "protocol/protocol.h"
#include "platform/widgets/download.h"
#include "platform/widgets/window.h"
#include "state/game_state.h"

#include <cstdlib>
#include <initializer_list>

namespace highscore {

using state::enterScreenState;
using state::game;
using state::roundOverNo;
using state::ScreenState;
using enum state::WidgetNo;

#ifndef SUMSPRINT_HIGHSCORE_HOST_DEFAULT
#error "SUMSPRINT_HIGHSCORE_HOST_DEFAULT comes from the build (highscore/CMakeLists.txt)"
#endif

namespace {

constexpr std::string_view lineEnd = "\r\n";

// These lines open html, body, center and font, and pageClosingLine closes the last three and
// html; a change to one needs the same change in the other.
constexpr std::string_view localPageHead[] = {
    "<html><head><meta charset=\"windows-1252\"><title>Highscore</title></head>",
    "<body><center><font face=\"FixedSys\">",
};
constexpr std::string_view tryAgainLine = "<p>Press \"Show Top 10\", \"20\" or \"30\" to try again.</p>";

// A local page of Windows-1252 lines, each ended by CR LF, closed by pageClosingLine.
std::string localPage(std::initializer_list<std::string_view> lines)
{
    std::string page;
    for (std::string_view line : localPageHead) {
        page.append(line);
        page.append(lineEnd);
    }
    for (std::string_view line : lines) {
        page.append(line);
        page.append(lineEnd);
    }
    page.append(pageClosingLine);
    page.append(lineEnd);
    return page;
}

// A path without a slash is its own file name; "/a/b.html" gives "b.html".
std::string fileName(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Only text is lowered, so prefix has to be given in lower case. The folding covers A to Z and
// does not depend on the locale.
bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

}  // namespace

std::string highscoreHost()
{
    // A variable that is set but empty counts as not set.
    if (const char* host = std::getenv("SUMSPRINT_HIGHSCORE_HOST"); host && *host)
        return host;
    return SUMSPRINT_HIGHSCORE_HOST_DEFAULT;
}

std::string serviceUrl(std::string_view host)
{
    if (startsWithNoCase(host, "http://") || startsWithNoCase(host, "https://")) {
        while (!host.empty() && host.back() == '/')
            host.remove_suffix(1);
        return std::string(host);
    }
    return "http://" + std::string(host);
}

// The result is dropped, so a refused name ends the upload without a sign from here.
void submitScore() { submitScoreWithName(platform::nameFieldText()); }

bool submitScoreWithName(const std::string& name)
{
    if (!highscore::nameAccepted(name))
        return false;
    platform::startNetwork();
    const highscore::RaisedValues raised =
        highscore::raise(game.points, game.rightCount, game.wrongCount, game.totalTimeMs);
    const std::string url = serviceUrl(highscoreHost()) + highscore::uploadQuery(raised, name, game.mode);
    // The path is stored before the state changes, so whatever runs on entering scoreSent already
    // finds the new page.
    game.scorePagePath = fetchPage(url);
    enterScreenState(ScreenState::scoreSent);
    return true;
}

// Copies a line only once it is known that more input follows it. "a\r\nb\nc" gives the lines a
// and b, then the closing line; "a\r\n" gives the closing line alone, because a line end at the
// very end starts no further line. An empty answer also gives just the closing line.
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
        // CR LF is one line end, and so is a CR or LF alone; taking CR LF as two would add an
        // empty line after each line.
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
    return localPage({"<p>The highscore service could not be reached.</p>", tryAgainLine});
}

std::string certificateRefusedPage()
{
    return localPage({"<p>The highscore service could not be reached: the service's certificate was not accepted.</p>",
                      tryAgainLine});
}

std::string cacheUnusablePage()
{
    return localPage({"<p>The highscore service's pages cannot be shown: the cache folder cannot be used.</p>",
                      "<p>It must be a folder of your own, not a symbolic link.</p>"});
}

std::string fetchPage(const std::string& url)
{
    const platform::CacheDownload download = platform::downloadToCache(url);
    // The page lies beside the cache file under the same name with an "l" added, so a name ending
    // in ".htm" becomes ".html".
    std::string pagePath = download.cachePath + "l";
    switch (download.outcome) {
    case platform::DownloadOutcome::stored: {
        // The file is read back with a size bound; when that fails, the player gets the
        // unreachable page although the download itself was stored.
        const std::optional<std::string> answer =
            platform::readFileBounded(download.cachePath, platform::downloadMaxBytes);
        platform::replaceFile(pagePath, answer ? pageFromAnswer(*answer) : unreachablePage());
        break;
    }
    case platform::DownloadOutcome::unreachable:
        platform::replaceFile(pagePath, unreachablePage());
        break;
    case platform::DownloadOutcome::certificateRefused:
        platform::replaceFile(pagePath, certificateRefusedPage());
        break;
    case platform::DownloadOutcome::cacheUnusable: {
        // the page cannot go beside the cache file: into this process's own folder
        const std::string folder = platform::privatePageFolder();
        // Only the file name is carried over, so the page keeps its name in the other folder. With
        // no private folder nothing is written, and the path beside the cache file is returned.
        pagePath = folder.empty() ? pagePath : folder + "/" + fileName(pagePath);
        if (!folder.empty())
            platform::replaceFile(pagePath, cacheUnusablePage());
        break;
    }
    }
    return pagePath;
}

void fetchTopList(int topListLength)
{
    const std::string url = serviceUrl(highscoreHost()) + highscore::topListQuery(topListLength, game.mode);
    platform::showPage(topListViewNo, fetchPage(url));
}

// Shows the 10 list and presses its button; the buttons for 20 and 30 are left as they are, unlike
// in the handlers below.
void openTopListFromBoard()
{
    enterScreenState(ScreenState::widening);
    game.exerciseNo = roundOverNo;
    fetchTopList(10);
    platform::setToggleDown(topToggle10No, true);
}

// The three handlers keep exactly one button down. The chosen one is set down outright rather than
// flipped, so choosing it again fetches the list anew and leaves it down.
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

}  // namespace highscore
