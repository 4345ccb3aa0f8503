// SPDX-License-Identifier: GPL-3.0-or-later
#include "pages/pageclean.h"

#include "protocol/cp1252.h"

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

using Clock = std::chrono::steady_clock;

// ---- Lexical pre-pass ------------------------------------------------------------

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isNameChar(char c) { return isAlpha(c) || (c >= '0' && c <= '9'); }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// A time limit on the cleaning thread's own time (its CPU time), so that what other
// processes take on a loaded machine does not cut a page. Reading that clock costs a
// system call, so the wall clock, which never runs slower, is read first, and the
// thread's time only once the wall clock has passed the limit.
std::chrono::nanoseconds threadTime()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

struct Deadline {
    std::chrono::nanoseconds limit;  // of the thread's time
    Clock::time_point wall;          // before it the limit cannot have passed

    static Deadline after(std::chrono::nanoseconds budget) { return {threadTime() + budget, Clock::now() + budget}; }
    std::chrono::nanoseconds left() const { return limit - threadTime(); }
    bool passed()
    {
        const Clock::time_point now = Clock::now();
        if (now <= wall)
            return false;
        const std::chrono::nanoseconds used = threadTime();
        if (used >= limit)
            return true;
        wall = now + (limit - used);
        return false;
    }
};

// True once the deadline has passed; reads the clock every `every` calls of a loop
// whose steps each take a bounded time.
struct DeadlineCheck {
    Deadline deadline;
    unsigned every;
    unsigned count = 0;
    bool passed = false;
    bool operator()()
    {
        if (!passed && ++count >= every) {
            count = 0;
            passed = deadline.passed();
        }
        return passed;
    }
};

template <std::size_t N>
bool tagIn(GumboTag tag, const GumboTag (&tags)[N])
{
    return std::find(std::begin(tags), std::end(tags), tag) != std::end(tags);
}

bool isVoid(GumboTag t)
{
    static constexpr GumboTag tags[] = {
        GUMBO_TAG_AREA, GUMBO_TAG_BASE, GUMBO_TAG_BR, GUMBO_TAG_COL, GUMBO_TAG_EMBED, GUMBO_TAG_HR,
        GUMBO_TAG_IMG, GUMBO_TAG_INPUT, GUMBO_TAG_LINK, GUMBO_TAG_META, GUMBO_TAG_PARAM, GUMBO_TAG_SOURCE,
        GUMBO_TAG_TRACK, GUMBO_TAG_WBR, GUMBO_TAG_KEYGEN, GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND,
        GUMBO_TAG_FRAME, GUMBO_TAG_IMAGE, GUMBO_TAG_MENUITEM};
    return tagIn(t, tags);
}

// Elements whose text holds no tags (in HTML content). <noscript> is not among them: in
// the head the parser reads its contents as markup.
bool isRawText(GumboTag t)
{
    static constexpr GumboTag tags[] = {GUMBO_TAG_SCRIPT, GUMBO_TAG_STYLE,   GUMBO_TAG_TEXTAREA,
                                        GUMBO_TAG_TITLE,  GUMBO_TAG_XMP,     GUMBO_TAG_IFRAME,
                                        GUMBO_TAG_NOEMBED, GUMBO_TAG_NOFRAMES};
    return tagIn(t, tags);
}

bool isFormatting(GumboTag t)
{
    static constexpr GumboTag tags[] = {GUMBO_TAG_A, GUMBO_TAG_B, GUMBO_TAG_BIG, GUMBO_TAG_CODE, GUMBO_TAG_EM,
                                        GUMBO_TAG_FONT, GUMBO_TAG_I, GUMBO_TAG_NOBR, GUMBO_TAG_S, GUMBO_TAG_SMALL,
                                        GUMBO_TAG_STRIKE, GUMBO_TAG_STRONG, GUMBO_TAG_TT, GUMBO_TAG_U};
    return tagIn(t, tags);
}

// The parser's scope boundaries (the default scope); list items and buttons add theirs.
bool isScopeBoundary(GumboTag t)
{
    static constexpr GumboTag tags[] = {GUMBO_TAG_APPLET, GUMBO_TAG_CAPTION, GUMBO_TAG_HTML, GUMBO_TAG_TABLE,
                                        GUMBO_TAG_TD, GUMBO_TAG_TH, GUMBO_TAG_MARQUEE, GUMBO_TAG_OBJECT,
                                        GUMBO_TAG_TEMPLATE, GUMBO_TAG_SVG, GUMBO_TAG_MATH};
    return tagIn(t, tags);
}

// Where the list of active formatting elements gets a marker.
bool isMarker(GumboTag t)
{
    static constexpr GumboTag tags[] = {GUMBO_TAG_APPLET, GUMBO_TAG_CAPTION, GUMBO_TAG_TD, GUMBO_TAG_TH,
                                        GUMBO_TAG_MARQUEE, GUMBO_TAG_OBJECT, GUMBO_TAG_TEMPLATE};
    return tagIn(t, tags);
}

