// SPDX-License-Identifier: GPL-3.0-or-later
// Frames drawn at device pixel ratios above 1: every box at its logical place on
// whole device pixels, texts rasterised at the device resolution, not stretched.
#include "board_fixture.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>

#include <cmath>

using board::drawFrameInto;
using state::game;
using state::Game;

namespace {

QImage imageAt(double ratio)
{
    QImage img(static_cast<int>(std::ceil(310 * ratio)), static_cast<int>(std::ceil(370 * ratio)),
               QImage::Format_RGB32);
    img.setDevicePixelRatio(ratio);
    return img;
}

QRgb rgbAt(const QImage& img, int x, int y) { return img.pixel(x, y) & 0xFFFFFF; }

struct Rect {
    int x, y, w, h;
    bool contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

class ScaleTest : public BoardTest {
protected:
    // A frame before the round and one during an exercise: labels, headline, status and time text.
    void setUpExercise()
    {
        game.exerciseNo = 7;
        game.operandA = -12;
        game.operandB = 7;
        game.operatorIndex = 3;
        game.answer = -84;
        game.correctTile = 6;
        game.phaseTimer = 120;
        game.answerTick = now - 1000;
        game.exerciseStartTick = now - 5321;
        for (int cell = 1; cell <= 16; ++cell)
            game.tileTexts[static_cast<std::size_t>(cell)] = std::to_string(cell * -7);
        game.mouseX = 100;
        game.mouseY = 150;
    }

    // Draws the same state into img; the logical rectangles that texts cover.
    std::vector<Rect> drawInto(QImage& img)
    {
        const Game saved = game;
        drawnTexts.clear();
        game.hoverCell = 0;
        img.fill(Qt::white);
        drawFrameInto(img);
        platform::endDraw();
        game = saved;
        std::vector<Rect> texts;
        for (const DrawnText& t : drawnTexts) {
            const QFontMetrics fm(platform::font(t.font));
            texts.push_back({t.x, t.y, platform::textWidth(t.text, t.font), fm.height()});
        }
        return texts;
    }
};

const double ratios[] = {1.25, 1.5, 2.0, 3.0};

TEST_F(ScaleTest, BoxesSitAtTheirLogicalPlacesOnWholeDevicePixels)
{
    for (bool exercise : {false, true}) {
        if (exercise)
            setUpExercise();
        QImage plain = imageAt(1.0);
        const std::vector<Rect> texts = drawInto(plain);
        for (double ratio : ratios) {
            QImage scaled = imageAt(ratio);
            drawInto(scaled);
            EXPECT_EQ(scaled.devicePixelRatio(), ratio);
            // Every logical pixel outside the texts: each of its device pixels has its colour.
            int compared = 0;
            for (int y = 0; y < 370; ++y) {
                for (int x = 0; x < 310; ++x) {
                    bool inText = false;
                    for (const Rect& r : texts)
                        inText = inText || r.contains(x, y);
                    if (inText)
                        continue;
                    const int x0 = static_cast<int>(std::lround(x * ratio)), x1 = static_cast<int>(std::lround((x + 1) * ratio));
                    const int y0 = static_cast<int>(std::lround(y * ratio)), y1 = static_cast<int>(std::lround((y + 1) * ratio));
                    for (int dy = y0; dy < y1; ++dy)
                        for (int dx = x0; dx < x1; ++dx)
                            if (rgbAt(scaled, dx, dy) != rgbAt(plain, x, y)) {
                                ADD_FAILURE() << "ratio " << ratio << " logical " << x << "," << y << " device " << dx
                                              << "," << dy;
                                return;
                            }
                    ++compared;
                }
            }
            EXPECT_GT(compared, 310 * 370 / 2) << ratio;
            // No white left: the whole device image is drawn.
            const int w = scaled.width(), h = scaled.height();
            for (const auto& [x, y] : {std::pair{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}})
                EXPECT_NE(rgbAt(scaled, x, y), 0xFFFFFFu) << ratio;
        }
    }
}

TEST_F(ScaleTest, OutlinesAreOneLogicalPixelWide)
{
    for (double ratio : ratios) {
        QImage scaled = imageAt(ratio);
        drawInto(scaled);
        // the headline outline's left edge at x 10, the fill from x 11, at y 40
        const int y = static_cast<int>(std::lround(40 * ratio));
        const int edge0 = static_cast<int>(std::lround(10 * ratio)), edge1 = static_cast<int>(std::lround(11 * ratio));
        for (int x = edge0; x < edge1; ++x)
            EXPECT_EQ(rgbAt(scaled, x, y), 0xFF0000u) << ratio;
        EXPECT_NE(rgbAt(scaled, edge0 - 1, y), 0xFF0000u) << ratio;
        EXPECT_NE(rgbAt(scaled, edge1, y), 0xFF0000u) << ratio;
    }
}

// Ink of the status text ("!!! START !!!", red on the bar's tint) in device pixels.
struct Ink {
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
    int oddColumnEdges = 0, oddRowEdges = 0;
};

Ink statusInk(const QImage& img, double ratio)
{
    Ink ink;
    const int x0 = static_cast<int>(std::lround(11 * ratio)), x1 = static_cast<int>(std::lround(299 * ratio));
    const int y0 = static_cast<int>(std::lround(311 * ratio)), y1 = static_cast<int>(std::lround(359 * ratio));
    auto red = [&](int x, int y) { return rgbAt(img, x, y) == 0xFF0000u; };
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            if (!red(x, y))
                continue;
            ink.left = std::min(ink.left, x);
            ink.right = std::max(ink.right, x);
            ink.top = std::min(ink.top, y);
            ink.bottom = std::max(ink.bottom, y);
            if (x % 2 == 1 && !red(x - 1, y))
                ++ink.oddColumnEdges;
            if (y % 2 == 1 && !red(x, y - 1))
                ++ink.oddRowEdges;
        }
    }
    return ink;
}

