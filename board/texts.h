// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Board texts: headline, status line, elapsed time and tile labels. Called with the
// drawing open; every text is drawn with a transparent background.
#include "platform/draw.h"

#include <cstdint>
#include <string>

namespace board {

// Red added to the headline and tile texts, 0..255, from phaseTimer.
int textFadeFor(std::int32_t phaseTimer);
// X offset that right-aligns a text of textChars characters in a field of fieldChars.
int textShift(int textChars, int fieldChars);

void drawHeadline();
void drawStatusLine();
void drawTimeText();
void drawTileText(int cell, int column, int row);

// The texts as drawn (Windows-1252), for the frame and its tests.
const std::string& statusLineText();
const std::string& captionText();
const std::string& timeText(std::int32_t elapsedMs);

// Test seam: sees every board text as it is drawn, after drawing it (none when null).
using TextRecorder = void (*)(int x, int y, const std::string& text, platform::Font f, platform::Colour c);
void setTextRecorder(TextRecorder recorder);

}  // namespace board
