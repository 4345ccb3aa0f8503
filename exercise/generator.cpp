// SPDX-License-Identifier: GPL-3.0-or-later
#include "exercise/exercise.h"

#include "platform/clock.h"
#include "state/game_state.h"

namespace exercise {

using state::game;

namespace {

constexpr int kindsPerRound = 10;  // exercises of each kind in a mixed round
constexpr int modeMixed = 13;

enum Operator : std::int32_t { opAdd = 0, opSubtract = 1, opMultiply = 2, opDivide = 3 };

// 0 or 1; a kind that has come ten times forces the other one.
std::int32_t balancedCoin()
{
    if (game.kindBalance[0] == kindsPerRound)
        return 1;
    if (game.kindBalance[1] == kindsPerRound)
        return 0;
    return platform::random(1);
}

// random(bound), drawn again while it is 0.
std::int32_t nonZero(std::int32_t bound, std::int32_t offset)
{
    std::int32_t value = 0;
    do
        value = platform::random(bound) - offset;
    while (value == 0);
    return value;
}

// 2..9 with a random sign.
std::int32_t signedFactor()
{
    std::int32_t value = platform::random(7) + 2;
    if (platform::random(1) == 1)
        value = -value;
    return value;
}

void makeAddition()
{
    ++game.kindBalance[0];
    game.operatorIndex = opAdd;
    game.operandA = nonZero(197, 99);  // -99..98
    // a positive first operand leaves room for a sum of at most 99
    const std::int32_t bound = game.operandA > 0 ? 99 - game.operandA : 99;
    game.operandB = nonZero(bound, 0);
    game.answer = game.operandA + game.operandB;
}

void makeSubtraction()
{
    ++game.kindBalance[1];
    game.operatorIndex = opSubtract;
    game.operandA = nonZero(198, 98);  // -98..100
    // a negative first operand leaves room for a difference of at least -99
    const std::int32_t bound = game.operandA < 0 ? game.operandA + 99 : 99;
    game.operandB = nonZero(bound, 0);
    game.answer = game.operandA - game.operandB;
}

void makeMultiplication()
{
    game.operatorIndex = opMultiply;
    game.operandA = signedFactor();
    game.operandB = signedFactor();
    game.answer = game.operandA * game.operandB;
}

void makeDivision()
{
    game.operatorIndex = opDivide;
    game.answer = signedFactor();
    game.operandB = signedFactor();
    game.operandA = game.answer * game.operandB;  // always divides evenly
}

}  // namespace

void generateExercise()
{
    int exerciseKind = game.mode;
    if (game.mode == modeMixed) {
        if (balancedCoin() == 1) {
            ++game.kindBalance[1];
            exerciseKind = kindMultiply;
        } else {
            ++game.kindBalance[0];
            exerciseKind = kindDivide;
        }
    }

    switch (exerciseKind) {
    case kindAddSub:
        if (balancedCoin() == 0)
            makeAddition();
        else
            makeSubtraction();
        break;
    case kindMultiply:
        makeMultiplication();
        break;
    case kindDivide:
        makeDivision();
        break;
    default:
        break;
    }

    fillAnswerTiles(exerciseKind);
}

}  // namespace exercise
