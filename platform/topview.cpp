/*
 * Shows a local HTML page in a text browser that follows no links itself. showFile decodes the
 * file's bytes with decodePage and hands the text to the document, which calls back into
 * loadResource for its images. Those are read from local files and kept in a cache that lasts
 * until the next showFile.
 */
#include "platform/topview.h"

#include "platform/draw.h"
#include "platform/scrollbars.h"

#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTextDocument>
#include <QUrl>

namespace platform {
namespace {

constexpr qint64 maxImageBytes = 4 * 1024 * 1024;

}  // namespace

TopListView::TopListView(QWidget* parent) : QTextBrowser(parent)
{
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setFocusPolicy(Qt::NoFocus);
    setUndoRedoEnabled(false);
    styleBoardScrollBars(*this);
}

QString TopListView::decodePage(const QByteArray& bytes)
{
    // A charset named in a meta element wins.
    static const QRegularExpression charsetRe(
        QStringLiteral("<meta[^>]*charset\\s*=\\s*[\"']?([A-Za-z0-9_.:-]+)"),
        QRegularExpression::CaseInsensitiveOption);
    // Latin-1 maps each byte to one character, so this search works before the encoding is known.
    const QString head = QString::fromLatin1(bytes.left(2048));
    const QRegularExpressionMatch m = charsetRe.match(head);
    if (m.hasMatch()) {
        QStringDecoder declared(m.captured(1).toLatin1().constData());
        // An unknown charset name falls through to the UTF-8 attempt.
        if (declared.isValid())
            return declared.decode(bytes);
    }
    QStringDecoder utf8(QStringDecoder::Utf8);
    QString text = utf8.decode(bytes);
    // A lone 0xE9 before an ASCII letter, for example, is invalid UTF-8 and selects the
    // Windows-1252 reading.
    if (!utf8.hasError())
        return text;
    return fromCp1252(std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

void TopListView::showFile(const QString& path)
{
    imageCache_.clear();
    QFile file(path);
    QString html;
    if (file.open(QIODevice::ReadOnly))
        html = decodePage(file.readAll());
    // Must precede setHtml, because loadResource resolves relative image names against it.
    document()->setBaseUrl(QUrl::fromLocalFile(path));
    setHtml(html);
}

QVariant TopListView::loadResource(int type, const QUrl& name)
{
    if (type == QTextDocument::HtmlResource || type == QTextDocument::StyleSheetResource)
        return {};  // pages come only through showFile; no linked documents
    const QUrl url = document()->baseUrl().resolved(name);
    if (const auto it = imageCache_.constFind(url); it != imageCache_.constEnd())
        return *it;
    QVariant result;
    if (type == QTextDocument::ImageResource && url.isLocalFile()) {
        QFile file(url.toLocalFile());
        if (file.open(QIODevice::ReadOnly) && file.size() <= maxImageBytes) {
            QImage image;
            if (image.loadFromData(file.readAll()))
                result = image;
        }
    }
    // Failures are stored too, as an empty value, so a missing or oversized image is not read
    // again.
    imageCache_.insert(url, result);
    return result;
}

}  // namespace platform
