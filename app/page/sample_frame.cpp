// SPDX-License-Identifier: GPL-3.0-or-later
// For the browser tests: the sample board (board/sample.h) drawn by the browser's
// drawing layer at ratio 1, to compare with the desktop's offscreen frame. It replaces
// the running game's state: a page that calls it is a test page from then on.
#include "board/frame.h"
#include "board/sample.h"
#include "board/tuning.h"
#include "platform/draw.h"
#include "platform/image.h"

#include <emscripten.h>

using board::drawFrameInto;

extern "C" EMSCRIPTEN_KEEPALIVE const std::uint32_t* webSampleFrame(std::uint32_t seed)
{
    static platform::Image frame;
    board::prepareSampleBoard(seed);
    frame = platform::makeImage(board::surfaceWidth, board::surfaceHeight, 1.0, 0);
    drawFrameInto(frame);
    platform::endDraw();
    return frame.pixels.data();
}
