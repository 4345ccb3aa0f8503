// SPDX-License-Identifier: GPL-3.0-or-later
// The site's reads on both stores, linked directly: period boards against rounds stored
// with chosen times (a fixed clock), a player's summary and rounds, the histogram and the
// name search, with blocked names left out.
#include "server/admin/admin.h"
#include "server/store/boards.h"
#include "server/store/store.h"
#include "tests/server/server_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace server;

namespace {

constexpr std::int64_t hourMs = 3600000;
constexpr std::int64_t dayMs = 24 * hourMs;
// Wednesday 2026-12-16 12:00:00 UTC, the tests' fixed now.
constexpr std::int64_t nowMs = 1797422400000;
// Wednesday noon less two days is Monday noon, and twelve hours less is the midnight that opens
// the week. If nowMs moves to another weekday or hour, these offsets have to move with it.
constexpr std::int64_t mondayMs = nowMs - 2 * dayMs - 12 * hourMs;  // 2026-12-14 00:00 UTC

// Each test gets a fresh directory, database and open store, because gtest builds a new fixture
// object per test; serial starts again at 0 as well.
class SiteStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = servertest::makeTempDir();
        location = servertest::freshDatabase(dir);
        std::string error;
        ASSERT_TRUE(openStore(store, location, 4, error)) << error;
    }
    void TearDown() override
    {
        // Closed before the directory goes, so that no open store is left on files that are being
        // deleted.
        closeStore(store);
        servertest::removeTree(dir);
    }
    // Takes points and time as a player sees them and stores one more of each, so put with 420
    // points and 7000 ms is read back from the store as 421 and 7001.
    void put(const std::string& name, int mode, std::int64_t shownPoints, std::int64_t receivedMs, std::int64_t timeMs = 5000)
    {
        Entry e;
        e.mode = mode;
        e.name = name;
        e.points = shownPoints + 1;
        e.right = 4;
        e.wrong = 2;
        e.time = timeMs + 1;
        // The counter gives every round its own key, so two rounds with the same name, points and
        // time still differ.
        e.key = "k" + std::to_string(++serial);
        e.receivedMs = receivedMs;
        Saved saved;
        std::string error;
        ASSERT_EQ(saveRoundReceivedAt(store, e, saved, error), StoreResult::ok) << error;
        // The period tests rest on the chosen time; a store that put in its own clock would fail
        // here rather than in a board further on.
        EXPECT_EQ(saved.entry.receivedMs, receivedMs);
    }
    // Returns the names in rank order as of nowMs. It checks with EXPECT because gtest's ASSERT
    // macros need a void function, so after a failed read the caller compares what is left in top.
    std::vector<std::string> board(int mode, Period period, int length = 30)
    {
        std::vector<Entry> top;
        std::string error;
        EXPECT_EQ(periodTop(store, mode, period, length, nowMs, top, error), StoreResult::ok) << error;
        std::vector<std::string> names;
        for (const Entry& e : top)
            names.push_back(e.name);
        return names;
    }
    // The command is given the database's location, not this open store; applyAdminActions
    // afterwards makes the open store take up what the command left there.
    void admin(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"admin", "--db", location});
        std::vector<char*> argv;
        // The pointers go into the strings of args, so args must not change between here and the
        // call.
        for (std::string& a : args)
            argv.push_back(a.data());
        ASSERT_EQ(runAdmin(static_cast<int>(argv.size()), argv.data()), 0);
        std::string error;
        ASSERT_TRUE(applyAdminActions(store, error)) << error;
    }

    std::string dir, location;
    Store store;
    int serial = 0;
};

