// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/widgets/window.h"

#include "platform/widgets/window_parts.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPaintEvent>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <time.h>
#include <unistd.h>

namespace platform {
namespace {

using namespace parts;

constexpr long framePeriodNs = 1'000'000'000L / 61;  // at least 1/61 s between presentations
constexpr long workMarginNs = 1'000'000L;  // slack kept between the event wait and the next presentation

// An image of a logical size at a device pixel ratio: size x ratio device pixels, rounded up.
QImage imageAtRatio(int w, int h, qreal ratio)
{
    QImage img(static_cast<int>(std::ceil(w * ratio)), static_cast<int>(std::ceil(h * ratio)),
               QImage::Format_RGB32);
    img.setDevicePixelRatio(ratio);
    return img;
}

// The board surface: shows the back buffer, nothing else. Where the X server can read
// the board from shared memory (x11_present.cpp) the frames go to it straight, from two
// buffers taken in turn, and the widget only paints what the window system asks for
// again (an expose): the frame shown last.
class BoardView : public QWidget {
public:
    bool painted = false;  // set by each paint: a repaint before the window is exposed paints nothing

    explicit BoardView(QWidget* parent) : QWidget(parent)
    {
        setAttribute(Qt::WA_OpaquePaintEvent);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
    }
    ~BoardView() override { dropDirect(); }
    // The back buffer, at the window's device pixel ratio; the window shows it as
    // the last frame left it.
    QImage buffer;
    // With direct presentation: the shared buffer `buffer` is over and the one shown last
    // (-1 none yet).
    bool direct = false;
    int back = 0;
    int shown = -1;

    // Makes the buffer match the screen the window is on now (after a move to a
    // screen of another scale the next frame is drawn at the new ratio).
    void matchRatio()
    {
        const qreal ratio = devicePixelRatioF();
        if (!buffer.isNull() && buffer.devicePixelRatio() == ratio)
            return;
        dropDirect();
        buffer = imageAtRatio(width(), height(), ratio);
        buffer.fill(Qt::black);
        directPending = true;
    }

    // Direct presentation starts after the first frame reached the screen through the
    // toolkit: its set-up (a second display connection, a few round trips) does not hold
    // back the first frame.
    bool directPending = false;
    bool shownOnce = false;  // a frame reached the screen at this ratio

    // Points `buffer` at the shared buffer to draw into next; false when that failed
    // (the widget then draws and shows its own buffer, as before).
    bool takeBackBuffer()
    {
        uchar* pixels = direct ? parts::directPresentPixels(back) : nullptr;
        if (!pixels) {
            dropDirect();
            return false;
        }
        if (buffer.constBits() != pixels) {
            const qreal ratio = buffer.devicePixelRatio();
            buffer = QImage(pixels, buffer.width(), buffer.height(), buffer.width() * 4, QImage::Format_RGB32);
            buffer.setDevicePixelRatio(ratio);
        }
        return true;
    }

    // Shows the back buffer on the screen; false when it did not reach it.
    bool present()
    {
        if (direct) {
            if (!window()->windowHandle() || !window()->windowHandle()->isExposed())
                return false;  // nothing to show it in yet; the expose paints it
            const qreal ratio = buffer.devicePixelRatio();
            const QPoint at = mapTo(window(), QPoint(0, 0)) * ratio;
            if (parts::presentDirect(back, at.x(), at.y())) {
                shown = back;
                back ^= 1;
                return true;
            }
            dropDirect();
        }
        painted = false;
        repaint();
        shownOnce = shownOnce || painted;
        return painted;
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        painted = true;
        QPainter p(this);
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.drawImage(QPointF(0, 0), shownImage());
    }

public:
    // Direct presentation needs the X window system, a whole device pixel ratio (the
    // board then starts on a device pixel) and the server's shared memory.
    void startDirect()
    {
        directPending = false;
        const qreal ratio = buffer.devicePixelRatio();
        if (QGuiApplication::platformName() != QLatin1String("xcb") || ratio != std::floor(ratio))
            return;
        const QImage kept = buffer;  // what an expose shows until the next frame
        direct = parts::openDirectPresent(nullptr, window()->winId(), buffer.width(), buffer.height());
        back = 0;
        shown = -1;
        if (direct && takeBackBuffer())
            std::memcpy(buffer.bits(), kept.constBits(), static_cast<std::size_t>(kept.sizeInBytes()));
    }

