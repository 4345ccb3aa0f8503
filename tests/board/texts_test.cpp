// SPDX-License-Identifier: GPL-3.0-or-later
#include "board_fixture.h"

#include "board/tuning.h"
#include "exercise/exercise.h"
#include "tests/state/screen_state_print.h"

#include <cstdio>

using state::game;
using state::ScreenState;

namespace {

using platform::rgb;
using TextsTest = BoardTest;

// The fade is added to red only and the sum is capped at 255; green keeps the rounded chanB and
// blue is 0. With chanA 10.4 and fade 150 red is 160. At fade 255 the cap hides chanA, so
// full-fade checks tell cells apart by green alone.
platform::Colour faded(int cell, int fade)
{
    return rgb(std::min(255, static_cast<int>(std::nearbyint(static_cast<float>(fade) + tint(cell).chanA))),
               static_cast<int>(std::nearbyint(tint(cell).chanB)), 0);
}

TEST(TextFade, FollowsThePhaseTimer)
{
    // Timers 1 and 24 follow 250 minus 10 per step, giving 240 and 10, while 0 stands apart with
    // the full 255. Between 25 and 50 the text is at 0. Then it gains 5 per step past 50, so 51
    // gives 5 and 99 gives 245, and from 100 on it holds 255.
    const std::pair<std::int32_t, int> cases[] = {{0, 255},  {1, 240},   {24, 10}, {25, 0},  {26, 0},  {40, 0},
                                                  {50, 0},   {51, 5},    {99, 245}, {100, 255}, {280, 255}, {499, 255}};
    for (const auto& [timer, fade] : cases)
        EXPECT_EQ(board::textFadeFor(timer), fade) << timer;
}

TEST_F(TextsTest, BigFontAdvancesSixteenPixelsPerCharacter)
{
    EXPECT_EQ(platform::textWidth("7", platform::Font::big), 16);
    EXPECT_EQ(platform::textWidth("-99", platform::Font::big), 48);
    EXPECT_EQ(platform::textWidth("1234567890", platform::Font::big), 160);
}

struct NumberCase {
    std::int32_t value;
    int x;
};

// Headline of an open exercise: operandA, operator, operandB, "=", then the answer.
class HeadlineTest : public TextsTest {
protected:
    void SetUp() override
    {
        // The base set-up runs first so that it cannot overwrite the exercise 12 - 3 = 9 set
        // below.
        TextsTest::SetUp();
        game.exerciseNo = 4;
        game.operandA = 12;
        game.operandB = 3;
        game.operatorIndex = 1;
        game.answer = 9;
        game.exerciseStartTick = now;
    }
    const DrawnText& headlineText(std::size_t i)
    {
        // EXPECT_GT only records the failure and carries on; at() then throws for a missing text
        // instead of reading past the end.
        EXPECT_GT(drawnTexts.size(), i);
        return drawnTexts.at(i);
    }
};

TEST_F(HeadlineTest, OperandsAreRightAlignedInTheirFields)
{
    // The right edge is the fixed point: x plus 16 per character is 68 in each row, such as 52 +
    // 16 for "7" and 20 + 48 for "-99".
    const NumberCase a[] = {{7, 52}, {-7, 36}, {-99, 20}, {100, 20}, {42, 36}};
    for (const NumberCase& c : a) {
        game.operandA = c.value;
        frame();
        EXPECT_EQ(headlineText(0).text, std::to_string(c.value));
        EXPECT_EQ(headlineText(0).x, c.x) << c.value;
        EXPECT_EQ(headlineText(0).y, 20);
    }
    // Here the common right edge is 140: 124 + 16 for one character, 108 + 32 for two.
    const NumberCase b[] = {{7, 124}, {12, 108}, {-7, 108}};
    for (const NumberCase& c : b) {
        game.operandB = c.value;
        frame();
        EXPECT_EQ(headlineText(2).text, std::to_string(c.value));
        EXPECT_EQ(headlineText(2).x, c.x) << c.value;
    }
    EXPECT_EQ(headlineText(1).text, "-");
    EXPECT_EQ(headlineText(1).x, 80);
    EXPECT_EQ(headlineText(3).text, "=");
    EXPECT_EQ(headlineText(3).x, 152);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(headlineText(i).font, platform::Font::big);
        EXPECT_EQ(show(headlineText(i).colour), show(faded(17, 255)));
    }
}

