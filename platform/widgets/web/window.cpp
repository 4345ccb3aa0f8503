// SPDX-License-Identifier: GPL-3.0-or-later
// The main window in the browser: the game area of the page stands for the window's
// client area, with the board canvas and the widgets as elements of the page (glue.js).
// The passes are the page's timer's: each presentation sets the timer for the next
// pass at its deadline, and between passes the program is back in the browser.
#include "platform/widgets/window.h"

#include "platform/widgets/download.h"
#include "protocol/cp1252.h"
#include "protocol/text.h"

#include <emscripten.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace platform {
namespace {

// Carries out the window functions by calls into Module.web, the page's JavaScript object, while
// this side keeps the geometry, the board's pixels and the presentation deadline. A caller draws
// into boardBuffer and then calls presentBoard, which sleeps until the deadline; waitEvent
// shortens its waits to that same deadline, so events and drawing share one loop. Text is UTF-8
// towards the page, and the name field's text is turned back into Windows-1252. openBoardSurface
// has to come before boardBuffer, which takes its size from there, and boardBuffer before
// presentBoard, which sends the pixels as they are.
constexpr double passSeconds = 1.0 / 61.0;  // the shortest pass
constexpr double lateResetMs = 250.0;       // a pass this late starts the pacing anew
constexpr std::size_t pageMaxBytes = downloadMaxBytes + 4096;  // a local page: an answer and its closing lines

int frameX = 0, frameY = 0;  // where the window would stand on a screen
int clientW = 0, clientH = 0;
bool windowOpen = false;
// Two buffers: the pass draws into the back one while the canvas shows the other; they
// trade places when the back one is shown.
Image boards[2];
int backBoard = 0;
int boardW = 0, boardH = 0;  // logical size of the board surface
FaceMaker faceMaker = nullptr;
bool pacing = true;
double nextPresentMs = 0;  // absolute deadline of the next presentation
bool pointerOverride = false;
int overrideX = -1, overrideY = -1;

// #rrggbb of a colour stored as 0x00bbggrr (without printf: the first frame has no use
// for its code)
std::string cssColour(std::uint32_t c)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string css = "#";
    for (int shift : {0, 8, 16}) {
        css += hex[(c >> (shift + 4)) & 0xF];
        css += hex[(c >> shift) & 0xF];
    }
    return css;
}

// UTF-8 text to Windows-1252 bytes; characters it cannot hold are dropped.
std::string cp1252FromUtf8(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        char32_t cp = 0;
        std::size_t n = 1;
        if (b < 0x80) { cp = b; }
        else if ((b >> 5) == 0x6 && i + 1 < text.size()) { cp = ((b & 0x1Fu) << 6) | (text[i + 1] & 0x3Fu); n = 2; }
        else if ((b >> 4) == 0xE && i + 2 < text.size()) {
            // The bytes E2 82 AC give 0x2000 + 0x80 + 0x2C = 0x20AC, the euro sign, which the
            // table search below turns into the byte 0x80.
            cp = ((b & 0x0Fu) << 12) | ((text[i + 1] & 0x3Fu) << 6) | (text[i + 2] & 0x3Fu);
            n = 3;
        } else if ((b >> 3) == 0x1E) { n = 4; cp = 0xFFFD; }
        i += n;
        // These code points equal their Windows-1252 bytes. 0x80 to 0x9F are left out because
        // there the two differ, and the table decides.
        if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
            out.push_back(static_cast<char>(cp));
            continue;
        }
        for (int k = 0; k < 32; ++k)
            if (highscore::cp1252High[k] && highscore::cp1252High[k] == cp)
                out.push_back(static_cast<char>(0x80 + k));
    }
    return out;
}

// A page's text for the view: the charset it declares, else UTF-8 when it is valid
// UTF-8, else Windows-1252 (the local pages and the service's answers).
bool validUtf8(const std::string& s)
{
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length of the sequence; 0 marks a byte that cannot start one,
        // such as a stray continuation byte.
        const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        // A sequence cut off by the end of the text counts as invalid, and the test also keeps the
        // loop below within the string.
        if (n == 0 || i + n > s.size())
            return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2)
                return false;
        i += n;
    }
    return true;
}

