// SPDX-License-Identifier: GPL-3.0-or-later
// The SQLite store's rankings: per mode the rounds per points value in a Fenwick tree and
// the best entries, read from score_counts and the ranking index at start and after admin
// removals; the rounds of one points value ranked before a round are summed from
// score_tie_counts for the spans of round time before its own and counted on the ranking
// index within its span only. Nothing here grows with the rounds stored.
#include "server/store/migrations.h"
#include "server/store/sqlite_parts.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <tuple>

namespace server {
namespace {

// The points values ranked alike at the ends of the tree: anything at most 1, anything at
// least maxRaisedPoints.
std::size_t pointsSlot(std::int64_t points)
{
    return static_cast<std::size_t>(std::clamp<std::int64_t>(points, 1, maxRaisedPoints));
}

void treeAdd(ModeRanking& r, std::size_t slot, std::int64_t delta)
{
    for (std::size_t i = slot; i < r.tree.size(); i += i & (~i + 1))
        r.tree[i] += delta;
}

// Entries with at most `slot` points.
std::int64_t treeSum(const ModeRanking& r, std::size_t slot)
{
    std::int64_t sum = 0;
    for (std::size_t i = slot; i > 0; i -= i & (~i + 1))
        sum += r.tree[i];
    return sum;
}

// The ids of rounds in an order the ranking index gives only in part: read from the index
// alone, so that the sort of each points value's rounds touches no row.
std::string selectIds(const std::string& where, const std::string& order)
{
    return "SELECT id FROM scores WHERE " + where + " ORDER BY " + order;
}

// The first round time of a span (time / tieSpanMs, truncated, as SQL divides): span 0
// holds the times either side of zero.
std::int64_t spanStart(std::int64_t span)
{
    return span > 0 ? span * tieSpanMs : span * tieSpanMs - (tieSpanMs - 1);
}

// Binds ?1 mode, ?2 points, ?3 time, ?4 id of `e`.
void bindPlace(sqlite3_stmt* st, const Entry& e)
{
    sqlite3_bind_int(st, 1, e.mode);
    sqlite3_bind_int64(st, 2, e.points);
    sqlite3_bind_int64(st, 3, e.time);
    sqlite3_bind_int64(st, 4, e.id);
}

// Runs a bound statement of ids, then reads each of their rounds, appending them to `out`.
bool readRounds(SqliteStore& store, sqlite3_stmt* st, std::vector<Entry>& out, std::string& error)
{
    sqlite3* db = store.db.get();
    std::vector<std::int64_t> ids;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW)
        ids.push_back(sqlite3_column_int64(st, 0));
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    sqlite3_stmt* byId = store.ranking.byId.get();
    for (std::size_t i = 0; rc == SQLITE_DONE && i < ids.size(); ++i) {
        sqlite3_bind_int64(byId, 1, ids[i]);
        rc = sqlite3_step(byId);
        if (rc == SQLITE_ROW) {
            out.push_back(readSqliteRow(byId));
            rc = SQLITE_DONE;
        }
        sqlite3_reset(byId);
    }
    if (rc != SQLITE_DONE) {
        error = sqliteLastError(db);
        return false;
    }
    return true;
}

// Up to `limit` rounds next to `e` from `same` (its points value) and then `other` (the
// next values), nearest first.
bool roundsBeside(SqliteStore& store, sqlite3_stmt* same, sqlite3_stmt* other, const Entry& e, int limit,
                  std::vector<Entry>& out, std::string& error)
{
    for (sqlite3_stmt* st : {same, other}) {
        const int left = limit - static_cast<int>(out.size());
        if (left <= 0)
            break;
        bindPlace(st, e);
        sqlite3_bind_int(st, 5, left);
        if (!readRounds(store, st, out, error))
            return false;
    }
    return true;
}

// The rounds ranked up to `reach` places either side of `self`, a stored row of rank
// `rank`, on the writer's connection; the caller holds dbLock.
bool readNeighbours(SqliteStore& store, const Entry& self, std::int64_t rank, int reach, Neighbours& out,
                    std::string& error)
{
    RankingStatements& s = store.ranking;
    std::vector<Entry> above, below;
    if (!roundsBeside(store, s.sameAbove.get(), s.betterAbove.get(), self, reach, above, error)
        || !roundsBeside(store, s.sameBelow.get(), s.worseBelow.get(), self, reach, below, error))
        return false;
    out.firstRank = rank - static_cast<std::int64_t>(above.size());
    out.entries.assign(above.rbegin(), above.rend());
    out.entries.push_back(self);
    out.entries.insert(out.entries.end(), below.begin(), below.end());
    return true;
}

// One mode's counts and best entries, read with the writer's statements.
bool readMode(SqliteStore& store, int mode, ModeRanking& r, std::string& error)
{
    r.tree.assign(static_cast<std::size_t>(maxRaisedPoints) + 1, 0);
    r.count = 0;
    sqlite3* db = store.db.get();
    sqlite3_stmt* counts = store.ranking.counts.get();
    sqlite3_bind_int(counts, 1, mode);
    int rc;
    while ((rc = sqlite3_step(counts)) == SQLITE_ROW) {
        const std::int64_t entries = sqlite3_column_int64(counts, 1);
        treeAdd(r, pointsSlot(sqlite3_column_int64(counts, 0)), entries);
        r.count += entries;
    }
    sqlite3_reset(counts);
    if (rc != SQLITE_DONE) {
        error = sqliteLastError(db);
        return false;
    }
    sqlite3_stmt* top = store.ranking.top.get();
    sqlite3_bind_int(top, 1, mode);
    sqlite3_bind_int(top, 2, keptTopEntries);
    auto best = std::make_shared<std::vector<Entry>>();
    if (!readRounds(store, top, *best, error))
        return false;
    r.top = std::move(best);
    return true;
}

// The rounds ranked before `e` among those of its points slot: of its points value (the
// kept counts of the earlier spans of round time, the index within its own span), and at
// the tree's ends of better values in the same slot (their kept counts).
bool countBeforeInSlot(SqliteStore& store, const Entry& e, std::int64_t& out, std::string& error)
{
    const std::size_t slot = pointsSlot(e.points);
    const bool lowEnd = slot == 1;
    const bool highEnd = slot == static_cast<std::size_t>(maxRaisedPoints);
    sqlite3_stmt* st = store.ranking.before.get();
    bindPlace(st, e);
    // Inside the tree the slot is the points value alone: the range is empty.
    sqlite3_bind_int64(st, 5, e.points);
    sqlite3_bind_int64(st, 6, lowEnd ? 1 : highEnd ? std::numeric_limits<std::int64_t>::max() : e.points);
    const std::int64_t span = e.time / tieSpanMs;
    sqlite3_bind_int64(st, 7, span);
    sqlite3_bind_int64(st, 8, spanStart(span));
    const int rc = sqlite3_step(st);
    out = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
    sqlite3_reset(st);
    if (rc != SQLITE_ROW) {
        error = sqliteLastError(store.db.get());
        return false;
    }
    return true;
}

std::int64_t rankFrom(const ModeRanking& r, const Entry& e, std::int64_t beforeInSlot)
{
    return 1 + (r.count - treeSum(r, pointsSlot(e.points))) + beforeInSlot;
}

bool ranksBefore(const Entry& a, const Entry& b)
{
    return std::tuple(-a.points, a.time, a.id) < std::tuple(-b.points, b.time, b.id);
}

ModeRanking& rankingOf(SqliteStore& store, int mode)
{
    return store.rankings[static_cast<std::size_t>(modeIndex(mode))];
}

}  // namespace