TEST_F(HeadlineTest, AnswerIsRightAlignedAndShownAbove45)
{
    const NumberCase cases[] = {{5, 214}, {15, 198}, {-5, 198}, {-81, 182}};
    // The timer must be above 45 or the answer, text 4, would not be drawn. Its right edge is 230,
    // as in 182 + 48 for "-81".
    game.phaseTimer = 300;
    for (const NumberCase& c : cases) {
        game.answer = c.value;
        frame();
        EXPECT_EQ(headlineText(4).text, std::to_string(c.value));
        EXPECT_EQ(headlineText(4).x, c.x) << c.value;
        EXPECT_EQ(headlineText(4).y, 20);
    }
    // After the click the fade is 500 minus the timer, capped at 255: 499 gives 1, 300 gives 200,
    // 245 gives 255. From 100 down it follows textFadeFor, so 99 gives 245. At 46 the answer is
    // still drawn although its fade is 0; at 45 the draw itself is gone.
    struct Case {
        std::int32_t timer;
        bool drawn;
        int fade;
    };
    // The answer fades in by one step per pass after the click, then with the exercise.
    const Case timeline[] = {{499, true, 1}, {300, true, 200}, {245, true, 255}, {101, true, 255}, {100, true, 255},
                             {99, true, 245}, {46, true, 0},   {45, false, 0},   {0, false, 0}};
    for (const Case& c : timeline) {
        game.phaseTimer = c.timer;
        frame();
        // The count alone is not enough: without an answer the fifth text can belong to another
        // row, so its y must also be the headline's 20.
        const bool answerDrawn = drawnTexts.size() > 4 && drawnTexts[4].y == 20;
        EXPECT_EQ(answerDrawn, c.drawn) << c.timer;
        if (answerDrawn) {
            EXPECT_EQ(show(drawnTexts[4].colour), show(faded(17, c.fade))) << c.timer;
        }
    }
}

TEST_F(HeadlineTest, GlyphsLandWhereTheTextIsPlaced)
{
    // A zero tint makes the fill black and the text pure red, which the reference image can
    // reproduce without the board code.
    setTint(17, 0, 0);
    game.operandA = 7;
    frame();
    QImage reference(310, 370, QImage::Format_RGB32);
    reference.fill(QColor(0, 0, 0));
    platform::beginDraw(reference);
    platform::drawText(52, 20, "7", platform::Font::big, rgb(255, 0, 0));
    platform::endDraw();
    int redPixels = 0;
    // The scan covers the inside of the headline fill and stops at x 77, before the operator that
    // starts at x 80 and is missing from the reference.
    for (int y = 11; y < 59; ++y)
        for (int x = 11; x < 78; ++x) {
            ASSERT_EQ(image.pixel(x, y), reference.pixel(x, y)) << x << ", " << y;
            redPixels += qRed(reference.pixel(x, y)) == 255;
        }
    // Two blank images would also match pixel for pixel, so enough full-red pixels must have been
    // seen.
    EXPECT_GT(redPixels, 20);
}

struct StatusCase {
    std::int32_t exerciseNo, phaseTimer;
    ScreenState screenState;
    std::string text;
    int x;
};

TEST_F(TextsTest, StatusLineTakesTheFirstRowThatHolds)
{
    game.points = 4711;
    game.exerciseStartTick = now - 1000;  // pointsForTime(1000) is 922
    game.answerTick = now;
    // The literal is split because "b" is a hexadecimal digit and would otherwise be read as part
    // of the \xDC escape.
    const std::string exerciseLine = "7. \xDC" "bung 922 P";
    using enum ScreenState;
    // Exercise 0 wins over timer and screen state. Next come timers 41 to 244, and exercise 21
    // even at 39, where scoreSent picks the loading text and the other states the points. What is
    // left shows the exercise line, so 40 and 245 mark the two sides of the window.
    const StatusCase cases[] = {
        {0, 0, play, "!!! START !!!", 48},
        {0, 280, scoreSent, "!!! START !!!", 48},
        {0, 41, play, "!!! START !!!", 48},
        {7, 244, scoreSent, "Lade Highscore...", 20},
        {7, 41, scoreSent, "Lade Highscore...", 20},
        {21, 39, scoreSent, "Lade Highscore...", 20},
        {7, 244, play, "4711 Punkte", 20},
        {7, 41, wide, "4711 Punkte", 20},
        {21, 39, play, "4711 Punkte", 20},
        {7, 0, play, exerciseLine, 20},
        {7, 40, scoreSent, exerciseLine, 20},
        {7, 245, play, exerciseLine, 20},
        {7, 499, scoreSent, exerciseLine, 20},
    };
    for (const StatusCase& c : cases) {
        game.exerciseNo = c.exerciseNo;
        game.phaseTimer = c.phaseTimer;
        game.screenState = c.screenState;
        frame();
        const DrawnText* t = textAt(320, 0, 300);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->text, c.text) << c.exerciseNo << "/" << c.phaseTimer << "/" << testing::PrintToString(c.screenState);
        EXPECT_EQ(t->x, c.x);
        EXPECT_EQ(t->font, platform::Font::big);
        EXPECT_EQ(show(t->colour), show(rgb(255, 0, 0)));
    }
}

