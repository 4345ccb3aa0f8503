#pragma once
// The drawn button faces, made once at start-up.
#include <QImage>

struct ButtonFaces {
    QImage upload, retry;                      // U, R
    QImage top10, top20, top30;                // T10, T20, T30
    QImage pressed10, pressed20, pressed30;    // P10, P20, P30
    QImage wideRetry;                          // W
};

// Needs the fonts loaded.
ButtonFaces drawButtonFaces();
