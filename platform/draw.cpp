// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/draw.h"

#include "protocol/cp1252.h"

#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QStaticText>

#include <cmath>
#include <memory>
#include <optional>
#include <unordered_map>

namespace platform {
namespace {

// Fixed pixel sizes (logical pixels): 20 and 9 points at 96 dpi. Fixed so that the
// big font's 16-pixel advance holds whatever logical DPI the screen reports.
constexpr int bigFontPixels = 27;
constexpr int smallFontPixels = 12;
constexpr const char* fontResource = ":/fonts/DejaVuSansMono.ttf";
constexpr std::size_t staticTextCacheMax = 512;  // laid-out texts kept for reuse

QFont fonts[2];
int pixelSizes[2] = {0, 0};
// Font-engine objects live on the heap and are released by unloadFonts while the
// toolkit still runs; never by static destruction, which may come after it.
std::optional<QFontMetrics>* metrics = new std::optional<QFontMetrics>[2];
std::unique_ptr<QPainter> painter;
// The target's device pixel ratio while drawing: boxes are snapped to whole device
// pixels by hand (the painter works in device pixels), texts drawn through a scale.
QImage* drawTarget = nullptr;
qreal targetRatio = 1.0;
qreal preparedRatio = 1.0;  // the ratio the laid-out texts are prepared for
QColor toQColor(Colour c) { return QColor(redOf(c), greenOf(c), blueOf(c)); }

// A logical coordinate on the device grid; neighbouring boxes share their edges.
int toDevice(int logical) { return static_cast<int>(std::lround(logical * targetRatio)); }
QRect deviceRect(int x, int y, int w, int h)
{
    const int left = toDevice(x), top = toDevice(y);
    return QRect(left, top, toDevice(x + w) - left, toDevice(y + h) - top);
}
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

using highscore::cp1252High;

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
    st.prepare(QTransform::fromScale(targetRatio, targetRatio), pick(f));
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
    const int sizes[2] = {bigFontPixels, smallFontPixels};
    for (int i = 0; i < 2; ++i) {
        pixelSizes[i] = sizes[i];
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
    endDraw();
    // The painter works on the device pixels; the ratio is put back by endDraw.
    targetRatio = target.devicePixelRatio() > 0 ? target.devicePixelRatio() : 1.0;
    if (targetRatio != 1.0)
        target.setDevicePixelRatio(1.0);
    drawTarget = &target;
    if (targetRatio != preparedRatio) {
        for (int i = 0; i < 2; ++i)
            staticTexts[i].clear();
        preparedRatio = targetRatio;
    }
    painter = std::make_unique<QPainter>(&target);
    painterFont = -1;
    painterPenSet = false;
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->setRenderHint(QPainter::TextAntialiasing, false);
    painter->setTransform(QTransform::fromScale(targetRatio, targetRatio));
}

void endDraw()
{
    if (painter)
        painter->end();
    painter.reset();
    if (drawTarget && targetRatio != 1.0)
        drawTarget->setDevicePixelRatio(targetRatio);
    drawTarget = nullptr;
}

bool drawingOpen() { return painter != nullptr; }

void clear(Colour c)
{
    if (!painter || !drawTarget)
        return;
    painter->setCompositionMode(QPainter::CompositionMode_Source);
    painter->resetTransform();
    painter->fillRect(drawTarget->rect(), toQColor(c));
    painter->setTransform(QTransform::fromScale(targetRatio, targetRatio));
    painter->setCompositionMode(QPainter::CompositionMode_SourceOver);
}

void outlineBox(int x, int y, int w, int h, Colour c)
{
    if (w <= 0 || h <= 0)
        return;
    // four filled lines, one logical pixel wide: cheaper than stroking with a pen
    fillBox(x, y, w, 1, c);
    fillBox(x, y + h - 1, w, 1, c);
    fillBox(x, y, 1, h, c);
    fillBox(x + w - 1, y, 1, h, c);
}

void fillBox(int x, int y, int w, int h, Colour c)
{
    if (!painter || w <= 0 || h <= 0)
        return;
    const QRect r = deviceRect(x, y, w, h);
    if (targetRatio == 1.0) {
        painter->fillRect(r, toQColor(c));
        return;
    }
    // QPainter's transform would round the edges its own way: fill device pixels.
    const QTransform scaled = painter->transform();
    painter->resetTransform();
    painter->fillRect(r, toQColor(c));
    painter->setTransform(scaled);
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
    fillBox(x, y, fm.horizontalAdvance(scratchFromCp1252(text)), fm.height(), background);
    drawText(x, y, text, f, c);
}

}  // namespace platform
