// The HTML view: local pages only, charsets, no link following, images asked once.
#include "shell_fixture.h"

#include "platform/topview.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QUrl>

namespace {

platform::TopListView* view() { return dynamic_cast<platform::TopListView*>(platform::widgetForTest(10)); }

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

}  // namespace

TEST(TopListViewDecode, CharsetsAsDeclaredElseUtf8ElseWindows1252)
{
    struct Case {
        QByteArray bytes;
        QString shown;
    };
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
    QTemporaryDir dir;
    const QString page = dir.filePath("page.html");
    writeFile(page, "<html><body><a href=\"http://127.0.0.1:9/x.html\">x</a>"
                    "<img src=\"http://127.0.0.1:9/a.png\"><link rel=stylesheet href=\"http://127.0.0.1:9/s.css\">"
                    "</body></html>");
    platform::showPage(10, page.toStdString());
    EXPECT_FALSE(view()->loadResource(QTextDocument::ImageResource, QUrl("http://127.0.0.1:9/a.png")).isValid());
    EXPECT_FALSE(view()->loadResource(QTextDocument::HtmlResource, QUrl("http://127.0.0.1:9/x.html")).isValid());
    EXPECT_FALSE(view()->loadResource(QTextDocument::StyleSheetResource, QUrl("http://127.0.0.1:9/s.css")).isValid());
}

TEST_F(ShellTest, AMissingImageIsAskedForOnce)
{
    QTemporaryDir dir;
    const QString page = dir.filePath("page.html");
    writeFile(page, "<html><body><img src=\"late.png\"></body></html>");
    platform::showPage(10, page.toStdString());
    const QUrl image = QUrl::fromLocalFile(dir.filePath("late.png"));
    EXPECT_FALSE(view()->loadResource(QTextDocument::ImageResource, image).isValid());
    // the image appearing later does not change the answer for this page
    QImage img(4, 4, QImage::Format_RGB32);
    img.fill(Qt::red);
    ASSERT_TRUE(img.save(dir.filePath("late.png")));
    view()->repaint();
    EXPECT_FALSE(view()->loadResource(QTextDocument::ImageResource, image).isValid());
    // a fresh page asks again
    platform::showPage(10, page.toStdString());
    EXPECT_TRUE(view()->loadResource(QTextDocument::ImageResource, image).isValid());
}
