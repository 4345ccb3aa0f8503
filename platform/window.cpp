#include "platform/window.h"

#include "platform/draw.h"
#include "platform/topview.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QEnterEvent>
#include <QIcon>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QPaintEvent>
#include <QScreen>
#include <QTimer>
#include <QValidator>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <utility>
#include <vector>
#include <time.h>
#include <unistd.h>

namespace platform {
namespace {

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

// A push or toggle button that shows a drawn face inside a one-pixel edge. A face
// made by a FaceMaker is drawn again when the button's device pixel ratio changes.
class FaceButton : public QAbstractButton {
public:
    FaceButton(QWidget* parent, const QImage& face, const QImage& pressedFace)
        : QAbstractButton(parent), face_(face), pressedFace_(pressedFace)
    {
        setFocusPolicy(Qt::StrongFocus);
    }
    FaceButton(QWidget* parent, FaceMaker maker, int faceNo, int pressedFaceNo)
        : QAbstractButton(parent), maker_(maker), faceNo_(faceNo), pressedFaceNo_(pressedFaceNo)
    {
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        matchRatio();
        QPainter p(this);
        const QRect r = rect();
        p.fillRect(r, Qt::black);
        const QImage& img = (isCheckable() && isChecked() && !pressedFace_.isNull()) ? pressedFace_ : face_;
        const int shift = isDown() ? 1 : 0;
        const QSize size = img.deviceIndependentSize().toSize();
        p.drawImage(QPointF((r.width() - size.width()) / 2 + shift, (r.height() - size.height()) / 2 + shift), img);
        // edge, one logical pixel: raised, sunken while held down or pressed in
        const bool sunken = isDown() || (isCheckable() && isChecked());
        const QColor light(160, 160, 160), dark(64, 64, 64);
        const QColor topLeft = sunken ? dark : light, bottomRight = sunken ? light : dark;
        p.fillRect(QRect(0, 0, r.width(), 1), topLeft);
        p.fillRect(QRect(0, 0, 1, r.height()), topLeft);
        p.fillRect(QRect(0, r.height() - 1, r.width(), 1), bottomRight);
        p.fillRect(QRect(r.width() - 1, 0, 1, r.height()), bottomRight);
        if (hasFocus()) {
            QPen pen(QColor(255, 0, 0), 1);
            pen.setStyle(Qt::DotLine);
            p.setPen(pen);
            p.drawRect(r.adjusted(2, 2, -3, -3));
        }
    }

private:
    void matchRatio()
    {
        const qreal ratio = devicePixelRatioF();
        if (!maker_ || (!face_.isNull() && face_.devicePixelRatio() == ratio))
            return;
        if (drawingOpen() && !face_.isNull())
            return;  // a board frame is being drawn: keep the old face until the next paint
        face_ = maker_(faceNo_, ratio);
        pressedFace_ = pressedFaceNo_ >= 0 ? maker_(pressedFaceNo_, ratio) : QImage();
    }

