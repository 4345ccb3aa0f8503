// SPDX-License-Identifier: GPL-3.0-or-later
#include "points/points.h"

#include <cmath>

namespace points {

namespace {
constexpr std::int32_t zeroPointsMs = 25000;  // answers this slow or slower earn nothing
constexpr float msPerSecond = 1000.0f;
constexpr double pointsPerSecondSquared = 1.6;
}  // namespace

std::int32_t pointsForTime(std::int32_t ms)
{
    if (ms >= zeroPointsMs)
        return 0;
    // Seconds left before the limit and their square are single precision.
    const float secondsLeft = static_cast<float>(zeroPointsMs - ms) / msPerSecond;
    const float squared = secondsLeft * secondsLeft;
    // Exact halves (e.g. 23750 ms -> 2.5) round away from zero.
    return static_cast<std::int32_t>(std::lround(static_cast<double>(squared) * pointsPerSecondSquared));
}

}  // namespace points
