#pragma once
// Board presentation: tint drift, frame drawing, texts.
#include <cstdint>

void initCellTints();
void drawFrame();
void presentFrame();
