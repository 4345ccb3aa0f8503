// SPDX-License-Identifier: GPL-3.0-or-later
// The points a round may claim, checked by the upload validation on the values the game sends.
#include "points/points.h"
#include "protocol/protocol.h"
#include "server/http/query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

using namespace server;

namespace {

// A round as played (counts not raised), read as the service reads the game's upload.
Refusal check(std::int32_t points, std::int32_t right, std::int32_t wrong, std::int32_t timeMs)
{
    std::vector<QueryPair> query;
    std::string badKey;
    EXPECT_TRUE(parseQuery(highscore::uploadQuery(highscore::raise(points, right, wrong, timeMs), "Ann", 5), query, badKey));
    Upload upload;
    return readUpload(query, upload);
}

// The points the game gives for answers of these times, all right.
std::int32_t roundPoints(const std::vector<std::int32_t>& answerMs)
{
    std::int32_t sum = 0;
    for (std::int32_t ms : answerMs)
        sum += points::pointsForTime(ms);
    return sum;
}

}  // namespace

TEST(Plausibility, PointsAgainstTheBoundOfTheRoundsTime)
{
    enum Verdict { accepted, beyondAnswers, beyondTime };
    struct Case {
        const char* label;
        std::int32_t points, right, wrong, timeMs;
        Verdict verdict;
    };
    // Without a wrong answer: at most 19000 + points::pointsForTime(total) + 10, and never above 20000.
    const Case cases[] = {
        {"perfect, 0 ms, at the bound", 20000, 20, 0, 0, accepted},
        {"perfect, 0 ms, below", 19999, 20, 0, 0, accepted},
        {"perfect, 0 ms, above", 20001, 20, 0, 0, beyondAnswers},
        {"perfect, 1 ms, at the bound", 20000, 20, 0, 1, accepted},          // points::pointsForTime(1) = 1000
        {"perfect, 1 ms, below", 19999, 20, 0, 1, accepted},
        {"perfect, 1 ms, above", 20001, 20, 0, 1, beyondAnswers},
        {"perfect, 131 ms, 20000", 20000, 20, 0, 131, accepted},             // points::pointsForTime(131) = 990
        {"perfect, 132 ms, 20000", 20000, 20, 0, 132, beyondTime},           // points::pointsForTime(132) = 989
        {"perfect, 1000 ms, at the bound", 19932, 20, 0, 1000, accepted},    // 19000 + 922 + 10
        {"perfect, 1000 ms, below", 19931, 20, 0, 1000, accepted},
        {"perfect, 1000 ms, above", 19933, 20, 0, 1000, beyondTime},
        {"perfect, 25000 ms, at the bound", 19010, 20, 0, 25000, accepted},  // 19000 + 0 + 10
        {"perfect, 25000 ms, below", 19009, 20, 0, 25000, accepted},
        {"perfect, 25000 ms, above", 19011, 20, 0, 25000, beyondTime},
        {"perfect, 60000 ms, at the bound", 19010, 20, 0, 60000, accepted},
        {"perfect, 60000 ms, below", 19009, 20, 0, 60000, accepted},
        {"perfect, 60000 ms, above", 19011, 20, 0, 60000, beyondTime},
        {"perfect, 60000 ms, claiming 20000", 20000, 20, 0, 60000, beyondTime},
        {"perfect, longest time", 19010, 20, 0, 2147483646, accepted},
        {"perfect, longest time, above", 19011, 20, 0, 2147483646, beyondTime},
        // With a wrong answer the time may sit on it: 1000 per right answer at any time.
        {"one wrong, 0 ms, at the bound", 19000, 19, 1, 0, accepted},
        {"one wrong, 0 ms, above", 19001, 19, 1, 0, beyondAnswers},
        {"one wrong, 60000 ms, at the bound", 19000, 19, 1, 60000, accepted},
        {"four right, 998 ms, at the bound", 4000, 4, 16, 998, accepted},
        {"four right, 998 ms, above", 4001, 4, 16, 998, beyondAnswers},
        {"worked example", 96, 4, 16, 998, accepted},
        {"no right answer", 0, 0, 20, 5000, accepted},
        {"no right answer, points", 1, 0, 20, 5000, beyondAnswers},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Refusal r = check(c.points, c.right, c.wrong, c.timeMs);
        if (c.verdict == accepted) {
            EXPECT_FALSE(r.refused()) << r.reason;
            continue;
        }
        EXPECT_EQ(r.refusedKey, "points");
        EXPECT_EQ(r.rule, c.verdict == beyondTime ? "points_for_time" : "");
        if (c.verdict == beyondTime) {
            EXPECT_NE(r.reason.find("total time of " + std::to_string(c.timeMs) + " ms earns at most "
                                    + std::to_string(mostPoints(20, 0, c.timeMs)) + " points"),
                      std::string::npos)
                << r.reason;
        }
    }
}

