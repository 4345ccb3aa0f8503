#pragma once
// Window and widget layout, in client coordinates of the main window (pixels).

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
inline constexpr int boardX = 1, boardY = 1, boardWidth = 310, boardHeight = 370;
inline constexpr int nameMaxChars = 13;
inline constexpr int eventWaitMs = 10;

struct Box {
    int no, x, y, w, h;
};
inline constexpr Box nameField{0, 11, 382, 115, 20};
inline constexpr Box uploadButton{1, 136, 382, 105, 20};
inline constexpr Box retryButton{2, 251, 382, 50, 20};
inline constexpr Box topListView{10, 322, 10, 430, 310};
inline constexpr Box topToggle10{11, 322, 330, 190, 32};
inline constexpr Box topToggle20{112, 512, 330, 50, 32};
inline constexpr Box topToggle30{113, 562, 330, 50, 32};
inline constexpr Box wideRetryButton{12, 622, 330, 130, 32};

}  // namespace layout