std::string declaredCharset(const std::string& page)
{
    // The copy is put in lower case so that the search ignores case and pageText can compare the
    // result with lower-case names: charset="UTF-8" gives utf-8.
    std::string head = page.substr(0, 2048);
    for (char& c : head)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    const std::size_t at = head.find("charset=");
    if (at == std::string::npos)
        return {};
    std::size_t i = at + 8;
    while (i < head.size() && (head[i] == '"' || head[i] == '\''))
        ++i;
    std::size_t end = i;
    while (end < head.size() && (std::isalnum(static_cast<unsigned char>(head[end])) || head[end] == '-' || head[end] == '_'))
        ++end;
    return head.substr(i, end - i);
}

std::string pageText(const std::string& bytes)
{
    const std::string charset = declaredCharset(bytes);
    // Any declared name other than these two leads to Windows-1252, and so does a page that
    // declares UTF-8 but fails the check below.
    const bool utf8 = charset.empty() ? validUtf8(bytes) : (charset == "utf-8" || charset == "utf8");
    if (utf8 && validUtf8(bytes))
        return bytes;
    return highscore::cp1252ToUtf8(bytes);
}

// The characters of the bytes 0x80 to 0x9F, for the name field's check.
std::string highCharacters()
{
    std::string out;
    // A zero entry stands for a byte without a character and is passed over.
    for (char16_t c : highscore::cp1252High)
        if (c)
            highscore::appendUtf8(out, c);
    return out;
}

const char* faceLabel(int no)
{
    switch (no) {
    case 1: return "Upload Score";
    case 2: return "Retry";
    case 11: return "Show Top 10";
    case 112: return "Show Top 20";
    case 113: return "Show Top 30";
    case 12: return "Retry";
    default: return "";
    }
}

void giveFace(int no, int which, const Image& face, int w, int h)
{
    // The image's own pixel size goes along with the size to show it at, 2 less than the button
    // each way: a 100 by 30 button gives 98 by 28. For which, 0 is the normal face and 1 the
    // pressed one.
    EM_ASM({ Module.web.setFace($0, $1, $2, $3, $4, $5, $6); }, no, which, face.pixels.data(), face.width,
           face.height, w - 2, h - 2);
}

double nowMs() { return emscripten_get_now(); }

// The glue calls of every pass, as direct imports: an EM_ASM call gathers its
// arguments into a fresh array first.
EM_JS(int, webTakeEvent, (), { return Module.web.take(); });
EM_JS(void, webReadPointer, (int* xy), {
    var p = Module.web.readPointer();
    HEAP32[xy >> 2] = p.x;
    HEAP32[(xy >> 2) + 1] = p.y;
});
EM_JS(double, webRatio, (), { return Module.web.ratio(); });
EM_JS(void, webSchedulePass, (int delayMs), { Module.web.schedulePass(delayMs); });
EM_JS(void, webPresent, (const std::uint32_t* pixels, int width, int height, int changed),
      { Module.web.present(pixels, width, height, changed); });

}  // namespace

void startWindowing(int&, char**) {}

bool openMainWindow(const std::string&, int w, int h)
{
    clientW = w;
    clientH = h;
    // Half the free width, never negative: a page 1000 wide and a window of 640 give 180. When the
    // page reports no width, w stands in and the result is 0.
    frameX = EM_ASM_INT({ return Math.max(0, ((window.innerWidth || $0) - $0) >> 1); }, w);
    frameY = 0;
    windowOpen = EM_ASM_INT({ return Module.web.open($0, $1); }, w, h) != 0;
    return windowOpen;
}

void setWindowBackground(std::uint32_t colour)
{
    // The temporary string lives until the end of the statement, and UTF8ToString makes a
    // JavaScript string of it within the call.
    EM_ASM({ Module.web.setBackground(UTF8ToString($0)); }, cssColour(colour).c_str());
}

