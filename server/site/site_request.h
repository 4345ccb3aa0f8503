// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What a request to the leaderboard site asks for: a board's query, a player's name and
// page, a search text, each read and checked.
#include "server/store/boards.h"
#include "server/store/store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace server::site {

struct BoardQuery {
    int mode = 0;  // 0: all four
    int length = 10;
    Period period = Period::all;
    BoardKind kind = BoardKind::players;  // "rounds=all": every round, not each player once
    std::int64_t dateMs = 0;              // the start of a browsed day (day and week boards); 0: now
    PageFrom from = PageFrom::top;        // of a one-mode board: a page after or before a row, or from a rank
    std::int64_t rank = 1;
    BoardCursor cursor;
    std::string mark;  // the name whose row is marked (Windows-1252)
};

inline constexpr int overviewLength = 10;  // rows per mode when all four show
inline constexpr std::int64_t maxBoardRank = 1'000'000'000;
inline constexpr std::int64_t earliestDateMs = 946684800000;  // 2000-01-01: no round is older

// The board's query, each key at most once; empty text when accepted. The JSON API takes
// mode, n and period only.
std::string readBoardQuery(std::string_view target, BoardQuery& out, bool json);
// The player's name from the rest of the path: percent-encoded Windows-1252 bytes.
bool readPlayerName(std::string_view encoded, std::string& name);
// "?page=N" of a player's rounds: N from 1 to the pages a player's history can fill.
bool readPageNumber(std::string_view query, int& page);
// The search text of "?q=…" as a form sends it (UTF-8, '+' for spaces), as Windows-1252
// bytes; nullopt when the query is malformed. An empty text is no search.
std::optional<std::string> readSearch(std::string_view target, bool& tooLong, bool& unmappable);

}  // namespace server::site
