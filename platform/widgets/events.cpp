// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/widgets/window.h"

#include "platform/widgets/window_parts.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEnterEvent>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <deque>
#include <time.h>

namespace platform {
namespace {

using namespace parts;

struct QueuedEvent {
    int code;
    int widgetNo;
};

// Turns the window system's events for the main window into the game's codes.
class EventTap : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

QTimer* wake = nullptr;  // ends the event wait
EventTap* tap = nullptr;
std::deque<QueuedEvent> queue;
bool reallyClosing = false;
bool pointerOverride = false;
int overrideX = -1;
int overrideY = -1;

// The pointer on the screen as the window system last reported it over the main
// window; reading it costs no round trip to the display server, and mapping it to
// the window when it is read follows the window as it moves.
bool pointerInside = false;
QPoint pointer;

void trackPointer(const QPointF& p)
{
    pointer = p.toPoint();
    pointerInside = true;
}

bool EventTap::eventFilter(QObject* watched, QEvent* event)
{
    if (!mainWindow || watched != mainWindow->windowHandle())
        return false;
    switch (event->type()) {
    case QEvent::Close:
        if (reallyClosing)
            return false;
        event->ignore();
        // The player's wish to close comes before the clicks still queued: each of
        // those may start a download that holds the loop for seconds.
        if (queue.empty() || queue.front().code != closeRequestCode)
            queue.push_front({closeRequestCode, 0});
        return true;
    case QEvent::MouseButtonPress: {
        const auto* me = static_cast<QMouseEvent*>(event);
        trackPointer(me->globalPosition());
        push(me->button() == Qt::LeftButton ? leftPressCode : otherEventCode);
        break;
    }
    case QEvent::MouseButtonDblClick:
        // The press that a double click follows is not a click on the board.
        if (!queue.empty() && queue.back().code == leftPressCode)
            queue.back().code = otherEventCode;
        push(otherEventCode);
        break;
    case QEvent::MouseButtonRelease:
    case QEvent::MouseMove:
        trackPointer(static_cast<QMouseEvent*>(event)->globalPosition());
        push(otherEventCode);
        break;
    case QEvent::Enter:
        trackPointer(static_cast<QEnterEvent*>(event)->globalPosition());
        push(otherEventCode);
        break;
    case QEvent::Leave:
        pointerInside = false;
        push(otherEventCode);
        break;
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Wheel:
        push(otherEventCode);
        break;
    default:
        break;
    }
    return false;
}

}  // namespace

namespace parts {

void push(int code, int widgetNo) { queue.push_back({code, widgetNo}); }

void startEventQueue()
{
    wake = new QTimer;
    wake->setTimerType(Qt::PreciseTimer);
    wake->setSingleShot(true);
}

void tapMainWindowEvents()
{
    if (!tap) {
        tap = new EventTap;
        app->installEventFilter(tap);
    }
}

void stopEventQueue()
{
    if (app && tap)
        app->removeEventFilter(tap);
    delete tap;
    tap = nullptr;
    delete wake;
    wake = nullptr;
}

void setClosing(bool closing) { reallyClosing = closing; }
void forgetPointer() { pointerInside = false; }
void clearEvents() { queue.clear(); }

}  // namespace parts

void runPasses(void (*pass)())
{
    for (;;)
        pass();
}

int waitEvent(int timeoutMs, int& widgetNo)
{
    widgetNo = 0;
    if (queue.empty() && app) {
        // A wait handles whatever is pending first and returns once it has handled
        // something, so only a pass that does not wait looks without waiting.
        if (timeoutMs <= 0 || !wake) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        } else {
            const timespec deadline = latestWaitEnd(addNs(now(), timeoutMs * 1'000'000L));
            bool looked = false;
            while (queue.empty()) {
                const timespec t = now();
                if (!before(t, deadline))
                    break;
                const long leftMs = ((deadline.tv_sec - t.tv_sec) * 1'000'000'000L + deadline.tv_nsec - t.tv_nsec
                                     + 999'999L) / 1'000'000L;
                wake->start(static_cast<int>(leftMs));
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
                looked = true;
            }
            wake->stop();
            if (!looked)  // a late pass has no time to wait, but still takes what is pending
                QCoreApplication::processEvents(QEventLoop::AllEvents);
        }
    }
    markWaitEnded();
    if (queue.empty())
        return noEventCode;
    const QueuedEvent e = queue.front();
    queue.pop_front();
    widgetNo = e.widgetNo;
    return e.code;
}

void drainEvents()
{
    // Events the window system has for us are handled as usual but not acted on.
    for (int round = 0; round < 8; ++round) {
        if (app)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (queue.empty())
            break;
        queue.clear();
    }
    queue.clear();
}

void readPointer(std::int32_t& x, std::int32_t& y)
{
    int px = -1, py = -1;
    if (pointerOverride) {
        px = overrideX;
        py = overrideY;
    } else if (mainWindow && pointerInside) {
        const QPoint p = mainWindow->mapFromGlobal(pointer);
        px = p.x();
        py = p.y();
    }
    if (!mainWindow || px < 0 || py < 0 || px >= mainWindow->width() || py >= mainWindow->height()) {
        x = -1;
        y = -1;
        return;
    }
    x = px;
    y = py;
}

void setPointerOverride(bool on, int x, int y)
{
    pointerOverride = on;
    overrideX = x;
    overrideY = y;
}

void postEvent(int code, int widgetNo) { push(code, widgetNo); }

}  // namespace platform
