// SPDX-License-Identifier: GPL-3.0-or-later
// The drawing layer in the browser: boxes and single-byte text on a plain pixel buffer.
// Glyphs are rasterised here from the fixed-pitch font the page ships (stb_truetype),
// without antialiasing, at the target's device pixel ratio; the metrics are those the
// desktop's font engine reports for the same font with full hinting, so texts sit at
// the same places on both.
#include "platform/draw.h"

#include "platform/asset_file.h"
#include "protocol/cp1252.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Weverything"
#define STB_TRUETYPE_IMPLEMENTATION
#define STBTT_STATIC
#include <stb/stb_truetype.h>
#pragma clang diagnostic pop

namespace platform {
namespace {

// The font file the page puts into the program's file system before start.
constexpr const char* fontFile = "DejaVuSansMono.ttf";
constexpr std::size_t fontFileMaxBytes = 4 * 1024 * 1024;
constexpr int coverageThreshold = 128;  // of 255: a pixel is ink from half coverage on

// Logical pixel sizes and the hinted metrics of the desktop's font engine for them
// (DejaVu Sans Mono, full hinting): advance, ascent and descent in logical pixels.
struct FontMetrics {
    int pixels, advance, ascent, descent;
};
constexpr FontMetrics metricsTable[2] = {{27, 16, 25, 6}, {12, 7, 11, 3}};

struct Glyph {
    int left = 0, top = 0, width = 0, height = 0;  // device pixels, top relative to the baseline
    std::vector<std::uint8_t> ink;                 // width x height, 1 where inked
};

std::string fontBytes;
stbtt_fontinfo fontInfo{};
bool fontLoaded = false;
// Glyphs by font and byte, for the ratio they were rasterised at.
std::array<std::unordered_map<unsigned char, Glyph>, 2> glyphs;
double glyphRatio = 0;

Image* target = nullptr;

int indexOf(Font f) { return f == Font::big ? 0 : 1; }

char32_t codePointOf(unsigned char b)
{
    if (b >= 0x80 && b <= 0x9F)
        return highscore::cp1252High[b - 0x80] ? highscore::cp1252High[b - 0x80] : 0xFFFD;
    return b;
}

std::uint32_t pixelOf(Colour c) { return (c & 0x00FFFFFFu) | 0xFF000000u; }

const Glyph& glyphOf(int fontIndex, unsigned char byte, double ratio)
{
    if (ratio != glyphRatio) {
        for (auto& g : glyphs)
            g.clear();
        glyphRatio = ratio;
    }
    auto& cache = glyphs[static_cast<std::size_t>(fontIndex)];
    if (auto it = cache.find(byte); it != cache.end())
        return it->second;
    Glyph g;
    if (fontLoaded) {
        const float scale = stbtt_ScaleForMappingEmToPixels(
            &fontInfo, static_cast<float>(metricsTable[fontIndex].pixels * ratio));
        const int index = stbtt_FindGlyphIndex(&fontInfo, static_cast<int>(codePointOf(byte)));
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        stbtt_GetGlyphBitmapBox(&fontInfo, index, scale, scale, &x0, &y0, &x1, &y1);
        if (x1 > x0 && y1 > y0) {
            g.left = x0;
            g.top = y0;
            g.width = x1 - x0;
            g.height = y1 - y0;
            std::vector<unsigned char> coverage(static_cast<std::size_t>(g.width * g.height));
            stbtt_MakeGlyphBitmap(&fontInfo, coverage.data(), g.width, g.height, g.width, scale, scale, index);
            g.ink.resize(coverage.size());
            for (std::size_t i = 0; i < coverage.size(); ++i)
                g.ink[i] = coverage[i] >= coverageThreshold ? 1 : 0;
        }
    }
    return cache.emplace(byte, std::move(g)).first->second;
}

// A logical coordinate on the device grid; neighbouring boxes share their edges.
int toDevice(int logical) { return static_cast<int>(std::lround(logical * target->ratio)); }

// n pixels from at, two to a store: the most a plain wasm store writes at once.
void fillPixels(std::uint32_t* at, std::size_t n, std::uint32_t p)
{
    if (n > 0 && (reinterpret_cast<std::uintptr_t>(at) & 7u) != 0) {
        *at++ = p;
        --n;
    }
    const std::uint64_t pair = (std::uint64_t{p} << 32) | p;
    std::uint32_t* const pairsEnd = at + (n & ~std::size_t{1});
    for (; at != pairsEnd; at += 2)
        std::memcpy(at, &pair, sizeof pair);
    if (n & 1u)
        *at = p;
}

void fillDevice(int left, int top, int right, int bottom, Colour c)
{
    left = std::max(left, 0);
    top = std::max(top, 0);
    right = std::min(right, target->width);
    bottom = std::min(bottom, target->height);
    const std::uint32_t p = pixelOf(c);
    for (int y = top; y < bottom; ++y) {
        std::uint32_t* row = target->pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(target->width);
        if (right > left)
            fillPixels(row + left, static_cast<std::size_t>(right - left), p);
    }
}

}  // namespace

Image makeImage(int w, int h, double ratio, std::uint32_t fill)
{
    Image img;
    img.ratio = ratio > 0 ? ratio : 1.0;
    img.width = std::max(0, static_cast<int>(std::ceil(w * img.ratio)));
    img.height = std::max(0, static_cast<int>(std::ceil(h * img.ratio)));
    img.pixels.assign(static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height), pixelOf(fill));
    return img;
}

