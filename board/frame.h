// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// One board frame drawn into a given image (the board surface's back buffer in the
// program, any 310 x 370 image in tests). The drawing is left open for presentFrame.
#include "platform/image.h"

#include <cstdint>

namespace board {

void drawFrameInto(platform::Image& target);

// The answer time this frame shows, never below 0 (shownElapsedMs).
std::int32_t elapsedForFrame();
}  // namespace board
