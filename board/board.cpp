#include "board/board.h"

#include "board/frame.h"
#include "platform/draw.h"
#include "platform/window.h"

// Kept apart from the frame drawing so that code without a window links without this file.
void drawFrame() { drawFrameInto(platform::boardBuffer()); }

void presentFrame()
{
    platform::endDraw();
    platform::presentBoard();
}
