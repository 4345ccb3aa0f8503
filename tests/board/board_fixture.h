// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Shared set-up of the board tests: a fresh game with scripted tick and random
// sources, a 310 x 370 target image and helpers to read its pixels.
#include "board/frame.h"
#include "board/texts.h"
#include "board/tint.h"
#include "platform/clock.h"
#include "platform/draw.h"
#include "state/game_state.h"

#include <QImage>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

struct DrawnText {
    int x, y;
    std::string text;
    platform::Font font;
    platform::Colour colour;
};

// Texts seen by the recorder in the last frame drawn through BoardTest::frame.
inline std::vector<DrawnText> drawnTexts;

inline void recordText(int x, int y, const std::string& text, platform::Font f, platform::Colour c)
{
    drawnTexts.push_back({x, y, text, f, c});
}

inline void setTint(int cell, float chanA, float chanB, float speedA = 0, float speedB = 0, std::uint8_t mark = 0)
{
    state::game.cellTints[static_cast<std::size_t>(cell)] = state::CellTint{chanA, chanB, speedA, speedB, mark};
}

inline const state::CellTint& tint(int cell) { return state::game.cellTints[static_cast<std::size_t>(cell)]; }

class BoardTest : public ::testing::Test {
protected:
    std::uint32_t now = 100000;  // ms since system start
    QImage image{310, 370, QImage::Format_RGB32};

    void SetUp() override
    {
        state::game = state::Game{};
        state::initTables();
        platform::setTickSource([this] { return now; });
        platform::setRandomSource([](std::int32_t n) { return n / 2; });
        // Distinct still tints: nothing drifts unless a test gives a speed.
        for (int cell = 0; cell < 20; ++cell)
            setTint(cell, static_cast<float>(3 * cell + 1), static_cast<float>(cell % 16));
        state::game.lastFrameTick = now;
        state::game.mouseX = -1;
        state::game.mouseY = -1;
        board::setTextRecorder(recordText);
    }
    void TearDown() override
    {
        board::setTextRecorder(nullptr);
        platform::setTickSource({});
        platform::setRandomSource({});
    }

    // One frame as the main loop draws it: hoverCell reset, drawn, drawing closed.
    void frame()
    {
        drawnTexts.clear();
        state::game.hoverCell = 0;
        image.fill(Qt::white);
        board::drawFrameInto(image);
        platform::endDraw();
    }

    platform::Colour pixel(int x, int y) const
    {
        const QRgb p = image.pixel(x, y);
        return platform::rgb(qRed(p), qGreen(p), qBlue(p));
    }

    // A point inside a tile's fill that no label covers.
    platform::Colour tilePixel(int cell) const
    {
        const int column = (cell - 1) / 4, row = (cell - 1) % 4;
        return pixel(60 * column + 12, 60 * row + 72);
    }

    const DrawnText* textAt(int y, int minX, int maxX) const
    {
        for (const DrawnText& t : drawnTexts)
            if (t.y == y && t.x >= minX && t.x <= maxX)
                return &t;
        return nullptr;
    }
};

// Colour as "(r, g, b)" for failure messages.
inline std::string show(platform::Colour c)
{
    return "(" + std::to_string(platform::redOf(c)) + ", " + std::to_string(platform::greenOf(c)) + ", "
           + std::to_string(platform::blueOf(c)) + ")";
}