// Elements of the parser's "special" category: an end tag of another name never closes
// across them, nor a <li>, <dd> or <dt> start tag (address, div and p aside).
bool isSpecial(GumboTag t)
{
    static constexpr GumboTag tags[] = {
        GUMBO_TAG_ADDRESS, GUMBO_TAG_APPLET, GUMBO_TAG_AREA, GUMBO_TAG_ARTICLE, GUMBO_TAG_ASIDE, GUMBO_TAG_BASE,
        GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND, GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_BODY, GUMBO_TAG_BR,
        GUMBO_TAG_BUTTON, GUMBO_TAG_CAPTION, GUMBO_TAG_CENTER, GUMBO_TAG_COL, GUMBO_TAG_COLGROUP, GUMBO_TAG_DD,
        GUMBO_TAG_DETAILS, GUMBO_TAG_DIR, GUMBO_TAG_DIV, GUMBO_TAG_DL, GUMBO_TAG_DT, GUMBO_TAG_EMBED,
        GUMBO_TAG_FIELDSET, GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE, GUMBO_TAG_FOOTER, GUMBO_TAG_FORM,
        GUMBO_TAG_FRAME, GUMBO_TAG_FRAMESET, GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3, GUMBO_TAG_H4, GUMBO_TAG_H5,
        GUMBO_TAG_H6, GUMBO_TAG_HEAD, GUMBO_TAG_HEADER, GUMBO_TAG_HGROUP, GUMBO_TAG_HR, GUMBO_TAG_HTML,
        GUMBO_TAG_IFRAME, GUMBO_TAG_IMG, GUMBO_TAG_INPUT, GUMBO_TAG_LI, GUMBO_TAG_LINK, GUMBO_TAG_LISTING,
        GUMBO_TAG_MAIN, GUMBO_TAG_MARQUEE, GUMBO_TAG_MENU, GUMBO_TAG_META, GUMBO_TAG_NAV, GUMBO_TAG_NOEMBED,
        GUMBO_TAG_NOFRAMES, GUMBO_TAG_NOSCRIPT, GUMBO_TAG_OBJECT, GUMBO_TAG_OL, GUMBO_TAG_P, GUMBO_TAG_PARAM,
        GUMBO_TAG_PLAINTEXT, GUMBO_TAG_PRE, GUMBO_TAG_SCRIPT, GUMBO_TAG_SECTION, GUMBO_TAG_SELECT,
        GUMBO_TAG_SOURCE, GUMBO_TAG_STYLE, GUMBO_TAG_SUMMARY, GUMBO_TAG_TABLE, GUMBO_TAG_TBODY, GUMBO_TAG_TD,
        GUMBO_TAG_TEMPLATE, GUMBO_TAG_TEXTAREA, GUMBO_TAG_TFOOT, GUMBO_TAG_TH, GUMBO_TAG_THEAD, GUMBO_TAG_TITLE,
        GUMBO_TAG_TR, GUMBO_TAG_TRACK, GUMBO_TAG_UL, GUMBO_TAG_WBR, GUMBO_TAG_XMP, GUMBO_TAG_SVG, GUMBO_TAG_MATH};
    return tagIn(t, tags);
}

// Start tags that close an open <p> (in button scope) before they open.
bool closesParagraph(GumboTag t)
{
    static constexpr GumboTag tags[] = {
        GUMBO_TAG_ADDRESS, GUMBO_TAG_ARTICLE, GUMBO_TAG_ASIDE, GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_CENTER,
        GUMBO_TAG_DETAILS, GUMBO_TAG_DIR, GUMBO_TAG_DIV, GUMBO_TAG_DL, GUMBO_TAG_FIELDSET,
        GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE, GUMBO_TAG_FOOTER, GUMBO_TAG_HEADER, GUMBO_TAG_HGROUP,
        GUMBO_TAG_MAIN, GUMBO_TAG_MENU, GUMBO_TAG_NAV, GUMBO_TAG_OL, GUMBO_TAG_P, GUMBO_TAG_SECTION,
        GUMBO_TAG_SUMMARY, GUMBO_TAG_UL, GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3, GUMBO_TAG_H4, GUMBO_TAG_H5,
        GUMBO_TAG_H6, GUMBO_TAG_PRE, GUMBO_TAG_LISTING, GUMBO_TAG_LI, GUMBO_TAG_DD, GUMBO_TAG_DT, GUMBO_TAG_HR};
    return tagIn(t, tags);
}

// End tags that close their element wherever it is in (the default) scope, closing what
// is open inside it; any other end tag stops at the first special element.
bool closesInScope(GumboTag t)
{
    static constexpr GumboTag tags[] = {
        GUMBO_TAG_ADDRESS, GUMBO_TAG_ARTICLE, GUMBO_TAG_ASIDE, GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_BUTTON,
        GUMBO_TAG_CENTER, GUMBO_TAG_DETAILS, GUMBO_TAG_DIR, GUMBO_TAG_DIV, GUMBO_TAG_DL,
        GUMBO_TAG_FIELDSET, GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE, GUMBO_TAG_FOOTER, GUMBO_TAG_HEADER,
        GUMBO_TAG_HGROUP, GUMBO_TAG_LISTING, GUMBO_TAG_MAIN, GUMBO_TAG_MENU, GUMBO_TAG_NAV, GUMBO_TAG_OL,
        GUMBO_TAG_PRE, GUMBO_TAG_SECTION, GUMBO_TAG_SUMMARY, GUMBO_TAG_UL, GUMBO_TAG_APPLET, GUMBO_TAG_MARQUEE,
        GUMBO_TAG_OBJECT, GUMBO_TAG_DD, GUMBO_TAG_DT, GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3, GUMBO_TAG_H4,
        GUMBO_TAG_H5, GUMBO_TAG_H6, GUMBO_TAG_LI};
    return tagIn(t, tags);
}

bool isTablePart(GumboTag t)
{
    return t == GUMBO_TAG_TBODY || t == GUMBO_TAG_THEAD || t == GUMBO_TAG_TFOOT;
}

bool isHeading(GumboTag t)
{
    return t == GUMBO_TAG_H1 || t == GUMBO_TAG_H2 || t == GUMBO_TAG_H3 || t == GUMBO_TAG_H4 || t == GUMBO_TAG_H5
        || t == GUMBO_TAG_H6;
}

// A tag as the pre-pass reads it: gumbo's enum, and for unknown names a hash of the name.
struct PrescanTag {
    GumboTag tag = GUMBO_TAG_UNKNOWN;
    std::uint64_t name = 0;
    bool operator==(const PrescanTag&) const = default;
};

// A lexical model of the parser's stack of open elements and of its list of active
// formatting elements, close enough that it never sees the tree shallower than the
// parser builds it: where the parser's rules are involved (the adoption agency,
// foster parenting, foreign content), it keeps elements open rather than closing them.
class Prescan {
public:
    Prescan(std::string_view in, Deadline deadline) : in_(in), timeUp_{deadline, 256} {}

    // Where the input stops: before the tag that opens element pageMaxElements + 1 or
    // that runs the nesting past pagePrescanMaxDepth, where the text passes its limit,
    // or where the deadline passed; the whole input when none does.
    std::size_t cut()
    {
        const std::size_t n = in_.size();
        std::size_t i = 0;
        while (i < n) {
            if (timeUp_())
                return i;
            const char c = in_[i];
            if (c != '<') {
                // text: what the parser reads costs by the byte; a character reference
                // is one character of a word, however it is written
                std::size_t k = i + 1;
                if (c == '&') {
                    while (k < n && k - i < 40 && (isNameChar(in_[k]) || in_[k] == '#'))
                        ++k;
                    if (k < n && in_[k] == ';')
                        ++k;
                }
                if (closedFormatting_ > 0 && !reopenFormatting())
                    return i;
                textBytes_ += k - i - (c == '\r' ? 1 : 0);
                word_ = isBlank(c) ? 0 : word_ + 1;
                if (textBytes_ > textCut || word_ > wordCut)
                    return i;
                i = k;
                continue;
            }
            word_ = 0;  // the writer breaks words at fewer tags than this
            const std::size_t lt = i;
            if (!tag(i))
                return lt;
        }
        return n;
    }

private:
    // The writer holds the exact limits; these only stop the parser's input past them.
    static constexpr std::size_t textCut = pageMaxTextBytes + 4096;
    static constexpr std::size_t wordCut = pageMaxWordBytes + 64;
    static constexpr std::size_t cellCut = pageMaxTableCells + 16;

