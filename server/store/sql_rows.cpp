// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/store/sql_rows.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <string_view>

namespace server {
std::vector<std::string> scoreColumnNames()
{
    std::vector<std::string> names;
    std::string_view rest = scoreColumns;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        names.emplace_back(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        while (rest.starts_with(' '))
            rest.remove_prefix(1);
    }
    return names;
}

std::string scoreColumnsOf(std::string_view table)
{
    std::string out;
    for (const std::string& name : scoreColumnNames())
        out += (out.empty() ? "" : ", ") + std::string(table) + "." + name;
    return out;
}

std::int64_t SqliteColumns::number(int column) const { return sqlite3_column_int64(st, column); }

std::string SqliteColumns::bytes(int column) const
{
    const void* p = sqlite3_column_blob(st, column);
    return std::string(static_cast<const char*>(p ? p : ""), static_cast<std::size_t>(sqlite3_column_bytes(st, column)));
}

// Binary integers of any width, sign-extended.
std::int64_t PgColumns::number(int column) const
{
    if (PQgetisnull(result, row, column))
        return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(PQgetvalue(result, row, column));
    const int length = PQgetlength(result, row, column);
    std::uint64_t v = 0;
    for (int b = 0; b < length; ++b)
        v = (v << 8) | p[b];
    if (length == 4)
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    if (length == 2)
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
    return static_cast<std::int64_t>(v);
}

std::string PgColumns::bytes(int column) const
{
    return std::string(PQgetvalue(result, row, column), static_cast<std::size_t>(PQgetlength(result, row, column)));
}

SqlRow sqliteRow(sqlite3_stmt* st)
{
    const SqliteColumns columns{st};
    SqlRow row;
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
        const int type = sqlite3_column_type(st, c);
        row.push_back(type == SQLITE_BLOB || type == SQLITE_TEXT ? sqlBytes(columns.bytes(c))
                                                                 : sqlNumber(columns.number(c)));
    }
    return row;
}

SqlRow pgRow(const PGresult* result, int row)
{
    const PgColumns columns{result, row};
    SqlRow out;
    for (int c = 0; c < PQnfields(result); ++c) {
        const Oid type = PQftype(result, c);
        out.push_back(type == int8Type || type == int4Type || type == int2Type ? sqlNumber(columns.number(c))
                                                                                 : sqlBytes(columns.bytes(c)));
    }
    return out;
}

void bindSqliteParams(sqlite3_stmt* st, const std::vector<SqlValue>& params)
{
    for (std::size_t i = 0; i < params.size(); ++i) {
        const int at = static_cast<int>(i) + 1;
        const SqlValue& p = params[i];
        const int size = static_cast<int>(p.bytes.size());
        switch (p.kind) {
        case SqlValue::Kind::number: sqlite3_bind_int64(st, at, p.number); break;
        case SqlValue::Kind::bytes: sqlite3_bind_blob(st, at, p.bytes.data(), size, SQLITE_TRANSIENT); break;
        case SqlValue::Kind::text: sqlite3_bind_text(st, at, p.bytes.data(), size, SQLITE_TRANSIENT); break;
        }
    }
}

PgParams::PgParams(const std::vector<SqlValue>& params) : numbers_(params.size())
{
    for (std::size_t i = 0; i < params.size(); ++i) {
        const SqlValue& p = params[i];
        if (p.kind == SqlValue::Kind::number)
            numbers_[i] = std::to_string(p.number);
        const std::string& text = p.kind == SqlValue::Kind::number ? numbers_[i] : p.bytes;
        values.push_back(text.c_str());
        lengths.push_back(static_cast<int>(text.size()));
        formats.push_back(p.kind == SqlValue::Kind::bytes ? binaryFormat : textFormat);
        types.push_back(p.kind == SqlValue::Kind::number ? int8Type : p.kind == SqlValue::Kind::bytes ? byteaType : textType);
    }
}

std::string pgPlaceholders(std::string liteSql)
{
    for (char& c : liteSql)
        if (c == '?')
            c = '$';
    return liteSql;
}

}  // namespace server
