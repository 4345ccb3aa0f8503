// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/widgets/window.h"

#include "platform/draw.h"
#include "platform/widgets/topview.h"
#include "platform/widgets/window_parts.h"

#include <QApplication>
#include <QGuiApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QIcon>
#include <QLineEdit>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QValidator>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>
#include <unistd.h>

namespace platform {
namespace {

// Refuses any character that has no single-byte Windows-1252 form.
class Cp1252Validator : public QValidator {
public:
    using QValidator::QValidator;
    State validate(QString& input, int&) const override
    {
        return representableInCp1252(input) ? Acceptable : Invalid;
    }
};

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

// The frame's late arrival: how long after showing, and how often, the window is centred again.
// (Long enough for a loaded machine: it ends early once the framed window sits centred.)
constexpr int recentreForMs = 10000;
constexpr int recentreChecksMs[] = {10, 30, 60, 120, 250, 500, 1000, 2000, 4000, 7000, recentreForMs};
constexpr int maxRecentres = 6;  // a window manager that keeps moving it is left alone
// A window manager that starts just as the window is shown can lose its map request: the
// window then stays unmapped and unmanaged. It is asked again this long after showing.
constexpr int lostMapAfterMs = 400;
constexpr int maxMapRequests = 4;

enum class Centring { centred, unknown, moved };
Centring centreFrame(const QRect& frame, QPoint client, QPoint* requested);
QRect frameOnScreen(QPoint* clientOnScreen);
bool mapRequestLost();
void requestMap();

// Centres the main window again whenever it moves or its frame changes, until it sits
// centred within a frame wider or taller than its client (again whenever that frame
// changes its size), until its time is up or the program places the window itself.
class Recentring : public QObject {
public:
    Recentring()
    {
        started_.start();
        for (const int ms : recentreChecksMs)
            QTimer::singleShot(ms, this, [this] { check(); });
    }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == parts::mainWindow && (event->type() == QEvent::Move || event->type() == QEvent::Resize))
            check();
        return false;
    }
    void check()
    {
        // Our own move request sends a move event at once, before the window manager has
        // answered it: that check would only read the state the request was made from.
        if (done_ || checking_)
            return;
        checking_ = true;
        checkOnce();
        checking_ = false;
    }
    void checkOnce()
    {
        if (!parts::mainWindow || started_.elapsed() > recentreForMs) {
            finish();
            return;
        }
        if (mapRequestLost()) {
            // nothing to centre before the window is mapped; the frame comes with the map
            if (started_.elapsed() >= lostMapAfterMs && mapRequests_ < maxMapRequests) {
                ++mapRequests_;
                requestMap();
            }
            return;
        }
        if (moves_ >= maxRecentres) {
            finish();
            return;
        }
        QPoint client;
        const QRect frame = frameOnScreen(&client);
        // Centred for this frame already: later moves are the player's. A frame that
        // changes its size (decorations added late) is centred again.
        if (framed(frame) && frame.size() == centredSize_)
            return;
        QPoint requested;
        const Centring done = centreFrame(frame, client, &requested);
        if (done == Centring::centred) {
            if (framed(frame))
                centredSize_ = frame.size();
        } else if (done == Centring::moved && (moves_ == 0 || requested != lastRequest_)) {
            // asking again for the place last asked for (the window manager has not got
            // there yet) is no new move
            ++moves_;
            lastRequest_ = requested;
        }
    }
    // wider or taller than the client: the window manager's frame, not the bare client
    static bool framed(const QRect& frame)
    {
        return frame.width() > parts::mainWindow->width() || frame.height() > parts::mainWindow->height();
    }
    void finish()
    {
        done_ = true;
        if (parts::mainWindow)
            parts::mainWindow->removeEventFilter(this);
        deleteLater();
    }

private:
    QElapsedTimer started_;
    int moves_ = 0;  // different places asked for
    QPoint lastRequest_;  // the client's place last asked for
    bool checking_ = false;
    int mapRequests_ = 0;
    QSize centredSize_;  // of the frame last found centred
    bool done_ = false;
};

QPointer<Recentring> recentring;

int nameFieldWidgetNo = -1;  // the number createNameField was given
std::map<int, QWidget*> widgets;

}  // namespace

namespace parts {

QApplication* app = nullptr;
QWidget* mainWindow = nullptr;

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

}  // namespace parts

