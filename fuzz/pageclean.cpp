// SPDX-License-Identifier: GPL-3.0-or-later
// The page cleaner on any bytes, its promises checked on every output by a reader of its
// own: UTF-8 throughout and declared so; only whitelisted elements and attributes, every
// tag balanced; nesting, tables, elements, weighted cells, text and words within their
// limits; the cut line, when there is one, ends the page.
#include "fuzz/check.h"
#include "pages/pageclean.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace highscore;

// Compares exactly, case included, so an upper-case tag or attribute name in the output fails the
// whitelist checks.
bool oneOf(std::string_view name, std::initializer_list<std::string_view> names)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool isElement(std::string_view n)
{
    return oneOf(n, {"html", "head", "title", "meta", "body", "center", "font", "h1", "h2", "h3", "h4", "h5", "h6",
                     "p", "br", "hr", "b", "i", "u", "em", "strong", "small", "big", "pre", "tt", "ul", "ol", "li",
                     "dl", "dt", "dd", "table", "tr", "td", "th", "caption", "span", "div", "a", "img"});
}
// These elements never go on the stack of open elements, so an end tag for one of them breaks the
// balance check.
bool isVoid(std::string_view n) { return oneOf(n, {"br", "hr", "img", "meta"}); }
// Depends on the element in two cases: meta may carry nothing but charset, and src belongs to img
// alone. The remaining names are accepted on any other element; href is not among them, so a link
// target on an a element fails.
bool isAttribute(std::string_view element, std::string_view n)
{
    if (element == "meta")
        return n == "charset";
    if (n == "src")
        return element == "img";
    return oneOf(n, {"color", "bgcolor", "bordercolor", "text", "align", "valign", "face", "size", "colspan",
                     "rowspan", "width", "style", "border", "cellspacing", "cellpadding"});
}
// Elements whose start or end tag ends the current word. Inline ones such as b or span do not, so
// ab<b>cd</b> counts as one word of four characters.
bool breaks(std::string_view n)
{
    return oneOf(n, {"br", "p", "div", "td", "th", "tr", "li", "table", "hr", "h1", "h2", "h3", "h4", "h5", "h6",
                     "center", "dt", "dd", "ul", "ol", "dl", "caption", "pre"});
}

// Length of the UTF-8 sequence at s[i] (a shortest form, no surrogate, at most U+10FFFF), 0 if none.
std::size_t utf8Length(std::string_view s, std::size_t i)
{
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80)
        return 1;
    std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    // The lead bytes refused here can't start a valid sequence, and the size test keeps the loop
    // below from reading past the end.
    if (n == 0 || b > 0xF4 || b == 0xC0 || b == 0xC1 || i + n > s.size())
        return 0;
    // The mask keeps the payload bits of the lead byte. For E2 82 AC, n is 3 and the mask 0x0F, so
    // cp goes from 0x2 to 0x82 to 0x20AC.
    char32_t cp = b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    // Smallest code point that needs n bytes, indexed by n. E0 80 80 decodes to 0, below 0x800,
    // and is refused as an overlong form.
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

struct Table {
    std::size_t weight;  // the tables around a cell, this one included
};