    struct Entry {
        PrescanTag tag;
        std::uint64_t attributes;  // a hash of the tag's attribute text
        bool open;  // in the stack of open elements; else only in the formatting list
    };

    std::string_view in_;
    DeadlineCheck timeUp_;
    std::vector<PrescanTag> open_;
    std::vector<Entry> formatting_;  // a marker is an entry with GUMBO_TAG_LAST
    std::size_t closedFormatting_ = 0;  // entries of formatting_ not open: the parser re-opens them
    std::size_t elements_ = 0;
    std::size_t textBytes_ = 0;
    std::size_t word_ = 0;
    std::size_t cells_ = 0;
    int foreign_ = 0;  // svg and math elements open

    std::size_t depth() const { return open_.size() + closedFormatting_; }

    // Reads the tag at in_[i] == '<' and moves i past it; false where the input is cut.
    bool tag(std::size_t& i)
    {
        const std::size_t n = in_.size();
        ++i;
        if (i >= n) {
            ++textBytes_;
            return true;
        }
        const char c = in_[i];
        if (c == '!') {
            if (in_.substr(i, 3) == "!--") {
                // a comment ends at "-->" or "--!>"; "<!-->" and "<!--->" end at once
                const std::size_t body = i + 3;
                if (in_.substr(body, 1) == ">") {
                    i = body + 1;
                } else if (in_.substr(body, 2) == "->") {
                    i = body + 2;
                } else {
                    const std::size_t a = in_.find("-->", body);
                    const std::size_t b = in_.find("--!>", body);
                    const std::size_t end = std::min(a, b);
                    i = end == std::string_view::npos ? n : end + (end == a ? 3 : 4);
                }
            } else {
                skipPast('>', i);
            }
            return true;
        }
        if (c == '?') {
            skipPast('>', i);
            return true;
        }
        const bool endTag = c == '/';
        if (endTag) {
            ++i;
            if (i < n && in_[i] == '>') {
                ++i;
                return true;
            }
            if (i >= n || !isAlpha(in_[i])) {
                skipPast('>', i);  // a bogus comment
                return true;
            }
        } else if (!isAlpha(c)) {
            ++textBytes_;  // a '<' of text
            return textBytes_ <= textCut;
        }
        const PrescanTag name = readName(i);
        const std::size_t attributesAt = i;
        skipAttributes(i);
        if (endTag)
            return endOf(name);
        return startOf(name, hashOf(in_.substr(attributesAt, i - attributesAt)), i);
    }

    static std::uint64_t hashOf(std::string_view bytes)
    {
        std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
        for (const char c : bytes)
            hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        return hash;
    }

    void skipPast(char end, std::size_t& i)
    {
        const std::size_t at = in_.find(end, i);
        i = at == std::string_view::npos ? in_.size() : at + 1;
    }

    // A tag name runs to a blank, '/' or '>'.
    PrescanTag readName(std::size_t& i)
    {
        std::uint64_t hash = 14695981039346656037ull;  // FNV-1a over the lowered name
        char lowered[16];
        std::size_t length = 0;
        while (i < in_.size() && !isBlank(in_[i]) && in_[i] != '/' && in_[i] != '>') {
            const char l = lower(in_[i]);
            hash = (hash ^ static_cast<unsigned char>(l)) * 1099511628211ull;
            if (length < sizeof lowered)
                lowered[length] = l;
            ++length;
            ++i;
        }
        PrescanTag t;
        t.tag = length <= sizeof lowered ? gumbo_tagn_enum(lowered, static_cast<unsigned>(length)) : GUMBO_TAG_UNKNOWN;
        if (t.tag == GUMBO_TAG_UNKNOWN)
            t.name = hash;
        return t;
    }

    // The attributes to the tag's end, as the tokenizer reads them: a quote opens a value
    // only right after '=' (and blanks).
    void skipAttributes(std::size_t& i)
    {
        enum { between, name, afterName, beforeValue, quoted, unquoted } state = between;
        char quote = 0;
        const std::size_t n = in_.size();
        for (; i < n; ++i) {
            const char t = in_[i];
            switch (state) {
            case between: case afterName:
                if (t == '>') {
                    ++i;
                    return;
                }
                if (t == '=' && state == afterName)
                    state = beforeValue;
                else if (!isBlank(t) && t != '/')
                    state = name;
                break;
            case name:
                if (t == '>') {
                    ++i;
                    return;
                }
                if (isBlank(t))
                    state = afterName;
                else if (t == '/')
                    state = between;
                else if (t == '=')
                    state = beforeValue;
                break;
            case beforeValue:
                if (t == '>') {
                    ++i;
                    return;
                }
                if (t == '"' || t == '\'') {
                    quote = t;
                    state = quoted;
                } else if (!isBlank(t)) {
                    state = unquoted;
                }
                break;
            case quoted:
                if (t == quote)
                    state = between;
                break;
            case unquoted:
                if (t == '>') {
                    ++i;
                    return;
                }
                if (isBlank(t))
                    state = between;
                break;
            }
        }
    }

    bool countElement()
    {
        return ++elements_ <= pageMaxElements;
    }

    // Pops the open elements down to index k (the element at k goes too).
    void popTo(std::size_t k)
    {
        while (open_.size() > k) {
            const PrescanTag t = open_.back();
            open_.pop_back();
            if (t.tag == GUMBO_TAG_SVG || t.tag == GUMBO_TAG_MATH)
                --foreign_;
            if (isMarker(t.tag)) {
                // the formatting list is cleared back to this element's marker
                while (!formatting_.empty()) {
                    const Entry e = formatting_.back();
                    formatting_.pop_back();
                    if (e.tag.tag == GUMBO_TAG_LAST)
                        break;
                    if (!e.open)
                        --closedFormatting_;
                }
            } else if (isFormatting(t.tag)) {
                // it stays in the formatting list, to be re-opened before the next text
                for (std::size_t f = formatting_.size(); f > 0; --f) {
                    Entry& e = formatting_[f - 1];
                    if (e.tag.tag == GUMBO_TAG_LAST)
                        break;
                    if (e.open && e.tag == t) {
                        e.open = false;
                        ++closedFormatting_;
                        break;
                    }
                }
            }
        }
    }

