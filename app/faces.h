// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The drawn button faces, made at start-up at the window's device pixel ratio (and
// again by a button whose ratio changes). Sizes are logical pixels.
#include "platform/image.h"

namespace app {

// Face numbers, the faces table's order.
enum FaceNo : int { faceU, faceR, faceT10, faceT20, faceT30, faceP10, faceP20, faceP30, faceW };

struct ButtonFaces {
    platform::Image upload, retry;                      // U, R
    platform::Image top10, top20, top30;                // T10, T20, T30
    platform::Image pressed10, pressed20, pressed30;    // P10, P20, P30
    platform::Image wideRetry;                          // W
};

// One face at a device pixel ratio; needs the fonts loaded. Fits platform::FaceMaker.
platform::Image drawFace(int faceNo, double devicePixelRatio);
ButtonFaces drawButtonFaces(double devicePixelRatio = 1.0);

}  // namespace app
