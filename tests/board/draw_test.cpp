// SPDX-License-Identifier: GPL-3.0-or-later
// The drawing layer's own pixel work against the painter's: texts carry exactly the
// pixels the painter gives the same laid-out text (at every device pixel ratio, in every
// colour, at the image's edges, and drawn again in another colour), and a clear around
// boxes that are filled next ends as a clear of the whole image would.
#include "platform/draw.h"

#include <QImage>
#include <QPainter>
#include <QStaticText>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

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

struct AroundCase {
    const char* what;
    std::vector<platform::Rect> boxes;
};

const AroundCase aroundCases[] = {
    {"the board's bars and a tile", {{11, 11, 228, 48}, {11, 311, 288, 48}, {251, 11, 48, 288}, {71, 131, 48, 48}}},
    {"boxes past the edges", {{-5, -5, 40, 40}, {290, 350, 60, 60}, {0, 100, 310, 1}}},
    {"overlapping boxes", {{20, 20, 100, 100}, {60, 60, 100, 100}, {61, 61, 10, 10}}},
    {"no box", {}},
};

QImage clearedThenFilled(double ratio, const AroundCase& c, bool around)
{
    QImage img = platform::makeImage(310, 370, ratio, rgb(255, 255, 255));
    platform::beginDraw(img);
    if (around)
        platform::clearAround(background, c.boxes.data(), static_cast<int>(c.boxes.size()));
    else
        platform::clear(background);
    Colour fill = rgb(0, 90, 0);
    for (const platform::Rect& b : c.boxes) {
        platform::fillBox(b.x, b.y, b.w, b.h, fill);
        fill += rgb(0, 0, 20);
    }
    platform::endDraw();
    img.setDevicePixelRatio(1.0);
    return img;
}

TEST(ClearAround, EndsAsAWholeClearOnceTheBoxesAreFilled)
{
    for (double ratio : ratios) {
        // each case twice: the second time with the boxes already worked out
        for (int pass = 0; pass < 2; ++pass) {
            for (const AroundCase& c : aroundCases) {
                const QImage expected = clearedThenFilled(ratio, c, false);
                const QImage drawn = clearedThenFilled(ratio, c, true);
                int wrong = 0;
                for (int y = 0; y < expected.height(); ++y)
                    for (int x = 0; x < expected.width(); ++x)
                        wrong += expected.pixel(x, y) != drawn.pixel(x, y) ? 1 : 0;
                EXPECT_EQ(wrong, 0) << c.what << " at ratio " << ratio << ", pass " << pass;
            }
        }
    }
}

}  // namespace
