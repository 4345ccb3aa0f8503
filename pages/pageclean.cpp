// SPDX-License-Identifier: GPL-3.0-or-later
#include "pages/pageclean.h"

#include "protocol/text.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace highscore {
namespace {

// The parse's budget counts the CPU time of its own thread: other work on a busy machine
// does not use it up, so the same page is cut or kept wherever it is cleaned. Where that
// clock is missing the steady clock stands in.
std::chrono::nanoseconds parseClockNow()
{
    timespec t{};
    // The deadline is a reading of this function plus the budget and is compared only with later
    // readings, so it does not matter where either clock starts counting.
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) == 0)
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    return std::chrono::steady_clock::now().time_since_epoch();
}

// Bytes 0x80-0xFF travel through the parser as these private-use code points, so
// that every text byte comes back unchanged whatever the page's charset.
constexpr char32_t rawByteBase = 0xF700;

// ---- Lexical pre-pass ------------------------------------------------------------

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Plain ASCII tests without the locale: a byte from 0x80 up is never a letter, whatever the sign
// of char.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isNameChar(char c) { return isAlpha(c) || (c >= '0' && c <= '9'); }

// Compares exactly, so name has to be in lower case already.
bool oneOf(std::string_view name, std::initializer_list<std::string_view> names)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// These have no end tag, so the pre-pass must not keep them open: a long run of br would otherwise
// look like deep nesting.
bool isVoid(std::string_view name)
{
    return oneOf(name, {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta",
                        "param", "source", "track", "wbr", "keygen", "basefont", "bgsound", "frame"});
}

// The pre-pass skips the content of these, so a "<b>" inside a script counts neither as an element
// nor as a level.
bool isRawText(std::string_view name)
{
    return oneOf(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes",
                        "noscript"});
}

// Elements whose end tag may be left out: a start of the same family closes an open one.
int family(std::string_view name)
{
    // The numbers are mere labels and 0 means no family. dt and dd share one because each closes
    // the other, as do td and th.
    if (name == "p") return 1;
    if (name == "li") return 2;
    if (name == "dt" || name == "dd") return 3;
    if (name == "td" || name == "th") return 4;
    if (name == "tr") return 5;
    if (name == "option") return 6;
    return 0;
}