bool prepareRankingStatements(SqliteStore& store, std::string& error)
{
    sqlite3* db = store.db.get();
    RankingStatements& s = store.ranking;
    // ?7 the round's span of round time, ?8 its first time.
    const std::string before =
        "SELECT (SELECT coalesce(sum(entries), 0) FROM score_tie_counts WHERE mode = ?1 AND points = ?2 AND span < ?7)"
        " + (SELECT count(*) FROM scores WHERE mode = ?1 AND points = ?2 AND time_ms >= ?8 AND time_ms < ?3)"
        " + (SELECT count(*) FROM scores WHERE mode = ?1 AND points = ?2 AND time_ms = ?3 AND id < ?4)"
        " + (SELECT coalesce(sum(entries), 0) FROM score_counts"
        "    WHERE mode = ?1 AND points > ?2 AND points >= ?5 AND points <= ?6)";
    return preparePersistent(db, before, s.before, error)
           && preparePersistent(db, selectIds("mode = ?1", sqliteRankingOrder) + " LIMIT ?2", s.top, error)
           && preparePersistent(db, "SELECT points, entries FROM score_counts WHERE mode = ?1", s.counts, error)
           && preparePersistent(db, std::string("SELECT ") + scoreColumns + " FROM scores WHERE id = ?1", s.byId,
                                error)
           && preparePersistent(db,
                                selectIds("mode = ?1 AND points = ?2 AND time_ms <= ?3 AND (time_ms < ?3 OR id < ?4)",
                                             "time_ms DESC, id DESC LIMIT ?5"),
                                s.sameAbove, error)
           && preparePersistent(db, selectIds("mode = ?1 AND points > ?2",
                                                 "points, time_ms DESC, id DESC LIMIT ?5"),
                                s.betterAbove, error)
           && preparePersistent(db,
                                selectIds("mode = ?1 AND points = ?2 AND time_ms >= ?3 AND (time_ms > ?3 OR id > ?4)",
                                             "time_ms, id LIMIT ?5"),
                                s.sameBelow, error)
           && preparePersistent(db, selectIds("mode = ?1 AND points < ?2",
                                                 std::string(sqliteRankingOrder) + " LIMIT ?5"),
                                s.worseBelow, error);
}