    QImage face_;
    QImage pressedFace_;
    FaceMaker maker_ = nullptr;
    int faceNo_ = -1;
    int pressedFaceNo_ = -1;
};

// Refuses any character that has no single-byte Windows-1252 form.
class Cp1252Validator : public QValidator {
public:
    using QValidator::QValidator;
    State validate(QString& input, int&) const override
    {
        return representableInCp1252(input) ? Acceptable : Invalid;
    }
};

struct QueuedEvent {
    int code;
    int widgetNo;
};

// Turns the window system's events for the main window into the game's codes.
class EventTap : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

QApplication* app = nullptr;  // deleted by stopWindowing, never by static destruction
QTimer* wake = nullptr;       // ends the event wait
QWidget* mainWindow = nullptr;
BoardView* board = nullptr;
EventTap* tap = nullptr;
std::map<int, QWidget*> widgets;
int nameFieldWidgetNo = -1;  // the number createNameField was given
std::deque<QueuedEvent> queue;
bool reallyClosing = false;
bool pacing = true;
timespec lastPresent{};
bool presentedOnce = false;
// The pass's work after its event wait (resizing, drawing), as the last pass took it:
// the wait ends early enough for the pass to present on time at 61 a second.
timespec waitEnded{};
long lastWorkNs = 0;
bool pointerOverride = false;
int overrideX = -1;
int overrideY = -1;
QImage emptyImage;
FILE* frameTrace = nullptr;  // benchmark switch: SUMSPRINT_FRAME_TRACE names a file of present times (ns)
bool frameTraced = false;

// The pointer on the screen as the window system last reported it over the main
// window; reading it costs no round trip to the display server, and mapping it to
// the window when it is read follows the window as it moves.
bool pointerInside = false;
QPoint pointer;

void push(int code, int widgetNo = 0) { queue.push_back({code, widgetNo}); }

// While the toolkit starts: its messages are held back; when it cannot start (no
// display) the program ends at once with exit code 0 and one line on stderr, instead
// of the toolkit's abort.
QtMessageHandler previousHandler = nullptr;
std::vector<std::pair<QtMsgType, std::pair<QMessageLogContext*, QString>>>* heldMessages = nullptr;

void startUpMessages(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtFatalMsg) {
        std::fputs("sumsprint: no display to open the window on; ending\n", stderr);
        std::fflush(stderr);
        _exit(0);
    }
    auto* copy = new QMessageLogContext(context.file, context.line, context.function, context.category);
    heldMessages->push_back({type, {copy, message}});
}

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
        push(closeRequestCode);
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

QWidget* widget(int no)
{
    const auto it = widgets.find(no);
    return it == widgets.end() ? nullptr : it->second;
}

void place(int no, QWidget* w, int x, int y, int width, int height)
{
    w->setGeometry(x, y, width, height);
    w->show();
    widgets[no] = w;
}

}  // namespace

void startWindowing(int& argc, char** argv)
{
    if (app)
        return;
    if (const char* trace = std::getenv("SUMSPRINT_FRAME_TRACE"); trace && *trace) {
        // "%p" in the name stands for the process id, so a relaunched game traces apart
        std::string name = trace;
        if (const auto at = name.find("%p"); at != std::string::npos)
            name.replace(at, 2, std::to_string(getpid()));
        frameTrace = std::fopen(name.c_str(), "we");  // not inherited by a relaunch
    }
    heldMessages = new std::vector<std::pair<QtMsgType, std::pair<QMessageLogContext*, QString>>>;
    previousHandler = qInstallMessageHandler(startUpMessages);
    app = new QApplication(argc, argv);
    qInstallMessageHandler(previousHandler);
    for (auto& [type, held] : *heldMessages) {
        if (previousHandler)
            previousHandler(type, *held.first, held.second);
        else
            std::fprintf(stderr, "%s\n", qPrintable(held.second));
        delete held.first;
    }
    delete heldMessages;
    heldMessages = nullptr;
    QGuiApplication::setDesktopFileName(QStringLiteral("io.github.brindlegames.SumSprint"));
    wake = new QTimer;
    wake->setTimerType(Qt::PreciseTimer);
    wake->setSingleShot(true);
    QApplication::setQuitOnLastWindowClosed(false);
}

bool openMainWindow(const std::string& title, int clientWidth, int clientHeight)
{
    if (!app)
        return false;
    reallyClosing = false;
    pointerInside = false;
    mainWindow = new QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                                          | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                                          | Qt::WindowCloseButtonHint);
    mainWindow->setWindowTitle(fromCp1252(title));
    // Growing and widening repaint only the strip that a step uncovers.
    mainWindow->setAttribute(Qt::WA_StaticContents);
    mainWindow->setFixedSize(clientWidth, clientHeight);
    // The window itself holds the keyboard focus until Tab or the program moves it:
    // activating a window gives the focus back to its focus child, and without one
    // to the first widget in the Tab chain (the hidden name field). Keys sent to the
    // window go nowhere.
    mainWindow->setFocusPolicy(Qt::NoFocus);
    mainWindow->setFocus(Qt::OtherFocusReason);
    mainWindow->winId();  // creates the native window so its events can be tapped
    if (!mainWindow->windowHandle())
        return false;
    if (!tap) {
        tap = new EventTap;
        app->installEventFilter(tap);
    }

    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->geometry() : QRect(0, 0, clientWidth, clientHeight);
    mainWindow->move(area.x() + (area.width() - clientWidth) / 2, area.y() + (area.height() - clientHeight) / 2);
    mainWindow->show();
    // Centre the whole window, frame included, once the frame is known.
    QCoreApplication::processEvents();
    QSize frame = mainWindow->frameGeometry().size();
    frame = frame.boundedTo(area.size());
    mainWindow->move(area.x() + (area.width() - frame.width()) / 2, area.y() + (area.height() - frame.height()) / 2);
    return true;
}

