// SPDX-License-Identifier: GPL-3.0-or-later
// The drawn button faces, checked by their pixels.
#include "shell_fixture.h"

#include "app/faces.h"
#include "platform/draw.h"

#include <QImage>

using app::ButtonFaces;
using app::drawButtonFaces;

namespace {

// Draws the button faces and checks sizes, text position and box edges by colour. Two column
// scanners find where ink of a colour begins and ends, and those columns are held against text
// widths measured with the platform's fonts, with a few columns of slack for the blank margin
// inside a glyph. The last test pins the font metrics this arithmetic leans on.
const QRgb red = qRgb(255, 0, 0);
const QRgb black = qRgb(0, 0, 0);

// First column holding a pixel of the given colour, or -1.
int firstColumnWith(const QImage& img, QRgb colour, int fromX = 0, int toX = -1)
{
    // A negative end means the full width; the end column itself is not searched. The comparison
    // masks off alpha, so 0xFFFF0000 and 0x00FF0000 both count as red.
    if (toX < 0)
        toX = img.width();
    for (int x = fromX; x < toX; ++x)
        for (int y = 0; y < img.height(); ++y)
            if ((img.pixel(x, y) & 0xFFFFFF) == (colour & 0xFFFFFF))
                return x;
    return -1;
}

int lastColumnWith(const QImage& img, QRgb colour)
{
    for (int x = img.width() - 1; x >= 0; --x)
        for (int y = 0; y < img.height(); ++y)
            if ((img.pixel(x, y) & 0xFFFFFF) == (colour & 0xFFFFFF))
                return x;
    return -1;
}

}  // namespace

TEST_F(ShellTest, FacesHaveTheirSizes)
{
    const ButtonFaces f = drawButtonFaces();
    EXPECT_EQ(f.upload.size(), QSize(103, 18));
    EXPECT_EQ(f.retry.size(), QSize(48, 18));
    EXPECT_EQ(f.top10.size(), QSize(188, 30));
    EXPECT_EQ(f.pressed10.size(), QSize(188, 30));
    EXPECT_EQ(f.top20.size(), QSize(48, 30));
    EXPECT_EQ(f.pressed30.size(), QSize(48, 30));
    EXPECT_EQ(f.wideRetry.size(), QSize(128, 30));
}

TEST_F(ShellTest, ShowTopBeginsAtTheSameColumnReleasedAndPressed)
{
    const ButtonFaces f = drawButtonFaces();
    const int released = firstColumnWith(f.top10, red);
    const int pressed = firstColumnWith(f.pressed10, red);
    // Without this, a face with no red at all would give -1 twice and pass the comparison.
    ASSERT_GE(released, 0);
    EXPECT_EQ(released, pressed);
    // left of the box the two faces are the same pixels
    EXPECT_EQ(f.top10.copy(0, 0, 140, 30), f.pressed10.copy(0, 0, 140, 30));
}

TEST_F(ShellTest, PressedTopTenBoxStartsAtColumn142AndRunsToTheEdge)
{
    const ButtonFaces f = drawButtonFaces();
    for (int y : {0, 29}) {
        EXPECT_EQ(f.pressed10.pixel(141, y) & 0xFFFFFF, black & 0xFFFFFF) << y;
        EXPECT_EQ(f.pressed10.pixel(142, y) & 0xFFFFFF, red & 0xFFFFFF) << y;
        EXPECT_EQ(f.pressed10.pixel(187, y) & 0xFFFFFF, red & 0xFFFFFF) << y;
    }
    // "10" in black inside the box, centred in the slot that starts at 140
    const int w = platform::textWidth("10", platform::Font::big);
    // The slot is 48 wide; two 16-pixel digits make w 32, so x is (48 - 32) / 2 + 140 = 148 and
    // the ink may begin in columns 148 to 152.
    const int x = (48 - w) / 2 + 140;
    // Starts inside the box because the face left of it has black pixels of its own.
    const int ink = firstColumnWith(f.pressed10, black, 142);
    EXPECT_GE(ink, x);
    EXPECT_LE(ink, x + 4);
}

TEST_F(ShellTest, FaceTextsAreCentredByTheirMeasuredWidth)
{
    const ButtonFaces f = drawButtonFaces();
    struct Case {
        const QImage* face;
        const char* text;
        platform::Font font;
        QRgb ink;
    };
    const Case cases[] = {
        {&f.upload, "Upload Score", platform::Font::small, red}, {&f.retry, "Retry", platform::Font::small, red},
        {&f.top10, "Show Top 10", platform::Font::big, red},     {&f.top20, "20", platform::Font::big, red},
        {&f.top30, "30", platform::Font::big, red},               {&f.wideRetry, "Retry", platform::Font::big, red},
        {&f.pressed20, "20", platform::Font::big, black},         {&f.pressed30, "30", platform::Font::big, black},
    };
    for (const Case& c : cases) {
        const int w = platform::textWidth(c.text, c.font);
        // For "20" on a 48-pixel face: w 32, x 8, so the first ink must lie in columns 8 to 11 and
        // the last in 36 to 39.
        const int x = (c.face->width() - w) / 2;
        const int first = firstColumnWith(*c.face, c.ink);
        const int last = lastColumnWith(*c.face, c.ink);
        // Text wider than its face gives a negative x, but ink cannot start before column 0. A
        // missing text gives -1 and fails here.
        EXPECT_GE(first, std::max(0, x)) << c.text;
        EXPECT_LE(first, x + 3) << c.text;
        EXPECT_LT(last, x + w) << c.text;
        EXPECT_GE(last, x + w - 4) << c.text;
    }
    // pressed 20 and 30 are red all over except the digits
    EXPECT_EQ(f.pressed20.pixel(0, 0) & 0xFFFFFF, red & 0xFFFFFF);
    EXPECT_EQ(f.pressed20.pixel(47, 29) & 0xFFFFFF, red & 0xFFFFFF);
    EXPECT_EQ(f.top20.pixel(0, 0) & 0xFFFFFF, black & 0xFFFFFF);
}

TEST_F(ShellTest, BigFontDigitsAndMinusAdvanceSixteenPixels)
{
    EXPECT_EQ(platform::fontPixelSize(platform::Font::big), 27);
    EXPECT_EQ(platform::fontPixelSize(platform::Font::small), 12);
    for (const char* s : {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "-"})
        EXPECT_EQ(platform::textWidth(s, platform::Font::big), 16) << s;
    // Eleven characters at 16 each make 176, so no kerning creeps in between them.
    EXPECT_EQ(platform::textWidth("-1234567890", platform::Font::big), 176);
}
