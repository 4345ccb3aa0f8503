// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/present.h"

#include "board/frame.h"
#include "platform/draw.h"
#include "platform/widgets/window.h"

// drawFrame and presentFrame form a pair: the drawing the first leaves open must be closed before
// the board is shown.
void drawFrame() { drawFrameInto(platform::boardBuffer()); }

void presentFrame()
{
    platform::endDraw();
    platform::presentBoard();
}
