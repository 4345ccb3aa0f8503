// SPDX-License-Identifier: GPL-3.0-or-later
#include "exercise/exercise.h"
#include "scripted_sources.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

using exercise::fillAnswerTiles;
using exercise::generateExercise;
using exercise::kindAddSub;
using exercise::kindDivide;
using exercise::kindMultiply;
using state::decimalText;
using state::game;

namespace {

// Checks how fillAnswerTiles lays out the 16 tiles: the answer once, its near misses, and fillers
// that repeat nothing on the board. The parameterised test runs each table case over many seeds
// and compares the board as counts per text, since the positions are random. TilePlacement instead
// scripts single draws to pin the placement order and the redraws, then lets generateExercise
// choose the kind. Both rest on EngineTest, whose random source must be seeded or scripted before
// the call that draws from it.
constexpr int seedsPerCase = 200;

// The size of placed plus fillers must be 16, the number of tiles: plus47 has 12 + 4, divide9 has
// 3 + 13.
struct TileCase {
    const char* name;
    std::int32_t answer;
    int kind;
    std::vector<std::int32_t> placed;  // answer, sign flip and near misses, with repeats
    int fillers;
    std::int32_t fillLimit;  // fillers lie within -fillLimit..fillLimit
};
// A case shows as its name (in the test list and so in ctest's names), never as its bytes.
void PrintTo(const TileCase& c, std::ostream* out) { *out << c.name; }

const std::vector<TileCase>& tileCases()
{
    // Near misses beyond 99 are left out: 95 keeps 85, 75 and 65 but not 105, and its swapped
    // digits give 59 and -59. A value reached in two ways is listed twice: for 10, -10 is both the
    // sign flip and 10 - 20. Divisions have only the flip and the neighbours.
    static const std::vector<TileCase> cases = {
        {"plus47", 47, kindAddSub, {47, -47, 48, 46, 57, 67, 77, 37, 27, 17, 74, -74}, 4, 99},
        {"minus47", -47, kindAddSub, {-47, 47, -46, -48, -37, -27, -17, -57, -67, -77, 74, -74}, 4, 99},
        {"plus95", 95, kindAddSub, {95, -95, 96, 94, 85, 75, 65, 59, -59}, 7, 99},
        {"plus99", 99, kindAddSub, {99, -99, 98, 89, 79, 69}, 10, 99},
        {"minus99", -99, kindAddSub, {-99, 99, -98, -89, -79, -69}, 10, 99},
        {"plus30", 30, kindAddSub, {30, -30, 31, 29, 40, 50, 60, 20, 10, 0, 3, -3}, 4, 99},
        {"zero", 0, kindAddSub, {0, 1, -1, 10, 20, 30, -10, -20, -30}, 7, 99},
        {"plus5", 5, kindAddSub, {5, -5, 6, 4, 15, 25, 35, -5, -15, -25}, 6, 99},
        {"plus10", 10, kindAddSub, {10, -10, 11, 9, 20, 30, 40, 0, -10, -20, 1, -1}, 4, 99},
        {"minus15", -15, kindAddSub, {-15, 15, -14, -16, -5, 5, 15, -25, -35, -45, 51, -51}, 4, 99},
        {"times-18", -18, kindMultiply, {-18, 18, -17, -19, -8, 2, 12, -28, -38, -48, 81, -81}, 4, 99},
        {"times81", 81, kindMultiply, {81, -81, 82, 80, 91, 71, 61, 51, 18, -18}, 6, 99},
        {"times-44", -44, kindMultiply, {-44, 44, -43, -45, -34, -24, -14, -54, -64, -74}, 6, 99},
        {"divide9", 9, kindDivide, {9, -9, 8}, 13, 9},
        {"divide-3", -3, kindDivide, {-3, 3, -2, -4}, 12, 9},
        {"divide-9", -9, kindDivide, {-9, 9, -8}, 13, 9},
    };
    return cases;
}

std::string text(std::int32_t v) { return decimalText(v); }

}  // namespace

class Tiles : public EngineTest, public ::testing::WithParamInterface<TileCase> {
protected:
    void SetUp() override { EngineTest::SetUp(); }
    void TearDown() override { EngineTest::TearDown(); }
};