    // The index of the topmost open `t` found before a scope boundary, else npos.
    std::size_t inScope(GumboTag t, bool list = false, bool button = false, bool table = false) const
    {
        for (std::size_t k = open_.size(); k > 0; --k) {
            const GumboTag o = open_[k - 1].tag;
            if (o == t)
                return k - 1;
            if (table ? (o == GUMBO_TAG_TABLE || o == GUMBO_TAG_TEMPLATE || o == GUMBO_TAG_HTML)
                      : (isScopeBoundary(o) || (list && (o == GUMBO_TAG_UL || o == GUMBO_TAG_OL))
                         || (button && o == GUMBO_TAG_BUTTON)))
                return std::string_view::npos;
        }
        return std::string_view::npos;
    }

    bool push(const PrescanTag& t)
    {
        open_.push_back(t);
        if (t.tag == GUMBO_TAG_SVG || t.tag == GUMBO_TAG_MATH)
            ++foreign_;
        return depth() <= static_cast<std::size_t>(pagePrescanMaxDepth);
    }

    void closeParagraph()
    {
        if (const std::size_t k = inScope(GUMBO_TAG_P, false, true); k != std::string_view::npos)
            popTo(k);
    }

    // <tr>, <td> and <th> close what is open in the table down to their context, and the
    // parser adds the row group and row that the page left out.
    bool tableContext(GumboTag t)
    {
        for (std::size_t k = open_.size(); k > 0; --k) {
            const GumboTag o = open_[k - 1].tag;
            if (o == GUMBO_TAG_TEMPLATE || o == GUMBO_TAG_HTML)
                return true;
            const bool cell = t == GUMBO_TAG_TD || t == GUMBO_TAG_TH;
            if ((cell && o == GUMBO_TAG_TR) || isTablePart(o)) {
                popTo(k);
                if (cell && o != GUMBO_TAG_TR && !push({GUMBO_TAG_TR, 0}))
                    return false;
                return true;
            }
            if (o == GUMBO_TAG_TABLE) {
                popTo(k);
                if (!push({GUMBO_TAG_TBODY, 0}))
                    return false;
                return !cell || push({GUMBO_TAG_TR, 0});
            }
        }
        return true;
    }

    bool startOf(const PrescanTag& name, std::uint64_t attributes, std::size_t& i)
    {
        const GumboTag t = name.tag;
        if (!countElement())
            return false;
        if (foreign_ == 0 && isRawText(t)) {
            // its text holds no tags: on to its end tag
            const char* tagName = gumbo_normalized_tagname(t);
            const std::size_t length = std::strlen(tagName);
            for (std::size_t at = i;;) {
                at = in_.find("</", at);
                if (at == std::string_view::npos) {
                    i = in_.size();
                    break;
                }
                std::size_t k = 0;
                while (k < length && at + 2 + k < in_.size() && lower(in_[at + 2 + k]) == tagName[k])
                    ++k;
                if (k == length) {
                    i = at;
                    break;
                }
                at += 2;
            }
            return true;
        }
        if (foreign_ == 0 && t == GUMBO_TAG_PLAINTEXT) {
            i = in_.size();  // the rest is text
            return true;
        }
        if (t == GUMBO_TAG_HTML || t == GUMBO_TAG_HEAD || t == GUMBO_TAG_BODY || t == GUMBO_TAG_FRAMESET)
            return true;  // merged into the ones there are
        if (foreign_ == 0) {
            if (t == GUMBO_TAG_LI || t == GUMBO_TAG_DD || t == GUMBO_TAG_DT) {
                // closes an open item of its kind, not across other special elements
                for (std::size_t k = open_.size(); k > 0; --k) {
                    const GumboTag o = open_[k - 1].tag;
                    const bool same = t == GUMBO_TAG_LI ? o == GUMBO_TAG_LI : (o == GUMBO_TAG_DD || o == GUMBO_TAG_DT);
                    if (same) {
                        popTo(k - 1);
                        break;
                    }
                    if (isSpecial(o) && o != GUMBO_TAG_ADDRESS && o != GUMBO_TAG_DIV && o != GUMBO_TAG_P)
                        break;
                }
            }
            if (closesParagraph(t))
                closeParagraph();
            if (isHeading(t) && !open_.empty() && isHeading(open_.back().tag))
                popTo(open_.size() - 1);
            if (t == GUMBO_TAG_BUTTON) {
                if (const std::size_t k = inScope(GUMBO_TAG_BUTTON); k != std::string_view::npos)
                    popTo(k);
            }
            if ((t == GUMBO_TAG_A || t == GUMBO_TAG_NOBR) && activeFormatting(name))
                endOf(name);  // the one before is closed first
            if (t == GUMBO_TAG_OPTION && !open_.empty() && open_.back().tag == GUMBO_TAG_OPTION)
                popTo(open_.size() - 1);
            if (t == GUMBO_TAG_TR || t == GUMBO_TAG_TD || t == GUMBO_TAG_TH) {
                const std::size_t table = inScope(GUMBO_TAG_TABLE, false, false, true);
                if (table == std::string_view::npos)
                    return true;  // outside a table the parser ignores it
                if (!tableContext(t))
                    return false;
                if (t != GUMBO_TAG_TR && ++cells_ > cellCut)
                    return false;
            }
            if (isTablePart(t) || t == GUMBO_TAG_CAPTION || t == GUMBO_TAG_COLGROUP) {
                if (const std::size_t k = inScope(GUMBO_TAG_TABLE, false, false, true); k != std::string_view::npos)
                    popTo(k + 1);
            }
        }
        if (isVoid(t))
            return true;
        if (isMarker(t)) {
            formatting_.push_back({{GUMBO_TAG_LAST, 0}, 0, false});
        } else if (isFormatting(t)) {
            // at most three alike after the last marker: the earliest of them leaves the list
            std::size_t alike = 0, earliest = 0;
            for (std::size_t f = formatting_.size(); f > 0 && formatting_[f - 1].tag.tag != GUMBO_TAG_LAST; --f) {
                if (formatting_[f - 1].tag == name && formatting_[f - 1].attributes == attributes) {
                    ++alike;
                    earliest = f - 1;
                }
            }
            if (alike >= 3) {
                if (!formatting_[earliest].open)
                    --closedFormatting_;
                formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(earliest));
            }
            formatting_.push_back({name, attributes, true});
        }
        return push(name);
    }

    // Text makes the parser open again the formatting elements closed around it (new
    // elements, each counted); false where that passes the element limit.
    bool reopenFormatting()
    {
        std::size_t f = formatting_.size();
        while (f > 0 && formatting_[f - 1].tag.tag != GUMBO_TAG_LAST)
            --f;
        for (; f < formatting_.size(); ++f) {
            Entry& e = formatting_[f];
            if (e.open)
                continue;
            e.open = true;
            --closedFormatting_;
            open_.push_back(e.tag);
            if (!countElement())
                return false;
        }
        return true;
    }

    // True when the formatting list holds `name` after its last marker.
    bool activeFormatting(const PrescanTag& name) const
    {
        for (std::size_t f = formatting_.size(); f > 0 && formatting_[f - 1].tag.tag != GUMBO_TAG_LAST; --f)
            if (formatting_[f - 1].tag == name)
                return true;
        return false;
    }

    bool endOf(const PrescanTag& name)
    {
        const GumboTag t = name.tag;
        if (t == GUMBO_TAG_BR)
            return countElement();  // </br> is read as <br>
        if (t == GUMBO_TAG_P) {
            if (const std::size_t k = inScope(GUMBO_TAG_P, false, true); k != std::string_view::npos) {
                popTo(k);
                return true;
            }
            return countElement();  // </p> without one open makes an empty paragraph
        }
        if (t == GUMBO_TAG_HTML || t == GUMBO_TAG_HEAD || t == GUMBO_TAG_BODY)
            return true;
        if (isFormatting(t)) {
            // closed only when nothing special is open inside it (else the adoption agency
            // keeps the depth); one not open leaves the formatting list
            for (std::size_t k = open_.size(); k > 0; --k) {
                const GumboTag o = open_[k - 1].tag;
                if (open_[k - 1] == name) {
                    popTo(k - 1);
                    dropFormatting(name, false);
                    return true;
                }
                if (isSpecial(o))
                    return true;
            }
            dropFormatting(name, true);
            return true;
        }
        const bool table = t == GUMBO_TAG_TABLE || t == GUMBO_TAG_TR || t == GUMBO_TAG_TD || t == GUMBO_TAG_TH
                        || isTablePart(t) || t == GUMBO_TAG_CAPTION || t == GUMBO_TAG_COLGROUP;
        if (table || closesInScope(t)) {
            const std::size_t k = inScope(t, t == GUMBO_TAG_LI, false, table);
            if (k != std::string_view::npos)
                popTo(k);
            return true;
        }
        // any other end tag: the topmost element of that name, unless a special one is above it
        for (std::size_t k = open_.size(); k > 0; --k) {
            if (open_[k - 1] == name) {
                popTo(k - 1);
                return true;
            }
            if (isSpecial(open_[k - 1].tag))
                return true;
        }
        return true;
    }

    // Removes the last formatting entry of that name after the last marker (a closed one
    // only when `closedOnly`).
    void dropFormatting(const PrescanTag& name, bool closedOnly)
    {
        for (std::size_t f = formatting_.size(); f > 0; --f) {
            const Entry& e = formatting_[f - 1];
            if (e.tag.tag == GUMBO_TAG_LAST)
                return;
            if (e.tag == name && (!closedOnly || !e.open)) {
                if (!e.open)
                    --closedFormatting_;
                formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(f - 1));
                return;
            }
        }
    }
};

