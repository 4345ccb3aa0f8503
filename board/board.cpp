#include "board/board.h"

#include "app/game_state.h"
#include "platform/clock.h"
#include "platform/draw.h"
#include "platform/window.h"

#include <QImage>

// Placeholder until the board drawing lands.
void initCellTints() { game.lastFrameTick = platform::tickCount(); }

void drawFrame()
{
    platform::beginDraw(platform::boardBuffer());
    platform::clear(platform::rgb(0, 0, 0));
}

void presentFrame()
{
    platform::endDraw();
    platform::presentBoard();
}