TEST_P(Tiles, BoardHoldsAnswerNearMissesAndFreshFillers)
{
    const TileCase& c = GetParam();
    for (std::uint32_t s = 0; s < seedsPerCase; ++s) {
        seed(s);
        // Old text on every tile shows that the call clears the board first; otherwise these tiles
        // would count as taken.
        for (std::size_t i = 1; i <= 16; ++i)
            game.tileTexts[i] = "old";
        game.answer = c.answer;
        fillAnswerTiles(c.kind);

        // The range is asserted before correctTile serves as an index.
        ASSERT_GE(game.correctTile, 1);
        ASSERT_LE(game.correctTile, 16);
        EXPECT_EQ(game.tileTexts[static_cast<std::size_t>(game.correctTile)], text(c.answer));

        std::map<std::string, int> onBoard;
        for (std::size_t i = 1; i <= 16; ++i) {
            const std::string& t = game.tileTexts[i];
            ASSERT_FALSE(t.empty()) << "tile " << i;
            // The round trip through a number rejects forms such as "05" or "-0", which would
            // spoil the comparison by text.
            ASSERT_EQ(text(std::stoi(t)), t) << "not plain decimal text: " << t;
            ++onBoard[t];
        }
        EXPECT_EQ(game.tileTexts[0], "");  // never written

        std::map<std::string, int> expected;
        for (const std::int32_t v : c.placed)
            ++expected[text(v)];
        EXPECT_EQ(onBoard[text(c.answer)], 1) << "the answer shows once";

        int fillers = 0;
        for (const auto& [t, count] : onBoard) {
            const auto it = expected.find(t);
            // A filler equal to a placed value lands here too and pushes the count above the
            // expected one.
            if (it != expected.end()) {
                EXPECT_EQ(count, it->second) << c.name << ": " << t << " seed " << s;
            } else {
                EXPECT_EQ(count, 1) << c.name << ": filler " << t << " repeated";
                const std::int32_t v = std::stoi(t);
                EXPECT_TRUE(v >= -c.fillLimit && v <= c.fillLimit) << c.name << ": filler " << v;
                fillers += count;
            }
        }
        // The loop above sees only texts on the board; this one finds placed values that are
        // absent, which count as 0.
        for (const auto& [t, count] : expected)
            EXPECT_EQ(onBoard[t], count) << c.name << ": placed " << t << " seed " << s;
        EXPECT_EQ(fillers, c.fillers) << c.name << " seed " << s;
        if (c.kind == kindDivide) {
            EXPECT_EQ(onBoard.size(), 16u) << "all values of a division differ";
        }
    }
}

std::string caseName(const ::testing::TestParamInfo<TileCase>& param)
{
    std::string n = param.param.name;
    // GoogleTest allows no dash in a parameter name, so "times-18" becomes "timesm18".
    std::replace(n.begin(), n.end(), '-', 'm');
    return n;
}

INSTANTIATE_TEST_SUITE_P(EdgeCases, Tiles, ::testing::ValuesIn(tileCases()), caseName);

class TilePlacement : public EngineTest {};

// A placement draws again while the drawn tile holds text; fillers go to tiles 1..16 in turn.
TEST_F(TilePlacement, DrawsAgainForTakenTilesAndFillsInOrder)
{
    game.answer = 9;
    // correct tile 1; sign flip: tile 1 taken, then tile 2; 9 + 1 is left out;
    // 8: tiles 1 and 2 taken, then tile 16
    rnd.script = {0, 0, 1, 0, 1, 15};
    // fillers for tiles 3..14, then for tile 15: -9 and 8 are on the board, -7 is fresh
    const std::vector<std::int32_t> fillDraws = {0, 1, 2, -1, 3, -2, 4, -3, 5, -4, 6, -5, -9, 8, -7};
    // A filler is the draw less 9, so -9 is scripted as 0 and 9 would be 18.
    for (const std::int32_t v : fillDraws)
        rnd.script.push_back(v + 9);
    fillAnswerTiles(kindDivide);

    EXPECT_TRUE(rnd.script.empty());
    EXPECT_EQ(game.correctTile, 1);
    EXPECT_EQ(game.tileTexts[1], "9");
    EXPECT_EQ(game.tileTexts[2], "-9");
    EXPECT_EQ(game.tileTexts[16], "8");
    for (std::size_t i = 0; i < 12; ++i)
        EXPECT_EQ(game.tileTexts[3 + i], decimalText(fillDraws[i])) << "tile " << 3 + i;
    EXPECT_EQ(game.tileTexts[15], "-7");
    // Six placement draws from 0..15, then fifteen filler draws from 0..18, two of them rejected.
    // A surplus draw would come silently from the seeded generator, so only the bounds reveal it.
    std::vector<std::int32_t> expectedBounds(6, 15);
    expectedBounds.resize(6 + fillDraws.size(), 18);
    EXPECT_EQ(rnd.bounds, expectedBounds);
}

// The fill range follows the kind, not the mode: a mode-13 multiplication fills from -99..99.
TEST_F(TilePlacement, FillRangeFollowsTheKindInMixedMode)
{
    game.mode = 13;
    bool wideFiller = false;
    for (std::uint32_t s = 0; s < 200; ++s) {
        // Only the random source starts afresh; the game carries on from one exercise to the next.
        seed(s);
        generateExercise();
        for (std::size_t i = 1; i <= 16; ++i) {
            const std::int32_t v = std::stoi(game.tileTexts[i]);
            if (game.operatorIndex == 3) {
                ASSERT_TRUE(v >= -9 && v <= 9) << v;
            } else {
                // One value beyond -9..9 in the whole run is enough, as a single board need not
                // show one.
                wideFiller = wideFiller || v < -9 || v > 9;
            }
        }
    }
    EXPECT_TRUE(wideFiller);
}
