// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the parts of the main window share: the toolkit, the window and its widgets
// (window.cpp), the event queue (events.cpp), the board surface and its pacing
// (board_surface.cpp), the button faces (buttons.cpp). Not for use outside platform/.
#include <map>
#include <time.h>

class QApplication;
class QWidget;

namespace platform::parts {

// window.cpp
extern QApplication* app;  // deleted by stopWindowing, never by static destruction
extern QWidget* mainWindow;
QWidget* widget(int no);  // nullptr when no widget has that number
// Places a widget of the main window and files it under its number.
void place(int no, QWidget* w, int x, int y, int width, int height);

// events.cpp
void push(int code, int widgetNo = 0);
void startEventQueue();               // with the toolkit
void tapMainWindowEvents();           // once the main window exists
void stopEventQueue();                // before the toolkit ends
void setClosing(bool reallyClosing);  // a close request is then passed on, not queued
void forgetPointer();
void clearEvents();

// board_surface.cpp
void openFrameTrace();
void closeFrameTrace();
void forgetBoardSurface();  // the main window that held it is gone
// The end of an event wait that leaves the pass its time before the next presentation.
timespec latestWaitEnd(timespec deadline);
void markWaitEnded();

// x11_present.cpp: the board shown from two shared-memory buffers of w x h device pixels
// (32-bit 0xffRRGGBB words) straight into the X window nativeWindow, where the display
// offers that; false and nothing open otherwise.
bool openDirectPresent(const char* displayName, unsigned long nativeWindow, int w, int h);
void closeDirectPresent();
bool directPresentOpen();
// Buffer 0 or 1, once the server has finished reading it; nullptr when the display
// failed (then close and draw elsewhere).
unsigned char* directPresentPixels(int index);
const unsigned char* directPresentShown(int index);  // to read, also while the server reads it
// Shows buffer 0 or 1 at (x, y) in the window, device pixels; false when the display failed.
bool presentDirect(int index, int x, int y);

// Monotonic time.
timespec now();
timespec addNs(timespec t, long ns);  // ns may be negative
bool before(const timespec& a, const timespec& b);
long nsBetween(const timespec& a, const timespec& b);

}  // namespace platform::parts
