// SPDX-License-Identifier: GPL-3.0-or-later
// Cost of one board frame: drawFrame into the board surface's back buffer, and the
// same frame into a free-standing image. Reports the median and p99 per frame.
// Run: QT_QPA_PLATFORM=offscreen bin/board_bench
#include "app/present.h"
#include "board/board.h"
#include "board/frame.h"
#include "platform/clock.h"
#include "platform/draw.h"
#include "platform/widgets/window.h"
#include "state/game_state.h"

#include <QImage>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

using app::drawFrame;
using board::drawFrameInto;
using board::initCellTints;
using state::game;
using state::Game;
using state::initTables;

namespace {

// Times whole board frames and single drawing-layer calls with Google Benchmark. The two frame
// cases share runFrames, which sets up a fixed exercise, moves a fake clock on before each frame
// and keeps its own samples for the percentiles. main starts windowing, loads the fonts and opens
// the board surface before any benchmark runs, because the cases draw with them.
std::uint32_t fakeNow = 100000;  // ms

// An open exercise with all sixteen candidates, the pointer over a tile.
void setUpExercise()
{
    // The reset comes first because it would wipe the cell tints filled in below.
    game = Game{};
    initTables();
    platform::setTickSource([] { return fakeNow; });
    initCellTints();
    game.exerciseNo = 7;
    game.operandA = -12;
    game.operandB = 7;
    game.operatorIndex = 2;
    game.answer = -84;
    game.correctTile = 6;
    // The exercise looks 4321 ms old at set-up and ages by 16 ms with each frame drawn.
    game.exerciseStartTick = fakeNow - 4321;
    for (int cell = 1; cell <= 16; ++cell)
        game.tileTexts[static_cast<std::size_t>(cell)] = std::to_string(cell * -7);
    game.mouseX = 100;
    game.mouseY = 150;
}

template <typename Draw>
void runFrames(benchmark::State& state, Draw draw)
{
    setUpExercise();
    std::vector<double> us;
    // Room for 65,536 samples is taken up front. The loop stops recording when it is full, so the
    // vector never reallocates between frames.
    us.reserve(1 << 16);
    for (auto _ : state) {
        fakeNow += 16;
        game.hoverCell = 0;
        // Only the drawing lies between the two clock reads. The library's own time per iteration
        // also includes the bookkeeping around them.
        const auto start = std::chrono::steady_clock::now();
        draw();
        // Closing the drawing counts as part of the frame, and it leaves nothing open when the
        // next one starts.
        platform::endDraw();
        const auto end = std::chrono::steady_clock::now();
        if (us.size() < us.capacity())
            us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::sort(us.begin(), us.end());
    if (!us.empty()) {
        state.counters["median_us"] = us[us.size() / 2];
        // With 200 samples this takes index 198 of the sorted times; the min keeps the index
        // inside the vector.
        state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    }
    platform::setTickSource({});
}

void drawFrameToBackBuffer(benchmark::State& state) { runFrames(state, [] { drawFrame(); }); }

void drawFrameToImage(benchmark::State& state)
{
    QImage image(310, 370, QImage::Format_RGB32);
    runFrames(state, [&] { drawFrameInto(image); });
}

// The drawing layer's per-call costs, to see where a frame's time goes (about 26 texts
// and 9 widths per frame).
void layerTextWidth(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(platform::textWidth("-84", platform::Font::big));
}

void layerDrawText(benchmark::State& state)
{
    // The image is opened once, outside the loop, so that only the text call is measured.
    QImage image(310, 370, QImage::Format_RGB32);
    platform::beginDraw(image);
    for (auto _ : state)
        platform::drawText(20, 20, "-84", platform::Font::big, platform::rgb(255, 0, 0));
    platform::endDraw();
}

void layerFillBox(benchmark::State& state)
{
    QImage image(310, 370, QImage::Format_RGB32);
    platform::beginDraw(image);
    for (auto _ : state)
        platform::fillBox(11, 71, 48, 48, platform::rgb(30, 5, 0));
    platform::endDraw();
}

BENCHMARK(layerTextWidth);
BENCHMARK(layerDrawText);
BENCHMARK(layerFillBox);
BENCHMARK(drawFrameToBackBuffer)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(drawFrameToImage)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv)
{
    platform::startWindowing(argc, argv);
    platform::loadFonts();
    platform::openMainWindow("board bench", 312, 372);
    platform::openBoardSurface(1, 1, 310, 370);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    platform::closeMainWindow();
    platform::stopWindowing();
    return 0;
}
