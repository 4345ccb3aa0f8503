// SPDX-License-Identifier: GPL-3.0-or-later
// Hostile pages through the real HTML view on the offscreen platform: each is on
// screen within a second, without a crash, ending in the cut line where a limit was
// hit, and the game's 61 passes a second still fit once it is shown; images come only
// from regular files inside the cache folder.
#include "pages/pageclean.h"
#include "hostile_pages.h"
#include "platform/widgets/download.h"
#include "platform/widgets/topview.h"

#include <QApplication>
#include <QImage>
#include <QScrollBar>
#include <QWheelEvent>
#include <QTextDocument>
#include <QUrl>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr double onScreenSeconds = 1.0;
constexpr int passesPerSecond = 61;  // the game's main loop

// The work the program did, in seconds of CPU time of all its threads: what a page costs,
// whatever else the machine runs meanwhile (beside other tests under a load of 30 and more a
// second of the clock can hold much less than a second of the program's work).
double workSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
// CPU seconds of the calling thread alone.
double threadSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
const QString cutText = QStringLiteral("This page was cut here");

class HostileView : public ::testing::Test {
protected:
    fs::path root;
    fs::path cache;
    platform::TopListView* view = nullptr;

    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "sumsprint-view-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
        cache = platform::cacheFolder();
        view = new platform::TopListView(nullptr);
        view->resize(450, 340);
        view->show();
    }
    void TearDown() override
    {
        delete view;
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    std::string put(const std::string& name, const std::string& bytes) const
    {
        const fs::path p = cache / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }
    // The work (CPU seconds of the whole process, the layout's worker included) from asking
    // for the page to its first painted frame. Meanwhile the window's thread runs passes
    // (events and a full repaint of the view, a short rest between them), each pass's work
    // on that thread timed into passMs.
    double show(const std::string& path)
    {
        using Clock = std::chrono::steady_clock;
        const auto t0 = Clock::now();
        const double w0 = workSeconds();
        view->showFile(QString::fromStdString(path));
        while (view->layingOut() && Clock::now() - t0 < std::chrono::seconds(10)) {
            const double p0 = threadSeconds();
            QCoreApplication::processEvents();
            view->viewport()->repaint();
            passMs.push_back((threadSeconds() - p0) * 1000.0);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        view->viewport()->repaint();
        QCoreApplication::processEvents();
        return workSeconds() - w0;
    }
    std::vector<double> passMs;
};

TEST_F(HostileView, EveryHostilePageIsOnScreenWithinASecond)
{
    for (const HostilePage& p : hostilePages()) {
        const std::string path = put("hostile.html", p.bytes);
        const double seconds = show(path);
        EXPECT_LT(seconds, onScreenSeconds) << p.name;
        EXPECT_FALSE(view->showsTooComplexPage()) << p.name;  // the cleaner's limits suffice
        const QString text = view->toPlainText();
        EXPECT_EQ(text.contains(cutText), p.cut) << p.name;
        if (p.cut) {
            EXPECT_TRUE(text.trimmed().endsWith(QStringLiteral("too deeply nested to show."))) << p.name;
        }
        EXPECT_FALSE(text.contains(QStringLiteral("for(;;)"))) << p.name;
        // with the page shown, a second holds the game's passes: events and a full repaint each
        const double t0 = workSeconds();
        for (int pass = 0; pass < passesPerSecond; ++pass) {
            QCoreApplication::processEvents();
            view->viewport()->repaint();
        }
        EXPECT_LT(workSeconds() - t0, 1.0) << p.name;
        // the page file is left as it was written
        std::ifstream in(path, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), p.bytes) << p.name;
    }
    // while the pages were laid out, each pass's work on the window's thread fits in a 61st of a
    // second (all but a few: a layout on the window's thread holds up one per page)
    ASSERT_FALSE(passMs.empty());
    std::sort(passMs.begin(), passMs.end());
    EXPECT_LT(passMs[passMs.size() * 95 / 100], 1000.0 / passesPerSecond) << passMs.size() << " passes";
}

