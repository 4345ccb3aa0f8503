// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Reading the query of a request to /highmath.php: the raw query text is split and
// percent-decoded here (duplicate keys kept, '+' left as it is), then checked as an
// upload or as a top-list request.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server {

inline constexpr int maxNameBytes = 13;
inline constexpr std::int64_t answersPerRound = 20;  // right + wrong (unraised) of every round
inline constexpr std::int64_t maxPointsPerAnswer = 1000;
// A round's points are the sum of its answers' points, each rounded to a whole point: the
// sum can exceed the unrounded bound by half a point per answer.
inline constexpr std::int64_t roundingSlackPoints = answersPerRound / 2;

struct QueryPair {
    std::string key;
    std::string value;  // decoded bytes
};

// The query part of a request target ("/p?a=1&b=2" gives a=1, b=2); empty pieces are skipped.
// On a malformed percent escape, `badKey` names the piece and false is returned.
bool parseQuery(std::string_view target, std::vector<QueryPair>& out, std::string& badKey);

struct Upload {
    int mode = 0;
    std::string name;  // Windows-1252 bytes
    std::int64_t points = 0, right = 0, wrong = 0, time = 0;  // as sent: raised by one
    std::string key;
};

struct TopListRequest {
    int mode = 0;
    int length = 0;  // 10, 20 or 30
};

// The outcome of a check: empty `refusedKey` when accepted, else the key of the refused
// value (or of the missing one) and a sentence for the error page.
struct Refusal {
    std::string refusedKey;
    std::string reason;
    std::string_view rule = {};  // set when more than the key's own checks refused it: "points_for_time"
    bool refused() const { return !refusedKey.empty(); }
};

bool validMode(std::int64_t mode);

// The most points a round can hold (counts as played, not raised; right + wrong is 20).
// With a wrong answer the round's time may all sit on that answer: 1000 per right answer.
// Without one, the answer points fall from 1000 and are convex in the time, so the sum is
// largest with nineteen answers at 0 ms and one taking the whole time:
// 1000 x (right - 1) + pointsForTime(total time), plus roundingSlackPoints.
std::int64_t mostPoints(std::int64_t right, std::int64_t wrong, std::int64_t totalTimeMs);
// A name the service stores: at most 13 bytes, no control bytes, not refused by the game.
bool nameAllowed(std::string_view name, std::string& reason);

// True when the query asks for a top list (a name beginning "TOP|").
bool isTopListQuery(const std::vector<QueryPair>& query);
Refusal readTopList(const std::vector<QueryPair>& query, TopListRequest& out);
Refusal readUpload(const std::vector<QueryPair>& query, Upload& out);

// The path of a request target: what comes before '?', as sent (not decoded).
std::string_view targetPath(std::string_view target);

// Plain decimal digits without sign or leading zeros, fitting 31 bits; false otherwise.
bool parsePlainNumber(std::string_view text, std::int64_t& value);

}  // namespace server