// Where the input stops: before the tag that opens element pageMaxElements + 1 or that
// runs the lexical nesting past pagePrescanMaxDepth; the whole input when neither does.
std::size_t prescanCut(std::string_view in)
{
    // Only the innermost 8 open elements are searched for one of the same family, which bounds the
    // work for each start tag. One further out stays open and keeps the counted depth higher.
    constexpr std::size_t familySearch = 8;
    // Names of the open elements, innermost last; its size is the nesting depth.
    std::vector<std::string> open;
    std::size_t elements = 0;
    std::size_t i = 0;
    const std::size_t n = in.size();
    // Moves i behind the next end mark. Without one, i goes to the end of the input and the scan
    // is over.
    auto skipTo = [&](std::string_view end) {
        const std::size_t at = in.find(end, i);
        i = at == std::string_view::npos ? n : at + end.size();
    };
    while (i < n) {
        const std::size_t lt = in.find('<', i);
        if (lt == std::string_view::npos || lt + 1 >= n)
            break;
        i = lt + 1;
        const char c = in[i];
        if (c == '!') {
            // The search for "-->" starts at the '!', so the short comment "<!-->" ends at once,
            // as it does in HTML.
            if (in.substr(i, 3) == "!--")
                skipTo("-->");
            else
                skipTo(">");
            continue;
        }
        if (c == '?') {
            skipTo(">");
            continue;
        }
        const bool endTag = c == '/';
        if (endTag)
            ++i;
        // Without a letter here there is no tag, as in "a < b"; the search for the next '<' goes
        // on from this byte.
        if (i >= n || !isAlpha(in[i]))
            continue;
        std::string name;
        // 16 characters are enough to tell apart the names listed above, of which the longest have
        // 8. The loop below skips the rest of a longer name.
        while (i < n && isNameChar(in[i]) && name.size() < 16)
            name.push_back(lower(in[i++]));
        while (i < n && isNameChar(in[i]))
            ++i;
        // to the end of the tag; quoted values may hold '>'
        char quote = 0;
        // A quote opens a value only right after '=' and blanks. In title="x>y" the '>' is
        // therefore part of the value, while a stray quote elsewhere cannot hide the end of the
        // tag.
        bool afterEquals = false;
        for (; i < n; ++i) {
            const char t = in[i];
            if (quote) {
                if (t == quote)
                    quote = 0;
            } else if (afterEquals && (t == '"' || t == '\'')) {
                quote = t;
                afterEquals = false;
            } else if (t == '>') {
                break;
            } else if (t == '=') {
                afterEquals = true;
                continue;
            } else if (t != ' ' && t != '\t' && t != '\n' && t != '\r' && t != '\f') {
                afterEquals = false;
            }
        }
        // A tag that the input breaks off has no '>' to step over, but is still counted below.
        if (i < n)
            ++i;
        if (endTag) {
            // An end tag closes the nearest open element of its name together with all opened
            // inside it: with div, b and i open, "</div>" leaves none. Without a match it is
            // ignored.
            for (std::size_t k = open.size(); k > 0; --k) {
                if (open[k - 1] == name) {
                    open.resize(k - 1);
                    break;
                }
            }
            continue;
        }
        // Counted before the void and raw text cases, so those use up the limit too.
        if (++elements > pageMaxElements)
            return lt;
        if (const int f = family(name); f != 0) {
            // With ul, li and b open, a new li first cuts the list back to ul and is then added. A
            // long list without end tags thus stays at the same depth.
            const std::size_t stop = open.size() > familySearch ? open.size() - familySearch : 0;
            for (std::size_t k = open.size(); k > stop; --k) {
                if (family(open[k - 1]) == f) {
                    open.resize(k - 1);
                    break;
                }
            }
        }
        if (isRawText(name)) {
            // its text holds no tags: on to its end tag
            std::size_t at = i;
            for (;;) {
                at = in.find("</", at);
                if (at == std::string_view::npos) {
                    // Without an end tag the rest of the input is raw text and holds no more tags.
                    i = n;
                    break;
                }
                std::size_t k = 0;
                while (k < name.size() && at + 2 + k < n && lower(in[at + 2 + k]) == name[k])
                    ++k;
                if (k == name.size()) {
                    // The main loop reads this end tag next. Raw text elements are never put on
                    // the open list, so it finds no match and closes nothing.
                    i = at;
                    break;
                }
                at += 2;
            }
            continue;
        }
        if (isVoid(name))
            continue;
        open.push_back(std::move(name));
        // Tested after adding, so a depth of exactly pagePrescanMaxDepth still passes.
        if (open.size() > static_cast<std::size_t>(pagePrescanMaxDepth))
            return lt;
    }
    return n;
}

// ---- The parse within a budget ------------------------------------------------------

// Every allocation of one parse comes from here and is given back all at once; past
// the budget of time or memory the parse is abandoned by a jump out of the parser.
struct Arena {
    // Small requests are cut one after another from chunks of this size; a request at least as
    // large gets its own.
    static constexpr std::size_t chunkBytes = 1024 * 1024;
    // Owns the memory. The parsed tree lies in these chunks, so the arena has to outlive every use
    // of the tree.
    std::vector<void*> chunks;
    char* cursor = nullptr;
    std::size_t left = 0;
    // Sum of the rounded requests, not of the chunks taken from malloc.
    std::size_t used = 0;
    std::chrono::nanoseconds deadline{};
    unsigned calls = 0;
    // Points into the frame of parseWithin, so it may be jumped to only while that call runs.
    std::jmp_buf* abandon = nullptr;

    ~Arena()
    {
        for (void* c : chunks)
            std::free(c);
    }
};

void* arenaAllocate(void* userdata, size_t size)
{
    auto* a = static_cast<Arena*>(userdata);
    // Rounds up to a multiple of 16, so 1 becomes 16 and 17 becomes 32. Each piece then starts at
    // a multiple of 16 from the start of its chunk.
    size = (size + 15) & ~static_cast<size_t>(15);
    a->used += size;
    // The clock is read at every 64th call only, to keep small allocations cheap; the memory
    // budget is tested at each call.
    if (a->used > pageParseMemoryBytes || ((++a->calls & 63) == 0 && parseClockNow() > a->deadline))
        std::longjmp(*a->abandon, 1);
    if (size > a->left) {
        const std::size_t bytes = std::max(size, Arena::chunkBytes);
        void* chunk = std::malloc(bytes);
        // A failed malloc leaves by the same way as a spent budget, so the parser never sees a
        // null pointer.
        if (!chunk)
            std::longjmp(*a->abandon, 1);
        // Noted before any of it is handed out, so the destructor also frees it when a later call
        // jumps out of the parser.
        a->chunks.push_back(chunk);
        if (size >= Arena::chunkBytes)
            return chunk;  // a chunk of its own; the current one goes on
        // What was left of the previous chunk is given up; it stays allocated until the arena
        // goes.
        a->cursor = static_cast<char*>(chunk);
        a->left = bytes;
    }
    void* p = a->cursor;
    a->cursor += size;
    a->left -= size;
    return p;
}

