// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The small drawing layer that the board and the button faces draw through:
// boxes and single-byte text on an image, pixel-exact (no antialiasing). Positions
// and sizes are logical pixels; an image with a device pixel ratio is drawn at its
// own resolution: box edges on whole device pixels, glyphs rasterised at that size.
#include "platform/image.h"

#include <cstdint>
#include <string>

class QFont;
class QString;

namespace platform {

// 24-bit colour as one number: red + green * 256 + blue * 65536.
using Colour = std::uint32_t;
constexpr Colour rgb(int r, int g, int b)
{
    return static_cast<Colour>(r) | (static_cast<Colour>(g) << 8) | (static_cast<Colour>(b) << 16);
}
constexpr int redOf(Colour c) { return static_cast<int>(c & 0xFF); }
constexpr int greenOf(Colour c) { return static_cast<int>((c >> 8) & 0xFF); }
constexpr int blueOf(Colour c) { return static_cast<int>((c >> 16) & 0xFF); }

enum class Font { big, small };

// Loads the fixed-pitch font at 27 (big) and 12 (small) logical pixels, whatever the
// screen's DPI; needs a QGuiApplication.
void loadFonts();
// Releases the fonts and their caches; before the toolkit stops.
void unloadFonts();
const QFont& font(Font f);
int fontPixelSize(Font f);

// Windows-1252 bytes to text and back; characters cp1252 cannot hold are dropped.
QString fromCp1252(const std::string& bytes);
std::string toCp1252(const QString& text);
bool representableInCp1252(const QString& text);

// Drawing goes to one target image between beginDraw and endDraw.
void beginDraw(Image& target);
void endDraw();
bool drawingOpen();

void clear(Colour c);
// A box in logical pixels.
struct Rect {
    int x, y, w, h;
};
// As clear, for a caller that fills each of the `count` boxes itself next: their inside
// may be left as it was.
void clearAround(Colour c, const Rect* boxes, int count);
void outlineBox(int x, int y, int w, int h, Colour c);  // one-pixel line on the outermost pixels
void fillBox(int x, int y, int w, int h, Colour c);
// Text with (x, y) its top-left corner; transparent background.
void drawText(int x, int y, const std::string& text, Font f, Colour c);
// Text whose cell is first filled with the background colour.
void drawTextOpaque(int x, int y, const std::string& text, Font f, Colour c, Colour background);
int textWidth(const std::string& text, Font f);

}  // namespace platform
