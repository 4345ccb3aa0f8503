// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The process: own executable, detached relaunch, exit.
#include <functional>
#include <string>

namespace platform {

std::string ownExecutablePath();
// Starts the program at path with no arguments in the current directory, detached,
// passing it no file descriptors but 0, 1 and 2.
void launchDetached(const std::string& path);
// Ends the process with the exit code; never returns.
[[noreturn]] void exitProcess(int code);

// Test seams: replace the relaunch and the exit (an exit hook must not return).
void setLaunchHook(std::function<void(const std::string&)> hook);
void setExitHook(std::function<void(int)> hook);

}  // namespace platform