// Single pieces are not given back, and used does not fall when the parser frees something.
void arenaFree(void*, void*) {}

// nullptr when the budget ran out. Nothing with a destructor lives in this frame.
GumboOutput* parseWithin(Arena& arena, const std::string& text)
{
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = arenaAllocate;
    options.deallocator = arenaFree;
    options.userdata = &arena;
    // The parser keeps no list of parse errors, which would otherwise take arena memory on a badly
    // formed page.
    options.max_errors = 0;
    std::jmp_buf abandon;
    arena.abandon = &abandon;
    // The jump target and the deadline have to be set before the parse, since arenaAllocate uses
    // both.
    arena.deadline = parseClockNow() + pageParseBudget;
    // setjmp gives 0 the first time; a longjmp from arenaAllocate comes back here with 1. The
    // parser's frames are skipped without cleanup, and its memory remains with the arena.
    if (setjmp(abandon) != 0)
        return nullptr;
    // The tree refers to the arena and to the text, so the caller has to keep both while it reads
    // the tree.
    return gumbo_parse_with_options(&options, text.data(), text.size());
}

std::string toParserText(std::string_view bytes)
{
    std::string out;
    // A high byte grows to three bytes, so this is enough for text with up to a quarter of them;
    // beyond that the string grows by itself.
    out.reserve(bytes.size() + bytes.size() / 2);
    for (const char c : bytes) {
        // As unsigned, 0xE9 is 233 and becomes U+F7E9; a signed char would be negative and pass
        // for ASCII below.
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80)
            out.push_back(c);
        else
            highscore::appendUtf8(out, rawByteBase + b);
    }
    return out;
}

// ---- Writing the page back ----------------------------------------------------------

// Text written so far, against pageMaxTextBytes and pageMaxWordBytes.
struct TextBudget {
    // Counts characters of parser text, each times weight, so a raw byte counts once although it
    // is three bytes of UTF-8.
    std::size_t bytes = 0;
    std::size_t word = 0;    // the current run without a break point
    std::size_t weight = 1;  // text in a table is laid out again for each table around it
};

// A no-break space is not among these: it comes as U+00A0 or, from a raw byte, as U+F7A0, and
// lengthens the word.
bool isSpace(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Appends parser text (UTF-8) as page bytes: raw bytes as they came, characters from
// character references as numeric references, markup characters escaped. With a
// budget, stops before the character that would pass it and returns false.
bool appendText(std::string& out, const char* text, bool attribute, TextBudget* budget = nullptr)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        // The lead byte tells how many bytes follow and which of its bits belong to the character.
        char32_t cp = *p;
        int extra = 0;
        if (cp >= 0xF0) {
            cp &= 0x07;
            extra = 3;
        } else if (cp >= 0xE0) {
            cp &= 0x0F;
            extra = 2;
        } else if (cp >= 0xC0) {
            cp &= 0x1F;
            extra = 1;
        }
        ++p;
        // Stops at a byte that does not continue the character, so the closing zero is never
        // stepped over.
        for (int k = 0; k < extra && (*p & 0xC0) == 0x80; ++k, ++p)
            cp = (cp << 6) | (*p & 0x3F);
        if (budget) {
            budget->word = isSpace(cp) ? 0 : budget->word + 1;
            budget->bytes += budget->weight;
            if (budget->bytes > pageMaxTextBytes || budget->word > pageMaxWordBytes)
                return false;
        }
        if (cp >= rawByteBase + 0x80 && cp <= rawByteBase + 0xFF) {
            // U+F7E9 minus the base is 0xE9 again, the byte the page came with.
            out.push_back(static_cast<char>(cp - rawByteBase));
        } else if (cp >= 0x80) {
            // The parser has resolved "&eacute;" to U+00E9; written as "&#233;" it reads the same
            // in any charset the page declares.
            out += "&#" + std::to_string(static_cast<std::uint32_t>(cp)) + ";";
        } else if (cp == '&') {
            out += "&amp;";
        } else if (cp == '<') {
            out += "&lt;";
        } else if (cp == '>') {
            out += "&gt;";
        } else if (cp == '"' && attribute) {
            // open() puts values between double quotes, so a bare one would end the value early.
            out += "&quot;";
        } else if (cp != 0) {
            out.push_back(static_cast<char>(cp));
        }
    }
    return true;
}

