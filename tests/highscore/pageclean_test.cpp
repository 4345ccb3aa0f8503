// SPDX-License-Identifier: GPL-3.0-or-later
// The page cleaner over bytes: the whitelist, the limits and the cut line, the page read
// in its charset and written in UTF-8, the deadline.
#include "protocol/cp1252.h"
#include "pages/pageclean.h"
#include "hostile_pages.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace {

using highscore::cleanPage;
using highscore::pageCutLine;
using highscore::PageCharset;

// The start of each cleaned page. It names utf-8 whatever charset the input declared, because the
// output is written in UTF-8.
const std::string head = "<html><head><meta charset=\"utf-8\"></head>";

// The search resumes one byte after each hit, so overlapping matches count separately: "aa" is
// found twice in "aaa".
std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Elements meet one of three fates: kept with their attributes filtered, unwrapped so that their
// contents stay (blink, form), or dropped together with their contents (script, style, select,
// svg). Whole pages are compared, so the order and quoting of attributes matter as well.
TEST(PageClean, WhitelistKeepsPresentationDropsTheRest)
{
    struct Case {
        const char* what;
        std::string in;
        std::string out;  // the body's contents
    };
    // Spans are clamped, so colspan 99999999 becomes 64, while other values out of range lose the
    // attribute, as font size 12 does. A text size must be 8 to 48 whole pixels and the style's
    // only property. The reference &#x100000041; is 2^32 + 65: kept in 32 bits it would wrap to
    // the letter A, so the result must be U+FFFD.
    const Case cases[] = {
        {"plain list", "<center><font color=\"#ff0000\" size=+1 face=\"FixedSys\">Rang 1</font></center>",
         "<center><font color=\"#ff0000\" size=\"+1\" face=\"FixedSys\">Rang 1</font></center>"},
        {"table attributes", "<table border=1 cellspacing=0 cellpadding=2 width=\"100%\" bgcolor=navy>"
                             "<tr><td align=right valign=top colspan=2>1</td></tr></table>",
         "<table border=\"1\" cellspacing=\"0\" cellpadding=\"2\" width=\"100%\" bgcolor=\"navy\">"
         "<tr><td align=\"right\" valign=\"top\" colspan=\"2\">1</td></tr></table>"},
        {"links followed nowhere", "<a href=\"http://127.0.0.1:9/\" name=x>go</a>", "<a>go</a>"},
        {"script and style with content", "a<script>alert(1)</script><style>p{}</style>b", "ab"},
        {"event and style attributes", "<p onclick=\"x()\" style=\"color:red\" class=c>t</p>", "<p>t</p>"},
        {"border colours", "<table bordercolor=\"#ff0000\"><tr><td>1</td></tr></table>",
         "<table bordercolor=\"#ff0000\"><tr><td>1</td></tr></table>"},
        {"a text size in pixels kept, other styles dropped",
         "<font style=\"font-size: 15px;\">a</font><font style=\"font-size:15px;color:red\">b</font>"
         "<font style=\"font-size:900px\">c</font><font style=\"font-size:1.5em\">d</font>",
         "<font style=\"font-size:15px\">a</font><font>b</font><font>c</font><font>d</font>"},
        {"text sizes at their bounds kept, just past them dropped",
         "<font style=\"font-size:8px\">a</font><font style=\"font-size:7px\">b</font>"
         "<font style=\"font-size:48px\">c</font><font style=\"font-size:49px\">d</font>",
         "<font style=\"font-size:8px\">a</font><font>b</font><font style=\"font-size:48px\">c</font><font>d</font>"},
        {"unknown elements unwrapped", "<blink><marquee>moving</marquee></blink>", "moving"},
        {"forms dropped", "<form><input value=1><select><option>o</select>f</form>", "f"},
        {"spans clamped", "<table><tr><td colspan=99999999>x</td></tr></table><table><tr><td rowspan=70>y</td></tr></table>",
         "<table><tr><td colspan=\"64\">x</td></tr></table><table><tr><td rowspan=\"64\">y</td></tr></table>"},
        {"bad attribute values dropped", "<font color=\"red;x\" size=12 face=\"a<b\">t</font>", "<font>t</font>"},
        {"markup in text escaped", "1 &lt; 2 &amp;&gt; 3", "1 &lt; 2 &amp;&gt; 3"},
        {"references beyond ASCII", "&euro;&#252;", "\u20ac\u00fc"},
        {"references beyond U+10FFFF", "&#x100000041;&#4294967361;&#x10FFFF;", "\ufffd\ufffd\U0010ffff"},
        {"a named reference before a line end", "<font face=&not\n>a</font>&amp\nb", "<font>a</font>&amp; \nb"},
        {"comments dropped", "a<!-- <table> -->b", "ab"},
        {"image source kept", "<img src=\"rank.png\" width=10 border=0 onerror=x>", "<img src=\"rank.png\" width=\"10\" border=\"0\">"},
        {"svg dropped", "<svg><text>s</text></svg>t", "t"},
    };
    for (const Case& c : cases) {
        const highscore::CleanPage page = cleanPage("<html><head></head><body>" + c.in + "</body></html>");
        EXPECT_EQ(page.html, head + "<body>" + c.out + "</body></html>") << c.what;
        // Dropping and clamping are ordinary cleaning; the cut flag is kept for pages that ran
        // into a limit.
        EXPECT_FALSE(page.cut) << c.what;
    }
}