struct TimeCase {
    // Signed, so that a negative value can put the start of the exercise after now.
    std::int32_t elapsedMs;
    std::string text;
};

TEST_F(TextsTest, ElapsedTimeHasOneDecimalAndEndsAt291)
{
    game.exerciseNo = 2;
    // Tenths are rounded, so 99 ms shows 0.1. The cap matters from 99950 ms, which would round to
    // 100.0 and need a fifth character; a start in the future shows 0.0.
    const TimeCase cases[] = {{1234, "1.2"},    {0, "0.0"},       {99, "0.1"},     {12345, "12.3"},
                              {99940, "99.9"}, {99950, "99.9"}, {5000000, "99.9"}, {-3000, "0.0"}};
    for (const TimeCase& c : cases) {
        // Unsigned subtraction wraps, so -3000 gives a start tick 3000 ms ahead of now, and an
        // elapsed time greater than now still yields the right difference.
        game.exerciseStartTick = now - static_cast<std::uint32_t>(c.elapsedMs);
        frame();
        const DrawnText* t = textAt(276, 200, 300);
        ASSERT_NE(t, nullptr) << c.elapsedMs;
        EXPECT_EQ(t->text, c.text) << c.elapsedMs;
        // The small font has no 16-pixel advance, so the left edge comes from the measured width:
        // "99.9" is 28 wide and starts at x 263.
        EXPECT_EQ(t->x, 291 - platform::textWidth(c.text, platform::Font::small));
        EXPECT_EQ(t->font, platform::Font::small);
        EXPECT_EQ(show(t->colour), show(rgb(0, 0, 0)));
    }
    // Idle before the first round: the raw tick count, 100 s since system start.
    game.exerciseNo = 0;
    game.exerciseStartTick = 0;
    frame();
    ASSERT_NE(textAt(276, 200, 300), nullptr);
    EXPECT_EQ(textAt(276, 200, 300)->text, "99.9");
    // Black glyph pixels inside the time bar, none right of x 291.
    int black = 0;
    for (int y = 270; y < 295; ++y)
        for (int x = 255; x < 295; ++x)
            if (pixel(x, y) == rgb(0, 0, 0)) {
                ++black;
                EXPECT_LE(x, 291);
            }
    EXPECT_GT(black, 10);

    // Once exercise 21 is reached with the timer at 39, no time text may appear anywhere across
    // the board's width.
    game.exerciseNo = 21;
    game.phaseTimer = 39;
    frame();
    EXPECT_EQ(textAt(276, 0, 310), nullptr);
}

// The time text is made without printf, and reads as "%.1f" of the float seconds does:
// every millisecond the text can show, ties to even (0.25 s reads 0.2, 0.75 s 0.8),
// negative ones and values beyond the last.
TEST(TimeText, ReadsAsPrintfDoesForEveryMillisecond)
{
    std::int32_t differing = 0;
    for (std::int32_t t = -100000; t <= board::timeTextMaxMs + 100; ++t) {
        char expected[32];
        const std::int32_t shown = std::min(t, board::timeTextMaxMs);
        std::snprintf(expected, sizeof expected, "%.1f", static_cast<double>(static_cast<float>(shown) / 1000.0f));
        if (board::timeText(t) != expected && differing++ < 5)
            ADD_FAILURE() << t << " ms: " << board::timeText(t) << " against " << expected;
    }
    EXPECT_EQ(differing, 0);
    EXPECT_EQ(board::timeText(250), "0.2");
    EXPECT_EQ(board::timeText(750), "0.8");
    EXPECT_EQ(board::timeText(-40), "-0.0");
}

