// SPDX-License-Identifier: GPL-3.0-or-later
#include "exercise/exercise.h"

#include "platform/clock.h"
#include "state/game_state.h"

#include <cmath>
#include <string>

namespace exercise {

using state::decimalText;
using state::game;

namespace {

constexpr int firstTile = 1;
constexpr int lastTile = 16;

std::string& tileText(int tile) { return game.tileTexts[static_cast<std::size_t>(tile)]; }

// Puts text on a random tile that is still empty; the text may already be on the board.
void placeOnFreeTile(const std::string& text)
{
    int tile = 0;
    do
        tile = platform::random(lastTile - firstTile) + firstTile;
    while (!tileText(tile).empty());
    tileText(tile) = text;
}

bool onBoard(const std::string& text)
{
    for (int tile = firstTile; tile <= lastTile; ++tile)
        if (tileText(tile) == text)
            return true;
    return false;
}

// The two digits of a two-digit magnitude swapped; a leading zero is dropped.
std::string swappedDigits(std::int32_t magnitude)
{
    const std::string digits = decimalText(magnitude);
    if (digits[1] == '0')
        return digits.substr(0, 1);
    return std::string{digits[1], digits[0]};
}

// Near misses for additions, subtractions and multiplications; every value stays in -99..99.
void placeNearMisses(std::int32_t answer, std::int32_t magnitude)
{
    if (answer < 99) placeOnFreeTile(decimalText(answer + 1));
    if (answer > -99) placeOnFreeTile(decimalText(answer - 1));
    if (answer < 90) placeOnFreeTile(decimalText(answer + 10));
    if (answer < 80) placeOnFreeTile(decimalText(answer + 20));
    if (answer < 70) placeOnFreeTile(decimalText(answer + 30));
    if (answer > -90) placeOnFreeTile(decimalText(answer - 10));
    if (answer > -80) placeOnFreeTile(decimalText(answer - 20));
    if (answer > -70) placeOnFreeTile(decimalText(answer - 30));
    if (magnitude >= 10 && answer % 11 != 0) {
        const std::string swapped = swappedDigits(magnitude);
        placeOnFreeTile(swapped);
        placeOnFreeTile("-" + swapped);
    }
}

// Near misses for divisions; every value stays in -9..9.
void placeDivisionNearMisses(std::int32_t answer)
{
    if (answer < 9) placeOnFreeTile(decimalText(answer + 1));
    if (answer > -9) placeOnFreeTile(decimalText(answer - 1));
}

}  // namespace

void fillAnswerTiles(int exerciseKind)
{
    const std::int32_t answer = game.answer;
    // the square root of the square, exact for every answer that occurs
    const auto magnitude = static_cast<std::int32_t>(
        std::lround(std::sqrt(static_cast<double>(answer) * static_cast<double>(answer))));

    for (int tile = firstTile; tile <= lastTile; ++tile)
        tileText(tile).clear();

    game.correctTile = platform::random(lastTile - firstTile) + firstTile;
    tileText(game.correctTile) = decimalText(answer);

    if (answer < 0)
        placeOnFreeTile(decimalText(magnitude));
    else if (answer > 0)
        placeOnFreeTile("-" + decimalText(answer));

    if (exerciseKind == kindAddSub || exerciseKind == kindMultiply)
        placeNearMisses(answer, magnitude);
    else if (exerciseKind == kindDivide)
        placeDivisionNearMisses(answer);

    // fillers: fresh values that repeat no text on the board
    const bool smallRange = exerciseKind == kindDivide;
    const std::int32_t span = smallRange ? 18 : 198;
    const std::int32_t offset = smallRange ? 9 : 99;
    for (int tile = firstTile; tile <= lastTile; ++tile) {
        if (!tileText(tile).empty())
            continue;
        std::string candidate;
        do
            candidate = decimalText(platform::random(span) - offset);
        while (onBoard(candidate));
        tileText(tile) = candidate;
    }
}

}  // namespace exercise