TEST(Plausibility, ASlowPerfectRoundIsToldItsBound)
{
    // The bound that a slow perfect round can no longer pass, in the refusal's own words.
    const Refusal r = check(20000, 20, 0, 60000);
    EXPECT_EQ(r.reason, "The value \"points\" was refused: a round with no wrong answer and a total time of 60000 ms "
                        "earns at most 19010 points (each answer earns less the longer it takes).");
}

TEST(Plausibility, RoundsThatTheGameCanProduceAreAccepted)
{
    // Twenty answers of 6 ms earn 1000 each: 20000 in 120 ms, ten more than
    // 19000 + points::pointsForTime(120) = 19990, the rounding that the slack covers.
    const std::vector<std::int32_t> fast(20, 6);
    ASSERT_EQ(roundPoints(fast), 20000);
    ASSERT_EQ(19000 + points::pointsForTime(120), 19990);
    EXPECT_FALSE(check(20000, 20, 0, 120).refused());

    std::mt19937 random(20261218);
    for (int i = 0; i < 2000; ++i) {
        // Mostly fast answers, some slow ones, some beyond 25 s.
        std::vector<std::int32_t> answers(20);
        for (std::int32_t& ms : answers) {
            const auto kind = random() % 4;
            ms = static_cast<std::int32_t>(kind == 0 ? random() % 10 : kind == 1 ? random() % 2000
                                           : kind == 2 ? random() % 26000 : random() % 60000);
        }
        const std::int32_t total = std::accumulate(answers.begin(), answers.end(), 0);
        const Refusal r = check(roundPoints(answers), 20, 0, total);
        ASSERT_FALSE(r.refused()) << r.reason;
    }
}

// Over every split of every total time into twenty whole-millisecond answers the game's
// points exceed 19000 + points::pointsForTime(total) by at most the slack, and by exactly the
// slack for some round: the slack is as small as it can be. Beyond these times every
// answer but one earns at most 1000 and the longest earns nothing, so nothing changes.
TEST(Plausibility, TheSlackIsTheLargestExcessOfRealRounds)
{
    constexpr int longestMs = 25400;  // 25000 ms plus twenty answers that still earn 1000
    using Best = std::vector<int>;    // per total time: the most points of k answers
    const auto combine = [](const Best& a, const Best& b) {
        Best out(a.size(), 0);
        for (std::size_t total = 0; total < a.size(); ++total) {
            int best = 0;
            for (std::size_t t = 0; t <= total; ++t)
                best = std::max(best, a[t] + b[total - t]);
            out[total] = best;
        }
        return out;
    };
    Best one(longestMs + 1);
    for (int ms = 0; ms <= longestMs; ++ms)
        one[static_cast<std::size_t>(ms)] = points::pointsForTime(ms);
    const Best two = combine(one, one), four = combine(two, two), eight = combine(four, four),
               sixteen = combine(eight, eight), twenty = combine(sixteen, four);
    int largestExcess = 0;
    for (int ms = 0; ms <= longestMs; ++ms)
        largestExcess = std::max(largestExcess, twenty[static_cast<std::size_t>(ms)] - 19000 - points::pointsForTime(ms));
    EXPECT_EQ(largestExcess, roundingSlackPoints);
}
