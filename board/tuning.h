// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Board tunables: geometry in board pixels, colours, drift ranges and fade timings.
#include "platform/draw.h"

#include <cstdint>

namespace board {

// Board surface, in pixels.
inline constexpr int surfaceWidth = 310;
inline constexpr int surfaceHeight = 370;
// The board sits at client position (1, 1): pointer coordinates are one pixel off.
inline constexpr int clientOffset = 1;

// Drift ranges (channel units) and start speeds (units per ms).
inline constexpr double chanAMax = 64.0;
inline constexpr double chanBMax = 16.0;
inline constexpr std::int32_t chanAStartMax = 64;  // random start values, inclusive
inline constexpr std::int32_t chanBStartMax = 16;
inline constexpr std::int32_t speedASpread = 100;  // speedA = (random(100) + 100) / 5000
inline constexpr std::int32_t speedABase = 100;
inline constexpr std::int32_t speedBSpread = 50;   // speedB = (random(50) + 5) / 5000
inline constexpr std::int32_t speedBBase = 5;
inline constexpr double speedDivisor = 5000.0;
inline constexpr int driftingCells = 20;  // cells 0..19; cell 20 is spare and never drifts

// Boxes (x, y, w, h); each fill lies one pixel inside its outline.
struct Box {
    int x, y, w, h;
};
inline constexpr Box headlineOutline{10, 10, 230, 50};
inline constexpr Box statusOutline{10, 310, 290, 50};
inline constexpr Box timeBarOutline{250, 10, 50, 290};
constexpr Box insideOf(Box b) { return {b.x + 1, b.y + 1, b.w - 2, b.h - 2}; }

// Pointer areas in client coordinates, all bounds exclusive: left < x < right, top < y < bottom.
struct Area {
    int left, right, top, bottom;
};
inline constexpr Area headlineHover{10, 238, 10, 60};
inline constexpr Area statusHover{10, 298, 310, 360};

// Answer tiles: 4 x 4 grid, cell = 4 * column + row + 1.
inline constexpr int gridSize = 4;
inline constexpr int tilePitch = 60;    // px between tile origins
inline constexpr int tileOriginX = 10;  // outline of column 0
inline constexpr int tileOriginY = 70;  // outline of row 0
inline constexpr int tileSize = 50;
constexpr int tileCell(int column, int row) { return gridSize * column + row + 1; }
constexpr Box tileOutline(int column, int row)
{
    return {tilePitch * column + tileOriginX, tilePitch * row + tileOriginY, tileSize, tileSize};
}

// Tile pointer area, client coordinates: 60c + 10 < x < 60c + 60, 60r + 70 < y < 60r + 120.
constexpr Area tileHover(int column, int row)
{
    const Box b = tileOutline(column, row);
    return {b.x, b.x + b.w, b.y, b.y + b.h};
}

// Time level inside the time bar: (255, timeLevel + 15, 40, 280 - timeLevel).
inline constexpr int timeLevelX = 255;
inline constexpr int timeLevelTop = 15;
inline constexpr int timeLevelWidth = 40;
inline constexpr int timeLevelFullHeight = 280;
inline constexpr std::int32_t timeLevelMax = 255;
inline constexpr std::int32_t msPerLevelStep = 100;
inline constexpr std::int32_t endFadeStep = 5;  // per frame after the round

// Colours and offsets (colour units).
inline constexpr platform::Colour outlineRed = platform::rgb(255, 0, 0);
inline constexpr platform::Colour statusTextColour = platform::rgb(255, 0, 0);
inline constexpr platform::Colour timeTextColour = platform::rgb(0, 0, 0);
inline constexpr int componentMax = 255;
inline constexpr float hoverGreenOffset = 8.0f;
inline constexpr float hoverBlueOffset = 64.0f;
inline constexpr int glowMax = 191;

// Phase timings, in passes of phaseTimer.
inline constexpr std::int32_t feedbackStart = 500;   // an answer click sets this
inline constexpr std::int32_t flashEnd = 245;        // flashes show above this
inline constexpr std::int32_t glowEnd = 100;         // glows show above this
inline constexpr std::int32_t glowFadeStart = 116;   // glow fades out from here to 101
inline constexpr std::int32_t glowFadeStep = 12;     // green per pass while fading out
inline constexpr std::int32_t answerShownAbove = 45;

// Text fade: fully red, fade in over 25..1, hidden 50..26, fade out 99..51.
inline constexpr int textFadeFull = 255;
inline constexpr std::int32_t fadeInFrom = 25;
inline constexpr int fadeInStep = 10;
inline constexpr std::int32_t fadeOutBelow = 100;
inline constexpr std::int32_t hiddenDownTo = 50;
inline constexpr int fadeOutStep = 5;

// Text positions (top-left corners) in board pixels.
inline constexpr int headlineTextY = 20;
inline constexpr int operandAX = 20;
inline constexpr int operatorX = 80;
inline constexpr int operandBX = 108;
inline constexpr int equalsX = 152;
inline constexpr int answerX = 182;
inline constexpr int wideFieldChars = 3;  // operandA and answer
inline constexpr int narrowFieldChars = 2;  // operandB
inline constexpr int charAdvance = 16;      // bigFont digits and minus sign
inline constexpr int captionLeft = 10;      // caption centred between 10 and 240
inline constexpr int captionSpan = 230;
inline constexpr int statusTextY = 320;
inline constexpr int startPromptX = 48;
inline constexpr int statusTextX = 20;
inline constexpr std::int32_t statusTotalAbove = 40;   // total shown for phaseTimer 41..244
inline constexpr std::int32_t statusTotalBelow = 245;
inline constexpr int timeTextRight = 291;
inline constexpr int timeTextY = 276;
inline constexpr std::int32_t timeTextMaxMs = 99940;
inline constexpr int tileTextInset = 9;  // x = 60c + (50 - width) / 2 + 9
inline constexpr int tileTextDown = 10;  // y = 60r + 80

}  // namespace board