using namespace parts;

FramePlace centredFrame(int areaX, int areaY, int areaWidth, int areaHeight, int frameWidth, int frameHeight)
{
    frameWidth = std::min(frameWidth, areaWidth);
    frameHeight = std::min(frameHeight, areaHeight);
    return {areaX + (areaWidth - frameWidth) / 2, areaY + (areaHeight - frameHeight) / 2};
}

bool frameKnown(int clientWidth, int clientHeight, int frameWidth, int frameHeight)
{
    return frameWidth >= clientWidth && frameHeight >= clientHeight;
}

namespace {

// The display connection on X11, else none.
xcb_connection_t* x11Connection()
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 && mainWindow && mainWindow->windowHandle() ? x11->connection() : nullptr;
}

// The main window's frame where the display has it. On X11 that is the window manager's
// frame window (the main window's ancestor just below the root), asked of the X server:
// the toolkit's own idea of the frame's place can lag behind or mistake the gravity the
// window manager applied. Elsewhere the toolkit's frame geometry.
// The frame and the client's place in it are read as one state: the window manager can
// move the frame between two requests of ours, and a client place from after a move paired
// with a frame from before it asks for a place off by that move. So the client is placed
// by its offset inside the frame (which only a change of decorations alters, and those
// change the frame's size) between two readings of the frame that must agree.
QRect frameOnScreen(QPoint* clientOnScreen)
{
    const QRect known = mainWindow->frameGeometry();
    if (clientOnScreen)
        *clientOnScreen = mainWindow->geometry().topLeft();
    xcb_connection_t* c = x11Connection();
    if (!c)
        return known;
    const auto client = static_cast<xcb_window_t>(mainWindow->winId());
    xcb_window_t window = client;
    constexpr int maxAncestors = 16;
    for (int i = 0; i < maxAncestors; ++i) {
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
        if (!tree)
            return known;
        const xcb_window_t parent = tree->parent;
        const xcb_window_t root = tree->root;
        std::free(tree);
        if (parent == root || parent == XCB_WINDOW_NONE)
            break;
        window = parent;
    }
    // the frame's outer rectangle and the width of its border (the inside starts after it)
    const auto geometry = [c](xcb_get_geometry_cookie_t cookie, QRect* out, int* border) {
        xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, cookie, nullptr);
        if (!g)
            return false;
        *out = QRect(g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width);
        *border = g->border_width;
        std::free(g);
        return true;
    };
    constexpr int maxReadings = 4;  // a frame still moving after these is reported as unknown
    for (int i = 0; i < maxReadings; ++i) {
        const xcb_get_geometry_cookie_t before = xcb_get_geometry(c, window);
        const xcb_translate_coordinates_cookie_t inside = xcb_translate_coordinates(c, client, window, 0, 0);
        const xcb_get_geometry_cookie_t after = xcb_get_geometry(c, window);
        QRect frame;
        QRect again;
        int border = 0;
        const bool framed = geometry(before, &frame, &border);
        xcb_translate_coordinates_reply_t* t = xcb_translate_coordinates_reply(c, inside, nullptr);
        const bool read = geometry(after, &again, &border) && framed && t;
        const QPoint offset = t ? QPoint(t->dst_x, t->dst_y) : QPoint();
        std::free(t);
        if (!read)
            return known;
        if (frame != again)
            continue;
        if (clientOnScreen)
            *clientOnScreen = frame.topLeft() + QPoint(border, border) + offset;
        return frame;
    }
    return {};  // smaller than the client: not known yet, asked again on the next check
}

// True on X11 while the shown main window is unmapped and no window manager has taken it
// (it has no WM_STATE): its map request is on its way, or went to a window manager that
// dropped it. A window the window manager iconified has a WM_STATE.
bool mapRequestLost()
{
    xcb_connection_t* c = x11Connection();
    if (!c || !mainWindow->isVisible())
        return false;
    const auto client = static_cast<xcb_window_t>(mainWindow->winId());
    xcb_get_window_attributes_reply_t* a =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, client), nullptr);
    if (!a)
        return false;
    const bool unmapped = a->map_state == XCB_MAP_STATE_UNMAPPED;
    std::free(a);
    if (!unmapped)
        return false;
    static constexpr char wmStateName[] = "WM_STATE";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof wmStateName - 1, wmStateName), nullptr);
    if (!atom)
        return false;
    const xcb_atom_t wmState = atom->atom;
    std::free(atom);
    if (wmState == XCB_ATOM_NONE)
        return true;  // no client ever had a WM_STATE: no window manager has managed any
    xcb_get_property_reply_t* prop =
        xcb_get_property_reply(c, xcb_get_property(c, 0, client, wmState, XCB_GET_PROPERTY_TYPE_ANY, 0, 2), nullptr);
    if (!prop)
        return false;
    const bool managed = prop->type != XCB_ATOM_NONE;
    std::free(prop);
    return !managed;
}

