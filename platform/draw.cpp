// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/draw.h"

#include "protocol/cp1252.h"

#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QRegion>
#include <QStaticText>

#include <cmath>
#include <cstring>
#include <cwchar>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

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

// Boxes and most texts are written into the target's pixels directly; the painter is
// begun on the target only for what needs it, at most once between beginDraw and endDraw.
QPainter& livePainter()
{
    if (!painter) {
        painter = std::make_unique<QPainter>(drawTarget);
        painterFont = -1;
        painterPenSet = false;
        painter->setRenderHint(QPainter::Antialiasing, false);
        painter->setRenderHint(QPainter::TextAntialiasing, false);
        painter->setTransform(QTransform::fromScale(targetRatio, targetRatio));
    }
    return *painter;
}

// The target's 32-bit pixels, when they can be written directly: an opaque colour is
// then one stored word, and a painter already drawing on it (which draws at once)
// still has the image to itself.
QRgb* directPixels()
{
    QImage& img = *drawTarget;
    const QImage::Format format = img.format();
    if (format != QImage::Format_RGB32 && format != QImage::Format_ARGB32
        && format != QImage::Format_ARGB32_Premultiplied)
        return nullptr;
    if (painter
        && (!img.isDetached() || painter->hasClipping() || painter->opacity() != 1.0
            || painter->compositionMode() != QPainter::CompositionMode_SourceOver
            || painter->transform() != QTransform::fromScale(targetRatio, targetRatio)))
        return nullptr;
    return reinterpret_cast<QRgb*>(img.bits());
}

QRgb pixelOf(Colour c) { return qRgb(redOf(c), greenOf(c), blueOf(c)); }

// Sets the device pixels of r that lie on the target.
void fillDevice(QRgb* pixels, QRect r, QRgb value)
{
    r &= drawTarget->rect();
    if (r.isEmpty())
        return;
    const qsizetype stride = drawTarget->bytesPerLine() / static_cast<qsizetype>(sizeof(QRgb));
    for (int y = r.top(); y <= r.bottom(); ++y) {
        QRgb* from = pixels + y * stride + r.left();
        if constexpr (sizeof(wchar_t) == sizeof(QRgb))  // the C library's word fill is vectorised
            std::wmemset(reinterpret_cast<wchar_t*>(from), static_cast<wchar_t>(value), static_cast<std::size_t>(r.width()));
        else
            std::fill(from, from + r.width(), value);
    }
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

// Texts are drawn without antialiasing, so a laid-out text covers the same device
// pixels whatever its colour. Those pixels are found once, by letting the painter draw
// the text into a probe image, and kept as horizontal runs; drawing the text again
// fills its runs straight into the target instead of rasterising its glyphs again.
struct Run {
    int dy, dx, length;  // device pixels from the text's device position rounded down
};
struct TextRuns {
    bool exact = false;  // false: a pixel came out partly covered or near the margin, so the painter draws it
    std::vector<Run> runs;
};
std::unordered_map<std::string, TextRuns>* textRuns = new std::unordered_map<std::string, TextRuns>[2];
std::string runsKey;  // reused: text bytes, then the exact fractional device position

// The device pixels the painter sets for the text at device position (dx, dy).
TextRuns findRuns(const QStaticText& st, Font f, int x, int y, qreal dx, qreal dy)
{
    // room around the text's box for glyphs that reach past it, in device pixels
    const int margin = static_cast<int>(std::ceil(fontPixelSize(f) * targetRatio));
    const QSizeF box = st.size();
    QImage probe(static_cast<int>(std::ceil(box.width() * targetRatio)) + 2 * margin + 1,
                   static_cast<int>(std::ceil(box.height() * targetRatio)) + 2 * margin + 1, QImage::Format_RGB32);
    constexpr QRgb off = 0xFF000000u, on = 0xFFFFFFFFu;
    probe.fill(off);
    {
        QPainter p(&probe);
        p.setRenderHint(QPainter::Antialiasing, false);
        p.setRenderHint(QPainter::TextAntialiasing, false);
        p.setFont(pick(f));
        p.setPen(QPen(QColor(255, 255, 255), 0));
        // the same scale and the same fraction of a device pixel as in the target
        p.setTransform(QTransform(targetRatio, 0, 0, targetRatio, margin - std::floor(dx), margin - std::floor(dy)));
        p.drawStaticText(x, y, st);
    }
    TextRuns out;
    const int w = probe.width(), h = probe.height();
    for (int row = 0; row < h; ++row) {
        const auto* line = reinterpret_cast<const QRgb*>(probe.constScanLine(row));
        for (int col = 0; col < w;) {
            if (line[col] == off) {
                ++col;
                continue;
            }
            if (line[col] != on || row == 0 || row == h - 1 || col == 0)
                return {};
            const int start = col;
            while (col < w && line[col] == on)
                ++col;
            if (col == w || line[col] != off)
                return {};
            out.runs.push_back({row - margin, start - margin, col - start});
        }
    }
    out.exact = true;
    return out;
}

// Fills the runs in the colour when the target and the painter's state allow it.
bool fillRuns(int x, int y, const QStaticText& st, Font f, Colour c)
{
    QRgb* pixels = directPixels();
    if (!pixels)
        return false;
    const qreal dx = x * targetRatio, dy = y * targetRatio;
    const qreal fx = dx - std::floor(dx), fy = dy - std::floor(dy);
    const QString text = st.text();
    runsKey.assign(reinterpret_cast<const char*>(text.constData()),
                   static_cast<std::size_t>(text.size()) * sizeof(QChar));
    char fraction[2 * sizeof(qreal)];
    std::memcpy(fraction, &fx, sizeof fx);
    std::memcpy(fraction + sizeof fx, &fy, sizeof fy);
    runsKey.append(fraction, sizeof fraction);
    auto& cache = textRuns[indexOf(f)];
    auto it = cache.find(runsKey);
    if (it == cache.end()) {
        if (cache.size() >= staticTextCacheMax)
            cache.clear();
        it = cache.emplace(runsKey, findRuns(st, f, x, y, dx, dy)).first;
    }
    const TextRuns& tr = it->second;
    if (!tr.exact)
        return false;
    const int ox = static_cast<int>(std::floor(dx)), oy = static_cast<int>(std::floor(dy));
    const QRgb value = pixelOf(c);
    for (const Run& r : tr.runs)
        fillDevice(pixels, QRect(ox + r.dx, oy + r.dy, r.length, 1), value);
    return true;
}

// The target's device pixels outside the boxes given, for the boxes and target last asked.
struct Around {
    std::vector<QRect> boxes;  // device pixels
    QRect whole;
    std::vector<QRect> rects;
} around;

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
        textRuns[i].clear();
    }
}