bool loadSqliteRankings(SqliteStore& store, std::string& error)
{
    std::array<ModeRanking, modeCount> fresh;
    for (std::size_t i = 0; i < fresh.size(); ++i)
        if (!readMode(store, highscore::gameModes[i], fresh[i], error))
            return false;
    std::unique_lock ranking(store.rankLock);
    store.rankings.swap(fresh);
    return true;
}

bool rankSqliteBatch(SqliteStore& store, const std::vector<PendingSave*>& batch, const std::vector<bool>& replay,
                     std::string& error)
{
    // The counts of tied rounds first, from the committed rows: the rankings' lock is held
    // only for the sums in memory.
    std::vector<std::int64_t> before(batch.size(), 0);
    for (std::size_t i = 0; i < batch.size(); ++i)
        if (!countBeforeInSlot(store, batch[i]->entry, before[i], error))
            return false;
    std::unique_lock ranking(store.rankLock);
    std::array<std::vector<Entry>, modeCount> arrived;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (replay[i])
            continue;
        const Entry& e = batch[i]->entry;
        ModeRanking& r = rankingOf(store, e.mode);
        treeAdd(r, pointsSlot(e.points), 1);
        ++r.count;
        arrived[static_cast<std::size_t>(modeIndex(e.mode))].push_back(e);
    }
    for (std::size_t index = 0; index < arrived.size(); ++index) {
        if (arrived[index].empty())
            continue;
        ModeRanking& r = store.rankings[index];
        auto top = std::make_shared<std::vector<Entry>>(*r.top);
        top->insert(top->end(), arrived[index].begin(), arrived[index].end());
        std::sort(top->begin(), top->end(), ranksBefore);
        if (top->size() > static_cast<std::size_t>(keptTopEntries))
            top->resize(static_cast<std::size_t>(keptTopEntries));
        r.top = std::move(top);
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
        PendingSave& p = *batch[i];
        const ModeRanking& r = rankingOf(store, p.entry.mode);
        p.out->rank = rankFrom(r, p.entry, before[i]);
        p.out->entriesInMode = r.count;
        p.out->top = r.top;
        p.out->replay = replay[i];
        p.out->entry = p.entry;
        p.result = StoreResult::ok;
    }
    ranking.unlock();
    // The neighbours with the commit, in the view its ranks were counted in: one hold of the
    // connection for the batch instead of one more for each upload after it. Best effort:
    // an upload whose neighbours could not be read has them read again by the caller.
    try {
        for (PendingSave* p : batch) {
            Neighbours around;
            std::string ignored;
            if (readNeighbours(store, p->out->entry, p->out->rank, aroundReach, around, ignored))
                p->out->around = std::move(around);
        }
    } catch (const std::bad_alloc&) {
        // Stored and ranked all the same.
    }
    return true;
}

