// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/widgets/scrollbars.h"

#include <QScrollBar>

namespace platform {

void styleBoardScrollBars(QAbstractScrollArea& area)
{
    // On the scrollbars alone: a style sheet on the view would restyle its frame and text too.
    const QString track = scrollTrackColour.name();
    const QString handle = scrollHandleColour.name();
    const QString width = QString::number(scrollBarWidthPx);
    const QString sheet =
        "QScrollBar { background: " + track + "; border: none; margin: 0; }"
        "QScrollBar:vertical { width: " + width + "px; }"
        "QScrollBar:horizontal { height: " + width + "px; }"
        "QScrollBar::handle, QScrollBar::handle:hover, QScrollBar::handle:pressed { background: " + handle
        + "; border: none; min-height: 24px; min-width: 24px; }"
        "QScrollBar::add-page, QScrollBar::sub-page { background: " + track + "; }"
        "QScrollBar::add-line, QScrollBar::sub-line { background: " + track + "; border: none; width: 0; height: 0; }";
    area.verticalScrollBar()->setStyleSheet(sheet);
    area.horizontalScrollBar()->setStyleSheet(sheet);
    // The corner between two scrollbars.
    QPalette corner = area.palette();
    corner.setColor(QPalette::Window, scrollTrackColour);
    area.setPalette(corner);
}

}  // namespace platform
