// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/http/query.h"

#include "points/points.h"
#include "protocol/protocol.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

namespace server {
namespace {

// Splits a request target into decoded key and value pairs and reads them as a top list request or
// a score upload, or answers with a refusal that names the key at fault. parseQuery comes first;
// isTopListQuery must hold before readTopList may run. Both readers refuse unknown keys before
// they look at values, and fill their output only after the last check. An upload's points, counts
// and time arrive raised by one, so the limits are worked out on the values less one. The list
// here is both what an upload may hold and what it must hold.
constexpr std::array<std::string_view, 7> uploadKeys = {"points", "name", "right", "wrong",
                                                        "time",   "key",  "mode"};
constexpr std::string_view topListPrefix = "TOP|";

// Finds the one value of `key`; refuses a missing or repeated key.
const std::string* single(const std::vector<QueryPair>& query, std::string_view key, Refusal& refusal)
{
    // Points into query, so the result holds only while that vector is left unchanged.
    const std::string* found = nullptr;
    int count = 0;
    for (const QueryPair& p : query) {
        if (p.key == key) {
            found = &p.value;
            ++count;
        }
    }
    if (count == 0)
        refusal = {std::string(key), "The value \"" + std::string(key) + "\" is missing."};
    else if (count > 1)
        refusal = {std::string(key), "The value \"" + std::string(key) + "\" is given more than once."};
    return count == 1 ? found : nullptr;
}

Refusal refuse(std::string_view key, std::string_view why)
{
    return {std::string(key), "The value \"" + std::string(key) + "\" was refused: " + std::string(why)};
}

bool numberValue(const std::vector<QueryPair>& query, std::string_view key, std::int64_t& value,
                 Refusal& refusal)
{
    const std::string* text = single(query, key, refusal);
    if (!text)
        return false;
    if (!parsePlainNumber(*text, value)) {
        refusal = refuse(key, "it is not a plain decimal number of 32 bits.");
        return false;
    }
    return true;
}

// Keys other than `allowed` make the request invalid.
Refusal unknownKey(const std::vector<QueryPair>& query, const std::string_view* allowed, std::size_t n)
{
    for (const QueryPair& p : query) {
        bool known = false;
        for (std::size_t i = 0; i < n; ++i)
            known = known || p.key == allowed[i];
        if (!known)
            return {p.key.empty() ? std::string("(empty key)") : p.key,
                    "The key \"" + p.key + "\" is not part of this request."};
    }
    // An empty Refusal means every key was known; callers test it with refused(). Repeated keys
    // pass here and are caught by single().
    return {};
}

}  // namespace

bool parseQuery(std::string_view target, std::vector<QueryPair>& out, std::string& badKey)
{
    out.clear();
    const std::size_t mark = target.find('?');
    if (mark == std::string_view::npos)
        return true;
    std::string_view rest = target.substr(mark + 1);
    // For "a=1&&b" this yields a with "1", skips the empty piece, and yields b with an empty
    // value. Only the first '=' splits, so "a=b=c" has the value "b=c".
    while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        const std::string_view piece = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        if (piece.empty())
            continue;
        const std::size_t eq = piece.find('=');
        const std::string_view rawKey = piece.substr(0, eq);
        const std::string_view rawValue = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        // Decoding comes after the split, so an encoded '&' or '=' stays part of its key or value.
        auto key = highscore::percentDecode(rawKey);
        if (!key) {
            // The key could not be decoded, so it is reported as it was sent; a bad value below is
            // reported under its decoded key. Pairs read before the failure stay in out.
            badKey = std::string(rawKey);
            return false;
        }
        auto value = highscore::percentDecode(rawValue);
        if (!value) {
            badKey = *key;
            return false;
        }
        out.push_back({std::move(*key), std::move(*value)});
    }
    return true;
}

bool parsePlainNumber(std::string_view text, std::int64_t& value)
{
    // Ten digits are enough for 2147483647 and cannot overflow the 64-bit v. "0" passes, "07" does
    // not, so each number has one spelling.
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0'))
        return false;
    std::uint64_t v = 0;  // unsigned: from_chars takes no sign
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // 2147483647 is accepted and 2147483648 refused; value is written only on success.
    if (ec != std::errc() || end != text.data() + text.size() || v > std::numeric_limits<std::int32_t>::max())
        return false;
    value = static_cast<std::int64_t>(v);
    return true;
}

bool validMode(std::int64_t mode)
{
    return std::find(highscore::gameModes.begin(), highscore::gameModes.end(), mode) != highscore::gameModes.end();
}

std::int64_t mostPoints(std::int64_t right, std::int64_t wrong, std::int64_t totalTimeMs)
{
    const std::int64_t perAnswer = maxPointsPerAnswer * right;
    if (right < 1 || wrong > 0)
        return perAnswer;
    const auto ms = static_cast<std::int32_t>(std::clamp<std::int64_t>(totalTimeMs, 0, std::numeric_limits<std::int32_t>::max()));
    return std::min(perAnswer, maxPointsPerAnswer * (right - 1) + points::pointsForTime(ms) + roundingSlackPoints);
}

