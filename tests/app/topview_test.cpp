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

#include <atomic>
#include <cstdlib>
#include <thread>

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QFile>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QUrl>

namespace {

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
    // The literal is split after FC because a hex escape takes in every hex digit that follows,
    // and the "c" of "ckwunsch" is one.
    writeFile(page, "<html><body><center><font color=red>Gl\xFC" "ckwunsch \x80 J\xE9r\xF4me\r\n</font></center></body></html>\r\n");
    platform::showPage(10, page.toStdString());
    EXPECT_TRUE(view()->toPlainText().contains(QString::fromUtf8("Gl\u00fcckwunsch \u20ac J\u00e9r\u00f4me")))
        << view()->toPlainText().toStdString();
    // a missing page shows nothing rather than the old one
    platform::showPage(10, dir.filePath("missing.html").toStdString());
    EXPECT_TRUE(view()->toPlainText().isEmpty());
}

TEST_F(ShellTest, ViewFollowsNoLinkAndFetchesNothing)
{
    EXPECT_FALSE(view()->openLinks());
    EXPECT_FALSE(view()->openExternalLinks());
    // Made before the page is written, because the page's addresses contain the port the system
    // picked.
    ConnectionCounter probe;
    const QString base = probe.base();
    QTemporaryDir dir;
    const QString page = dir.filePath("page.html");
    writeFile(page, ("<html><head><link rel=stylesheet href=\"" + base + "/s.css\"></head><body>"
                     "<a href=\"" + base + "/x.html\">x</a><img src=\"" + base + "/a.png\">"
                     "<iframe src=\"" + base + "/f.html\"></iframe></body></html>").toUtf8());
    platform::showPage(10, page.toStdString());
    view()->repaint();
    QCoreApplication::processEvents();
    // Asks the view directly as well, so the refusal is tested even for resources that drawing the
    // page never requests.
    const QVariant image = view()->loadResource(QTextDocument::ImageResource, QUrl(base + "/a.png"));
    EXPECT_TRUE(image.value<QImage>().isNull());
    EXPECT_TRUE(view()->loadResource(QTextDocument::HtmlResource, QUrl(base + "/x.html")).toByteArray().isEmpty());
    EXPECT_TRUE(view()->loadResource(QTextDocument::StyleSheetResource, QUrl(base + "/s.css")).toByteArray().isEmpty());
    // Ten poll periods: a connection already under way gets counted before the zero is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(probe.count(), 0);
}

TEST_F(ShellTest, AMissingImageIsAskedForOnce)
{
    // images come only from the cache folder: the page lives there
    QTemporaryDir dir;
    // Must come before cacheFolder() is called, so that the cache path lies in this test's
    // temporary folder.
    setenv("XDG_CACHE_HOME", dir.path().toLocal8Bit().constData(), 1);
    const QString cache = QString::fromStdString(platform::cacheFolder());
    const QString page = cache + "/page.html";
    writeFile(page, "<html><body><img src=\"late.png\"></body></html>");
    platform::showPage(10, page.toStdString());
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
    // The environment belongs to the whole process, so later tests would otherwise inherit a
    // folder that is deleted when this test ends.
    unsetenv("XDG_CACHE_HOME");
}
