// SPDX-License-Identifier: GPL-3.0-or-later
// HTTP dates, times as people read them, mode names in addresses and the thinning of a
// player's history for a chart.
#include "server/site/site_web.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace server {
namespace {

// The fixed form is the only one accepted, and the two functions undo each other at the epoch, on
// a leap day and in the last second of 2099, 4102444799. These times are in seconds, while the
// ones below are in milliseconds.
TEST(HttpDate, FormatsAndReadsTheFixedFormAndRefusesEverythingElse)
{
    EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    for (const std::int64_t t : {0LL, 784111777LL, 951782400LL /* 29 Feb 2000 */, 4102444799LL})
        EXPECT_EQ(parseHttpDate(httpDate(t)), t) << t;
    // The list holds two older date layouts, then strings that break the fixed form in one place:
    // zone, one-digit day, unknown month, a day February lacks, hour 24, a trailing blank and a
    // letter among the digits.
    for (const char* bad : {"", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994", "Sun, 06 Nov 1994 08:49:37 UTC",
                            "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 06 Nox 1994 08:49:37 GMT", "Sun, 31 Feb 1994 08:49:37 GMT",
                            "Sun, 06 Nov 1994 24:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT ", "Sun, 0x Nov 1994 08:49:37 GMT"})
        EXPECT_FALSE(parseHttpDate(bad)) << bad;
}

TEST(RelativeTime, SaysHowLongAgoAsPeopleDo)
{
    // In milliseconds; this now is 2025-12-17 19:33:20 UTC, from which the dates and clock times
    // expected below follow.
    constexpr std::int64_t now = 1766000000000, minute = 60000, hour = 60 * minute, day = 24 * hour;
    // The bytes c2 a0 are a no-break space in UTF-8. In "days ago" the literal is split after
    // them, because the hex escape would otherwise take the letters d and a as further digits.
    const struct {
        std::int64_t ago;
        std::string said;
    } cases[] = {
        {0, "just now"},
        {59999, "just now"},
        {minute, "1\xc2\xa0min ago"},
        {59 * minute, "59\xc2\xa0min ago"},
        {3 * hour, "3\xc2\xa0h ago"},
        {day, "yesterday"},
        {5 * day + hour, "5\xc2\xa0" "days ago"},
        {-hour, "just now"},  // a clock ahead of ours
    };
    for (const auto& c : cases)
        EXPECT_EQ(relativeTime(now - c.ago, now), c.said) << c.ago;
    // Forty days back from 17 December is 7 November; at that distance a plain date replaces the
    // count of days.
    EXPECT_EQ(relativeTime(now - 40 * day, now), "2025-11-07");
    EXPECT_EQ(timeElement(now - 3 * hour, now),
              "<time datetime=\"2025-12-17T16:33Z\">16:33 <span class=\"ago\">3\xc2\xa0h ago</span></time>");
    // The visible text shrinks to the date, but the attribute keeps the minute.
    EXPECT_EQ(timeElement(now - 400 * day, now), "<time datetime=\"2024-11-12T19:33Z\">2024-11-12</time>");
}

TEST(ModeNames, EveryModeHasAWordAndTheNumbersStillCount)
{
    for (const int mode : {1, 5, 9, 13}) {
        EXPECT_EQ(modeOfName(modeSlug(mode)), mode);
        EXPECT_EQ(modeOfName(std::to_string(mode)), mode);
    }
    EXPECT_EQ(modeOfName("multiplication"), 5);
    // An unknown name gives 0, which is no mode; case, a trailing blank, the order of a double
    // name and a leading zero all matter.
    for (const char* bad : {"", "2", "Multiplication", "multiplication ", "division-multiplication", "01"})
        EXPECT_EQ(modeOfName(bad), 0) << bad;
}

TEST(ChartSample, KeepsEveryRoundUpToTheLimitThenTheBestOfEachStretch)
{
    std::vector<std::int64_t> points(150);
    for (std::size_t i = 0; i < points.size(); ++i)
        points[i] = static_cast<std::int64_t>((i * 7919) % 1000);
    EXPECT_EQ(chartSample(points).size(), 150u);

    points.resize(100000);
    // Since 100003 is prime and larger than the number of points, no value occurs twice, so each
    // stretch has a single highest point.
    for (std::size_t i = 0; i < points.size(); ++i)
        points[i] = static_cast<std::int64_t>((i * 7919) % 100003);
    points[77777] = 500000;  // the best, alone in its stretch
    // The result holds positions in points, not the values themselves.
    const auto shown = chartSample(points);
    ASSERT_EQ(shown.size(), chartMaxPoints);
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
    EXPECT_NE(std::find(shown.begin(), shown.end(), 77777u), shown.end());
    for (std::size_t run = 0; run < shown.size(); ++run) {  // each the highest of its stretch
        // Multiplying before dividing makes each stretch end exactly where the next begins, so no
        // point is skipped or counted twice even when the division leaves a remainder.
        const std::size_t from = run * points.size() / chartMaxPoints, to = (run + 1) * points.size() / chartMaxPoints;
        ASSERT_GE(shown[run], from);
        ASSERT_LT(shown[run], to);
        EXPECT_EQ(points[shown[run]], *std::max_element(points.begin() + static_cast<std::ptrdiff_t>(from),
                                                        points.begin() + static_cast<std::ptrdiff_t>(to)));
    }
    EXPECT_TRUE(chartSample({}).empty());
}

}  // namespace
}  // namespace server