// element is written with its tags, unwrap loses the tags but keeps its children, and drop loses
// the element with all it holds.
enum class Keep { element, unwrap, drop };

Keep keepOf(const GumboElement& e)
{
    // Elements of embedded SVG and MathML go with their whole content.
    if (e.tag_namespace != GUMBO_NAMESPACE_HTML)
        return Keep::drop;
    switch (e.tag) {
    case GUMBO_TAG_HTML: case GUMBO_TAG_HEAD: case GUMBO_TAG_TITLE: case GUMBO_TAG_META:
    case GUMBO_TAG_BODY: case GUMBO_TAG_CENTER: case GUMBO_TAG_FONT:
    case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5:
    case GUMBO_TAG_H6: case GUMBO_TAG_P: case GUMBO_TAG_BR: case GUMBO_TAG_HR: case GUMBO_TAG_B:
    case GUMBO_TAG_I: case GUMBO_TAG_U: case GUMBO_TAG_EM: case GUMBO_TAG_STRONG: case GUMBO_TAG_SMALL:
    case GUMBO_TAG_BIG: case GUMBO_TAG_PRE: case GUMBO_TAG_TT: case GUMBO_TAG_UL: case GUMBO_TAG_OL:
    case GUMBO_TAG_LI: case GUMBO_TAG_DL: case GUMBO_TAG_DT: case GUMBO_TAG_DD: case GUMBO_TAG_TABLE:
    case GUMBO_TAG_TR: case GUMBO_TAG_TD: case GUMBO_TAG_TH: case GUMBO_TAG_CAPTION: case GUMBO_TAG_SPAN:
    case GUMBO_TAG_DIV: case GUMBO_TAG_A: case GUMBO_TAG_IMG:
        return Keep::element;
    case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_TEMPLATE: case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_OBJECT: case GUMBO_TAG_EMBED: case GUMBO_TAG_NOSCRIPT: case GUMBO_TAG_NOEMBED:
    case GUMBO_TAG_NOFRAMES: case GUMBO_TAG_SELECT: case GUMBO_TAG_TEXTAREA: case GUMBO_TAG_APPLET:
    case GUMBO_TAG_FRAMESET: case GUMBO_TAG_FRAME: case GUMBO_TAG_LINK: case GUMBO_TAG_BASE:
    case GUMBO_TAG_BUTTON: case GUMBO_TAG_INPUT: case GUMBO_TAG_AUDIO: case GUMBO_TAG_VIDEO:
    case GUMBO_TAG_CANVAS: case GUMBO_TAG_MAP: case GUMBO_TAG_DATALIST:
        return Keep::drop;
    default:
        // Tags named in neither list, unknown ones included, lose only their markup; their text
        // stays on the page.
        return Keep::unwrap;
    }
}

// Elements that start a new line: a word never runs across them.
bool breaksWords(GumboTag tag)
{
    switch (tag) {
    case GUMBO_TAG_BR: case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_TD: case GUMBO_TAG_TH:
    case GUMBO_TAG_TR: case GUMBO_TAG_LI: case GUMBO_TAG_TABLE: case GUMBO_TAG_HR: case GUMBO_TAG_H1:
    case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6:
    case GUMBO_TAG_CENTER: case GUMBO_TAG_DT: case GUMBO_TAG_DD: case GUMBO_TAG_UL: case GUMBO_TAG_OL:
    case GUMBO_TAG_DL: case GUMBO_TAG_CAPTION: case GUMBO_TAG_PRE:
        return true;
    default:
        // Inline elements do not end a word: "<b>ab</b>cd" is one run of four characters.
        return false;
    }
}

// The void ones among the elements that keepOf keeps. A further void element kept there has to be
// added here, or it would be given an end tag and take up a nesting level.
bool isVoidTag(GumboTag tag)
{
    return tag == GUMBO_TAG_BR || tag == GUMBO_TAG_HR || tag == GUMBO_TAG_IMG || tag == GUMBO_TAG_META;
}

