// SPDX-License-Identifier: GPL-3.0-or-later
// Local pages: the line copy, the cache folder and downloads from loopback servers.
#include "cache_fixture.h"
#include "highscore/client.h"
#include "local_server.h"
#include "platform/widgets/download.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

using highscore::cacheUnusablePage;
using highscore::fetchPage;
using highscore::pageFromAnswer;
using highscore::unreachablePage;

namespace fs = std::filesystem;

namespace {

// The bytes that end a finished page: the copy writes them in place of the answer's last line, and
// the unreachable page ends in them as well.
const std::string closing = "</font></center></body></html>\r\n";

// Short time-outs so that a silent server fails the download quickly.
constexpr long testConnectTimeoutMs = 500;
constexpr long testTotalTimeoutMs = 1'000;

// CR LF, a lone CR and a lone LF each end one line and come out as CR LF, and the last line is
// dropped whether or not it has an end. In "b\r\r\nc" the first CR ends b, the CR LF ends an empty
// line, and c is the last line, so "b\r\n\r\n" stays before the closing line.
TEST(PageCopy, EveryLineButTheLastThenTheClosingLine)
{
    struct Case {
        const char* what;
        std::string answer;
        std::string page;
    };
    // All 128 bytes above ASCII, to show that the copy passes them through unchanged and takes
    // none of them for a line end. The counter is an int because a signed char cannot hold 0x80 to
    // 0xFF.
    std::string high;
    for (int b = 0x80; b <= 0xFF; ++b)
        high.push_back(static_cast<char>(b));
    // The NUL case gives its lengths, 6 bytes in and 5 out, because a string built from the bare
    // literal would stop at the first zero byte and test only "x".
    const Case cases[] = {
        {"three CR LF lines", "a\r\nb\r\nc\r\n", "a\r\nb\r\n" + closing},
        {"no final line end", "a\r\nb\r\nc", "a\r\nb\r\n" + closing},
        {"lone CR", "a\rb\rc\r", "a\r\nb\r\n" + closing},
        {"lone LF", "a\nb\nc", "a\r\nb\r\n" + closing},
        {"mixed ends and empty lines", "a\r\n\nb\r\r\nc", "a\r\n\r\nb\r\n\r\n" + closing},
        {"CR then CR LF", "\r\r\n", "\r\n" + closing},
        {"empty answer", "", closing},
        {"one line", "only", closing},
        {"one ended line", "only\r\n", closing},
        {"bytes 0x80 to 0xFF", high + "\r\n" + high + "\nlast", high + "\r\n" + high + "\r\n" + closing},
        {"NUL bytes", std::string("x\0y\r\nz", 6), std::string("x\0y\r\n", 5) + closing},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pageFromAnswer(c.answer), c.page) << c.what;
}

TEST(PageCopy, UnreachablePageIsCompleteWindows1252Html)
{
    const std::string page = unreachablePage();
    EXPECT_NE(page.find("charset=\"windows-1252\""), std::string::npos);
    EXPECT_NE(page.find("could not be reached"), std::string::npos);
    EXPECT_NE(page.find("try again"), std::string::npos);
    // This has to stop the test: with a page shorter than the closing line the subtraction below
    // would wrap and substr would throw.
    ASSERT_GE(page.size(), closing.size());
    EXPECT_EQ(page.substr(page.size() - closing.size()), closing);
}

using FetchPage = CacheTest;

// One download leaves two files, the answer byte for byte in the cache file and the finished page
// beside it. The page's path is the cache path plus "l", so with the extension .html checked here
// the cache file ends in .htm.
TEST_F(FetchPage, AnswerBecomesPageBesideItsCacheFile)
{
    LocalService service;
    service.answer = [](std::size_t) { return std::string("<html><body><center><font>\r\nRang 1\r\n</html>\r\n"); };
    const std::string url = "http://" + service.host() + "/highmath.php?name=TOP|10&mode=1";
    const std::string page = fetchPage(url);

    const std::string cache = platform::cachePathFor(url);
    EXPECT_EQ(page, cache + "l");
    EXPECT_EQ(fs::path(page).parent_path(), cacheDir());
    EXPECT_EQ(fs::path(page).extension(), ".html");
    EXPECT_EQ(readWhole(cache), "<html><body><center><font>\r\nRang 1\r\n</html>\r\n");
    // The answer's own last line, "</html>", is gone and the closing line stands in its place.
    EXPECT_EQ(readWhole(page), "<html><body><center><font>\r\nRang 1\r\n" + closing);
    struct stat st {};
    ASSERT_EQ(stat(cacheDir().c_str(), &st), 0);
    // The mask strips the file type bits from st_mode, leaving the permissions: the folder is open
    // to its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // nothing else is left in the folder: no temporary files
    EXPECT_EQ(std::distance(fs::directory_iterator(cacheDir()), fs::directory_iterator()), 2);
}

// The service passes the request's number, counted from 0, to the answer function. The second
// fetch of url10 therefore reads "answer 1", which shows that it was downloaded again and not
// served from the cache, and url20 gets "answer 2" in a file of its own.
TEST_F(FetchPage, SameUrlReplacesItsPageOtherUrlGetsItsOwn)
{
    LocalService service;
    service.answer = [](std::size_t no) { return "answer " + std::to_string(no) + "\r\nlast\r\n"; };
    const std::string url10 = "http://" + service.host() + "/highmath.php?name=TOP|10&mode=1";
    const std::string url20 = "http://" + service.host() + "/highmath.php?name=TOP|20&mode=1";
    const std::string first = fetchPage(url10);
    const std::string second = fetchPage(url10);
    const std::string other = fetchPage(url20);
    EXPECT_EQ(first, second);
    EXPECT_EQ(readWhole(second), "answer 1\r\n" + closing);
    EXPECT_NE(other, first);
    EXPECT_EQ(readWhole(other), "answer 2\r\n" + closing);
}

TEST_F(FetchPage, FailedDownloadsGiveTheLocalUnreachablePage)
{
    // The silent listener accepts the connection and sends nothing, so that case lasts until the
    // total time-out; these values hold it to about a second.
    platform::setDownloadTimeouts(testConnectTimeoutMs, testTotalTimeoutMs);
    RawListener refused(false);
    RawListener silent(true);
    LocalService missing;
    missing.status = 404;
    missing.answer = [](std::size_t) { return std::string(); };
    LocalService broken;
    broken.status = 500;
    broken.answer = [](std::size_t) { return std::string(); };
    struct Case {
        const char* what;
        std::string host;
    };
    const Case cases[] = {
        {"refused port", refused.host()},
        {"accepts and never answers", silent.host()},
        {"404 without a body", missing.host()},
        {"500 without a body", broken.host()},
    };
    // Each host makes a different URL and so a different page path. The failure page is written
    // where the good page would have been, so a caller opens the returned path in either case.
    for (const Case& c : cases) {
        const std::string url = "http://" + c.host + "/highmath.php?name=TOP|10&mode=1";
        const std::string page = fetchPage(url);
        EXPECT_EQ(page, platform::cachePathFor(url) + "l") << c.what;
        EXPECT_EQ(readWhole(page), unreachablePage()) << c.what;
    }
    // A 404 is final: the download is not tried a second time.
    EXPECT_EQ(missing.taken().size(), 1u);
}

// Both fetches use one URL and so the same two paths. If a failure left the earlier page in place,
// the second read would still find "hello".
TEST_F(FetchPage, FailedDownloadAfterAGoodOneDoesNotShowTheOldAnswer)
{
    LocalService service;
    const std::string url = "http://" + service.host() + "/highmath.php?name=TOP|10&mode=1";
    EXPECT_EQ(readWhole(fetchPage(url)), "hello\r\n" + closing);
    service.status = 503;
    service.answer = [](std::size_t) { return std::string(); };
    EXPECT_EQ(readWhole(fetchPage(url)), unreachablePage());
}

TEST_F(FetchPage, AnswerOverOneMebibyteIsCutAndClosed)
{
    LocalService service;
    std::string big;
    // Grows to five times 1 MiB. The running number makes the rows differ, so a piece lost or
    // repeated in the middle would show in the comparison.
    for (int i = 0; big.size() < 5 * 1024 * 1024; ++i)
        big += "<tr><td>" + std::to_string(i) + "</td><td>\xC4\xD6\xDC</td></tr>\r\n";
    service.answer = [&big](std::size_t) { return big; };
    const std::string page = fetchPage("http://" + service.host() + "/highmath.php?name=TOP|30&mode=13");
    const std::string text = readWhole(page);
    // The download stops at downloadMaxBytes, mostly in the middle of a row. That partial row is
    // then the last line, which the copy drops, so the page holds whole rows only.
    EXPECT_EQ(text, pageFromAnswer(std::string_view(big).substr(0, platform::downloadMaxBytes)));
    EXPECT_LE(text.size(), platform::downloadMaxBytes + closing.size());
    // Only the last row can be lost, and with six digits a row is 38 bytes long, so 200 leaves
    // ample room.
    EXPECT_GT(text.size(), platform::downloadMaxBytes - 200);
}

// Links wait at both the page path and the cache path. Writing through either would overwrite the
// victim, so both files have to be put in place by replacing the name itself.
TEST_F(FetchPage, PlantedLinkAtPagePathIsReplacedNotFollowed)
{
    LocalService service;
    const std::string url = "http://" + service.host() + "/highmath.php?name=TOP|10&mode=1";
    const fs::path victim = tempRoot / "victim.txt";
    { std::ofstream(victim) << "keep me"; }
    // The links are made before the first fetch, so the folder they stand in has to be created
    // here.
    fs::create_directories(cacheDir());
    const std::string pagePath = platform::cachePathFor(url) + "l";
    fs::create_symlink(victim, pagePath);
    fs::create_symlink(victim, platform::cachePathFor(url));

    EXPECT_EQ(fetchPage(url), pagePath);
    EXPECT_FALSE(fs::is_symlink(pagePath));
    EXPECT_FALSE(fs::is_symlink(platform::cachePathFor(url)));
    EXPECT_EQ(readWhole(pagePath), "hello\r\n" + closing);
    EXPECT_EQ(readWhole(victim.string()), "keep me");
}

// The download itself succeeds, as the one request shows, but a file cannot be renamed over a
// folder that is not empty. The page path differs by its final "l" and stays free, so the
// unreachable page can still be stored there.
TEST_F(FetchPage, CacheFileThatCannotBeWrittenGivesTheUnreachablePage)
{
    LocalService service;
    const std::string url = "http://" + service.host() + "/highmath.php?name=TOP|10&mode=1";
    fs::create_directories(platform::cachePathFor(url) + "/inside");  // a folder where the cache file belongs
    const std::string page = fetchPage(url);
    EXPECT_EQ(service.taken().size(), 1u);
    EXPECT_EQ(readWhole(page), unreachablePage());
    // the failed rename left no temporary file: only that folder and the page
    EXPECT_EQ(std::distance(fs::directory_iterator(cacheDir()), fs::directory_iterator()), 2);
    // The same failure from replaceFile called directly: it returns false and clears away its
    // temporary file, so the count stays at two.
    EXPECT_FALSE(platform::replaceFile(platform::cachePathFor(url), "x"));
    EXPECT_EQ(std::distance(fs::directory_iterator(cacheDir()), fs::directory_iterator()), 2);
}

// The cache root is a plain file, so no folder can be made below it. That is found before any
// request goes out, and the page goes to the private page folder under the file name it would have
// had in the cache.
TEST_F(FetchPage, NoCacheFolderGivesTheLocalPageSayingSoAndSendsNothing)
{
    LocalService service;
    const fs::path blocker = tempRoot / "not-a-folder";
    { std::ofstream(blocker) << "x"; }
    setenv("XDG_CACHE_HOME", blocker.c_str(), 1);
    const std::string url = "http://" + service.host() + "/highmath.php?name=TOP|10&mode=1";
    const std::string page = fetchPage(url);
    EXPECT_EQ(fs::path(page).filename().string(), fs::path(platform::cachePathFor(url)).filename().string() + "l");
    EXPECT_EQ(fs::path(page).parent_path().string(), platform::privatePageFolder());
    EXPECT_EQ(readWhole(page), cacheUnusablePage());
    EXPECT_TRUE(service.taken().empty());
}

TEST_F(FetchPage, CacheFolderFallsBackToHomeCache)
{
    const fs::path home = tempRoot / "home";
    fs::create_directories(home);
    const char* oldHome = std::getenv("HOME");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::string savedHome = oldHome ? oldHome : "";
    setenv("HOME", home.c_str(), 1);
    // Unset, empty and relative values are all passed over in favour of HOME. The cast gives the
    // list one element type, since a bare nullptr beside string literals would not compile.
    for (const char* xdg : {static_cast<const char*>(nullptr), "", "relative/cache"}) {
        if (xdg)
            setenv("XDG_CACHE_HOME", xdg, 1);
        else
            unsetenv("XDG_CACHE_HOME");
        EXPECT_EQ(platform::cacheFolder(), (home / ".cache" / "sumsprint").string());
    }
    struct stat st {};
    // The test made only the home folder, so .cache and the folder inside it were both created by
    // cacheFolder, each with mode 0700.
    ASSERT_EQ(stat((home / ".cache").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((home / ".cache" / "sumsprint").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A HOME that was unset is unset again, not left as an empty string.
    if (oldHome)
        setenv("HOME", savedHome.c_str(), 1);
    else
        unsetenv("HOME");
}

}  // namespace
