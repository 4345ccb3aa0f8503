// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/widgets/window.h"

#include "platform/widgets/window_parts.h"

#include <QImage>
#include <QPainter>
#include <QPaintEvent>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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

// The board surface: shows the back buffer, nothing else.
class BoardView : public QWidget {
public:
    bool painted = false;  // set by each paint: a repaint before the window is exposed paints nothing

    explicit BoardView(QWidget* parent) : QWidget(parent)
    {
        setAttribute(Qt::WA_OpaquePaintEvent);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
    }
    // The back buffer, at the window's device pixel ratio; the window shows it as
    // the last frame left it.
    QImage buffer;

    // Makes the buffer match the screen the window is on now (after a move to a
    // screen of another scale the next frame is drawn at the new ratio).
    void matchRatio()
    {
        const qreal ratio = devicePixelRatioF();
        if (!buffer.isNull() && buffer.devicePixelRatio() == ratio)
            return;
        buffer = imageAtRatio(width(), height(), ratio);
        buffer.fill(Qt::black);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        painted = true;
        QPainter p(this);
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.drawImage(QPointF(0, 0), buffer);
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

void forgetBoardSurface() { board = nullptr; }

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
    bool shown = false;
    if (board) {
        board->painted = false;
        board->repaint();
        shown = board->painted;
    }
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

}  // namespace platform
