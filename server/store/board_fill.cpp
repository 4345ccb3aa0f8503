// SPDX-License-Identifier: GPL-3.0-or-later
// The board tables of an SQLite file filled in one pass over its rounds (the migration's
// fast path): best rounds, counts and player totals summed in memory, then written.
#include "server/store/board_schema.h"
#include "server/store/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace server {
namespace {

struct Finalizer {
    void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalizer>;

Statement oneShotStatement(sqlite3* db, const char* sql, std::string& error)
{
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK)
        error = sqlite3_errmsg(db);
    return Statement(raw);
}

struct Best {
    std::int64_t points = 0, time = 0, received = 0, id = 0;
    auto key() const { return std::tuple(-points, time, received, id); }
};

// A player's board: mode, period code, period start, name.
struct BoardKey {
    int mode = 0, period = 0;
    std::int64_t start = 0;
    std::string name;
    bool operator==(const BoardKey&) const = default;
};
struct BoardKeyHash {
    std::size_t operator()(const BoardKey& k) const
    {
        return std::hash<std::string>()(k.name) ^ (std::hash<std::int64_t>()(k.start) * 31)
               ^ static_cast<std::size_t>(k.mode * 7 + k.period);
    }
};

std::int64_t dayStart(std::int64_t ms) { return periodStartMs(Period::day, ms); }
std::int64_t weekStart(std::int64_t ms) { return periodStartMs(Period::week, ms); }

// board, mode, period, start, points or bucket -> entries: hashed while the rounds are
// summed (a tree of a million keys costs seconds per ten million rounds), sorted to be written.
using CountKey = std::tuple<int, int, int, std::int64_t, std::int64_t>;
struct CountKeyHash {
    std::size_t operator()(const CountKey& k) const
    {
        const auto mix = [](std::size_t h, std::int64_t v) { return (h ^ std::hash<std::int64_t>()(v)) * 1099511628211u; };
        std::size_t h = 14695981039346656037u;
        h = mix(h, std::get<0>(k));
        h = mix(h, std::get<1>(k));
        h = mix(h, std::get<2>(k));
        h = mix(h, std::get<3>(k));
        return mix(h, std::get<4>(k));
    }
};
using Counts = std::unordered_map<CountKey, std::int64_t, CountKeyHash>;

// Runs a bound insert once and makes it ready for the next row.
bool stepAndReset(sqlite3* db, sqlite3_stmt* st, std::string& error)
{
    if (sqlite3_step(st) != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return false;
    }
    sqlite3_reset(st);
    return true;
}

bool writeCounts(sqlite3* db, const Counts& counts, const char* sql, std::string& error)
{
    const Statement st = oneShotStatement(db, sql, error);
    if (!st)
        return false;
    // In key order: the rows go in at the end of the table's tree.
    std::vector<std::pair<CountKey, std::int64_t>> rows(counts.begin(), counts.end());
    std::sort(rows.begin(), rows.end());
    for (const auto& [k, n] : rows) {
        sqlite3_bind_int(st.get(), 1, std::get<0>(k));
        sqlite3_bind_int(st.get(), 2, std::get<1>(k));
        sqlite3_bind_int(st.get(), 3, std::get<2>(k));
        sqlite3_bind_int64(st.get(), 4, std::get<3>(k));
        sqlite3_bind_int64(st.get(), 5, std::get<4>(k));
        sqlite3_bind_int64(st.get(), 6, n);
        if (!stepAndReset(db, st.get(), error))
            return false;
    }
    return true;
}

}  // namespace

