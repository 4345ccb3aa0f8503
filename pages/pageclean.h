// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Cleaning of service pages before the HTML view lays them out: parsed as browsers
// parse (gumbo), then written back with a whitelist of elements and presentation
// attributes, within limits that keep the view's layout time small. Bytes in, UTF-8 out:
// the page is read once in its declared charset (one of a short list) and written in
// UTF-8, declared so, so that no byte can turn into markup after the whitelist ran.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace highscore {

inline constexpr int pageMaxNestedTables = 3;
inline constexpr int pageMaxNestingDepth = 32;     // elements open at once, html and body included
inline constexpr std::size_t pageMaxElements = 12'000;  // an element costs the layout about what 10 characters do
inline constexpr int pageMaxSpan = 64;             // colspan and rowspan are clamped to this
// Table cells and text are what the view's layout time grows with: a cell costs about
// 0.1 ms, a KiB of text about 1 ms, and a word without a break point grows worse than
// linearly (a 1 MB word takes minutes). A table is laid out as a grid: a cell spanning
// 64 x 64 costs 4,096 cells, and rows that spans reach past the table's end count too.
// Each grid cell counts once per table around it.
// 600 is five times the service's top list of 30; the worst tables within it lay out in
// under 8 times that list's time (bench/view).
inline constexpr std::size_t pageMaxTableCells = 600;
inline constexpr std::size_t pageMaxTextBytes = 128 * 1024;  // each byte counts once more per table around it
inline constexpr std::size_t pageMaxWordBytes = 512;
inline constexpr std::size_t pageMaxAttributeBytes = 64;
// The one style kept: a text size in pixels (the service's pages size their text so,
// as `size` follows the viewer's default font), within these bounds.
inline constexpr int pageMinFontPx = 8;
inline constexpr int pageMaxFontPx = 48;

// Bounds on the parser itself, which is quadratic on deep or mis-nested input: a
// lexical pre-pass, following the parser's rules for what closes an element, cuts the
// input where the open elements run deeper than this (or where the elements or the text
// already pass their limits). One deadline holds for the whole clean, on the cleaning
// thread's own time (what other processes take on a loaded machine does not count),
// read in every loop that can run long (the parser's through its allocator); each parse also
// has a memory budget. A parse past its share of the time or memory is tried again on
// the first half of its input; past the deadline the page ends with the cut line.
inline constexpr int pagePrescanMaxDepth = 256;
inline constexpr std::chrono::milliseconds pageCleanBudget{100};
inline constexpr std::size_t pageParseMemoryBytes = 96 * 1024 * 1024;
inline constexpr int pageParseAttempts = 5;

// The charsets a page is read in (what this service and ordinary servers declare); a
// page that declares another is read as Windows-1252, one that declares none as UTF-8
// when it is valid UTF-8, else as Windows-1252. ISO-8859-1 and US-ASCII are read as
// Windows-1252, as browsers read them.
enum class PageCharset { windows1252, iso8859_15, utf8 };
// The charset a label names (case and blanks aside), if it is one of the list.
bool pageCharsetNamed(std::string_view label, PageCharset& out);

// The line that ends a page of which the rest was left out.
inline constexpr std::string_view pageCutLine =
    "<p>This page was cut here: the rest is too large or too deeply nested to show.</p>";

struct CleanPage {
    std::string html;  // the cleaned page in UTF-8, with <meta charset="utf-8"> in its head
    PageCharset readAs = PageCharset::windows1252;  // what the page's bytes were read as
    bool cut = false;  // a limit was hit and pageCutLine ends the page
};

CleanPage cleanPage(std::string_view bytes);

// Where the pre-pass stops the input (its whole length when it does not), within pageCleanBudget.
std::size_t pagePrescanCut(std::string_view bytes);

}  // namespace highscore
