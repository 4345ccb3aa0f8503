// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace app {

// The app shell: start-up, the main loop and the screen states.

// The program's entry: start-up, then the main loop; never returns.
void startUp(int& argc, char** argv);

// Start-up up to the main loop (tests run passes themselves afterwards).
// False when the main window could not be opened.
bool prepareStartUp(int& argc, char** argv);

void mainLoop();
// One pass of the main loop.
void runPass();

void dispatchWidgetEvent(int widgetNo);
void animateWindow();
void drainEvents();
[[noreturn]] void restartProgram();
[[noreturn]] void endProgram();

}  // namespace app