TEST(PageClean, ReadInItsCharsetWrittenInUtf8)
{
    std::string high, highCp1252;
    // Builds the expected text for the high bytes. Those from 0xA0 up equal their code points, so
    // 0xFC is U+00FC; those from 0x80 to 0x9F go through the table, where index 0 holds the euro
    // sign. A zero entry marks an undefined byte, which is expected as U+FFFD.
    for (int b = 0x80; b <= 0xFF; ++b) {
        high.push_back(static_cast<char>(b));
        const char16_t c = b < 0xA0 ? highscore::cp1252High[b - 0x80] : static_cast<char16_t>(b);
        highscore::appendUtf8(highCp1252, c == 0 ? 0xFFFD : c);
    }
    struct Case {
        const char* what;
        std::string in;
        std::string body;
        PageCharset readAs;
    };
    // A declared charset outside the supported ones is read as Windows-1252, so bytes that would
    // form tags in UTF-7 stay plain text. With nothing declared, valid UTF-8 is read as UTF-8 and
    // anything else as Windows-1252. The literal after \xFC is split because the c of "ck" would
    // otherwise be read as a further hex digit.
    const Case cases[] = {
        {"Windows-1252 declared", "<meta charset=\"windows-1252\">Gl\xFC" "ck \x80 \xF7", "Gl\u00fcck \u20ac \u00f7",
         PageCharset::windows1252},
        {"http-equiv, ISO-8859-1 read as Windows-1252",
         "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-1\">\xDC\x80", "\u00dc\u20ac",
         PageCharset::windows1252},
        {"ISO-8859-15", "<meta charset=\"iso-8859-15\">\xA4\xBD\xE9", "\u20ac\u0153\u00e9", PageCharset::iso8859_15},
        {"UTF-8 declared, a bad byte replaced", "<meta charset=\"UTF-8\">J\xC3\xA9r\xF4me", "J\u00e9r\ufffdme",
         PageCharset::utf8},
        {"UTF-8 undeclared", "J\xC3\xA9r\xC3\xB4me", "J\u00e9r\u00f4me", PageCharset::utf8},
        {"a meta after the text holds for the whole page", "\xE9<meta charset=\"latin1\">", "\u00e9", PageCharset::windows1252},
        {"every high byte, undeclared and not UTF-8", high, highCp1252, PageCharset::windows1252},
        {"US-ASCII read as Windows-1252", "<meta charset=\"us-ascii\">\x80", "\u20ac", PageCharset::windows1252},
        {"utf-7 read as Windows-1252: its markup stays text", "<meta charset=\"utf-7\">+ADw-table+AD4-",
         "+ADw-table+AD4-", PageCharset::windows1252},
        {"ibm037 read as Windows-1252", "<meta charset=\"ibm037\">\x4C\xA3\x81\x6E", "L\u00a3\ufffdn",
         PageCharset::windows1252},
        {"utf-16 read as Windows-1252", "<meta charset=\"utf-16\">a\xE9", "a\u00e9", PageCharset::windows1252},
        {"NUL dropped", std::string("a\0b", 3), "ab", PageCharset::utf8},
        {"meta refresh dropped", "<meta http-equiv=refresh content=\"0; url=http://127.0.0.1:9/\">r", "r",
         PageCharset::utf8},
        {"charset name checked", "<meta charset=\"win 1252;x\">t\xFC", "t\u00fc", PageCharset::windows1252},
    };
    for (const Case& c : cases) {
        const highscore::CleanPage page = cleanPage(c.in);
        EXPECT_EQ(page.html, head + "<body>" + c.body + "</body></html>") << c.what;
        EXPECT_EQ(page.readAs, c.readAs) << c.what;
    }
    // a UTF-8 page cut inside a character by the text limit is still read as UTF-8
    for (const std::string odd : {"", "x"}) {
        // Each character takes two bytes, so the 160,000 bytes run past the text limit. The
        // leading "x" shifts the pairs by one byte, so in one of the two runs a limit at a fixed
        // byte falls inside a character. That broken half must not make the page look like
        // Windows-1252.
        const highscore::CleanPage cut = cleanPage(servicePage(odd + repeated("\xC3\xA9", 80'000)));
        EXPECT_TRUE(cut.cut);
        EXPECT_EQ(cut.readAs, PageCharset::utf8) << "offset " << odd.size();
    }
    // the five bytes Windows-1252 leaves undefined
    EXPECT_EQ(cleanPage("\x81\x8D\x8F\x90\x9D").html, head + "<body>\ufffd\ufffd\ufffd\ufffd\ufffd</body></html>");
}

TEST(PageClean, SpansCountTheGridTheyCover)
{
    struct Case {
        const char* what;
        std::string rows;
        bool cut;
    };
    const Case cases[] = {
        {"9 cells of 8 x 8 (576)", spannedRow(9, 8, 8), false},
        {"10 cells of 8 x 8 (640)", spannedRow(10, 8, 8), true},
        {"one cell of 64 x 64", spannedRow(1, 64, 64), true},
        {"rowspan 64 past the end, 9 columns", spannedRow(9, 1, 64), false},
        {"rowspan 64 past the end, 10 columns", spannedRow(10, 1, 64), true},
        {"a wide row then rows of one cell: the grid is 64 wide",
         "<tr><td colspan=64>w</td></tr>" + repeated("<tr><td>x</td></tr>", 8), false},
        {"the same with one row more", "<tr><td colspan=64>w</td></tr>" + repeated("<tr><td>x</td></tr>", 9), true},
        {"empty rows after a wide row count too", "<tr><td colspan=64>w</td></tr>" + repeated("<tr></tr>", 9), true},
        {"rowspans pushing cells right", repeated(spannedRow(1, 1, 64), 16), true},
        {"500 plain cells", repeated("<tr><td>a</td><td>b</td></tr>", 250), false},
    };
    for (const Case& c : cases) {
        const highscore::CleanPage page = cleanPage(servicePage("<table>" + c.rows + "</table>"));
        EXPECT_EQ(page.cut, c.cut) << c.what;
    }
    // within a nested table every grid cell counts twice
    EXPECT_FALSE(cleanPage(servicePage("<table><tr><td><table>" + spannedRow(4, 8, 8) + "</table></td></tr></table>")).cut);
    EXPECT_TRUE(cleanPage(servicePage("<table><tr><td><table>" + spannedRow(5, 8, 8) + "</table></td></tr></table>")).cut);
}

TEST(PageClean, PrepassDepthFollowsTheParser)
{
    // each of these builds a tree as deep as its repeats: the pre-pass cuts them early
    struct Case {
        const char* what;
        std::string unit;
    };
    // In each unit something that looks like a close is none for the parser. In "<b><div></b>" the
    // div stays open, and an end tag with another name closes nothing. In the '=' case the quote
    // belongs to the attribute's name, so the tag ends at the next '>' and the div is real; a scan
    // that saw a quoted value there would miss it. A font left open by its block is opened again
    // for the text that follows.
    const Case cases[] = {
        {"list items in lists", "<ul><li>x"},
        {"definitions in definition lists", "<dl><dd>x"},
        {"a list in each item", "<li><ul>"},
        {"the adoption agency keeps the block", "<b><div></b>"},
        {"an end tag of another unknown name", "<x1></x2>"},
        {"an end tag across a table", "<div><table><tr><td></div>"},
        {"an attribute name starting with '='", "<a =\"><div>"},
        {"a comment ended by --!>", "<!-- --!><div>"},
        {"formatting re-opened in each block", "<div><font color=#1></div>x<div><font color=#2></div>x"},
    };
    for (const Case& c : cases) {
        // pagePrescanCut returns a byte offset into the page. The bound allows the depth limit in
        // units, eight units of slack and 200 bytes for the markup that servicePage puts in front.
        // A scan that missed the nesting would run on through all 10,000 repeats.
        const std::string page = servicePage(repeated(c.unit, 10'000));
        // every unit nests the parser's tree one deeper at least: the pre-pass stops soon
        EXPECT_LT(highscore::pagePrescanCut(page), (highscore::pagePrescanMaxDepth + 8) * c.unit.size() + 200) << c.what;
        EXPECT_TRUE(cleanPage(page).cut) << c.what;
    }
    // gumbo aborts on a select in foreign content in a table unless the cleaner mends it
    for (const char* page : {"<table><math><select><mi><select><table>", "<table><svg><select><foreignObject><select><table>"})
        EXPECT_NE(cleanPage(page).html.find("</html>"), std::string::npos) << page;
    // sloppy but ordinary pages stay whole: unclosed fonts in paragraphs and cells
    EXPECT_FALSE(cleanPage(servicePage(repeated("<p><font color=red>x", 600))).cut);
    // Closing a cell also ends the fonts opened in it, so 400 rows do not nest, and 400 cells are
    // well within the cell limit. A pre-pass that counted unclosed tags alone would cut this page.
    EXPECT_FALSE(cleanPage(servicePage("<table>" + repeated("<tr><td><font color=red>x</td></tr>", 400) + "</table>")).cut);
}

// The cleaning thread's own time in milliseconds: the budget counts that, not what other
// processes of a loaded machine take.
double threadMs()
{
    timespec ts{};
    // This clock covers the calling thread only, so the measurement holds as long as cleanPage
    // does its work on that thread.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    // Seconds and nanoseconds are both brought to milliseconds: 2 s and 500,000 ns give 2000.5.
    // Only the difference between two readings has a meaning.
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Each shape strains a different part of the work, such as text, references, nesting or one
// endless word, and each passes some limit. The page must therefore come out cut, whether a limit
// or the deadline stops it.
TEST(PageClean, OneDeadlineForTheWholeClean)
{
    // 1 MiB inputs of many shapes: each clean ends near its deadline at the latest
    const std::string shapes[] = {
        repeated("word ", 210'000),
        repeated("&amp;&lt; ", 105'000),
        repeated("&#65;", 210'000),
        repeated("<ul><li>x", 116'000),
        repeated("</br>", 210'000),
        repeated("<p><font color=red>x", 52'000),
        repeated("<table><tr><td>", 70'000),
        std::string(1 << 20, 'x'),
    };
    // The count is compared with threadMs, so the budget's unit has to be milliseconds.
    const double budgetMs = static_cast<double>(highscore::pageCleanBudget.count());
    for (const std::string& body : shapes) {
        // The measured span includes servicePage building its page around the body, not the clean
        // alone.
        const double t0 = threadMs();
        const highscore::CleanPage page = cleanPage(servicePage(body));
        const double ms = threadMs() - t0;
        EXPECT_TRUE(page.cut) << body.substr(0, 24);
        EXPECT_LT(ms, 2 * budgetMs) << body.substr(0, 24);  // the deadline, and the writing of what was parsed
    }
}

TEST(PageClean, LimitsCutThePageWithOneLineAtItsEnd)
{
    struct Case {
        const char* what;
        std::string in;
        bool cut;
        std::size_t tables;  // tables left
    };
    const Case cases[] = {
        {"3 nested tables", nestedTables(3), false, 3},
        {"4 nested tables", nestedTables(4), true, 3},
        {"30 nested tables", nestedTables(30), true, 3},
        {"3 tables side by side", servicePage(repeated(nestedTables(1), 3)), false, 3},
        {"depth 32", repeated("<div>", 30) + "x", false, 0},   // html and body are two of 32
        {"depth 33", repeated("<div>", 31) + "x", true, 0},
        {"600 cells", servicePage("<table>" + repeated("<tr><td>a</td><td>b</td></tr>", 300) + "</table>"), false, 1},
        {"601 cells", servicePage("<table>" + repeated("<tr><td>a</td><td>b</td></tr>", 300) + "<tr><td>c</td></tr></table>"), true, 1},
        // a cell counts once for each table around it, text once more for each
        {"599 cells weighed in a table in a table",
         servicePage("<table><tr><td><table>" + repeated("<tr><td>a</td></tr>", 299) + "</table></td></tr></table>"), false, 2},
        {"601 cells weighed in a table in a table",
         servicePage("<table><tr><td><table>" + repeated("<tr><td>a</td></tr>", 300) + "</table></td></tr></table>"), true, 2},
        {"text in a table at its limit", servicePage("<table><tr><td>" + repeated("1234567 ", 8 * 1024 - 20) + "</table>"), false, 1},
        {"text in a table beyond", servicePage("<table><tr><td>" + repeated("1234567 ", 8 * 1024) + "</table>"), true, 1},
        {"text in three tables beyond",
         servicePage("<table><tr><td><table><tr><td><table><tr><td>" + repeated("1234567 ", 4 * 1024) + "</table></table></table>"),
         true, 3},
        {"text at its limit", servicePage(repeated("1234567 ", 16 * 1024 - 20)), false, 0},
        {"text beyond", servicePage(repeated("1234567 ", 16 * 1024)), true, 0},
        {"word of 512", servicePage("<b>" + std::string(256, 'w') + "</b><i>" + std::string(256, 'w') + "</i>"), false, 0},
        {"word of 513 across elements", servicePage("<b>" + std::string(256, 'w') + "</b><i>" + std::string(257, 'w') + "</i>"), true, 0},
        {"words broken by cells", servicePage("<table><tr><td>" + std::string(500, 'w') + "<td>" + std::string(500, 'w') + "</table>"), false, 1},
        // html, head and body are three of the elements
        {"elements at their limit", "<html><head></head><body>" + repeated("<br>", highscore::pageMaxElements - 3), false, 0},
        {"one element beyond", "<html><head></head><body>" + repeated("<br>", highscore::pageMaxElements - 2), true, 0},
    };
    for (const Case& c : cases) {
        const highscore::CleanPage page = cleanPage(c.in);
        EXPECT_EQ(page.cut, c.cut) << c.what;
        EXPECT_EQ(count(page.html, std::string(pageCutLine)), c.cut ? 1u : 0u) << c.what;
        EXPECT_EQ(count(page.html, "<table"), c.tables) << c.what;
        EXPECT_EQ(count(page.html, "<table"), count(page.html, "</table>")) << c.what;
        if (c.cut) {
            // the line ends the page: only closing tags follow it
            const std::string tail = page.html.substr(page.html.find(pageCutLine) + pageCutLine.size());
            EXPECT_EQ(tail, "\r\n</body></html>") << c.what;
        }
    }
}

TEST(PageClean, HostilePagesComeOutSmallAndBalanced)
{
    for (const HostilePage& p : hostilePages()) {
        // Text is written with its "<" escaped, so each "<" in the output starts a tag. Taking
        // away the "</" hits leaves the start tags, and since those hits are a subset the unsigned
        // subtraction below cannot wrap.
        const highscore::CleanPage page = cleanPage(p.bytes);
        EXPECT_EQ(page.cut, p.cut) << p.name;
        EXPECT_LE(count(page.html, "<table"), 3u) << p.name;
        // the page's elements, the head's charset and the cut line
        EXPECT_LE(count(page.html, "<") - count(page.html, "</"), highscore::pageMaxElements + 2) << p.name;
        EXPECT_EQ(page.html.find("<script"), std::string::npos) << p.name;
        // This looks for the bare word, not for an attribute, so a hostile page whose kept text
        // contained "href" would fail here too.
        EXPECT_EQ(page.html.find("href"), std::string::npos) << p.name;
        EXPECT_EQ(page.html.find("http-equiv"), std::string::npos) << p.name;
    }
}

}  // namespace