void setWindowIcons(const char*, const char*) {}  // the page's icons are the served files

void createNameField(int no, int x, int y, int w, int h, const std::string& text, std::uint32_t textColour,
                     std::uint32_t backgroundColour, int maxChars)
{
    EM_ASM({ Module.web.createField($0, $1, $2, $3, $4, UTF8ToString($5), UTF8ToString($6), UTF8ToString($7), $8,
                                    UTF8ToString($9)); },
           no, x, y, w, h, highscore::cp1252ToUtf8(text).c_str(), cssColour(textColour).c_str(),
           cssColour(backgroundColour).c_str(), maxChars, highCharacters().c_str());
}

void createImageButton(int no, int x, int y, int w, int h, const Image& face)
{
    // The button has to exist before giveFace refers to it by number. The 0 marks a plain button,
    // where createToggleButton passes 1.
    EM_ASM({ Module.web.createButton($0, $1, $2, $3, $4, 0, UTF8ToString($5)); }, no, x, y, w, h, faceLabel(no));
    giveFace(no, 0, face, w, h);
}

void createToggleButton(int no, int x, int y, int w, int h, const Image& face, const Image& pressedFace)
{
    EM_ASM({ Module.web.createButton($0, $1, $2, $3, $4, 1, UTF8ToString($5)); }, no, x, y, w, h, faceLabel(no));
    giveFace(no, 0, face, w, h);
    giveFace(no, 1, pressedFace, w, h);
}

void createImageButton(int no, int x, int y, int w, int h, FaceMaker maker, int faceNo)
{
    faceMaker = maker;
    createImageButton(no, x, y, w, h, maker(faceNo, EM_ASM_DOUBLE({ return Module.web.ratio(); })));
}

void createToggleButton(int no, int x, int y, int w, int h, FaceMaker maker, int faceNo, int pressedFaceNo)
{
    faceMaker = maker;
    // Read once, so that both faces are made for the same ratio even if the zoom changes.
    const double ratio = EM_ASM_DOUBLE({ return Module.web.ratio(); });
    createToggleButton(no, x, y, w, h, maker(faceNo, ratio), maker(pressedFaceNo, ratio));
}

void createHtmlView(int no, int x, int y, int w, int h)
{
    EM_ASM({ Module.web.createView($0, $1, $2, $3, $4); }, no, x, y, w, h);
}

void setTabOrder(const int* numbers, int count)
{
    // HEAP32 counts in four-byte integers, hence the shift: address 4096 is index 1024. Array.from
    // copies the numbers, so the caller's array need not outlive the call.
    EM_ASM({ Module.web.setTabOrder(Array.from(HEAP32.subarray($0 >> 2, ($0 >> 2) + $1))); }, numbers, count);
}

void openBoardSurface(int x, int y, int w, int h)
{
    boardW = w;
    boardH = h;
    EM_ASM({ Module.web.openSurface($0, $1, $2, $3); }, x, y, w, h);
}

Image& boardBuffer()
{
    // The buffer follows the page's device pixel ratio (zoom, another screen).
    const double ratio = webRatio();
    Image& board = boards[backBoard];
    if (board.pixels.empty() || board.ratio != ratio)
        board = makeImage(boardW, boardH, ratio, 0);
    return board;
}

void presentBoard()
{
    // This pass began at its deadline (the timer's); the next one is due a pass later.
    const double now = nowMs();
    if (nextPresentMs == 0 || now - nextPresentMs > lateResetMs)
        nextPresentMs = now;
    nextPresentMs += passSeconds * 1000.0;
    // whole milliseconds, rounded up: a timer that ends before the deadline would run
    // the pass early
    const int delayMs = pacing ? std::max(0, static_cast<int>(std::ceil(nextPresentMs - now))) : 0;
    webSchedulePass(delayMs);
    // The canvas takes the buffer only when it differs from what it shows; every pass
    // still enters the frame trace.
    const Image& board = boards[backBoard];
    const Image& shown = boards[1 - backBoard];
    const bool same = board.width == shown.width && board.height == shown.height && board.pixels == shown.pixels;
    webPresent(board.pixels.data(), board.width, board.height, same ? 0 : 1);
    if (!same)
        backBoard = 1 - backBoard;
}

