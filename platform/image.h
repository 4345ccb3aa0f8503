// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The image that the board, the button faces and the board surface draw into: the
// toolkit's own image on the desktop, a plain pixel buffer in the browser, where no
// toolkit exists. Sizes are device pixels; ratio is device pixels per logical pixel.
#include <cstdint>

#if defined(__EMSCRIPTEN__)
#include <vector>
namespace platform {
struct Image {
    int width = 0;
    int height = 0;
    double ratio = 1.0;
    std::vector<std::uint32_t> pixels;  // rows top down, bytes R, G, B, A in memory (canvas order)
};
}  // namespace platform
#else
#include <QImage>
namespace platform {
using Image = QImage;
}  // namespace platform
#endif

namespace platform {
// An image of w x h logical pixels at a device pixel ratio, filled with one colour
// (red + green * 256 + blue * 65536).
Image makeImage(int w, int h, double ratio, std::uint32_t fill);
}  // namespace platform
