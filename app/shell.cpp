// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/shell.h"

#include "app/faces.h"
#include "app/layout.h"
#include "app/present.h"
#include "board/board.h"
#include "board/tuning.h"
#include "exercise/exercise.h"
#include "highscore/client.h"
#include "platform/widgets/download.h"
#include "platform/draw.h"
#include "platform/widgets/process.h"
#include "platform/sound.h"
#include "platform/widgets/window.h"
#include "state/game_state.h"

namespace app {

using board::initCellTints;
using exercise::clickStep;
using exercise::timerStep;
using exercise::topListShortcut;
using highscore::onTopToggle10;
using highscore::onTopToggle20;
using highscore::onTopToggle30;
using highscore::openTopListFromBoard;
using highscore::submitScore;
using state::enterScreenState;
using state::Game;
using state::game;
using state::initTables;
using enum state::WidgetNo;
using state::roundOverNo;
using state::ScreenState;

namespace {

constexpr platform::Colour windowRed = platform::rgb(255, 0, 0);
constexpr platform::Colour nameTextColour = platform::rgb(255, 0, 0);
constexpr platform::Colour nameBackground = platform::rgb(0, 0, 0);
constexpr const char* smallIconResource = ":/icons/window-16.ico";
constexpr const char* largeIconResource = ":/icons/program-32.ico";
constexpr int clipTopList = 2;

void createWidgets()
{
    using namespace layout;
    platform::createNameField(nameField.no, nameField.x, nameField.y, nameField.w, nameField.h, "Name",
                              nameTextColour, nameBackground, nameMaxChars);
    // Faces are drawn when a button first paints, at its device pixel ratio.
    platform::createImageButton(uploadButton.no, uploadButton.x, uploadButton.y, uploadButton.w, uploadButton.h,
                                drawFace, faceU);
    platform::createImageButton(retryButton.no, retryButton.x, retryButton.y, retryButton.w, retryButton.h,
                                drawFace, faceR);
    platform::createHtmlView(topListView.no, topListView.x, topListView.y, topListView.w, topListView.h);
    platform::createToggleButton(topToggle10.no, topToggle10.x, topToggle10.y, topToggle10.w, topToggle10.h,
                                 drawFace, faceT10, faceP10);
    platform::createToggleButton(topToggle20.no, topToggle20.x, topToggle20.y, topToggle20.w, topToggle20.h,
                                 drawFace, faceT20, faceP20);
    platform::createToggleButton(topToggle30.no, topToggle30.x, topToggle30.y, topToggle30.w, topToggle30.h,
                                 drawFace, faceT30, faceP30);
    platform::createImageButton(wideRetryButton.no, wideRetryButton.x, wideRetryButton.y, wideRetryButton.w,
                                wideRetryButton.h, drawFace, faceW);
    const int tabOrder[] = {nameField.no, uploadButton.no, retryButton.no, topToggle10.no,
                            topToggle20.no, topToggle30.no, wideRetryButton.no};
    platform::setTabOrder(tabOrder, static_cast<int>(std::size(tabOrder)));
}

// What the first frame needs: the game state, the window and its background, the
// fonts and the board surface.
bool startUpToFirstFrame(int& argc, char** argv)
{
    game = Game{};  // the whole state zeroed, kindBalance and cellTints included
    platform::startWindowing(argc, argv);
    initCellTints();
    initTables();
    topListShortcut = openTopListFromBoard;

    if (!platform::openMainWindow(layout::windowTitle, layout::clientWidth, layout::clientHeight))
        return false;
    platform::setWindowBackground(windowRed);
    platform::loadFonts();
    platform::openBoardSurface(board::clientOffset, board::clientOffset, board::surfaceWidth, board::surfaceHeight);

    game.exerciseNo = 0;
    game.mode = 1;
    game.rightCount = 0;
    enterScreenState(ScreenState::play);
    return true;
}

// The rest of start-up, one step per pass after the first frame so that no pass runs
// long: the window's icons, the widgets (all outside the client area until the window
// grows or widens), the sound system, then the clips one by one. All are done seven
// passes after the first frame, long before a clip can first play (the opening clip
// comes 278 passes after the start click, every other clip later still) and before a
// widget can first be seen.
enum class LateStep { icons, widgets, sound, clip0, clip1, clip2, clip3, done };
LateStep lateStep = LateStep::done;

void runLateStep()
{
    switch (lateStep) {
    case LateStep::icons:
        platform::setWindowIcons(smallIconResource, largeIconResource);
        break;
    case LateStep::widgets:
        createWidgets();
        break;
    case LateStep::sound:
        platform::startSound();
        break;
    case LateStep::clip0:
    case LateStep::clip1:
    case LateStep::clip2:
    case LateStep::clip3:
        platform::loadClip(static_cast<int>(lateStep) - static_cast<int>(LateStep::clip0));
        break;
    case LateStep::done:
        return;
    }
    lateStep = static_cast<LateStep>(static_cast<int>(lateStep) + 1);
}

// A click that comes before the widgets exist may need them in this very pass (the
// headline's top-list shortcut shows its list in the HTML view): make them now.
void widgetsBeforeClick(int event)
{
    while (event == platform::leftPressCode && lateStep <= LateStep::widgets)
        runLateStep();
}

}  // namespace

bool prepareStartUp(int& argc, char** argv)
{
    if (!startUpToFirstFrame(argc, argv))
        return false;
    // everything at once: tests run the passes themselves
    lateStep = LateStep::icons;
    while (lateStep != LateStep::done)
        runLateStep();
    return true;
}

void startUp(int& argc, char** argv)
{
    if (!startUpToFirstFrame(argc, argv))
        endProgram();
    lateStep = LateStep::icons;
    mainLoop();
}

void mainLoop() { platform::runPasses(runPass); }

void runPass()
{
    game.hoverCell = 0;
    int widgetNo = 0;
    // The first frame is not held back waiting for an event that may never come.
    static bool firstPass = true;
    const int event = platform::waitEvent(firstPass ? 0 : layout::eventWaitMs, widgetNo);
    firstPass = false;
    platform::readPointer(game.mouseX, game.mouseY);
    game.clickFlag = event == platform::leftPressCode ? 1 : 0;
    if (event == platform::closeRequestCode)
        endProgram();
    widgetsBeforeClick(event);
    if (event == platform::widgetEventCode)
        dispatchWidgetEvent(widgetNo);
    if (game.exerciseNo == roundOverNo)
        animateWindow();
    drawFrame();
    clickStep();
    timerStep();
    presentFrame();
    runLateStep();
}

void dispatchWidgetEvent(int widgetNo)
{
    switch (widgetNo) {
    case uploadButtonNo:
        submitScore();
        break;
    case retryButtonNo:
        enterScreenState(ScreenState::retryFromNameRow);
        break;
    case topToggle10No:
        onTopToggle10();
        break;
    case topToggle20No:
        onTopToggle20();
        break;
    case topToggle30No:
        onTopToggle30();
        break;
    case wideRetryButtonNo:
        enterScreenState(ScreenState::retryFromWideView);
        break;
    default:  // the name field and the HTML view
        break;
    }
}

void animateWindow()
{
    using namespace layout;
    // Height part.
    int h = platform::clientHeight();
    if (h == grownHeight && game.screenState == ScreenState::play && !game.nameFocusGiven) {
        game.nameFocusGiven = true;
        platform::focusWidget(nameFieldNo);
    }
    h = platform::clientHeight();
    if (h < grownHeight && game.screenState == ScreenState::play) {
        platform::setWindowGeometry(platform::windowX(), platform::windowY(), platform::clientWidth(), h + 1);
        drainEvents();
    } else if (h > clientHeight
               && (game.screenState == ScreenState::scoreSent || game.screenState == ScreenState::retryFromNameRow)) {
        platform::setWindowGeometry(platform::windowX(), platform::windowY(), platform::clientWidth(), h - 1);
        drainEvents();
        if (game.screenState == ScreenState::retryFromNameRow && platform::clientHeight() == relaunchHeight)
            restartProgram();
    } else if (h == clientHeight && game.screenState == ScreenState::scoreSent) {
        enterScreenState(ScreenState::widening);
        platform::playClip(clipTopList);
        platform::showPage(topListViewNo, game.scorePagePath);
    }

    // Width part.
    const int w = platform::clientWidth();
    if (game.screenState == ScreenState::widening && w < wideWidth) {
        platform::setWindowGeometry(platform::windowX() - widenStepPx / 2, platform::windowY(), w + widenStepPx,
                                    platform::clientHeight());
        drainEvents();
    } else if (game.screenState == ScreenState::widening && w == wideWidth) {
        enterScreenState(ScreenState::wide);
    } else if (game.screenState == ScreenState::retryFromWideView && w > layout::clientWidth) {
        platform::setWindowGeometry(platform::windowX() + narrowStepPx / 2, platform::windowY(), w - narrowStepPx,
                                    platform::clientHeight());
        if (platform::clientWidth() < relaunchBelowWidth)
            restartProgram();
    }
}

void drainEvents() { platform::drainEvents(); }

void restartProgram()
{
    platform::closeMainWindow();
    platform::freeClips();
    platform::launchDetached(platform::ownExecutablePath());
    endProgram();
}

void endProgram()
{
    platform::stopSound();
    platform::stopNetwork();
    platform::stopWindowing();
    platform::exitProcess(0);
}

}  // namespace app