TEST_F(ScaleTest, TextsAreRasterisedAtTheDeviceResolution)
{
    QImage plain = imageAt(1.0);
    drawInto(plain);
    const Ink one = statusInk(plain, 1.0);
    ASSERT_GE(one.right, 0);
    for (double ratio : ratios) {
        QImage scaled = imageAt(ratio);
        drawInto(scaled);
        const Ink ink = statusInk(scaled, ratio);
        ASSERT_GE(ink.right, 0) << ratio;
        // the same text at the same place, ratio times as large (within a device pixel or two)
        EXPECT_NEAR(ink.left, one.left * ratio, 2.5) << ratio;
        EXPECT_NEAR(ink.right + 1, (one.right + 1) * ratio, 3.5) << ratio;
        EXPECT_NEAR(ink.top, one.top * ratio, 2.5) << ratio;
        EXPECT_NEAR(ink.bottom + 1, (one.bottom + 1) * ratio, 3.5) << ratio;
        // Not a stretched 1x text: a nearest-neighbour stretch of the 1x frame differs.
        int differing = 0;
        for (int y = ink.top; y <= ink.bottom; ++y)
            for (int x = ink.left; x <= ink.right; ++x) {
                const bool stretchedRed = rgbAt(plain, static_cast<int>(x / ratio), static_cast<int>(y / ratio)) == 0xFF0000u;
                differing += stretchedRed != (rgbAt(scaled, x, y) == 0xFF0000u);
            }
        EXPECT_GT(differing, 20) << ratio;
        if (ratio == 2.0) {
            // 2 x 2 blocks would start only on even device columns and rows
            EXPECT_GT(ink.oddColumnEdges, 0);
            EXPECT_GT(ink.oddRowEdges, 0);
        }
    }
}

TEST(FontSizes, HoldAtTheScreensLogicalDpi)
{
    // ctest runs this on screens of several logical DPIs; the sizes are pixels whatever it is
    if (const QByteArray dpi = qgetenv("SUMSPRINT_TEST_DPI"); !dpi.isEmpty()) {
        ASSERT_NE(QGuiApplication::primaryScreen(), nullptr);
        EXPECT_EQ(QGuiApplication::primaryScreen()->logicalDotsPerInchY(), dpi.toDouble());
    }
    EXPECT_EQ(platform::fontPixelSize(platform::Font::big), 27);
    EXPECT_EQ(platform::fontPixelSize(platform::Font::small), 12);
    for (const char* s : {"0", "1", "5", "9", "-"})
        EXPECT_EQ(platform::textWidth(s, platform::Font::big), 16) << s;
    EXPECT_EQ(platform::textWidth("-1234567890", platform::Font::big), 176);
    EXPECT_EQ(platform::textWidth("99.9", platform::Font::small), 28);
    const QFontMetrics big(platform::font(platform::Font::big));
    EXPECT_LE(big.height(), 33);  // a text at y 20 stays inside the headline fill (y 11 to 58)
}

}  // namespace
