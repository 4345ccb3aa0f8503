#pragma once
// Board presentation: tint drift, frame drawing, texts.
#include <cstdint>

// Seeds the tints of cells 0..19 from the random source and takes the first frame tick.
void initCellTints();
// Draws the whole board into the board surface's back buffer; the drawing stays open.
void drawFrame();
// Closes the drawing and shows the frame (paced by the board surface).
void presentFrame();
