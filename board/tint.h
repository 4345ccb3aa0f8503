// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Drifting cell tints and the colours derived from them.
#include "platform/draw.h"

#include <cstdint>

namespace board {

// Advances one cell's tint by deltaMs milliseconds; cell 20 (and any other) never drifts.
void driftTint(int cell, std::int32_t deltaMs);
// red = round(chanA), green = round(chanB), blue 0.
platform::Colour plainTint(int cell);

// Nearest integer, an exact half to the even neighbour.
int roundComponent(float value);
// min(255, round(offset + channel)), the sum in single precision.
int offsetComponent(float offset, float channel);

platform::Colour hoverColour(int cell);
platform::Colour glowColour(int cell, int strength);
platform::Colour redFlash(int cell, std::int32_t phaseTimer);
platform::Colour greenFlash(int cell, std::int32_t phaseTimer);
// red = min(255, round(fade + chanA)), green = round(chanB), blue 0.
platform::Colour fadedTextColour(int cell, int fade);

}  // namespace board
