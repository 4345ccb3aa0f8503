// SPDX-License-Identifier: GPL-3.0-or-later
// The board as the X server shows it, on a real display (ctest runs this under Xvfb with
// openbox, at QT_SCALE_FACTOR 1 and 2): the window holds exactly the frame presented
// last, at the board's place, whether the frame went to the server straight from shared
// memory (from the second frame on) or through the toolkit, also after the window has grown.
#include "shell_fixture.h"

#include "app/layout.h"
#include "tests/support/wait.h"

#include <QGuiApplication>
#include <QImage>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

using testsupport::waitFor;

namespace {

double ratio() { return qEnvironmentVariableIsEmpty("QT_SCALE_FACTOR") ? 1.0 : qgetenv("QT_SCALE_FACTOR").toDouble(); }

// The board's part of the window as the X server has it, read on the toolkit's connection.
QImage boardOnScreen(const QSize& size)
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11)
        return {};
    xcb_connection_t* c = x11->connection();
    const auto window = static_cast<xcb_window_t>(platform::mainWindowForTest()->winId());
    const auto at = static_cast<std::int16_t>(std::lround(ratio()));  // the board sits one logical pixel in
    xcb_get_image_reply_t* r = xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, at, at, static_cast<std::uint16_t>(size.width()),
                         static_cast<std::uint16_t>(size.height()), ~0u), nullptr);
    if (!r)
        return {};
    QImage img;
    const auto bytes = static_cast<std::size_t>(xcb_get_image_data_length(r));
    if (bytes == static_cast<std::size_t>(size.width()) * size.height() * 4) {
        img = QImage(size, QImage::Format_RGB32);
        for (int y = 0; y < size.height(); ++y)
            std::memcpy(img.scanLine(y), xcb_get_image_data(r) + static_cast<std::size_t>(y) * size.width() * 4,
                        static_cast<std::size_t>(size.width()) * 4);
    }
    std::free(r);
    return img;
}

int differingPixels(const QImage& a, const QImage& b)
{
    if (a.size() != b.size())
        return -1;
    int n = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            n += (a.pixel(x, y) & 0xFFFFFF) != (b.pixel(x, y) & 0xFFFFFF);
    return n;
}

}  // namespace

TEST_F(ShellTest, WindowShowsThePresentedFrame)
{
    struct Case {
        const char* what;
        bool throughToolkit;  // SUMSPRINT_TOOLKIT_PRESENT set
        bool grown;           // the name row shown below the board
    };
    const Case cases[] = {
        {"straight from shared memory", false, false},
        {"straight from shared memory, window grown", false, true},
        {"through the toolkit", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.throughToolkit)
            setenv("SUMSPRINT_TOOLKIT_PRESENT", "1", 1);
        else
            unsetenv("SUMSPRINT_TOOLKIT_PRESENT");
        ASSERT_TRUE(startGameForTest());
        if (c.grown)
            platform::setWindowGeometry(platform::windowX(), platform::windowY(), layout::clientWidth,
                                        layout::grownHeight);
        // passes until the window is mapped and frames reach it, then a few more
        const bool exposed = waitFor([] {
            app::runPass();
            return platform::mainWindowForTest()->windowHandle()->isExposed();
        }, std::chrono::seconds(20));
        ASSERT_TRUE(exposed);
        // paced passes, so that the colours drift from frame to frame and an older frame
        // left on the screen would show
        const QImage earlier = platform::shownBoardForTest();
        platform::setPacing(true);
        for (int i = 0; i < 30; ++i)
            app::runPass();
        platform::setPacing(false);
        const QImage presented = platform::shownBoardForTest();
        ASSERT_GT(differingPixels(earlier, presented), 0);
        ASSERT_EQ(presented.size(), QSize(static_cast<int>(std::ceil(310 * ratio())),
                                          static_cast<int>(std::ceil(370 * ratio()))));
        // no pass runs now: the screen settles on the last frame presented
        int differing = -2;
        const bool same = waitFor([&] {
            QCoreApplication::processEvents();
            differing = differingPixels(boardOnScreen(presented.size()), presented);
            return differing == 0;
        }, std::chrono::seconds(20), std::chrono::milliseconds(50));
        EXPECT_TRUE(same) << differing << " pixels differ";
        EXPECT_EQ(platform::boardPresentedDirectlyForTest(), !c.throughToolkit);
        EXPECT_EQ(platform::clientHeight(), c.grown ? layout::grownHeight : layout::clientHeight);
    }
    unsetenv("SUMSPRINT_TOOLKIT_PRESENT");
}
