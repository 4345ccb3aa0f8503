// SPDX-License-Identifier: GPL-3.0-or-later
#include "exercise/exercise.h"
#include "scripted_sources.h"

#include <cstdlib>
#include <vector>

using exercise::generateExercise;
using state::game;
using state::Game;
using state::initTables;

namespace {

// Seeds tried per mode. With 20 calls a seed this makes 6000 exercises, enough for rare draws such
// as operandA 100 to turn up; a much smaller number could make those checks fail.
constexpr int seededRounds = 300;

bool isPrime(std::int32_t n)
{
    if (n < 2)
        return false;
    // Divisors up to the square root are enough, since a larger one would have a smaller partner:
    // for 49 the loop ends at 7.
    for (std::int32_t d = 2; d * d <= n; ++d)
        if (n % d == 0)
            return false;
    return true;
}

// The sign is ignored, so -9 to -2 count as well as 2 to 9, and 0, 1 and -1 are ruled out.
bool isFactor(std::int32_t v) { return std::abs(v) >= 2 && std::abs(v) <= 9; }

// Checks one exercise against the range table and its arithmetic.
void expectExerciseInRange()
{
    const std::int32_t a = game.operandA, b = game.operandB, ans = game.answer;
    EXPECT_NE(a, 0);
    EXPECT_NE(b, 0);
    // Each operator has its own ranges, and the limits of the operands and the answer belong
    // together.
    switch (game.operatorIndex) {
    case 0:
        EXPECT_TRUE(a >= -99 && a <= 98) << a;
        EXPECT_TRUE(b >= 1 && b <= 99) << b;
        EXPECT_EQ(ans, a + b);
        // The lowest sum is -99 + 1 = -98. The highest is 99, because operandB is limited by what
        // a positive operandA leaves.
        EXPECT_TRUE(ans >= -98 && ans <= 99) << ans;
        break;
    case 1:
        EXPECT_TRUE(a >= -98 && a <= 100) << a;
        EXPECT_TRUE(b >= 1 && b <= 99) << b;
        EXPECT_EQ(ans, a - b);
        // The extremes are -98 - 1 = -99 and 100 - 1 = 99; this is why operandA may be 100 here
        // but not in an addition.
        EXPECT_TRUE(ans >= -99 && ans <= 99) << ans;
        break;
    case 2:
        EXPECT_TRUE(isFactor(a)) << a;
        EXPECT_TRUE(isFactor(b)) << b;
        EXPECT_EQ(ans, a * b);
        EXPECT_TRUE(std::abs(ans) >= 4 && std::abs(ans) <= 81) << ans;
        // A product of two factors of size 2 or more is never prime, so a prime would mean that a
        // factor of 1 got in.
        EXPECT_FALSE(isPrime(std::abs(ans))) << ans;
        break;
    case 3:
        EXPECT_TRUE(isFactor(ans)) << ans;  // never 0, 1 or -1
        EXPECT_TRUE(isFactor(b)) << b;
        // No remainder is allowed: operandA has to be the product of the answer and operandB, as
        // in -42 / 6 = -7.
        EXPECT_EQ(a % b, 0);
        EXPECT_EQ(a / b, ans);
        EXPECT_TRUE(std::abs(a) >= 4 && std::abs(a) <= 81) << a;
        break;
    default:
        ADD_FAILURE() << "operator " << game.operatorIndex;
    }
}

}  // namespace

class Generator : public EngineTest {};

// Modes 1 and 13: ten of each kind per round; a kind at ten forces the other;
// the 21st call makes the second kind and raises counter 1 to 11.
TEST_F(Generator, MixedModesBalanceTheRound)
{
    struct Case {
        std::int8_t mode;
        std::int32_t kind0Operator;  // operator of the kind that counter 0 counts
        std::int32_t kind1Operator;
    };
    // In mode 13 counter 0 belongs to division, operator 3, and counter 1 to multiplication,
    // operator 2, so the order is the reverse of the operator numbers.
    for (const Case c : {Case{1, 0, 1}, Case{13, 3, 2}}) {
        for (std::uint32_t s = 0; s < seededRounds; ++s) {
            // The balance carries over from call to call, so each seed needs a fresh Game. The
            // mode is set afterwards because the reset wipes it.
            game = Game{};
            initTables();
            game.mode = c.mode;
            seed(s);
            int counts[2] = {0, 0};
            for (int call = 1; call <= 20; ++call) {
                // Both flags are read before the call, since generateExercise raises a counter
                // itself.
                const bool forced0 = counts[1] == 10;
                const bool forced1 = counts[0] == 10;
                generateExercise();
                expectExerciseInRange();
                // Whatever is not the first operator counts as kind 1 for now; the assertion below
                // then rejects an operator foreign to the mode.
                const int kind = game.operatorIndex == c.kind0Operator ? 0 : 1;
                if (kind == 1) {
                    ASSERT_EQ(game.operatorIndex, c.kind1Operator);
                }
                if (forced0) {
                    ASSERT_EQ(kind, 0) << "mode " << int(c.mode) << " seed " << s;
                }
                if (forced1) {
                    ASSERT_EQ(kind, 1) << "mode " << int(c.mode) << " seed " << s;
                }
                ++counts[kind];
                ASSERT_EQ(game.kindBalance[0], counts[0]);
                ASSERT_EQ(game.kindBalance[1], counts[1]);
            }
            ASSERT_EQ(counts[0], 10);
            ASSERT_EQ(counts[1], 10);
            // Both counters are at ten now, and counter 0 is looked at first, which forces kind 1.
            generateExercise();
            EXPECT_EQ(game.operatorIndex, c.kind1Operator);
            EXPECT_EQ(game.kindBalance[0], 10);
            EXPECT_EQ(game.kindBalance[1], 11);
            EXPECT_EQ(game.kindBalance[2], 0);
        }
    }
}