// Maps the main window again; under a window manager that is a new map request.
void requestMap()
{
    if (xcb_connection_t* c = x11Connection()) {
        xcb_map_window(c, static_cast<xcb_window_t>(mainWindow->winId()));
        xcb_flush(c);
    }
}

// Moves the main window so that its frame (with the client at `client`, both as read
// together by frameOnScreen) is centred on its screen; the client's place asked for in
// *requested.
Centring centreFrame(const QRect& frame, QPoint client, QPoint* requested)
{
    const QScreen* screen = mainWindow->screen() ? mainWindow->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return Centring::unknown;
    const QRect area = screen->geometry();
    if (!frameKnown(mainWindow->width(), mainWindow->height(), frame.width(), frame.height()))
        return Centring::unknown;
    const FramePlace place = centredFrame(area.x(), area.y(), area.width(), area.height(), frame.width(), frame.height());
    const QPoint target(place.x, place.y);
    if (frame.topLeft() == target)
        return Centring::centred;
    // The client's place for that frame, as an absolute request: asking again before the
    // window manager has moved the window asks for the same place.
    *requested = target + (client - frame.topLeft());
    mainWindow->setGeometry(QRect(*requested, mainWindow->size()));
    return Centring::moved;
}

}  // namespace

void startWindowing(int& argc, char** argv)
{
    if (app)
        return;
    openFrameTrace();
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
    startEventQueue();
    QApplication::setQuitOnLastWindowClosed(false);
}

bool openMainWindow(const std::string& title, int clientWidth, int clientHeight)
{
    if (!app)
        return false;
    setClosing(false);
    forgetPointer();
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
    tapMainWindowEvents();

    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->geometry() : QRect(0, 0, clientWidth, clientHeight);
    const FramePlace first = centredFrame(area.x(), area.y(), area.width(), area.height(), clientWidth, clientHeight);
    mainWindow->move(first.x, first.y);
    // From here on the window follows its frame as the window manager reports it.
    delete recentring;
    recentring = new Recentring;
    mainWindow->installEventFilter(recentring);
    mainWindow->show();
    QCoreApplication::processEvents();
    if (recentring)
        recentring->check();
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

int clientWidth() { return mainWindow ? mainWindow->width() : 0; }
int clientHeight() { return mainWindow ? mainWindow->height() : 0; }
int windowX() { return mainWindow ? mainWindow->pos().x() : 0; }
int windowY() { return mainWindow ? mainWindow->pos().y() : 0; }

void setWindowGeometry(int frameX, int frameY, int clientW, int clientH)
{
    if (!mainWindow)
        return;
    if (recentring)  // the program places the window itself from now on
        recentring->finish();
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

void showPage(int no, const std::string& path)
{
    if (auto* view = dynamic_cast<TopListView*>(widget(no)))
        view->showFile(QString::fromLocal8Bit(path.data(), static_cast<qsizetype>(path.size())));
}

void closeMainWindow()
{
    if (!mainWindow)
        return;
    setClosing(true);
    mainWindow->close();
    delete mainWindow;
    mainWindow = nullptr;
    forgetBoardSurface();
    widgets.clear();
    clearEvents();
}

void stopWindowing()
{
    closeMainWindow();
    // A layout given up may still run on a worker: the application and its fonts stay
    // until it ends, or for good (the process then ends without freeing them).
    const bool workersEnded = finishPageWorkers(pageWorkersEndWait);
    if (workersEnded)
        unloadFonts();
    stopEventQueue();
    if (workersEnded) {
        delete app;
        app = nullptr;
    }
    closeFrameTrace();
}

QWidget* widgetForTest(int no) { return widget(no); }
QWidget* mainWindowForTest() { return mainWindow; }

}  // namespace platform