    QImage shownImageForTest() const { return shownImage().copy(); }

private:
    // Back to the widget's own buffer, keeping the picture (the shared memory goes).
    void dropDirect()
    {
        if (direct || parts::directPresentOpen()) {
            buffer = buffer.copy();
            parts::closeDirectPresent();
        }
        direct = false;
        shown = -1;
    }

    // What a paint shows: the frame presented last, else the back buffer.
    QImage shownImage() const
    {
        if (!direct || shown < 0 || shown == back)
            return buffer;
        // the shown buffer is not drawn into before the next presentation
        const uchar* pixels = parts::directPresentShown(shown);
        if (!pixels)
            return buffer;
        QImage img(pixels, buffer.width(), buffer.height(), buffer.width() * 4, QImage::Format_RGB32);
        img.setDevicePixelRatio(buffer.devicePixelRatio());
        return img;
    }
};

BoardView* board = nullptr;
bool pacing = true;
timespec lastPresent{};
bool presentedOnce = false;
// The pass's work after its event wait (resizing, drawing), as the last pass took it:
// the wait ends early enough for the pass to present on time at 61 a second.
timespec waitEnded{};
long lastWorkNs = 0;
QImage emptyImage;
FILE* frameTrace = nullptr;  // benchmark switch: SUMSPRINT_FRAME_TRACE names a file of present times (ns)
bool frameTraced = false;

}  // namespace

namespace parts {

void openFrameTrace()
{
    if (const char* trace = std::getenv("SUMSPRINT_FRAME_TRACE"); trace && *trace) {
        // "%p" in the name stands for the process id, so a relaunched game traces apart
        std::string name = trace;
        if (const auto at = name.find("%p"); at != std::string::npos)
            name.replace(at, 2, std::to_string(getpid()));
        frameTrace = std::fopen(name.c_str(), "we");  // not inherited by a relaunch
    }
}

void closeFrameTrace()
{
    if (frameTrace)
        std::fclose(frameTrace);
    frameTrace = nullptr;
}

void forgetBoardSurface()
{
    board = nullptr;
    closeDirectPresent();
}

timespec latestWaitEnd(timespec deadline)
{
    if (pacing && presentedOnce) {
        // no longer than leaves the rest of the pass its time before the next presentation
        const timespec latest = addNs(lastPresent, framePeriodNs - lastWorkNs - workMarginNs);
        if (before(latest, deadline))
            return latest;
    }
    return deadline;
}

void markWaitEnded() { waitEnded = now(); }

timespec now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

timespec addNs(timespec t, long ns)  // ns may be negative
{
    t.tv_sec += ns / 1'000'000'000L;
    t.tv_nsec += ns % 1'000'000'000L;
    if (t.tv_nsec >= 1'000'000'000L) {
        t.tv_nsec -= 1'000'000'000L;
        ++t.tv_sec;
    } else if (t.tv_nsec < 0) {
        t.tv_nsec += 1'000'000'000L;
        --t.tv_sec;
    }
    return t;
}

bool before(const timespec& a, const timespec& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

long nsBetween(const timespec& a, const timespec& b)
{
    return (b.tv_sec - a.tv_sec) * 1'000'000'000L + (b.tv_nsec - a.tv_nsec);
}

}  // namespace parts

void openBoardSurface(int x, int y, int w, int h)
{
    board = new BoardView(mainWindow);
    board->setGeometry(x, y, w, h);
    board->matchRatio();
    board->show();
}

QImage& boardBuffer()
{
    if (!board)
        return emptyImage;
    board->matchRatio();
    if (board->directPending && board->shownOnce)
        board->startDirect();
    else if (board->direct)
        board->takeBackBuffer();
    return board->buffer;
}

void presentBoard()
{
    if (pacing) {
        timespec t = now();
        lastWorkNs = std::max(0L, nsBetween(waitEnded, t));
        if (presentedOnce) {
            const timespec deadline = addNs(lastPresent, framePeriodNs);
            if (before(t, deadline)) {
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
                t = deadline;
            }
        }
        lastPresent = t;
        presentedOnce = true;
    }
    // The colours drift in every frame, so the whole board is shown every time.
    const bool shown = board && board->present();
    if (frameTrace && shown) {  // frames that reached the screen
        const timespec t = now();
        std::fprintf(frameTrace, "%lld\n", static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec);
        if (!frameTraced)
            std::fflush(frameTrace);
        frameTraced = true;
    }
}

void setPacing(bool on) { pacing = on; }

QWidget* boardViewForTest() { return board; }

QImage shownBoardForTest() { return board ? board->shownImageForTest() : QImage(); }

bool boardPresentedDirectlyForTest() { return board && board->direct; }

}  // namespace platform