void loadFonts()
{
    for (auto& g : glyphs)
        g.clear();
    const std::optional<std::string> bytes = web::readAsset(fontFile, fontFileMaxBytes);
    fontLoaded = false;
    if (!bytes)
        return;
    fontBytes = std::move(*bytes);
    const auto* data = reinterpret_cast<const unsigned char*>(fontBytes.data());
    fontLoaded = stbtt_InitFont(&fontInfo, data, stbtt_GetFontOffsetForIndex(data, 0)) != 0;
}

void unloadFonts()
{
    for (auto& g : glyphs)
        g.clear();
    fontLoaded = false;
    fontBytes.clear();
}

int fontPixelSize(Font f) { return metricsTable[indexOf(f)].pixels; }

void beginDraw(Image& img)
{
    target = &img;
}

void endDraw() { target = nullptr; }

bool drawingOpen() { return target != nullptr; }

void clear(Colour c)
{
    if (target)
        fillPixels(target->pixels.data(), target->pixels.size(), pixelOf(c));
}

void clearAround(Colour c, const Rect*, int) { clear(c); }

void fillBox(int x, int y, int w, int h, Colour c)
{
    if (!target || w <= 0 || h <= 0)
        return;
    fillDevice(toDevice(x), toDevice(y), toDevice(x + w), toDevice(y + h), c);
}

void outlineBox(int x, int y, int w, int h, Colour c)
{
    if (w <= 0 || h <= 0)
        return;
    fillBox(x, y, w, 1, c);
    fillBox(x, y + h - 1, w, 1, c);
    fillBox(x, y, 1, h, c);
    fillBox(x + w - 1, y, 1, h, c);
}

int textWidth(const std::string& text, Font f)
{
    return static_cast<int>(text.size()) * metricsTable[indexOf(f)].advance;
}

void drawText(int x, int y, const std::string& text, Font f, Colour c)
{
    if (!target || text.empty())
        return;
    const int fi = indexOf(f);
    const FontMetrics& m = metricsTable[fi];
    const double ratio = target->ratio;
    const int baseline = static_cast<int>(std::lround((y + m.ascent) * ratio));
    const std::uint32_t p = pixelOf(c);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const Glyph& g = glyphOf(fi, static_cast<unsigned char>(text[i]), ratio);
        const int penX = static_cast<int>(std::lround((x + static_cast<int>(i) * m.advance) * ratio));
        for (int gy = 0; gy < g.height; ++gy) {
            const int ty = baseline + g.top + gy;
            if (ty < 0 || ty >= target->height)
                continue;
            std::uint32_t* row = target->pixels.data() + static_cast<std::size_t>(ty) * static_cast<std::size_t>(target->width);
            const std::uint8_t* ink = g.ink.data() + static_cast<std::size_t>(gy) * static_cast<std::size_t>(g.width);
            for (int gx = 0; gx < g.width; ++gx) {
                const int tx = penX + g.left + gx;
                if (ink[gx] && tx >= 0 && tx < target->width)
                    row[tx] = p;
            }
        }
    }
}

void drawTextOpaque(int x, int y, const std::string& text, Font f, Colour c, Colour background)
{
    const FontMetrics& m = metricsTable[indexOf(f)];
    fillBox(x, y, textWidth(text, f), m.ascent + m.descent, background);
    drawText(x, y, text, f, c);
}

}  // namespace platform