bool fillSqliteBoards(sqlite3* db, std::string& error)
{
    std::set<std::string> blocked;
    {
        const Statement names = oneShotStatement(db, "SELECT name FROM blocked_names", error);
        if (!names)
            return false;
        while (sqlite3_step(names.get()) == SQLITE_ROW)
            blocked.emplace(static_cast<const char*>(sqlite3_column_blob(names.get(), 0)),
                            static_cast<std::size_t>(sqlite3_column_bytes(names.get(), 0)));
    }
    std::unordered_map<BoardKey, Best, BoardKeyHash> best;
    Counts rounds, roundBuckets;
    std::map<std::pair<std::string, int>, std::pair<std::int64_t, std::int64_t>> players;
    {
        const Statement all =
            oneShotStatement(db, "SELECT id, mode, name, points, time_ms, received_ms FROM scores", error);
        if (!all)
            return false;
        int rc;
        while ((rc = sqlite3_step(all.get())) == SQLITE_ROW) {
            sqlite3_stmt* st = all.get();
            const Best b{sqlite3_column_int64(st, 3), sqlite3_column_int64(st, 4), sqlite3_column_int64(st, 5),
                         sqlite3_column_int64(st, 0)};
            const int mode = sqlite3_column_int(st, 1);
            const void* blob = sqlite3_column_blob(st, 2);
            std::string name(static_cast<const char*>(blob ? blob : ""), static_cast<std::size_t>(sqlite3_column_bytes(st, 2)));
            auto& [count, last] = players[{name, mode}];
            ++count;
            last = std::max(last, b.received);
            if (blocked.contains(name))
                continue;
            const std::int64_t starts[3] = {dayStart(b.received), weekStart(b.received), 0};
            for (int period = 0; period < 3; ++period) {
                ++rounds[{1, mode, period, starts[period], b.points}];
                ++roundBuckets[{1, mode, period, starts[period], (std::max<std::int64_t>(b.points, 1) - 1) / boardBucketPoints}];
                auto [at, added] = best.try_emplace(BoardKey{mode, period, starts[period], name}, b);
                if (!added && b.key() < at->second.key())
                    at->second = b;
            }
        }
        if (rc != SQLITE_DONE) {
            error = sqlite3_errmsg(db);
            return false;
        }
    }
    // The best rounds go in with the counting trigger of board_best off: their counts are written below.
    Counts bestCounts, bestBuckets;
    for (const auto& [k, b] : best) {
        ++bestCounts[{0, k.mode, k.period, k.start, b.points}];
        ++bestBuckets[{0, k.mode, k.period, k.start, (std::max<std::int64_t>(b.points, 1) - 1) / boardBucketPoints}];
    }
    char* message = nullptr;
    if (sqlite3_exec(db, "DROP TRIGGER board_best_added", nullptr, nullptr, &message) != SQLITE_OK) {
        error = message ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        return false;
    }
    {
        const Statement st = oneShotStatement(db,
                                     "INSERT INTO board_best (mode, period, start_ms, name, points, time_ms, received_ms,"
                                     " round_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                                     error);
        if (!st)
            return false;
        for (const auto& [k, b] : best) {
            sqlite3_bind_int(st.get(), 1, k.mode);
            sqlite3_bind_int(st.get(), 2, k.period);
            sqlite3_bind_int64(st.get(), 3, k.start);
            sqlite3_bind_blob(st.get(), 4, k.name.data(), static_cast<int>(k.name.size()), SQLITE_STATIC);
            sqlite3_bind_int64(st.get(), 5, b.points);
            sqlite3_bind_int64(st.get(), 6, b.time);
            sqlite3_bind_int64(st.get(), 7, b.received);
            sqlite3_bind_int64(st.get(), 8, b.id);
            if (!stepAndReset(db, st.get(), error))
                return false;
        }
    }
    const char* points = "INSERT INTO board_counts (board, mode, period, start_ms, points, shard, entries)"
                         " VALUES (?, ?, ?, ?, ?, 0, ?)";
    const char* buckets = "INSERT INTO board_bucket_counts (board, mode, period, start_ms, bucket, shard, entries)"
                          " VALUES (?, ?, ?, ?, ?, 0, ?)";
    if (!writeCounts(db, rounds, points, error) || !writeCounts(db, roundBuckets, buckets, error)
        || !writeCounts(db, bestCounts, points, error) || !writeCounts(db, bestBuckets, buckets, error))
        return false;
    {
        const Statement st =
            oneShotStatement(db, "INSERT INTO players (name, mode, rounds, last_ms) VALUES (?, ?, ?, ?)", error);
        if (!st)
            return false;
        for (const auto& [k, v] : players) {
            sqlite3_bind_blob(st.get(), 1, k.first.data(), static_cast<int>(k.first.size()), SQLITE_STATIC);
            sqlite3_bind_int(st.get(), 2, k.second);
            sqlite3_bind_int64(st.get(), 3, v.first);
            sqlite3_bind_int64(st.get(), 4, v.second);
            if (!stepAndReset(db, st.get(), error))
                return false;
        }
    }
    // The counting trigger back, as the migration made it.
    for (const MigrationStep& step : boardMigration(SqlDialect::sqlite)) {
        const std::string::size_type at = step.sql.find("CREATE TRIGGER board_best_added");
        if (at == std::string::npos)
            continue;
        const std::string::size_type end = step.sql.find(" END;", at);
        const std::string create = step.sql.substr(at, end + 5 - at);
        if (sqlite3_exec(db, create.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            error = message ? message : sqlite3_errmsg(db);
            sqlite3_free(message);
            return false;
        }
    }
    return true;
}

}  // namespace server

namespace server {
namespace {

// One player's chart of one mode while the rounds are read in upload order, as the
// triggers of schema 7 keep it.
struct ChartFill {
    std::int64_t rounds = 0, stretch = 1, best = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> slots;  // points, round id
};
struct PairHash {
    std::size_t operator()(const std::pair<std::string, int>& k) const
    {
        return std::hash<std::string>()(k.first) * 31 + static_cast<std::size_t>(k.second);
    }
};

}  // namespace

bool fillSqlitePlayerCharts(sqlite3* db, std::string& error)
{
    std::unordered_map<std::pair<std::string, int>, ChartFill, PairHash> charts;
    std::vector<std::tuple<std::string, std::int64_t, int>> records;  // name, round id, mode
    {
        const Statement all = oneShotStatement(db, "SELECT id, mode, name, points FROM scores ORDER BY id", error);
        if (!all)
            return false;
        int rc;
        while ((rc = sqlite3_step(all.get())) == SQLITE_ROW) {
            sqlite3_stmt* st = all.get();
            const std::int64_t id = sqlite3_column_int64(st, 0), points = sqlite3_column_int64(st, 3);
            const int mode = sqlite3_column_int(st, 1);
            const void* blob = sqlite3_column_blob(st, 2);
            std::string name(static_cast<const char*>(blob ? blob : ""), static_cast<std::size_t>(sqlite3_column_bytes(st, 2)));
            ChartFill& c = charts[{name, mode}];
            if (points > c.best) {
                records.emplace_back(name, id, mode);
                c.best = points;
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
                c.slots.emplace_back(points, id);
            else if (points > c.slots[slot].first)
                c.slots[slot] = {points, id};
            ++c.rounds;
        }
        if (rc != SQLITE_DONE) {
            error = sqlite3_errmsg(db);
            return false;
        }
    }
    const Statement chart = oneShotStatement(
        db, "INSERT INTO player_charts (name, mode, rounds, stretch, best) VALUES (?1, ?2, ?3, ?4, ?5)", error);
    const Statement point = oneShotStatement(
        db, "INSERT INTO player_chart_points (name, mode, slot, points, round_id) VALUES (?1, ?2, ?3, ?4, ?5)", error);
    const Statement record =
        oneShotStatement(db, "INSERT INTO player_records (name, round_id, mode) VALUES (?1, ?2, ?3)", error);
    if (!chart || !point || !record)
        return false;
    const auto step = [&](sqlite3_stmt* st) {
        const bool done = sqlite3_step(st) == SQLITE_DONE;
        sqlite3_reset(st);
        if (!done)
            error = sqlite3_errmsg(db);
        return done;
    };
    for (const auto& [key, c] : charts) {
        const auto& [name, mode] = key;
        sqlite3_bind_blob(chart.get(), 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
        sqlite3_bind_int(chart.get(), 2, mode);
        sqlite3_bind_int64(chart.get(), 3, c.rounds);
        sqlite3_bind_int64(chart.get(), 4, c.stretch);
        sqlite3_bind_int64(chart.get(), 5, c.best);
        if (!step(chart.get()))
            return false;
        for (std::size_t slot = 0; slot < c.slots.size(); ++slot) {
            sqlite3_bind_blob(point.get(), 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
            sqlite3_bind_int(point.get(), 2, mode);
            sqlite3_bind_int64(point.get(), 3, static_cast<std::int64_t>(slot));
            sqlite3_bind_int64(point.get(), 4, c.slots[slot].first);
            sqlite3_bind_int64(point.get(), 5, c.slots[slot].second);
            if (!step(point.get()))
                return false;
        }
    }
    for (const auto& [name, id, mode] : records) {
        sqlite3_bind_blob(record.get(), 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
        sqlite3_bind_int64(record.get(), 2, id);
        sqlite3_bind_int(record.get(), 3, mode);
        if (!step(record.get()))
            return false;
    }
    return true;
}

}  // namespace server