void setWindowBackground(std::uint32_t colour)
{
    if (!mainWindow)
        return;
    QPalette pal = mainWindow->palette();
    pal.setColor(QPalette::Window, QColor(redOf(colour), greenOf(colour), blueOf(colour)));
    mainWindow->setPalette(pal);
    mainWindow->setAutoFillBackground(true);
}

void setWindowIcons(const char* smallResource, const char* largeResource)
{
    QIcon icon;
    icon.addFile(QString::fromLatin1(smallResource), QSize(16, 16));
    icon.addFile(QString::fromLatin1(largeResource), QSize(32, 32));
    if (mainWindow)
        mainWindow->setWindowIcon(icon);
    QApplication::setWindowIcon(icon);
}

void createNameField(int no, int x, int y, int w, int h, const std::string& text, std::uint32_t textColour,
                     std::uint32_t backgroundColour, int maxChars)
{
    auto* field = new QLineEdit(mainWindow);
    field->setValidator(new Cp1252Validator(field));
    field->setMaxLength(maxChars);
    field->setText(fromCp1252(text));
    field->setFont(font(Font::small));
    field->setFrame(true);
    QPalette pal = field->palette();
    pal.setColor(QPalette::Text, QColor(redOf(textColour), greenOf(textColour), blueOf(textColour)));
    pal.setColor(QPalette::Base, QColor(redOf(backgroundColour), greenOf(backgroundColour), blueOf(backgroundColour)));
    field->setPalette(pal);
    field->setFocusPolicy(Qt::StrongFocus);
    QObject::connect(field, &QLineEdit::textChanged, field, [no] { push(widgetEventCode, no); });
    place(no, field, x, y, w, h);
    nameFieldWidgetNo = no;
}

void createImageButton(int no, int x, int y, int w, int h, const QImage& face)
{
    auto* button = new FaceButton(mainWindow, face, QImage());
    QObject::connect(button, &QAbstractButton::clicked, button, [no] { push(widgetEventCode, no); });
    place(no, button, x, y, w, h);
}

void createToggleButton(int no, int x, int y, int w, int h, const QImage& face, const QImage& pressedFace)
{
    auto* button = new FaceButton(mainWindow, face, pressedFace);
    button->setCheckable(true);
    QObject::connect(button, &QAbstractButton::clicked, button, [no] { push(widgetEventCode, no); });
    place(no, button, x, y, w, h);
}

void createImageButton(int no, int x, int y, int w, int h, FaceMaker maker, int faceNo)
{
    auto* button = new FaceButton(mainWindow, maker, faceNo, -1);
    QObject::connect(button, &QAbstractButton::clicked, button, [no] { push(widgetEventCode, no); });
    place(no, button, x, y, w, h);
}

void createToggleButton(int no, int x, int y, int w, int h, FaceMaker maker, int faceNo, int pressedFaceNo)
{
    auto* button = new FaceButton(mainWindow, maker, faceNo, pressedFaceNo);
    button->setCheckable(true);
    QObject::connect(button, &QAbstractButton::clicked, button, [no] { push(widgetEventCode, no); });
    place(no, button, x, y, w, h);
}

void createHtmlView(int no, int x, int y, int w, int h)
{
    auto* view = new TopListView(mainWindow);
    place(no, view, x, y, w, h);
}

