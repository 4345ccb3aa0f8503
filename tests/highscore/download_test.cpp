// SPDX-License-Identifier: GPL-3.0-or-later
// Downloads against loopback servers that misbehave: error statuses with and without a
// body, redirects, HTTPS with a certificate of the test's own, time-outs, and the
// cache folder's rights.
#include "cache_fixture.h"
#include "highscore/client.h"
#include "local_server.h"
#include "platform/widgets/download.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

using highscore::cacheUnusablePage;
using highscore::certificateRefusedPage;
using highscore::fetchPage;
using highscore::pageFromAnswer;
using highscore::serviceUrl;
using highscore::submitScoreWithName;
using highscore::unreachablePage;
using state::game;
using state::ScreenState;

namespace fs = std::filesystem;

namespace {

// The target starts at its slash so that url() and host() can be joined straight in front of it.
// Tests compare it byte for byte with what the server recorded, so the bar has to travel
// unescaped.
const std::string topTen = "/highmath.php?name=TOP|10&mode=1";

// The status stands in the heading so that the expected pages differ from case to case and a page
// left from an earlier case cannot pass for the current one.
std::string errorPage(int status)
{
    return "<html><body><center><font>\r\n<h1>" + std::to_string(status) + "</h1><p>please wait a minute</p>\r\nlast\r\n";
}

using Download = CacheTest;

// The body decides first: with one, the answer itself is the page whatever the status. Without
// one, the status decides: {500, false} gives the local unreachable page, while {201, false} gives
// the page made from an empty answer.
TEST_F(Download, ErrorAnswersWithABodyAreShownWithoutOneTheLocalPage)
{
    struct Case {
        int status;
        bool body;
    };
    const Case cases[] = {{429, true}, {400, true}, {404, true}, {500, true}, {503, true},
                          {500, false}, {404, false}, {200, true}, {201, false}};
    for (const Case& c : cases) {
        LocalService service;
        // Capturing c by reference is sound because the service is destroyed, and its thread
        // joined, before the loop moves on to the next case.
        service.reply = [&c](std::size_t, const RecordedRequest&) {
            return Reply{c.status, c.body ? errorPage(c.status) : std::string(), {}};
        };
        // The same URL is fetched twice, first directly for the status and then through
        // fetchPage() for the page. The reply ignores its request number, so both fetches get the
        // same answer.
        const std::string url = service.url(topTen);
        const platform::CacheDownload d = platform::downloadToCache(url);
        EXPECT_EQ(d.status, c.status) << c.status;
        const std::string page = readWhole(fetchPage(url));
        if (c.body)
            EXPECT_EQ(page, pageFromAnswer(errorPage(c.status))) << c.status;
        else if (c.status >= 400)
            EXPECT_EQ(page, unreachablePage()) << c.status;
        else
            EXPECT_EQ(page, pageFromAnswer("")) << c.status;
    }
}

// A refusal that carries a page still counts as a finished upload: the submit returns true, the
// state becomes scoreSent, and the page on screen is the server's text for the 429.
TEST_F(Download, UploadRefusedWithAPageShowsThatPage)
{
    LocalService service;
    service.reply = [](std::size_t, const RecordedRequest&) { return Reply{429, errorPage(429), {}}; };
    // The upload builds its own URL from the host setting, so the service is reached through
    // useHost() and not through url().
    useHost(service.host());
    game.exerciseNo = 21;
    ASSERT_TRUE(submitScoreWithName("Player1"));
    EXPECT_EQ(game.screenState, ScreenState::scoreSent);
    EXPECT_EQ(readWhole(game.scorePagePath), pageFromAnswer(errorPage(429)));
}

// The short body is there to be told apart: when a redirect is not followed, the tests expect
// unreachablePage() and not a page showing "moved".
Reply redirectTo(const std::string& location)
{
    return Reply{302, "moved\r\n", {{"Location", location}}};
}

// The servers form a chain, hop1 to hop2 to hop3 to target, so the entry point sets the number of
// redirects: entering at hop3 costs one, entering at hop1 costs three, the most that is followed.
// Each hop passes on the target it received, so the query has to survive the whole way.
TEST_F(Download, RedirectsFollowedUpToThreeHttpAndHttpsOnly)
{
    LocalService target;
    target.answer = [](std::size_t) { return std::string("arrived\r\nlast"); };
    LocalService hop1;
    LocalService hop2;
    LocalService hop3;
    hop1.reply = [&](std::size_t, const RecordedRequest& r) { return redirectTo(hop2.url(r.target)); };
    hop2.reply = [&](std::size_t, const RecordedRequest& r) { return redirectTo(hop3.url(r.target)); };
    hop3.reply = [&](std::size_t, const RecordedRequest& r) { return redirectTo(target.url(r.target)); };

    // one redirect to another port
    EXPECT_EQ(readWhole(fetchPage(hop3.url(topTen))), pageFromAnswer("arrived\r\nlast"));
    // An ASSERT, because the next line indexes the first element and must not run on an empty
    // list.
    ASSERT_EQ(target.taken().size(), 1u);
    EXPECT_EQ(target.taken()[0].target, topTen);
    // three in a row
    EXPECT_EQ(readWhole(fetchPage(hop1.url(topTen))), pageFromAnswer("arrived\r\nlast"));
    // The record grows over the life of the service, so this is the request from the single
    // redirect plus the one from the chain.
    EXPECT_EQ(target.taken().size(), 2u);

    // a loop is stopped after three redirects
    LocalService loop;
    loop.reply = [&](std::size_t, const RecordedRequest& r) { return redirectTo(loop.url(r.target)); };
    EXPECT_EQ(readWhole(fetchPage(loop.url(topTen))), unreachablePage());
    // Four requests are the first one plus three followed redirects; the redirect in the fourth
    // answer is the one not followed.
    EXPECT_EQ(loop.taken().size(), 4u);

    // other schemes are not followed
    for (const std::string location : {"file:///etc/passwd", "ftp://127.0.0.1:21/x", "gopher://127.0.0.1/"}) {
        // A new service for each scheme starts with an empty record, so the count of one below
        // shows that the redirect was handed out and that the client did not come back.
        LocalService away;
        away.reply = [&](std::size_t, const RecordedRequest&) { return redirectTo(location); };
        EXPECT_EQ(readWhole(fetchPage(away.url(topTen))), unreachablePage()) << location;
        EXPECT_EQ(away.taken().size(), 1u) << location;
    }
}

// A redirect to another scheme is refused by the download's policy before any connection:
// the port it names listens, and nothing ever connects to it (a connection made there and
// failed would look the same to the player, and would hide a missing policy).
TEST_F(Download, RedirectsToOtherSchemesOnAListeningPortAreNeverConnected)
{
    // Non-blocking, so that the accept() in the loop returns -1 at once when no connection is
    // queued; a blocking socket would hang the test exactly when the policy works.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    // The port stays zero from the initialisation, which lets the kernel pick a free one at
    // bind(); getsockname() then reads it back for the URLs.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    const std::string port = std::to_string(ntohs(addr.sin_port));
    for (const std::string& location : {"ftp://127.0.0.1:" + port + "/x", "gopher://127.0.0.1:" + port + "/",
                                       "telnet://127.0.0.1:" + port, "dict://127.0.0.1:" + port + "/d:x"}) {
        LocalService away;
        away.reply = [&](std::size_t, const RecordedRequest&) { return redirectTo(location); };
        EXPECT_EQ(readWhole(fetchPage(away.url(topTen))), unreachablePage()) << location;
        // Shows that the redirect was really served, without which the empty queue checked next
        // would prove nothing.
        EXPECT_EQ(away.taken().size(), 1u) << location;
        // a connection made to the listener waits in its queue, even one closed since
        const int taken = accept(listener, nullptr, nullptr);
        // A negative result means the queue was empty. Checking inside the loop ties a connection
        // to the scheme that caused it.
        EXPECT_LT(taken, 0) << location << " was connected to";
        if (taken >= 0)
            close(taken);
    }
    close(listener);
}

TEST_F(Download, HttpsCertificateRefusedWithoutItsCaAcceptedWithIt)
{
    TestCertificate cert;
    ASSERT_TRUE(cert.made);
    LocalService service(&cert);
    service.answer = [](std::size_t) { return std::string("<html><body>secure\r\nlast"); };
    unsetenv(platform::testOnlyExtraCaFileVariable);
    const std::string url = service.url(topTen);

    EXPECT_EQ(platform::downloadToCache(url).outcome, platform::DownloadOutcome::certificateRefused);
    EXPECT_EQ(readWhole(fetchPage(url)), certificateRefusedPage());
    EXPECT_TRUE(service.taken().empty());
    // the server sees each refused handshake end a moment after the client has left
    testsupport::waitFor([&] { return service.handshakesFailed() >= 2; }, std::chrono::seconds(2));
    EXPECT_EQ(service.handshakesFailed(), 2u);

    setenv(platform::testOnlyExtraCaFileVariable, cert.certFile.c_str(), 1);
    EXPECT_EQ(readWhole(fetchPage(url)), pageFromAnswer("<html><body>secure\r\nlast"));
    // the host setting as a URL prefix reaches the same service
    useHost("https://" + service.host() + "/");
    game.exerciseNo = 21;
    ASSERT_TRUE(submitScoreWithName("Player1"));
    EXPECT_EQ(readWhole(game.scorePagePath), pageFromAnswer("<html><body>secure\r\nlast"));
    ASSERT_EQ(service.taken().size(), 2u);
    EXPECT_EQ(service.taken()[1].params.find("name")->second, "Player1");
    unsetenv(platform::testOnlyExtraCaFileVariable);
}

TEST(ServiceUrl, BareHostMeansHttpPrefixesAsGiven)
{
    struct Case {
        const char* host;
        const char* url;
    };
    const Case cases[] = {
        {"127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"scores.example", "http://scores.example"},
        {"https://scores.example", "https://scores.example"},
        {"https://127.0.0.1:8443/", "https://127.0.0.1:8443"},
        {"HTTPS://127.0.0.1:8443", "HTTPS://127.0.0.1:8443"},
        {"http://127.0.0.1:81//", "http://127.0.0.1:81"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(serviceUrl(c.host), c.url) << c.host;
}

// Uses the steady clock so that a change of the system time during a download cannot distort the
// bounds checked on the result.
double secondsOf(const std::function<void()>& f)
{
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Connect and total time-outs differ by far, and each case trips only one of them.
TEST_F(Download, ConnectTimeOutEndsOnlyTheConnectTotalTimeOutTheWhole)
{
    // The 700 ms answer below lies between the two limits, and the limits are far enough apart for
    // the measured time to tell which one ended a download.
    constexpr long connectMs = 300;
    constexpr long totalMs = 1'500;
    platform::setDownloadTimeouts(connectMs, totalMs);

    // connected at once, answers after 700 ms: beyond the connect time-out, within the total
    LocalService slow;
    // The service sleeps after it has read the request, so the connection is long complete and the
    // connect time-out no longer applies.
    slow.delay = std::chrono::milliseconds(700);
    platform::CacheDownload d;
    const double slowS = secondsOf([&] { d = platform::downloadToCache(slow.url(topTen)); });
    EXPECT_EQ(d.outcome, platform::DownloadOutcome::stored);
    // A lower bound just under 0.7 s shows that the download did wait for the late answer.
    EXPECT_GE(slowS, 0.65);

    // connected at once, never answers: the total time-out ends it
    RawListener silent(true);
    const double silentS = secondsOf([&] { d = platform::downloadToCache("http://" + silent.host() + topTen); });
    EXPECT_EQ(d.outcome, platform::DownloadOutcome::unreachable);
    // The window surrounds the total of 1.5 s; an end at the connect limit of 0.3 s would fall
    // below it.
    EXPECT_GE(silentS, 1.4);
    EXPECT_LT(silentS, 3.0);

    // the connection never completes: the connect time-out ends it, long before the total
    UnconnectableListener stuck;
    const double stuckS = secondsOf([&] { d = platform::downloadToCache("http://" + stuck.host() + topTen); });
    EXPECT_EQ(d.outcome, platform::DownloadOutcome::unreachable);
    EXPECT_GE(stuckS, 0.25);
    // Staying under 1 s rules out the total time-out of 1.5 s as the one that ended the attempt.
    EXPECT_LT(stuckS, 1.0);
}

// lstat() reports on a link itself and not on its target. The mask keeps the setuid, setgid and
// sticky bits as well, so a stray one of these makes a comparison with 0700 fail.
mode_t modeOf(const fs::path& p)
{
    struct stat st {};
    lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST_F(Download, CacheFolderWithWiderRightsIsNarrowedFilesArePrivate)
{
    LocalService service;
    fs::create_directories(cacheDir());
    // A separate chmod, because the mode given by create_directories() is subject to the umask and
    // might not be this wide.
    chmod(cacheDir().c_str(), 0777);
    const std::string page = fetchPage(service.url(topTen));
    // The default answer is "hello", a line break and "last"; in the stored page the closing tags
    // stand where "last" was.
    EXPECT_EQ(readWhole(page), "hello\r\n</font></center></body></html>\r\n");
    EXPECT_EQ(modeOf(cacheDir()), 0700u);
    EXPECT_EQ(modeOf(page), 0600u);
    EXPECT_EQ(modeOf(platform::cachePathFor(service.url(topTen))), 0600u);
}

TEST_F(Download, CacheFolderThatIsALinkOrNotOwnedIsNotUsed)
{
    LocalService service;
    const fs::path elsewhere = tempRoot / "elsewhere";
    fs::create_directories(elsewhere);
    chmod(elsewhere.c_str(), 0755);
    // Makes the parent alone, since the link has to take the place of the cache folder itself.
    fs::create_directories(cacheDir().parent_path());
    fs::create_directory_symlink(elsewhere, cacheDir());
    const std::string linked = fetchPage(service.url(topTen));
    EXPECT_EQ(readWhole(linked), cacheUnusablePage());
    // The notice has to be written somewhere other than the folder that was just turned down.
    EXPECT_NE(fs::path(linked).parent_path(), cacheDir());
    EXPECT_TRUE(fs::is_empty(elsewhere));
    // Narrowing the rights through the link would have changed a folder that is not the cache, so
    // the old mode must still be there.
    EXPECT_EQ(modeOf(elsewhere), 0755u);
    // The folder is checked before anything is requested, so the service sees no traffic at all.
    EXPECT_TRUE(service.taken().empty());

    // Giving a folder to another user takes root. The link checks above have already run at this
    // point.
    if (geteuid() != 0)
        GTEST_SKIP() << "a folder of another user needs root to make";
    // remove() deletes the link and leaves the folder it points to, so a real folder can take its
    // place.
    fs::remove(cacheDir());
    fs::create_directories(cacheDir());
    chmod(cacheDir().c_str(), 0775);
    ASSERT_EQ(chown(cacheDir().c_str(), 65534, 65534), 0);
    const std::string foreign = fetchPage(service.url(topTen));
    EXPECT_EQ(readWhole(foreign), cacheUnusablePage());
    // Root could write here whatever the mode says, so an empty folder shows that the owner was
    // checked and not that a write failed.
    EXPECT_TRUE(fs::is_empty(cacheDir()));
    EXPECT_EQ(modeOf(cacheDir()), 0775u);  // another user's folder is left as it is
    EXPECT_TRUE(service.taken().empty());
}

}  // namespace