// ---- The parse within a budget ------------------------------------------------------

// Every allocation of one parse comes from here and is given back all at once; past its
// deadline (read at every allocation) or its memory budget the parse is
// abandoned by a jump out of the parser. Between two allocations the parser does work
// bounded by the input's length, which the pre-pass bounds.
struct Arena {
    static constexpr std::size_t chunkBytes = 1024 * 1024;
    std::vector<void*> chunks;
    char* cursor = nullptr;
    std::size_t left = 0;
    std::size_t used = 0;
    Deadline deadline{};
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
    size = (size + 15) & ~static_cast<size_t>(15);
    a->used += size;
    if (a->used > pageParseMemoryBytes || a->deadline.passed())
        std::longjmp(*a->abandon, 1);
    if (size > a->left) {
        const std::size_t bytes = std::max(size, Arena::chunkBytes);
        void* chunk = std::malloc(bytes);
        if (!chunk)
            std::longjmp(*a->abandon, 1);
        a->chunks.push_back(chunk);
        if (size >= Arena::chunkBytes)
            return chunk;  // a chunk of its own; the current one goes on
        a->cursor = static_cast<char*>(chunk);
        a->left = bytes;
    }
    void* p = a->cursor;
    a->cursor += size;
    a->left -= size;
    return p;
}

void arenaFree(void*, void*) {}

// nullptr when the budget ran out. Nothing with a destructor lives in this frame.
GumboOutput* parseWithin(Arena& arena, const std::string& text, Deadline deadline)
{
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = arenaAllocate;
    options.deallocator = arenaFree;
    options.userdata = &arena;
    options.max_errors = 0;
    std::jmp_buf abandon;
    arena.abandon = &abandon;
    arena.deadline = deadline;
    if (setjmp(abandon) != 0)
        return nullptr;
    return gumbo_parse_with_options(&options, text.data(), text.size());
}

// ---- Charsets ------------------------------------------------------------------------

// Bytes 0x80-0xFF travel through the parser as these private-use code points and are
// read in the page's charset only when the page is written back.
constexpr char32_t rawByteBase = 0xF700;
constexpr char32_t replacement = 0xFFFD;

void writeUtf8(std::string& out, char32_t cp)
{
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        cp = replacement;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The length of the well-formed UTF-8 sequence at s[i], 0 when there is none.
std::size_t utf8SequenceAt(std::string_view s, std::size_t i, char32_t* cp = nullptr)
{
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        if (cp)
            *cp = b;
        return 1;
    }
    const std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
    if (n == 0 || b > 0xF4 || i + n > s.size())
        return 0;
    char32_t v = b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80)
            return 0;
        v = (v << 6) | (c & 0x3F);
    }
    constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < least[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return 0;
    if (cp)
        *cp = v;
    return n;
}