TopEntries sqliteTopEntries(SqliteStore& store, int mode)
{
    const int index = modeIndex(mode);
    std::shared_lock guard(store.rankLock);
    return index < 0 ? std::make_shared<const std::vector<Entry>>() : store.rankings[static_cast<std::size_t>(index)].top;
}

bool sqliteRankOf(SqliteStore& store, const Entry& round, std::int64_t& rank, std::int64_t& entriesInMode,
                  std::string& error)
{
    if (modeIndex(round.mode) < 0) {
        error = "bad mode";
        return false;
    }
    std::lock_guard writer(store.dbLock);
    std::int64_t before = 0;
    if (!countBeforeInSlot(store, round, before, error))
        return false;
    std::shared_lock guard(store.rankLock);
    const ModeRanking& r = rankingOf(store, round.mode);
    rank = rankFrom(r, round, before);
    entriesInMode = r.count;
    return true;
}

bool sqliteUnrank(SqliteStore& store, const std::vector<Entry>& removed, std::string& error)
{
    // Removals beside the service left score_counts right (its triggers): the modes they
    // touched are read again, with the writer held so that no commit falls between.
    std::array<bool, modeCount> touched{};
    for (const Entry& e : removed)
        if (const int index = modeIndex(e.mode); index >= 0)
            touched[static_cast<std::size_t>(index)] = true;
    std::lock_guard writer(store.dbLock);
    for (std::size_t index = 0; index < touched.size(); ++index) {
        if (!touched[index])
            continue;
        ModeRanking fresh;
        if (!readMode(store, highscore::gameModes[index], fresh, error))
            return false;
        std::unique_lock ranking(store.rankLock);
        std::swap(store.rankings[index], fresh);
    }
    return true;
}

StoreResult sqliteRoundsAround(SqliteStore& store, const Entry& round, int reach, Neighbours& out, std::string& error)
{
    out = {};
    if (modeIndex(round.mode) < 0 || reach < 0) {
        error = "bad mode or reach";
        return StoreResult::failed;
    }
    // With the writer held, the rows and the rankings agree.
    std::lock_guard writer(store.dbLock);
    sqlite3* db = store.db.get();
    RankingStatements& s = store.ranking;
    std::vector<Entry> self;
    sqlite3_bind_int64(s.byId.get(), 1, round.id);
    const int rc = sqlite3_step(s.byId.get());
    if (rc == SQLITE_ROW)
        self.push_back(readSqliteRow(s.byId.get()));
    sqlite3_reset(s.byId.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        error = sqliteLastError(db);
        return sqliteResultOf(db);
    }
    if (self.empty())
        return StoreResult::ok;  // removed meanwhile
    std::int64_t before = 0;
    if (!countBeforeInSlot(store, round, before, error))
        return sqliteResultOf(db);
    std::int64_t rank = 0;
    {
        std::shared_lock ranking(store.rankLock);
        rank = rankFrom(rankingOf(store, round.mode), round, before);
    }
    if (!readNeighbours(store, self.front(), rank, reach, out, error))
        return sqliteResultOf(db);
    return StoreResult::ok;
}

}  // namespace server
