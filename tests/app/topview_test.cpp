// SPDX-License-Identifier: GPL-3.0-or-later
// The HTML view: local pages only, charsets, no link following, images asked once.
#include "shell_fixture.h"

#include "platform/widgets/download.h"
#include "platform/widgets/topview.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QUrl>

namespace {

// Far beyond the view's own deadline: only a view that never shows the page waits this long.
constexpr std::chrono::seconds settleLimit{10};

// Looks control 10 up afresh on each call, so no test holds a pointer across showPage(). Callers
// dereference the result at once, so the control must already exist and be a TopListView; for
// another type the cast gives null.
platform::TopListView* view() { return dynamic_cast<platform::TopListView*>(platform::widgetForTest(10)); }

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    // ASSERT_TRUE leaves only this helper, not the calling test, and needs a function returning
    // void. On return QFile's destructor flushes and closes the file, so the caller can show the
    // page straight away.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// A loopback listener that accepts and counts every connection made to it.
class ConnectionCounter {
public:
    ConnectionCounter()
    {
        // The zeroed address leaves the port at 0, so bind() lets the system pick a free one and
        // getsockname() reads it back. Listening begins before the thread starts, so a client can
        // connect as soon as the constructor returns.
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        listen(fd_, 16);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                // The 20 ms limit brings the loop back to stop_ when nobody connects; a blocking
                // accept() here would keep the destructor's join() waiting.
                if (poll(&p, 1, 20) > 0) {
                    const int c = accept(fd_, nullptr, nullptr);
                    if (c >= 0) {
                        ++count_;
                        close(c);
                    }
                }
            }
        });
    }
    ~ConnectionCounter()
    {
        // The thread must have ended before the descriptor is closed, or it could poll a closed or
        // reused number. The join waits at most about one poll period.
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }
    int count() const { return count_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> count_{0};
    std::thread thread_;
};

}  // namespace