TEST_F(Generator, SingleKindModesLeaveTheBalanceAlone)
{
    for (const std::int8_t mode : {std::int8_t{5}, std::int8_t{9}}) {
        game.mode = mode;
        // The game is not reset between seeds, so even a single stray count would still show in
        // the balance after the loop.
        for (std::uint32_t s = 0; s < seededRounds; ++s) {
            seed(s);
            for (int call = 0; call < 21; ++call) {
                generateExercise();
                expectExerciseInRange();
                ASSERT_EQ(game.operatorIndex, mode == 5 ? 2 : 3);
                ASSERT_NE(game.answer, 0);
            }
        }
        EXPECT_EQ(game.kindBalance, (std::array<std::int32_t, 3>{0, 0, 0}));
    }
}

// Every mode keeps to the range table; only mode 1 can produce the answer 0.
TEST_F(Generator, RangesAndZeroAnswers)
{
    for (const std::int8_t mode : {std::int8_t{1}, std::int8_t{5}, std::int8_t{9}, std::int8_t{13}}) {
        bool sawZero = false;
        bool sawHundred = false;
        for (std::uint32_t s = 0; s < seededRounds; ++s) {
            game = Game{};
            initTables();
            game.mode = mode;
            // Other seeds than in the balance test, so that the ranges are checked on different
            // sequences.
            seed(1000 + s);
            for (int call = 0; call < 20; ++call) {
                generateExercise();
                expectExerciseInRange();
                sawZero = sawZero || game.answer == 0;
                sawHundred = sawHundred || game.operandA == 100;
            }
        }
        // Works both ways: mode 1 must reach 0, for example with -99 + 99, and the other modes
        // must never do so.
        EXPECT_EQ(sawZero, mode == 1) << "mode " << int(mode);
        if (mode == 1) {
            EXPECT_TRUE(sawHundred);
        }
    }
}

TEST_F(Generator, ScriptedAdditionAtTheTopOfItsRange)
{
    game.mode = 1;
    // coin 0 (addition), operandA 197-99 = 98, operandB from random(1): 0 is drawn again
    rnd.script = {0, 197, 0, 0, 1};
    // operandB may be at most 99 - 98 = 1, so its bound is 1. The two zeros are rejected and the
    // third draw gives 1, which is why bound 1 is recorded three times after 197.
    generateExercise();
    EXPECT_EQ(game.operatorIndex, 0);
    EXPECT_EQ(game.operandA, 98);
    EXPECT_EQ(game.operandB, 1);
    EXPECT_EQ(game.answer, 99);
    EXPECT_EQ(game.kindBalance[0], 1);
    const std::vector<std::int32_t> first(rnd.bounds.begin(), rnd.bounds.begin() + 5);
    EXPECT_EQ(first, (std::vector<std::int32_t>{1, 197, 1, 1, 1}));
    EXPECT_EQ(rnd.bounds[5], 15);  // then the tiles: the correct tile
}

TEST_F(Generator, ScriptedSubtractionAtTheBottomOfItsRange)
{
    game.mode = 1;
    // coin 1 (subtraction), operandA 0-98 = -98, operandB from random(-98+99)
    rnd.script = {1, 0, 0, 1};
    // With a negative operandA the bound is operandA + 99, here 1, which keeps the answer from
    // falling below -99. The first 0 is rejected, so that bound appears twice.
    generateExercise();
    EXPECT_EQ(game.operatorIndex, 1);
    EXPECT_EQ(game.operandA, -98);
    EXPECT_EQ(game.operandB, 1);
    EXPECT_EQ(game.answer, -99);
    EXPECT_EQ(game.kindBalance[1], 1);
    const std::vector<std::int32_t> first(rnd.bounds.begin(), rnd.bounds.begin() + 4);
    EXPECT_EQ(first, (std::vector<std::int32_t>{1, 198, 1, 1}));
}

