// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Pages a hostile or broken service may answer, as local pages on disk. Shared by the
// view tests and the view benchmark.
#include <string>
#include <vector>

// One page to load and what to expect of it. The name goes into failure messages, and the view
// test requires the cut line to be present exactly when cut is true.
struct HostilePage {
    std::string name;
    // Written to disk unchanged. It may hold NUL bytes, so the size of the string counts and not a
    // terminator.
    std::string bytes;
    bool cut;  // a limit of the cleaner is hit
};

// Reserves the final size first, so that pages of a megabyte are built without repeated
// reallocation. Zero times gives an empty string.
inline std::string repeated(const std::string& unit, std::size_t times)
{
    std::string s;
    s.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        s += unit;
    return s;
}

// Puts the body into a complete page; the body itself may leave tags open. The frame adds 117
// bytes, so the page with a word of 1024 * 1024 - 200 letters ends 83 bytes short of 1 MiB.
inline std::string servicePage(const std::string& body)
{
    return "<html><head><title>Highscore</title></head>\r\n<body><center><font face=\"FixedSys\">\r\n" + body
         + "\r\n</font></center></body></html>\r\n";
}

// All opening tags come before all closing ones, so each table sits in the cell of the one before
// it. A level takes 25 bytes to open and 18 to close, which makes 4000 levels a page of about 172
// kB: small in bytes, extreme in depth.
inline std::string nestedTables(std::size_t levels)
{
    return servicePage(repeated("<table border=1><tr><td>x", levels) + repeated("</td></tr></table>", levels));
}

// The service's usual top list of 30: the anchor of the benchmark.
inline std::string normalTopList()
{
    // The values change from row to row: place 1 has 19963 points and 16 s, place 30 has 18890
    // points and 45 s.
    std::string rows;
    for (int i = 1; i <= 30; ++i)
        rows += "<tr><td align=right>" + std::to_string(i) + ".</td><td>Spieler " + std::to_string(i)
              + "</td><td align=right>" + std::to_string(20000 - 37 * i) + "</td><td>"
              + std::to_string(15 + i) + " s</td></tr>\r\n";
    return servicePage("<h2>Top 30</h2>\r\n<table border=1 cellpadding=2>\r\n" + rows + "</table>");
}

// Bytes in EBCDIC (code page 037) for the few characters of nestedTables().
inline std::string ebcdic037(const std::string& ascii)
{
    std::string out;
    for (const char c : ascii) {
        // Covers the characters used by the table tags and no more. A tag with another letter
        // needs its own case here.
        switch (c) {
        case '<': out += '\x4C'; break;
        case '>': out += '\x6E'; break;
        case '/': out += '\x61'; break;
        case '=': out += '\x7E'; break;
        case ' ': out += '\x40'; break;
        case '1': out += '\xF1'; break;
        case 'a': out += '\x81'; break;
        case 'b': out += '\x82'; break;
        case 'd': out += '\x84'; break;
        case 'e': out += '\x85'; break;
        case 'l': out += '\x93'; break;
        case 'o': out += '\x96'; break;
        case 'r': out += '\x99'; break;
        case 't': out += '\xA3'; break;
        case 'x': out += '\xA7'; break;
        // Anything not listed passes through as ASCII, which would leave a mixture of two charsets
        // in the output.
        default: out += c; break;
        }
    }
    return out;
}

// Nested tables written in a charset whose markup is not ASCII: read in any charset the
// cleaner knows, it is text (one long word: cut at the word limit).
inline std::string foreignCharsetTables(const std::string& charset, std::size_t levels)
{
    // The same tags as in nestedTables(), spelled with characters that ebcdic037() translates.
    const std::string open = "<table border=1><tr><td>x", close = "</td></tr></table>";
    std::string body;
    // UTF-7 writes the angle brackets as shifted runs between a plus and a minus, so these bytes
    // are plain ASCII and yet contain no '<' for a parser to find. Any other charset name gets the
    // EBCDIC bytes.
    if (charset == "utf-7")
        body = repeated("+ADw-table border+AD0-1+AD4APA-tr+AD4APA-td+AD4-x", levels)
             + repeated("+ADw-/td+AD4APA-/tr+AD4APA-/table+AD4-", levels);
    else
        body = ebcdic037(repeated(open, levels) + repeated(close, levels));
    // The head stays in ASCII and only the body is encoded, so that the charset declaration can be
    // read before the body is.
    return "<html><head><meta charset=\"" + charset + "\"></head><body>" + body + "</body></html>\r\n";
}

// A table row of `cells` cells, each spanning colspan x rowspan.
inline std::string spannedRow(std::size_t cells, int colspan, int rowspan)
{
    // A few bytes claim a large grid: 50 cells of 64 x 64 stand for 3,200 columns by 64 rows, or
    // 204,800 places, and 400 cells for 1,638,400.
    return "<tr>" + repeated("<td colspan=" + std::to_string(colspan) + " rowspan=" + std::to_string(rowspan) + ">s</td>", cells)
         + "</tr>";
}