// Reads the page once from left to right, keeping a stack of open elements and running totals. The
// cut line, if present, splits the page first: the part before it gets the full check, the part
// after it may only close what the stack still holds. Any broken promise aborts inside FUZZ_CHECK,
// so later code can rely on the earlier checks.
void checkPage(const CleanPage& page)
{
    std::string_view html = page.html;
    const std::string cutLine = std::string(pageCutLine) + "\r\n";
    const std::size_t cutAt = html.find(pageCutLine);
    // Works both ways: a cut line without the flag fails just as the flag without a cut line does.
    FUZZ_CHECK((cutAt != std::string_view::npos) == page.cut, "the cut line exactly when cut");
    std::string_view tail;
    if (page.cut) {
        FUZZ_CHECK(html.find(pageCutLine, cutAt + 1) == std::string_view::npos, "one cut line");
        FUZZ_CHECK(html.substr(cutAt, cutLine.size()) == cutLine, "the cut line and a line end");
        // The tail has to be taken before html is shortened, since both are views cut from the
        // same text.
        tail = html.substr(cutAt + cutLine.size());
        html = html.substr(0, cutAt);
    }

    std::vector<std::string> open;
    int tables = 0;
    std::size_t elements = 0, cells = 0, text = 0, word = 0;
    bool charsetDeclared = false;
    // Runs once per UTF-8 sequence or character reference. Text weighs more inside tables: a
    // character within two nested tables adds 3 to the total. A space resets the word length but
    // still counts as text.
    auto character = [&](bool space) {
        text += 1 + static_cast<std::size_t>(tables);
        word = space ? 0 : word + 1;
        FUZZ_CHECK(text <= pageMaxTextBytes, "text within its limit");
        FUZZ_CHECK(word <= pageMaxWordBytes, "words within their limit");
    };
    // The loop header has no step; each branch moves i past what it has read.
    for (std::size_t i = 0; i < html.size();) {
        const char c = html[i];
        if (c == '<') {
            // The first '>' ends the tag even inside a quoted value, so a value containing one is
            // cut short and fails the attribute checks.
            const std::size_t end = html.find('>', i);
            FUZZ_CHECK(end != std::string_view::npos, "a tag ends");
            const std::string_view tag = html.substr(i + 1, end - i - 1);
            i = end + 1;
            if (!tag.empty() && tag[0] == '/') {
                // The end tag must name the innermost open element exactly; a trailing blank or a
                // crossed pair such as <b><i></b> fails.
                FUZZ_CHECK(!open.empty() && open.back() == tag.substr(1), "end tags balanced");
                if (open.back() == "table")
                    --tables;
                if (breaks(open.back()))
                    word = 0;
                open.pop_back();
                continue;
            }
            // Without a blank, find returns npos and min picks the tag size, so the name is the
            // whole tag and attrs stays empty.
            const std::size_t blank = std::min(tag.find(' '), tag.size());
            const std::string name(tag.substr(0, blank));
            FUZZ_CHECK(isElement(name), "only whitelisted elements");
            FUZZ_CHECK(++elements <= pageMaxElements + 1, "elements within their limit (and the head's charset)");
            std::string_view attrs = tag.substr(blank);
            long colspan = 1, rowspan = 1;
            // Each turn takes one attribute off the front, in the strict form of a blank, a name,
            // an equals sign and a double-quoted value. Anything left over has to start with a
            // blank again.
            while (!attrs.empty()) {
                FUZZ_CHECK(attrs[0] == ' ', "attributes apart");
                const std::size_t eq = attrs.find("=\"");
                FUZZ_CHECK(eq != std::string_view::npos, "attribute values quoted");
                const std::string_view attr = attrs.substr(1, eq - 1);
                const std::size_t close = attrs.find('"', eq + 2);
                FUZZ_CHECK(close != std::string_view::npos, "attribute values end");
                const std::string_view value = attrs.substr(eq + 2, close - eq - 2);
                FUZZ_CHECK(isAttribute(name, attr), "only whitelisted attributes");
                FUZZ_CHECK(value.find_first_of("<>") == std::string_view::npos, "no markup in values");
                if (attr == "colspan" || attr == "rowspan") {
                    // Checking for one or two digits first means stol can neither throw nor
                    // overflow.
                    FUZZ_CHECK(!value.empty() && value.size() <= 2
                                   && std::all_of(value.begin(), value.end(), [](char d) { return d >= '0' && d <= '9'; }),
                               "spans are small numbers");
                    const long span = std::stol(std::string(value));
                    FUZZ_CHECK(span >= 1 && span <= pageMaxSpan, "spans clamped");
                    (attr == "colspan" ? colspan : rowspan) = span;
                }
                if (attr == "charset") {
                    FUZZ_CHECK(value == "utf-8", "the one encoding declared");
                    charsetDeclared = true;
                }
                attrs = attrs.substr(close + 1);
            }
            if (name == "td" || name == "th") {
                // A cell weighs its span area times the table depth: colspan 2 and rowspan 3 in a
                // table within a table count 2 * 3 * 2 = 12. The lower bound of 1 makes a cell
                // outside any table count too.
                cells += static_cast<std::size_t>(colspan * rowspan) * static_cast<std::size_t>(std::max(1, tables));
                FUZZ_CHECK(cells <= pageMaxTableCells, "weighted cells within their limit");
            }
            if (breaks(name))
                word = 0;
            if (isVoid(name))
                continue;
            open.push_back(name);
            FUZZ_CHECK(open.size() <= static_cast<std::size_t>(pageMaxNestingDepth), "nesting within its limit");
            // The increment inside the check happens exactly once, because FUZZ_CHECK evaluates
            // its condition a single time.
            if (name == "table")
                FUZZ_CHECK(++tables <= pageMaxNestedTables, "nested tables within their limit");
            continue;
        }
        FUZZ_CHECK(c != '>', "no bare '>' in text");
        if (c == '&') {
            const std::size_t semi = html.find(';', i);
            // The distance is tested only once a semicolon is found. The longest accepted
            // reference, &quot;, has it 5 places on; the exact list below decides.
            FUZZ_CHECK(semi != std::string_view::npos && semi - i <= 6, "references end");
            const std::string_view ref = html.substr(i, semi - i + 1);
            FUZZ_CHECK(ref == "&amp;" || ref == "&lt;" || ref == "&gt;" || ref == "&quot;", "only markup escapes");
            i = semi + 1;
            character(false);
            continue;
        }
        const std::size_t n = utf8Length(html, i);
        FUZZ_CHECK(n != 0, "valid UTF-8");
        FUZZ_CHECK(c != '\0', "no NUL");
        // Only ASCII blanks end a word. A multi-byte sequence starts with a byte of 0x80 or more,
        // so even a no-break space lengthens the word.
        character(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f');
        i += n;
    }
    if (page.cut) {
        // only end tags after the cut line, closing what was open
        for (std::size_t i = 0; i < tail.size();) {
            // The stack carries over from the part before the cut, so these tags must close its
            // elements from the innermost outwards.
            FUZZ_CHECK(tail.substr(i, 2) == "</", "only end tags after the cut line");
            const std::size_t end = tail.find('>', i);
            FUZZ_CHECK(end != std::string_view::npos && !open.empty() && tail.substr(i + 2, end - i - 2) == open.back(),
                       "end tags after the cut line balanced");
            open.pop_back();
            i = end + 1;
        }
    }
    // Holds for both cases: an uncut page has to close everything in its own markup, a cut one by
    // the end of the tail.
    FUZZ_CHECK(open.empty(), "every element closed");
    // The declaration is required only where the page contains a head tag.
    FUZZ_CHECK(charsetDeclared || page.html.find("<head>") == std::string::npos, "the encoding declared in the head");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    // The temporary page lives until checkPage returns, which keeps the views into its html valid.
    checkPage(cleanPage(in));
    return 0;
}
