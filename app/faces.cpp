// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/faces.h"

#include "platform/draw.h"

#include <string>

namespace app {

namespace {

using platform::Image;

using platform::Font;
// Draws the button faces as images. drawFace stores the pixel ratio in faceRatio, then picks the
// size, font and text by face number. The helpers get a black image from blankFace, open it for
// drawing, paint it and close it again. Since blankFace reads the ratio from that shared variable,
// drawFace has to set it before a helper runs.
constexpr platform::Colour red = platform::rgb(255, 0, 0);
constexpr platform::Colour black = platform::rgb(0, 0, 0);

double faceRatio = 1.0;  // the ratio of the face being drawn

Image blankFace(int w, int h) { return platform::makeImage(w, h, faceRatio, black); }

// A face with one text centred by its measured width ("/ 2" truncates toward zero).
Image textFace(int w, int h, Font f, int y, const std::string& text, bool pressed)
{
    Image img = blankFace(w, h);
    platform::beginDraw(img);
    if (pressed)
        platform::fillBox(0, 0, w, h, red);
    // A 21 wide text in a 48 wide face starts at 27 / 2 = 13. A text wider than its face gets a
    // negative start and loses both ends.
    const int x = (w - platform::textWidth(text, f)) / 2;
    platform::drawTextOpaque(x, y, text, f, pressed ? black : red, pressed ? red : black);
    platform::endDraw();
    return img;
}

Image pressedTop10Face()
{
    constexpr int w = 188, h = 30;
    Image img = blankFace(w, h);
    platform::beginDraw(img);
    // "Show Top" starts where it starts in the released face
    const int x = (w - platform::textWidth("Show Top 10", Font::big)) / 2;
    platform::drawTextOpaque(x, -1, "Show Top", Font::big, red, black);
    platform::fillBox(142, 0, 48, 30, red);  // cut at the right edge: 46 columns remain
    // Centres the digits in a 48 wide cell that starts at 140, two columns left of the red box:
    // digits 20 wide start at 14 + 140 = 154.
    platform::drawTextOpaque((48 - platform::textWidth("10", Font::big)) / 2 + 140, -1, "10", Font::big, black, red);
    platform::endDraw();
    return img;
}

}  // namespace

Image drawFace(int faceNo, double devicePixelRatio)
{
    // A ratio of zero, below zero or NaN fails the comparison and becomes 1.0.
    faceRatio = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
    switch (faceNo) {
    case faceU: return textFace(103, 18, Font::small, 1, "Upload Score", false);
    case faceR: return textFace(48, 18, Font::small, 1, "Retry", false);
    case faceT10: return textFace(188, 30, Font::big, -1, "Show Top 10", false);
    case faceT20: return textFace(48, 30, Font::big, -1, "20", false);
    case faceT30: return textFace(48, 30, Font::big, -1, "30", false);
    case faceP10: return pressedTop10Face();
    case faceP20: return textFace(48, 30, Font::big, -1, "20", true);
    case faceP30: return textFace(48, 30, Font::big, -1, "30", true);
    case faceW: return textFace(128, 30, Font::big, -1, "Retry", false);
    // An unknown number gives a default-constructed image; nothing is drawn.
    default: return Image();
    }
}

ButtonFaces drawButtonFaces(double devicePixelRatio)
{
    ButtonFaces f;
    f.upload = drawFace(faceU, devicePixelRatio);
    f.retry = drawFace(faceR, devicePixelRatio);
    f.top10 = drawFace(faceT10, devicePixelRatio);
    f.top20 = drawFace(faceT20, devicePixelRatio);
    f.top30 = drawFace(faceT30, devicePixelRatio);
    f.pressed10 = drawFace(faceP10, devicePixelRatio);
    f.pressed20 = drawFace(faceP20, devicePixelRatio);
    f.pressed30 = drawFace(faceP30, devicePixelRatio);
    f.wideRetry = drawFace(faceW, devicePixelRatio);
    return f;
}

}  // namespace app
