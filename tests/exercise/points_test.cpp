// SPDX-License-Identifier: GPL-3.0-or-later
#include "points/points.h"

#include <gtest/gtest.h>

#include <utility>

TEST(PointsForTime, KnownValues)
{
    const std::pair<std::int32_t, std::int32_t> cases[] = {
        {0, 1000},     {1000, 922},   {2000, 846},   {5000, 640},   {10000, 360},
        {12500, 250},  {15000, 160},  {20000, 40},   {24000, 2},    {24440, 1},
        {24441, 0},    {24999, 0},    {25000, 0},    {25001, 0},    {100000, 0},
        {INT32_MAX, 0},
    };
    for (const auto& [ms, expected] : cases)
        EXPECT_EQ(points::pointsForTime(ms), expected) << ms << " ms";
}

// At 25000 - 1250k ms (odd k) the exact value is 2.5 k^2, a half: it rounds up.
TEST(PointsForTime, ExactHalvesRoundUp)
{
    for (std::int32_t k = 1; k <= 19; k += 2)
        EXPECT_EQ(points::pointsForTime(25000 - 1250 * k), (5 * k * k + 1) / 2) << "k " << k;
}

TEST(PointsForTime, FallsMonotonicallyAndHasNoLowerClamp)
{
    std::int32_t previous = points::pointsForTime(0);
    for (std::int32_t ms = 1; ms <= 25000; ++ms) {
        const std::int32_t p = points::pointsForTime(ms);
        ASSERT_LE(p, previous) << ms << " ms";
        ASSERT_GE(p, 0);
        previous = p;
    }
    EXPECT_EQ(points::pointsForTime(-1000), 1082);  // 26^2 * 1.6 = 1081.6
}