// True when `s` is UTF-8; a sequence cut short at the end (where the input was cut) counts.
bool validUtf8(std::string_view s)
{
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8SequenceAt(s, i);
        if (n == 0) {
            const auto b = static_cast<unsigned char>(s[i]);
            const std::size_t wanted = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
            if (wanted == 0 || b > 0xF4 || i + wanted <= s.size())
                return false;
            for (std::size_t k = i + 1; k < s.size(); ++k)
                if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80)
                    return false;
            return true;
        }
        i += n;
    }
    return true;
}

// The characters of bytes 0x80-0xFF that ISO-8859-15 reads unlike ISO-8859-1.
char32_t iso8859_15(unsigned char b)
{
    switch (b) {
    case 0xA4: return 0x20AC;
    case 0xA6: return 0x0160;
    case 0xA8: return 0x0161;
    case 0xB4: return 0x017D;
    case 0xB8: return 0x017E;
    case 0xBC: return 0x0152;
    case 0xBD: return 0x0153;
    case 0xBE: return 0x0178;
    default: return b;
    }
}

// Appends raw page bytes (0x80 and up) read in `charset` as UTF-8.
void appendRaw(std::string& out, std::string_view raw, PageCharset charset)
{
    if (charset == PageCharset::utf8) {
        for (std::size_t i = 0; i < raw.size();) {
            char32_t cp = 0;
            const std::size_t n = utf8SequenceAt(raw, i, &cp);
            writeUtf8(out, n == 0 ? replacement : cp);
            i += n == 0 ? 1 : n;
        }
        return;
    }
    for (const char c : raw) {
        const auto b = static_cast<unsigned char>(c);
        char32_t cp = b;
        if (charset == PageCharset::iso8859_15)
            cp = iso8859_15(b);
        else if (b < 0xA0)
            cp = cp1252High[b - 0x80] != 0 ? cp1252High[b - 0x80] : replacement;
        writeUtf8(out, cp);
    }
}

// The page's bytes as the parser reads them (UTF-8): ASCII as it is, every other byte as
// a private-use character, and three inputs mended on which gumbo 0.10.1 (which cannot be
// rebuilt here) goes wrong.
std::string toParserText(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    const std::size_t n = bytes.size();
    bool foreign = false;  // an svg or math start tag was seen
    for (std::size_t i = 0; i < n;) {
        const char c = bytes[i];
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x80) {
            writeUtf8(out, rawByteBase + b);
            ++i;
            continue;
        }
        if (c == '<') {
            // gumbo asserts (and so aborts) on a <select> in foreign content inside a table
            // ("<table><math><select><mi><select><table>"): once a page has opened svg or
            // math, its select elements are read as object elements, which the writer drops
            // just the same.
            const bool end = i + 1 < n && bytes[i + 1] == '/';
            const std::size_t nameAt = i + (end ? 2 : 1);
            auto named = [&](std::string_view name) {
                if (nameAt + name.size() > n)
                    return false;
                for (std::size_t k = 0; k < name.size(); ++k)
                    if (lower(bytes[nameAt + k]) != name[k])
                        return false;
                return nameAt + name.size() == n || !isNameChar(bytes[nameAt + name.size()]);
            };
            if (!end && (named("svg") || named("math")))
                foreign = true;
            if (foreign && named("select")) {
                out += end ? "</object" : "<object";
                i = nameAt + 6;
                continue;
            }
        }
        if (c == '&' && i + 1 < n && bytes[i + 1] == '#') {
            // gumbo adds up a numeric reference's digits in an int without a bound: past
            // U+10FFFF it overflows (undefined; "&#x100000041;" came out as "A"). A
            // reference beyond U+10FFFF is written as U+FFFD, what browsers show for it.
            std::size_t k = i + 2;
            const bool hex = k < n && (bytes[k] == 'x' || bytes[k] == 'X');
            if (hex)
                ++k;
            const std::size_t digits = k;
            std::uint32_t value = 0;
            bool beyond = false;
            for (; k < n; ++k) {
                const char d = bytes[k];
                int v = -1;
                if (d >= '0' && d <= '9')
                    v = d - '0';
                else if (hex && d >= 'a' && d <= 'f')
                    v = d - 'a' + 10;
                else if (hex && d >= 'A' && d <= 'F')
                    v = d - 'A' + 10;
                if (v < 0)
                    break;
                value = value * (hex ? 16u : 10u) + static_cast<std::uint32_t>(v);
                beyond = beyond || value > 0x10FFFF;
                if (beyond)
                    value = 0x110000;  // stays beyond, without overflow
            }
            out.append(bytes.substr(i, digits - i));
            if (beyond)
                out += hex ? "FFFD" : "65533";
            else
                out.append(bytes.substr(digits, k - digits));
            i = k;
            continue;
        }
        if (c == '&' && i + 1 < n && isNameChar(bytes[i + 1])) {
            // gumbo reads before its buffer on a named reference without ';' that a line
            // end follows (as in "<h l=&not" and a line end): a blank goes between them,
            // which reads the same (the reference ends there either way).
            std::size_t k = i + 1;
            while (k < n && isNameChar(bytes[k]))
                ++k;
            out.append(bytes.substr(i, k - i));
            if (k < n && (bytes[k] == '\n' || bytes[k] == '\r'))
                out.push_back(' ');
            i = k;
            continue;
        }
        out.push_back(c);
        ++i;
    }
    return out;
}

// ---- Writing the page back ----------------------------------------------------------

// Text written so far, against pageMaxTextBytes and pageMaxWordBytes.
struct TextBudget {
    std::size_t bytes = 0;
    std::size_t word = 0;    // the current run without a break point
    std::size_t weight = 1;  // text in a table is laid out again for each table around it
};

