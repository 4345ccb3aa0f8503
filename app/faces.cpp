#include "app/faces.h"

#include "platform/draw.h"

#include <string>

namespace {

using platform::Font;
constexpr platform::Colour red = platform::rgb(255, 0, 0);
constexpr platform::Colour black = platform::rgb(0, 0, 0);

QImage blankFace(int w, int h)
{
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(Qt::black);
    return img;
}

// A face with one text centred by its measured width ("/ 2" truncates toward zero).
QImage textFace(int w, int h, Font f, int y, const std::string& text, bool pressed)
{
    QImage img = blankFace(w, h);
    platform::beginDraw(img);
    if (pressed)
        platform::fillBox(0, 0, w, h, red);
    const int x = (w - platform::textWidth(text, f)) / 2;
    platform::drawTextOpaque(x, y, text, f, pressed ? black : red, pressed ? red : black);
    platform::endDraw();
    return img;
}

QImage pressedTop10Face()
{
    constexpr int w = 188, h = 30;
    QImage img = blankFace(w, h);
    platform::beginDraw(img);
    // "Show Top" starts where it starts in the released face
    const int x = (w - platform::textWidth("Show Top 10", Font::big)) / 2;
    platform::drawTextOpaque(x, -1, "Show Top", Font::big, red, black);
    platform::fillBox(142, 0, 48, 30, red);  // cut at the right edge: 46 columns remain
    platform::drawTextOpaque((48 - platform::textWidth("10", Font::big)) / 2 + 140, -1, "10", Font::big, black, red);
    platform::endDraw();
    return img;
}

}  // namespace

ButtonFaces drawButtonFaces()
{
    ButtonFaces f;
    f.upload = textFace(103, 18, Font::small, 1, "Upload Score", false);
    f.retry = textFace(48, 18, Font::small, 1, "Retry", false);
    f.top10 = textFace(188, 30, Font::big, -1, "Show Top 10", false);
    f.top20 = textFace(48, 30, Font::big, -1, "20", false);
    f.top30 = textFace(48, 30, Font::big, -1, "30", false);
    f.pressed10 = pressedTop10Face();
    f.pressed20 = textFace(48, 30, Font::big, -1, "20", true);
    f.pressed30 = textFace(48, 30, Font::big, -1, "30", true);
    f.wideRetry = textFace(128, 30, Font::big, -1, "Retry", false);
    return f;
}