TEST_F(Generator, ScriptedSubtractionFromHundred)
{
    game.mode = 1;
    // coin 1, operandA: 98 gives 0 and is drawn again, 198 gives 100; operandB 37
    rnd.script = {1, 98, 198, 37};
    // Bound 198 appears twice because 98 - 98 = 0 is no valid operand. A positive operandA leaves
    // operandB the full bound of 99.
    generateExercise();
    EXPECT_EQ(game.operandA, 100);
    EXPECT_EQ(game.operandB, 37);
    EXPECT_EQ(game.answer, 63);
    const std::vector<std::int32_t> first(rnd.bounds.begin(), rnd.bounds.begin() + 4);
    EXPECT_EQ(first, (std::vector<std::int32_t>{1, 198, 198, 99}));
}

TEST_F(Generator, ScriptedAdditionBoundFollowsPositiveOperand)
{
    game.mode = 1;
    // operandA 140-99 = 41, so operandB comes from random(58); a negative operandA uses 99
    rnd.script = {0, 140, 58};
    generateExercise();
    EXPECT_EQ(game.operandA, 41);
    EXPECT_EQ(game.operandB, 58);
    EXPECT_EQ(game.answer, 99);
    EXPECT_EQ(rnd.bounds[2], 58);

    // Seeding comes before the new script and starts the recorded bounds afresh, so index 2 is
    // again the bound of operandB.
    seed(0);
    rnd.script = {0, 0, 99};
    generateExercise();
    EXPECT_EQ(game.operandA, -99);
    EXPECT_EQ(game.operandB, 99);
    EXPECT_EQ(game.answer, 0);
    EXPECT_EQ(rnd.bounds[2], 99);
}

// Mode 13: the coin first, then the first number with its sign, then operandB with its sign.
TEST_F(Generator, ScriptedMixedModeDrawOrder)
{
    game.mode = 13;
    // Coin 1 picks multiplication. A factor is its draw plus 2, and sign draw 1 makes it negative:
    // 7 gives 9 and then -9, while 0 with sign 0 gives 2.
    rnd.script = {1, 7, 1, 0, 0};
    generateExercise();
    EXPECT_EQ(game.operatorIndex, 2);
    EXPECT_EQ(game.operandA, -9);
    EXPECT_EQ(game.operandB, 2);
    EXPECT_EQ(game.answer, -18);
    EXPECT_EQ(game.kindBalance[1], 1);
    EXPECT_EQ(std::vector<std::int32_t>(rnd.bounds.begin(), rnd.bounds.begin() + 5),
              (std::vector<std::int32_t>{1, 7, 1, 7, 1}));

    seed(0);
    // In a division the first number drawn is the answer: 5 gives 7, negated to -7. Then 4 gives
    // operandB 6, and operandA follows as -7 * 6 = -42, so the division always comes out even.
    rnd.script = {0, 5, 1, 4, 0};
    generateExercise();
    EXPECT_EQ(game.operatorIndex, 3);
    EXPECT_EQ(game.answer, -7);
    EXPECT_EQ(game.operandB, 6);
    EXPECT_EQ(game.operandA, -42);
    EXPECT_EQ(game.kindBalance[0], 1);
    EXPECT_EQ(std::vector<std::int32_t>(rnd.bounds.begin(), rnd.bounds.begin() + 5),
              (std::vector<std::int32_t>{1, 7, 1, 7, 1}));
}

// A counter at ten decides the coin without a draw; counter 0 is tested first.
TEST_F(Generator, FullCounterSkipsTheCoinDraw)
{
    struct Case {
        std::int8_t mode;
        std::array<std::int32_t, 3> balance;
        // Tells which draw came first: 1 is the coin, 197 and 198 are operandA of an addition and
        // a subtraction, and 7 is a factor. A skipped coin therefore shows here.
        std::int32_t firstBound;
        // -1 leaves the operator open, for the row where the coin is really drawn.
        std::int32_t expectedOperator;
    };
    const Case cases[] = {
        {1, {10, 3, 0}, 198, 1},   // subtraction forced
        {1, {3, 10, 0}, 197, 0},   // addition forced
        {1, {10, 10, 0}, 198, 1},  // both full: subtraction
        {13, {10, 3, 0}, 7, 2},    // multiplication forced
        {13, {3, 10, 0}, 7, 3},    // division forced
        {13, {10, 10, 0}, 7, 2},
        {1, {11, 12, 0}, 1, -1},   // past ten: the coin is drawn again
    };
    for (const Case& c : cases) {
        game.mode = c.mode;
        // Setting the counters directly reaches states such as 11 and 12, which show that only a
        // counter of exactly ten forces a kind.
        game.kindBalance = c.balance;
        seed(7);
        generateExercise();
        EXPECT_EQ(rnd.bounds.at(0), c.firstBound) << int(c.mode);
        if (c.expectedOperator >= 0) {
            EXPECT_EQ(game.operatorIndex, c.expectedOperator) << int(c.mode);
        }
    }
}
