// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The whole game state: one process-global instance, created at start-up and
// living until the process ends. Text is single-byte Windows-1252.
#include <array>
#include <cstdint>
#include <string>

namespace state {

// One drifting colour per board element.
struct CellTint {
    float chanA = 0;    // first channel, 0..64
    float chanB = 0;    // second channel, 0..16
    float speedA = 0;   // channel units per ms; the sign is the direction
    float speedB = 0;   // channel units per ms
    std::uint8_t mark = 0;  // feedback flag set by the round flow
};

// Board cells: 0 background, 1..16 answer tiles (4 x column + row + 1),
// 17 headline bar, 18 status bar, 19 time bar, 20 spare (never drawn).
inline constexpr int cellCount = 21;
inline constexpr int headlineCell = 17;
inline constexpr int statusCell = 18;
inline constexpr int timeBarCell = 19;

// Exercise numbers of a round: 0 before it, 1..20 the exercises, 21 once it is over.
inline constexpr std::int32_t firstExerciseNo = 1;
inline constexpr std::int32_t exercisesPerRound = 20;
inline constexpr std::int32_t roundOverNo = exercisesPerRound + 1;

// Widget numbers; a widget event carries its widget's number.
enum WidgetNo : int {
    nameFieldNo = 0,
    uploadButtonNo = 1,
    retryButtonNo = 2,
    topListViewNo = 10,
    topToggle10No = 11,
    topToggle20No = 112,
    topToggle30No = 113,
    wideRetryButtonNo = 12,
};

// Window states. Every change goes through enterScreenState, which allows only these
// transitions (to <- from):
//   play              <- play               start-up (a relaunch is a new process)
//   scoreSent         <- any                the upload is sent
//   retryFromNameRow  <- any                Retry beside the name field
//   retryFromWideView <- any                Retry in the wide view
//   widening          <- scoreSent          the name row has collapsed
//   widening          <- play, scoreSent,   the top-list shortcut before a round
//                        retryFromNameRow,
//                        retryFromWideView
//   wide              <- widening           the window is fully wide
// The buttons are reachable from the keyboard even outside the client area and are
// acted on whatever the state, so an upload or a Retry may come in any state.
enum class ScreenState : std::int32_t {
    play = 1,
    scoreSent = 2,
    widening = 3,
    wide = 4,
    retryFromNameRow = 10,
    retryFromWideView = 11,
};

struct Game {
    // round
    std::int32_t exerciseNo = 0;   // 0 before the round, then firstExerciseNo..roundOverNo
    std::int32_t phaseTimer = 0;   // pass countdown
    std::int8_t mode = 1;          // 1, 5, 9 or 13
    ScreenState screenState = ScreenState::play;
    std::int32_t points = 0;
    std::int32_t rightCount = 0;
    std::int32_t wrongCount = 0;
    std::int32_t totalTimeMs = 0;
    std::int32_t answerTimeMs = 0;

    // current exercise
    std::int32_t operandA = 0;
    std::int32_t operandB = 0;
    std::int32_t operatorIndex = 0;
    std::int32_t answer = 0;
    std::int32_t correctTile = 0;

    // per pass
    std::int32_t hoverCell = 0;
    std::int32_t mouseX = 0;       // client coordinates, -1 outside
    std::int32_t mouseY = 0;
    std::int32_t clickFlag = 0;

    // ticks (ms, 32-bit wrapping)
    std::uint32_t answerTick = 0;
    std::uint32_t exerciseStartTick = 0;

    // board drawing, per frame
    std::int32_t shownElapsedMs = 0;
    std::int32_t timeLevel = 0;
    std::int32_t endFade = 0;
    std::int32_t textFade = 0;
    std::int32_t frameDeltaMs = 0;
    std::uint32_t lastFrameTick = 0;

    // window and upload
    bool nameFocusGiven = false;
    std::string scorePagePath;
    std::int32_t refusedScreenStates = 0;  // transitions enterScreenState refused

    // tables
    std::array<std::int32_t, 3> kindBalance{};
    std::array<CellTint, cellCount> cellTints{};
    std::array<std::array<std::string, 4>, 17> modeLabels{};
    std::array<std::string, 18> tileTexts{};
    std::array<std::string, 6> operatorSymbols{};
};

extern Game game;

// Whether the window state may change from `from` to `to` (the table above).
bool screenStateAllowed(ScreenState from, ScreenState to);

// The one place the window state changes. A transition not in the table is a
// programming error: it is refused, the state stays and refusedScreenStates counts it,
// so the game keeps running for the player and the tests see the count.
bool enterScreenState(ScreenState next);

// Fills modeLabels, tileTexts and operatorSymbols with their start contents.
void initTables();

// Decimal text of a number: digits, "-" before a negative value, no leading zeros.
std::string decimalText(std::int32_t value);

}  // namespace state
