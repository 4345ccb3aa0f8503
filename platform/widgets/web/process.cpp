// SPDX-License-Identifier: GPL-3.0-or-later
// The process in the browser: a relaunch is a fresh load of the page (a new program,
// all state and the random seed anew); the old program stops where it is.
#include "platform/widgets/process.h"

#include <emscripten.h>

namespace platform {
namespace {

std::function<void(const std::string&)> launchHook;
std::function<void(int)> exitHook;
bool relaunchAsked = false;

}  // namespace

std::string ownExecutablePath() { return "sumsprint"; }

void launchDetached(const std::string& path)
{
    if (launchHook) {
        launchHook(path);
        return;
    }
    relaunchAsked = true;
}

void exitProcess(int code)
{
    if (exitHook)
        exitHook(code);
    if (relaunchAsked)
        EM_ASM({ Module.web.reload(); });
    // The page stays; the program waits for its end without drawing again.
    for (;;)
        emscripten_sleep(1000);
}

void setLaunchHook(std::function<void(const std::string&)> hook) { launchHook = std::move(hook); }
void setExitHook(std::function<void(int)> hook) { exitHook = std::move(hook); }

}  // namespace platform
