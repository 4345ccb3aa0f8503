// SPDX-License-Identifier: GPL-3.0-or-later
// Hostile pages through the real HTML view on the offscreen platform: each is on
// screen within a second, without a crash, ending in the cut line where a limit was
// hit; images come only from regular files inside the cache folder.
#include "pages/pageclean.h"
#include "hostile_pages.h"
#include "platform/widgets/download.h"
#include "platform/widgets/topview.h"

#include <QApplication>
#include <QImage>
#include <QTextDocument>
#include <QUrl>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr double onScreenSeconds = 1.0;
// The start of the closing notice. The test looks for it anywhere in the text and checks the
// notice's last words separately at the end.
const QString cutText = QStringLiteral("This page was cut here");

// Gives each test its own temporary root with a cache folder below it and a visible view, so files
// left by one test cannot be picked up by another.
class HostileView : public ::testing::Test {
protected:
    fs::path root;
    fs::path cache;
    platform::TopListView* view = nullptr;

    void SetUp() override
    {
        // mkdtemp() replaces the X's in place, so the pattern has to be a writable string;
        // afterwards it holds the real path.
        std::string pattern = (fs::temp_directory_path() / "sumsprint-view-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        // Has to come before cacheFolder() is asked, so that the folder lies below root and not in
        // the user's own cache.
        setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
        cache = platform::cacheFolder();
        view = new platform::TopListView(nullptr);
        view->resize(450, 340);
        view->show();
    }
    void TearDown() override
    {
        // The view goes before its files do. If SetUp() stopped at mkdtemp(), view is still null
        // and delete does nothing.
        delete view;
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    // Binary mode keeps line breaks and NULs as given. The temporary stream closes at the end of
    // its statement, so the file is complete when the path is returned.
    std::string put(const std::string& name, const std::string& bytes) const
    {
        const fs::path p = cache / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }
    // Seconds from loading the page to its first painted frame.
    double show(const std::string& path)
    {
        const auto t0 = std::chrono::steady_clock::now();
        view->showFile(QString::fromStdString(path));
        // repaint() paints at once instead of queueing the work, and processEvents() then runs
        // what the load left waiting, so both fall within the measured time.
        view->repaint();
        QCoreApplication::processEvents();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
};

TEST_F(HostileView, EveryHostilePageIsOnScreenWithinASecond)
{
    for (const HostilePage& p : hostilePages()) {
        // All pages share one file name and one view, so text left over from the page before would
        // show up as a wrong result here.
        const std::string path = put("hostile.html", p.bytes);
        const double seconds = show(path);
        EXPECT_LT(seconds, onScreenSeconds) << p.name;
        const QString text = view->toPlainText();
        // Compared both ways: a harmless page that gets cut fails just like a hostile one that
        // does not.
        EXPECT_EQ(text.contains(cutText), p.cut) << p.name;
        if (p.cut) {
            EXPECT_TRUE(text.trimmed().endsWith(QStringLiteral("too deeply nested to show."))) << p.name;
        }
        // The body of a script must not turn up as readable text either.
        EXPECT_FALSE(text.contains(QStringLiteral("for(;;)"))) << p.name;
        // the page file is left as it was written
        std::ifstream in(path, std::ios::binary);
        // Cleaning has to work on a copy in memory, so the bytes on disk must equal those written.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), p.bytes) << p.name;
    }
}

TEST_F(HostileView, TextShowsInTheDeclaredCharset)
{
    // The literals are split after \xFC and \xF7 because a hex escape takes in every hex digit
    // that follows; the "c" and the "2" would otherwise become part of the byte.
    show(put("cp1252.html", "<html><head><meta charset=\"windows-1252\"></head><body>Gl\xFC" "ck \x80 7\xF7" "2</body></html>"));
    EXPECT_TRUE(view->toPlainText().contains(QString::fromUtf8("Gl\u00fcck \u20ac 7\u00f72")))
        << view->toPlainText().toStdString();
    // No charset is declared here, and the two-byte sequences are still expected to be read as
    // UTF-8.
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
