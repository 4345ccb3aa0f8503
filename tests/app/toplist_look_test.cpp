// SPDX-License-Identifier: GPL-3.0-or-later
// The service's pages as the game's view draws them in its 430 x 300 pixels: the text's
// height and contrast measured from the drawn pixels, and the scrollbar's colours.
#include "shell_fixture.h"

#include "platform/widgets/scrollbars.h"
#include "platform/widgets/topview.h"
#include "server/site/pages.h"

#include <QCoreApplication>
#include <QFile>
#include <QHoverEvent>
#include <QImage>
#include <QScrollBar>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {

constexpr int viewWidth = 430;
constexpr int viewHeight = 300;

// Relative luminance and contrast ratio of two colours (sRGB, as for the web).
double luminance(QRgb c)
{
    auto channel = [](int v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
}

double contrast(QRgb a, QRgb b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Text pixels: at least about 40 % covered by a glyph, red on black or black on red.
bool lit(QRgb c) { return qRed(c) > 96; }

// The page as the game keeps it: the last line dropped, the open elements closed.
QString gameCopy(const std::string& page, const QTemporaryDir& dir)
{
    std::string kept = page.substr(0, page.rfind("\r\n", page.size() - 3) + 2);
    kept += "</font></center></body></html>\r\n";
    const QString path = dir.filePath("page.htmll");
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(kept.data(), static_cast<qsizetype>(kept.size()));
    return path;
}

server::Entry entry(int i)
{
    server::Entry e;
    e.id = i + 1;
    e.mode = 5;
    const char* names[] = {"Ada", "Bj\xF6rn", "Chloe", "Dmitri", "Ella", "Farouk"};
    e.name = std::string(names[i % 6]) + std::to_string(i / 6 + 1);
    e.points = 4001 - 97 * i;
    e.right = 30 - i / 2;
    e.wrong = 2;
    e.time = 90000 + 1000 * i;
    e.receivedMs = 1797552000000;
    return e;
}

std::vector<server::Entry> thirty()
{
    std::vector<server::Entry> top;
    for (int i = 0; i < server::keptTopEntries; ++i)
        top.push_back(entry(i));
    top[12].name = "WWWWWWWWWWWWW";  // the widest name the service stores: 13 wide letters
    return top;
}

struct Drawn {
    std::unique_ptr<platform::TopListView> view;
    QImage image;
};

Drawn draw(const QString& path)
{
    Drawn d{std::make_unique<platform::TopListView>(nullptr), {}};
    d.view->resize(viewWidth, viewHeight);
    d.view->show();
    d.view->showFile(path);
    EXPECT_TRUE(d.view->settle(std::chrono::seconds(10)));
    d.image = d.view->grab().toImage().convertToFormat(QImage::Format_RGB32);
    return d;
}

// Rows of the image (within x0..x1) crossed by a lit line over most of that width: table borders.
std::vector<int> ruleRows(const QImage& img, int x0, int x1)
{
    std::vector<int> rows;
    for (int y = 0; y < img.height(); ++y) {
        int n = 0;
        for (int x = x0; x < x1; ++x)
            n += lit(img.pixel(x, y));
        if (n > (x1 - x0) * 8 / 10)
            rows.push_back(y);
    }
    return rows;
}

// The table's left border: the first column lit over more than half the view's height; -1 if none.
int tableLeft(const QImage& img)
{
    for (int x = 0; x < img.width(); ++x) {
        int run = 0, best = 0;
        for (int y = 0; y < img.height(); ++y) {
            run = lit(img.pixel(x, y)) ? run + 1 : 0;
            best = std::max(best, run);
        }
        if (best > img.height() / 2)
            return x;
    }
    return -1;
}

}  // namespace

// In the first body row of the thirty: the rank's digits, between the row's rules and the
// first column's borders.
TEST_F(ShellTest, TopListTextReadsAtArmsLengthInTheBoardsRedOnBlack)
{
    QTemporaryDir dir;
    const Drawn d = draw(gameCopy(server::topListPage(5, 30, thirty()), dir));
    const QImage& img = d.image;
    const int content = viewWidth - platform::scrollBarWidthPx - 4;
    const int left = tableLeft(img);
    ASSERT_GE(left, 0) << "no table drawn";
    // The table must fit beside the scrollbar: no horizontal scrolling of a 30-row list.
    EXPECT_FALSE(d.view->horizontalScrollBar()->isVisible());
    std::vector<int> rules = ruleRows(img, left, left + 60);
    rules.erase(std::unique(rules.begin(), rules.end(), [](int a, int b) { return b == a + 1; }), rules.end());
    ASSERT_GE(rules.size(), 4u);
    // rules[0] above the head, rules[1] below it, rules[2] below the first entry
    const int top = rules[1] + 2, bottom = rules[2] - 1;
    int cellLeft = left + 2, cellRight = cellLeft;
    while (cellRight < content && !lit(img.pixel(cellRight, (top + bottom) / 2)))
        ++cellRight;
    // the first lit column in the cell's middle is text; walk on to the next border column
    int border = cellRight;
    for (; border < content; ++border) {
        bool whole = true;
        for (int y = top; y <= bottom && whole; ++y)
            whole = lit(img.pixel(border, y));
        if (whole)
            break;
    }
    int textTop = bottom, textBottom = top;
    QRgb brightest = qRgb(0, 0, 0), background = qRgb(255, 255, 255);
    for (int y = top; y <= bottom; ++y)
        for (int x = left + 2; x < border - 1; ++x) {
            const QRgb c = img.pixel(x, y);
            if (luminance(c) < luminance(background))
                background = c;
            if (!lit(c))
                continue;
            textTop = std::min(textTop, y);
            textBottom = std::max(textBottom, y);
            if (luminance(c) > luminance(brightest))
                brightest = c;
        }
    const int digitHeight = textBottom - textTop + 1;
    // Digits stand about 0.73 em tall: 13 to 16 px text draws them 9 to 12 px high.
    EXPECT_GE(digitHeight, 9) << "text at " << digitHeight / 0.73 << " px";
    EXPECT_LE(digitHeight, 12) << "text at " << digitHeight / 0.73 << " px";
    EXPECT_GE(contrast(brightest, background), 4.5)
        << std::hex << brightest << " on " << background;
    EXPECT_EQ(background, qRgb(0, 0, 0));
}

// The player's row on the upload page: black text on the board's red, the rank's digits as
// tall as in the other rows.
TEST_F(ShellTest, ThePlayersRowIsBlackOnRedWithTheSameTextHeight)
{
    QTemporaryDir dir;
    server::Saved saved;
    auto top = std::make_shared<std::vector<server::Entry>>(thirty());
    saved.entry = (*top)[1];
    saved.rank = 2;
    saved.entriesInMode = static_cast<std::int64_t>(top->size());
    saved.top = top;
    const Drawn d = draw(gameCopy(server::uploadPage(saved), dir));
    const QImage& img = d.image;
    const QRgb red = qRgb(255, 0, 0);
    // The table's left border, then the band: the rows whose cell padding just inside it is red.
    const int left = tableLeft(img);
    ASSERT_GE(left, 0) << "no table drawn";
    int bandTop = -1, bandBottom = -1;
    for (int y = 0, runStart = -1; y < viewHeight; ++y) {
        if (img.pixel(left + 2, y) != red) {
            runStart = -1;
            continue;
        }
        if (runStart < 0)
            runStart = y;
        if (y - runStart > bandBottom - bandTop) {
            bandTop = runStart;
            bandBottom = y;
        }
    }
    ASSERT_GE(bandBottom - bandTop, 12) << "no marked row drawn";
    // The rank's digits: the first run of columns holding dark pixels, ended by a gap of
    // at least the cell's padding and border.
    auto darkColumn = [&](int x) {
        for (int y = bandTop; y <= bandBottom; ++y)
            if (qRed(img.pixel(x, y)) < 255 - 96)
                return true;
        return false;
    };
    int digitsLeft = left + 1;
    while (digitsLeft < viewWidth && !darkColumn(digitsLeft))
        ++digitsLeft;
    int digitsRight = digitsLeft;
    for (int gap = 0; digitsRight < viewWidth && gap < 4; ++digitsRight)
        gap = darkColumn(digitsRight) ? 0 : gap + 1;
    int textTop = bandBottom, textBottom = bandTop;
    QRgb darkest = red;
    for (int y = bandTop; y <= bandBottom; ++y)
        for (int x = digitsLeft; x < digitsRight; ++x) {
            const QRgb c = img.pixel(x, y);
            if (qRed(c) >= 255 - 96)
                continue;
            textTop = std::min(textTop, y);
            textBottom = std::max(textBottom, y);
            if (luminance(c) < luminance(darkest))
                darkest = c;
        }
    const int digitHeight = textBottom - textTop + 1;
    EXPECT_GE(digitHeight, 9);
    EXPECT_LE(digitHeight, 12);
    EXPECT_GE(contrast(darkest, red), 4.5) << std::hex << darkest;
}

TEST_F(ShellTest, TheScrollbarIsADarkTrackWithARedHandleAtRestHoveredAndPressed)
{
    QTemporaryDir dir;
    const Drawn d = draw(gameCopy(server::topListPage(5, 30, thirty()), dir));
    QScrollBar* bar = d.view->verticalScrollBar();
    ASSERT_TRUE(bar->isVisible()) << "thirty rows fit in the view: nothing to scroll";
    EXPECT_EQ(bar->width(), platform::scrollBarWidthPx);
    const int x = bar->width() / 2;
    auto handleAndTrack = [&](const char* state) {
        const QImage img = bar->grab().toImage().convertToFormat(QImage::Format_RGB32);
        SCOPED_TRACE(state);
        // scrolled to the top: the handle first, the track below it
        EXPECT_EQ(img.pixel(x, 4), platform::scrollHandleColour.rgb());
        EXPECT_EQ(img.pixel(x, img.height() - 4), platform::scrollTrackColour.rgb());
    };
    handleAndTrack("at rest");
    const QPoint onHandle(x, 4);
    bar->setAttribute(Qt::WA_UnderMouse, true);
    QHoverEvent enter(QEvent::HoverEnter, onHandle, onHandle, QPoint(-1, -1));
    QCoreApplication::sendEvent(bar, &enter);
    QHoverEvent move(QEvent::HoverMove, onHandle, onHandle, onHandle);
    QCoreApplication::sendEvent(bar, &move);
    handleAndTrack("hovered");
    bar->setSliderDown(true);
    handleAndTrack("pressed");
    bar->setSliderDown(false);
}