TEST_F(HostileView, ScrollingDrawsThePartInSight)
{
    // a long page, white on black: wherever it is scrolled to, every third of the sight
    // holds drawn text, on the page's own background
    std::string lines;
    for (int i = 0; i < 400; ++i)
        lines += "<p>line " + std::to_string(i) + "</p>";
    view->showFile(QString::fromStdString(put("long.html", "<html><body bgcolor=black><font color=white>" + lines + "</font></body></html>")));
    ASSERT_TRUE(view->settle(std::chrono::seconds(10)));
    QScrollBar* bar = view->verticalScrollBar();
    const int sightHeight = view->viewport()->height();
    ASSERT_GT(bar->maximum(), 10 * sightHeight);
    for (const int at : {0, bar->maximum() / 3, bar->maximum() / 3 + sightHeight / 2, bar->maximum()}) {
        bar->setValue(at);
        ASSERT_TRUE(view->settle(std::chrono::seconds(10))) << at;
        const QImage sight = view->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        EXPECT_EQ(sight.pixel(sight.width() - 1, sight.height() - 1), qRgb(0, 0, 0)) << at;
        for (int third = 0; third < 3; ++third) {
            int lit = 0;
            for (int y = third * sight.height() / 3; y < (third + 1) * sight.height() / 3; ++y)
                for (int x = 0; x < sight.width(); ++x)
                    lit += qGray(sight.pixel(x, y)) > 128;
            EXPECT_GT(lit, 50) << "at " << at << ", third " << third;
        }
    }
    // the mouse wheel scrolls it too
    bar->setValue(0);
    QWheelEvent wheel(QPointF(50, 50), view->viewport()->mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, -120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(view->viewport(), &wheel);
    EXPECT_GT(bar->value(), 0);
    EXPECT_TRUE(view->settle(std::chrono::seconds(10)));
}

// Pages whose layouts never end (their preparation stalls until the test lets it go), each
// replaced by the next: the workers they hold stay within their limit, a page beyond it
// waits and shows the too-complex page at its deadline, and once they end pages show again.
TEST_F(HostileView, LayoutsGivenUpHoldAtMostTheWorkerLimit)
{
    std::promise<void> release;
    struct Release {  // whatever happens below, the workers are let go
        std::promise<void>& p;
        ~Release()
        {
            p.set_value();
            platform::setPagePreparerForTest({});
        }
    } releaseAtEnd{release};
    platform::setPagePreparerForTest([stall = release.get_future().share()](std::string_view bytes) {
        stall.wait();
        return std::string(bytes);
    });
    const std::string path = put("stalled.html", "<html><body>stalled</body></html>");
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < platform::pageWorkersMax + 2; ++i) {
        view->showFile(QString::fromStdString(path));
        QCoreApplication::processEvents();
        EXPECT_LE(platform::pageWorkersRunning(), platform::pageWorkersMax) << i;
    }
    ASSERT_TRUE(view->settle(std::chrono::seconds(10)));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(view->showsTooComplexPage());
    EXPECT_TRUE(view->toPlainText().contains(QStringLiteral("too complex to show"))) << view->toPlainText().toStdString();
    EXPECT_LT(seconds, std::chrono::duration<double>(platform::pageLayoutDeadline).count() + 0.5);
    EXPECT_EQ(platform::pageWorkersRunning(), platform::pageWorkersMax);

    platform::setPagePreparerForTest({});
    release.set_value();
    release = std::promise<void>();  // the guard sets this one
    EXPECT_TRUE(platform::finishPageWorkers(std::chrono::seconds(10)));
    EXPECT_EQ(platform::pageWorkersRunning(), 0);
    show(put("after.html", "<html><body>after the stall</body></html>"));
    EXPECT_FALSE(view->showsTooComplexPage());
    EXPECT_TRUE(view->toPlainText().contains(QStringLiteral("after the stall")));
}

