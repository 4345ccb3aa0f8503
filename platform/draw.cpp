#include "platform/draw.h"

#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QStringDecoder>
#include <QStringEncoder>

#include <cmath>
#include <memory>

namespace platform {
namespace {

constexpr int bigFontPoints = 20;
constexpr int smallFontPoints = 9;
constexpr const char* fontResource = ":/fonts/DejaVuSansMono.ttf";

QFont fonts[2];
int pixelSizes[2] = {0, 0};
std::unique_ptr<QPainter> painter;

QColor toQColor(Colour c) { return QColor(redOf(c), greenOf(c), blueOf(c)); }
const QFont& pick(Font f) { return fonts[f == Font::big ? 0 : 1]; }

}  // namespace

void loadFonts()
{
    QString family = QStringLiteral("DejaVu Sans Mono");
    const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(fontResource));
    if (id >= 0) {
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        if (!families.isEmpty())
            family = families.first();
    }
    double dpi = 96.0;
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        dpi = screen->logicalDotsPerInchY();
    const int points[2] = {bigFontPoints, smallFontPoints};
    for (int i = 0; i < 2; ++i) {
        pixelSizes[i] = static_cast<int>(std::lround(points[i] * dpi / 72.0));
        QFont f(family);
        f.setPixelSize(pixelSizes[i]);
        f.setWeight(QFont::Normal);
        f.setItalic(false);
        f.setUnderline(false);
        f.setFixedPitch(true);
        f.setKerning(false);
        f.setHintingPreference(QFont::PreferFullHinting);
        f.setStyleStrategy(QFont::StyleStrategy(QFont::NoAntialias | QFont::NoSubpixelAntialias
                                                | QFont::PreferMatch));
        fonts[i] = f;
    }
}

const QFont& font(Font f) { return pick(f); }
int fontPixelSize(Font f) { return pixelSizes[f == Font::big ? 0 : 1]; }

QString fromCp1252(const std::string& bytes)
{
    QStringDecoder decoder("windows-1252");
    return decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

bool representableInCp1252(const QString& text)
{
    QStringEncoder encoder("windows-1252");
    const QByteArray out = encoder.encode(text);
    return !encoder.hasError() && fromCp1252(std::string(out.constData(), static_cast<std::size_t>(out.size()))) == text;
}

std::string toCp1252(const QString& text)
{
    std::string out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        QString one(text[i]);
        if (text[i].isHighSurrogate() && i + 1 < text.size())
            one += text[++i];
        if (!representableInCp1252(one))
            continue;
        QStringEncoder encoder("windows-1252");
        const QByteArray b = encoder.encode(one);
        out.append(b.constData(), static_cast<std::size_t>(b.size()));
    }
    return out;
}

void beginDraw(QImage& target)
{
    painter = std::make_unique<QPainter>(&target);
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->setRenderHint(QPainter::TextAntialiasing, false);
}

void endDraw()
{
    if (painter)
        painter->end();
    painter.reset();
}

void clear(Colour c)
{
    if (!painter)
        return;
    painter->setCompositionMode(QPainter::CompositionMode_Source);
    painter->fillRect(QRect(QPoint(0, 0), painter->device() ? QSize(painter->device()->width(), painter->device()->height()) : QSize()), toQColor(c));
    painter->setCompositionMode(QPainter::CompositionMode_SourceOver);
}

void outlineBox(int x, int y, int w, int h, Colour c)
{
    if (!painter || w <= 0 || h <= 0)
        return;
    const QColor q = toQColor(c);
    painter->fillRect(x, y, w, 1, q);
    painter->fillRect(x, y + h - 1, w, 1, q);
    painter->fillRect(x, y, 1, h, q);
    painter->fillRect(x + w - 1, y, 1, h, q);
}

void fillBox(int x, int y, int w, int h, Colour c)
{
    if (!painter || w <= 0 || h <= 0)
        return;
    painter->fillRect(x, y, w, h, toQColor(c));
}

int textWidth(const std::string& text, Font f)
{
    return QFontMetrics(pick(f)).horizontalAdvance(fromCp1252(text));
}

void drawText(int x, int y, const std::string& text, Font f, Colour c)
{
    if (!painter || text.empty())
        return;
    const QFont& qf = pick(f);
    painter->setFont(qf);
    painter->setPen(toQColor(c));
    painter->drawText(x, y + QFontMetrics(qf).ascent(), fromCp1252(text));
}

void drawTextOpaque(int x, int y, const std::string& text, Font f, Colour c, Colour background)
{
    if (!painter || text.empty())
        return;
    const QFontMetrics fm(pick(f));
    painter->fillRect(x, y, fm.horizontalAdvance(fromCp1252(text)), fm.height(), toQColor(background));
    drawText(x, y, text, f, c);
}

}  // namespace platform
