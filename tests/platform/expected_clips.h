// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the four clips must decode to.
#include <cstdint>

struct ExpectedClip {
    int n;
    int rate;         // Hz
    double seconds;   // length
};

inline constexpr ExpectedClip expectedClips[] = {
    {0, 44100, 3.89},
    {1, 44100, 2.14},
    {2, 44100, 3.59},
    {3, 8000, 1.02},
};

inline constexpr double clipLengthTolerance = 0.01;  // s