TEST(TopListViewDecode, CharsetsAsDeclaredElseUtf8ElseWindows1252)
{
    struct Case {
        QByteArray bytes;
        QString shown;
    };
    // In the first case E9 followed by "r" is not valid UTF-8, so the page falls back to
    // windows-1252, where 80 is the euro sign. In the third the bytes C3 A9 would be valid UTF-8
    // for one letter, but the declaration wins and they become two.
    const Case cases[] = {
        {"<html>J\xE9r\xF4me \x80</html>", QString::fromUtf8("<html>J\u00e9r\u00f4me \u20ac</html>")},
        {"<html>J\xC3\xA9r\xC3\xB4me</html>", QString::fromUtf8("<html>J\u00e9r\u00f4me</html>")},
        {"<meta charset=\"windows-1252\">\xC3\xA9", QString::fromUtf8("<meta charset=\"windows-1252\">\u00c3\u00a9")},
        {"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\">\xDC",
         QString::fromUtf8("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\">\u00dc")},
        {"", QString()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::TopListView::decodePage(c.bytes), c.shown) << c.bytes.toStdString();
}

TEST_F(ShellTest, ViewShowsALocalPageReadAsWindows1252)
{
    QTemporaryDir dir;
    const QString page = dir.filePath("page.html");
    writeFile(page, "<html><body><center><font color=red>Gl\xFC" "ckwunsch \x80 J\xE9r\xF4me\r\n</font></center></body></html>\r\n");
    platform::showPage(10, page.toStdString());
    ASSERT_TRUE(view()->settle(settleLimit));
    EXPECT_TRUE(view()->toPlainText().contains(QString::fromUtf8("Gl\u00fcckwunsch \u20ac J\u00e9r\u00f4me")))
        << view()->toPlainText().toStdString();
    // a missing page shows nothing rather than the old one
    platform::showPage(10, dir.filePath("missing.html").toStdString());
    ASSERT_TRUE(view()->settle(settleLimit));
    EXPECT_TRUE(view()->toPlainText().isEmpty());
}

TEST_F(ShellTest, ViewFollowsNoLinkAndFetchesNothing)
{
    ConnectionCounter probe;
    const QString base = probe.base();
    QTemporaryDir dir;
    const QString page = dir.filePath("page.html");
    writeFile(page, ("<html><head><link rel=stylesheet href=\"" + base + "/s.css\"></head><body>"
                     "<a href=\"" + base + "/x.html\">x</a><img src=\"" + base + "/a.png\">"
                     "<iframe src=\"" + base + "/f.html\"></iframe></body></html>").toUtf8());
    platform::showPage(10, page.toStdString());
    ASSERT_TRUE(view()->settle(settleLimit));
    const QString shown = view()->toPlainText();
    view()->repaint();
    // a click on the link (the page's first letter) leaves the page as it was
    QTest::mouseClick(view()->viewport(), Qt::LeftButton, {}, QPoint(6, 8));
    QCoreApplication::processEvents();
    EXPECT_FALSE(view()->layingOut());
    EXPECT_EQ(view()->toPlainText(), shown);
    const QVariant image = view()->loadResource(QTextDocument::ImageResource, QUrl(base + "/a.png"));
    EXPECT_TRUE(image.value<QImage>().isNull());
    EXPECT_TRUE(view()->loadResource(QTextDocument::HtmlResource, QUrl(base + "/x.html")).toByteArray().isEmpty());
    EXPECT_TRUE(view()->loadResource(QTextDocument::StyleSheetResource, QUrl(base + "/s.css")).toByteArray().isEmpty());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(probe.count(), 0);
}

TEST_F(ShellTest, AMissingImageIsAskedForOnce)
{
    // images come only from the cache folder: the page lives there
    QTemporaryDir dir;
    setenv("XDG_CACHE_HOME", dir.path().toLocal8Bit().constData(), 1);
    const QString cache = QString::fromStdString(platform::cacheFolder());
    const QString page = cache + "/page.html";
    writeFile(page, "<html><body><img src=\"late.png\"></body></html>");
    platform::showPage(10, page.toStdString());
    ASSERT_TRUE(view()->settle(settleLimit));
    const QUrl image = QUrl::fromLocalFile(cache + "/late.png");
    EXPECT_TRUE(view()->loadResource(QTextDocument::ImageResource, image).value<QImage>().isNull());
    // the image appearing later does not change the answer for this page
    QImage img(4, 4, QImage::Format_RGB32);
    img.fill(Qt::red);
    ASSERT_TRUE(img.save(cache + "/late.png"));
    view()->repaint();
    EXPECT_TRUE(view()->loadResource(QTextDocument::ImageResource, image).value<QImage>().isNull());
    // a fresh page asks again
    platform::showPage(10, page.toStdString());
    EXPECT_FALSE(view()->loadResource(QTextDocument::ImageResource, image).value<QImage>().isNull());
    unsetenv("XDG_CACHE_HOME");
}

// A page its worker cannot lay out in time (its preparation stalls until the test lets it
// go): the too-complex page replaces it at the deadline while the game's paced passes go
// on at 61 a second, and the late layout, once it ends, is dropped.
TEST_F(ShellTest, APageNotLaidOutInTimeIsReplacedWhileThePassesGoOn)
{
    using Clock = std::chrono::steady_clock;
    constexpr double passSeconds = 1.0 / 61;
    QTemporaryDir dir;
    const QString slow = dir.filePath("slow.html");
    writeFile(slow, "<html><body>the slow page</body></html>");
    std::promise<void> release;
    struct Release {  // whatever happens below, the worker is let go
        std::promise<void>& p;
        ~Release()
        {
            p.set_value();
            platform::setPacing(false);
            platform::setPagePreparerForTest({});
        }
    } releaseAtEnd{release};
    platform::setPagePreparerForTest([stall = release.get_future().share()](std::string_view bytes) {
        stall.wait();
        return std::string(bytes);
    });
    platform::setPacing(true);
    app::runPass();  // the pacing's first frame
    const auto t0 = Clock::now();
    platform::showPage(10, slow.toStdString());
    std::vector<double> intervals;
    auto last = t0;
    while (!view()->showsTooComplexPage() && Clock::now() - t0 < std::chrono::seconds(5)) {
        app::runPass();
        const auto t = Clock::now();
        intervals.push_back(std::chrono::duration<double>(t - last).count());
        last = t;
    }
    const double seconds = std::chrono::duration<double>(last - t0).count();
    RecordProperty("seconds", std::to_string(seconds));
    RecordProperty("passes", static_cast<int>(intervals.size()));
    ASSERT_TRUE(view()->showsTooComplexPage());
    EXPECT_TRUE(view()->toPlainText().contains("The highscore service's page was too complex to show."))
        << view()->toPlainText().toStdString();
    EXPECT_FALSE(view()->toPlainText().contains("slow page"));
    // at the deadline, give or take a pass and the machine's load
    const double deadline = std::chrono::duration<double>(platform::pageLayoutDeadline).count();
    EXPECT_GE(seconds, deadline - passSeconds);
    EXPECT_LT(seconds, deadline + 0.25);
    // the passes went on meanwhile: about 61 of them, most on time
    EXPECT_GE(static_cast<double>(intervals.size()), 0.8 * seconds / passSeconds) << intervals.size() << " passes";
    std::sort(intervals.begin(), intervals.end());
    EXPECT_LT(intervals[intervals.size() / 2], 1.1 * passSeconds);

    release.set_value();
    release = std::promise<void>();  // the guard sets this one
    EXPECT_TRUE(platform::finishPageWorkers(std::chrono::seconds(10)));
    QCoreApplication::processEvents();
    EXPECT_TRUE(view()->showsTooComplexPage());
    EXPECT_FALSE(view()->toPlainText().contains("slow page"));

    // the next page shows as usual
    platform::setPagePreparerForTest({});
    const QString next = dir.filePath("next.html");
    writeFile(next, "<html><body>the next page</body></html>");
    platform::showPage(10, next.toStdString());
    ASSERT_TRUE(view()->settle(settleLimit));
    EXPECT_FALSE(view()->showsTooComplexPage());
    EXPECT_TRUE(view()->toPlainText().contains("the next page"));
}