TEST_F(HostileView, TextShowsInTheDeclaredCharset)
{
    // markup written in a charset the cleaner does not read stays text
    show(put("utf7.html", foreignCharsetTables("utf-7", 2)));
    EXPECT_TRUE(view->toPlainText().contains(QStringLiteral("+ADw-table"))) << view->toPlainText().toStdString();
    show(put("latin9.html", "<html><head><meta charset=\"ISO-8859-15\"></head><body>\xA4 \xBD</body></html>"));
    EXPECT_TRUE(view->toPlainText().contains(QString::fromUtf8("\u20ac \u0153"))) << view->toPlainText().toStdString();
    show(put("cp1252.html", "<html><head><meta charset=\"windows-1252\"></head><body>Gl\xFC" "ck \x80 7\xF7" "2</body></html>"));
    EXPECT_TRUE(view->toPlainText().contains(QString::fromUtf8("Gl\u00fcck \u20ac 7\u00f72")))
        << view->toPlainText().toStdString();
    show(put("utf8.html", "<html><body>J\xC3\xA9r\xC3\xB4me &euro;</body></html>"));
    EXPECT_TRUE(view->toPlainText().contains(QString::fromUtf8("J\u00e9r\u00f4me \u20ac")));
}

TEST_F(HostileView, ImagesOnlyFromRegularFilesInsideTheCacheFolder)
{
    QImage small(8, 8, QImage::Format_RGB32);
    small.fill(Qt::green);
    ASSERT_TRUE(small.save(QString::fromStdString((cache / "rank.png").string())));
    ASSERT_TRUE(small.save(QString::fromStdString((root / "outside.png").string())));
    // The name lies inside the cache folder but its target does not, so a check on the path text
    // alone would let it through.
    fs::create_symlink(root / "outside.png", cache / "link.png");
    // Opening a FIFO for reading waits for a writer, and none comes, so it has to be turned down
    // before it is opened that way.
    ASSERT_EQ(mkfifo((cache / "fifo.png").c_str(), 0600), 0);
    {
        // a valid PNG beyond 1 MiB: the picture followed by padding
        std::ifstream in(cache / "rank.png", std::ios::binary);
        std::string png(std::istreambuf_iterator<char>(in), {});
        // Padding after the end of the picture leaves it decodable, so its size is the reason to
        // refuse it.
        png.append(1024 * 1024, '\0');
        std::ofstream(cache / "big.png", std::ios::binary) << png;
    }
    const std::string page = put("images.html", "<html><body>images</body></html>");
    show(page);
    struct Case {
        std::string src;
        bool shown;
    };
    // Relative sources resolve against the page in the cache folder, which lies two levels below
    // root: "../../outside.png" therefore names the real picture at root, and refusing it is not
    // just a file that was not found.
    const Case cases[] = {
        {"rank.png", true},
        {(cache / "rank.png").string(), true},
        {"../../outside.png", false},
        {(root / "outside.png").string(), false},
        {"link.png", false},
        {"fifo.png", false},
        {"big.png", false},
        {"/dev/zero", false},
        {"file:///dev/zero", false},
        {"/dev/stdin", false},
        {"../../../../etc/passwd", false},
        {"http://127.0.0.1:9/a.png", false},
    };
    const QUrl base = QUrl::fromLocalFile(QString::fromStdString(page));
    for (const Case& c : cases) {
        const auto t0 = std::chrono::steady_clock::now();
        // Asks the view directly, with the URL resolved against the page, so that the answer for
        // each source can be inspected.
        const QVariant image = view->loadResource(QTextDocument::ImageResource, base.resolved(QUrl(QString::fromStdString(c.src))));
        ASSERT_TRUE(image.isValid()) << c.src;  // never empty: the document would read the file itself
        // A refusal is a valid variant holding a null image, which is why validity and content are
        // checked separately.
        EXPECT_EQ(!image.value<QImage>().isNull(), c.shown) << c.src;
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.5) << c.src;
    }
}

}  // namespace

// A widget needs the QApplication to exist first. It also takes Qt's own options, such as
// -platform, out of the arguments before GoogleTest reads the rest.
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