void setTabOrder(const int* numbers, int count)
{
    for (int i = 0; i + 1 < count; ++i) {
        QWidget* a = widget(numbers[i]);
        QWidget* b = widget(numbers[i + 1]);
        if (a && b)
            QWidget::setTabOrder(a, b);
    }
}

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

long nsBetween(const timespec& a, const timespec& b)
{
    return (b.tv_sec - a.tv_sec) * 1'000'000'000L + (b.tv_nsec - a.tv_nsec);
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

int waitEvent(int timeoutMs, int& widgetNo)
{
    widgetNo = 0;
    if (queue.empty() && app) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (queue.empty() && timeoutMs > 0 && wake) {
            timespec deadline = addNs(now(), timeoutMs * 1'000'000L);
            if (pacing && presentedOnce) {
                // no longer than leaves the rest of the pass its time before the next presentation
                const timespec latest = addNs(lastPresent, framePeriodNs - lastWorkNs - workMarginNs);
                if (before(latest, deadline))
                    deadline = latest;
            }
            while (queue.empty()) {
                const timespec t = now();
                if (!before(t, deadline))
                    break;
                const long leftMs = ((deadline.tv_sec - t.tv_sec) * 1'000'000'000L + deadline.tv_nsec - t.tv_nsec
                                     + 999'999L) / 1'000'000L;
                wake->start(static_cast<int>(leftMs));
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            }
            wake->stop();
        }
    }
    waitEnded = now();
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

int clientWidth() { return mainWindow ? mainWindow->width() : 0; }
int clientHeight() { return mainWindow ? mainWindow->height() : 0; }
int windowX() { return mainWindow ? mainWindow->pos().x() : 0; }
int windowY() { return mainWindow ? mainWindow->pos().y() : 0; }

void setWindowGeometry(int frameX, int frameY, int clientW, int clientH)
{
    if (!mainWindow)
        return;
    if (mainWindow->width() != clientW || mainWindow->height() != clientH)
        mainWindow->setFixedSize(clientW, clientH);
    if (mainWindow->pos() != QPoint(frameX, frameY))
        mainWindow->move(frameX, frameY);
}

void focusWidget(int no)
{
    if (QWidget* w = widget(no))
        w->setFocus(Qt::OtherFocusReason);
}

bool widgetHasFocus(int no)
{
    QWidget* w = widget(no);
    return w && w->hasFocus();
}

std::string nameFieldText()
{
    auto* field = dynamic_cast<QLineEdit*>(widget(nameFieldWidgetNo));
    return field ? toCp1252(field->text()) : std::string();
}

void setToggleDown(int no, bool down)
{
    if (auto* b = dynamic_cast<QAbstractButton*>(widget(no))) {
        b->setChecked(down);
        b->update();
    }
}

bool toggleDown(int no)
{
    auto* b = dynamic_cast<QAbstractButton*>(widget(no));
    return b && b->isChecked();
}

void showPage(int no, const std::string& path)
{
    if (auto* view = dynamic_cast<TopListView*>(widget(no)))
        view->showFile(QString::fromLocal8Bit(path.data(), static_cast<qsizetype>(path.size())));
}

void closeMainWindow()
{
    if (!mainWindow)
        return;
    reallyClosing = true;
    mainWindow->close();
    delete mainWindow;
    mainWindow = nullptr;
    board = nullptr;
    widgets.clear();
    queue.clear();
}

void stopWindowing()
{
    closeMainWindow();
    unloadFonts();
    if (app && tap)
        app->removeEventFilter(tap);
    delete tap;
    tap = nullptr;
    delete wake;
    wake = nullptr;
    delete app;
    app = nullptr;
    if (frameTrace)
        std::fclose(frameTrace);
    frameTrace = nullptr;
}

void setPointerOverride(bool on, int x, int y)
{
    pointerOverride = on;
    overrideX = x;
    overrideY = y;
}

void postEvent(int code, int widgetNo) { push(code, widgetNo); }

}  // namespace platform

namespace platform {
QWidget* widgetForTest(int no) { return widget(no); }
QWidget* mainWindowForTest() { return mainWindow; }
QWidget* boardViewForTest() { return board; }
}  // namespace platform
