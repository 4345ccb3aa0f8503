// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Scrollbars in the board's colours: a dark track and a red handle that looks the same at
// rest, hovered and pressed.
#include <QAbstractScrollArea>
#include <QColor>

namespace platform {

inline const QColor scrollTrackColour{0x33, 0x00, 0x00};
inline const QColor scrollHandleColour{0xFF, 0x00, 0x00};
inline constexpr int scrollBarWidthPx = 12;

void styleBoardScrollBars(QAbstractScrollArea& area);

}  // namespace platform