bool nameAllowed(std::string_view name, std::string& reason)
{
    if (name.size() > static_cast<std::size_t>(maxNameBytes)) {
        reason = "a name has at most 13 characters.";
        return false;
    }
    for (char ch : name) {
        // char may be signed; without the cast, bytes from 0x80 up would be negative and fall
        // under the 0x20 test.
        const auto c = static_cast<unsigned char>(ch);
        // C0 controls, DEL, and the five Windows-1252 bytes that stand for C1 controls
        if (c < 0x20 || c == 0x7F || c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D) {
            reason = "a name holds no control characters.";
            return false;
        }
    }
    if (!highscore::nameAccepted(name)) {
        reason = "the game does not send this name.";
        return false;
    }
    return true;
}

bool isTopListQuery(const std::vector<QueryPair>& query)
{
    for (const QueryPair& p : query)
        if (p.key == "name" && p.value.compare(0, topListPrefix.size(), topListPrefix) == 0)
            return true;
    return false;
}

Refusal readTopList(const std::vector<QueryPair>& query, TopListRequest& out)
{
    static constexpr std::string_view keys[] = {"name", "mode"};
    Refusal r = unknownKey(query, keys, 2);
    if (r.refused())
        return r;
    const std::string* name = single(query, "name", r);
    if (!name)
        return r;
    std::int64_t length = 0;
    // substr throws when the name is shorter than the prefix. isTopListQuery found a name with the
    // prefix and single() allows just one name, so it is that one.
    if (!parsePlainNumber(std::string_view(*name).substr(topListPrefix.size()), length)
        || (length != 10 && length != 20 && length != 30))
        return refuse("name", "a top list has 10, 20 or 30 entries.");
    std::int64_t mode = 0;
    if (!numberValue(query, "mode", mode, r))
        return r;
    if (!validMode(mode))
        return refuse("mode", "the mode is 1, 5, 9 or 13.");
    out.mode = static_cast<int>(mode);
    out.length = static_cast<int>(length);
    return {};
}

Refusal readUpload(const std::vector<QueryPair>& query, Upload& out)
{
    Refusal r = unknownKey(query, uploadKeys.data(), uploadKeys.size());
    if (r.refused())
        return r;
    // Once this loop passes, every key is there exactly once, which lets the later single() calls
    // be dereferenced unchecked.
    for (std::string_view key : uploadKeys)
        if (!single(query, key, r))
            return r;

    std::int64_t points = 0, right = 0, wrong = 0, time = 0, mode = 0;
    if (!numberValue(query, "points", points, r) || !numberValue(query, "right", right, r)
        || !numberValue(query, "wrong", wrong, r) || !numberValue(query, "time", time, r)
        || !numberValue(query, "mode", mode, r))
        return r;
    if (!validMode(mode))
        return refuse("mode", "the mode is 1, 5, 9 or 13.");
    if (right < 1)
        return refuse("right", "it is at least 1.");
    if (wrong < 1)
        return refuse("wrong", "it is at least 1.");
    // Twenty right answers and none wrong arrive as 21 and 1. With wrong at least 1, this also
    // keeps right at 21 or below.
    if (right + wrong != answersPerRound + 2)
        return refuse("wrong", "right and wrong add up to 22 (twenty answers, each count raised by one).");
    if (points < 1)
        return refuse("points", "it is at least 1.");
    // Both sides are in raised form: the limit for right - 1 answers, plus the one added to
    // points.
    if (points > maxPointsPerAnswer * (right - 1) + 1)
        return refuse("points", "more points than the right answers can earn.");
    if (time < 1)
        return refuse("time", "it is at least 1.");
    // The raised values less one are the round as played.
    if (const std::int64_t most = mostPoints(right - 1, wrong - 1, time - 1); points - 1 > most) {
        Refusal refusal = refuse("points", "a round with no wrong answer and a total time of " + std::to_string(time - 1)
                                               + " ms earns at most " + std::to_string(most)
                                               + " points (each answer earns less the longer it takes).");
        // Sets this refusal apart from the other refusals of "points", which leave rule unset.
        refusal.rule = "points_for_time";
        return refusal;
    }

    const std::string& name = *single(query, "name", r);
    std::string why;
    if (!nameAllowed(name, why))
        return refuse("name", why);

    const std::string& key = *single(query, "key", r);
    const highscore::RaisedValues raised{points, right, wrong, time};
    // The key is computed over the raised values as they were sent, so they must not be lowered
    // before this.
    if (key != highscore::scoreKey(raised, name))
        return refuse("key", "it does not match the other values.");

    // The upload keeps the raised values; whoever wants the round as played subtracts one.
    out = {static_cast<int>(mode), name, points, right, wrong, time, key};
    return {};
}

// Without a '?' find gives npos, and substr then returns the whole target. The result is a view
// into the caller's text.
std::string_view targetPath(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace server