bool isSpace(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Appends parser text (UTF-8) as UTF-8: raw page bytes read in the page's charset,
// markup characters escaped, NUL left out. With a budget, stops before the character
// that would pass it and returns false.
bool appendText(std::string& out, std::string_view text, PageCharset charset, bool attribute,
                TextBudget* budget = nullptr)
{
    std::string raw;  // a run of raw bytes, read together (a UTF-8 sequence spans several)
    auto flush = [&] {
        if (!raw.empty()) {
            appendRaw(out, raw, charset);
            raw.clear();
        }
    };
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t n = utf8SequenceAt(text, i, &cp);
        if (n == 0) {
            cp = replacement;  // gumbo gives well-formed UTF-8; never trusted blindly
            n = 1;
        }
        i += n;
        if (budget) {
            budget->word = isSpace(cp) ? 0 : budget->word + 1;
            budget->bytes += budget->weight;
            if (budget->bytes > pageMaxTextBytes || budget->word > pageMaxWordBytes) {
                flush();
                return false;
            }
        }
        if (cp >= rawByteBase + 0x80 && cp <= rawByteBase + 0xFF) {
            raw.push_back(static_cast<char>(cp - rawByteBase));
            continue;
        }
        flush();
        if (cp == '&')
            out += "&amp;";
        else if (cp == '<')
            out += "&lt;";
        else if (cp == '>')
            out += "&gt;";
        else if (cp == '"' && attribute)
            out += "&quot;";
        else if (cp != 0)
            writeUtf8(out, cp);
    }
    flush();
    return true;
}

enum class Keep { element, unwrap, drop };

Keep keepOf(const GumboElement& e)
{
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
        return false;
    }
}

bool isVoidTag(GumboTag tag)
{
    return tag == GUMBO_TAG_BR || tag == GUMBO_TAG_HR || tag == GUMBO_TAG_IMG || tag == GUMBO_TAG_META;
}

bool allCharsIn(std::string_view v, bool (*ok)(char))
{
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
        const std::string_view digits = (!v.empty() && (v[0] == '+' || v[0] == '-')) ? v.substr(1) : v;
        return allCharsIn(digits, numberChar) && digits.size() <= 1 ? std::string(v) : std::string();
    }
    if (name == "colspan" || name == "rowspan") {
        if (!allCharsIn(v, numberChar))
            return {};
        const int span = v.size() > 3 ? pageMaxSpan : std::min(pageMaxSpan, std::atoi(std::string(v).c_str()));
        return std::to_string(std::max(1, span));
    }
    if (name == "width") {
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
        const std::string digits = compact.substr(prefix.size(), compact.size() - prefix.size() - 2);
        if (!allCharsIn(digits, numberChar) || digits.size() > 2)
            return {};
        const int px = std::atoi(digits.c_str());
        return px >= pageMinFontPx && px <= pageMaxFontPx ? "font-size:" + std::to_string(px) + "px" : std::string();
    }
    if (name == "border" || name == "cellspacing" || name == "cellpadding")
        return allCharsIn(v, numberChar) && v.size() <= 2 ? std::string(v) : std::string();
    return {};
}

// "text/html; charset=windows-1252" -> "windows-1252"
std::string charsetFromContent(std::string_view content)
{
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
    while (end < content.size() && charsetChar(content[end]))
        ++end;
    return std::string(content.substr(i, end - i));
}

// The charset label a meta element declares, empty when none.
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
    if (charset.empty() && contentType)
        charset = charsetFromContent(content);
    return charset;
}

// The charset the page is read in: that of its first meta element declaring one (one of
// the list, else Windows-1252); without one UTF-8 if the bytes are valid UTF-8, else
// Windows-1252. False when the deadline passed.
bool pageCharsetOf(const GumboNode* root, std::string_view bytes, DeadlineCheck& timeUp, PageCharset& out)
{
    std::vector<const GumboNode*> stack{root};
    while (!stack.empty()) {
        if (timeUp())
            return false;
        const GumboNode* node = stack.back();
        stack.pop_back();
        if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_DOCUMENT)
            continue;
        if (node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == GUMBO_TAG_META) {
            if (const std::string label = declaredCharset(node->v.element); !label.empty()) {
                if (!pageCharsetNamed(label, out))
                    out = PageCharset::windows1252;
                return true;
            }
        }
        const GumboVector& children = node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children
                                                                          : node->v.element.children;
        for (unsigned k = children.length; k > 0; --k)
            stack.push_back(static_cast<const GumboNode*>(children.data[k - 1]));
    }
    out = validUtf8(bytes) ? PageCharset::utf8 : PageCharset::windows1252;
    return true;
}

// The grid a table is laid out in, as the HTML table model places its cells: a cell
// takes the first free column of its row, spans reach down into the rows below (and
// past the table's last row), and the grid is as wide as its widest row.
struct TableGrid {
    std::vector<std::size_t> busyUntil;  // per column: the first row not covered by a span from above
    std::size_t row = 0;                 // rows started
    std::size_t column = 0;              // where the next cell of the row is looked for
    std::size_t rowsReached = 0;         // rows started or reached by spans
    std::size_t cellArea = 0;            // the cells' spans added up
    std::size_t counted = 0;             // grid cells counted so far

    void startRow()
    {
        ++row;
        column = 0;
        rowsReached = std::max(rowsReached, row);
    }
    // Places a cell; returns the grid cells it adds.
    std::size_t place(std::size_t colspan, std::size_t rowspan)
    {
        if (row == 0)
            startRow();
        const std::size_t current = row - 1;
        while (column < busyUntil.size() && busyUntil[column] > current)
            ++column;
        if (busyUntil.size() < column + colspan)
            busyUntil.resize(column + colspan, 0);
        for (std::size_t c = column; c < column + colspan; ++c)
            busyUntil[c] = current + rowspan;
        column += colspan;
        rowsReached = std::max(rowsReached, current + rowspan);
        cellArea += colspan * rowspan;
        const std::size_t cost = std::max(cellArea, rowsReached * busyUntil.size());
        const std::size_t added = cost - counted;
        counted = cost;
        return added;
    }
    // A row started below the rows reached so far costs a grid row; returns what it adds.
    std::size_t rowCost()
    {
        const std::size_t cost = std::max(cellArea, rowsReached * busyUntil.size());
        const std::size_t added = cost > counted ? cost - counted : 0;
        counted = std::max(counted, cost);
        return added;
    }
};

// A span as written (clamped to 1..pageMaxSpan), 1 when absent or not a number.
std::size_t spanOf(const GumboElement& e, const char* name)
{
    const GumboAttribute* a = gumbo_get_attribute(&e.attributes, name);
    if (!a)
        return 1;
    const std::string value = attributeValue(name, a->value);
    return value.empty() ? 1 : static_cast<std::size_t>(std::atoi(value.c_str()));
}

class Writer {
public:
    CleanPage page;

    Writer(PageCharset charset, Deadline deadline) : timeUp_{deadline, 64}
    {
        page.readAs = charset;
    }

