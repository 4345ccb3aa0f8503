// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Window and widget layout, in client coordinates of the main window (pixels). The
// board's place and size are the board's own (board/tuning.h).
#include "state/game_state.h"

namespace layout {

inline constexpr const char* windowTitle = "Brindle's SumSprint 1.1";
inline constexpr int clientWidth = 312;       // initial
inline constexpr int clientHeight = 372;      // initial
inline constexpr int grownHeight = 412;       // name row shown
inline constexpr int wideWidth = 762;         // wide view shown
inline constexpr int relaunchHeight = 374;    // a retry collapse relaunches here
inline constexpr int relaunchBelowWidth = 320;
inline constexpr int widenStepPx = 2;         // per pass, the window moving 1 left
inline constexpr int narrowStepPx = 8;        // per pass, the window moving 4 right
inline constexpr int nameMaxChars = 13;
inline constexpr int eventWaitMs = 10;

struct Box {
    int no, x, y, w, h;
};
inline constexpr Box nameField{state::nameFieldNo, 11, 382, 115, 20};
inline constexpr Box uploadButton{state::uploadButtonNo, 136, 382, 105, 20};
inline constexpr Box retryButton{state::retryButtonNo, 251, 382, 50, 20};
inline constexpr Box topListView{state::topListViewNo, 322, 10, 430, 310};
inline constexpr Box topToggle10{state::topToggle10No, 322, 330, 190, 32};
inline constexpr Box topToggle20{state::topToggle20No, 512, 330, 50, 32};
inline constexpr Box topToggle30{state::topToggle30No, 562, 330, 50, 32};
inline constexpr Box wideRetryButton{state::wideRetryButtonNo, 622, 330, 130, 32};

}  // namespace layout
