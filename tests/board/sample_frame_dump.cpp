// SPDX-License-Identifier: GPL-3.0-or-later
// Writes the desktop's offscreen frame of the sample board (board/sample.h) for the
// browser's comparison: one line of JSON with the texts drawn (box and colour), then
// the 310 x 370 pixels at ratio 1 as R, G, B, A bytes.
// Usage: sample_frame_dump SEED OUT_FILE
#include "board/frame.h"
#include "board/sample.h"
#include "board/texts.h"
#include "board/tuning.h"
#include "platform/draw.h"

#include <QFontMetrics>
#include <QGuiApplication>

#include <cstdio>
#include <cstdlib>
#include <string>

using board::drawFrameInto;

namespace {

std::string texts = "[";

void recordText(int x, int y, const std::string& text, platform::Font f, platform::Colour c)
{
    const int h = QFontMetrics(platform::font(f)).height();
    if (texts.size() > 1)
        texts += ",";
    texts += "[" + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(platform::textWidth(text, f))
           + "," + std::to_string(h) + "," + std::to_string(c) + "]";
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: sample_frame_dump SEED OUT_FILE\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    QGuiApplication app(qtArgc, argv);
    platform::loadFonts();
    board::prepareSampleBoard(static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)));
    board::setTextRecorder(recordText);
    platform::Image img = platform::makeImage(board::surfaceWidth, board::surfaceHeight, 1.0, 0);
    drawFrameInto(img);
    platform::endDraw();
    board::setTextRecorder(nullptr);
    texts += "]\n";
    std::FILE* out = std::fopen(argv[2], "wb");
    if (!out)
        return 1;
    std::fwrite(texts.data(), 1, texts.size(), out);
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QRgb p = img.pixel(x, y);
            const unsigned char rgba[4] = {static_cast<unsigned char>(qRed(p)), static_cast<unsigned char>(qGreen(p)),
                                           static_cast<unsigned char>(qBlue(p)), 255};
            std::fwrite(rgba, 1, 4, out);
        }
    return std::fclose(out) == 0 ? 0 : 1;
}
