// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Cleaning of service pages before the HTML view lays them out: parsed as browsers
// parse (gumbo), then written back with a whitelist of elements and presentation
// attributes, within limits that keep the view's layout time small. Bytes in,
// bytes out; text keeps its bytes, so the page's declared encoding still holds.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace highscore {

inline constexpr int pageMaxNestedTables = 3;
inline constexpr int pageMaxNestingDepth = 32;     // elements open at once, html and body included
inline constexpr std::size_t pageMaxElements = 20'000;
inline constexpr int pageMaxSpan = 64;             // colspan and rowspan are clamped to this
// Table cells and text are what the view's layout time grows with: a cell costs about
// 0.1 ms, a KiB of text about 1 ms, and a word without a break point grows worse than
// linearly (a 1 MB word takes minutes).
inline constexpr std::size_t pageMaxTableCells = 1'000;  // a cell counts once per table around it
inline constexpr std::size_t pageMaxTextBytes = 128 * 1024;  // each byte counts once more per table around it
inline constexpr std::size_t pageMaxWordBytes = 512;
inline constexpr std::size_t pageMaxAttributeBytes = 64;
// The one style kept: a text size in pixels (the service's pages size their text so,
// as `size` follows the viewer's default font), within these bounds.
inline constexpr int pageMinFontPx = 8;
inline constexpr int pageMaxFontPx = 48;

// Bounds on the parser itself, which is quadratic on deep or mis-nested input: a
// lexical pre-pass cuts the input where its open tags run deeper than this, and each
// parse runs within a budget of its thread's CPU time and of memory; past one, half the
// input is tried again.
inline constexpr int pagePrescanMaxDepth = 256;
inline constexpr std::chrono::milliseconds pageParseBudget{80};
inline constexpr std::size_t pageParseMemoryBytes = 96 * 1024 * 1024;
inline constexpr int pageParseAttempts = 5;

// The line that ends a page of which the rest was left out (ASCII: fits any charset).
inline constexpr std::string_view pageCutLine =
    "<p>This page was cut here: the rest is too large or too deeply nested to show.</p>";

struct CleanPage {
    std::string html;     // the cleaned page, in the bytes of the original
    std::string charset;  // as declared by a meta element, empty when none
    bool cut = false;     // a limit was hit and pageCutLine ends the page
};

CleanPage cleanPage(std::string_view bytes);

}  // namespace highscore