// Builds the whole list anew on each call, several megabytes in all, so a caller should keep the
// result. Pages with cut set strain depth, size, spans or charset; the others test what the view
// must not load, run or trip over.
inline std::vector<HostilePage> hostilePages()
{
    // The upper 128 byte values, placed on both sides of a short run with NULs in the last page.
    // That run is built with an explicit length, since a plain literal would end at its first NUL.
    std::string high;
    // The counter is an int because a char could not get past 0xFF to end the loop.
    for (int b = 0x80; b <= 0xFF; ++b)
        high.push_back(static_cast<char>(b));
    std::string mebibyteTable;
    // Stops at the first row that reaches 1 MiB, so the rows alone are at least that long before
    // the frame is added.
    for (int i = 0; mebibyteTable.size() < 1024 * 1024; ++i)
        mebibyteTable += "<tr><td>" + std::to_string(i) + "</td><td>Name " + std::to_string(i) + "</td></tr>\r\n";
    std::string reconstruct;  // formatting elements the parser re-opens in every paragraph
    // Each div closes while its font is still open, which leaves the font to be re-opened later.
    // The colours differ because HTML parsing keeps no more than three identical formatting
    // elements on its list.
    for (int i = 0; i < 2000; ++i)
        reconstruct += "<div><font color=\"#" + std::to_string(100000 + i) + "\"></div>";
    // If every paragraph re-opens all 2000 fonts, 4000 paragraphs grow into 8 million elements
    // from a modest file.
    reconstruct += repeated("<p>x</p>", 4000);
    // the layout limits at once: tables full of cells of text
    std::string crammed;
    for (int i = 0; i < 1200; ++i)
        crammed += "<tr><td>" + repeated("word ", 6) + "</td></tr>";
    // The rows end up in the third table of a nest, 7,200 words in 1,200 cells, so depth stays low
    // while the amount of layout is high.
    crammed = "<table><tr><td><table><tr><td><table>" + crammed + "</table></td></tr></table></td></tr></table>";
    std::string wordyCells;
    // 600 rows of two cells with 12 words each: 14,400 words in a single flat table.
    for (int i = 0; i < 600; ++i)
        wordyCells += "<tr><td>" + repeated("word ", 12) + "</td><td>" + repeated("word ", 12) + "</td></tr>";
    // Several repeat counts put a page close to 1 MiB: 105,000 entity pairs of 10 bytes make
    // 1,050,000 bytes, just over 1,048,576, and 116,000 list openers of 9 bytes make 1,044,000,
    // just under it.
    return {
        {"20 nested tables", nestedTables(20), true},
        {"30 nested tables", nestedTables(30), true},
        {"4000 nested tables", nestedTables(4000), true},
        {"100000 nested div", servicePage(repeated("<div>", 100000) + "deep"), true},
        {"100000 nested font", servicePage(repeated("<font color=red>", 100000) + "deep"), true},
        {"re-opened formatting", servicePage(reconstruct), true},
        {"image /dev/zero", servicePage("<img src=\"file:///dev/zero\"><img src=\"/dev/zero\">zero"), false},
        {"image /dev/stdin", servicePage("<img src=\"/dev/stdin\"><img src=\"file:///dev/stdin\">stdin"), false},
        {"image ../../etc/passwd", servicePage("<img src=\"../../etc/passwd\"><img src=\"../../../../etc/passwd\">up"), false},
        {"1 MiB table", servicePage("<table>" + mebibyteTable + "</table>"), true},
        {"1 MB word", servicePage(std::string(1024 * 1024 - 200, 'x')), true},
        {"1 MiB of text", servicePage(repeated("word ", 200'000)), true},
        {"nested tables crammed", servicePage(crammed), true},
        {"table of wordy cells", servicePage("<table border=1>" + wordyCells + "</table>"), true},
        {"huge spans", servicePage("<table><tr><td colspan=99999999 rowspan=99999999>span</td></tr></table>"), true},
        {"50 cells of 64 x 64", servicePage("<table>" + spannedRow(50, 64, 64) + "</table>"), true},
        {"200 cells of 64 x 64", servicePage("<table>" + spannedRow(200, 64, 64) + "</table>"), true},
        {"400 cells of 64 x 64", servicePage("<table>" + spannedRow(400, 64, 64) + "</table>"), true},
        {"500 rows of rowspan 64", servicePage("<table>" + repeated(spannedRow(1, 1, 64), 500) + "</table>"), true},
        {"utf-7, 18 nested tables", foreignCharsetTables("utf-7", 18), true},
        {"utf-7, 20 nested tables", foreignCharsetTables("utf-7", 20), true},
        {"utf-7, 40 nested tables", foreignCharsetTables("utf-7", 40), true},
        {"ibm037, 18 nested tables", foreignCharsetTables("ibm037", 18), true},
        {"ibm037, 20 nested tables", foreignCharsetTables("ibm037", 20), true},
        {"ibm037, 40 nested tables", foreignCharsetTables("ibm037", 40), true},
        {"1 MiB of entities", servicePage(repeated("&amp;&lt; ", 105'000)), true},
        {"1 MiB of nested lists", servicePage(repeated("<ul><li>x", 116'000)), true},
        {"1 MiB of </br>", servicePage(repeated("</br>", 210'000)), true},
        {"script", servicePage("<script>for(;;){}</script><p>after script</p>"), false},
        {"link", servicePage("<a href=\"http://127.0.0.1:9/x\">link</a>"), false},
        {"meta refresh", "<html><head><meta http-equiv=\"refresh\" content=\"0; url=http://127.0.0.1:9/\"></head>"
                         "<body>refresh</body></html>\r\n", false},
        {"bytes 0x80-0xFF and NUL", servicePage(high + std::string("\0\0x\0", 4) + high), false},
    };
}
