// SPDX-License-Identifier: GPL-3.0-or-later
// The window at a device pixel ratio above 1 (ctest runs this with QT_SCALE_FACTOR
// 1.5 and 2): the board's back buffer and the button faces are drawn at the ratio
// and shown pixel for pixel, nothing is stretched.
#include "shell_fixture.h"

#include "app/faces.h"
#include "app/layout.h"

#include <QImage>
#include <QPixmap>
#include <QWidget>

#include <cmath>

using app::drawFace;
using app::faceT10;
using app::faceU;
using app::faceW;
using app::runPass;

namespace {

double expectedRatio() { return qEnvironmentVariableIsEmpty("QT_SCALE_FACTOR") ? 1.0 : qgetenv("QT_SCALE_FACTOR").toDouble(); }

int deviceSize(int logical) { return static_cast<int>(std::ceil(logical * expectedRatio())); }

QRgb rgbAt(const QImage& img, int x, int y) { return img.pixel(x, y) & 0xFFFFFF; }

}  // namespace

TEST_F(ShellTest, BackBufferHasTheWindowsRatio)
{
    const double ratio = expectedRatio();
    ASSERT_GT(ratio, 1.0);
    EXPECT_EQ(platform::mainWindowForTest()->devicePixelRatioF(), ratio);
    QImage& buffer = platform::boardBuffer();
    EXPECT_EQ(buffer.devicePixelRatio(), ratio);
    EXPECT_EQ(buffer.size(), QSize(deviceSize(310), deviceSize(370)));
    // geometry stays logical
    EXPECT_EQ(platform::clientWidth(), 312);
    EXPECT_EQ(platform::boardViewForTest()->geometry(), QRect(1, 1, 310, 370));
}

TEST_F(ShellTest, BoardIsShownPixelForPixel)
{
    runPass();
    const QImage& buffer = platform::boardBuffer();
    const QImage shown = platform::boardViewForTest()->grab().toImage();
    ASSERT_EQ(shown.size(), buffer.size());
    int differing = 0;
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x)
            differing += rgbAt(shown, x, y) != rgbAt(buffer, x, y);
    EXPECT_EQ(differing, 0);
    // the headline outline one logical pixel wide at its logical place (x 10, board coordinates)
    const double ratio = expectedRatio();
    const int y = static_cast<int>(std::lround(30 * ratio));
    EXPECT_EQ(rgbAt(shown, static_cast<int>(std::lround(10 * ratio)), y), 0xFF0000u);
    EXPECT_EQ(rgbAt(shown, static_cast<int>(std::lround(11 * ratio)) - 1, y), 0xFF0000u);
    EXPECT_NE(rgbAt(shown, static_cast<int>(std::lround(11 * ratio)), y), 0xFF0000u);
}

TEST_F(ShellTest, ButtonFacesAreDrawnAtTheRatio)
{
    const double ratio = expectedRatio();
    struct Case {
        int no;
        int face;
    };
    for (const Case c : {Case{layout::uploadButton.no, faceU}, Case{layout::topToggle10.no, faceT10},
                         Case{layout::wideRetryButton.no, faceW}}) {
        QWidget* button = platform::widgetForTest(c.no);
        ASSERT_NE(button, nullptr);
        const QImage shown = button->grab().toImage();
        const QImage face = drawFace(c.face, ratio);
        EXPECT_EQ(face.devicePixelRatio(), ratio);
        EXPECT_EQ(shown.size(), QSize(deviceSize(button->width()), deviceSize(button->height())));
        // the face sits one logical pixel in; compare its inner part device pixel for device pixel
        const int offset = static_cast<int>(std::lround(ratio));
        int differing = 0, red = 0;
        for (int y = 2; y < face.height() - 2; ++y)
            for (int x = 2; x < face.width() - 2; ++x) {
                differing += rgbAt(shown, x + offset, y + offset) != rgbAt(face, x, y);
                red += rgbAt(face, x, y) == 0xFF0000u;
            }
        EXPECT_EQ(differing, 0) << c.no;
        EXPECT_GT(red, 0) << c.no;
    }
}