bool allCharsIn(std::string_view v, bool (*ok)(char))
{
    // An empty or overlong value fails, so the callers drop it just like one with a wrong
    // character.
    return !v.empty() && v.size() <= pageMaxAttributeBytes && std::all_of(v.begin(), v.end(), ok);
}

bool numberChar(char c) { return (c >= '0' && c <= '9'); }
bool colourChar(char c) { return isNameChar(c) || c == '#'; }
bool wordChar(char c) { return isAlpha(c); }
bool faceChar(char c) { return isNameChar(c) || c == ' ' || c == ',' || c == '-' || c == '_'; }
bool charsetChar(char c) { return isNameChar(c) || c == '-' || c == '_' || c == '.' || c == ':'; }

// The value written for a presentation attribute, empty when it is dropped.
std::string attributeValue(std::string_view name, std::string_view v)
{
    if (name == "color" || name == "bgcolor" || name == "bordercolor" || name == "text")
        return allCharsIn(v, colourChar) ? std::string(v) : std::string();
    if (name == "align" || name == "valign")
        return allCharsIn(v, wordChar) && v.size() <= 8 ? std::string(v) : std::string();
    if (name == "face")
        return allCharsIn(v, faceChar) ? std::string(v) : std::string();
    if (name == "size") {
        // One digit with an optional sign: "3" and "+1" pass, "10" and a lone "+" are dropped.
        const std::string_view digits = (!v.empty() && (v[0] == '+' || v[0] == '-')) ? v.substr(1) : v;
        return allCharsIn(digits, numberChar) && digits.size() <= 1 ? std::string(v) : std::string();
    }
    if (name == "colspan" || name == "rowspan") {
        if (!allCharsIn(v, numberChar))
            return {};
        // More than three digits count as pageMaxSpan at once, so atoi sees 999 at most and cannot
        // overflow. The next line lifts "0" to "1".
        const int span = v.size() > 3 ? pageMaxSpan : std::min(pageMaxSpan, std::atoi(std::string(v).c_str()));
        return std::to_string(std::max(1, span));
    }
    if (name == "width") {
        // Up to four digits with an optional percent sign: "640" and "50%" pass, "50px" is
        // dropped.
        const std::string_view digits = (!v.empty() && v.back() == '%') ? v.substr(0, v.size() - 1) : v;
        return allCharsIn(digits, numberChar) && digits.size() <= 4 ? std::string(v) : std::string();
    }
    if (name == "style") {
        // Only "font-size:Npx", blanks and a final ';' allowed; anything else drops it.
        std::string compact;
        for (char c : v.substr(0, pageMaxAttributeBytes))
            if (c != ' ')
                compact += lower(c);
        if (!compact.empty() && compact.back() == ';')
            compact.pop_back();
        constexpr std::string_view prefix = "font-size:";
        if (v.size() > pageMaxAttributeBytes || !compact.starts_with(prefix) || !compact.ends_with("px"))
            return {};
        // The prefix ends in ':' and so cannot overlap the "px", which keeps this length from
        // going below zero. "font-size:px" leaves no digits and is dropped by the next test.
        const std::string digits = compact.substr(prefix.size(), compact.size() - prefix.size() - 2);
        if (!allCharsIn(digits, numberChar) || digits.size() > 2)
            return {};
        const int px = std::atoi(digits.c_str());
        // Written anew from the number, so "Font-Size: 12px;" comes out as "font-size:12px" when
        // 12 is within the limits.
        return px >= pageMinFontPx && px <= pageMaxFontPx ? "font-size:" + std::to_string(px) + "px" : std::string();
    }
    if (name == "border" || name == "cellspacing" || name == "cellpadding")
        return allCharsIn(v, numberChar) && v.size() <= 2 ? std::string(v) : std::string();
    // Every other attribute is dropped, among them href and event handlers such as onclick.
    return {};
}

// "text/html; charset=windows-1252" -> "windows-1252"
std::string charsetFromContent(std::string_view content)
{
    // Lowering keeps the length, so positions found in the copy also hold in content, from which
    // the name is taken in its own case.
    std::string lowered(content);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), lower);
    const std::size_t at = lowered.find("charset");
    if (at == std::string::npos)
        return {};
    std::size_t i = lowered.find('=', at);
    if (i == std::string::npos)
        return {};
    ++i;
    while (i < content.size() && (content[i] == ' ' || content[i] == '"' || content[i] == '\''))
        ++i;
    std::size_t end = i;
    // Ends at the first character a charset name cannot hold, such as a closing quote or a ';'.
    while (end < content.size() && charsetChar(content[end]))
        ++end;
    return std::string(content.substr(i, end - i));
}

