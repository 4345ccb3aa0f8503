// SPDX-License-Identifier: GPL-3.0-or-later
// The browser's way into the pass loop: the page's timer calls this for every pass
// after the first (platform::runPasses). A direct call, so that Asyncify sees the
// fetches a pass may wait for and can leave and resume the pass around them.
#include "app/shell.h"

#include <emscripten.h>

extern "C" EMSCRIPTEN_KEEPALIVE void webRunPass() { app::runPass(); }
