// SPDX-License-Identifier: GPL-3.0-or-later
// The page cleaner over bytes: the whitelist, the limits and the cut line, text bytes
// and the declared charset kept.
#include "pages/pageclean.h"
#include "hostile_pages.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using highscore::cleanPage;
using highscore::pageCutLine;

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(PageClean, WhitelistKeepsPresentationDropsTheRest)
{
    struct Case {
        const char* what;
        std::string in;
        std::string out;  // the body's contents
    };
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
        {"spans clamped", "<table><tr><td colspan=99999999 rowspan=70>x</td></tr></table>",
         "<table><tr><td colspan=\"64\" rowspan=\"64\">x</td></tr></table>"},
        {"bad attribute values dropped", "<font color=\"red;x\" size=12 face=\"a<b\">t</font>", "<font>t</font>"},
        {"markup in text escaped", "1 &lt; 2 &amp;&gt; 3", "1 &lt; 2 &amp;&gt; 3"},
        {"references beyond ASCII", "&euro;&#252;", "&#8364;&#252;"},
        {"comments dropped", "a<!-- <table> -->b", "ab"},
        {"image source kept", "<img src=\"rank.png\" width=10 border=0 onerror=x>", "<img src=\"rank.png\" width=\"10\" border=\"0\">"},
        {"svg dropped", "<svg><text>s</text></svg>t", "t"},
    };
    for (const Case& c : cases) {
        const highscore::CleanPage page = cleanPage("<html><head></head><body>" + c.in + "</body></html>");
        EXPECT_EQ(page.html, "<html><head></head><body>" + c.out + "</body></html>") << c.what;
        EXPECT_FALSE(page.cut) << c.what;
    }
}

TEST(PageClean, TextKeepsItsBytesAndTheDeclaredCharset)
{
    std::string high;
    for (int b = 0x80; b <= 0xFF; ++b)
        high.push_back(static_cast<char>(b));
    struct Case {
        const char* what;
        std::string in;
        std::string out;
        std::string charset;
    };
    const Case cases[] = {
        {"Windows-1252 declared", "<meta charset=\"windows-1252\">Gl\xFC" "ck \x80 \xF7",
         "<html><head><meta charset=\"windows-1252\"></head><body>Gl\xFC" "ck \x80 \xF7</body></html>", "windows-1252"},
        {"http-equiv", "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-1\">\xDC",
         "<html><head><meta charset=\"ISO-8859-1\"></head><body>\xDC</body></html>", "ISO-8859-1"},
        {"UTF-8 undeclared", "J\xC3\xA9r\xC3\xB4me", "<html><head></head><body>J\xC3\xA9r\xC3\xB4me</body></html>", ""},
        {"every high byte", high, "<html><head></head><body>" + high + "</body></html>", ""},
        {"NUL dropped", std::string("a\0b", 3), "<html><head></head><body>ab</body></html>", ""},
        {"meta refresh dropped", "<meta http-equiv=refresh content=\"0; url=http://127.0.0.1:9/\">r",
         "<html><head></head><body>r</body></html>", ""},
        {"charset name checked", "<meta charset=\"win 1252;x\">t", "<html><head></head><body>t</body></html>", ""},
    };
    for (const Case& c : cases) {
        const highscore::CleanPage page = cleanPage(c.in);
        EXPECT_EQ(page.html, c.out) << c.what;
        EXPECT_EQ(page.charset, c.charset) << c.what;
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
        {"1000 cells", servicePage("<table>" + repeated("<tr><td>a</td><td>b</td></tr>", 500) + "</table>"), false, 1},
        {"1001 cells", servicePage("<table>" + repeated("<tr><td>a</td><td>b</td></tr>", 500) + "<tr><td>c</td></tr></table>"), true, 1},
        // a cell counts once for each table around it, text once more for each
        {"999 cells weighed in a table in a table",
         servicePage("<table><tr><td><table>" + repeated("<tr><td>a</td></tr>", 499) + "</table></td></tr></table>"), false, 2},
        {"1001 cells weighed in a table in a table",
         servicePage("<table><tr><td><table>" + repeated("<tr><td>a</td></tr>", 500) + "</table></td></tr></table>"), true, 2},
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
        {"20000 elements", "<html><head></head><body>" + repeated("<br>", 19'997), false, 0},
        {"20001 elements", "<html><head></head><body>" + repeated("<br>", 19'998), true, 0},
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
        const highscore::CleanPage page = cleanPage(p.bytes);
        EXPECT_EQ(page.cut, p.cut) << p.name;
        EXPECT_LE(count(page.html, "<table"), 3u) << p.name;
        EXPECT_LE(count(page.html, "<") - count(page.html, "</"), highscore::pageMaxElements) << p.name;
        EXPECT_EQ(page.html.find("<script"), std::string::npos) << p.name;
        EXPECT_EQ(page.html.find("href"), std::string::npos) << p.name;
        EXPECT_EQ(page.html.find("http-equiv"), std::string::npos) << p.name;
    }
}

}  // namespace
