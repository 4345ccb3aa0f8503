// SPDX-License-Identifier: GPL-3.0-or-later
// Texts drawn through the drawing layer carry exactly the pixels the painter itself
// gives the same laid-out text: at every device pixel ratio, in every colour, at the
// image's edges, and when a text is drawn again in another colour.
#include "platform/draw.h"

#include <QImage>
#include <QPainter>
#include <QStaticText>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using platform::Colour;
using platform::Font;
using platform::rgb;

struct TextCase {
    const char* what;
    std::string text;  // Windows-1252 bytes
    Font font;
    int x, y;
};

const TextCase textCases[] = {
    {"digits", "0123456789", Font::big, 5, 4},
    {"prompt", "!!! START !!!", Font::big, 20, 300},
    {"operators", "\xF7 * + -", Font::big, 13, 37},
    {"accents and euro", "Zo\xEB M\xFCller \x80", Font::small, 7, 200},
    {"past the right and bottom edges", "29.1", Font::small, 290, 360},
    {"past the left and top edges", "-17", Font::big, -9, -11},
};
const double ratios[] = {1.0, 1.25, 1.5, 2.0};
const Colour background = rgb(40, 0, 80);
const Colour colours[] = {rgb(255, 0, 0), rgb(17, 200, 3), rgb(255, 255, 255)};

QImage backgroundAt(double ratio)
{
    return platform::makeImage(310, 370, ratio, background);
}

// What the painter itself draws: the text laid out once for the device scale, drawn with
// a one-pixel pen and no antialiasing onto the device pixels.
QImage painterReference(double ratio, const TextCase& c, Colour colour)
{
    QImage img = backgroundAt(ratio);
    img.setDevicePixelRatio(1.0);
    const QTransform scale = QTransform::fromScale(ratio, ratio);
    QStaticText st(platform::fromCp1252(c.text));
    st.setTextFormat(Qt::PlainText);
    st.prepare(scale, platform::font(c.font));
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setRenderHint(QPainter::TextAntialiasing, false);
    p.setTransform(scale);
    p.setFont(platform::font(c.font));
    p.setPen(QPen(QColor(platform::redOf(colour), platform::greenOf(colour), platform::blueOf(colour)), 0));
    p.drawStaticText(c.x, c.y, st);
    return img;
}

QImage drawnByTheLayer(double ratio, const TextCase& c, Colour colour)
{
    QImage img = backgroundAt(ratio);
    platform::beginDraw(img);
    platform::drawText(c.x, c.y, c.text, c.font, colour);
    platform::endDraw();
    img.setDevicePixelRatio(1.0);
    return img;
}

TEST(DrawText, EqualsThePaintersOwnPixels)
{
    for (double ratio : ratios) {
        for (const TextCase& c : textCases) {
            // each colour in turn: the second and third draw the laid-out text again
            for (Colour colour : colours) {
                const QImage expected = painterReference(ratio, c, colour);
                const QImage drawn = drawnByTheLayer(ratio, c, colour);
                ASSERT_EQ(drawn.size(), expected.size());
                const QRgb backgroundPixel = qRgb(40, 0, 80);
                int ink = 0, wrong = 0, firstX = -1, firstY = -1;
                for (int y = 0; y < expected.height(); ++y) {
                    for (int x = 0; x < expected.width(); ++x) {
                        const QRgb want = expected.pixel(x, y), got = drawn.pixel(x, y);
                        ink += want != backgroundPixel ? 1 : 0;
                        if (want != got && wrong++ == 0) {
                            firstX = x;
                            firstY = y;
                        }
                    }
                }
                EXPECT_GT(ink, 10) << c.what << " at ratio " << ratio;
                EXPECT_EQ(wrong, 0) << c.what << " at ratio " << ratio << " in colour " << std::hex << colour
                                    << std::dec << ", first at (" << firstX << ", " << firstY << ")";
            }
        }
    }
}

}  // namespace