    // inputCut: the input was cut, so html and body stay open for the cut line.
    void write(const GumboNode* root, bool inputCut)
    {
        struct Frame {
            const GumboNode* node;
            unsigned next;    // next child to visit
            bool emitted;     // the element was written (and must be closed)
        };
        std::vector<Frame> stack;
        stack.push_back({root, 0, false});
        while (!stack.empty() && !page.cut) {
            if (timeUp_()) {
                page.cut = true;
                break;
            }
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
                text_.weight = 1 + static_cast<std::size_t>(tables_.size());
                if (!appendText(page.html, child->v.text.text, page.readAs, false, &text_))
                    page.cut = true;
                break;
            case GUMBO_NODE_ELEMENT: case GUMBO_NODE_TEMPLATE: {
                if (++elements_ > pageMaxElements) {
                    page.cut = true;
                    break;
                }
                const Keep keep = keepOf(child->v.element);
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
        while (!open_.empty() && open_.back() != GUMBO_TAG_BODY && open_.back() != GUMBO_TAG_HTML)
            close();
        if (open_.empty() || open_.back() != GUMBO_TAG_BODY) {
            if (open_.empty()) {
                page.html += "<html><head><meta charset=\"utf-8\"></head>";
                open_.push_back(GUMBO_TAG_HTML);
            }
            page.html += "<body>";
            open_.push_back(GUMBO_TAG_BODY);
        }
        page.html += pageCutLine;
        page.html += "\r\n";
        while (!open_.empty())
            close();
    }

private:
    DeadlineCheck timeUp_;
    std::vector<GumboTag> open_;
    std::vector<TableGrid> tables_;  // the tables open, innermost last
    std::size_t elements_ = 0;
    std::size_t cells_ = 0;  // grid cells, each once per table around it
    TextBudget text_;

    bool countCells(std::size_t added)
    {
        cells_ += added * std::max<std::size_t>(1, tables_.size());
        return cells_ <= pageMaxTableCells;
    }

    // Writes the start tag; false when it would pass a limit.
    bool open(const GumboElement& e)
    {
        const bool voidTag = isVoidTag(e.tag);
        if (!voidTag && open_.size() + 1 > static_cast<std::size_t>(pageMaxNestingDepth))
            return false;
        if (e.tag == GUMBO_TAG_TABLE && tables_.size() + 1 > static_cast<std::size_t>(pageMaxNestedTables))
            return false;
        if (e.tag == GUMBO_TAG_TR && !tables_.empty()) {
            tables_.back().startRow();
            if (!countCells(tables_.back().rowCost()))
                return false;
        }
        if (e.tag == GUMBO_TAG_TD || e.tag == GUMBO_TAG_TH) {
            const std::size_t colspan = spanOf(e, "colspan");
            const std::size_t rowspan = spanOf(e, "rowspan");
            const std::size_t added = tables_.empty() ? colspan * rowspan : tables_.back().place(colspan, rowspan);
            if (!countCells(added))
                return false;
        }
        if (breaksWords(e.tag))
            text_.word = 0;
        if (e.tag == GUMBO_TAG_META)
            return true;  // the page's own charset was read; the head declares UTF-8
        const char* name = gumbo_normalized_tagname(e.tag);
        page.html += '<';
        page.html += name;
        for (unsigned k = 0; k < e.attributes.length; ++k) {
            const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[k]);
            std::string value;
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
            appendText(page.html, value, page.readAs, true);
            page.html += '"';
        }
        page.html += '>';
        if (e.tag == GUMBO_TAG_HEAD)
            page.html += "<meta charset=\"utf-8\">";
        if (!voidTag) {
            open_.push_back(e.tag);
            if (e.tag == GUMBO_TAG_TABLE)
                tables_.emplace_back();
        }
        return true;
    }

    void close()
    {
        const GumboTag tag = open_.back();
        open_.pop_back();
        if (tag == GUMBO_TAG_TABLE)
            tables_.pop_back();
        page.html += "</";
        page.html += gumbo_normalized_tagname(tag);
        page.html += '>';
    }
};

}  // namespace

bool pageCharsetNamed(std::string_view label, PageCharset& out)
{
    std::string l;
    for (const char c : label)
        if (!isBlank(c))
            l.push_back(lower(c));
    static constexpr std::string_view cp1252[] = {"windows-1252", "cp1252", "x-cp1252", "iso-8859-1", "iso8859-1",
                                                  "iso_8859-1", "latin1", "l1", "us-ascii", "ascii", "iso-ir-100",
                                                  "ibm819", "cp819", "csisolatin1"};
    static constexpr std::string_view latin9[] = {"iso-8859-15", "iso8859-15", "iso_8859-15", "latin-9", "l9",
                                                  "csisolatin9", "iso885915"};
    static constexpr std::string_view utf8[] = {"utf-8", "utf8", "unicode-1-1-utf-8"};
    auto in = [&](const auto& names) { return std::find(std::begin(names), std::end(names), l) != std::end(names); };
    if (in(cp1252))
        out = PageCharset::windows1252;
    else if (in(latin9))
        out = PageCharset::iso8859_15;
    else if (in(utf8))
        out = PageCharset::utf8;
    else
        return false;
    return true;
}

std::size_t pagePrescanCut(std::string_view bytes)
{
    return Prescan(bytes, Deadline::after(pageCleanBudget)).cut();
}

CleanPage cleanPage(std::string_view bytes)
{
    Deadline deadline = Deadline::after(pageCleanBudget);
    std::size_t keep = Prescan(bytes, deadline).cut();
    bool cut = keep < bytes.size();
    for (int attempt = 0; attempt < pageParseAttempts && !deadline.passed(); ++attempt) {
        Arena arena;
        const std::string text = toParserText(bytes.substr(0, keep));
        // each attempt has half the time left, so that a shorter one and the writing fit after it
        if (const GumboOutput* output = parseWithin(arena, text, Deadline::after(deadline.left() / 2))) {
            DeadlineCheck timeUp{deadline, 64};
            PageCharset charset = PageCharset::windows1252;
            if (!pageCharsetOf(output->document, bytes.substr(0, keep), timeUp, charset))
                break;
            Writer writer(charset, deadline);
            writer.write(output->document, cut);
            writer.finish(cut);
            return std::move(writer.page);
        }
        keep /= 2;
        cut = true;
    }
    Writer writer(PageCharset::windows1252, deadline);
    writer.finish(true);
    return std::move(writer.page);
}

}  // namespace highscore