std::string declaredCharset(const GumboElement& meta)
{
    std::string charset;
    bool contentType = false;
    std::string content;
    for (unsigned k = 0; k < meta.attributes.length; ++k) {
        const auto* a = static_cast<const GumboAttribute*>(meta.attributes.data[k]);
        const std::string_view name = a->name;
        if (name == "charset")
            charset = a->value;
        else if (name == "http-equiv")
            contentType = std::string_view(a->value).size() == 12
                       && std::equal(a->value, a->value + 12, "content-type",
                                     [](char x, char y) { return lower(x) == y; });
        else if (name == "content")
            content = a->value;
    }
    // Decided after the loop because http-equiv and content may come in either order. A charset
    // attribute that is not empty wins over both.
    if (charset.empty() && contentType)
        charset = charsetFromContent(content);
    while (!charset.empty() && (charset.front() == ' '))
        charset.erase(charset.begin());
    // open() writes the name into the page without escaping, so quotes and markup characters have
    // to be kept out here.
    if (!allCharsIn(charset, charsetChar))
        return {};
    return charset;
}

// Turns one parsed tree into page text. write() walks the tree and stops at the first limit
// passed; finish() then closes what is still open and adds the cut line if needed. The counters
// are never reset, so each page needs a Writer of its own.
class Writer {
public:
    CleanPage page;

    // inputCut: the input was cut, so html and body stay open for the cut line.
    void write(const GumboNode* root, bool inputCut)
    {
        struct Frame {
            const GumboNode* node;
            unsigned next;    // next child to visit
            bool emitted;     // the element was written (and must be closed)
        };
        // A stack of its own instead of recursion, so a deep tree cannot use up the call stack.
        std::vector<Frame> stack;
        stack.push_back({root, 0, false});
        while (!stack.empty() && !page.cut) {
            // The push_back below can move the frames, so f must not be used after it.
            Frame& f = stack.back();
            const GumboVector& children = f.node->type == GUMBO_NODE_DOCUMENT ? f.node->v.document.children
                                                                               : f.node->v.element.children;
            if (f.next >= children.length) {
                const bool outer = f.node->type == GUMBO_NODE_ELEMENT
                                && (f.node->v.element.tag == GUMBO_TAG_BODY || f.node->v.element.tag == GUMBO_TAG_HTML);
                if (f.emitted && !(inputCut && outer))
                    close();
                stack.pop_back();
                continue;
            }
            const auto* child = static_cast<const GumboNode*>(children.data[f.next++]);
            switch (child->type) {
            case GUMBO_NODE_TEXT: case GUMBO_NODE_WHITESPACE: case GUMBO_NODE_CDATA:
                // Inside two nested tables each character counts three times against the text
                // budget.
                text_.weight = 1 + static_cast<std::size_t>(tables_);
                if (!appendText(page.html, child->v.text.text, false, &text_))
                    page.cut = true;
                break;
            case GUMBO_NODE_ELEMENT: case GUMBO_NODE_TEMPLATE: {
                // Counted before the choice below, so dropped and unwrapped elements use up the
                // limit too.
                if (++elements_ > pageMaxElements) {
                    page.cut = true;
                    break;
                }
                const Keep keep = keepOf(child->v.element);
                // Nothing is pushed, so the children are never visited.
                if (keep == Keep::drop)
                    break;
                bool emitted = false;
                if (keep == Keep::element) {
                    if (!open(child->v.element)) {
                        page.cut = true;
                        break;
                    }
                    emitted = !isVoidTag(child->v.element.tag);
                    if (!emitted)
                        break;  // a void element has no children to visit
                }
                stack.push_back({child, 0, emitted});
                break;
            }
            default:
                break;  // comments and the doctype
            }
        }
    }

