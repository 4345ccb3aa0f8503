// SPDX-License-Identifier: GPL-3.0-or-later
// The tables kept beside the rounds of an SQLite file filled from the rounds already
// stored (the migration's fast path): a pass over the rounds in upload order with sums in
// memory (one pass for boards and charts in a migration from schema 3), then written in
// key order, so that every row goes in at the end of its tree. Names are numbered as they
// are read, so that the sums key on integers.
#include "server/store/board_schema.h"
#include "server/store/migrations.h"
#include "server/store/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace server {
namespace {

// Reads the stored scores once, sums them in memory and writes board_best, board_counts,
// board_bucket_counts and players from those sums. Blocked names are loaded first, because the
// pass over the scores consults them for each round. The pass fills one map of best rounds and
// sorted maps of counts, and the player counts are then derived from the finished best rounds.
// Writing comes last: the trigger that counts new board_best rows is dropped before the best
// rounds go in and created again at the end from the migration's own text. A failing step stops
// the fill, puts SQLite's message in error and returns false.
struct Finalizer {
    void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalizer>;

// A failed prepare leaves raw null, so the caller gets an empty Statement and tests it before
// binding; error is written just in that case.
Statement oneShotStatement(sqlite3* db, const char* sql, std::string& error)
{
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK)
        error = sqlite3_errmsg(db);
    return Statement(raw);
}

// Runs a bound insert once and makes it ready for the next row.
bool stepAndReset(sqlite3* db, sqlite3_stmt* st, std::string& error)
{
    const bool done = sqlite3_step(st) == SQLITE_DONE;
    if (!done)
        error = sqlite3_errmsg(db);
    sqlite3_reset(st);
    return done;
}

void bindName(sqlite3_stmt* st, int column, const std::string& name)
{
    sqlite3_bind_blob(st, column, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
}

std::size_t mixed(std::size_t h, std::uint64_t v)
{
    return (h ^ v) * 1099511628211u;
}

// Every name met so far, numbered in the order first met, and once all are read their
// places in the order of the tables' keys (a BLOB compares byte by byte).
class NameTable {
public:
    // The name's number, and whether it was new.
    std::pair<int, bool> number(const void* bytes, int length)
    {
        const std::string_view seen(static_cast<const char*>(bytes ? bytes : ""), static_cast<std::size_t>(length));
        if (const auto at = numbers_.find(seen); at != numbers_.end())
            return {at->second, false};
        const std::string& kept = texts_.emplace_back(seen);
        const int n = static_cast<int>(texts_.size()) - 1;
        numbers_.emplace(kept, n);
        return {n, true};
    }
    const std::string& text(int n) const { return texts_[static_cast<std::size_t>(n)]; }
    // Place in key order of each numbered name.
    std::vector<int> keyPlaces() const
    {
        std::vector<int> order(texts_.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = static_cast<int>(i);
        std::sort(order.begin(), order.end(), [&](int a, int b) { return text(a) < text(b); });
        std::vector<int> place(order.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            place[static_cast<std::size_t>(order[i])] = static_cast<int>(i);
        return place;
    }

private:
    std::deque<std::string> texts_;  // a deque: the views in numbers_ stay valid as it grows
    std::unordered_map<std::string_view, int> numbers_;
};

// A player's rounds of one mode: name and mode numbered together.
class PairTable {
public:
    int number(int name, int mode)
    {
        const std::uint64_t key = static_cast<std::uint64_t>(static_cast<std::uint32_t>(name)) << 32
                                  | static_cast<std::uint32_t>(mode);
        const auto [at, added] = numbers_.try_emplace(key, static_cast<int>(pairs_.size()));
        if (added)
            pairs_.emplace_back(name, mode);
        return at->second;
    }
    std::size_t size() const { return pairs_.size(); }
    int name(int pair) const { return pairs_[static_cast<std::size_t>(pair)].first; }
    int mode(int pair) const { return pairs_[static_cast<std::size_t>(pair)].second; }
    // Pair numbers in key order of (name, mode).
    std::vector<int> keyOrder(const std::vector<int>& namePlaces) const
    {
        std::vector<int> order(pairs_.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = static_cast<int>(i);
        std::sort(order.begin(), order.end(), [&](int a, int b) {
            return std::pair(namePlaces[static_cast<std::size_t>(name(a))], mode(a))
                   < std::pair(namePlaces[static_cast<std::size_t>(name(b))], mode(b));
        });
        return order;
    }

private:
    std::unordered_map<std::uint64_t, int> numbers_;
    std::vector<std::pair<int, int>> pairs_;
};

struct Round {
    std::int64_t id = 0, points = 0, time = 0, received = 0;
    int mode = 0, name = 0;
    bool newName = false;  // the first round of its name
};

// Hands every round to `each` in upload (id) order, its name numbered in `names`; its
// times only `withTimes` (each column read costs: a tenth of a second per million rounds).
template <typename Each>
bool eachRound(sqlite3* db, NameTable& names, bool withTimes, Each&& each, std::string& error)
{
    const Statement all = oneShotStatement(db,
                                           withTimes ? "SELECT id, mode, name, points, time_ms, received_ms FROM scores ORDER BY id"
                                                     : "SELECT id, mode, name, points FROM scores ORDER BY id",
                                           error);
    if (!all)
        return false;
    sqlite3_stmt* st = all.get();
    int rc;
    Round r;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        r.id = sqlite3_column_int64(st, 0);
        r.mode = sqlite3_column_int(st, 1);
        const void* blob = sqlite3_column_blob(st, 2);
        std::tie(r.name, r.newName) = names.number(blob, sqlite3_column_bytes(st, 2));
        r.points = sqlite3_column_int64(st, 3);
        if (withTimes) {
            r.time = sqlite3_column_int64(st, 4);
            r.received = sqlite3_column_int64(st, 5);
        }
        each(r);
    }
    if (rc != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return false;
    }
    return true;
}

struct Best {
    std::int64_t points = 0, time = 0, received = 0, id = 0;
    auto key() const { return std::tuple(-points, time, received, id); }
    void offer(const Best& other)
    {
        if (other.key() < key())
            *this = other;
    }
};

// The bucket of a points value, as the triggers compute it in SQL (integer division
// truncating toward zero in both).
std::int64_t bucketOf(std::int64_t points) { return (points - 1) / boardBucketPoints; }

// Count rows by board (0 players, 1 rounds), mode, period and start, each with its
// entries per points value or bucket: a round's count is found in the small map of its
// board, which the rounds of one day keep in the cache.
using Board = std::tuple<int, int, int, std::int64_t>;
using ValueCounts = std::unordered_map<std::int64_t, std::int64_t>;
using Counts = std::map<Board, ValueCounts>;

bool writeCounts(sqlite3* db, const Counts& counts, const char* sql, std::string& error)
{
    const Statement st = oneShotStatement(db, sql, error);
    if (!st)
        return false;
    std::vector<std::pair<std::int64_t, std::int64_t>> values;
    for (const auto& [board, entries] : counts) {
        values.assign(entries.begin(), entries.end());
        std::sort(values.begin(), values.end());
        for (const auto& [value, n] : values) {
            sqlite3_bind_int(st.get(), 1, std::get<0>(board));
            sqlite3_bind_int(st.get(), 2, std::get<1>(board));
            sqlite3_bind_int(st.get(), 3, std::get<2>(board));
            sqlite3_bind_int64(st.get(), 4, std::get<3>(board));
            sqlite3_bind_int64(st.get(), 5, value);
            sqlite3_bind_int64(st.get(), 6, n);
            if (!stepAndReset(db, st.get(), error))
                return false;
        }
    }
    return true;
}

// A player's best round of one mode and day.
struct PairDay {
    int pair = 0;
    std::int64_t day = 0;
    bool operator==(const PairDay&) const = default;
};
struct PairDayHash {
    std::size_t operator()(const PairDay& k) const
    {
        return mixed(mixed(14695981039346656037u, static_cast<std::uint64_t>(k.pair)), static_cast<std::uint64_t>(k.day));
    }
};

// What the pass keeps per player and mode.
struct PairSums {
    std::int64_t rounds = 0, last = 0;
    // The day of the round read last and where its best is kept: rounds arrive mostly
    // day after day, so most rounds find their day's best without a lookup.
    std::int64_t day = 0;
    Best* dayBest = nullptr;
    ValueCounts* dayRounds = nullptr;  // the rounds of that day and mode per points value
};

struct BoardRow {
    int mode = 0, period = 0;
    std::int64_t start = 0;
    int name = 0;
    Best best;
};

// One player's chart of one mode while the rounds are read in upload order, as the
// triggers of schema 7 keep it.
struct ChartFill {
    std::int64_t rounds = 0, stretch = 1, best = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> slots;  // points, round id
};

// Every player's charts and record rounds.
struct Charts {
    std::vector<ChartFill> ofPair;                      // by pair number
    std::vector<std::pair<int, std::int64_t>> records;  // pair, round id

    void add(int pair, const Round& r)
    {
        if (static_cast<std::size_t>(pair) == ofPair.size())
            ofPair.emplace_back();
        ChartFill& c = ofPair[static_cast<std::size_t>(pair)];
        if (r.points > c.best) {
            records.emplace_back(pair, r.id);
            c.best = r.points;
        }
        if (c.rounds == playerChartPoints * c.stretch) {  // full: neighbouring stretches merge
            for (std::size_t j = 0; 2 * j < c.slots.size(); ++j) {
                const auto& later = c.slots[2 * j + 1];
                c.slots[j] = later.first > c.slots[2 * j].first ? later : c.slots[2 * j];
            }
            c.slots.resize(c.slots.size() / 2);
            c.stretch *= 2;
        }
        const auto slot = static_cast<std::size_t>(c.rounds / c.stretch);
        if (slot == c.slots.size())
            c.slots.emplace_back(r.points, r.id);
        else if (r.points > c.slots[slot].first)
            c.slots[slot] = {r.points, r.id};
        ++c.rounds;
    }
};

}  // namespace

struct RoundPass {
    NameTable names;
    PairTable pairs;
    Charts charts;
};

void RoundPassDeleter::operator()(RoundPass* pass) const { delete pass; }

bool fillSqliteBoards(sqlite3* db, RoundPassPtr& pass, std::string& error)
{
    std::set<std::string, std::less<>> blockedNames;
    {
        const Statement names = oneShotStatement(db, "SELECT name FROM blocked_names", error);
        if (!names)
            return false;
        while (sqlite3_step(names.get()) == SQLITE_ROW)
            blockedNames.emplace(static_cast<const char*>(sqlite3_column_blob(names.get(), 0)),
                                 static_cast<std::size_t>(sqlite3_column_bytes(names.get(), 0)));
    }
    RoundPassPtr gathered(new RoundPass);
    NameTable& names = gathered->names;
    PairTable& pairs = gathered->pairs;
    std::vector<char> blocked;  // per name number
    std::vector<PairSums> sums;
    std::unordered_map<PairDay, Best, PairDayHash> dayBest;
    std::map<std::pair<int, std::int64_t>, ValueCounts> dayRounds;  // by mode and day
    const bool read = eachRound(db, names, true, [&](const Round& r) {
        if (r.newName)
            blocked.push_back(blockedNames.contains(names.text(r.name)) ? 1 : 0);
        const int pair = pairs.number(r.name, r.mode);
        if (static_cast<std::size_t>(pair) == sums.size())
            sums.emplace_back();
        gathered->charts.add(pair, r);
        PairSums& p = sums[static_cast<std::size_t>(pair)];
        ++p.rounds;
        p.last = std::max(p.last, r.received);
        if (blocked[static_cast<std::size_t>(r.name)])
            return;
        const std::int64_t day = periodStartMs(Period::day, r.received);
        const Best b{r.points, r.time, r.received, r.id};
        if (!p.dayBest || p.day != day) {
            // Nodes of both maps stay where they are while the maps grow.
            p.dayRounds = &dayRounds[{r.mode, day}];
            p.dayBest = &dayBest.try_emplace(PairDay{pair, day}, b).first->second;
            p.day = day;
        }
        ++(*p.dayRounds)[r.points];
        p.dayBest->offer(b);
    }, error);
    if (!read)
        return false;

    // The weeks' and all time's bests and counts from the days'.
    std::vector<BoardRow> rows;
    rows.reserve(dayBest.size() * 2);
    {
        std::unordered_map<PairDay, Best, PairDayHash> weekBest;
        std::unordered_map<int, Best> allBest;
        for (const auto& [k, b] : dayBest) {
            const int mode = pairs.mode(k.pair), name = pairs.name(k.pair);
            rows.push_back({mode, 0, k.day, name, b});
            if (const auto [at, added] = weekBest.try_emplace(PairDay{k.pair, periodStartMs(Period::week, k.day)}, b); !added)
                at->second.offer(b);
            if (const auto [at, added] = allBest.try_emplace(k.pair, b); !added)
                at->second.offer(b);
        }
        for (const auto& [k, b] : weekBest)
            rows.push_back({pairs.mode(k.pair), 1, k.day, pairs.name(k.pair), b});
        for (const auto& [pair, b] : allBest)
            rows.push_back({pairs.mode(pair), 2, 0, pairs.name(pair), b});
    }
    Counts counts, buckets;
    for (const auto& [modeDay, values] : dayRounds) {
        const auto [mode, day] = modeDay;
        const std::int64_t starts[3] = {day, periodStartMs(Period::week, day), 0};
        for (int period = 0; period < 3; ++period) {
            ValueCounts& points = counts[{1, mode, period, starts[period]}];
            ValueCounts& bucketCounts = buckets[{1, mode, period, starts[period]}];
            for (const auto& [value, n] : values) {
                points[value] += n;
                bucketCounts[bucketOf(value)] += n;
            }
        }
    }
    for (const BoardRow& row : rows) {
        ++counts[{0, row.mode, row.period, row.start}][row.best.points];
        ++buckets[{0, row.mode, row.period, row.start}][bucketOf(row.best.points)];
    }

    const std::vector<int> place = names.keyPlaces();
    const auto placeOf = [&](int name) { return place[static_cast<std::size_t>(name)]; };
    std::sort(rows.begin(), rows.end(), [&](const BoardRow& a, const BoardRow& b) {
        return std::tuple(a.mode, a.period, a.start, placeOf(a.name)) < std::tuple(b.mode, b.period, b.start, placeOf(b.name));
    });
    {
        const Statement st = oneShotStatement(db,
                                              "INSERT INTO board_best (mode, period, start_ms, name, points, time_ms,"
                                              " received_ms, round_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                                              error);
        if (!st)
            return false;
        for (const BoardRow& row : rows) {
            sqlite3_bind_int(st.get(), 1, row.mode);
            sqlite3_bind_int(st.get(), 2, row.period);
            sqlite3_bind_int64(st.get(), 3, row.start);
            bindName(st.get(), 4, names.text(row.name));
            sqlite3_bind_int64(st.get(), 5, row.best.points);
            sqlite3_bind_int64(st.get(), 6, row.best.time);
            sqlite3_bind_int64(st.get(), 7, row.best.received);
            sqlite3_bind_int64(st.get(), 8, row.best.id);
            if (!stepAndReset(db, st.get(), error))
                return false;
        }
    }
    const char* points = "INSERT INTO board_counts (board, mode, period, start_ms, points, shard, entries)"
                         " VALUES (?, ?, ?, ?, ?, 0, ?)";
    const char* bucketRows = "INSERT INTO board_bucket_counts (board, mode, period, start_ms, bucket, shard, entries)"
                             " VALUES (?, ?, ?, ?, ?, 0, ?)";
    if (!writeCounts(db, counts, points, error) || !writeCounts(db, buckets, bucketRows, error))
        return false;
    const Statement st = oneShotStatement(db, "INSERT INTO players (name, mode, rounds, last_ms) VALUES (?, ?, ?, ?)", error);
    if (!st)
        return false;
    for (const int pair : pairs.keyOrder(place)) {
        bindName(st.get(), 1, names.text(pairs.name(pair)));
        sqlite3_bind_int(st.get(), 2, pairs.mode(pair));
        sqlite3_bind_int64(st.get(), 3, sums[static_cast<std::size_t>(pair)].rounds);
        sqlite3_bind_int64(st.get(), 4, sums[static_cast<std::size_t>(pair)].last);
        if (!stepAndReset(db, st.get(), error))
            return false;
    }
    pass = std::move(gathered);
    return true;
}

bool fillSqlitePlayerCharts(sqlite3* db, RoundPassPtr& pass, std::string& error)
{
    if (!pass) {  // no fill before this one in the migration
        pass.reset(new RoundPass);
        if (!eachRound(db, pass->names, false,
                       [&](const Round& r) { pass->charts.add(pass->pairs.number(r.name, r.mode), r); }, error))
            return false;
    }
    const NameTable& names = pass->names;
    const PairTable& pairs = pass->pairs;
    std::vector<std::pair<int, std::int64_t>>& records = pass->charts.records;
    const Statement chart = oneShotStatement(
        db, "INSERT INTO player_charts (name, mode, rounds, stretch, best) VALUES (?1, ?2, ?3, ?4, ?5)", error);
    const Statement point = oneShotStatement(
        db, "INSERT INTO player_chart_points (name, mode, slot, points, round_id) VALUES (?1, ?2, ?3, ?4, ?5)", error);
    const Statement record =
        oneShotStatement(db, "INSERT INTO player_records (name, round_id, mode) VALUES (?1, ?2, ?3)", error);
    if (!chart || !point || !record)
        return false;
    const std::vector<int> place = names.keyPlaces();
    for (const int pair : pairs.keyOrder(place)) {
        const ChartFill& c = pass->charts.ofPair[static_cast<std::size_t>(pair)];
        const std::string& name = names.text(pairs.name(pair));
        const int mode = pairs.mode(pair);
        bindName(chart.get(), 1, name);
        sqlite3_bind_int(chart.get(), 2, mode);
        sqlite3_bind_int64(chart.get(), 3, c.rounds);
        sqlite3_bind_int64(chart.get(), 4, c.stretch);
        sqlite3_bind_int64(chart.get(), 5, c.best);
        if (!stepAndReset(db, chart.get(), error))
            return false;
        for (std::size_t slot = 0; slot < c.slots.size(); ++slot) {
            bindName(point.get(), 1, name);
            sqlite3_bind_int(point.get(), 2, mode);
            sqlite3_bind_int64(point.get(), 3, static_cast<std::int64_t>(slot));
            sqlite3_bind_int64(point.get(), 4, c.slots[slot].first);
            sqlite3_bind_int64(point.get(), 5, c.slots[slot].second);
            if (!stepAndReset(db, point.get(), error))
                return false;
        }
    }
    // In key order: name, then round id (ids are in upload order already within a name).
    std::stable_sort(records.begin(), records.end(), [&](const auto& a, const auto& b) {
        return place[static_cast<std::size_t>(pairs.name(a.first))] < place[static_cast<std::size_t>(pairs.name(b.first))];
    });
    for (const auto& [pair, id] : records) {
        bindName(record.get(), 1, names.text(pairs.name(pair)));
        sqlite3_bind_int64(record.get(), 2, id);
        sqlite3_bind_int(record.get(), 3, pairs.mode(pair));
        if (!stepAndReset(db, record.get(), error))
            return false;
    }
    pass.reset();
    return true;
}

bool fillSqliteTieCounts(sqlite3* db, RoundPassPtr&, std::string& error)
{
    // The ranking index gives the rounds in the table's key order (mode, points descending,
    // span): every count row goes in at the end of its tree, and nothing is sorted.
    const Statement rounds = oneShotStatement(
        db, "SELECT mode, points, time_ms / " SUMSPRINT_TIE_SPAN_SQL " FROM scores ORDER BY mode, points DESC, time_ms",
        error);
    const Statement insert =
        rounds ? oneShotStatement(db, "INSERT INTO score_tie_counts (mode, points, span, entries) VALUES (?1, ?2, ?3, ?4)",
                                  error)
               : Statement();
    if (!insert)
        return false;
    std::int64_t key[3] = {0, 0, 0}, entries = 0;
    const auto written = [&] {
        for (int c = 0; c < 3; ++c)
            sqlite3_bind_int64(insert.get(), c + 1, key[c]);
        sqlite3_bind_int64(insert.get(), 4, entries);
        return stepAndReset(db, insert.get(), error);
    };
    int rc;
    while ((rc = sqlite3_step(rounds.get())) == SQLITE_ROW) {
        const std::int64_t round[3] = {sqlite3_column_int64(rounds.get(), 0), sqlite3_column_int64(rounds.get(), 1),
                                       sqlite3_column_int64(rounds.get(), 2)};
        if (entries > 0 && !std::equal(round, round + 3, key)) {
            if (!written())
                return false;
            entries = 0;
        }
        std::copy(round, round + 3, key);
        ++entries;
    }
    if (rc != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return false;
    }
    return entries == 0 || written();
}

}  // namespace server
