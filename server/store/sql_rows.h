// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Statements' parameters and rows on either database, and the one list of a stored
// round's columns with the one reader of them.
#include "server/store/store.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3_stmt;
typedef struct pg_result PGresult;
typedef unsigned int Oid;

namespace server {

// PostgreSQL's ids of the column types met here, and its two formats of a value.
inline constexpr Oid int2Type = 21;
inline constexpr Oid int4Type = 23;
inline constexpr Oid int8Type = 20;
inline constexpr Oid textType = 25;
inline constexpr Oid byteaType = 17;
inline constexpr int textFormat = 0;
inline constexpr int binaryFormat = 1;

// The columns of a stored round in the order scoreRowAt reads them (a literal: it goes
// into SQL text).
#define SUMSPRINT_SCORE_COLUMNS "id, mode, name, points, rights, wrongs, time_ms, key, received_ms"
inline constexpr const char* scoreColumns = SUMSPRINT_SCORE_COLUMNS;
// The names of scoreColumns, one each, in order.
std::vector<std::string> scoreColumnNames();
// scoreColumns of the table or alias `table` ("s.id, s.mode, …").
std::string scoreColumnsOf(std::string_view table);

// One row's columns, each read as a number or as bytes: the row an SQLite statement stands
// on, a row of a PostgreSQL result in binary, or a row read already.
struct SqliteColumns {
    sqlite3_stmt* st;
    std::int64_t number(int column) const;
    std::string bytes(int column) const;
};
struct PgColumns {
    const PGresult* result;
    int row;
    std::int64_t number(int column) const;  // 0 for NULL
    std::string bytes(int column) const;
};
struct SqlRowColumns {
    const SqlRow& row;
    std::int64_t number(int column) const { return row[static_cast<std::size_t>(column)].number; }
    std::string bytes(int column) const { return row[static_cast<std::size_t>(column)].bytes; }
};

// The round whose scoreColumns start at column `first`.
template <typename Columns>
Entry scoreRowAt(const Columns& c, int first = 0)
{
    Entry e;
    e.id = c.number(first);
    e.mode = static_cast<int>(c.number(first + 1));
    e.name = c.bytes(first + 2);
    e.points = c.number(first + 3);
    e.right = c.number(first + 4);
    e.wrong = c.number(first + 5);
    e.time = c.number(first + 6);
    e.key = c.bytes(first + 7);
    e.receivedMs = c.number(first + 8);
    return e;
}

// Every column of the row: integers (and NULL, as 0) as numbers, anything else as bytes.
SqlRow sqliteRow(sqlite3_stmt* st);
SqlRow pgRow(const PGresult* result, int row);

// Binds `params` to ?1, ?2, … of the statement.
void bindSqliteParams(sqlite3_stmt* st, const std::vector<SqlValue>& params);

// `params` as libpq takes them: numbers as int8 and text as text, both in text format;
// bytes as bytea in binary. Points into `params`, which must outlive it.
struct PgParams {
    explicit PgParams(const std::vector<SqlValue>& params);
    PgParams(const PgParams&) = delete;
    PgParams& operator=(const PgParams&) = delete;
    int count() const { return static_cast<int>(values.size()); }
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    std::vector<Oid> types;

private:
    std::vector<std::string> numbers_;
};

// A statement written with SQLite's ?N parameters in PostgreSQL's $N.
std::string pgPlaceholders(std::string liteSql);

}  // namespace server