    void finish(bool cut)
    {
        page.cut = page.cut || cut;
        if (!page.cut) {
            while (!open_.empty())
                close();
            return;
        }
        // Closes inner elements first, so the cut line stands outside any table or list: from
        // html, body, table and tr, the last two are closed.
        while (!open_.empty() && open_.back() != GUMBO_TAG_BODY && open_.back() != GUMBO_TAG_HTML)
            close();
        // The cut may come before a body was written, or there may be no tree at all; the body
        // opened here is closed by the loop at the end.
        if (open_.empty() || open_.back() != GUMBO_TAG_BODY) {
            page.html += "<body>";
            open_.push_back(GUMBO_TAG_BODY);
        }
        page.html += pageCutLine;
        page.html += "\r\n";
        while (!open_.empty())
            close();
    }

private:
    // Tags written but not yet closed, innermost last. Unwrapped elements are not in it, so they
    // do not count as nesting.
    std::vector<GumboTag> open_;
    std::size_t elements_ = 0;
    // How many of the tags in open_ are tables; open() and close() keep the two in step.
    int tables_ = 0;
    std::size_t cells_ = 0;
    TextBudget text_;

    // Writes the start tag; false when it would pass a limit.
    bool open(const GumboElement& e)
    {
        const bool voidTag = isVoidTag(e.tag);
        // The limits are tested before anything is written, so a refused element leaves no half of
        // a tag behind.
        if (!voidTag && open_.size() + 1 > static_cast<std::size_t>(pageMaxNestingDepth))
            return false;
        if (e.tag == GUMBO_TAG_TABLE && tables_ + 1 > pageMaxNestedTables)
            return false;
        if (e.tag == GUMBO_TAG_TD || e.tag == GUMBO_TAG_TH) {
            // A cell within two tables counts twice, and one outside any table counts once.
            cells_ += static_cast<std::size_t>(std::max(1, tables_));
            if (cells_ > pageMaxTableCells)
                return false;
        }
        if (breaksWords(e.tag))
            text_.word = 0;
        const char* name = gumbo_normalized_tagname(e.tag);
        // A meta element is reduced to its charset. Without a usable one nothing is written, yet
        // the result is true because no limit was passed. The first charset found becomes that of
        // the page.
        if (e.tag == GUMBO_TAG_META) {
            const std::string charset = declaredCharset(e);
            if (!charset.empty()) {
                page.html += "<meta charset=\"" + charset + "\">";
                if (page.charset.empty())
                    page.charset = charset;
            }
            return true;
        }
        page.html += '<';
        page.html += name;
        for (unsigned k = 0; k < e.attributes.length; ++k) {
            const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[k]);
            std::string value;
            // An image source is the one value that does not go through attributeValue: it is only
            // bounded in length, then escaped below.
            if (e.tag == GUMBO_TAG_IMG && std::string_view(a->name) == "src") {
                if (std::strlen(a->value) > 4096)
                    continue;
                value = a->value;
            } else {
                value = attributeValue(a->name, a->value);
            }
            if (value.empty())
                continue;
            page.html += ' ';
            page.html += a->name;
            page.html += "=\"";
            appendText(page.html, value.c_str(), true);
            page.html += '"';
        }
        page.html += '>';
        if (!voidTag) {
            open_.push_back(e.tag);
            if (e.tag == GUMBO_TAG_TABLE)
                ++tables_;
        }
        return true;
    }

    // Needs at least one open element; the callers make sure of that.
    void close()
    {
        const GumboTag tag = open_.back();
        open_.pop_back();
        if (tag == GUMBO_TAG_TABLE)
            --tables_;
        page.html += "</";
        page.html += gumbo_normalized_tagname(tag);
        page.html += '>';
    }
};

}  // namespace

CleanPage cleanPage(std::string_view bytes)
{
    // Cutting by a plain scan first bounds the depth and number of elements before the parser sees
    // the page.
    std::size_t keep = prescanCut(bytes);
    bool cut = keep < bytes.size();
    for (int attempt = 0; attempt < pageParseAttempts; ++attempt) {
        // A new arena for each attempt starts with an unused budget, and the memory of the failed
        // attempt is freed before the next.
        Arena arena;
        const std::string text = toParserText(bytes.substr(0, keep));
        if (const GumboOutput* output = parseWithin(arena, text)) {
            Writer writer;
            writer.write(output->document, cut);
            writer.finish(cut);
            return std::move(writer.page);
        }
        // A page too costly to parse is tried again with its first half, then its first quarter;
        // whatever comes out is then marked as cut.
        keep /= 2;
        cut = true;
    }
    // No attempt came through, so the page is just a body with the cut line.
    Writer writer;
    writer.finish(true);
    return std::move(writer.page);
}

}  // namespace highscore