TEST_F(TextsTest, CaptionIsCentredInTheHeadlineBar)
{
    struct Case {
        std::int8_t mode;
        std::int32_t exerciseNo, phaseTimer;
        std::string text;
        int fade;
    };
    // The mode picks the two signs around the word. Exercise 0 fades with the timer, 60 giving 50
    // and 30 giving 0, whereas exercise 21 at timer 39 keeps the full 255.
    const Case cases[] = {
        {1, 0, 0, "+ HIGHSCORE -", 255},       {5, 0, 0, "* HIGHSCORE *", 255},   {9, 0, 60, "\xF7 HIGHSCORE \xF7", 50},
        {13, 21, 39, "* HIGHSCORE \xF7", 255}, {1, 0, 101, "+ HIGHSCORE -", 255}, {1, 0, 30, "+ HIGHSCORE -", 0},
    };
    for (const Case& c : cases) {
        game.mode = c.mode;
        game.exerciseNo = c.exerciseNo;
        game.phaseTimer = c.phaseTimer;
        frame();
        ASSERT_FALSE(drawnTexts.empty());
        const DrawnText& t = drawnTexts[0];
        EXPECT_EQ(t.text, c.text);
        EXPECT_EQ(t.x, (230 - platform::textWidth(c.text, platform::Font::big)) / 2 + 10);
        // The same position with the width written out: 13 characters of 16 are 208, leaving 11 on
        // each side, so x is 21. A changed font advance would slip through the measured form above
        // but not through this one.
        EXPECT_EQ(t.x, 10 + (230 - 13 * 16) / 2);
        EXPECT_EQ(t.y, 20);
        EXPECT_EQ(show(t.colour), show(faded(17, c.fade))) << c.text << " " << c.phaseTimer;
    }
    // The red glyphs sit evenly between x 10 and 240.
    game.mode = 1;
    game.exerciseNo = 0;
    game.phaseTimer = 0;
    frame();
    // Both start outside the scanned area, so finding no red pixel leaves left above right and the
    // assertion below fails.
    int left = 310, right = -1;
    for (int y = 11; y < 59; ++y)
        for (int x = 11; x < 239; ++x)
            if (platform::redOf(pixel(x, y)) == 255) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
    ASSERT_LE(left, right);
    // Column 239 is the last one inside, hence the 1. The margins may differ by up to 4 pixels, as
    // glyphs need not fill their 16-pixel advance evenly.
    EXPECT_LE(std::abs((left - 10) - (240 - 1 - right)), 4) << left << " .. " << right;
}

TEST_F(TextsTest, TileLabelsAreCentredInTheirTiles)
{
    frame();
    std::vector<DrawnText> labels;
    // Tile texts are recognised by elimination: 20, 320 and 276 are the headline, status and time
    // rows, and tile rows lie at 80, 140, 200 and 260.
    for (const DrawnText& t : drawnTexts)
        if (t.y != 20 && t.y != 320 && t.y != 276)
            labels.push_back(t);
    ASSERT_EQ(labels.size(), 4u);
    const std::pair<int, std::string> modes[] = {{1, "+/-"}, {5, "*"}, {9, "\xF7"}, {13, "*/\xF7"}};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& [cell, label] = modes[i];
        // Cells are numbered down the columns, so 1, 5, 9 and 13 are the top tiles of columns 0 to
        // 3.
        const int column = (cell - 1) / 4;
        EXPECT_EQ(labels[i].text, label);
        EXPECT_EQ(labels[i].x, 60 * column + (50 - platform::textWidth(label, platform::Font::big)) / 2 + 9);
        EXPECT_EQ(labels[i].y, 80);
        EXPECT_EQ(show(labels[i].colour), show(faded(cell, 255)));
    }

    // During a round every tile carries its candidate and fades with the exercise.
    game.exerciseNo = 3;
    game.phaseTimer = 10;
    // Alternating signs give texts of one to four characters across the sixteen tiles: cell 1
    // holds "-7", cell 15 holds "-105".
    for (int cell = 1; cell <= 16; ++cell)
        game.tileTexts[static_cast<std::size_t>(cell)] = std::to_string(cell * (cell % 2 ? -7 : 7));
    frame();
    labels.clear();
    for (const DrawnText& t : drawnTexts)
        if (t.y != 20 && t.y != 320 && t.y != 276)
            labels.push_back(t);
    ASSERT_EQ(labels.size(), 16u);
    for (int cell = 1; cell <= 16; ++cell) {
        const DrawnText& t = labels[static_cast<std::size_t>(cell - 1)];
        const int column = (cell - 1) / 4, row = (cell - 1) % 4;
        const auto chars = static_cast<int>(t.text.size());
        EXPECT_EQ(t.text, game.tileTexts[static_cast<std::size_t>(cell)]);
        // A text wider than its tile sticks out on both sides: "-105" is 64 wide, so cell 15
        // starts at 180 - 7 + 9 = 182. The difference is even for every length, so halving loses
        // nothing.
        EXPECT_EQ(t.x, 60 * column + (50 - 16 * chars) / 2 + 9) << cell;
        EXPECT_EQ(t.y, 60 * row + 80) << cell;
        // Timer 10 gives fade 150, which is 250 minus 10 times 10.
        EXPECT_EQ(show(t.colour), show(faded(cell, 150))) << cell;
    }
}

}  // namespace