// One millisecond before midnight belongs to Tuesday, whose start lies 36 hours before Wednesday
// noon. The epoch's Monday is three days earlier, a negative time, so the calculation has to round
// down and not towards zero.
TEST(PeriodStart, DaysAndWeeksStartAtMidnightUtcAndOnMonday)
{
    const struct {
        const char* label;
        Period period;
        std::int64_t at, start;
    } cases[] = {
        {"noon", Period::day, nowMs, nowMs - 12 * hourMs},
        {"midnight itself", Period::day, nowMs - 12 * hourMs, nowMs - 12 * hourMs},
        {"a millisecond before midnight", Period::day, nowMs - 12 * hourMs - 1, nowMs - 36 * hourMs},
        {"Wednesday", Period::week, nowMs, mondayMs},
        {"Monday midnight", Period::week, mondayMs, mondayMs},
        {"Sunday night", Period::week, mondayMs - 1, mondayMs - 7 * dayMs},
        {"the epoch, a Thursday", Period::week, 0, -3 * dayMs},
        {"all time", Period::all, nowMs, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(periodStartMs(c.period, c.at), c.start) << c.label;
}

// The points run against the dates, so an order by time would show. Monday's round lies exactly on
// the week's start and counts; Sunday's, a millisecond earlier, does not. The 900 points in mode 9
// would lead if modes were mixed.
TEST_F(SiteStore, YesterdaysRoundIsOnTheAllTimeAndWeekBoardsButNotOnTodays)
{
    put("today", 5, 100, nowMs - hourMs);
    put("yesterday", 5, 300, nowMs - dayMs);
    put("monday", 5, 200, mondayMs);
    put("sunday", 5, 400, mondayMs - 1);
    put("lastmonth", 5, 500, nowMs - 30 * dayMs);
    put("othermode", 9, 900, nowMs - hourMs);
    const struct {
        Period period;
        std::vector<std::string> names;
    } cases[] = {
        {Period::day, {"today"}},
        {Period::week, {"yesterday", "monday", "today"}},
        {Period::all, {"lastmonth", "sunday", "yesterday", "monday", "today"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(board(5, c.period), c.names) << static_cast<int>(c.period);
    // The length cuts the list after ranking, so the two best remain.
    EXPECT_EQ(board(5, Period::all, 2), (std::vector<std::string>{"lastmonth", "sunday"}));
    EXPECT_EQ(board(1, Period::all), std::vector<std::string>{});
}

TEST_F(SiteStore, BlockedNamesLeaveEveryBoardAndHaveNoPlayerData)
{
    // All forty outrank Honest, and board asks for 30: a store that took the top 30 first and
    // dropped the blocked name afterwards would return nothing.
    for (int i = 0; i < 40; ++i)  // more than the ranking in memory keeps
        put("Spammer", 1, 1000 + i, nowMs - hourMs);
    put("Honest", 1, 10, nowMs - hourMs);
    admin({"block-name", "Spammer"});
    for (Period p : {Period::day, Period::week, Period::all})
        EXPECT_EQ(board(1, p), std::vector<std::string>{"Honest"}) << static_cast<int>(p);
    std::array<PlayerMode, modeCount> summary;
    std::vector<Entry> rounds;
    std::vector<std::string> found;
    std::vector<HistogramBar> bars;
    std::string error;
    // A blocked name is answered like one without rounds: ok and empty, not an error.
    ASSERT_EQ(playerSummary(store, "Spammer", summary, error), StoreResult::ok) << error;
    EXPECT_EQ(summary[0].rounds, 0);
    ASSERT_EQ(playerRounds(store, "Spammer", 50, rounds, error), StoreResult::ok) << error;
    EXPECT_TRUE(rounds.empty());
    // The letter begins Spammer and stands inside Honest, so both would be found without the
    // block.
    ASSERT_EQ(searchNames(store, "s", 20, found, error), StoreResult::ok) << error;
    EXPECT_EQ(found, std::vector<std::string>{"Honest"});
    ASSERT_EQ(pointsHistogram(store, 1, bars, error), StoreResult::ok) << error;
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_EQ(bars[0].fromPoints, 0);
    EXPECT_EQ(bars[0].rounds, 1);
}

// The summary has one slot per mode in the order 1, 5, 9, 13, so index 3 is mode 13. Ann's best is
// the 7000 ms round though the 9000 ms one is newer, and the five entries are her three rounds and
// Bob's two.
TEST_F(SiteStore, PlayerSummaryRoundsAndHistogram)
{
    put("Ann", 1, 250, nowMs - 3 * hourMs);
    put("Ann", 1, 420, nowMs - 2 * hourMs, 9000);
    put("Ann", 1, 420, nowMs - 4 * hourMs, 7000);  // the same points in less time: her best
    put("Ann", 13, 60, nowMs - hourMs);
    put("Bob", 1, 500, nowMs - 5 * hourMs);
    put("Bob", 1, 420, nowMs - 5 * hourMs, 8000);
    std::array<PlayerMode, modeCount> summary;
    std::string error;
    ASSERT_EQ(playerSummary(store, "Ann", summary, error), StoreResult::ok) << error;
    EXPECT_EQ(summary[0].mode, 1);
    EXPECT_EQ(summary[0].rounds, 3);
    EXPECT_EQ(summary[0].best.points, 421);
    EXPECT_EQ(summary[0].best.time, 7001);
    EXPECT_EQ(summary[0].rank, 2);  // behind Bob's 500
    EXPECT_EQ(summary[0].entriesInMode, 5);
    EXPECT_EQ(summary[1].rounds, 0);
    EXPECT_EQ(summary[3].rounds, 1);
    EXPECT_EQ(summary[3].rank, 1);

    std::vector<Entry> rounds;
    // Four rounds exist and three are asked for, so the oldest, from four hours ago, falls away
    // and the 250 points come last.
    ASSERT_EQ(playerRounds(store, "Ann", 3, rounds, error), StoreResult::ok) << error;
    ASSERT_EQ(rounds.size(), 3u);
    EXPECT_EQ(rounds[0].mode, 13);  // newest first
    EXPECT_EQ(rounds[1].time, 9001);
    EXPECT_EQ(rounds[2].points, 251);

    std::vector<HistogramBar> bars;
    ASSERT_EQ(pointsHistogram(store, 1, bars, error), StoreResult::ok) << error;
    // 250 falls in the bar from 200, the three rounds of 420 in the one from 400, and 500 opens
    // its own; the empty stretch from 300 gets no bar.
    ASSERT_EQ(bars.size(), 3u);
    EXPECT_EQ(bars[0].fromPoints, 200);
    EXPECT_EQ(bars[0].rounds, 1);
    EXPECT_EQ(bars[1].fromPoints, 400);
    EXPECT_EQ(bars[1].rounds, 3);
    EXPECT_EQ(bars[2].fromPoints, 500);
}

// Many rounds of one points value, stored over several connections at once, with times on
// either side of the tie spans' bounds and exact ties: each rank, an upload's and a player's,
// is the one the full ordering gives, also after removals; on PostgreSQL the count rows of
// every connection's shard add up to the rounds.
TEST_F(SiteStore, RanksOfManyEqualPointsFollowTheFullOrderingOverConnectionsAndRemovals)
{
    struct Round {
        std::string name;
        std::int64_t points, time, receivedMs;
    };
    std::vector<Round> rounds;
    const std::int64_t times[] = {1, 998, 999, 1000, 1999, 2000, 2001, 4500, 999, 2000};  // stored raised by one
    for (int i = 0; i < 40; ++i)
        rounds.push_back({"T" + std::to_string(i), 500, times[i % 10], nowMs - (i % 7) * hourMs});
    for (const std::int64_t points : {499, 501, 599, 600, 1200, 1})
        rounds.push_back({"P" + std::to_string(points), points, 1500, nowMs});
    std::vector<std::thread> threads;
    std::vector<std::int64_t> uploadRanks(rounds.size());
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            Store& s = store;
            for (std::size_t i = static_cast<std::size_t>(t); i < rounds.size(); i += 4) {
                Entry e;
                e.mode = 1;
                e.name = rounds[i].name;
                e.points = rounds[i].points + 1;
                e.right = 4;
                e.wrong = 2;
                e.time = rounds[i].time + 1;
                e.key = "tie" + std::to_string(i);
                e.receivedMs = rounds[i].receivedMs;
                Saved saved;
                std::string error;
                EXPECT_EQ(saveRound(s, e, saved, error), StoreResult::ok) << error;
                uploadRanks[i] = saved.rank;
            }
        });
    for (std::thread& t : threads)
        t.join();
    std::string error;
    std::map<std::string, std::int64_t> ranks;
    const auto expectRanks = [&](const std::vector<std::string>& gone) {
        std::vector<Entry> stored;
        for (const Round& r : rounds) {
            if (std::find(gone.begin(), gone.end(), r.name) != gone.end())
                continue;
            std::array<PlayerMode, modeCount> summary;
            ASSERT_EQ(playerSummary(store, r.name, summary, error), StoreResult::ok) << error;
            ASSERT_EQ(summary[0].rounds, 1) << r.name;
            stored.push_back(summary[0].best);
        }
        std::vector<Entry> ordered = stored;
        std::sort(ordered.begin(), ordered.end(), [](const Entry& a, const Entry& b) {
            return std::tie(b.points, a.time, a.receivedMs, a.id) < std::tie(a.points, b.time, b.receivedMs, b.id);
        });
        for (std::size_t place = 0; place < ordered.size(); ++place) {
            std::array<PlayerMode, modeCount> summary;
            ASSERT_EQ(playerSummary(store, ordered[place].name, summary, error), StoreResult::ok) << error;
            EXPECT_EQ(summary[0].rank, static_cast<std::int64_t>(place) + 1) << ordered[place].name;
            ranks[ordered[place].name] = summary[0].rank;
            EXPECT_EQ(summary[0].entriesInMode, static_cast<std::int64_t>(ordered.size()));
            Neighbours around;
            ASSERT_EQ(roundsAround(store, ordered[place], aroundReach, around, error), StoreResult::ok) << error;
            const std::int64_t first = std::max<std::int64_t>(1, static_cast<std::int64_t>(place) + 1 - aroundReach);
            EXPECT_EQ(around.firstRank, first) << ordered[place].name;
            ASSERT_FALSE(around.entries.empty());
            EXPECT_EQ(around.entries.front(), ordered[static_cast<std::size_t>(first - 1)]);
        }
        // Per points value, bucket (PostgreSQL's) and tie span: the kept counts (on
        // PostgreSQL the shards' sums) against the rows.
        std::vector<std::string> checks = {
            "SELECT count(*) FROM (SELECT mode, points, count(*) AS n FROM scores GROUP BY 1, 2) r FULL JOIN"
            " (SELECT mode, points, sum(entries) AS n FROM score_counts GROUP BY 1, 2 HAVING sum(entries) <> 0) c"
            " USING (mode, points) WHERE r.n IS DISTINCT FROM c.n",
            "SELECT count(*) FROM (SELECT mode, points / 100 AS bucket, count(*) AS n FROM scores GROUP BY 1, 2) r"
            " FULL JOIN (SELECT mode, bucket, sum(entries) AS n FROM score_bucket_counts GROUP BY 1, 2"
            " HAVING sum(entries) <> 0) c USING (mode, bucket) WHERE r.n IS DISTINCT FROM c.n",
            "SELECT count(*) FROM (SELECT mode, points, time_ms / 1000 AS span, count(*) AS n FROM scores"
            " GROUP BY 1, 2, 3) r FULL JOIN (SELECT mode, points, span, sum(entries) AS n FROM score_tie_counts"
            " GROUP BY 1, 2, 3 HAVING sum(entries) <> 0) c USING (mode, points, span) WHERE r.n IS DISTINCT FROM c.n",
        };
        if (!servertest::onPostgres())
            checks.erase(checks.begin() + 1);
        for (const std::string& sql : checks) {
            std::vector<SqlRow> rows;
            ASSERT_EQ(store.db->readSnapshot([&](const SqlQuery& query, std::string& e) { return query(sql, {}, rows, e); },
                                             error),
                      StoreResult::ok)
                << error;
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0][0].number, 0) << sql;
        }
    };
    expectRanks({});
    // An upload's rank counts the rounds before it when it was stored: at most its rank now.
    for (std::size_t i = 0; i < rounds.size(); ++i) {
        EXPECT_GE(uploadRanks[i], 1) << rounds[i].name;
        EXPECT_LE(uploadRanks[i], ranks[rounds[i].name]) << rounds[i].name;
    }
    admin({"remove-name", "T3"});
    admin({"remove-name", "T8"});
    admin({"remove-name", "P600"});
    expectRanks({"T3", "T8", "P600"});
}

// A snapshot's statements answer alike the first time and again (on PostgreSQL prepared on
// their connection, up to a bound, then unprepared), and a refused text says why.
TEST_F(SiteStore, SnapshotStatementsAnswerAlikeFirstAndAgainPastTheirBound)
{
    const int texts = static_cast<int>(preparedStatementsPerConnection) + 6;
    for (int pass = 0; pass < 2; ++pass) {
        std::string error;
        const StoreResult r = store.db->readSnapshot(
            [&](const SqlQuery& query, std::string& e) {
                for (int k = 0; k < texts; ++k) {
                    std::vector<SqlRow> rows;
                    const std::string sql = "SELECT ?1 + " + std::to_string(k) + ", ?2";
                    if (const StoreResult q = query(sql, {sqlNumber(40), sqlBytes("b\x01y")}, rows, e);
                        q != StoreResult::ok)
                        return q;
                    EXPECT_EQ(rows.size(), 1u);
                    if (rows.size() == 1 && rows[0].size() == 2) {
                        EXPECT_EQ(rows[0][0].number, 40 + k) << sql;
                        EXPECT_EQ(rows[0][1].bytes, "b\x01y") << sql;
                    }
                }
                return StoreResult::ok;
            },
            error);
        EXPECT_EQ(r, StoreResult::ok) << error;
    }
    std::string error;
    const StoreResult refused = store.db->readSnapshot(
        [&](const SqlQuery& query, std::string& e) {
            std::vector<SqlRow> rows;
            return query("SELECT no_such_column FROM scores", {}, rows, e);
        },
        error);
    EXPECT_EQ(refused, StoreResult::failed);
    EXPECT_NE(error.find("no_such_column"), std::string::npos) << error;
}

TEST_F(SiteStore, NameSearchFindsPrefixesFirstThenSubstringsWithoutCaseAndIsBounded)
{
    // Names are stored as single bytes, \xfc being ü in Windows-1252. The escape ends at the r,
    // which is no hex digit.
    for (const char* name : {"Anna", "Hannah", "anton", "Bob", "J\xfcrgen", "Jan"})
        put(name, 1, 10, nowMs);
    for (int i = 0; i < 30; ++i)
        put("Lots" + std::to_string(100 + i), 5, 10, nowMs);
    // Anna and anton begin with the text, Hannah and Jan contain it. A percent sign counts as a
    // plain character, since as a wildcard it would match everyone; empty and overlong texts give
    // no names but still ok.
    const struct {
        std::string text;
        int limit;
        std::vector<std::string> names;
    } cases[] = {
        {"an", 20, {"Anna", "anton", "Hannah", "Jan"}},
        {"AN", 2, {"Anna", "anton"}},
        {"\xfc", 20, {"J\xfcrgen"}},
        {"zzz", 20, {}},
        {"%", 20, {}},
        {"", 20, {}},
        {std::string(maxSearchBytes + 1, 'a'), 20, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> found;
        std::string error;
        ASSERT_EQ(searchNames(store, c.text, c.limit, found, error), StoreResult::ok) << error;
        EXPECT_EQ(found, c.names) << c.text;
    }
    std::vector<std::string> found;
    std::string error;
    // The limit of 1000 is cut to maxSearchResults. The check needs at least that many matches, so
    // the loop's 30 names must not fall below the constant.
    ASSERT_EQ(searchNames(store, "lots", 1000, found, error), StoreResult::ok) << error;
    EXPECT_EQ(found.size(), static_cast<std::size_t>(maxSearchResults));
}

}  // namespace
