// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/widgets/topview.h"

#include "pages/pageclean.h"
#include "platform/widgets/download.h"
#include "platform/draw.h"
#include "platform/widgets/scrollbars.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTextDocument>
#include <QUrl>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
namespace {

// Shows local pages in a text browser. showFile reads a file under a size cap, has it cleaned,
// decodes the bytes and hands the text to the widget, which asks loadResource for the images. An
// image passes the folder, byte count and pixel size checks before it is decoded, and the answer
// is kept by URL until the next page is shown.
constexpr std::size_t maxImageBytes = 1024 * 1024;
constexpr int maxImageSide = 4096;  // pixels, either way
// A local page is the answer (at most downloadMaxBytes) and its closing line.
constexpr std::size_t maxPageBytes = platform::downloadMaxBytes + 4096;

// The canonical path of a regular file inside the cache folder, else empty.
QString imageFileInCache(const QString& path)
{
    const CacheFolder folder = openCacheFolder();
    if (!folder.usable)
        return {};
    // realpath resolves links and ".." parts, so a link inside the folder that leads out of it is
    // judged by its target. It gives null for a path that does not exist.
    char* folderReal = realpath(folder.path.c_str(), nullptr);
    char* fileReal = realpath(path.toLocal8Bit().constData(), nullptr);
    QString result;
    if (folderReal && fileReal) {
        // The closing slash keeps a sibling out: "/a/cache2/x.gif" begins with "/a/cache" but not
        // with "/a/cache/".
        const std::string inside = std::string(folderReal) + "/";
        if (std::string_view(fileReal).substr(0, inside.size()) == inside)
            result = QString::fromLocal8Bit(fileReal);
    }
    // free accepts null, so both calls run whichever lookup failed.
    std::free(folderReal);
    std::free(fileReal);
    return result;
}

QImage loadImage(const QString& path)
{
    const QString file = imageFileInCache(path);
    if (file.isEmpty())
        return {};
    // The extra byte tells a file at the limit from one above it: 1048576 bytes pass, 1048577 fail
    // the test below.
    const std::optional<std::string> bytes = readFileBounded(file.toStdString(), maxImageBytes + 1);
    if (!bytes || bytes->size() > maxImageBytes)
        return {};
    QByteArray data(bytes->data(), static_cast<qsizetype>(bytes->size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // The size is asked before read() because a small compressed file can unfold into a huge
    // bitmap. A format that cannot tell its size is refused too.
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > maxImageSide || size.height() > maxImageSide)
        return {};
    return reader.read();
}

}  // namespace

TopListView::TopListView(QWidget* parent) : QTextBrowser(parent)
{
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setFocusPolicy(Qt::NoFocus);
    setUndoRedoEnabled(false);
    styleBoardScrollBars(*this);
}

QString TopListView::decodePage(const QByteArray& bytes, const QByteArray& charset)
{
    if (!charset.isEmpty()) {
        QStringDecoder declared(charset.constData());
        // An unknown charset name falls through to the overload that inspects the bytes.
        if (declared.isValid())
            return declared.decode(bytes);
    }
    return decodePage(bytes);
}

QString TopListView::decodePage(const QByteArray& bytes)
{
    // A charset named in a meta element wins.
    static const QRegularExpression charsetRe(
        QStringLiteral("<meta[^>]*charset\\s*=\\s*[\"']?([A-Za-z0-9_.:-]+)"),
        QRegularExpression::CaseInsensitiveOption);
    // Latin-1 turns each byte into one character, so the search works before the encoding is
    // known.
    const QString head = QString::fromLatin1(bytes.left(2048));
    const QRegularExpressionMatch m = charsetRe.match(head);
    if (m.hasMatch()) {
        QStringDecoder declared(m.captured(1).toLatin1().constData());
        if (declared.isValid())
            return declared.decode(bytes);
    }
    QStringDecoder utf8(QStringDecoder::Utf8);
    // The conversion to QString does the decoding, so it must come before hasError is asked.
    QString text = utf8.decode(bytes);
    if (!utf8.hasError())
        return text;
    return fromCp1252(std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

void TopListView::showFile(const QString& path)
{
    // A file may have changed under the same URL since the last page.
    imageCache_.clear();
    QString html;
    // An unreadable file leaves html empty, which blanks the view instead of keeping the old page.
    if (const auto bytes = readFileBounded(path.toStdString(), maxPageBytes)) {
        const highscore::CleanPage page = highscore::cleanPage(*bytes);
        html = decodePage(QByteArray(page.html.data(), static_cast<qsizetype>(page.html.size())),
                          QByteArray::fromStdString(page.charset));
    }
    // Set before the HTML, since loadResource resolves relative image names against it.
    document()->setBaseUrl(QUrl::fromLocalFile(path));
    setHtml(html);
}

QVariant TopListView::loadResource(int type, const QUrl& name)
{
    // Never an empty variant: with one, the document reads the file itself, unbounded.
    if (type != QTextDocument::ImageResource)
        return QByteArray();  // pages come only through showFile; no linked documents
    const QUrl url = document()->baseUrl().resolved(name);
    if (const auto it = imageCache_.constFind(url); it != imageCache_.constEnd())
        return *it;
    // A URL that is not a local file gets a null image, with no request made.
    const QVariant result = url.isLocalFile() ? loadImage(url.toLocalFile()) : QImage();
    imageCache_.insert(url, result);
    return result;
}

}  // namespace platform