void unloadFonts()
{
    for (int i = 0; i < 2; ++i) {
        staticTexts[i].clear();
        textRuns[i].clear();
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

Image makeImage(int w, int h, double ratio, std::uint32_t fill)
{
    QImage img(static_cast<int>(std::ceil(w * ratio)), static_cast<int>(std::ceil(h * ratio)), QImage::Format_RGB32);
    img.setDevicePixelRatio(ratio);
    img.fill(toQColor(fill));
    return img;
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
        for (int i = 0; i < 2; ++i) {
            staticTexts[i].clear();
            textRuns[i].clear();
        }
        preparedRatio = targetRatio;
    }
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

bool drawingOpen() { return drawTarget != nullptr; }

void clear(Colour c)
{
    if (!drawTarget)
        return;
    if (QRgb* pixels = directPixels()) {
        fillDevice(pixels, drawTarget->rect(), pixelOf(c));
        return;
    }
    livePainter();
    painter->setCompositionMode(QPainter::CompositionMode_Source);
    painter->resetTransform();
    painter->fillRect(drawTarget->rect(), toQColor(c));
    painter->setTransform(QTransform::fromScale(targetRatio, targetRatio));
    painter->setCompositionMode(QPainter::CompositionMode_SourceOver);
}

void clearAround(Colour c, const Rect* boxes, int count)
{
    if (!drawTarget)
        return;
    QRgb* pixels = directPixels();
    if (!pixels) {
        clear(c);
        return;
    }
    std::vector<QRect> device;
    device.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        device.push_back(deviceRect(boxes[i].x, boxes[i].y, boxes[i].w, boxes[i].h));
    if (device != around.boxes || drawTarget->rect() != around.whole) {
        QRegion rest(drawTarget->rect());
        for (const QRect& r : device)
            rest -= r;
        around.rects.assign(rest.begin(), rest.end());
        around.boxes = std::move(device);
        around.whole = drawTarget->rect();
    }
    const QRgb value = pixelOf(c);
    for (const QRect& r : around.rects)
        fillDevice(pixels, r, value);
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
    if (!drawTarget || w <= 0 || h <= 0)
        return;
    const QRect r = deviceRect(x, y, w, h);
    if (QRgb* pixels = directPixels()) {
        fillDevice(pixels, r, pixelOf(c));
        return;
    }
    livePainter();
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
    if (!drawTarget || text.empty())
        return;
    const QStaticText& st = staticTextOf(text, f);
    if (fillRuns(x, y, st, f, c))
        return;
    livePainter();
    if (painterFont != indexOf(f)) {
        painter->setFont(pick(f));
        painterFont = indexOf(f);
    }
    usePen(c);
    painter->drawStaticText(x, y, st);
}

void drawTextOpaque(int x, int y, const std::string& text, Font f, Colour c, Colour background)
{
    if (!drawTarget || text.empty())
        return;
    const QFontMetrics& fm = metricsOf(f);
    fillBox(x, y, fm.horizontalAdvance(scratchFromCp1252(text)), fm.height(), background);
    drawText(x, y, text, f, c);
}

}  // namespace platform
