// SPDX-License-Identifier: GPL-3.0-or-later
#include "board/texts.h"

#include "board/tint.h"
#include "board/tuning.h"
#include "exercise/exercise.h"
#include "platform/draw.h"
#include "state/game_state.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace board {

using state::exercisesPerRound;
using state::firstExerciseNo;
using state::game;
using state::headlineCell;
using state::roundOverNo;
using state::ScreenState;
namespace {

const std::string startPrompt = "!!! START !!!";
const std::string loadingText = "Lade Highscore...";
const std::string pointsSuffix = " Punkte";
const std::string exerciseInfix = ". \xDC" "bung ";
const std::string answerPointsSuffix = " P";
const std::string equalsText = "=";
const std::string captionCore = "HIGHSCORE";

// Per-frame texts reuse these buffers so that a frame does not allocate.
std::string numberBuffer;
std::string statusBuffer;
std::string captionBuffer;
std::string timeBuffer;

TextRecorder textRecorder = nullptr;

void putText(int x, int y, const std::string& text, platform::Font f, platform::Colour c)
{
    platform::drawText(x, y, text, f, c);
    if (textRecorder)
        textRecorder(x, y, text, f, c);
}

// Text widths are measured again only when the text in a slot changes.
struct WidthSlot {
    std::string text;
    int width = 0;
    bool measured = false;
};
constexpr std::size_t captionSlot = 0;
constexpr std::size_t timeSlot = 1;
constexpr std::size_t firstTileSlot = 2;  // + cell
std::array<WidthSlot, firstTileSlot + 17> widthSlots;

int cachedWidth(std::size_t slot, const std::string& text, platform::Font f)
{
    WidthSlot& s = widthSlots[slot];
    if (!s.measured || s.text != text) {
        s.text = text;
        s.width = platform::textWidth(text, f);
        s.measured = true;
    }
    return s.width;
}

void appendDecimal(std::string& out, std::int32_t value)
{
    char digits[16];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

const std::string& decimal(std::int32_t value)
{
    numberBuffer.clear();
    appendDecimal(numberBuffer, value);
    return numberBuffer;
}

int chars(const std::string& text) { return static_cast<int>(text.size()); }

const std::string& modeLabel(int column)
{
    return game.modeLabels[static_cast<std::size_t>(game.mode)][static_cast<std::size_t>(column)];
}

bool exerciseRunning() { return game.exerciseNo >= firstExerciseNo && game.exerciseNo <= exercisesPerRound; }

void drawExercise()
{
    const platform::Colour faded = fadedTextColour(headlineCell, game.textFade);
    const std::string& a = decimal(game.operandA);
    putText(operandAX + textShift(chars(a), wideFieldChars), headlineTextY, a, platform::Font::big, faded);
    putText(operatorX, headlineTextY, game.operatorSymbols[static_cast<std::size_t>(game.operatorIndex)],
                       platform::Font::big, faded);
    const std::string& b = decimal(game.operandB);
    putText(operandBX + textShift(chars(b), narrowFieldChars), headlineTextY, b, platform::Font::big, faded);
    putText(equalsX, headlineTextY, equalsText, platform::Font::big, faded);

    if (game.phaseTimer <= answerShownAbove)
        return;
    // After a click the answer fades in by one step of red per pass.
    const platform::Colour answerColour =
        game.phaseTimer > glowEnd ? fadedTextColour(headlineCell, feedbackStart - game.phaseTimer) : faded;
    const std::string& answer = decimal(game.answer);
    putText(answerX + textShift(chars(answer), wideFieldChars), headlineTextY, answer, platform::Font::big,
                       answerColour);
}

void drawCaption()
{
    const std::string& text = captionText();
    const int x = (captionSpan - cachedWidth(captionSlot, text, platform::Font::big)) / 2 + captionLeft;
    const int fade = (game.phaseTimer > glowEnd || game.exerciseNo == roundOverNo) ? componentMax : game.textFade;
    putText(x, headlineTextY, text, platform::Font::big, fadedTextColour(headlineCell, fade));
}

}  // namespace

int textFadeFor(std::int32_t phaseTimer)
{
    if (phaseTimer <= 0)
        return textFadeFull;
    if (phaseTimer <= fadeInFrom)
        return (fadeInFrom - phaseTimer) * fadeInStep;
    if (phaseTimer <= hiddenDownTo)
        return 0;
    if (phaseTimer < fadeOutBelow)
        return (phaseTimer - hiddenDownTo) * fadeOutStep;
    return textFadeFull;
}

void setTextRecorder(TextRecorder recorder) { textRecorder = recorder; }

int textShift(int textChars, int fieldChars) { return (fieldChars - textChars) * charAdvance; }

const std::string& captionText()
{
    captionBuffer.clear();
    captionBuffer += modeLabel(1);
    captionBuffer += captionCore;
    captionBuffer += modeLabel(2);
    return captionBuffer;
}

const std::string& statusLineText()
{
    if (game.exerciseNo == 0)
        return startPrompt;
    const bool showsTotal = (game.phaseTimer > statusTotalAbove || game.exerciseNo == roundOverNo)
                            && game.phaseTimer < statusTotalBelow;
    if (showsTotal && game.screenState == ScreenState::scoreSent)
        return loadingText;
    statusBuffer.clear();
    if (showsTotal) {
        appendDecimal(statusBuffer, game.points);
        statusBuffer += pointsSuffix;
    } else {
        appendDecimal(statusBuffer, game.exerciseNo);
        statusBuffer += exerciseInfix;
        appendDecimal(statusBuffer, points::pointsForTime(game.shownElapsedMs));
        statusBuffer += answerPointsSuffix;
    }
    return statusBuffer;
}

const std::string& timeText(std::int32_t elapsedMs)
{
    const std::int32_t t = std::min(elapsedMs, timeTextMaxMs);
    // The seconds as the float t / 1000, to one decimal as "%.1f" prints it: rounded to
    // the nearest tenth, a tie to the even one. Ten times a float is exact in a double,
    // so the tie is seen exactly. Without printf: the first frame has no use for its code.
    const float seconds = static_cast<float>(t) / 1000.0f;
    const double scaled = std::fabs(static_cast<double>(seconds) * 10.0);
    double tenths = std::floor(scaled);
    const double rest = scaled - tenths;
    if (rest > 0.5 || (rest == 0.5 && std::fmod(tenths, 2.0) != 0.0))
        tenths += 1.0;
    const auto whole = static_cast<std::int64_t>(tenths);
    timeBuffer.clear();
    if (std::signbit(seconds))
        timeBuffer += '-';
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, whole / 10).ptr;
    timeBuffer.append(digits, end);
    timeBuffer += '.';
    timeBuffer += static_cast<char>('0' + whole % 10);
    return timeBuffer;
}

void drawHeadline()
{
    if (exerciseRunning())
        drawExercise();
    else
        drawCaption();
}

void drawStatusLine()
{
    const int x = game.exerciseNo == 0 ? startPromptX : statusTextX;
    putText(x, statusTextY, statusLineText(), platform::Font::big, statusTextColour);
}

void drawTimeText()
{
    const std::string& text = timeText(game.shownElapsedMs);
    const int x = timeTextRight - cachedWidth(timeSlot, text, platform::Font::small);
    putText(x, timeTextY, text, platform::Font::small, timeTextColour);
}

void drawTileText(int cell, int column, int row)
{
    const std::string& text = game.tileTexts[static_cast<std::size_t>(cell)];
    if (text.empty())
        return;
    const int width = cachedWidth(firstTileSlot + static_cast<std::size_t>(cell), text, platform::Font::big);
    const int x = tilePitch * column + (tileSize - width) / 2 + tileTextInset;
    const int y = tilePitch * row + tileOriginY + tileTextDown;
    putText(x, y, text, platform::Font::big, fadedTextColour(cell, game.textFade));
}

}  // namespace board
