// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace app {

// Presenting the board in the main window: the frame drawn into the board surface's
// back buffer, then shown.

// Draws the whole board into the board surface's back buffer; the drawing stays open.
void drawFrame();
// Closes the drawing and shows the frame (paced by the board surface).
void presentFrame();

}  // namespace app
