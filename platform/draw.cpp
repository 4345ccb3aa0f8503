#include "platform/draw.h"

#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QStaticText>

#include <cmath>
#include <memory>
#include <optional>
#include <unordered_map>

namespace platform {
namespace {

constexpr int bigFontPoints = 20;
constexpr int smallFontPoints = 9;
constexpr const char* fontResource = ":/fonts/DejaVuSansMono.ttf";
constexpr std::size_t staticTextCacheMax = 512;  // laid-out texts kept for reuse

QFont fonts[2];
int pixelSizes[2] = {0, 0};
// Font-engine objects live on the heap and are released by unloadFonts while the
// toolkit still runs; never by static destruction, which may come after it.
std::optional<QFontMetrics>* metrics = new std::optional<QFontMetrics>[2];
std::unique_ptr<QPainter> painter;
QColor toQColor(Colour c) { return QColor(redOf(c), greenOf(c), blueOf(c)); }
int painterFont = -1;  // font index set on the painter, -1 none
Colour painterPen = 0;
bool painterPenSet = false;

// Sets a one-pixel pen of the colour unless the painter has it already.
void usePen(Colour c)
{
    if (painterPenSet && painterPen == c)
        return;
    painter->setPen(QPen(toQColor(c), 0));
    painterPen = c;
    painterPenSet = true;
}
QString scratch;       // reused by the per-call conversions

// Laid-out texts by font and bytes: the layout is done once, drawing reuses it.
std::unordered_map<std::string, QStaticText>* staticTexts = new std::unordered_map<std::string, QStaticText>[2];

// The bytes 0x80 to 0x9F of Windows-1252; 0 where the code page has no character.
constexpr char16_t cp1252High[32] = {
    0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
    0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178,
};

char16_t charOfByte(unsigned char b)
{
    if (b >= 0x80 && b <= 0x9F)
        return cp1252High[b - 0x80] ? cp1252High[b - 0x80] : char16_t(0xFFFD);
    return char16_t(b);
}

// The byte of a character, or -1 when Windows-1252 has none.
int byteOfChar(char16_t c)
{
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
        return c;
    for (int i = 0; i < 32; ++i)
        if (cp1252High[i] && cp1252High[i] == c)
            return 0x80 + i;
    return -1;
}

// Converts into the scratch string without allocating once it has grown.
const QString& scratchFromCp1252(const std::string& bytes)
{
    scratch.resize(static_cast<qsizetype>(bytes.size()));
    QChar* out = scratch.data();
    for (unsigned char b : bytes)
        *out++ = QChar(charOfByte(b));
    return scratch;
}

int indexOf(Font f) { return f == Font::big ? 0 : 1; }
const QFont& pick(Font f) { return fonts[indexOf(f)]; }

const QFontMetrics& metricsOf(Font f)
{
    const int i = indexOf(f);
    if (!metrics[i])
        metrics[i].emplace(fonts[i]);
    return *metrics[i];
}

const QStaticText& staticTextOf(const std::string& text, Font f)
{
    auto& cache = staticTexts[indexOf(f)];
    if (auto it = cache.find(text); it != cache.end())
        return it->second;
    if (cache.size() >= staticTextCacheMax)
        cache.clear();
    QStaticText st(fromCp1252(text));
    st.setTextFormat(Qt::PlainText);
    st.setPerformanceHint(QStaticText::AggressiveCaching);
    st.prepare(QTransform(), pick(f));
    return cache.emplace(text, std::move(st)).first->second;
}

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
        metrics[i].emplace(f);
        staticTexts[i].clear();
    }
}

void unloadFonts()
{
    for (int i = 0; i < 2; ++i) {
        staticTexts[i].clear();
        metrics[i].reset();
        fonts[i] = QFont();
    }
}

const QFont& font(Font f) { return pick(f); }
int fontPixelSize(Font f) { return pixelSizes[indexOf(f)]; }

QString fromCp1252(const std::string& bytes)
{
    QString out(static_cast<qsizetype>(bytes.size()), Qt::Uninitialized);
    QChar* p = out.data();
    for (unsigned char b : bytes)
        *p++ = QChar(charOfByte(b));
    return out;
}

bool representableInCp1252(const QString& text)
{
    for (QChar c : text)
        if (byteOfChar(c.unicode()) < 0)
            return false;
    return true;
}

std::string toCp1252(const QString& text)
{
    std::string out;
    out.reserve(static_cast<std::size_t>(text.size()));
    for (QChar c : text)
        if (const int b = byteOfChar(c.unicode()); b >= 0)
            out.push_back(static_cast<char>(b));
    return out;
}

void beginDraw(QImage& target)
{
    painter = std::make_unique<QPainter>(&target);
    painterFont = -1;
    painterPenSet = false;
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
    // four filled lines: cheaper than stroking with a pen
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
    return metricsOf(f).horizontalAdvance(scratchFromCp1252(text));
}

void drawText(int x, int y, const std::string& text, Font f, Colour c)
{
    if (!painter || text.empty())
        return;
    if (painterFont != indexOf(f)) {
        painter->setFont(pick(f));
        painterFont = indexOf(f);
    }
    usePen(c);
    painter->drawStaticText(x, y, staticTextOf(text, f));
}

void drawTextOpaque(int x, int y, const std::string& text, Font f, Colour c, Colour background)
{
    if (!painter || text.empty())
        return;
    const QFontMetrics& fm = metricsOf(f);
    painter->fillRect(x, y, fm.horizontalAdvance(scratchFromCp1252(text)), fm.height(), toQColor(background));
    drawText(x, y, text, f, c);
}

}  // namespace platform