void setPacing(bool on) { pacing = on; }

void runPasses(void (*pass)()) { pass(); }

// A pass starts at its deadline, so the wait for an event is over: the events that came
// since the last pass are waiting, and the first is taken.
int waitEvent(int, int& widgetNo)
{
    widgetNo = 0;
    const int taken = webTakeEvent();
    if (taken == 0)
        return noEventCode;
    widgetNo = taken % 1000;
    return taken / 1000;
}

void drainEvents() { EM_ASM({ Module.web.drain(); }); }

void readPointer(std::int32_t& x, std::int32_t& y)
{
    int px = -1, py = -1;
    if (pointerOverride) {
        px = overrideX;
        py = overrideY;
    } else {
        int xy[2] = {-1, -1};
        webReadPointer(xy);
        px = xy[0];
        py = xy[1];
    }
    if (!windowOpen || px < 0 || py < 0 || px >= clientW || py >= clientH) {
        x = -1;
        y = -1;
        return;
    }
    x = px;
    y = py;
}

int clientWidth() { return clientW; }
int clientHeight() { return clientH; }
int windowX() { return frameX; }
int windowY() { return frameY; }

void setWindowGeometry(int x, int y, int w, int h)
{
    // The position is only remembered for windowX and windowY; the page is told the size alone.
    // The new size also moves the limits that readPointer checks.
    frameX = x;
    frameY = y;
    clientW = w;
    clientH = h;
    EM_ASM({ Module.web.setSize($0, $1); }, w, h);
}

void focusWidget(int no) { EM_ASM({ Module.web.focus($0); }, no); }
bool widgetHasFocus(int no) { return EM_ASM_INT({ return Module.web.hasFocus($0); }, no) != 0; }

std::string nameFieldText()
{
    // The text is parked on Module.web so that the length measured here and the copy made below
    // belong to the same string.
    const int length = EM_ASM_INT({
        Module.web.fieldUtf8 = Module.web.fieldText(0);
        return lengthBytesUTF8(Module.web.fieldUtf8);
    });
    // lengthBytesUTF8 leaves out the closing zero that stringToUTF8 writes, hence the extra byte.
    std::vector<char> utf8(static_cast<std::size_t>(length) + 1);
    EM_ASM({ stringToUTF8(Module.web.fieldUtf8, $0, $1); }, utf8.data(), length + 1);
    return cp1252FromUtf8(std::string(utf8.data(), static_cast<std::size_t>(length)));
}

void setToggleDown(int no, bool down) { EM_ASM({ Module.web.setDown($0, $1); }, no, down ? 1 : 0); }
bool toggleDown(int no) { return EM_ASM_INT({ return Module.web.isDown($0); }, no) != 0; }

void showPage(int no, const std::string& path)
{
    const std::optional<std::string> bytes = readFileBounded(path, pageMaxBytes);
    // A file that cannot be read is shown as an empty page.
    const std::string text = pageText(bytes ? *bytes : std::string());
    EM_ASM({ Module.web.showPage($0, UTF8ToString($1, $2)); }, no, text.c_str(), static_cast<int>(text.size()));
}

void closeMainWindow()
{
    // From here on readPointer reports -1, -1, even with an override set.
    windowOpen = false;
    EM_ASM({ Module.web.close(); });
}

void stopWindowing() {}

void setPointerOverride(bool on, int x, int y)
{
    pointerOverride = on;
    overrideX = x;
    overrideY = y;
}

void postEvent(int code, int widgetNo)
{
    EM_ASM({ Module.web.queue.push([$0, $1]); }, code, widgetNo);
}

}  // namespace platform
