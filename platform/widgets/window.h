// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The main window, its widgets by number, the board surface and the event queue,
// over Qt Widgets. Positions and sizes are client coordinates of the main window.
#include "platform/image.h"

#include <cstdint>
#include <string>

namespace platform {

// Event codes of one main-loop pass.
inline constexpr int noEventCode = 0;
inline constexpr int otherEventCode = 1;  // anything that only ends the wait
inline constexpr int closeRequestCode = 16;
inline constexpr int widgetEventCode = 13100;
inline constexpr int leftPressCode = 513;

// Starts the toolkit (QApplication). Call once, before anything that draws.
void startWindowing(int& argc, char** argv);

// Opens the fixed-size main window centred on the screen (frame included) and shows it.
// The window manager may report the frame late (its extents arrive after the window is
// shown, or as 1 x 1 right after it started): the window is centred again as soon as they
// do, during its first seconds, and not moved where it already sits right.
bool openMainWindow(const std::string& title, int clientWidth, int clientHeight);

// Where the frame's top-left corner goes for the whole window, frame included, to sit in
// the middle of the screen area (halves round down); a frame larger than the area counts
// as the area.
struct FramePlace {
    int x = 0;
    int y = 0;
};
FramePlace centredFrame(int areaX, int areaY, int areaWidth, int areaHeight, int frameWidth, int frameHeight);
// Whether a frame of this size may be the window manager's around a client of that size:
// one smaller than the client (1 x 1 while a new window manager starts) is not known yet.
bool frameKnown(int clientWidth, int clientHeight, int frameWidth, int frameHeight);
void setWindowBackground(std::uint32_t colour);
// Sets the window's icon from resources (small 16 x 16 and large 32 x 32).
void setWindowIcons(const char* smallResource, const char* largeResource);

// Widgets. Each event a widget causes carries its number.
void createNameField(int no, int x, int y, int w, int h, const std::string& text,
                     std::uint32_t textColour, std::uint32_t backgroundColour, int maxChars);
void createImageButton(int no, int x, int y, int w, int h, const Image& face);
void createToggleButton(int no, int x, int y, int w, int h, const Image& face, const Image& pressedFace);
// Buttons whose faces are drawn by maker(faceNo, devicePixelRatio), again whenever the
// button's ratio changes (pressedFaceNo -1: none).
using FaceMaker = Image (*)(int faceNo, double devicePixelRatio);
void createImageButton(int no, int x, int y, int w, int h, FaceMaker maker, int faceNo);
void createToggleButton(int no, int x, int y, int w, int h, FaceMaker maker, int faceNo, int pressedFaceNo);
void createHtmlView(int no, int x, int y, int w, int h);
// Fixes the Tab order: widgets in the order given, wrapping.
void setTabOrder(const int* numbers, int count);

// The board surface: a back buffer shown by a child widget at a fixed place. The
// buffer has the window's device pixel ratio (w x h logical pixels) and follows it
// when the window moves to a screen of another scale.
void openBoardSurface(int x, int y, int w, int h);
Image& boardBuffer();
// Waits until at least 1/61 s has passed since the previous presentation (absolute
// deadline), then shows the back buffer.
void presentBoard();
void setPacing(bool on);  // tests run passes unpaced

// Runs pass, one pass after the other, until the program ends. On the desktop this
// never returns. In the browser only the first pass runs here: each presentation sets
// the page's timer for the next pass (webRunPass, app/page/timer_pass.cpp), and this
// returns to the browser.
void runPasses(void (*pass)());

// Events: waits at most timeoutMs for one event and takes it; returns its code
// (0 none, 16 close, 13100 widget with widgetNo set, 513 left press, 1 any other).
int waitEvent(int timeoutMs, int& widgetNo);
// Takes and discards pending events until none is left.
void drainEvents();
// Pointer in client coordinates; both -1 outside the client area.
void readPointer(std::int32_t& x, std::int32_t& y);

// Window geometry (client area) and frame position.
int clientWidth();
int clientHeight();
int windowX();  // frame origin on the screen
int windowY();
// Moves the frame origin and sets the client size without activating the window.
void setWindowGeometry(int frameX, int frameY, int clientW, int clientH);

void focusWidget(int no);
bool widgetHasFocus(int no);
std::string nameFieldText();  // Windows-1252 bytes
void setToggleDown(int no, bool down);
bool toggleDown(int no);
// Points the HTML view at a local HTML file.
void showPage(int no, const std::string& path);

void closeMainWindow();
void stopWindowing();

}  // namespace platform

namespace platform {
// Test seam: a fixed pointer position instead of the real one (off when not set).
void setPointerOverride(bool on, int x = -1, int y = -1);
// Test seam: puts an event into the queue as if the window system had sent it.
void postEvent(int code, int widgetNo = 0);
}  // namespace platform

class QImage;
class QWidget;
namespace platform {
// For tests: the Qt widget behind a widget number, and the main window.
QWidget* widgetForTest(int no);
QWidget* mainWindowForTest();
QWidget* boardViewForTest();
// For tests: the board frame presented last (device pixels), and whether it went to the
// X server straight from shared memory rather than through the toolkit.
QImage shownBoardForTest();
bool boardPresentedDirectlyForTest();
}  // namespace platform
