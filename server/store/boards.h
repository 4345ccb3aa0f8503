// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The boards of the site, read from tables kept with every upload (board_schema.h): per
// mode and period (today, this week from Monday in UTC, all time, or the day or week
// holding any date) either each player once at their best round ("players") or every
// round ("rounds"). Both are ranked by points, then the shorter time, then who got there
// first; rows of blocked names never show. Pages are keyset pages: a page after or before a
// row stays the same page when rounds arrive elsewhere on the board. Every read costs the
// rows it returns plus a few hundred count rows, whatever the number of rounds stored.
#include "server/store/store.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
typedef struct pg_conn PGconn;

namespace server {

struct PgStore;
struct PgSnapshot;

enum class BoardKind { players, rounds };

inline constexpr int boardPageRows = 50;      // rows of a page unless asked otherwise
inline constexpr int maxBoardPageRows = 100;  // longer pages are refused

// A row's place in the ranking: what a next or previous page starts beside. Opaque to
// visitors but safe to take from them: any values give a well-formed page.
struct BoardCursor {
    std::int64_t points = 0;      // raised points of the row's round, as Entry::points
    std::int64_t time = 0;        // its time, as Entry::time
    std::int64_t receivedMs = 0;  // as Entry::receivedMs
    std::int64_t id = 0;          // as Entry::id
    bool operator==(const BoardCursor&) const = default;
};
BoardCursor cursorOf(const Entry& round);
// "points.time.receivedMs.id" and back; false for anything else.
std::string cursorText(const BoardCursor& cursor);
bool parseCursor(std::string_view text, BoardCursor& out);

enum class PageFrom {
    top,     // from rank 1
    rank,    // from the row at BoardRequest::rank (1 = best); past the end: an empty page
    after,   // the rows ranked right after BoardRequest::cursor (the cursor's row itself not among them)
    before,  // the rows ranked right before BoardRequest::cursor
};

struct BoardRequest {
    int mode = 1;                    // 1, 5, 9 or 13
    Period period = Period::all;
    std::int64_t atMs = 0;           // any moment of the day or week shown (now, or a browsed date); unused for all time
    BoardKind kind = BoardKind::players;
    int length = boardPageRows;      // 1..maxBoardPageRows
    PageFrom from = PageFrom::top;
    std::int64_t rank = 1;           // with PageFrom::rank
    BoardCursor cursor;              // with PageFrom::after and PageFrom::before
};

struct BoardRow {
    std::int64_t rank = 0;  // among the board's players (or rounds), 1 = best
    Entry entry;            // the round: for a players board the player's best of the period
};

struct BoardPage {
    std::int64_t periodStartMs = 0;  // Unix time in milliseconds; 0 for all time
    std::int64_t total = 0;          // players (or rounds) on the whole board
    std::vector<BoardRow> rows;      // best first, ranks consecutive
    bool more_before = false;        // rows ranked above rows.front() exist (for an empty page: any row)
    bool more_after = false;         // rows ranked below rows.back() exist
};

// One page of a board. A bad mode or length is StoreResult::failed with `error` set.
StoreResult readBoard(Store& store, const BoardRequest& request, BoardPage& out, std::string& error);

// Where a player stands on one board of one period.
struct Standing {
    std::int64_t periodStartMs = 0;
    bool played = false;             // false: no round of the period (rank, best unset)
    Entry best;                      // the player's best round of the period
    std::int64_t playerRank = 0;     // among the period's players ("12th of 49 players")
    std::int64_t players = 0;
    std::int64_t roundRank = 0;      // the same round among the period's rounds
    std::int64_t rounds = 0;
    std::int64_t pageStartRank = 0;  // the first rank of the page of `pageLength` players holding the player's row
};
// A blocked name has played no round.
StoreResult playerStanding(Store& store, const std::string& name, int mode, Period period, std::int64_t atMs,
                           Standing& out, std::string& error, int pageLength = boardPageRows);

// A player's rounds and last upload per mode, from the kept counts.
struct PlayerTotals {
    int mode = 0;
    std::int64_t rounds = 0;
    std::int64_t lastMs = 0;  // 0 when never played
};
// The four modes in the order 1, 5, 9, 13; blocked names count as never played.
StoreResult playerTotals(Store& store, const std::string& name, std::array<PlayerTotals, modeCount>& out,
                         std::string& error);

// The player page's summary and the histogram of a mode, from the kept tables: the best
// round of each mode with its rank among the mode's rounds (rows of blocked names left
// out), and the rounds per histogramBucketPoints of shown points.
StoreResult boardPlayerSummary(Store& store, const std::string& name, std::array<PlayerMode, modeCount>& out,
                               std::string& error);
// The best `length` rounds of a mode and period (any length: read in pages), best first.
StoreResult boardRounds(Store& store, int mode, Period period, int length, std::int64_t atMs, std::vector<Entry>& out,
                        std::string& error);
StoreResult boardPointsHistogram(Store& store, int mode, std::vector<HistogramBar>& out, std::string& error);

// What a player's page draws beside the summary, from the tables kept per player (schema
// 7): each mode's points chart and one page of the player's rounds, newest first.
struct PlayerChart {
    int mode = 0;
    std::int64_t rounds = 0;   // every round of the mode
    std::int64_t stretch = 1;  // each point the best of this many rounds in upload order
    std::vector<Entry> points; // oldest first, at most playerChartPoints
};
struct PlayerHistory {
    std::array<PlayerChart, modeCount> charts;  // the modes in the order 1, 5, 9, 13
    std::vector<Entry> rounds;                  // rounds offset + 1 .. offset + limit, newest first
    std::vector<std::int64_t> newBests;         // the ids among `rounds` that beat every earlier round of their mode
};
// Blocked names have no rounds. Reads rows in number of the charts' points and the page's
// rounds, whatever the player's rounds (and the offset's index entries skipped).
StoreResult playerHistory(Store& store, const std::string& name, std::int64_t offset, int limit, PlayerHistory& out,
                          std::string& error);

// What a player's page shows, in one snapshot (one transaction, fewer round trips on
// PostgreSQL): the summary, the standing on each played mode's all-time board of players
// (pages of boardPageRows), and the charts with one page of rounds.
struct PlayerPageData {
    std::array<PlayerMode, modeCount> modes;
    std::array<Standing, modeCount> standings;
    PlayerHistory history;
};
StoreResult playerPageData(Store& store, const std::string& name, std::int64_t offset, int limit, PlayerPageData& out,
                           std::string& error);

// Runs each kind of read the site makes once, answers dropped: every board kind, period and
// way of paging, the API's lists, one player's page and a histogram. On PostgreSQL their
// statements are then prepared on a connection and known to every connection made later;
// on SQLite the readers' statements are compiled and their pages read. Runs on a few threads
// at once; meant for once after the store opens, so that the first visitors do not pay for
// it. A failure ends it and is reported.
StoreResult warmUpReads(Store& store, std::string& error);

// For tests of the reads' cost: the rows the calls of this thread have read since the last
// reset, as the database counts them (SQLite: virtual machine steps; PostgreSQL, with
// explaining on: shared buffers hit or read, from EXPLAIN (ANALYZE, BUFFERS) of each
// statement, run beside it).
struct BoardReadCost {
    std::int64_t steps = 0;
    std::int64_t buffers = 0;
    std::int64_t statements = 0;
};
void resetBoardReadCost(bool explainOnPostgres);
BoardReadCost boardReadCost();

// One statement of a snapshot on each database, for the implementations' readSnapshot.
// The SQLite statement is compiled by the caller and left for it to reset. On PostgreSQL
// the first preparedStatementsPerConnection texts are prepared on each connection (the
// boards' statements are a few dozen texts written in the code); any further run unprepared.
inline constexpr std::size_t preparedStatementsPerConnection = 64;
StoreResult sqliteSnapshotQuery(sqlite3* db, sqlite3_stmt* statement, const std::vector<SqlValue>& params,
                                std::vector<SqlRow>& rows, std::string& error);
StoreResult pgSnapshotQuery(PgStore& store, PGconn* conn, PgSnapshot& snapshot, const std::string& sql,
                            const std::vector<SqlValue>& params,
                            std::vector<SqlRow>& rows, std::string& error);

}  // namespace server
